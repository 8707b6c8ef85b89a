// A scripted peer for the tests of what sends through an http::Sender (the
// updater, the Cloudflare requests, the notification): each request takes the
// next scripted reply, and every request is recorded as it arrived, with the
// state of its context, so a test can check what went out and in what order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "http/sender.h"

namespace zarquel::testutil {

// What the peer does with one request.
struct Reply {
  enum class Kind {
    answer,      // a response with `status` and `body`
    noResponse,  // the send fails with `cause`, as the client words it
    stop,        // the request's context is cancelled while it is under way
  };
  Kind kind = Kind::answer;
  long status = 0;
  Result<std::string> body{std::string()};
  std::string cause;
};

[[nodiscard]] Reply answer(long status, std::string body);
// A response whose body cannot be read.
[[nodiscard]] Reply bodyFails(long status, std::string cause);
[[nodiscard]] Reply noResponse(std::string cause);
[[nodiscard]] Reply stopDuring();

struct SeenRequest {
  std::string method;
  std::string url;
  std::vector<http::Header> headers;
  std::optional<std::string> body;
  const Context* ctx = nullptr;
  bool cancelledOnArrival = false;
  http::BodyHandling bodyHandling = http::BodyHandling::read;
  std::size_t maxBodyBytes = 0;
  bool fromOtherThread = false;  // not the thread that made the peer
  http::Addresses addresses = http::Addresses::any;
};

class ScriptedSender final : public http::Sender {
 public:
  explicit ScriptedSender(std::vector<Reply> script = {});
  // Waits for every other thread that sent through it to end.
  ~ScriptedSender() override;

  void script(std::vector<Reply> replies);

  // A request whose context is already cancelled fails as the client fails
  // it, `Get "URL": context canceled`, and takes no scripted reply. A request
  // that finds the script used up fails with "unscripted request".
  [[nodiscard]] Result<http::Response> send(const http::Request& request) const override;

  [[nodiscard]] std::vector<SeenRequest> requests() const;
  // Blocks until `count` requests have arrived, for requests sent by a task
  // the code under test started and does not wait for. False when they have
  // not arrived within `limit`, so a missing request fails a test instead
  // of hanging it.
  [[nodiscard]] bool waitForRequests(std::size_t count,
                                     std::chrono::seconds limit = std::chrono::seconds(30)) const;
  // Blocks until every other thread that sent a request has ended, so that
  // nothing it uses can be destroyed under it.
  void waitForOtherThreads() const;

  // Called at the end of a thread that sent through this peer.
  void threadEnded() const;

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::deque<Reply> script_;
  mutable std::vector<SeenRequest> seen_;
  mutable std::size_t liveThreads_ = 0;
};

// The request's headers as "Name: value" lines, in the order they were set.
[[nodiscard]] std::vector<std::string> headerLines(const SeenRequest& request);

// The client's failure text for `request`: `Get "URL": <cause>`.
[[nodiscard]] std::string clientFailure(const std::string& method, const std::string& url, const std::string& cause);

}  // namespace zarquel::testutil
