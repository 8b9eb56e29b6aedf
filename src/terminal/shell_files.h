// A shell's private folder: the start-up files the sidecar's shells read in
// place of the user's (see shell.h), and the files through which commands
// that cannot be typed as they are reach the shell (see exec.cpp).
//
// The folder is made new in the system's temporary folder ($TMPDIR, else
// /tmp), readable by its user alone (0700), and every file in it is created
// new (never one that already stands there, never through a link) and
// private (0600). It holds no secret: the prompt's key reaches the shell
// another way. The folder and everything in it are removed by remove(),
// which the session calls when it closes, or else when the object goes; an
// exit that runs neither (SIGKILL, the parent's death) leaves it.
//
// Thread safety: every member may be called from any thread; mu orders the
// making of files against the removal. A commandFile belongs to the run
// that wrote it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "process/error.h"
#include "process/mutex.h"

namespace terminal {

// A file that holds one command's text, removed when it goes.
class commandFile {
 public:
  commandFile() = default;
  explicit commandFile(std::string path) : path_(std::move(path)) {}
  ~commandFile();
  commandFile(commandFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  commandFile& operator=(commandFile&& other) noexcept;
  commandFile(const commandFile&) = delete;
  commandFile& operator=(const commandFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;  // empty: no file
};

class shellFiles {
 public:
  struct made {
    std::unique_ptr<shellFiles> files;
    process::error err;
  };
  // A new private folder.
  static made make();
  // remove().
  ~shellFiles();
  shellFiles(const shellFiles&) = delete;
  shellFiles& operator=(const shellFiles&) = delete;

  const std::string& path() const { return path_; }
  // The path of name in the folder.
  std::string file(std::string_view name) const;
  // Creates the file name in the folder, holding text.
  process::error write(std::string_view name, std::string_view text) const;

  struct writtenCommand {
    commandFile file;
    process::error err;
  };
  // A new file of the folder holding text, for one command.
  writtenCommand writeCommand(std::string_view text);
  // Removes the folder and what is in it; later writes fail. Once.
  void remove();

 private:
  explicit shellFiles(std::string path) : path_(std::move(path)) {}
  process::error writeLocked(std::string_view name, std::string_view text) const REQUIRES(mu_);

  const std::string path_;
  mutable process::mutex mu_;
  bool removed_ GUARDED_BY(mu_) = false;
  unsigned commands_ GUARDED_BY(mu_) = 0;  // names the next command file
};

}  // namespace terminal
