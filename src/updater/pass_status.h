// The one line the service manager shows for the program after each pass:
// the address and the time of the pass, and how the records stand, e.g.
// "203.0.113.10 at 12:14:19: 2 records up to date, 1 failed (missing.example.com)".
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "updater/dns_updater.h"

namespace zarquel {

class PassStatusLine {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The line after `pass`, which ended at `when` (shown in local time).
  // Passes that leave the records alone repeat how the last pass that
  // visited them left them, and when that was.
  [[nodiscard]] std::string after(const PassSummary& pass, TimePoint when);

 private:
  struct RecordsVisited {
    std::string ip;
    TimePoint when;
    std::size_t upToDate = 0;
    std::vector<std::string> failed;
  };
  std::optional<RecordsVisited> last_;
};

}  // namespace zarquel
