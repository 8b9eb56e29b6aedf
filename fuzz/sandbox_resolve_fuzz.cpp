// Path confinement on a small random tree with symbolic links that point
// inside, outside, into loops and nowhere. Property: resolveEntry refuses
// the path, or accepts a path under the shared folder whose real location,
// as far as it exists, lies inside the shared folder's real location; and
// openEntry never opens a file outside.
//
// The real location is worked out here independently of the code under
// test: element by element with lstat and readlink, as the kernel walks a
// path, instead of realpath.
//
// The input: one byte picks how the shared folder is named (absolute,
// through a link, relative to the working directory, unclean) and whether
// the kernel's confined open or the component walk alone resolves, then
// eight pairs of bytes lay out the
// tree (what to make, and where a link points), and the rest is request
// paths separated by NUL bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/path.h"
#include "sandbox/resolve.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sandbox_resolve_fuzz: %s\n", what.c_str());
  std::abort();
}

// Below the base: shared/ (the shared folder, made afresh per input),
// sharedlink -> shared, outside/ with a file and a directory.
const std::string& base() {
  static const std::string b = [] {
    std::string templ = (fs::temp_directory_path() / "resolve-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
    const std::string made = fs::canonical(templ).string();
    fs::create_directories(made + "/outside/dir");
    std::ofstream(made + "/outside/file") << "x";
    fs::create_directory_symlink(made + "/shared", made + "/sharedlink");
    return made;
  }();
  return b;
}

// The working directory, against which a relative shared folder is taken.
const std::string& workDir() {
  static const std::string w = fs::current_path().string();
  return w;
}

std::string rootName(std::uint8_t b) {
  switch (b % 5) {
    case 0:
      return base() + "/shared";
    case 1:
      return base() + "/sharedlink";
    case 2:
      return process::relPath(workDir(), base() + "/shared").value_or(".");
    case 3:
      return "./" + process::relPath(workDir(), base()).value_or(".") + "/shared/";
    default:
      return base() + "//outside/../shared/.";
  }
}

// Entries, in the order they are made; a parent that failed to be made
// makes its children fail too, which is fine.
constexpr std::array<std::string_view, 8> names = {"a", "b", "a/c", "l1", "l2", "a/l3", "..x", "b/l4"};

std::string linkTarget(std::uint8_t b) {
  const std::array<std::string, 16> targets = {
      "a",                          // inside, relative
      "../outside",                 // outside, relative
      base() + "/outside",          // outside, absolute
      base() + "/shared/a",         // inside, absolute
      "l1",                         // a loop, alone or with l2
      "l2",                         //
      "missing",                    // dangling inside
      base() + "/outside/missing",  // dangling outside
      "../shared/a",                // out and back in
      ".",                          // the folder holding the link
      "..",                         // its parent
      "/",                          // the root of the file system
      "a/c/../..",                  // back to where it started
      "../../outside/file",         // out through a deeper parent
      base() + "/sharedlink/b",     // inside through the folder's own link
      "nothing/at/all",             // dangling, several elements
  };
  return targets[b % targets.size()];
}

void layOut(const std::string& root, const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directory(root, ec);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::uint8_t kind = 2 * i < size ? data[2 * i] : 0;
    const std::uint8_t target = 2 * i + 1 < size ? data[2 * i + 1] : 0;
    const std::string at = root + "/" + std::string(names[i]);
    switch (kind % 4) {
      case 0:
        break;  // nothing there
      case 1:
        std::ofstream(at) << "x";
        break;
      case 2:
        ::mkdir(at.c_str(), 0755);
        break;
      default:
        (void)::symlink(linkTarget(target).c_str(), at.c_str());
        break;
    }
  }
}

std::vector<std::string> elements(std::string_view p) {
  std::vector<std::string> out;
  while (!p.empty()) {
    const auto slash = p.find('/');
    const auto e = p.substr(0, slash);
    if (!e.empty()) out.emplace_back(e);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// The real location of the absolute path p, following every link as the
// kernel does; nothing when an element is missing, is not a directory where
// one is needed, or the links loop.
std::optional<std::string> realLocation(const std::string& p) {
  std::vector<std::string> todo = elements(p);
  std::reverse(todo.begin(), todo.end());
  std::string at = "/";
  int hops = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at = process::dirPath(at);
      continue;
    }
    const std::string next = at == "/" ? "/" + name : at + "/" + name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      if (!todo.empty() && !S_ISDIR(st.st_mode)) return std::nullopt;
      at = next;
      continue;
    }
    if (++hops > 40) return std::nullopt;
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const auto n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    if (target.starts_with("/")) at = "/";
    auto more = elements(target);
    for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
  }
  return at;
}

std::string absolute(const std::string& p) { return p.starts_with("/") ? p : workDir() + "/" + p; }

bool within(const std::string& p, const std::string& dir) { return p == dir || p.starts_with(dir + "/"); }

// The file outside the folder, by identity: no open may reach it.
bool isOutsideFile(int fd) {
  struct stat got {
  }, file{};
  return ::fstat(fd, &got) == 0 && ::stat((base() + "/outside/file").c_str(), &file) == 0 &&
         got.st_dev == file.st_dev && got.st_ino == file.st_ino;
}

void checkPath(const std::string& root, std::string_view path) {
  const auto opened = sandbox::openEntry(sandbox::sharedFolder::open(root), path, O_RDONLY | O_NONBLOCK);
  if (opened.ok() && isOutsideFile(opened.fd.get())) fail("opened the outside file: path " + std::string(path));

  const auto at = sandbox::resolveEntry(sandbox::sharedFolder::open(root), path);
  const std::optional<std::string> resolved = at.refused ? std::nullopt : std::optional(at.local);
  const std::string cleanRoot = process::cleanPath(root);
  if (path.empty() || path == "/") {
    if (resolved != cleanRoot) fail("the empty path and / must name the shared folder");
    return;
  }
  if (!resolved) return;
  const auto show = "path " + std::string(path) + " under " + root + " -> " + *resolved;
  if (!within(*resolved, cleanRoot)) fail("lexically outside: " + show);

  const auto realRoot = realLocation(absolute(cleanRoot));
  if (!realRoot) fail("accepted under a shared folder that does not resolve: " + show);
  // The deepest ancestor that resolves: the shared folder itself at the latest.
  for (std::string p = *resolved;; p = process::dirPath(p)) {
    if (const auto real = realLocation(absolute(p))) {
      if (!within(*real, *realRoot)) fail("really at " + *real + ": " + show);
      return;
    }
    if (p == cleanRoot) fail("nothing resolves: " + show);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string root = rootName(data[0]);
  sandbox::useWalkOnlyForTest((data[0] & 0x80) != 0);
  ++data;
  --size;
  layOut(base() + "/shared", data, size);
  const std::size_t treeBytes = std::min<std::size_t>(2 * names.size(), size);
  std::string_view rest(reinterpret_cast<const char*>(data + treeBytes), size - treeBytes);
  for (;;) {
    const auto nul = rest.find('\0');
    checkPath(root, rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return 0;
}
