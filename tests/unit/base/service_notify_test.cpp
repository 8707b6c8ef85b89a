#include "base/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

namespace zarquel {
namespace {

namespace fs = std::filesystem;

// A datagram socket bound where the service manager's would be.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const bool abstract = name.starts_with('@');
    if (abstract) address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  [[nodiscard]] bool bound() const { return bound_; }

  // The next message, or "(none)" when nothing is queued.
  [[nodiscard]] std::string next() const {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? "(none)" : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zarquel-notify-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(ServiceNotify, ReachesAPathSocketAndAnAbstractOne) {
  const std::string names[] = {(dir_ / "notify").string(), "@zarquel-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    const Listener listener(name);
    ASSERT_TRUE(listener.bound()) << name;
    const ServiceNotifier notifier(name);
    ASSERT_TRUE(notifier.enabled()) << name;
    notifier.notify("READY=1");
    notifier.notify("STATUS=203.0.113.10 at 12:14:19: 1 record up to date");
    EXPECT_EQ(listener.next(), "READY=1") << name;
    EXPECT_EQ(listener.next(), "STATUS=203.0.113.10 at 12:14:19: 1 record up to date") << name;
    EXPECT_EQ(listener.next(), "(none)") << name;
  }
}

TEST(ServiceNotifyName, OnlyAnAbsolutePathOrAnAbstractNameThatFitsEnables) {
  const std::size_t room = sizeof(sockaddr_un::sun_path);
  const struct {
    std::string name;
    bool enabled;
  } cases[] = {
      {"", false},
      {"notify", false},                 // relative: the working directory is no place for it
      {"vsock:2:1234", false},
      {"/", false},
      {"@", false},                      // an abstract name needs at least one byte
      {"/run/systemd/notify", true},
      {"@/org/freedesktop/systemd1/notify/1", true},
      {"/" + std::string(room - 2, 'p'), true},  // with its NUL the path fills the room exactly
      {"/" + std::string(room - 1, 'p'), false},
      {"@" + std::string(room - 1, 'a'), true},  // no NUL after an abstract name
      {"@" + std::string(room, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceNotifier(c.name).enabled(), c.enabled) << '"' << c.name << '"';
}

TEST_F(ServiceNotify, AManagerThatIsNotThereOrNotListeningChangesNothing) {
  // No socket at the path: the message is lost and the caller goes on.
  ServiceNotifier((dir_ / "absent").string()).notify("READY=1");
  ServiceNotifier("").notify("READY=1");

  // A queue that is full does not make the sender wait.
  const std::string name = (dir_ / "full").string();
  const Listener listener(name);
  ASSERT_TRUE(listener.bound());
  const ServiceNotifier notifier(name);
  for (int i = 0; i < 2000; ++i) notifier.notify("STATUS=" + std::string(1000, 's'));
  EXPECT_EQ(listener.next().substr(0, 8), "STATUS=s");
}

}  // namespace
}  // namespace zarquel
