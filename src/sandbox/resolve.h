// Confinement of request paths to the shared folder.
//
// A request path is taken relative to the shared folder (a leading slash is
// dropped) and cleaned lexically; it must not climb out of the folder, and
// the real path of what it names must lie inside the folder's real path.
// For a path that does not exist yet, its deepest existing ancestor is what
// must lie inside, so a symbolic link that points out of the folder makes
// every path through it invalid, whether its target exists or not.
//
// The path returned is the joined one, before link resolution: the
// operation that uses it lets the system follow links again. The file
// system can change between the check and the use; nothing guards that.
//
// Thread safety: stateless; may be called from any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sandbox {

// The local path for path under root (the shared folder as given on the
// command line), or nothing when the path is refused, which the caller
// answers with errInvalidPath. The empty path and "/" name root itself.
std::optional<std::string> resolvePath(std::string_view root, std::string_view path);

}  // namespace sandbox
