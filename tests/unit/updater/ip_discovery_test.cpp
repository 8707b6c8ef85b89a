/*
 * Drives the updater's getCurrentIP against a scripted peer and checks the returned address or
 * error, the log records and the requests sent. Each table row gets its own fixture and loads the
 * peer with one reply per service it expects to be asked. Expected error texts come from
 * clientFailure, the helper the peer itself uses, so they name the service whose failure has to
 * survive.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater_fixture.h"

namespace zarquel {
namespace {

using namespace testutil;

const auto& kServices = kEchoServices;

// Takes the service by its position in kServices, so a row can say which one failed without
// spelling out its URL.
std::string serviceFailed(std::size_t service, const std::string& cause) {
  return records::serviceFailed(kServices[service], cause);
}

std::string allFailed(const std::string& cause) { return "all IP services failed: " + cause; }

TEST(GetCurrentIP, AsksTheServicesInOrderUntilOneGivesAnAddress) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // one per service asked, in order
    Result<std::string> expected;
    // Compared whole and in order. Rows expect a record only for a service that gave no response;
    // a wrong status, blank text or an unreadable body leaves none.
    std::vector<std::string> records;
  };
  // Carries the URL of service 0, so the row with two 503 replies after the refusal shows that a
  // bad status does not overwrite the stored error.
  const std::string refusedFirst = clientFailure("GET", kServices[0], "connection refused");
  const std::string timedOutSecond = clientFailure("GET", kServices[1], "timed out");
  const Case cases[] = {
      {"first answer wins", {answer(200, "192.0.2.1")}, "192.0.2.1", {}},
      {"line break trimmed after a refused first service",
       {noResponse("connection refused"), answer(200, "192.0.2.7\r\n")},
       "192.0.2.7",
       {serviceFailed(0, "connection refused")}},
      {"Unicode white space trimmed, inner space and BOM kept",
       {answer(200, "\u00a0\u3000\t 192.0.2.1 x\u2029\n")},
       "192.0.2.1 x",
       {}},
      {"a leading byte-order mark is not white space", {answer(200, "\ufeff192.0.2.1\n")}, "\ufeff192.0.2.1", {}},
      {"any text is an address", {answer(200, "2001:db8::1")}, "2001:db8::1", {}},
      {"only status 200 counts",
       {answer(201, "192.0.2.1"), answer(404, "192.0.2.2"), answer(200, "192.0.2.3")},
       "192.0.2.3",
       {}},
      {"white space alone is no answer",
       {answer(200, ""), answer(200, " \n\u00a0"), answer(200, "192.0.2.3")},
       "192.0.2.3",
       {}},
      {"a body that cannot be read is skipped silently",
       {bodyFails(200, "connection reset"), answer(200, "192.0.2.2")},
       "192.0.2.2",
       {}},
      {"all fail: the cause is the last error, not a later bad status",
       {noResponse("connection refused"), answer(503, "busy"), answer(503, "")},
       std::unexpected(Error(allFailed(refusedFirst))),
       {serviceFailed(0, "connection refused")}},
      {"a read failure replaces an earlier client error, whatever the status",
       {noResponse("connection refused"), bodyFails(503, "too large"), answer(500, "")},
       std::unexpected(Error(allFailed("too large"))),
       {serviceFailed(0, "connection refused")}},
      {"a client error replaces an earlier read failure",
       {bodyFails(500, "connection reset"), noResponse("timed out"), answer(200, "\n")},
       std::unexpected(Error(allFailed(timedOutSecond))),
       {serviceFailed(1, "timed out")}},
      {"no error at all",
       {answer(500, ""), answer(204, ""), answer(200, " ")},
       std::unexpected(Error(allFailed("no service gave an address"))),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f;
    f.peer.script(c.replies);
    const Context ctx;

    const Result<std::string> got = f.updater.getCurrentIP(ctx);

    if (c.expected) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.expected.error().message());
    }
    EXPECT_EQ(f.log.records(), c.records);
    const auto requests = f.peer.requests();
    // Has to end the test on a mismatch, since the loop below indexes kServices by request. It
    // also pins the stop at the first address: a one-reply row that asked a second service would
    // show 2 requests against 1.
    ASSERT_EQ(requests.size(), c.replies.size()) << "a later service was asked, or an earlier one skipped";
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const SeenRequest& r = requests[i];
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.url, kServices[i]);
      EXPECT_TRUE(r.headers.empty()) << "no header of the program's own";
      EXPECT_FALSE(r.body);
      EXPECT_EQ(r.ctx, &ctx) << "bound to the pass's context";
      EXPECT_EQ(r.bodyHandling, http::BodyHandling::read);
      // The bound is strict: 1 << 20 is 1,048,576, so the cap may be at most 1,048,575 bytes.
      EXPECT_LT(r.maxBodyBytes, std::size_t{1} << 20) << "an endless answer must not be held whole";
    }
  }
}

// No script is needed: the peer fails a request whose context is already cancelled without using a
// reply. All three services are still tried, each leaves a record, and the error returned is that
// of the last one, index 2.
TEST(GetCurrentIP, CancelledBeforeTheCallFailsEveryServiceAtOnce) {
  UpdaterFixture f;
  const Context ctx;
  ctx.cancel();

  const Result<std::string> got = f.updater.getCurrentIP(ctx);

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), allFailed(clientFailure("GET", kServices[2], "context canceled")));
  EXPECT_EQ(f.log.records(), (std::vector<std::string>{serviceFailed(0, "context canceled"),
                                                       serviceFailed(1, "context canceled"),
                                                       serviceFailed(2, "context canceled")}));
  for (const SeenRequest& r : f.peer.requests()) EXPECT_TRUE(r.cancelledOnArrival);
}

}  // namespace
}  // namespace zarquel
