// A temporary directory for tests, removed with its contents at the end,
// with small helpers to lay out files, directories and links in it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace sandbox::testing {

class tempTree {
 public:
  tempTree() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/sandbox-test-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The real path, so that a temporary directory behind a link (/tmp on
    // macOS) does not blur what the tests compare.
    path_ = std::filesystem::canonical(templ).string();
  }
  ~tempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  tempTree(const tempTree&) = delete;
  tempTree& operator=(const tempTree&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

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
  std::string path_;
};

}  // namespace sandbox::testing
