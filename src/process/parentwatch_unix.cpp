// Waiting for another process's end without polling. Linux: a pidfd (5.3
// and later) turns readable when the process exits. macOS: a kqueue with an
// EVFILT_PROC filter reports NOTE_EXIT. Both name the process, not its
// number, and both fail with ESRCH when it is gone already.
#include "process/parentwatch.h"

#include <cerrno>
#include <climits>

#include <unistd.h>

#if defined(__linux__)
#include <poll.h>
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#endif

#include "process/fd.h"

namespace parentwatch {

using process::ownedFd;

#if defined(__linux__) && defined(SYS_pidfd_open)

exitWait waitForExit(std::int64_t pid) {
  if (pid <= 1 || pid > INT_MAX) return exitWait::exited;
  // PIDFD_CLOEXEC does not exist: a pidfd is always close-on-exec.
  const ownedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (pidfd.get() < 0) return errno == ESRCH ? exitWait::exited : exitWait::unsupported;
  pollfd p{pidfd.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return exitWait::unsupported;
  }
  return exitWait::exited;
}

#elif defined(__APPLE__)

exitWait waitForExit(std::int64_t pid) {
  if (pid <= 1 || pid > INT_MAX) return exitWait::exited;
  const ownedFd queue(::kqueue());  // kqueues are not inherited across fork
  if (queue.get() < 0) return exitWait::unsupported;
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) < 0)
    return errno == ESRCH ? exitWait::exited : exitWait::unsupported;
  struct kevent event;
  for (;;) {
    const int n = ::kevent(queue.get(), nullptr, 0, &event, 1, nullptr);
    if (n > 0) return exitWait::exited;
    if (n < 0 && errno != EINTR) return exitWait::unsupported;
  }
}

#else

exitWait waitForExit(std::int64_t) { return exitWait::unsupported; }

#endif

}  // namespace parentwatch
