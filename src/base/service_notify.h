// Messages to the service manager that started the program ("READY=1",
// "STATUS=..."), sent as datagrams to the socket named in NOTIFY_SOCKET.
// Without that variable nothing is ever opened or sent.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

namespace zarquel {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET; call it before any thread is started.
  [[nodiscard]] static ServiceNotifier fromEnvironment();

  // An absolute path names a socket in the file system, a leading "@" one in
  // the abstract namespace. Anything else, the empty text included, leaves
  // the notifier disabled.
  explicit ServiceNotifier(std::string_view socketName) noexcept;

  [[nodiscard]] bool enabled() const noexcept { return length_ != 0; }

  // Sends one message of newline-separated assignments. Never waits and
  // never fails towards the caller: a manager that does not listen changes
  // nothing in what the program does.
  void notify(std::string_view message) const noexcept;

 private:
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

}  // namespace zarquel
