/*
 * Answers HTTP requests in tests from a script instead of the network. Each send records the
 * request, takes the next reply from the queue and turns it into a response or into an error
 * worded by clientFailure. One mutex guards the queue, the record and the count of other threads
 * that have called send. Those threads report their end through a thread_local object, and the
 * destructor waits until the count is back at zero.
 */
#include "scripted_sender.h"

#include <cctype>

#include "http/client.h"
#include "http/url.h"

namespace zarquel::testutil {

namespace {

// Runs at the exit of a thread other than the peer's owner, after the thread's
// function has returned: only then is the code under test done with the
// objects the test made.
struct ThreadEndNotice {
  // Null on a thread that has not been counted, which then has nothing to report at its end.
  const ScriptedSender* sender = nullptr;
  ThreadEndNotice() = default;
  // A copy would report the same thread's end a second time and throw the count off.
  ThreadEndNotice(const ThreadEndNotice&) = delete;
  ThreadEndNotice& operator=(const ThreadEndNotice&) = delete;
  ~ThreadEndNotice() {
    if (sender != nullptr) sender->threadEnded();
  }
};

thread_local ThreadEndNotice threadEndNotice;

}  // namespace

Reply answer(long status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// The status still arrives; the error sits in the body, so the caller meets it only when it looks
// there.
Reply bodyFails(long status, std::string cause) {
  Reply reply;
  reply.status = status;
  reply.body = std::unexpected(Error(std::move(cause)));
  return reply;
}

Reply noResponse(std::string cause) {
  Reply reply;
  reply.kind = Reply::Kind::noResponse;
  reply.cause = std::move(cause);
  return reply;
}

// The request's own context is cancelled while it is being answered, and the failure then carries
// the context's message.
Reply stopDuring() {
  Reply reply;
  reply.kind = Reply::Kind::stop;
  return reply;
}

std::string clientFailure(const std::string& method, const std::string& url, const std::string& cause) {
  std::string word;
  for (const char c : method) {
    // word is empty only for the first character, so "PATCH" becomes "Patch". The casts are needed
    // because toupper and tolower are undefined for negative char values.
    word += static_cast<char>(word.empty() ? std::toupper(static_cast<unsigned char>(c))
                                           : std::tolower(static_cast<unsigned char>(c)));
  }
  return word + " " + http::quote(http::redactURL(url)) + ": " + cause;
}

std::vector<std::string> headerLines(const SeenRequest& request) {
  std::vector<std::string> lines;
  for (const http::Header& h : request.headers) lines.push_back(h.name + ": " + h.value);
  return lines;
}

// this-> is needed because the parameter hides the method of the same name.
ScriptedSender::ScriptedSender(std::vector<Reply> script) { this->script(std::move(script)); }

// A thread that ends later would otherwise call threadEnded on a destroyed object.
ScriptedSender::~ScriptedSender() { waitForOtherThreads(); }

// Adds to the end of the queue; replies not yet used still come first.
void ScriptedSender::script(std::vector<Reply> replies) {
  const std::lock_guard lock(mutex_);
  for (Reply& reply : replies) script_.push_back(std::move(reply));
}

Result<http::Response> ScriptedSender::send(const http::Request& request) const {
  const Context& ctx = request.ctx != nullptr ? *request.ctx : Context::background();
  std::optional<Reply> reply;
  {
    const std::lock_guard lock(mutex_);
    const bool otherThread = std::this_thread::get_id() != owner_;
    // Counts each thread once, at its first request, however many it sends.
    if (otherThread && threadEndNotice.sender == nullptr) {
      threadEndNotice.sender = this;
      ++liveThreads_;
    }
    // Recorded before the outcome is decided, so cancelled and unscripted requests are seen as
    // well.
    seen_.push_back({request.method, request.url.str(), request.headers, request.body, request.ctx, ctx.cancelled(),
                     request.bodyHandling, request.maxBodyBytes, otherThread, request.addresses});
    // A request that arrives cancelled does not use up a reply.
    if (!ctx.cancelled() && !script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    }
    changed_.notify_all();
  }
  const auto failure = [&request](const std::string& cause) {
    return std::unexpected(Error(clientFailure(request.method, request.url.str(), cause)));
  };
  if (ctx.cancelled()) return failure(ctx.err().message());
  if (!reply) return failure("unscripted request");
  switch (reply->kind) {
    case Reply::Kind::answer:
      return http::Response{reply->status, {}, std::move(reply->body)};
    case Reply::Kind::noResponse:
      return failure(reply->cause);
    case Reply::Kind::stop:
      // Cancelled first, so that err() has a cause to give on the next line.
      ctx.cancel();
      return failure(ctx.err().message());
  }
  return failure("unscripted request");
}

std::vector<SeenRequest> ScriptedSender::requests() const {
  const std::lock_guard lock(mutex_);
  return seen_;
}

// Returns false if the limit passes first. The condition is tested before waiting, so requests
// that already came count.
bool ScriptedSender::waitForRequests(std::size_t count, std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
}

void ScriptedSender::waitForOtherThreads() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return liveThreads_ == 0; });
}

void ScriptedSender::threadEnded() const {
  const std::lock_guard lock(mutex_);
  --liveThreads_;
  // Notified with the lock held: the waiting destructor cannot go on and destroy the condition
  // variable before this call is over.
  changed_.notify_all();
}

}  // namespace zarquel::testutil
