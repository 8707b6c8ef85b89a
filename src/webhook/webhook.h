// The change notification: one JSON POST naming the event, the new address
// and the time, sent once whatever the answer.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"
#include "http/sender.h"

namespace zarquel::webhook {

// A POST to `url` of {"event":EVENT,"new_ip":NEW_IP,"time":NOW}. Bound only
// by the client's own time limit: a stop must not cut the notification
// short. Fails when the URL cannot be parsed.
[[nodiscard]] Result<http::Request> newNotification(const std::string& url, std::string_view event,
                                                    const std::string& newIP);

// Sends it once; the answer's status, whatever it is, or why no answer came.
[[nodiscard]] Result<long> post(const http::Sender& client, const http::Request& request);

}  // namespace zarquel::webhook
