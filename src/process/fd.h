// Owned descriptors: one file descriptor, one directory stream, and the
// wake pipe through which a thread (or a signal handler) ends another
// thread's wait in poll.
//
// Every descriptor made here is close-on-exec, so no shell inherits it.
// A wake pipe's read end never blocks: take() returns at once, and a byte
// written is read exactly once, by whoever takes it first.
//
// Thread safety: ownedFd and ownedDir are move-only values with one owner.
// A wakePipe's post() may be called from any thread and from a signal
// handler; take() and next() by its reader.
#pragma once

#include <dirent.h>

#include <optional>
#include <string>
#include <utility>

namespace process {

// Closes its descriptor when it goes out of scope.
class ownedFd {
 public:
  ownedFd() noexcept = default;
  explicit ownedFd(int fd) noexcept : fd_(fd) {}
  ~ownedFd() { reset(); }
  ownedFd(ownedFd&& other) noexcept : fd_(other.release()) {}
  ownedFd& operator=(ownedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;

  explicit operator bool() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, then holds fd.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Closes its directory stream (and the descriptor under it) when it goes
// out of scope.
class ownedDir {
 public:
  ownedDir() noexcept = default;
  explicit ownedDir(DIR* dir) noexcept : dir_(dir) {}
  ~ownedDir();
  ownedDir(ownedDir&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  ownedDir& operator=(ownedDir&& other) noexcept;
  ownedDir(const ownedDir&) = delete;
  ownedDir& operator=(const ownedDir&) = delete;

  explicit operator bool() const noexcept { return dir_ != nullptr; }
  DIR* get() const noexcept { return dir_; }

 private:
  DIR* dir_ = nullptr;
};

// The entries of the directory at path; empty with errno set on failure.
ownedDir openDir(const std::string& path);

// The two ends of a pipe, both close-on-exec.
struct pipeEnds {
  ownedFd readEnd;
  ownedFd writeEnd;
};

// Nothing, with errno set, when no pipe can be made.
std::optional<pipeEnds> openPipe();

// A pipe that carries single bytes from any thread or signal handler to one
// reader, who waits for them in poll (alone or beside other descriptors).
class wakePipe {
 public:
  static constexpr char wakeByte = 'w';

  // Nothing, with errno set, when no pipe can be made.
  static std::optional<wakePipe> open();

  wakePipe() noexcept = default;  // no pipe yet: assign one from open()

  // Readable while a byte waits.
  int fd() const noexcept { return ends_.readEnd.get(); }
  // Writes one byte; async-signal-safe, and errno is left as it was.
  void post(char byte = wakeByte) const noexcept;
  // The next byte without waiting; nothing when none waits.
  std::optional<char> take() const noexcept;
  // Waits for the next byte; nothing when the wait fails.
  std::optional<char> next() const noexcept;

 private:
  explicit wakePipe(pipeEnds ends) noexcept : ends_(std::move(ends)) {}
  pipeEnds ends_;
};

}  // namespace process
