// The tests' temporary folder with small helpers to lay out files,
// directories and links in it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "test_files.h"

namespace sandbox::testing {

class tempTree {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string operator/(std::string_view rel) const { return dir_ / rel; }

  void file(std::string_view rel, std::string_view content = {}) const {
    std::ofstream out(*this / rel, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << rel;
  }
  void dir(std::string_view rel) const { std::filesystem::create_directories(*this / rel); }
  // A symbolic link at rel whose target is target, as written.
  void link(std::string_view target, std::string_view rel) const {
    ASSERT_EQ(::symlink(std::string(target).c_str(), (*this / rel).c_str()), 0) << rel;
  }
  // The whole content of the file at rel; empty when it cannot be read.
  std::string read(std::string_view rel) const {
    std::string out;
    const int fd = ::open((*this / rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }
  bool exists(std::string_view rel) const {
    struct stat st {};
    return ::lstat((*this / rel).c_str(), &st) == 0;
  }

 private:
  bridgekit::tempDir dir_;
};

}  // namespace sandbox::testing
