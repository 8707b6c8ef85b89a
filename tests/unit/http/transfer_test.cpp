#include "http/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarquel::http {
namespace {

using namespace std::chrono_literals;

TEST(RunHop, AnOptionTheLibraryRefusesFailsTheRequestBeforeAnyConnection) {
  // libcurl takes no text option longer than 8,000,000 bytes.
  const struct {
    const char* name;
    Hop hop;
    std::string option;
  } cases[] = {
      {"a URL too long", {"GET", Text("http://127.0.0.1:9/" + std::string(8'000'001, 'a')), {}, nullptr}, "URL"},
      {"a method word too long", {std::string(8'000'001, 'M'), Text("http://127.0.0.1:9/"), {}, nullptr}, "CUSTOMREQUEST"},
  };
  const Context ctx;
  for (const auto& c : cases) {
    const HopResult result = runHop(c.hop, "", BodyHandling::read, 1024, ctx, Clock::now() + 5s);
    ASSERT_TRUE(result.failure.has_value()) << c.name;
    const std::string prefix = "cannot set libcurl option " + c.option + ": ";
    EXPECT_TRUE(result.failure->message().starts_with(prefix)) << c.name << ": " << result.failure->message();
    EXPECT_GT(result.failure->message().size(), prefix.size()) << c.name;
    EXPECT_EQ(result.status, 0) << c.name;
  }
}

}  // namespace
}  // namespace zarquel::http
