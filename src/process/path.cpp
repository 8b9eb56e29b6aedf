/*
 * Lexical path functions that work on the text alone. cleanPath normalises in one pass, and
 * joinPath, relPath, dirPath and folderNameFromPath each pass their input through it before
 * working on the result, so their answers never hold "." elements, doubled slashes or a trailing
 * slash.
 */
#include "process/path.h"

#include <vector>

#include "unicode/unicode.h"

namespace process {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // dotdot: where a ".." may cut back to; below it lie leading ".." elements.
  std::size_t dotdot = out.size();
  std::size_t r = rooted ? 1 : 0;
  while (r < p.size()) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == p.size() || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == p.size() || p[r + 2] == '/')) {
      r += 2;
      // A ".." cuts back to the last slash past dotdot: "/a/b/.." becomes "/a", and "/a/.."
      // becomes "/". In the relative "a/../../b" the second ".." has nothing left to cut and is
      // kept, giving "../b".
      if (out.size() > dotdot) {
        auto w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A slash goes between elements, but not after the root "/" or at the start of a relative
      // path.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < p.size() && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (b.empty()) return cleanPath(a);
  if (a.empty()) return cleanPath(b);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

std::optional<std::string> relPath(std::string_view basePath, std::string_view targetPath) {
  std::string base = cleanPath(basePath);
  std::string targ = cleanPath(targetPath);
  if (targ == base) return ".";
  // "." has no elements.
  if (base == ".") base.clear();
  if (targ == ".") targ.clear();
  const bool baseSlashed = !base.empty() && base.front() == '/';
  const bool targSlashed = !targ.empty() && targ.front() == '/';
  if (baseSlashed != targSlashed) return std::nullopt;

  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const std::size_t bl = base.size();
  const std::size_t tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left in base stands for a folder whose name the text does not give, so no path back
  // into it can be written.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Base elements are left: walk up before walking down.
    std::string out = "..";
    // One ".." per remaining base element: base "a/b/c" and target "a/x" leave "b/c", which gives
    // "../.." and then "../../x".
    for (std::size_t i = b0; i < bl; ++i)
      if (base[i] == '/') out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

bool escapes(std::string_view rel) { return rel.starts_with(".."); }

std::string dirPath(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
}

std::string folderNameFromPath(std::string_view path) {
  const auto trimmed = unicode::trimSpace(path);
  if (trimmed.empty()) return "";
  const auto clean = cleanPath(trimmed);
  // The last element is what follows the final slash; "/" has none and is kept whole.
  std::string last = clean == "/" ? "/" : clean.substr(clean.rfind('/') + 1);
  if (last == "." || last == "/") return "root";
  return last;
}

}  // namespace process
