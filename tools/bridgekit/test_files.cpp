/*
 * Creates a uniquely named temporary folder from a mkdtemp pattern and deletes it recursively on
 * destruction. It also counts a process's open descriptors, through libproc on macOS and by
 * listing /proc/PID/fd elsewhere.
 */
#include "test_files.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#if defined(__APPLE__)
#include <libproc.h>
#endif

namespace bridgekit {

tempDir::tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sidecar-test-XXXXXX";
  // Nothing a test could do without its folder: stop at once.
  if (!::mkdtemp(pattern.data())) std::abort();
  // canonical resolves any link in the base, so path_ matches the paths the sidecar reports.
  path_ = std::filesystem::canonical(pattern).string();
}

tempDir::~tempDir() {
  std::error_code ec;
  // Make every folder writable first, so that tests may leave read-only ones behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped, so only folders inside the tree gain owner permissions.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::remove_all(path_, ec);
}

int openDescriptorCount(pid_t pid) {
#if defined(__APPLE__)
  // With no buffer, proc_pidinfo returns the list's size in bytes, and one entry's size divides it
  // into a count.
  const int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  return bytes < 0 ? -1 : bytes / static_cast<int>(PROC_PIDLISTFD_SIZE);
#else
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
#endif
}

}  // namespace bridgekit
