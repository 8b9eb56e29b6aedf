// Confinement of request paths to the shared folder.
//
// A request path is taken relative to the shared folder (a leading slash is
// dropped) and cleaned lexically; it must not climb out of the folder. It is
// then resolved on descriptors: the path is walked beneath the shared
// folder's descriptor (folder.h, beneath.h), following links while they stay
// inside. A link that leads out of the folder makes every path through it,
// or ending on it, refused, whether its target exists or not. What comes
// back is a descriptor, never a path to hand to the kernel again: the
// entry opened (openEntry) or the directory holding it and its name there
// (resolveEntry), for the *at calls. A swap of an element for a link while
// a request runs cannot lead it out of the folder.
//
// A path that stays inside but cannot be walked to the end (a missing
// directory on the way, a loop of links, no permission) is not refused: it
// carries the errno, which the operation reports as its own failure, as the
// system call on the whole path would have.
//
// The empty path and "/" name the folder even when it could not be opened
// (the operation then fails with that errno); any other path is refused
// then.
//
// Thread safety: stateless; may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>

#include "sandbox/folder.h"
#include "sandbox/io.h"

namespace sandbox {

struct resolved {
  // The folder as given joined with the cleaned request path: the path that
  // error messages name.
  std::string local;
  // The path leaves the folder: the answer is errInvalidPath.
  bool refused = false;
  // The path stays inside but its walk failed with this errno.
  int errnum = 0;
  // openEntry: the entry itself. resolveEntry: the directory holding it.
  ownedFd fd;
  // resolveEntry: the entry's name in fd, "." for the shared folder itself.
  std::string name;

  bool ok() const { return !refused && errnum == 0; }
  bool isFolder() const { return name == "."; }
};

// The entry path names under the shared folder, not following a final link;
// such a link must lead inside all the same.
resolved resolveEntry(const sharedFolder& root, std::string_view path);

// The entry path names under the shared folder, every link followed, opened
// with flags (O_CLOEXEC is added).
resolved openEntry(const sharedFolder& root, std::string_view path, int flags);

// A request path as the folder takes it: cleaned lexically, a leading slash
// dropped ("" or "." for the folder itself).
std::string cleanRequestPath(std::string_view path);

// Whether a path below the folder, cleaned, climbs out of it: the text
// begins with "..", so "..cache" is refused just as "../x" is.
bool leavesFolder(std::string_view clean);

// Makes every later resolution take the component walk, also where the
// kernel could answer, so that tests cover the walk on every platform.
void useWalkOnlyForTest(bool on);

}  // namespace sandbox
