// The real sidecar binary started the way the desktop application starts it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "bridgekit.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bridgekit::sidecarLaunch;
using bridgekit::tempDir;
using bridgekit::testBridge;

sidecarLaunch launchIn(const std::string& folder, std::vector<std::string> extra = {}) {
  sidecarLaunch l;
  l.binary = SIDECAR_BINARY;
  l.sharedFolder = folder;
  l.extraArgs = std::move(extra);
  return l;
}

// A bridge address where nothing listens: every dial is refused at once.
const std::vector<std::string> unreachable = {"--ws", "ws://127.0.0.1:1/sidecar"};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Startup, FatalErrorsBeforeLogging) {
  tempDir folder;
  const auto file = folder.file("plain");
  std::ofstream(file) << "x";

  struct fatalCase {
    std::string sharedFolder;
    std::string message;
  };
  const std::vector<fatalCase> cases = {
      {"", "--shared-folder is required"},
      {file, "shared folder is not a directory: " + file},
      {folder.file("missing"), "shared folder invalid: stat " + folder.file("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    testBridge bridge;
    tempDir logs;
    auto launch = launchIn(c.sharedFolder);
    launch.logDir = logs.path() + "/never";
    ASSERT_TRUE(bridge.startSidecar(launch));
    EXPECT_EQ(bridge.waitSidecarExit(), 1);
    // One line: date and time without microseconds, then the message.
    EXPECT_TRUE(bridge.log().ends_with(" " + c.message + "\n")) << bridge.log();
    EXPECT_EQ(bridge.log().size(), 20 + c.message.size() + 1) << bridge.log();
    EXPECT_FALSE(fs::exists(launch.logDir));
  }
}

// What the command line alone decides, before anything is dialled.
TEST(Startup, CommandLineExits) {
  tempDir folder;
  const std::string usage = "Usage of " + std::string(SIDECAR_BINARY) + ":\n";
  struct exitCase {
    std::vector<std::string> args;
    int status;
    std::string output;  // what standard error starts with, or a line the log holds
  };
  const std::vector<exitCase> cases = {
      {{"-h"}, 0, usage},
      {{"--version"}, 0, "sidecar " PROJECT_VERSION},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\n" + usage},
      // Regression: the options after a stray word were dropped, and the
      // default address dialled.
      {{"stray", "--ws", "ws://127.0.0.1:1"}, 2, "unexpected argument: \"stray\"\n" + usage},
      {{"--ws", "ws://h:port"}, 1, "ws url invalid: parse "},
      // Regression: the port wrapped to 34463; the scheme was retried for 20 minutes.
      {{"--ws", "ws://127.0.0.1:99999"},
       1,
       "ws url invalid: \"ws://127.0.0.1:99999\": the port 99999 is outside 1-65535\n"},
      {{"--ws", "http://127.0.0.1:1/x"},
       1,
       "ws url invalid: \"http://127.0.0.1:1/x\": the scheme \"http\" is not ws or wss\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    testBridge bridge;
    tempDir logs;
    auto launch = launchIn(folder.path(), c.args);
    launch.logDir = logs.path() + "/log";
    ASSERT_TRUE(bridge.startSidecar(launch));
    EXPECT_EQ(bridge.waitSidecarExit(), c.status);
    const auto log = bridge.log();
    if (c.status == 1) {
      EXPECT_NE(log.find(c.output), std::string::npos) << log;
      EXPECT_EQ(log.find("ws connect failed"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(log.starts_with(c.output)) << log;
      EXPECT_FALSE(fs::exists(launch.logDir)) << "nothing is logged before the command line is understood";
    }
  }
}

TEST(Startup, SigtermWhileUnreachableShutsDownInOrder) {
  tempDir folder;
  testBridge bridge;
  ASSERT_TRUE(bridge.startSidecar(launchIn(folder.path(), unreachable)));
  ASSERT_TRUE(bridge.waitForLog("retrying in 1s"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge.stopSidecar(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // the wait ends at once
  const auto log = bridge.log();
  EXPECT_NE(log.find("sidecar shutting down"), std::string::npos) << log;
  EXPECT_EQ(log.find("connection lost, reconnecting..."), std::string::npos) << log;

  // The daily log file holds exactly the lines of standard error.
  const auto file = fs::path(bridge.logDir()) / fs::directory_iterator(bridge.logDir())->path().filename();
  EXPECT_EQ(readFile(file), log);
  for (const std::string line :
       {"logging to ", "shared folder: ", "ws url: ws://127.0.0.1:1/sidecar", "registering mount folder: "})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // The version follows the start line's text: the project's, then the
  // commit (which need not be the tests' own: SIDECAR_TEST_BINARY).
  EXPECT_NE(log.find(" sidecar starting " PROJECT_VERSION), std::string::npos) << log;
}

TEST(Startup, ParentGoneEndsTheProcess) {
  // A stand-in parent that we end ourselves.
  pid_t parent = -1;
  char arg0[] = "sleep", arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&parent, "sleep", nullptr, nullptr, argv, environ), 0);

  tempDir folder;
  testBridge bridge;
  auto launch = launchIn(folder.path(), unreachable);
  launch.env = {{"PARENT_PID", std::to_string(parent)}};
  ASSERT_TRUE(bridge.startSidecar(launch));
  ASSERT_TRUE(bridge.waitForLog("registering mount folder"));
  EXPECT_NE(bridge.log().find("watching parent process " + std::to_string(parent) + "\n"), std::string::npos);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);  // a zombie would still answer signal 0
  EXPECT_EQ(bridge.waitSidecarExit(5s), 0);
  EXPECT_NE(bridge.log().find("parent process " + std::to_string(parent) + " exited, shutting down"),
            std::string::npos);
  // Through the orderly shutdown, which ends the shells as SIGTERM does.
  EXPECT_NE(bridge.log().find("sidecar shutting down"), std::string::npos);
}

// A value that is no number is said (regression: it was ignored without a
// word); a number that names no parent to watch is ignored.
TEST(Startup, UnusableParentPid) {
  tempDir folder;
  for (const std::string value : {"1", "0", "-5", "", "abc"}) {
    testBridge bridge;
    auto launch = launchIn(folder.path(), unreachable);
    launch.env = {{"PARENT_PID", value}};
    ASSERT_TRUE(bridge.startSidecar(launch));
    ASSERT_TRUE(bridge.waitForLog("retrying in 1s"));
    EXPECT_EQ(bridge.stopSidecar(), 0) << value;
    const auto log = bridge.log();
    EXPECT_EQ(log.find("watching parent process"), std::string::npos) << log;
    const bool said =
        log.find("warning: PARENT_PID is not a process id: \"abc\"; the parent process is not watched\n") !=
        std::string::npos;
    EXPECT_EQ(said, value == "abc") << log;
  }
}

}  // namespace
