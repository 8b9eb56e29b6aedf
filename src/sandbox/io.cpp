#include "sandbox/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sandbox {

static_assert(sizeof(off_t) == 8, "offsets up to 2^63-1 need a 64-bit off_t");

namespace {

ssize_t preadRetrying(int fd, char* buf, std::size_t n, std::int64_t offset) {
  ssize_t r;
  do {
    r = ::pread(fd, buf, n, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  return r;
}

// The least a buffer grows by when the file is longer than its status said.
constexpr std::size_t minGrowth = 16384;

}  // namespace

int readAt(int fd, std::int64_t offset, std::size_t want, std::size_t sizeHint, std::string& out,
           const std::function<void(std::size_t)>& grow) {
  const auto resize = [&](std::size_t size) {
    if (grow && size > out.size()) grow(size - out.size());
    out.resize(size);
  };
  // One byte beyond the hint, so that the read which finds the end of the
  // file has room and a file as long as its status says never grows the
  // buffer; a longer one grows it geometrically, read into in place.
  out.clear();
  resize(std::min(want, sizeHint + 1));
  std::size_t n = 0;
  while (n < want) {
    if (n == out.size()) resize(std::min(want, std::max(2 * n, n + minGrowth)));
    const ssize_t r = preadRetrying(fd, out.data() + n, out.size() - n, offset + static_cast<std::int64_t>(n));
    if (r < 0) return errno;
    if (r == 0) break;
    n += static_cast<std::size_t>(r);
  }
  out.resize(n);
  return 0;
}

int writeAt(int fd, std::int64_t offset, std::string_view data) {
  std::size_t n = 0;
  while (n < data.size()) {
    const ssize_t r =
        ::pwrite(fd, data.data() + n, data.size() - n, static_cast<off_t>(offset + static_cast<std::int64_t>(n)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress on a non-empty write would loop for ever.
    if (r == 0) return EIO;
    n += static_cast<std::size_t>(r);
  }
  return 0;
}

}  // namespace sandbox
