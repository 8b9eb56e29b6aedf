#include "sandbox/resolve.h"

#include <cstdlib>
#include <memory>

#include "process/path.h"

namespace sandbox {

namespace {

struct freeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// p with every symbolic link resolved, always absolute; nothing when some
// element is missing, a link loops, or permission is lacking.
std::optional<std::string> realPath(const std::string& p) {
  std::unique_ptr<char, freeDeleter> resolved(::realpath(p.c_str(), nullptr));
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool inside(const std::optional<std::string>& rel) { return rel && !process::escapes(*rel); }

}  // namespace

std::optional<std::string> resolvePath(std::string_view rootPath, std::string_view path) {
  const std::string root = process::cleanPath(rootPath);
  if (path.empty() || path == "/") return root;
  // The system would stop reading the path at a NUL byte and so act on
  // another path than the one checked here.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;

  std::string clean = process::cleanPath(path);
  if (clean.front() == '/') clean.erase(0, 1);
  std::string full = process::joinPath(root, clean);
  if (!inside(process::relPath(root, full))) return std::nullopt;

  const auto evalRoot = realPath(root);
  if (!evalRoot) return std::nullopt;

  // A path that does not exist (yet) is judged by its deepest ancestor that
  // resolves; the walk ends at root at the latest, which is lexically above.
  std::optional<std::string> evalFull;
  for (std::string p = full;;) {
    evalFull = realPath(p);
    if (evalFull || p == root) break;
    std::string parent = process::dirPath(p);
    if (parent == p) break;
    p = std::move(parent);
  }
  if (!evalFull || !inside(process::relPath(*evalRoot, *evalFull))) return std::nullopt;
  return full;
}

}  // namespace sandbox
