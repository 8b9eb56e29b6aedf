// The component walk. The walk holds a descriptor of the directory it is in
// and, for each directory above it up to the shared folder, the identity
// (device and inode) and name it was entered by: few descriptors however
// deep the path. Elements still to walk sit on a stack, so a link's text
// is pushed in front of what followed the link.
//
// Against a tree that changes underneath: every element is opened with
// O_NOFOLLOW, so a link is never followed by the kernel, only by reading it
// here; a ".." opens the parent and must find the directory the walk came
// through, else the path is refused (a rename moved it meanwhile).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "sandbox/beneath.h"

namespace sandbox::beneath {
namespace {

// The kernels' own limit on links in one lookup (Linux 40, macOS 32).
constexpr int maxLinks = 40;

struct identity {
  dev_t dev;
  ino_t ino;
  std::string name;  // as entered from the directory above
};

bool sameFile(const struct stat& st, const identity& id) { return st.st_dev == id.dev && st.st_ino == id.ino; }

int openRetrying(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The link's text, or nothing with errno set (EINVAL: not a link).
std::optional<std::string> readLink(int dir, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(2 * text.size());
  }
}

// The elements of p, "" and "." left out, in walking order.
std::vector<std::string> elements(std::string_view p) {
  std::vector<std::string> out;
  while (!p.empty()) {
    const auto slash = p.find('/');
    const auto e = p.substr(0, slash);
    if (!e.empty() && e != ".") out.emplace_back(e);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

class walker {
 public:
  explicit walker(const sharedFolder& root) : root_(root) {}

  // Walks rel; the last element is opened with finalFlags, or, when
  // judgeLast, left unopened with its parent kept.
  outcome run(std::string_view rel, bool judgeLast, int finalFlags) {
    struct stat st {};
    if (::fstat(root_.fd(), &st) != 0) return outcome::fail(errno);
    trail_.push_back({st.st_dev, st.st_ino, {}});
    push(elements(rel));

    std::optional<outcome> judged;  // the entry itself, while its link is judged
    while (!todo_.empty()) {
      std::string name = std::move(todo_.back());
      todo_.pop_back();
      if (name == "..") {
        if (const int err = up(); err != 0) return err < 0 ? outcome::refuse() : outcome::fail(err);
        continue;
      }
      const bool last = todo_.empty();
      if (last && (judgeLast || judged)) {
        // The entry stays unopened; a link there is read and followed only
        // to see where it leads.
        auto text = readLink(dir(), name);
        if (!text) return judged ? std::move(*judged) : entry(name);
        if (!judged) judged = entry(name);
        if (judged->v != verdict::ok) return std::move(*judged);
        if (const int err = follow(*text); err != 0) return err < 0 ? outcome::refuse() : std::move(*judged);
        continue;
      }
      const int flags = last ? finalFlags | O_NOFOLLOW : searchFlags | O_DIRECTORY | O_NOFOLLOW;
      ownedFd next(openRetrying(dir(), name.c_str(), flags));
      if (next) {
        if (last) return {verdict::ok, 0, std::move(next), {}};
        if (const int err = enter(std::move(next), std::move(name)); err != 0) return outcome::fail(err);
        continue;
      }
      const int openErr = errno;
      // O_NOFOLLOW refuses a link with ELOOP (EMLINK on the BSDs), and with
      // O_DIRECTORY as not a directory: read it to know.
      std::optional<std::string> text;
      if (openErr == ELOOP || openErr == EMLINK || openErr == ENOTDIR) text = readLink(dir(), name);
      if (!text) {
        // Inside the folder but no further: a judged link's entry stands.
        return judged ? std::move(*judged) : outcome::fail(openErr);
      }
      if (const int err = follow(*text); err != 0) {
        if (err < 0) return outcome::refuse();
        return judged ? std::move(*judged) : outcome::fail(err);
      }
    }
    // The path ended on a directory the walk is in (rel was empty, or ended
    // in "." or ".." through a link).
    if (judged) return std::move(*judged);
    if (judgeLast) return self();
    ownedFd fd(openRetrying(dir(), ".", finalFlags));
    if (!fd) return outcome::fail(errno);
    return {verdict::ok, 0, std::move(fd), {}};
  }

 private:
  int dir() const { return cur_ ? cur_.get() : root_.fd(); }

  void push(std::vector<std::string> more) {
    for (auto it = more.rbegin(); it != more.rend(); ++it) todo_.push_back(std::move(*it));
  }

  // name in the current directory, with a descriptor of its own for it.
  outcome entry(const std::string& name) const {
    ownedFd fd(::fcntl(dir(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return outcome::fail(errno);
    return {verdict::ok, 0, std::move(fd), name};
  }

  // The directory the walk is in, named from its parent; the folder itself
  // is "." in its own descriptor.
  outcome self() {
    if (trail_.size() == 1) return entry(".");
    const std::string name = trail_.back().name;
    if (const int err = up(); err != 0) return err < 0 ? outcome::refuse() : outcome::fail(err);
    return entry(name);
  }

  int enter(ownedFd next, std::string name) {
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return errno;
    trail_.push_back({st.st_dev, st.st_ino, std::move(name)});
    cur_ = std::move(next);
    return 0;
  }

  // One level up: 0, an errno, or -1 when that would leave the folder or
  // does not lead back where the walk came from.
  int up() {
    if (trail_.size() == 1) return -1;
    trail_.pop_back();
    if (trail_.size() == 1) {
      cur_ = ownedFd();
      return 0;
    }
    ownedFd parent(openRetrying(dir(), "..", searchFlags | O_DIRECTORY));
    if (!parent) return errno;
    struct stat st {};
    if (::fstat(parent.get(), &st) != 0) return errno;
    if (!sameFile(st, trail_.back())) return -1;
    cur_ = std::move(parent);
    return 0;
  }

  // Goes on with a link's text: 0, ELOOP past the limit, or -1 when it
  // leads out of the folder.
  int follow(const std::string& text) {
    if (++links_ > maxLinks) return ELOOP;
    if (text.empty()) return ENOENT;
    if (text.front() != '/') {
      push(elements(text));
      return 0;
    }
    auto rest = elements(text);
    const auto under = [&](const std::string& base) -> bool {
      const auto prefix = elements(base);
      if (base.empty() || base.front() != '/' || prefix.size() > rest.size()) return false;
      for (std::size_t i = 0; i < prefix.size(); ++i)
        if (prefix[i] != rest[i]) return false;
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
      return true;
    };
    if (!under(root_.path()) && !under(root_.realPath())) return -1;
    trail_.resize(1);
    cur_ = ownedFd();
    push(std::move(rest));
    return 0;
  }

  const sharedFolder& root_;
  ownedFd cur_;  // empty while the walk is in the folder itself
  std::vector<identity> trail_;
  std::vector<std::string> todo_;
  int links_ = 0;
};

}  // namespace

outcome walkOpen(const sharedFolder& root, std::string_view rel, int flags) {
  return walker(root).run(rel, false, flags);
}

outcome walkParent(const sharedFolder& root, std::string_view rel) { return walker(root).run(rel, true, 0); }

}  // namespace sandbox::beneath
