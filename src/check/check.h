// zarquel-check: tries a configuration without changing anything. It asks
// the echo services and looks every record up exactly as a pass does, lists
// what else the zone holds under each name, and names the webhook's target;
// it never patches, never posts, never writes the log file and never shows
// the token. Each finding is one line for a person, or one JSON object.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "config/config.h"
#include "http/sender.h"

namespace zarquel::check {

struct Finding {
  bool failed = false;  // counts against the check's exit status
  std::string text;     // for a person, no line feed
  std::string json;     // the same finding as one compact object
};

using FindingSink = std::function<void(const Finding&)>;

// The first finding of every run: the file at `path` loaded as `config`.
[[nodiscard]] Finding configLoaded(const std::string& path, const Config& config);

// Asks for the address, checks every record in file order and names the
// webhook's target, reporting each finding to `report` as it is made.
// Returns whether every check passed: the address was found and every
// record was found with nothing refused.
[[nodiscard]] bool checkConfiguration(const Context& ctx, const Config& config, const http::Sender& client,
                                      const FindingSink& report);

}  // namespace zarquel::check
