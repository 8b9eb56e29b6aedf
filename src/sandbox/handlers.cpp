#include "sandbox/handlers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "process/fd.h"
#include "process/format.h"
#include "process/log.h"
#include "sandbox/error.h"
#include "sandbox/file_info.h"
#include "sandbox/io.h"
#include "sandbox/resolve.h"
#include "unicode/unicode.h"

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

// A reply's strings must be UTF-8, so a name that is not cannot be sent; it
// is left out rather than failing the whole listing, and said once per run
// rather than at every listing of that directory.
void noteSkippedName(const std::string& dir, const std::string& name) {
  static std::once_flag once;
  std::call_once(once, [&] {
    process::logf("warning: listings leave out names that are not valid UTF-8, such as {} in {}", process::quote(name),
                  process::quote(dir));
  });
}

// What one entry of a listing costs until its reply is written, beside its
// name (held twice: read, then encoded): its string, its entry and status
// messages, and their encoding.
constexpr std::size_t entryBytes = 192;
// Counted in steps of this much, not name by name.
constexpr std::size_t listingStep = 256 << 10;

// The names in the directory but "." and "..", or the errno of the listing;
// their cost is counted with grow as they come, before the listing holds it.
int listNames(DIR* dir, const std::string& local, std::vector<std::string>& names, const growFunc& grow) {
  std::size_t uncounted = 0;
  const auto count = [&](std::size_t bytes) {
    uncounted += bytes;
    if (grow && (uncounted >= listingStep || bytes == 0)) grow(std::exchange(uncounted, 0));
  };
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      const int err = errno;
      count(0);
      return err;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (!unicode::isValidUTF8(name)) {
      noteSkippedName(local, std::string(name));
      continue;
    }
    count(2 * name.size() + entryBytes);
    names.emplace_back(name);
  }
}

// Opened without waiting: a FIFO nobody writes or a device must not hold a
// request, and a terminal must not become the sidecar's.
constexpr int noWait = O_NONBLOCK | O_NOCTTY;

// Positioned reads and writes and lengths are for regular files: a
// directory is refused as such, anything else (a FIFO, a socket, a device)
// as an invalid argument, as truncate(2) itself answers.
int regularFileErrno(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  return 0;
}

}  // namespace

v1::Response handleStat(const sharedFolder& root, const std::string& id, const v1::StatRequest& req) {
  const auto at = resolveEntry(root, req.path());
  if (at.refused) return errorResponse(id, errInvalidPath);
  if (at.errnum != 0) return failure(id, "lstat", at.local, at.errnum);

  struct stat st {};
  if (::fstatat(at.fd.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return failure(id, "lstat", at.local, errno);
  auto resp = reply(id);
  *resp.mutable_stat()->mutable_info() = toFileInfo(st);
  return resp;
}

v1::Response handleReadDir(const sharedFolder& root, const std::string& id, const v1::ReadDirRequest& req,
                           const growFunc& grow) {
  // Opened the way opendir does: a FIFO or device is never opened, and a
  // path that is not a directory fails here with "not a directory".
  auto opened = openEntry(root, req.path(), O_RDONLY | O_DIRECTORY | noWait);
  if (opened.refused) return errorResponse(id, errInvalidPath);
  if (opened.errnum != 0) return failure(id, "open", opened.local, opened.errnum);
  const std::string& local = opened.local;
  process::ownedDir dir(::fdopendir(opened.fd.get()));
  if (!dir) return failure(id, "readdir", local, errno);
  opened.fd.release();  // the stream owns it now

  std::vector<std::string> names;
  if (const int err = listNames(dir.get(), local, names, grow); err != 0) return failure(id, "readdir", local, err);
  // std::string compares as unsigned bytes.
  std::sort(names.begin(), names.end());

  auto resp = reply(id);
  auto* entries = resp.mutable_read_dir()->mutable_entries();
  entries->Reserve(static_cast<int>(names.size()));
  for (auto& name : names) {
    struct stat st {};
    // Relative to the listed directory, so no entry is looked up through a
    // path that changed meanwhile. An entry removed since the directory was
    // read is left out: a folder where a build or an editor works has such
    // entries at any moment, and they must not fail the whole listing. (One
    // that changed its kind meanwhile is described as it is now.)
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return failure(id, "lstat", local + '/' + name, errno);
    }
    auto* entry = entries->Add();
    entry->set_name(std::move(name));
    *entry->mutable_info() = toFileInfo(st);
  }
  return resp;
}

v1::Response handleReadFile(const sharedFolder& root, const std::string& id, const v1::ReadFileRequest& req,
                            const growFunc& grow) {
  const std::int64_t offset = req.offset();
  const std::int64_t size = req.size();
  if (offset < 0 || size < 0 || size > maxReadSize || offset > std::numeric_limits<std::int64_t>::max() - size)
    return errorResponse(id, errInvalidPath);

  auto resp = reply(id);
  auto* out = resp.mutable_read_file();
  out->set_offset(offset);
  if (size == 0) {
    // Not opened, so this succeeds even when the file does not exist; the
    // path must stay inside all the same.
    if (resolveEntry(root, req.path()).refused) return errorResponse(id, errInvalidPath);
    return resp;
  }

  const auto file = openEntry(root, req.path(), O_RDONLY | noWait);
  if (file.refused) return errorResponse(id, errInvalidPath);
  if (file.errnum != 0) return failure(id, "open", file.local, file.errnum);
  if (const int err = regularFileErrno(file.fd.get()); err != 0) return failure(id, "read", file.local, err);
  // Size the buffer by what the file can still give; readAt grows it if the
  // file turns out longer.
  std::size_t hint = 0;
  struct stat st {};
  if (::fstat(file.fd.get(), &st) == 0 && st.st_size > offset) hint = static_cast<std::size_t>(st.st_size - offset);
  // Read straight into the reply's bytes: the one copy is the kernel's. The
  // buffer is counted before it is taken, as the file is found longer too.
  if (const int err = readAt(file.fd.get(), offset, static_cast<std::size_t>(size), hint, *out->mutable_data(), grow);
      err != 0)
    return failure(id, "read", file.local, err);
  return resp;
}

v1::Response handleWriteFile(const sharedFolder& root, const std::string& id, const v1::WriteFileRequest& req) {
  if (req.offset() < 0) return errorResponse(id, errInvalidPath);
  const auto file = openEntry(root, req.path(), O_WRONLY | noWait);
  if (file.refused) return errorResponse(id, errInvalidPath);
  if (file.errnum != 0) return failure(id, "open", file.local, file.errnum);
  if (const int err = regularFileErrno(file.fd.get()); err != 0) return failure(id, "write", file.local, err);
  if (const int err = writeAt(file.fd.get(), req.offset(), req.data()); err != 0)
    return failure(id, "write", file.local, err);
  auto resp = reply(id);
  resp.mutable_write_file()->set_bytes_written(static_cast<std::int64_t>(req.data().size()));
  return resp;
}

v1::Response handleCreateFile(const sharedFolder& root, const std::string& id, const v1::CreateFileRequest& req) {
  const auto at = resolveEntry(root, req.path());
  if (at.refused) return errorResponse(id, errInvalidPath);
  if (at.errnum != 0) return failure(id, "open", at.local, at.errnum);

  const mode_t mode = toCreateMode(req.mode());
  // O_EXCL also fails on a symbolic link, even one that points nowhere.
  ownedFd file(::openat(at.fd.get(), at.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return failure(id, "open", at.local, errno);
  if (!createKeepsSticky && (mode & S_ISVTX)) addStickyBit(file.get());
  auto resp = reply(id);
  resp.mutable_create_file();
  return resp;
}

v1::Response handleMkDir(const sharedFolder& root, const std::string& id, const v1::MkDirRequest& req) {
  const auto at = resolveEntry(root, req.path());
  if (at.refused) return errorResponse(id, errInvalidPath);
  if (at.errnum != 0) return failure(id, "mkdir", at.local, at.errnum);

  const mode_t mode = toCreateMode(req.mode());
  if (::mkdirat(at.fd.get(), at.name.c_str(), mode) != 0) return failure(id, "mkdir", at.local, errno);
  if (!createKeepsSticky && (mode & S_ISVTX)) {
    ownedFd dir(::openat(at.fd.get(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) addStickyBit(dir.get());
  }
  auto resp = reply(id);
  resp.mutable_mk_dir();
  return resp;
}

v1::Response handleRemove(const sharedFolder& root, const std::string& id, const v1::RemoveRequest& req) {
  const auto at = resolveEntry(root, req.path());
  // The shared folder itself is never removed: every later request would fail.
  if (at.refused || at.isFolder()) return errorResponse(id, errInvalidPath);
  if (at.errnum != 0) return failure(id, "lstat", at.local, at.errnum);

  struct stat st {};
  if (::fstatat(at.fd.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return failure(id, "lstat", at.local, errno);
  if (S_ISDIR(st.st_mode) && !req.is_dir()) return errorResponse(id, errInvalidArgument);

  if (::unlinkat(at.fd.get(), at.name.c_str(), 0) != 0) {
    const int unlinkErr = errno;
    if (::unlinkat(at.fd.get(), at.name.c_str(), AT_REMOVEDIR) != 0) {
      // rmdir's error tells more ("directory not empty"), except when the
      // entry is no directory at all: then unlink's error is the one.
      const int rmdirErr = errno;
      return failure(id, "remove", at.local, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
    }
  }
  auto resp = reply(id);
  resp.mutable_remove();
  return resp;
}

v1::Response handleRename(const sharedFolder& root, const std::string& id, const v1::RenameRequest& req) {
  // The shared folder itself is never moved, nor replaced.
  const auto from = resolveEntry(root, req.from_path());
  if (from.refused || from.isFolder()) return errorResponse(id, errInvalidPath);
  const auto to = resolveEntry(root, req.to_path());
  if (to.refused || to.isFolder()) return errorResponse(id, errInvalidPath);
  if (from.errnum != 0) return renameFailure(id, from.local, to.local, from.errnum);
  if (to.errnum != 0) return renameFailure(id, from.local, to.local, to.errnum);

  // rename(2) would replace an empty directory; that is refused here, except
  // for two names of one file (a change of letter case on a file system that
  // ignores case).
  struct stat toSt {};
  if (::fstatat(to.fd.get(), to.name.c_str(), &toSt, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(toSt.st_mode)) {
    struct stat fromSt {};
    if (::fstatat(from.fd.get(), from.name.c_str(), &fromSt, AT_SYMLINK_NOFOLLOW) != 0)
      return renameFailure(id, from.local, to.local, errno);
    const bool sameFile = fromSt.st_dev == toSt.st_dev && fromSt.st_ino == toSt.st_ino;
    if (from.local == to.local || !sameFile) return renameFailure(id, from.local, to.local, EEXIST);
  }

  int r;
  do {
    r = ::renameat(from.fd.get(), from.name.c_str(), to.fd.get(), to.name.c_str());
  } while (r != 0 && errno == EINTR);
  if (r != 0) return renameFailure(id, from.local, to.local, errno);
  auto resp = reply(id);
  resp.mutable_rename();
  return resp;
}

v1::Response handleTruncate(const sharedFolder& root, const std::string& id, const v1::TruncateRequest& req) {
  if (req.size() < 0) return errorResponse(id, errInvalidPath);
  const auto file = openEntry(root, req.path(), O_WRONLY | noWait);
  if (file.refused) return errorResponse(id, errInvalidPath);
  if (file.errnum != 0) return failure(id, "truncate", file.local, file.errnum);
  if (const int err = regularFileErrno(file.fd.get()); err != 0) return failure(id, "truncate", file.local, err);

  int r;
  do {
    r = ::ftruncate(file.fd.get(), static_cast<off_t>(req.size()));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return failure(id, "truncate", file.local, errno);
  auto resp = reply(id);
  resp.mutable_truncate();
  return resp;
}

}  // namespace sandbox
