// Lexical path operations with "/" as the only separator. They work on the
// text alone and touch no file; the sandbox's confinement rules and the
// announced folder name are built on them.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace process {

// Collapses runs of slashes, drops "." elements and each ".." with the
// element before it (a leading ".." stays in a relative path and is dropped
// in an absolute one), removes a trailing slash except in "/"; "" becomes ".".
std::string cleanPath(std::string_view p);

// a and b with a slash between, cleaned; an empty b is ignored.
std::string joinPath(std::string_view a, std::string_view b);

// The path that leads from base to target, both cleaned; nothing when one
// is absolute and the other not, or when base would need a ".." walked back.
std::optional<std::string> relPath(std::string_view base, std::string_view target);

// A relative path that begins with "..", tested on the text: "..cache"
// escapes just as "../x" does.
bool escapes(std::string_view rel);

// All but the last element, cleaned ("." when there is no slash).
std::string dirPath(std::string_view p);

// The folder name announced to the bridge: the last element of the trimmed,
// cleaned path; "root" for "/" and "."; "" for a blank path.
std::string folderNameFromPath(std::string_view path);

}  // namespace process
