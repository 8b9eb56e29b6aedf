// What confining a request path costs, per request, in one run:
//   - before: the real-path check the file service used to make (the
//     folder's real path, then the path's, walking up to the deepest
//     ancestor that exists) followed by the system call on the path;
//   - now: the walk on descriptors (openat2 where the kernel has it, or
//     O_NOFOLLOW_ANY on macOS) followed by the *at call on what it found;
//   - the component walk alone, which serves the paths the kernel's call
//     declines (absolute links) and every path where there is none.
// For a stat (the entry itself) and an open (every link followed), on a
// plain path, one through a relative link and one through an absolute link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "process/path.h"
#include "sandbox/resolve.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
constexpr int rounds = 20000;

struct freeDeleter {
  void operator()(char* p) const { std::free(p); }
};

std::optional<std::string> realPath(const std::string& p) {
  std::unique_ptr<char, freeDeleter> r(::realpath(p.c_str(), nullptr));
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// The check as it was: the path to act on, or nothing when refused.
std::optional<std::string> realPathCheck(const std::string& rootPath, const std::string& path) {
  const std::string root = process::cleanPath(rootPath);
  std::string clean = process::cleanPath(path);
  if (clean.front() == '/') clean.erase(0, 1);
  std::string full = process::joinPath(root, clean);
  const auto inside = [](const std::optional<std::string>& rel) { return rel && !process::escapes(*rel); };
  if (!inside(process::relPath(root, full))) return std::nullopt;
  const auto evalRoot = realPath(root);
  if (!evalRoot) return std::nullopt;
  std::optional<std::string> evalFull;
  for (std::string p = full;;) {
    evalFull = realPath(p);
    if (evalFull || p == root) break;
    p = process::dirPath(p);
  }
  if (!evalFull || !inside(process::relPath(*evalRoot, *evalFull))) return std::nullopt;
  return full;
}

double nanosPerCall(const std::function<void()>& call) {
  for (int i = 0; i < rounds / 10; ++i) call();
  const auto start = clock_type::now();
  for (int i = 0; i < rounds; ++i) call();
  return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / rounds;
}

}  // namespace

int main() {
  const bridgekit::tempDir dir;
  const std::string& root = dir.path();
  fs::create_directories(root + "/a/b/c");
  std::ofstream(root + "/a/b/c/f") << "x";
  fs::create_directory_symlink("a/b", root + "/rel");
  fs::create_directory_symlink(root + "/a/b", root + "/abs");

  // Opened once, as the sidecar opens it at start-up.
  const auto folder = sandbox::sharedFolder::open(root);
  std::printf("%-26s %12s %12s %8s %12s %8s\n", "per request", "before ns", "now ns", "ratio", "walk ns", "ratio");
  for (const char* path : {"a/b/c/f", "rel/c/f", "abs/c/f"}) {
    const auto beforeStat = nanosPerCall([&] {
      struct stat st {};
      if (const auto p = realPathCheck(root, path)) ::lstat(p->c_str(), &st);
    });
    const auto beforeOpen = nanosPerCall([&] {
      if (const auto p = realPathCheck(root, path)) ::close(::open(p->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    });
    double nowStat = 0, nowOpen = 0, walkStat = 0, walkOpen = 0;
    for (bool walk : {false, true}) {
      sandbox::useWalkOnlyForTest(walk);
      const auto stat = nanosPerCall([&] {
        struct stat st {};
        const auto at = sandbox::resolveEntry(folder, path);
        if (at.ok()) ::fstatat(at.fd.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      });
      const auto open = nanosPerCall([&] { sandbox::openEntry(folder, path, O_RDONLY | O_NONBLOCK); });
      (walk ? walkStat : nowStat) = stat;
      (walk ? walkOpen : nowOpen) = open;
    }
    sandbox::useWalkOnlyForTest(false);
    std::printf("stat %-21s %12.0f %12.0f %7.2fx %12.0f %7.2fx\n", path, beforeStat, nowStat, nowStat / beforeStat,
                walkStat, walkStat / beforeStat);
    std::printf("open %-21s %12.0f %12.0f %7.2fx %12.0f %7.2fx\n", path, beforeOpen, nowOpen, nowOpen / beforeOpen,
                walkOpen, walkOpen / beforeOpen);
  }
  return 0;
}
