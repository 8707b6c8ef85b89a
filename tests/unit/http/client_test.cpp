/*
 * Runs one shared Client against real sockets on loopback and counts the connections it opens,
 * then lets a process exit while another thread is still waiting in a TLS handshake. LocalServer
 * plays the peer in both cases: an acceptor thread takes connections and gives each one to a
 * detached worker, which answers or stays silent by mode. The acceptor records descriptors and
 * futures under a mutex, and the destructor uses them to wake the workers and wait for them. The
 * library's global set-up has to run before the first Client is made, so each test begins with it.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarquel::http {
namespace {

// Whichever test runs first does the set-up, and later calls in the same process do nothing. A
// death test's child process has its own flag and sets up for itself.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { globalInit(); });
}

// A plain HTTP server on loopback, one thread per connection. Answering, it
// gives every request "200 ok" on a kept-alive connection; silent, it takes
// what comes and never answers.
class LocalServer {
 public:
  enum class Mode { answer, silent };

  explicit LocalServer(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back;
    // parallel test runs then do not collide.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    // Started in the body and not in the initialiser list, because the thread uses members
    // declared after acceptor_, such as mutex_ and fds_.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. Shutting the listener down makes accept4 fail, so the acceptor ends and the
  // lists stop growing. Shutting the connections down makes each blocked recv return, so the
  // workers end. Descriptors are closed last, when no worker can still use a number that the
  // system might hand out again.
  ~LocalServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      const std::lock_guard lock(mutex_);
      for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::future<void>& done : workers_) done.wait();
    for (const int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  [[nodiscard]] std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }
  [[nodiscard]] int connections() const { return connections_.load(); }
  // Fulfilled once the first bytes of any connection have arrived.
  [[nodiscard]] std::future<void> firstBytes() { return firstBytes_.get_future(); }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_.fetch_add(1);
      std::promise<void> done;
      const std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      workers_.push_back(done.get_future());
      // Detached, and waited for through `done`: a process that exits with
      // connections open (as a test below does) leaves no unjoined thread.
      std::thread([this, fd, done = std::move(done)]() mutable {
        serve(fd);
        // The worker's last step: it touches no member after this, so the destructor may finish
        // once every future is ready.
        done.set_value();
      }).detach();
    }
  }

  void serve(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      // The exchange lets one worker through; a second set_value on the same promise would throw.
      if (!sawBytes_.exchange(true)) firstBytes_.set_value();
      if (mode_ == Mode::silent) continue;
      pending.append(buf, static_cast<std::size_t>(n));
      // One recv may bring part of a request or several at once, so one answer goes out for each
      // blank line found and the rest waits in pending. This counts on requests without a body.
      for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
        pending.erase(0, end + 4);
        constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        // Without MSG_NOSIGNAL, a peer that has already closed would kill the test process with
        // SIGPIPE.
        if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> sawBytes_{false};
  std::promise<void> firstBytes_;
  std::thread acceptor_;
  std::mutex mutex_;
  // Descriptors stay here, still open, after their worker has returned; the destructor alone
  // closes them.
  std::vector<int> fds_;
  std::vector<std::future<void>> workers_;
};

// Four threads with five requests each make 20 answers over 4 connections; a client that
// reconnected for each request would show 20 connections.
TEST(Client, ThreadsShareOneClientEachOnItsOwnConnection) {
  initOnce();
  LocalServer server(LocalServer::Mode::answer);
  const Client client;
  constexpr int kThreads = 4;
  constexpr int kRequests = 5;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        const auto response = client.send(newRequest("GET", server.url()).value());
        if (response && response->status == 200 && response->body && *response->body == "ok") answered.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kRequests);
  EXPECT_EQ(server.connections(), kThreads) << "each thread keeps its own connection";
}

using ClientDeathTest = testing::Test;

TEST_F(ClientDeathTest, ProcessMayExitWhileAnotherThreadIsMidHandshake) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The "threadsafe" style runs the statement in a freshly started process. There std::exit
  // destroys static objects but not the locals, so the detached thread's references to client and
  // the servers stay valid while it waits for an answer that does not come. Exit code 3 marks a
  // failed first request, apart from the expected 0.
  EXPECT_EXIT(
      {
        initOnce();
        LocalServer answering(LocalServer::Mode::answer);
        LocalServer silent(LocalServer::Mode::silent);
        const Client client;
        // The exiting thread's own handle then holds a live connection.
        if (!client.send(newRequest("GET", answering.url()).value())) std::_Exit(3);
        std::future<void> helloSent = silent.firstBytes();
        std::thread([&client, url = silent.url("https")] { (void)client.send(newRequest("GET", url).value()); })
            .detach();
        helloSent.wait();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarquel::http
