#include "sandbox/handlers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/file_info.h"
#include "sandbox/io.h"
#include "sandbox/resolve.h"

namespace sandbox {
namespace {

#if defined(__linux__)
constexpr bool createKeepsSticky = true;
#else
// macOS and the BSDs drop the sticky bit that open and mkdir are given.
constexpr bool createKeepsSticky = false;
#endif

v1::Response reply(const std::string& id) {
  v1::Response resp;
  resp.set_id(id);
  return resp;
}

v1::Response failure(const std::string& id, std::string_view op, const std::string& path, int errnum) {
  return errorResponse(id, fileError::onPath(op, path, errnum));
}

v1::Response renameFailure(const std::string& id, const std::string& from, const std::string& to, int errnum) {
  return errorResponse(id, fileError::onPaths("rename", from, to, errnum));
}

// Best effort: the entry exists and the request succeeded either way.
void addStickyBit(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) static_cast<void>(::fchmod(fd, (st.st_mode & 07777) | S_ISVTX));
}

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dirStream = std::unique_ptr<DIR, dirCloser>;

// The names in the directory but "." and "..", or the errno of the listing.
int listNames(DIR* dir, std::vector<std::string>& names) {
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) return errno;
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace

v1::Response handleStat(const std::string& root, const std::string& id, const v1::StatRequest& req) {
  const auto local = resolvePath(root, req.path());
  if (!local) return errorResponse(id, errInvalidPath);

  struct stat st {};
  if (::lstat(local->c_str(), &st) != 0) return failure(id, "lstat", *local, errno);
  auto resp = reply(id);
  *resp.mutable_stat()->mutable_info() = toFileInfo(st);
  return resp;
}

v1::Response handleReadDir(const std::string& root, const std::string& id, const v1::ReadDirRequest& req) {
  const auto local = resolvePath(root, req.path());
  if (!local) return errorResponse(id, errInvalidPath);

  // Opened the way opendir does: a FIFO or device is never opened, and a
  // path that is not a directory fails here with "not a directory".
  ownedFd fd(::open(local->c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return failure(id, "open", *local, errno);
  dirStream dir(::fdopendir(fd.get()));
  if (!dir) return failure(id, "readdir", *local, errno);
  fd.release();  // the stream owns it now

  std::vector<std::string> names;
  if (const int err = listNames(dir.get(), names); err != 0) return failure(id, "readdir", *local, err);
  // std::string compares as unsigned bytes.
  std::sort(names.begin(), names.end());

  auto resp = reply(id);
  auto* entries = resp.mutable_read_dir()->mutable_entries();
  entries->Reserve(static_cast<int>(names.size()));
  for (auto& name : names) {
    struct stat st {};
    // Relative to the listed directory, so no entry is looked up through a
    // path that changed meanwhile; an entry gone since the listing fails it.
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return failure(id, "lstat", *local + '/' + name, errno);
    auto* entry = entries->Add();
    entry->set_name(std::move(name));
    *entry->mutable_info() = toFileInfo(st);
  }
  return resp;
}

v1::Response handleReadFile(const std::string& root, const std::string& id, const v1::ReadFileRequest& req) {
  const auto local = resolvePath(root, req.path());
  if (!local) return errorResponse(id, errInvalidPath);

  const std::int64_t offset = req.offset();
  const std::int64_t size = req.size();
  if (offset < 0 || size < 0 || size > maxReadSize || offset > std::numeric_limits<std::int64_t>::max() - size)
    return errorResponse(id, errInvalidPath);

  auto resp = reply(id);
  auto* out = resp.mutable_read_file();
  out->set_offset(offset);
  if (size == 0) return resp;

  ownedFd file(::open(local->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return failure(id, "open", *local, errno);
  // Size the buffer by what the file can still give; readAt grows it if the
  // file turns out longer.
  std::size_t hint = 0;
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && st.st_size > offset) hint = static_cast<std::size_t>(st.st_size - offset);
  // Read straight into the reply's bytes: the one copy is the kernel's.
  if (const int err = readAt(file.get(), offset, static_cast<std::size_t>(size), hint, *out->mutable_data()); err != 0)
    return failure(id, "read", *local, err);
  return resp;
}

v1::Response handleWriteFile(const std::string& root, const std::string& id, const v1::WriteFileRequest& req) {
  const auto local = resolvePath(root, req.path());
  if (!local) return errorResponse(id, errInvalidPath);
  if (req.offset() < 0) return errorResponse(id, errInvalidPath);

  ownedFd file(::open(local->c_str(), O_WRONLY | O_CLOEXEC));
  if (!file) return failure(id, "open", *local, errno);
  if (const int err = writeAt(file.get(), req.offset(), req.data()); err != 0)
    return failure(id, "write", *local, err);
  auto resp = reply(id);
  resp.mutable_write_file()->set_bytes_written(static_cast<std::int64_t>(req.data().size()));
  return resp;
}

v1::Response handleCreateFile(const std::string& root, const std::string& id, const v1::CreateFileRequest& req) {
  const auto local = resolvePath(root, req.path());
  if (!local) return errorResponse(id, errInvalidPath);

  const mode_t mode = toCreateMode(req.mode());
  // O_EXCL also fails on a symbolic link, even one that points nowhere.
  ownedFd file(::open(local->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!file) return failure(id, "open", *local, errno);
  if (!createKeepsSticky && (mode & S_ISVTX)) addStickyBit(file.get());
  auto resp = reply(id);
  resp.mutable_create_file();
  return resp;
}

v1::Response handleMkDir(const std::string& root, const std::string& id, const v1::MkDirRequest& req) {
  const auto local = resolvePath(root, req.path());
  if (!local) return errorResponse(id, errInvalidPath);

  const mode_t mode = toCreateMode(req.mode());
  if (::mkdir(local->c_str(), mode) != 0) return failure(id, "mkdir", *local, errno);
  if (!createKeepsSticky && (mode & S_ISVTX)) {
    ownedFd dir(::open(local->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) addStickyBit(dir.get());
  }
  auto resp = reply(id);
  resp.mutable_mk_dir();
  return resp;
}

v1::Response handleRemove(const std::string& root, const std::string& id, const v1::RemoveRequest& req) {
  const auto local = resolvePath(root, req.path());
  if (!local) return errorResponse(id, errInvalidPath);

  struct stat st {};
  if (::lstat(local->c_str(), &st) != 0) return failure(id, "lstat", *local, errno);
  if (S_ISDIR(st.st_mode) && !req.is_dir()) return errorResponse(id, errInvalidArgument);

  if (::unlink(local->c_str()) != 0) {
    const int unlinkErr = errno;
    if (::rmdir(local->c_str()) != 0) {
      // rmdir's error tells more ("directory not empty"), except when the
      // entry is no directory at all: then unlink's error is the one.
      const int rmdirErr = errno;
      return failure(id, "remove", *local, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
    }
  }
  auto resp = reply(id);
  resp.mutable_remove();
  return resp;
}

v1::Response handleRename(const std::string& root, const std::string& id, const v1::RenameRequest& req) {
  const auto from = resolvePath(root, req.from_path());
  if (!from) return errorResponse(id, errInvalidPath);
  const auto to = resolvePath(root, req.to_path());
  if (!to) return errorResponse(id, errInvalidPath);

  // rename(2) would replace an empty directory; that is refused here, except
  // for two names of one file (a change of letter case on a file system that
  // ignores case).
  struct stat toSt {};
  if (::lstat(to->c_str(), &toSt) == 0 && S_ISDIR(toSt.st_mode)) {
    struct stat fromSt {};
    if (::lstat(from->c_str(), &fromSt) != 0) return renameFailure(id, *from, *to, errno);
    const bool sameFile = fromSt.st_dev == toSt.st_dev && fromSt.st_ino == toSt.st_ino;
    if (*from == *to || !sameFile) return renameFailure(id, *from, *to, EEXIST);
  }

  int r;
  do {
    r = ::rename(from->c_str(), to->c_str());
  } while (r != 0 && errno == EINTR);
  if (r != 0) return renameFailure(id, *from, *to, errno);
  auto resp = reply(id);
  resp.mutable_rename();
  return resp;
}

v1::Response handleTruncate(const std::string& root, const std::string& id, const v1::TruncateRequest& req) {
  const auto local = resolvePath(root, req.path());
  if (!local) return errorResponse(id, errInvalidPath);
  if (req.size() < 0) return errorResponse(id, errInvalidPath);

  int r;
  do {
    r = ::truncate(local->c_str(), static_cast<off_t>(req.size()));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return failure(id, "truncate", *local, errno);
  auto resp = reply(id);
  resp.mutable_truncate();
  return resp;
}

}  // namespace sandbox
