/*
 * Each file-request handler is called directly with a sharedFolder opened on a temporary
 * directory, and its response is checked against the local filesystem. The fixture sets the mask
 * 022, builds t/s as the shared folder with t/outside/secret beside it, and restores the old mask
 * afterwards. Each wrapper builds one request, opens the folder anew from root and passes the
 * fixed id "id". isError compares code and message exactly, so the expected strings fix both the
 * operation's verb and the joined local path. The cases cover escapes through ".." and links,
 * non-regular files, range limits and descriptors left open.
 */
#include "sandbox/handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process/error.h"
#include "sandbox/file_info.h"
#include "temp_tree.h"

namespace sandbox {
namespace {

namespace v1 = sandbox::v1;
using testing::tempTree;

// t/s is the shared folder, t/outside lies beside it. Files are created
// under the mask 022, as a user's shell would have it.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old mask is kept so TearDown can put it back for later tests; expectations such as 0777
    // becoming 0755 depend on this mask.
    oldMask_ = ::umask(022);
    t.dir("s");
    t.dir("outside");
    t.file("outside/secret", "secret");
    // root is a plain path that some tests reassign before calling a wrapper; because each wrapper
    // reads root at call time, the new value applies from the next call.
    root = t / "s";
  }
  void TearDown() override { ::umask(oldMask_); }

  // Joins with a single slash, the form the expected error messages use; local("missing") is
  // "<t>/s/missing".
  std::string local(const std::string& rel) const { return root + "/" + rel; }

  // Returns an AssertionResult rather than a bool so a failure prints the whole response, or the
  // received and wanted code and message side by side. Passing needs an error payload and an exact
  // match on both.
  static ::testing::AssertionResult isError(const v1::Response& resp, int code, const std::string& message) {
    if (resp.payload_case() != v1::Response::kError)
      return ::testing::AssertionFailure() << "no error: " << resp.ShortDebugString();
    if (resp.error().code() != code || resp.error().message() != message)
      return ::testing::AssertionFailure() << "got " << resp.error().code() << " \"" << resp.error().message()
                                           << "\", want " << code << " \"" << message << "\"";
    return ::testing::AssertionSuccess();
  }
  static ::testing::AssertionResult isInvalidPath(const v1::Response& resp) {
    // "invalid path" carries code 22, the same code that Remove pairs with the message "invalid
    // argument".
    return isError(resp, 22, "invalid path");
  }
  // lstat reports a link itself rather than its target. The mask 07777 keeps the permission bits
  // and the set-user-ID, set-group-ID and sticky bits, and drops the type bits. If lstat fails, st
  // stays zeroed and the result is 0.
  static mode_t permissions(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  v1::Response stat(const std::string& path) {
    v1::StatRequest req;
    req.set_path(path);
    // Opening the folder on each call makes every wrapper independent of earlier ones. The id "id"
    // is expected back unchanged.
    return handleStat(sharedFolder::open(root), "id", req);
  }
  v1::Response readDir(const std::string& path) {
    v1::ReadDirRequest req;
    req.set_path(path);
    return handleReadDir(sharedFolder::open(root), "id", req);
  }
  v1::Response readFile(const std::string& path, std::int64_t offset, std::int64_t size) {
    v1::ReadFileRequest req;
    req.set_path(path);
    req.set_offset(offset);
    req.set_size(size);
    // offset and size are signed 64-bit, so the tests can send negative values and the int64
    // maximum.
    return handleReadFile(sharedFolder::open(root), "id", req);
  }
  v1::Response writeFile(const std::string& path, std::int64_t offset, const std::string& data) {
    v1::WriteFileRequest req;
    req.set_path(path);
    req.set_offset(offset);
    req.set_data(data);
    return handleWriteFile(sharedFolder::open(root), "id", req);
  }
  v1::Response createFile(const std::string& path, std::uint32_t mode) {
    v1::CreateFileRequest req;
    req.set_path(path);
    req.set_mode(mode);
    return handleCreateFile(sharedFolder::open(root), "id", req);
  }
  v1::Response mkDir(const std::string& path, std::uint32_t mode) {
    v1::MkDirRequest req;
    req.set_path(path);
    req.set_mode(mode);
    return handleMkDir(sharedFolder::open(root), "id", req);
  }
  v1::Response remove(const std::string& path, bool isDir) {
    v1::RemoveRequest req;
    req.set_path(path);
    req.set_is_dir(isDir);
    return handleRemove(sharedFolder::open(root), "id", req);
  }
  v1::Response rename(const std::string& from, const std::string& to) {
    v1::RenameRequest req;
    req.set_from_path(from);
    req.set_to_path(to);
    return handleRename(sharedFolder::open(root), "id", req);
  }
  v1::Response truncate(const std::string& path, std::int64_t size) {
    v1::TruncateRequest req;
    req.set_path(path);
    req.set_size(size);
    return handleTruncate(sharedFolder::open(root), "id", req);
  }

  tempTree t;
  std::string root;

 private:
  mode_t oldMask_ = 0;
};

TEST_F(Handlers, Stat) {
  t.file("s/f", "hello");
  ASSERT_EQ(::chmod(local("f").c_str(), 0640), 0);
  t.dir("s/d");
  t.link("d", "s/link-in");
  // An absolute target outside the folder, against link-in's relative target inside it.
  t.link(t / "outside/secret", "s/link-out");

  auto resp = stat("f");
  EXPECT_EQ(resp.id(), "id");
  ASSERT_TRUE(resp.has_stat()) << resp.ShortDebugString();
  EXPECT_EQ(resp.stat().info().size(), 5u);
  EXPECT_EQ(resp.stat().info().mode(), 0640u);
  EXPECT_FALSE(resp.stat().info().is_dir());

  // The default request has an empty path, which names the folder itself; an empty id comes back
  // empty.
  resp = handleStat(sharedFolder::open(root), "", v1::StatRequest::default_instance());
  EXPECT_EQ(resp.id(), "");
  ASSERT_TRUE(resp.has_stat());
  EXPECT_TRUE(resp.stat().info().is_dir());

  resp = stat("link-in");
  ASSERT_TRUE(resp.has_stat());
  // Only modeSymlink, and not modeDir, is expected: stat describes the link, not the directory it
  // leads to.
  EXPECT_EQ(resp.stat().info().mode() & (modeSymlink | modeDir), modeSymlink);

  EXPECT_TRUE(isInvalidPath(stat("link-out")));
  EXPECT_TRUE(isInvalidPath(stat("../outside/secret")));
  EXPECT_TRUE(isError(stat("missing"), 2, "lstat " + local("missing") + ": no such file or directory"));
  // A path that goes through a regular file fails with ENOTDIR, and the message keeps the lstat
  // verb.
  EXPECT_TRUE(isError(stat("f/x"), ENOTDIR, "lstat " + local("f/x") + ": not a directory"));
}

// Messages name the path the handler operated on: the folder as given
// joined with the request path, not the real path behind links.
TEST_F(Handlers, MessagesNameTheLocalPath) {
  // root becomes "<t>/link/", a link to s with a trailing slash.
  t.link("s", "link");
  root = t / "link/";
  // The request "/a//b" has a leading and a doubled slash. The message is expected to read
  // "<t>/link/a/b": separators collapse, and the link is not resolved to s.
  EXPECT_TRUE(isError(stat("/a//b"), 2, "lstat " + t / "link/a/b" + ": no such file or directory"));
}

TEST_F(Handlers, ReadDirListsSortedByBytes) {
  // These names tell byte order from case-insensitive order: "A" (0x41) < "_" (0x5f) < "a" (0x61).
  // The two-byte name starting 0xc3 sorts after every ASCII name, and ".hidden" (0x2e) comes
  // first.
  for (const char* name : {"b", "A", "a", "_", "\xc3\xa9", ".hidden"}) t.file(std::string("s/") + name, "xy");
  t.dir("s/sub");
  t.file("s/sub/inner");
  t.link("sub", "s/link");

  const auto resp = readDir("");
  ASSERT_TRUE(resp.has_read_dir()) << resp.ShortDebugString();
  std::vector<std::string> names;
  for (const auto& e : resp.read_dir().entries()) names.push_back(e.name());
  // Eight names are expected, six files plus sub and link: dot files are listed, and "." and ".."
  // are not.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "A", "_", "a", "b", "link", "sub", "\xc3\xa9"}));
  for (const auto& e : resp.read_dir().entries()) {
    SCOPED_TRACE(e.name());
    if (e.name() == "sub") {
      EXPECT_TRUE(e.info().is_dir());
    } else if (e.name() == "link") {
      EXPECT_EQ(e.info().mode() & (modeSymlink | modeDir), modeSymlink);
    } else {
      // Two bytes each, with mode 0644 from the 022 mask.
      EXPECT_EQ(e.info().size(), 2u);
      EXPECT_EQ(e.info().mode(), 0644u);
    }
  }

  // Through a link to a directory inside the folder.
  const auto viaLink = readDir("link");
  // Listing follows a link to a directory inside the folder, unlike stat on that link.
  ASSERT_TRUE(viaLink.has_read_dir());
  ASSERT_EQ(viaLink.read_dir().entries_size(), 1);
  EXPECT_EQ(viaLink.read_dir().entries(0).name(), "inner");
}

TEST_F(Handlers, ReadDirErrors) {
  t.dir("s/empty");
  t.file("s/f");
  ASSERT_EQ(::mkfifo(local("fifo").c_str(), 0600), 0);

  const auto empty = readDir("empty");
  ASSERT_TRUE(empty.has_read_dir());
  EXPECT_EQ(empty.read_dir().entries_size(), 0);
  // Errors from listing use the verb "open".
  EXPECT_TRUE(isError(readDir("missing"), 2, "open " + local("missing") + ": no such file or directory"));
  EXPECT_TRUE(isError(readDir("f"), ENOTDIR, "open " + local("f") + ": not a directory"));
  // Listing a FIFO fails at once rather than waiting for a writer.
  EXPECT_TRUE(isError(readDir("fifo"), ENOTDIR, "open " + local("fifo") + ": not a directory"));
  // ".." climbs above root and is refused before anything is opened.
  EXPECT_TRUE(isInvalidPath(readDir("..")));
}

TEST_F(Handlers, ReadDirFailsWholeWhenAnEntryCannotBeStated) {
  // Root is not bound by permission bits, so the chmod below would not make lstat fail.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  t.dir("s/locked");
  t.file("s/locked/f");
  // 0444 allows reading names but not searching, so each entry's lstat fails with 13. The listing
  // is expected to fail as a whole, unlike an entry that vanishes.
  ASSERT_EQ(::chmod(local("locked").c_str(), 0444), 0);  // listable, entries not reachable
  const auto resp = readDir("locked");
  ::chmod(local("locked").c_str(), 0755);
  EXPECT_TRUE(isError(resp, 13, "lstat " + local("locked/f") + ": permission denied"));
}

// Regression: an entry removed between reading the directory and looking at
// it failed the whole listing ("lstat .../tmp.N: no such file or directory").
TEST_F(Handlers, ReadDirSurvivesEntriesComingAndGoing) {
  // 500 files make each listing long enough for the churn thread to interleave.
  for (int i = 0; i < 500; ++i) t.file("s/f" + std::to_string(i));
  std::atomic<bool> done{false};
  // Files made and removed without pause, each living while a few dozen
  // others are made, and a name that changes kind, as a build or an editor
  // would in the folder being listed.
  std::thread churn([&] {
    // Names cycle over 64 slots. Creating slot i and unlinking slot i+32 keeps about 32 alive, so
    // entries appear and vanish while a listing runs.
    const auto tmp = [&](int i) { return local("tmp." + std::to_string(i % 64)); };
    // done is atomic, so the loop sees the main thread's store.
    for (int i = 0; !done; ++i) {
      ::close(::open(tmp(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ::unlink(tmp(i + 32).c_str());
      ::mkdir(local("kind").c_str(), 0755);
      ::rmdir(local("kind").c_str());
      ::close(::open(local("kind").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ::unlink(local("kind").c_str());
    }
  });
  // Opened once and reused for all 200 listings, so the churn also races a long-lived folder
  // handle.
  const auto folder = sharedFolder::open(root);
  v1::ReadDirRequest req;
  int failures = 0;
  std::string failure;
  // At least 500 entries, not exactly 500, because tmp files and "kind" may be present as well.
  for (int i = 0; i < 200; ++i) {
    const auto resp = handleReadDir(folder, "id", req);
    if (resp.has_read_dir() && resp.read_dir().entries_size() >= 500) continue;
    ++failures;
    // Only the last failure is kept, cut to 200 characters, to keep the report short.
    failure = resp.ShortDebugString().substr(0, 200);
  }
  // done is set before join, or the thread would never end. The expectation comes after join, so
  // the thread is joined even when the test fails.
  done = true;
  churn.join();
  EXPECT_EQ(failures, 0) << failure;
}

// One file whose name is not UTF-8 used to fail the whole listing, as the
// reply could not be encoded; now it is left out and the rest comes back.
TEST_F(Handlers, ReadDirLeavesOutNamesThatAreNotUtf8) {
  // Only "ok" and the café name are valid UTF-8; the other three are left out and the rest are
  // still returned.
  for (const char* name : {"ok", "bad\xff", "overlong\xc0\x80", "surrogate\xed\xa0\x80", "caf\xc3\xa9"})
    t.file(std::string("s/") + name);
  const auto resp = readDir("");
  ASSERT_TRUE(resp.has_read_dir()) << resp.ShortDebugString();
  std::vector<std::string> names;
  for (const auto& e : resp.read_dir().entries()) names.push_back(e.name());
  // Expected in byte order: 'c' (0x63) sorts before 'o' (0x6f).
  EXPECT_EQ(names, (std::vector<std::string>{"caf\xc3\xa9", "ok"}));
}

TEST_F(Handlers, ReadFileRanges) {
  t.file("s/f", "0123456789");
  struct row {
    std::int64_t offset, size;
    std::string want;
  };
  // Reads stop at the end of the file: offset 8 with size 100 on 10 bytes gives "89". An offset at
  // or past the end gives empty data, not an error. Each reply echoes the requested offset.
  for (const auto& r : std::vector<row>{{0, 10, "0123456789"},
                                        {0, 4, "0123"},
                                        {3, 4, "3456"},
                                        {8, 100, "89"},
                                        {10, 100, ""},
                                        {50, 100, ""},
                                        {0, maxReadSize, "0123456789"}}) {
    SCOPED_TRACE(::testing::Message() << "offset " << r.offset << " size " << r.size);
    const auto resp = readFile("f", r.offset, r.size);
    ASSERT_TRUE(resp.has_read_file()) << resp.ShortDebugString();
    EXPECT_EQ(resp.read_file().data(), r.want);
    EXPECT_EQ(resp.read_file().offset(), r.offset);
  }
}

TEST_F(Handlers, ReadFileLimits) {
  // With size 0, a missing file and the largest offset both succeed, since nothing is opened.
  constexpr auto maxInt64 = std::numeric_limits<std::int64_t>::max();
  t.file("s/f", "0123456789");
  t.dir("s/d");

  // Size 0 never opens the file.
  auto resp = readFile("missing", 7, 0);
  ASSERT_TRUE(resp.has_read_file()) << resp.ShortDebugString();
  EXPECT_EQ(resp.read_file().data(), "");
  EXPECT_EQ(resp.read_file().offset(), 7);
  EXPECT_TRUE(readFile("f", maxInt64, 0).has_read_file());

  // One byte over maxReadSize is refused with the same code as a bad path.
  EXPECT_TRUE(isInvalidPath(readFile("f", 0, maxReadSize + 1)));
  EXPECT_TRUE(isInvalidPath(readFile("f", -1, 1)));
  EXPECT_TRUE(isInvalidPath(readFile("f", 0, -1)));
  // The largest offset with size 1 is refused, since offset plus size exceeds the int64 range.
  EXPECT_TRUE(isInvalidPath(readFile("f", maxInt64, 1)));
  EXPECT_TRUE(isInvalidPath(readFile("../outside/secret", 0, 1)));
  EXPECT_TRUE(isError(readFile("missing", 0, 1), 2, "open " + local("missing") + ": no such file or directory"));
  // A directory opens but fails at the read step with EISDIR.
  EXPECT_TRUE(isError(readFile("d", 0, 10), EISDIR, "read " + local("d") + ": is a directory"));
}

TEST_F(Handlers, ReadFileOfTheLargestSize) {
  t.file("s/big");
  // truncate makes a sparse file of maxReadSize + 10 bytes without writing it, so offset 5 still
  // leaves more than maxReadSize bytes to read.
  ASSERT_EQ(::truncate(local("big").c_str(), maxReadSize + 10), 0);
  const auto resp = readFile("big", 5, maxReadSize);
  ASSERT_TRUE(resp.has_read_file());
  // Exactly maxReadSize bytes come back: the size limit is inclusive.
  EXPECT_EQ(resp.read_file().data().size(), static_cast<std::size_t>(maxReadSize));
  EXPECT_EQ(resp.read_file().offset(), 5);
}

// A large request for a small file allocates what the file holds, not the
// request's size.
TEST_F(Handlers, ReadFileBufferFollowsTheFile) {
  t.file("s/f", "0123456789");
  const auto resp = readFile("f", 0, maxReadSize);
  // Asking for maxReadSize from a 10-byte file leaves a buffer capacity under 1 MiB.
  EXPECT_LT(resp.read_file().data().capacity(), 1u << 20);
}

#ifdef __linux__
// Files whose status says size 0 are read whole all the same.
TEST_F(Handlers, ReadFileOfAFileWithoutASize) {
  // Files under /proc report size 0 in their status yet have content; root is reassigned here to
  // reach them.
  root = "/proc/self";
  const auto resp = readFile("status", 0, 1 << 20);
  ASSERT_TRUE(resp.has_read_file()) << resp.ShortDebugString();
  // The status file of a Linux process holds a "Name:" line, so finding it shows the content was
  // read.
  EXPECT_NE(resp.read_file().data().find("Name:"), std::string::npos);
}
#endif

// A FIFO nobody writes (or reads) must not hold a request: it is refused at
// once, as a positioned read, write or length makes no sense for it.
TEST_F(Handlers, NonRegularFilesAreRefusedWithoutWaiting) {
  // Nothing ever writes to this FIFO, so a read that waited for data would block the test.
  ASSERT_EQ(::mkfifo(local("fifo").c_str(), 0644), 0);
  EXPECT_TRUE(isError(readFile("fifo", 0, 10), EINVAL, "read " + local("fifo") + ": invalid argument"));
  // Nobody reads it, so it cannot even be opened for writing.
  EXPECT_TRUE(isError(writeFile("fifo", 0, "x"), ENXIO, "open " + local("fifo") + ": no such device or address"));
  // With no reader, truncate also fails with ENXIO, and the message uses its own verb.
  EXPECT_TRUE(isError(truncate("fifo", 0), ENXIO, "truncate " + local("fifo") + ": no such device or address"));

  // With a reader it opens, and is refused as what it is.
  const int reader = ::open(local("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A non-blocking read end keeps the FIFO openable for writing during the checks below.
  ASSERT_GE(reader, 0);
  // Once it opens, a write to the FIFO is refused with EINVAL under the verb "write".
  EXPECT_TRUE(isError(writeFile("fifo", 0, "x"), EINVAL, "write " + local("fifo") + ": invalid argument"));
  EXPECT_TRUE(isError(truncate("fifo", 0), EINVAL, "truncate " + local("fifo") + ": invalid argument"));
  ::close(reader);
}

TEST_F(Handlers, WriteFile) {
  t.file("s/empty");
  t.file("s/f", "0123456789");
  t.dir("s/d");

  // Writing at offset 10 into an empty file fills the gap with 10 NUL bytes.
  auto resp = writeFile("empty", 10, "abc");
  ASSERT_TRUE(resp.has_write_file()) << resp.ShortDebugString();
  EXPECT_EQ(resp.write_file().bytes_written(), 3);
  EXPECT_EQ(t.read("s/empty"), std::string(10, '\0') + "abc");

  // Neither truncates nor appends.
  ASSERT_TRUE(writeFile("f", 2, "ab").has_write_file());
  EXPECT_EQ(t.read("s/f"), "01ab456789");

  // An empty write succeeds and reports 0 bytes.
  resp = writeFile("f", 0, "");
  ASSERT_TRUE(resp.has_write_file());
  EXPECT_EQ(resp.write_file().bytes_written(), 0);

  EXPECT_TRUE(isInvalidPath(writeFile("f", -1, "x")));
  // A directory fails at open with EISDIR, before any write.
  EXPECT_TRUE(isError(writeFile("d", 0, "x"), EISDIR, "open " + local("d") + ": is a directory"));
  // Even empty data to a missing file fails, so a write never creates a file.
  EXPECT_TRUE(isError(writeFile("missing", 0, ""), 2, "open " + local("missing") + ": no such file or directory"));
}

TEST_F(Handlers, WriteFileNeverCreates) {
  EXPECT_TRUE(isError(writeFile("new", 0, "x"), 2, "open " + local("new") + ": no such file or directory"));
  EXPECT_FALSE(t.exists("s/new"));
  // createFile is the way to make a file; writeFile then succeeds on it.
  ASSERT_TRUE(createFile("new", 0644).has_create_file());
  EXPECT_TRUE(writeFile("new", 0, "x").has_write_file());
  EXPECT_EQ(t.read("s/new"), "x");
}

TEST_F(Handlers, CreateFileModes) {
  struct row {
    const char* name;
    std::uint32_t mode;
    mode_t want;
  };
  // The row names double as file names. 0777 is cut to 0755 by the mask. modeSetuid is turned into
  // S_ISUID, while the raw Unix bit 04755 is dropped, leaving 0755.
  for (const auto& r : std::vector<row>{{"rw-r--r--", 0644, 0644},
                                        {"mask applies", 0777, 0755},
                                        {"no permissions at all", 0, 0},
                                        {"set-user-ID", modeSetuid | 0755, S_ISUID | 0755},
                                        {"Unix special bits ignored", 04755, 0755}}) {
    SCOPED_TRACE(r.name);
    const auto resp = createFile(r.name, r.mode);
    ASSERT_TRUE(resp.has_create_file()) << resp.ShortDebugString();
    EXPECT_EQ(permissions(local(r.name)), r.want);
    // A created file is always empty.
    EXPECT_EQ(t.read(std::string("s/") + r.name), "");
  }
}

TEST_F(Handlers, CreateFileIsExclusive) {
  t.file("s/f", "keep");
  t.dir("s/d");
  // A dangling link whose target would lie outside the folder.
  t.link(t / "outside/new", "s/dangling-out");

  EXPECT_TRUE(isError(createFile("f", 0644), 17, "open " + local("f") + ": file exists"));
  EXPECT_EQ(t.read("s/f"), "keep");
  EXPECT_TRUE(isError(createFile("d", 0644), 17, "open " + local("d") + ": file exists"));
  // A link that leads out of the folder is refused even when its target
  // does not exist; nothing appears outside.
  EXPECT_TRUE(isInvalidPath(createFile("dangling-out", 0644)));
  EXPECT_FALSE(t.exists("outside/new"));
  t.link("nowhere", "s/dangling-in");
  // A dangling link inside the folder is expected to give "file exists" even though its target is
  // missing, so exclusive creation does not follow the link.
  EXPECT_TRUE(isError(createFile("dangling-in", 0644), 17, "open " + local("dangling-in") + ": file exists"));
  EXPECT_TRUE(isError(createFile("no/f", 0644), 2, "open " + local("no/f") + ": no such file or directory"));
  EXPECT_TRUE(isInvalidPath(createFile("../outside/f", 0644)));
}

TEST_F(Handlers, MkDir) {
  t.file("s/f");
  ASSERT_TRUE(mkDir("d", 0755).has_mk_dir());
  EXPECT_EQ(permissions(local("d")), 0755);
  // modeSticky becomes S_ISVTX, and 0777 is cut to 0755 by the mask.
  ASSERT_TRUE(mkDir("sticky", modeSticky | 0777).has_mk_dir());
  EXPECT_EQ(permissions(local("sticky")), S_ISVTX | 0755);

  // Only one level is made: a missing parent fails and is not created.
  EXPECT_TRUE(isError(mkDir("a/b", 0755), 2, "mkdir " + local("a/b") + ": no such file or directory"));
  EXPECT_FALSE(t.exists("s/a"));
  EXPECT_TRUE(isError(mkDir("d", 0755), 17, "mkdir " + local("d") + ": file exists"));
  EXPECT_TRUE(isError(mkDir("f", 0755), 17, "mkdir " + local("f") + ": file exists"));
}

TEST_F(Handlers, Remove) {
  t.file("s/f");
  t.dir("s/empty");
  t.dir("s/full");
  t.file("s/full/x");
  t.dir("s/target");
  t.link("target", "s/link-to-dir");

  // A directory without is_dir is refused, empty or not.
  EXPECT_TRUE(isError(remove("empty", false), 22, "invalid argument"));
  EXPECT_TRUE(isError(remove("full", false), 22, "invalid argument"));
  EXPECT_TRUE(t.exists("s/empty"));
  // With is_dir, a non-empty directory fails with ENOTEMPTY under the verb "remove", and its
  // contents stay.
  EXPECT_TRUE(isError(remove("full", true), ENOTEMPTY, "remove " + local("full") + ": directory not empty"));
  EXPECT_TRUE(t.exists("s/full/x"));

  EXPECT_TRUE(remove("f", true).has_remove());
  EXPECT_FALSE(t.exists("s/f"));
  EXPECT_TRUE(remove("empty", true).has_remove());
  EXPECT_FALSE(t.exists("s/empty"));
  // The link goes, its target stays.
  EXPECT_TRUE(remove("link-to-dir", false).has_remove());
  EXPECT_FALSE(t.exists("s/link-to-dir"));
  EXPECT_TRUE(t.exists("s/target"));

  // The missing-entry error uses the verb "lstat", so remove looks at the entry before acting on
  // it.
  EXPECT_TRUE(isError(remove("missing", false), 2, "lstat " + local("missing") + ": no such file or directory"));
  EXPECT_TRUE(isInvalidPath(remove("../outside/secret", false)));
  EXPECT_TRUE(t.exists("outside/secret"));
}

// The shared folder itself is never removed or renamed, however the path
// names it: removing it used to leave every later request failing.
TEST_F(Handlers, TheFolderItselfIsNeitherRemovedNorRenamed) {
  t.dir("s/a");
  t.file("s/f");
  // Each of these paths names the folder itself or climbs above it. Each is refused in remove and
  // in both positions of rename.
  for (const char* path : {"", "/", ".", "a/..", "/../.."}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(isInvalidPath(remove(path, true)));
    EXPECT_TRUE(isInvalidPath(rename(path, "moved")));
    EXPECT_TRUE(isInvalidPath(rename("f", path)));
  }
  ::rmdir(local("a").c_str());
  ::unlink(local("f").c_str());
  // Removing the folder stays refused even after it is emptied, when rmdir would succeed.
  EXPECT_TRUE(isInvalidPath(remove("", true)));  // even when empty
  EXPECT_TRUE(t.exists("s"));
  EXPECT_FALSE(t.exists("moved") || t.exists("s/moved"));
}

TEST_F(Handlers, RemoveReportsTheUnlinkErrorForAFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  t.dir("s/ro");
  t.file("s/ro/f");
  // 0555 denies writing to the directory, so unlinking a file inside it fails with 13.
  ASSERT_EQ(::chmod(local("ro").c_str(), 0555), 0);
  const auto resp = remove("ro/f", false);
  ::chmod(local("ro").c_str(), 0755);
  // The message comes from the unlink step under the verb "remove".
  EXPECT_TRUE(isError(resp, 13, "remove " + local("ro/f") + ": permission denied"));
}

TEST_F(Handlers, Rename) {
  t.file("s/a", "a");
  t.file("s/b", "b");
  t.dir("s/d");
  t.dir("s/full");
  t.file("s/full/x");

  // Renaming a file onto an existing directory gives 17, and so does a directory onto a non-empty
  // directory.
  EXPECT_TRUE(isError(rename("a", "d"), 17, "rename " + local("a") + " " + local("d") + ": file exists"));
  EXPECT_TRUE(isError(rename("d", "full"), 17, "rename " + local("d") + " " + local("full") + ": file exists"));
  // A directory renamed onto itself gives 17, while a file renamed onto itself succeeds.
  EXPECT_TRUE(isError(rename("d", "d"), 17, "rename " + local("d") + " " + local("d") + ": file exists"));
  EXPECT_TRUE(isError(rename("missing", "d"), 2,
                      "rename " + local("missing") + " " + local("d") + ": no such file or directory"));
  EXPECT_TRUE(isError(rename("missing", "new"), 2,
                      "rename " + local("missing") + " " + local("new") + ": no such file or directory"));
  // Other causes keep code 5 whatever their number.
  EXPECT_TRUE(isError(rename("d", "d/sub"), 5, "rename " + local("d") + " " + local("d/sub") + ": invalid argument"));
  EXPECT_TRUE(isError(rename("d", "a"), 5, "rename " + local("d") + " " + local("a") + ": not a directory"));
  EXPECT_TRUE(t.exists("s/a") && t.exists("s/d"));

  // A file renamed onto itself succeeds and leaves its content unchanged.
  EXPECT_TRUE(rename("a", "a").has_rename());
  EXPECT_EQ(t.read("s/a"), "a");
  EXPECT_TRUE(rename("a", "b").has_rename());
  EXPECT_FALSE(t.exists("s/a"));
  EXPECT_EQ(t.read("s/b"), "a");
  // Leading slashes are taken relative to the folder.
  EXPECT_TRUE(rename("/d", "/e").has_rename());
  EXPECT_TRUE(t.exists("s/e"));
}

TEST_F(Handlers, RenameOutsideMovesNothing) {
  t.file("s/f", "f");
  // A link inside the folder that leads to the outside directory.
  t.link(t / "outside", "s/out");
  EXPECT_TRUE(isInvalidPath(rename("../outside/secret", "stolen")));
  // Going through that link is refused, as a source and as a destination.
  EXPECT_TRUE(isInvalidPath(rename("out/secret", "stolen")));
  EXPECT_TRUE(isInvalidPath(rename("f", "../outside/f")));
  EXPECT_TRUE(isInvalidPath(rename("f", "out/f")));
  EXPECT_TRUE(t.exists("outside/secret"));
  EXPECT_TRUE(t.exists("s/f"));
  EXPECT_FALSE(t.exists("s/stolen") || t.exists("outside/f"));
}

TEST_F(Handlers, Truncate) {
  t.file("s/f", "abc");
  t.link("f", "s/link");
  t.dir("s/d");

  // Extending a file pads it with NUL bytes. Through a link, the target file is truncated.
  ASSERT_TRUE(truncate("f", 6).has_truncate());
  EXPECT_EQ(t.read("s/f"), std::string("abc\0\0\0", 6));
  ASSERT_TRUE(truncate("link", 2).has_truncate());  // follows the link
  EXPECT_EQ(t.read("s/f"), "ab");

  // A negative size is refused with the file left as it was.
  EXPECT_TRUE(isInvalidPath(truncate("f", -1)));
  EXPECT_EQ(t.read("s/f"), "ab");
  EXPECT_TRUE(isError(truncate("missing", 1), 2, "truncate " + local("missing") + ": no such file or directory"));
  // A directory fails with EISDIR under the verb "truncate".
  EXPECT_TRUE(isError(truncate("d", 1), EISDIR, "truncate " + local("d") + ": is a directory"));
}

// The lowest free descriptor number moves if a handler leaves one open.
int lowestFreeFd() {
  // open returns the lowest free number, so comparing before and after detects any descriptor a
  // handler left open.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// The calls cover the success and error paths of every handler; their results are ignored and only
// the descriptor count is checked.
TEST_F(Handlers, FilesAreClosedOnEveryWayOut) {
  t.file("s/f", "0123456789");
  t.dir("s/d");
  t.file("s/d/x");
  const int before = lowestFreeFd();
  readFile("f", 0, 5);
  readFile("d", 0, 5);
  writeFile("f", 0, "x");
  writeFile("d", 0, "x");
  createFile("new", 0644);
  // The second call fails because the file now exists, covering the exclusive-create error path.
  createFile("new", 0644);
  readDir("d");
  readDir("f");
  stat("d/x");
  stat("missing/x");
  mkDir("d/sub", 0755);
  rename("d/sub", "d/sub2");
  remove("d/sub2", true);
  truncate("f", 3);
  truncate("d", 3);
  EXPECT_EQ(lowestFreeFd(), before);
}

}  // namespace
}  // namespace sandbox
