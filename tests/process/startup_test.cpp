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

TEST(Startup, CommandLineExits) {
  tempDir folder;
  {
    testBridge bridge;
    ASSERT_TRUE(bridge.startSidecar(launchIn(folder.path(), {"-h"})));
    EXPECT_EQ(bridge.waitSidecarExit(), 0);
    EXPECT_TRUE(bridge.log().starts_with("Usage of " + std::string(SIDECAR_BINARY) + ":\n"));
  }
  {
    testBridge bridge;
    ASSERT_TRUE(bridge.startSidecar(launchIn(folder.path(), {"--bogus"})));
    EXPECT_EQ(bridge.waitSidecarExit(), 2);
    EXPECT_TRUE(bridge.log().starts_with("flag provided but not defined: -bogus\nUsage of ")) << bridge.log();
  }
  {
    testBridge bridge;
    ASSERT_TRUE(bridge.startSidecar(launchIn(folder.path(), {"--ws", "ws://h:port"})));
    EXPECT_EQ(bridge.waitSidecarExit(), 1);
    EXPECT_TRUE(bridge.waitForLog("ws url invalid: "));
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
  for (const std::string line : {"logging to ", "shared folder: ", "ws url: ws://127.0.0.1:1/sidecar",
                                  "registering mount folder: "})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // The version follows the start line's text: the project's, then the
  // commit (which need not be the tests' own: SIDECAR_TEST_BINARY).
  EXPECT_NE(log.find(" sidecar starting " PROJECT_VERSION), std::string::npos) << log;
}

TEST(Startup, AnAddressThatIsNotWebSocketSaysSo) {
  // Normalised and dialled as given, refused at every dial with the reason.
  tempDir folder;
  testBridge bridge;
  ASSERT_TRUE(bridge.startSidecar(launchIn(folder.path(), {"--ws", "http://127.0.0.1:1/x"})));
  ASSERT_TRUE(bridge.waitForLog("retrying in 1s")) << bridge.log();
  EXPECT_NE(bridge.log().find("ws url: http://127.0.0.1:1/x\n"), std::string::npos) << bridge.log();
  EXPECT_NE(bridge.log().find("ws connect failed: \"http\" is not a WebSocket scheme: the bridge address must "
                              "begin with ws:// or wss://, retrying in 1s\n"),
            std::string::npos)
      << bridge.log();
  EXPECT_EQ(bridge.stopSidecar(), 0);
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
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);  // a zombie would still answer signal 0
  EXPECT_EQ(bridge.waitSidecarExit(5s), 0);
  EXPECT_NE(bridge.log().find("parent process " + std::to_string(parent) + " exited, shutting down"),
            std::string::npos);
  // Through the orderly shutdown, which ends the shells as SIGTERM does.
  EXPECT_NE(bridge.log().find("sidecar shutting down"), std::string::npos);
}

TEST(Startup, UnusableParentPidIsIgnoredSilently) {
  tempDir folder;
  for (const std::string value : {"1", "0", "-5", "abc", ""}) {
    testBridge bridge;
    auto launch = launchIn(folder.path(), unreachable);
    launch.env = {{"PARENT_PID", value}};
    ASSERT_TRUE(bridge.startSidecar(launch));
    ASSERT_TRUE(bridge.waitForLog("retrying in 1s"));
    EXPECT_EQ(bridge.stopSidecar(), 0) << value;
    EXPECT_EQ(bridge.log().find("parent process"), std::string::npos);
  }
}

}  // namespace
