#include "webhook/webhook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../http/scripted_sender.h"
#include "base/context.h"
#include "base/time_text.h"

namespace zarquel {
namespace {

using namespace testutil;

constexpr std::string_view kHook = "https://hooks.example.net/zarquel?key=1";

TEST(SendWebhook, RequestCarriesTheEscapedAddressAndTheTime) {
  ScriptedSender peer({answer(200, "")});
  const auto before = std::chrono::system_clock::now();

  const Result<http::Request> request = webhook::newNotification(std::string(kHook), "ip_changed", "192.0.2.1<&>\"");
  ASSERT_TRUE(request) << request.error().message();
  const Result<long> status = webhook::post(peer, *request);

  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 200);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1U);
  const SeenRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, kHook);
  EXPECT_EQ(headerLines(r), std::vector<std::string>{"Content-Type: application/json"})
      << "no Authorization, no header of the program's own but this";
  EXPECT_EQ(r.ctx, &Context::background()) << "a stop must not cut the notification short";
  EXPECT_EQ(r.bodyHandling, http::BodyHandling::discard) << "only the status is wanted";
  const auto body = [](std::chrono::system_clock::time_point t) {
    return R"({"event":"ip_changed","new_ip":"192.0.2.1\u003c\u0026\u003e\"","time":")" + formatTimeText(t) + "\"}";
  };
  ASSERT_TRUE(r.body);
  EXPECT_TRUE(*r.body == body(before) || *r.body == body(after)) << *r.body;
}

}  // namespace
}  // namespace zarquel
