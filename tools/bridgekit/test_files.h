// File-system helpers for the tests and benchmarks: a temporary folder that
// is removed with everything in it, and a count of a process's descriptors.
//
// Thread safety: a tempDir is used by one thread at a time; the functions
// may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace bridgekit {

// A fresh temporary folder under $TMPDIR (else /tmp), named by its real path
// (macOS's /tmp is a link) so that paths compare as the sidecar sees them.
// It is removed with its contents on destruction, read-only folders included.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name (a relative path) inside the folder.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string operator/(std::string_view name) const { return file(name); }

 private:
  std::string path_;
};

// Number of descriptors open in process pid (-1 when it cannot be told).
int openDescriptorCount(pid_t pid);

}  // namespace bridgekit
