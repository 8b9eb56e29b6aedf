#include "sandbox/folder.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "process/path.h"
#include "sandbox/beneath.h"

namespace sandbox {
namespace {

struct freeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

sharedFolder sharedFolder::open(std::string_view path) {
  sharedFolder f;
  f.path_ = process::cleanPath(path);
  int fd;
  do {
    fd = ::open(f.path_.c_str(), beneath::searchFlags | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    f.errnum_ = errno;
    return f;
  }
  f.fd_.reset(fd);
  std::unique_ptr<char, freeDeleter> real(::realpath(f.path_.c_str(), nullptr));
  if (real) f.realPath_ = real.get();
  return f;
}

}  // namespace sandbox
