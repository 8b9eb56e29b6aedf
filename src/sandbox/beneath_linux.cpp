// The confined open on Linux: openat2 with RESOLVE_BENEATH, which refuses
// (EXDEV) any step above the directory, absolute links among them, and
// RESOLVE_NO_MAGICLINKS, which refuses the /proc links that name a file
// without a path. Kernels before 5.6 lack the call (ENOSYS), and some
// sandboxes filter it (EPERM): the walk answers then.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "sandbox/beneath.h"

namespace sandbox::beneath {

namespace {
std::atomic<bool> lacksOpenat2{false};
}

std::optional<outcome> fastOpen(int dir, const std::string& rel, int flags) {
  if (lacksOpenat2.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return outcome{verdict::ok, 0, ownedFd(static_cast<int>(fd)), {}};
  switch (errno) {
    case ENOSYS:
    case E2BIG:
      lacksOpenat2.store(true, std::memory_order_relaxed);
      return std::nullopt;
    // EXDEV: a step above dir, maybe an absolute link back inside; EAGAIN:
    // a rename raced a ".."; EINVAL, EPERM: flags or a filter this kernel
    // will not take. The walk tells them apart.
    case EXDEV:
    case EAGAIN:
    case EINVAL:
    case EPERM:
      return std::nullopt;
    default:
      return outcome::fail(errno);
  }
}

}  // namespace sandbox::beneath
