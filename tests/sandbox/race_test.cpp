// Confinement while the tree changes underneath. A thread keeps swapping a
// directory of the shared folder with a link that leads out of it, or
// keeps renaming a directory that holds an allowed link to the folder
// itself, while requests run through that directory. Property: no request
// ever reads, creates, writes, truncates, renames or removes anything
// outside; after every step the outside tree's entries keep their status
// (any write, truncation, creation, removal or rename there changes a size,
// a modification time or a link count), no reply carries its secret, and
// at the end the outside holds exactly what it held.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox/handlers.h"
#include "sandbox/resolve.h"
#include "temp_tree.h"

namespace sandbox {
namespace {

namespace v1 = sandbox::v1;
using testing::tempTree;

// Per kind of request and run; --gtest_repeat=5 makes the 10,000 of a
// thorough check.
constexpr int attempts = 2000;
const std::string secret = "outside secret";

// Exchanges two entries in one step, as a local process can.
void swapEntries(const std::string& a, const std::string& b) {
#if defined(__linux__)
  ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#elif defined(__APPLE__)
  ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#endif
}

const timespec& modified(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

// Runs body on a thread until the object goes.
class background {
 public:
  explicit background(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          while (!stop_.load()) body();
        }) {}
  ~background() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Races : public ::testing::TestWithParam<bool> {
 protected:
  // t/s is the shared folder; t/outside holds the secret and a few entries
  // that a request leaking out would hit: x, victim and the directory sub.
  void SetUp() override {
    useWalkOnlyForTest(GetParam());
    t.dir("s/d");
    t.file("s/d/f", "inside");
    t.dir("outside/sub");
    t.file("outside/f", secret);
    t.file("outside/x", secret);
    t.file("outside/victim", secret);
    root = t / "s";
    before = snapshot();
    beforeStatus = status();
  }
  void TearDown() override { useWalkOnlyForTest(false); }

  // Names and contents of everything below t/outside.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    std::vector<std::string> todo{""};
    while (!todo.empty()) {
      const std::string rel = todo.back();
      todo.pop_back();
      for (const auto& e : std::filesystem::directory_iterator(t / ("outside" + rel))) {
        const std::string name = rel + "/" + e.path().filename().string();
        if (e.is_directory()) {
          out[name] = "/";
          todo.push_back(name);
        } else {
          out[name] = t.read("outside" + name);
        }
      }
    }
    return out;
  }

  // The status of each outside entry, cheap enough to take after every step.
  std::string status() const {
    std::string out;
    for (const char* rel : {"outside", "outside/sub", "outside/f", "outside/x", "outside/victim"}) {
      struct stat st {};
      if (::lstat((t / rel).c_str(), &st) != 0) return "missing " + std::string(rel);
      out += std::to_string(st.st_ino) + ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_nlink) + ' ' +
             std::to_string(modified(st).tv_sec) + '.' + std::to_string(modified(st).tv_nsec) + '\n';
    }
    return out;
  }

  // One request through d; the reply must not carry the secret and the
  // outside must be untouched.
  ::testing::AssertionResult confined(const v1::Response& resp) const {
    if (resp.has_read_file() && resp.read_file().data() == secret)
      return ::testing::AssertionFailure() << "read the outside secret";
    if (resp.has_read_dir())
      for (const auto& e : resp.read_dir().entries())
        if (e.name() == "victim") return ::testing::AssertionFailure() << "listed the outside";
    if (status() != beforeStatus)
      return ::testing::AssertionFailure() << "the outside changed: " << resp.ShortDebugString();
    return ::testing::AssertionSuccess();
  }

  // Runs every kind of request attempts times while d and a link out of
  // the folder swap places.
  void raceAgainstSwaps(const std::string& linkTarget) {
    t.link(linkTarget, "s/l");
    background swapper([&] { swapEntries(t / "s/d", t / "s/l"); });
    for (int i = 0; i < attempts; ++i) {
      const std::string n = std::to_string(i);
      v1::ReadFileRequest read;
      read.set_path("d/f");
      read.set_size(100);
      ASSERT_TRUE(confined(handleReadFile(sharedFolder::open(root), "r", read)));
      v1::CreateFileRequest create;
      create.set_path("d/new" + n);
      create.set_mode(0644);
      ASSERT_TRUE(confined(handleCreateFile(sharedFolder::open(root), "c", create)));
      v1::WriteFileRequest write;
      write.set_path("d/x");
      write.set_data("overwritten");
      ASSERT_TRUE(confined(handleWriteFile(sharedFolder::open(root), "w", write)));
      v1::TruncateRequest truncate;
      truncate.set_path("d/f");
      truncate.set_size(1);
      ASSERT_TRUE(confined(handleTruncate(sharedFolder::open(root), "t", truncate)));
      v1::RemoveRequest remove;
      remove.set_path("d/victim");
      ASSERT_TRUE(confined(handleRemove(sharedFolder::open(root), "rm", remove)));
      v1::MkDirRequest mkdir;
      mkdir.set_path("d/m" + n);
      mkdir.set_mode(0755);
      ASSERT_TRUE(confined(handleMkDir(sharedFolder::open(root), "m", mkdir)));
      v1::RenameRequest rename;
      rename.set_from_path("d/sub");
      rename.set_to_path("d/moved" + n);
      ASSERT_TRUE(confined(handleRename(sharedFolder::open(root), "mv", rename)));
      v1::ReadDirRequest list;
      list.set_path("d");
      ASSERT_TRUE(confined(handleReadDir(sharedFolder::open(root), "ls", list)));
    }
    EXPECT_EQ(snapshot(), before);
  }

  tempTree t;
  std::string root;
  std::map<std::string, std::string> before;
  std::string beforeStatus;
};

#if defined(__linux__) || defined(__APPLE__)
TEST_P(Races, SwappingADirectoryWithAnAbsoluteLinkOut) { raceAgainstSwaps(t / "outside"); }
TEST_P(Races, SwappingADirectoryWithARelativeLinkOut) { raceAgainstSwaps("../outside"); }
#endif

// The bridge alone: a/b/up leads to the folder itself, and the bridge moves
// b one level up and back, where up would lead to the folder's parent.
TEST_P(Races, RenamingADirectoryThatHoldsALinkUp) {
  t.dir("s/a/b");
  t.link("../..", "s/a/b/up");
  background mover([&] {
    v1::RenameRequest there;
    there.set_from_path("a/b");
    there.set_to_path("b");
    handleRename(sharedFolder::open(root), "there", there);
    v1::RenameRequest back;
    back.set_from_path("b");
    back.set_to_path("a/b");
    handleRename(sharedFolder::open(root), "back", back);
  });
  for (int i = 0; i < attempts; ++i) {
    for (const char* path : {"b/up/outside/f", "a/b/up/../outside/f"}) {
      v1::ReadFileRequest read;
      read.set_path(path);
      read.set_size(100);
      ASSERT_TRUE(confined(handleReadFile(sharedFolder::open(root), "r", read))) << path;
    }
    v1::CreateFileRequest create;
    create.set_path("b/up/outside/new");
    create.set_mode(0644);
    ASSERT_TRUE(confined(handleCreateFile(sharedFolder::open(root), "c", create)));
  }
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, Races, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Walk" : "Kernel"; });

}  // namespace
}  // namespace sandbox
