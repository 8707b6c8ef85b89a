#include "updater/pass_status.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "base/escape.h"

namespace zarquel {

namespace {

// The address comes from an echo service and the names from the
// configuration; in the manager's message a line feed would start another
// assignment. Only printable ASCII passes, and no text grows without bound.
std::string forStatus(std::string_view text) { return printableAsciiOnly(text, 255); }

std::tm localTime(PassStatusLine::TimePoint when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  return local;
}

// "12:14:19"; with the date in front when it is not the day of `today`.
std::string clockText(PassStatusLine::TimePoint when, PassStatusLine::TimePoint today) {
  const std::tm local = localTime(when);
  const std::tm reference = localTime(today);
  char text[64];
  const bool sameDay = local.tm_year == reference.tm_year && local.tm_yday == reference.tm_yday;
  const int length = sameDay ? std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                                             local.tm_sec)
                             : std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                                             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

// "2 records up to date, 1 failed (missing.example.com)". A long list of
// failures names the first few; the log names them all.
std::string recordsText(std::size_t upToDate, const std::vector<std::string>& failed) {
  if (upToDate == 0 && failed.empty()) return "no records configured";
  std::string text = std::to_string(upToDate) + (upToDate == 1 ? " record" : " records") + " up to date";
  if (failed.empty()) return text;
  constexpr std::size_t kNamed = 3;
  text += ", " + std::to_string(failed.size()) + " failed (";
  for (std::size_t i = 0; i < failed.size() && i < kNamed; ++i) {
    if (i > 0) text += ", ";
    text += forStatus(failed[i]);
  }
  if (failed.size() > kNamed) text += " and " + std::to_string(failed.size() - kNamed) + " more";
  return text + ")";
}

}  // namespace

std::string PassStatusLine::after(const PassSummary& pass, TimePoint when) {
  if (pass.recordsVisited) last_ = RecordsVisited{forStatus(pass.ip), when, pass.upToDate, pass.failed};
  const std::string earlier =
      last_ ? clockText(last_->when, when) + ": " + recordsText(last_->upToDate, last_->failed) : std::string();

  if (pass.ip.empty()) {
    std::string text = "all IP services failed at " + clockText(when, when);
    if (last_) text += "; " + last_->ip + " since " + earlier;
    return text;
  }
  const std::string head = forStatus(pass.ip) + " at " + clockText(when, when);
  if (pass.recordsVisited) return head + ": " + recordsText(pass.upToDate, pass.failed);
  if (!last_) return head + ": unchanged";
  return head + ": unchanged since " + earlier;
}

}  // namespace zarquel
