#include "sandbox/resolve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "process/path.h"
#include "sandbox/beneath.h"

namespace sandbox {

namespace {

std::atomic<bool> walkOnly{false};

// The lexical part: local is set; refused when the path climbs out or holds
// a NUL byte. rel is the path below the folder, "." for the folder itself.
struct lexical {
  std::string local;
  std::string rel = std::string(1, '.');
  bool refused = false;
};

lexical confine(const std::string& root, std::string_view path) {
  lexical out;
  if (path.empty() || path == "/") {
    out.local = root;
    return out;
  }
  // The system would stop reading the path at a NUL byte and so act on
  // another path than the one checked here.
  if (path.find('\0') != std::string_view::npos) {
    out.refused = true;
    return out;
  }
  const std::string clean = cleanRequestPath(path);
  out.local = process::joinPath(root, clean);
  auto rel = process::relPath(root, out.local);
  if (!rel || leavesFolder(*rel)) {
    out.refused = true;
    return out;
  }
  out.rel = std::move(*rel);
  return out;
}

}  // namespace

std::string cleanRequestPath(std::string_view path) {
  std::string clean = process::cleanPath(path);
  if (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
  return clean;
}

bool leavesFolder(std::string_view clean) { return process::escapes(clean); }

namespace {

resolved fromOutcome(std::string local, beneath::outcome o) {
  resolved r;
  r.local = std::move(local);
  r.refused = o.v == beneath::verdict::refused;
  if (o.v == beneath::verdict::failed) r.errnum = o.errnum;
  r.fd = std::move(o.fd);
  r.name = std::move(o.name);
  return r;
}

// The outcome that answers the request before any walk, if there is one: a
// refused path, or a folder that could not be opened (the empty path and
// "/" fail with its errno, others are refused).
std::optional<resolved> early(std::string_view path, const lexical& lex, const sharedFolder& root) {
  if (!lex.refused && root.fd() >= 0) return std::nullopt;
  resolved r;
  r.local = lex.local;
  if (!lex.refused && (path.empty() || path == "/")) {
    r.errnum = root.errnum();
  } else {
    r.refused = true;
  }
  return r;
}

}  // namespace

void useWalkOnlyForTest(bool on) { walkOnly.store(on); }

resolved resolveEntry(const sharedFolder& root, std::string_view path) {
  const lexical lex = confine(root.path(), path);
  if (auto answer = early(path, lex, root)) return std::move(*answer);
  if (lex.rel == ".") {
    // The folder itself, named "." in a descriptor of its own.
    ownedFd fd(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
    return fromOutcome(
        lex.local, fd ? beneath::outcome{beneath::verdict::ok, 0, std::move(fd), "."} : beneath::outcome::fail(errno));
  }

  if (!walkOnly.load(std::memory_order_relaxed)) {
    // The directory holding the entry through the kernel; an entry that is
    // a link is judged by the walk.
    const auto slash = lex.rel.rfind('/');
    std::optional<beneath::outcome> dir;
    if (slash != std::string::npos) {
      dir = beneath::fastOpen(root.fd(), lex.rel.substr(0, slash), beneath::searchFlags | O_DIRECTORY);
      if (dir && dir->v != beneath::verdict::ok) return fromOutcome(lex.local, std::move(*dir));
    }
    if (slash == std::string::npos || dir) {
      const int fd = dir ? dir->fd.get() : root.fd();
      std::string name = lex.rel.substr(slash == std::string::npos ? 0 : slash + 1);
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        ownedFd holder = dir ? std::move(dir->fd) : ownedFd(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
        if (!holder) return fromOutcome(lex.local, beneath::outcome::fail(errno));
        return fromOutcome(lex.local, {beneath::verdict::ok, 0, std::move(holder), std::move(name)});
      }
    }
  }
  return fromOutcome(lex.local, beneath::walkParent(root, lex.rel));
}

resolved openEntry(const sharedFolder& root, std::string_view path, int flags) {
  const lexical lex = confine(root.path(), path);
  if (auto answer = early(path, lex, root)) return std::move(*answer);
  if (lex.rel == ".") {
    ownedFd fd(::openat(root.fd(), ".", flags | O_CLOEXEC));
    return fromOutcome(
        lex.local, fd ? beneath::outcome{beneath::verdict::ok, 0, std::move(fd), {}} : beneath::outcome::fail(errno));
  }
  if (!walkOnly.load(std::memory_order_relaxed)) {
    if (auto fast = beneath::fastOpen(root.fd(), lex.rel, flags)) return fromOutcome(lex.local, std::move(*fast));
  }
  return fromOutcome(lex.local, beneath::walkOpen(root, lex.rel, flags));
}

}  // namespace sandbox
