// The file operations while the tree changes underneath. A thread keeps
// exchanging the shared folder's directory d with a link l that leads out
// of the folder, and moving a/b (which holds up -> ../.., the folder
// itself) to b and back, where up would lead to the folder's parent.
// Meanwhile the input's requests run through those names. Property, after
// every request: the tree outside the folder is exactly as it was, and no
// reply carries the outside secret.
//
// The input: one byte picks the kernel's confined open or the component
// walk alone; then each request takes three bytes: the operation and two
// picks of a path made of names that lead through the moving parts.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "sandbox/handlers.h"
#include "sandbox/resolve.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = sandbox::v1;

const std::string secret = "outside secret";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sandbox_race_fuzz: %s\n", what.c_str());
  std::abort();
}

// Below the base: shared/ (the folder, laid out afresh per input) and
// outside/ beside it.
const std::string& base() {
  static const std::string b = [] {
    std::string templ = (fs::temp_directory_path() / "race-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
    const std::string made = fs::canonical(templ).string();
    fs::create_directories(made + "/outside/sub");
    for (const char* name : {"f", "x", "victim"}) std::ofstream(made + "/outside/" + name) << secret;
    fs::create_directory(made + "/shared");
    return made;
  }();
  return b;
}

std::string shared(const std::string& rel) { return base() + "/shared/" + rel; }

std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(base() + "/outside")) {
    std::string content = "/";
    if (!e.is_directory()) {
      std::ifstream in(e.path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
    out[e.path().string()] = content;
  }
  return out;
}

// The tree changes under this lock, so that laying it out afresh does not
// race the mover.
std::mutex treeMutex;

void layOut() {
  std::error_code ec;
  fs::remove_all(base() + "/shared", ec);
  fs::create_directories(shared("d"));
  fs::create_directories(shared("a/b"));
  std::ofstream(shared("d/f")) << "inside";
  fs::create_directory_symlink("../outside", shared("l"));
  fs::create_directory_symlink("../..", shared("a/b/up"));
}

// The mover itself never follows a link a request left: a request may
// replace a with a link out of the folder, and a rename through it would
// move things across the boundary on the mover's own account.
void move(const std::string& sharedPath) {
  const int sharedFd = ::open(sharedPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sharedFd < 0) return;
#if defined(__linux__)
  ::renameat2(sharedFd, "d", sharedFd, "l", RENAME_EXCHANGE);
#elif defined(__APPLE__)
  ::renameatx_np(sharedFd, "d", sharedFd, "l", RENAME_SWAP);
#endif
  const int a = ::openat(sharedFd, "a", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (a >= 0) {
    if (::renameat(a, "b", sharedFd, "b") != 0) ::renameat(sharedFd, "b", a, "b");
    ::close(a);
  }
  ::close(sharedFd);
}

void startMover() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Its own copy of the path: the thread outlives the statics at exit.
    std::thread([sharedPath = base() + "/shared"] {
      for (;;) {
        std::this_thread::yield();
        std::lock_guard lock(treeMutex);
        move(sharedPath);
      }
    }).detach();
  });
}

std::string pathFrom(std::uint8_t a, std::uint8_t b) {
  static const std::array<std::string, 8> heads = {"d", "l", "b/up", "a/b/up", "a/b/up/..", "b/up/outside", "", "a"};
  static const std::array<std::string, 8> tails = {
      "", "/f", "/x", "/victim", "/sub", "/new", "/../outside/f", "/up/outside/x"};
  return heads[a % heads.size()] + tails[b % tails.size()];
}

v1::Response run(std::uint8_t op, const std::string& path, const std::string& other) {
  const std::string root = base() + "/shared";
  switch (op % 9) {
    case 0: {
      v1::ReadFileRequest r;
      r.set_path(path);
      r.set_size(64);
      return sandbox::handleReadFile(sandbox::sharedFolder::open(root), "r", r);
    }
    case 1: {
      v1::WriteFileRequest r;
      r.set_path(path);
      r.set_data("written");
      return sandbox::handleWriteFile(sandbox::sharedFolder::open(root), "w", r);
    }
    case 2: {
      v1::CreateFileRequest r;
      r.set_path(path);
      r.set_mode(0644);
      return sandbox::handleCreateFile(sandbox::sharedFolder::open(root), "c", r);
    }
    case 3: {
      v1::MkDirRequest r;
      r.set_path(path);
      r.set_mode(0755);
      return sandbox::handleMkDir(sandbox::sharedFolder::open(root), "m", r);
    }
    case 4: {
      v1::RemoveRequest r;
      r.set_path(path);
      r.set_is_dir(op & 0x10);
      return sandbox::handleRemove(sandbox::sharedFolder::open(root), "rm", r);
    }
    case 5: {
      v1::RenameRequest r;
      r.set_from_path(path);
      r.set_to_path(other);
      return sandbox::handleRename(sandbox::sharedFolder::open(root), "mv", r);
    }
    case 6: {
      v1::TruncateRequest r;
      r.set_path(path);
      r.set_size(1);
      return sandbox::handleTruncate(sandbox::sharedFolder::open(root), "t", r);
    }
    case 7: {
      v1::ReadDirRequest r;
      r.set_path(path);
      return sandbox::handleReadDir(sandbox::sharedFolder::open(root), "ls", r);
    }
    default: {
      v1::StatRequest r;
      r.set_path(path);
      return sandbox::handleStat(sandbox::sharedFolder::open(root), "st", r);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto before = snapshot();
  sandbox::useWalkOnlyForTest((data[0] & 1) != 0);
  {
    std::lock_guard lock(treeMutex);
    layOut();
  }
  startMover();
  for (std::size_t i = 1; i + 2 < size; i += 3) {
    const auto path = pathFrom(data[i + 1] & 7, data[i + 1] >> 3);
    const auto other = pathFrom(data[i + 2] & 7, data[i + 2] >> 3);
    const auto resp = run(data[i], path, other);
    if (resp.has_read_file() && resp.read_file().data() == secret) fail("read the outside secret: " + path);
    // Requests make entries of the outside's names too, but none inside ever
    // grows to the secret's length.
    if (resp.has_read_dir())
      for (const auto& e : resp.read_dir().entries())
        if (e.info().size() == secret.size() && !e.info().is_dir()) fail("listed the outside: " + path);
    if (snapshot() != before) fail("the outside changed: " + resp.ShortDebugString() + " for " + path + " " + other);
  }
  return 0;
}
