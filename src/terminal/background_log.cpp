// The log file of a background command. Its name in the shared /tmp is
// predictable, so it is created here before the shell sees it: new (a file
// or link planted under that name is refused, never followed), private to
// the user, and then only truncated by the shell's ">".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "terminal/background_log.h"

namespace terminal {

process::error createBackgroundLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return process::error::fromErrno(errno).wrap("open " + path);
  ::close(fd);
  return {};
}

}  // namespace terminal
