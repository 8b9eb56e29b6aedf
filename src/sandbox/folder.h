// The shared folder, opened once when the sidecar starts. Every request
// resolves beneath this descriptor, never through the folder's path again:
// a local process that renames the folder and puts a link (or another
// folder) at its path cannot redirect the requests that follow; they go on
// acting on the folder that was opened, under its new name.
//
// The folder keeps, beside its descriptor, its path as given (cleaned), which
// error messages name, and its real path at start-up; an absolute link
// inside the folder counts as inside when it names the folder by either.
//
// A folder that cannot be opened (it vanished between the start-up check and
// the open) is kept as its errno: the empty path then fails with it, every
// other path is refused.
//
// Thread safety: immutable after open(); any number of threads may use one
// folder at once.
#pragma once

#include <string>
#include <string_view>

#include "process/fd.h"

namespace sandbox {

class sharedFolder {
 public:
  // Opens path to look entries up in (no read permission needed).
  static sharedFolder open(std::string_view path);

  sharedFolder(sharedFolder&&) noexcept = default;
  sharedFolder& operator=(sharedFolder&&) noexcept = default;

  int fd() const { return fd_.get(); }
  // The errno of the open; 0 when fd() is usable.
  int errnum() const { return errnum_; }
  // The path as given, cleaned.
  const std::string& path() const { return path_; }
  // The real path at start-up; empty when it could not be found.
  const std::string& realPath() const { return realPath_; }

 private:
  sharedFolder() = default;

  process::ownedFd fd_;
  int errnum_ = 0;
  std::string path_;
  std::string realPath_;
};

}  // namespace sandbox
