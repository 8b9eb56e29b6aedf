#include "process/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace process {

void ownedFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ownedDir::~ownedDir() {
  if (dir_ != nullptr) ::closedir(dir_);
}

ownedDir& ownedDir::operator=(ownedDir&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

ownedDir openDir(const std::string& path) {
  // Through open, so the descriptor is close-on-exec on every system.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ownedDir();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return ownedDir(dir);
}

std::optional<pipeEnds> openPipe() {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return pipeEnds{ownedFd(fds[0]), ownedFd(fds[1])};
#else
  // No pipe2: the flag follows at once. A shell forked in between would
  // still not keep the descriptor, since the child closes every one it does
  // not need before exec.
  if (::pipe(fds) != 0) return std::nullopt;
  pipeEnds ends{ownedFd(fds[0]), ownedFd(fds[1])};
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
  }
  return ends;
#endif
}

std::optional<wakePipe> wakePipe::open() {
  auto ends = openPipe();
  if (!ends) return std::nullopt;
  const int flags = ::fcntl(ends->readEnd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(ends->readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
  return wakePipe(std::move(*ends));
}

void wakePipe::post(char byte) const noexcept {
  const int saved = errno;
  while (::write(ends_.writeEnd.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

std::optional<char> wakePipe::take() const noexcept {
  char b = 0;
  for (;;) {
    const auto n = ::read(ends_.readEnd.get(), &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// Waiting in poll, not in read: a sanitizer's runtime that defers signal
// handlers runs them at once only in calls it knows to block.
std::optional<char> wakePipe::next() const noexcept {
  for (;;) {
    if (const auto b = take()) return b;
    pollfd p{fd(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if ((p.revents & POLLIN) == 0) return std::nullopt;  // hung up or in error
  }
}

}  // namespace process
