/*
 * Makes, fills and removes a shell's private folder. make() creates it under TMPDIR or /tmp;
 * write() and writeCommand() each create a new private file under mu_. remove() runs once, also
 * from the destructor, and marks the folder removed before emptying it, so later writes fail. A
 * commandFile unlinks its own path when it goes.
 */
#include "terminal/shell_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "process/fd.h"
#include "process/log.h"

namespace terminal {
namespace {

// A TMPDIR that is unset or relative gives /tmp. Trailing slashes are trimmed, so "/var/tmp//"
// gives "/var/tmp", while "/" stays as it is.
std::string temporaryFolder() {
  const char* dir = std::getenv("TMPDIR");
  std::string base = dir != nullptr && dir[0] == '/' ? dir : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

// A write may take only part of the text, so the loop resumes after the bytes taken and retries
// when interrupted by EINTR.
process::error writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return process::error::fromErrno(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

commandFile::~commandFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

commandFile& commandFile::operator=(commandFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

shellFiles::made shellFiles::make() {
  // mkdtemp replaces the six X's in place, which is why path.data() is passed, and it creates the
  // folder with mode 0700.
  std::string path = temporaryFolder() + "/sidecar-shell-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr)
    return {nullptr, process::error::fromErrno(errno).wrap("make a private folder in " + temporaryFolder())};
  return {std::unique_ptr<shellFiles>(new shellFiles(std::move(path))), {}};
}

shellFiles::~shellFiles() { remove(); }

void shellFiles::remove() {
  process::lockGuard lock(mu_);
  if (removed_) return;
  removed_ = true;
  // Only files are made here; a shell may have added some of its own.
  std::vector<std::string> names;
  // The names are gathered before any unlink, so readdir never walks a folder that is changing. A
  // subfolder a shell made cannot be unlinked; rmdir then fails, and that is only logged.
  if (auto dir = process::openDir(path_)) {
    while (const dirent* e = ::readdir(dir.get())) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
  }
  for (const auto& name : names) ::unlink(file(name).c_str());
  if (::rmdir(path_.c_str()) != 0)
    process::logf("warning: could not remove the shell folder {}: {}", path_, process::errnoText(errno));
}

std::string shellFiles::file(std::string_view name) const {
  std::string path = path_;
  path += '/';
  path += name;
  return path;
}

process::error shellFiles::write(std::string_view name, std::string_view text) const {
  process::lockGuard lock(mu_);
  return writeLocked(name, text);
}

process::error shellFiles::writeLocked(std::string_view name, std::string_view text) const {
  if (removed_) return process::error("the shell's folder is gone");
  const auto path = file(name);
  // O_EXCL and O_NOFOLLOW refuse a name that already exists or is a link. A write that fails
  // unlinks the partial file.
  process::ownedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return process::error::fromErrno(errno).wrap("open " + path);
  if (auto err = writeAll(fd.get(), text)) {
    ::unlink(path.c_str());
    return err.wrap("write " + path);
  }
  return {};
}

shellFiles::writtenCommand shellFiles::writeCommand(std::string_view text) {
  process::lockGuard lock(mu_);
  // The counter gives each command a new name ("command-1", then "command-2"), so O_EXCL never
  // meets an earlier command's file.
  const auto name = "command-" + std::to_string(++commands_);
  if (auto err = writeLocked(name, text)) return {{}, err};
  return {commandFile(file(name)), {}};
}

}  // namespace terminal
