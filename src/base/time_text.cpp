#include "base/time_text.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

static_assert(sizeof(std::time_t) >= 8, "times after 2038 need a 64-bit time_t (-D_TIME_BITS=64 on 32-bit targets)");

namespace zarquel {

std::string formatTimeText(std::chrono::system_clock::time_point time) {
  // Flooring, not truncating: truncation towards zero would show a time just
  // before 1970 as the second after it.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto whole = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&whole, &local) == nullptr) return {};

  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (length < 0) return {};
  std::string result(text, static_cast<std::size_t>(length));

  // A zone with a zero offset is written Z whatever it is called; offsets
  // with seconds (old local mean times) lose the seconds.
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    result += 'Z';
    return result;
  }
  const long minutes = std::labs(offset) / 60;
  length = std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  if (length > 0) result.append(text, static_cast<std::size_t>(length));
  return result;
}

std::chrono::system_clock::time_point wallClockNow() noexcept {
  timespec now{};
  // CLOCK_REALTIME always exists; the call cannot fail with a valid pointer.
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto since = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace zarquel
