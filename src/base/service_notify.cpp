#include "base/service_notify.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace zarquel {

ServiceNotifier ServiceNotifier::fromEnvironment() {
  const char* name = ::getenv("NOTIFY_SOCKET");
  return ServiceNotifier(name != nullptr ? name : "");
}

ServiceNotifier::ServiceNotifier(std::string_view socketName) noexcept {
  const bool abstract = socketName.starts_with('@');
  if (!abstract && !socketName.starts_with('/')) return;
  // A path keeps room for its terminating NUL; an abstract name is its
  // bytes after a leading NUL, with none at the end.
  if (socketName.size() < 2 || socketName.size() > sizeof address_.sun_path - (abstract ? 0 : 1)) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, socketName.data(), socketName.size());
  if (abstract) address_.sun_path[0] = '\0';
  length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() + (abstract ? 0 : 1));
}

void ServiceNotifier::notify(std::string_view message) const noexcept {
  if (!enabled()) return;
  // A socket per message: a few a pass, and nothing held open while the
  // program waits.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Not waiting: a manager too busy to take the message must not hold up a
  // pass or a stop.
  (void)::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_), length_);
  ::close(fd);
}

}  // namespace zarquel
