// Opening entries beneath the shared folder's descriptor, so that what a
// request acts on is what its path named inside the folder, even while the
// tree changes underneath.
//
// Two ways lead there. The kernel's own confined open (openat2 with
// RESOLVE_BENEATH on Linux, O_NOFOLLOW_ANY on macOS) answers most paths in
// one call; it is the platform seam (beneath_<os>.cpp) and may decline a
// path. The component walk answers every path: it opens one element at a
// time with O_NOFOLLOW relative to the directory before it, reads a link
// it meets and goes on with the link's text from where the link lies. A
// ".." steps back to the directory the walk came from, checked by its
// identity, and never above the folder. An absolute link is followed only
// when it names the folder (by its real path at start-up or as given) or
// something in it, and then from the folder's descriptor. A link that leads out makes the path refused, whether its
// target exists or not.
//
// Thread safety: stateless but for the seam's note that the kernel lacks
// its call; every function may run on any thread at once.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "sandbox/folder.h"
#include "sandbox/io.h"

namespace sandbox::beneath {

enum class verdict { ok, failed, refused };

struct outcome {
  verdict v = verdict::refused;
  int errnum = 0;          // failed: why the walk stopped inside the folder
  ownedFd fd = ownedFd();  // ok: the entry opened, or the directory holding it
  std::string name;        // ok, from walkParent: the entry's name in fd; "." for the folder itself

  static outcome refuse() { return {}; }
  static outcome fail(int errnum) { return {verdict::failed, errnum, ownedFd(), {}}; }
};

// Flags that open a directory only to look things up in it, which needs no
// read permission on it, as a path lookup needs none.
#if defined(O_PATH)
inline constexpr int searchFlags = O_PATH;
#elif defined(O_SEARCH)
inline constexpr int searchFlags = O_SEARCH;
#else
inline constexpr int searchFlags = O_RDONLY;
#endif

// The kernel's confined open of rel (clean, relative, no ".." element)
// beneath dir, following links that stay beneath: nothing when it cannot
// say (no such call, an absolute link or a ".." on the way), and the walk
// must. flags get O_CLOEXEC added.
std::optional<outcome> fastOpen(int dir, const std::string& rel, int flags);

// Follows every link, the last one too, and opens the entry with flags
// (O_NOFOLLOW and O_CLOEXEC added).
outcome walkOpen(const sharedFolder& root, std::string_view rel, int flags);

// Follows the links on the way to the last element; the last one is judged
// (a link there must lead inside) but not followed.
outcome walkParent(const sharedFolder& root, std::string_view rel);

}  // namespace sandbox::beneath
