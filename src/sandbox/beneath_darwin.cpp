// The confined open on macOS: O_NOFOLLOW_ANY (macOS 11) fails with ELOOP
// when any element of the path is a link, so a clean relative path without
// ".." that opens with it lies beneath the directory. A path with a link
// goes to the walk, which judges where the link leads.
#include <fcntl.h>

#include <cerrno>

#include "sandbox/beneath.h"

namespace sandbox::beneath {

std::optional<outcome> fastOpen(int dir, const std::string& rel, int flags) {
#ifdef O_NOFOLLOW_ANY
  int fd;
  do {
    fd = ::openat(dir, rel.c_str(), flags | O_NOFOLLOW_ANY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return outcome{verdict::ok, 0, ownedFd(fd), {}};
  if (errno == ELOOP) return std::nullopt;
  return outcome::fail(errno);
#else
  static_cast<void>(dir);
  static_cast<void>(rel);
  static_cast<void>(flags);
  return std::nullopt;
#endif
}

}  // namespace sandbox::beneath
