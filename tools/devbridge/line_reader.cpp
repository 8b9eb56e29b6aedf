/*
 * Lines come from a descriptor as they arrive, and every wait also watches the wake pipe, so a
 * stop ends it. plainReader keeps what it has read in buffer_ and hands out one line per next(),
 * with a trailing carriage return dropped.
 */
#include "line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace devbridge {

bool waitReadable(int fd, const wakePipe& wake) {
  pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;  // let the read report what is wrong with fd
    }
    // The wake pipe is checked first, so a posted wake ends the wait even when fd is readable too.
    if (fds[0].revents) return false;
    // End of input and errors show as POLLHUP or POLLERR; the read tells which.
    if (fds[1].revents) return true;
  }
}

namespace {

class plainReader final : public lineReader {
 public:
  plainReader(int fd, const wakePipe& wake) : fd_(fd), wake_(wake) {}

  std::optional<std::string> next() override {
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Once ended_ is set it stays set, so later calls only hand out lines already buffered.
      if (ended_ || !waitReadable(fd_, wake_)) break;
      char buf[4096];
      const auto n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        ended_ = true;
      else
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
    // Woken before the end, a partial line stays buffered and nothing is returned. At the end,
    // leftover "ls" comes back once, then nothing.
    if (!ended_ || buffer_.empty()) return std::nullopt;
    return std::exchange(buffer_, {});
  }

 private:
  int fd_;
  const wakePipe& wake_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<lineReader> newPlainReader(int fd, const wakePipe& wake) {
  return std::make_unique<plainReader>(fd, wake);
}

}  // namespace devbridge
