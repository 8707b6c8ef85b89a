// The Cloudflare API as the tests script it: the account their requests
// name, where the lookup and the patch go, and the answers they get.
#pragma once

#include <string>
#include <string_view>

#include "../http/scripted_sender.h"

namespace zarquel::testutil {

inline constexpr std::string_view kZone = "zone-1";
inline constexpr std::string_view kToken = "secret-token";

[[nodiscard]] inline std::string lookupURL(std::string_view zone, std::string_view name) {
  return "https://api.cloudflare.com/client/v4/zones/" + std::string(zone) + "/dns_records?type=A&name=" +
         std::string(name);
}
[[nodiscard]] inline std::string patchURL(std::string_view zone, std::string_view recordID) {
  return "https://api.cloudflare.com/client/v4/zones/" + std::string(zone) + "/dns_records/" +
         std::string(recordID);
}

// The lookup's answer: one record with this id and content.
[[nodiscard]] inline Reply foundRecord(std::string_view id, std::string_view content) {
  return answer(200, R"({"success":true,"errors":[],"result":[{"id":")" + std::string(id) + R"(","content":")" +
                         std::string(content) + R"("}]})");
}
[[nodiscard]] inline Reply patched() { return answer(200, R"({"success":true,"errors":[],"result":{}})"); }
[[nodiscard]] inline Reply refused(std::string_view error) {
  return answer(200, R"({"success":false,"errors":[")" + std::string(error) + R"("],"result":null})");
}

}  // namespace zarquel::testutil
