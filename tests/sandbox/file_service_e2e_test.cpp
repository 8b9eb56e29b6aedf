// The file service through the real sidecar and the test bridge: each
// operation's main path and an error that matters, as the bridge sees them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sidecar_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bridgekit::sidecarLaunch;
using bridgekit::tempDir;
using bridgekit::testBridge;
using sandbox::v1::Request;
using sandbox::v1::Response;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FileService : public SidecarTest {
 protected:
  void SetUp() override {
    ::umask(022);
    start();
  }

  Response call(Request request) {
    request.set_id("r" + std::to_string(++next_));
    auto reply = bridge.call(request);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_EQ(reply->id(), request.id());
    return *reply;
  }
  std::string path(const std::string& rel) const { return folder.file(rel); }
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(path(rel), std::ios::binary) << content;
  }

  int next_ = 0;
};

#define EXPECT_ERROR(reply, wantCode, wantMessage)             \
  do {                                                         \
    ASSERT_TRUE((reply).has_error()) << (reply).DebugString(); \
    EXPECT_EQ((reply).error().code(), wantCode);               \
    EXPECT_EQ((reply).error().message(), wantMessage);         \
  } while (0)

TEST_F(FileService, StatDescribesTheEntryAndRefusesOutsideLinks) {
  write("f", "hello");
  fs::create_symlink("f", path("in"));
  fs::create_symlink("/etc/hostname", path("out"));
  Request r;
  r.mutable_stat()->set_path("f");
  auto reply = call(r);
  EXPECT_EQ(reply.stat().info().size(), 5u);
  EXPECT_EQ(reply.stat().info().mode(), 0644u);
  EXPECT_FALSE(reply.stat().info().is_dir());

  r.mutable_stat()->set_path("in");
  EXPECT_EQ(call(r).stat().info().mode() & (1u << 27), 1u << 27);

  r.mutable_stat()->set_path("out");
  EXPECT_ERROR(call(r), 22, "invalid path");
  r.mutable_stat()->set_path("missing");
  EXPECT_ERROR(call(r), 2, "lstat " + path("missing") + ": no such file or directory");
}

TEST_F(FileService, ReadDirListsSortedByBytes) {
  write("b", "");
  write("a", "");
  write("not-utf8-\xff", "");  // left out, and no longer fails the whole reply
  fs::create_directory(path("C"));
  Request r;
  r.mutable_read_dir();  // the empty path is the shared folder itself
  const auto reply = call(r);
  ASSERT_EQ(reply.read_dir().entries_size(), 3);
  EXPECT_EQ(reply.read_dir().entries(0).name(), "C");
  EXPECT_TRUE(reply.read_dir().entries(0).info().is_dir());
  EXPECT_EQ(reply.read_dir().entries(1).name(), "a");
  EXPECT_EQ(reply.read_dir().entries(2).name(), "b");

  EXPECT_EQ(call(r).read_dir().entries_size(), 3);
  ASSERT_TRUE(bridge.waitForLog("not valid UTF-8"));
  std::this_thread::sleep_for(100ms);                   // room for a second line, which must not come
  EXPECT_EQ(bridge.countInLog("not valid UTF-8"), 1u);  // said once, not at every listing

  r.mutable_read_dir()->set_path("a");
  EXPECT_EQ(call(r).error().code(), 20);
}

TEST_F(FileService, ReadFileLimits) {
  write("ten", "0123456789");
  struct readCase {
    std::string path;
    std::int64_t offset, size;
    std::string data;  // expected, when no error
    int code;          // expected error code, 0 for none
  };
  const std::vector<readCase> cases = {
      {"ten", 0, 10, "0123456789", 0},
      {"ten", 8, 100, "89", 0},
      {"ten", 10, 5, "", 0},
      {"ten", 50, 5, "", 0},
      {"missing", 7, 0, "", 0},  // size 0 never opens the file
      {"ten", 0, 67108864, "0123456789", 0},
      {"ten", 0, 67108865, "", 22},
      {"ten", -1, 1, "", 22},
      {"ten", 0, -1, "", 22},
      {"ten", 9223372036854775807, 1, "", 22},
      {"missing", 0, 1, "", 2},
      {"", 0, 1, "", 21},  // the shared folder is a directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.offset) + " " + std::to_string(c.size));
    Request r;
    r.mutable_read_file()->set_path(c.path);
    r.mutable_read_file()->set_offset(c.offset);
    r.mutable_read_file()->set_size(c.size);
    const auto reply = call(r);
    if (c.code) {
      EXPECT_EQ(reply.error().code(), c.code);
      continue;
    }
    ASSERT_TRUE(reply.has_read_file()) << reply.DebugString();
    EXPECT_EQ(reply.read_file().data(), c.data);
    EXPECT_EQ(reply.read_file().offset(), c.offset);
  }
}

TEST_F(FileService, WriteFileAtOffsetNeverCreates) {
  Request r;
  r.mutable_write_file()->set_path("new");
  r.mutable_write_file()->set_data("abc");
  EXPECT_ERROR(call(r), 2, "open " + path("new") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(path("new")));

  write("new", "");
  r.mutable_write_file()->set_offset(10);
  EXPECT_EQ(call(r).write_file().bytes_written(), 3);
  EXPECT_EQ(slurp(path("new")), std::string(10, '\0') + "abc");

  r.mutable_write_file()->set_offset(-1);
  EXPECT_ERROR(call(r), 22, "invalid path");
}

TEST_F(FileService, CreateFileIsExclusiveWithItsMode) {
  Request r;
  r.mutable_create_file()->set_path("made");
  r.mutable_create_file()->set_mode(0666);
  EXPECT_TRUE(call(r).has_create_file());
  EXPECT_EQ(fs::status(path("made")).permissions(), static_cast<fs::perms>(0644));  // umask 022

  write("made", "keep");
  EXPECT_EQ(call(r).error().code(), 17);
  EXPECT_EQ(slurp(path("made")), "keep");
}

TEST_F(FileService, MkDirMakesOneLevel) {
  Request r;
  r.mutable_mk_dir()->set_path("d");
  r.mutable_mk_dir()->set_mode(0755);
  EXPECT_TRUE(call(r).has_mk_dir());
  EXPECT_TRUE(fs::is_directory(path("d")));
  r.mutable_mk_dir()->set_path("a/b");
  EXPECT_ERROR(call(r), 2, "mkdir " + path("a/b") + ": no such file or directory");
}

TEST_F(FileService, RemoveRules) {
  fs::create_directories(path("full/inner"));
  write("file", "");
  Request r;
  r.mutable_remove()->set_path("full");
  EXPECT_ERROR(call(r), 22, "invalid argument");
  r.mutable_remove()->set_is_dir(true);
  EXPECT_EQ(call(r).error().code(), ENOTEMPTY);
  EXPECT_TRUE(fs::exists(path("full/inner")));

  r.mutable_remove()->set_path("file");  // is_dir true on a file still removes it
  EXPECT_TRUE(call(r).has_remove());
  EXPECT_FALSE(fs::exists(path("file")));
}

TEST_F(FileService, RenameRules) {
  write("a", "A");
  write("b", "B");
  fs::create_directory(path("dir"));
  Request r;
  r.mutable_rename()->set_from_path("a");
  r.mutable_rename()->set_to_path("dir");
  EXPECT_ERROR(call(r), 17, "rename " + path("a") + " " + path("dir") + ": file exists");

  r.mutable_rename()->set_to_path("b");
  EXPECT_TRUE(call(r).has_rename());
  EXPECT_EQ(slurp(path("b")), "A");

  r.mutable_rename()->set_from_path("../outside");
  EXPECT_ERROR(call(r), 22, "invalid path");
}

TEST_F(FileService, TruncateExtendsAndRefuses) {
  write("t", "abc");
  Request r;
  r.mutable_truncate()->set_path("t");
  r.mutable_truncate()->set_size(6);
  EXPECT_TRUE(call(r).has_truncate());
  EXPECT_EQ(slurp(path("t")), std::string("abc\0\0\0", 6));
  r.mutable_truncate()->set_size(-1);
  EXPECT_ERROR(call(r), 22, "invalid path");
}

// A FIFO nobody writes used to hold each read in its open for ever, one
// thread and one descriptor apiece, until nothing else could be served.
// Now every read of it is refused at once and other requests keep flowing.
TEST_F(FileService, ReadsOfAFifoNobodyWritesAreAnsweredAtOnce) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  write("f", "data");
  constexpr int reads = 2000;
  constexpr int batch = 100;
  const auto start = std::chrono::steady_clock::now();
  for (int first = 0; first < reads; first += batch) {
    for (int i = first; i < first + batch; ++i) {
      Request r;
      r.set_id("fifo" + std::to_string(i));
      r.mutable_read_file()->set_path("fifo");
      r.mutable_read_file()->set_size(64);
      ASSERT_TRUE(bridge.send(r));
    }
    Request other;
    other.mutable_read_file()->set_path("f");
    other.mutable_read_file()->set_size(64);
    EXPECT_EQ(call(other).read_file().data(), "data");
    for (int i = first; i < first + batch; ++i) {
      const auto reply = bridge.awaitResponse("fifo" + std::to_string(i), 5s);
      ASSERT_TRUE(reply) << "read " << i << " of the FIFO unanswered";
      EXPECT_ERROR(*reply, EINVAL, "read " + path("fifo") + ": invalid argument");
    }
  }
  // Generous: well under a millisecond each when the machine is idle.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// Regression: requests followed whatever stood at the shared folder's path,
// so a local process that renamed the folder and put a link to another
// folder in its place redirected them there (files created outside). The
// folder is opened once at start: the requests go on acting on it under its
// new name, and nothing outside is read or written.
class MovedFolder : public SidecarTest {
 protected:
  void SetUp() override {
    fs::create_directory(folder.file("shared"));
    fs::create_directory(folder.file("elsewhere"));
    std::ofstream(folder.file("shared/kept")) << "kept";
    std::ofstream(folder.file("elsewhere/secret")) << "secret";
    sidecarLaunch launch;
    launch.sharedFolder = folder.file("shared");
    startWith(launch);
    fs::rename(folder.file("shared"), folder.file("moved"));
    fs::create_directory_symlink("elsewhere", folder.file("shared"));
  }

  Response call(Request request) {
    request.set_id("r" + std::to_string(++next_));
    auto reply = bridge.call(request);
    EXPECT_TRUE(reply) << request.ShortDebugString();
    return reply.value_or(Response());
  }

  int next_ = 0;
};

TEST_F(MovedFolder, RequestsStayInTheFolderOpenedAtStart) {
  Request r;
  r.mutable_create_file()->set_path("new");
  r.mutable_create_file()->set_mode(0644);
  EXPECT_TRUE(call(r).has_create_file());
  r.mutable_mk_dir()->set_path("dir");
  r.mutable_mk_dir()->set_mode(0755);
  EXPECT_TRUE(call(r).has_mk_dir());
  r.mutable_write_file()->set_path("kept");
  r.mutable_write_file()->set_data("written");
  EXPECT_TRUE(call(r).has_write_file());
  r.mutable_rename()->set_from_path("new");
  r.mutable_rename()->set_to_path("renamed");
  EXPECT_TRUE(call(r).has_rename());

  // What lies at the path now is out of reach.
  for (const char* secret : {"secret", "/secret", "../elsewhere/secret"}) {
    SCOPED_TRACE(secret);
    r.mutable_read_file()->set_path(secret);
    r.mutable_read_file()->set_size(64);
    EXPECT_TRUE(call(r).has_error());
    r.mutable_stat()->set_path(secret);
    EXPECT_TRUE(call(r).has_error());
    r.mutable_truncate()->set_path(secret);
    EXPECT_TRUE(call(r).has_error());
  }
  r.mutable_read_dir();
  const auto listing = call(r);
  std::vector<std::string> listed;
  for (const auto& e : listing.read_dir().entries()) listed.push_back(e.name());
  EXPECT_EQ(listed, (std::vector<std::string>{"dir", "kept", "renamed"}));

  EXPECT_EQ(slurp(folder.file("moved/kept")), "written");
  EXPECT_TRUE(fs::is_directory(folder.file("moved/dir")));
  EXPECT_TRUE(fs::exists(folder.file("moved/renamed")));
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(folder.file("elsewhere"))) outside.push_back(e.path().filename());
  EXPECT_EQ(outside, std::vector<std::string>{"secret"});
  EXPECT_EQ(slurp(folder.file("elsewhere/secret")), "secret");
}

}  // namespace
