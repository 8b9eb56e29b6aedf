// devbridge run as a user runs it, against the real sidecar on a temporary
// folder: what each command prints and the exit status, for a success and a
// failure of each kind; and that no sidecar is left behind however devbridge
// ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#include <util.h>
#else
#include <pty.h>
#endif

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "bridgekit.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bridgekit::tempDir;

constexpr auto runLimit = 30s;

std::chrono::milliseconds millisUntil(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

// A run of devbridge: its exit status (128 + signal when killed) and output.
struct run {
  int status = -1;
  std::string out;
  std::string err;
  pid_t sidecar = -1;  // from the line devbridge prints once connected
};

pid_t sidecarPidIn(const std::string& err) {
  static const std::regex line("sidecar pid ([0-9]+) connected");
  std::smatch m;
  return std::regex_search(err, m, line) ? static_cast<pid_t>(std::stol(m[1])) : -1;
}

// True once pid has ended; a zombie has ended too.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
#if defined(__APPLE__)
  proc_bsdinfo info{};
  return proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) == sizeof info && info.pbi_status == SZOMB;
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
#endif
}

// Not a child of ours, so it cannot be awaited: look every few milliseconds.
::testing::AssertionResult goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return ::testing::AssertionFailure() << "process " << pid << " still runs";
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionSuccess();
}

// devbridge as a child with pipes on its standard streams.
class devbridgeChild {
 public:
  explicit devbridgeChild(const std::vector<std::string>& args) {
    std::vector<std::string> argv{DEVBRIDGE_BINARY, "--sidecar", SIDECAR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) std::abort();
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~devbridgeChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  pid_t pid() const { return pid_; }
  void write(std::string_view text) const { ASSERT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size())); }
  void closeInput() {
    ::close(in_);
    in_ = -1;
  }

  // Reads the outputs until pred holds on standard error or both end.
  bool readUntil(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit = runLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(result_.err) && (out_ >= 0 || err_ >= 0)) {
      const auto left = millisUntil(deadline);
      if (left <= 0ms) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      drain(fds[0], out_, result_.out);
      drain(fds[1], err_, result_.err);
    }
    return pred(result_.err);
  }

  // Reads to the end and reaps devbridge.
  run finish() {
    if (!readUntil([](const std::string&) { return false; }) && (out_ >= 0 || err_ >= 0)) {
      ADD_FAILURE() << "devbridge still runs after " << runLimit.count() << "s";
      ::kill(pid_, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result_.sidecar = sidecarPidIn(result_.err);
    return result_;
  }

  const run& sofar() const { return result_; }

 private:
  static void drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  run result_;
};

// devbridge with these arguments and this standard input, to its end; the
// sidecar it started must be gone by then.
run devbridge(const std::vector<std::string>& args, std::string_view input = {}) {
  devbridgeChild child(args);
  child.write(input);
  child.closeInput();
  auto r = child.finish();
  if (r.sidecar > 0) {
    EXPECT_TRUE(processGone(r.sidecar)) << "sidecar " << r.sidecar << " left running";
  }
  return r;
}

std::vector<std::string> withCommands(const std::string& folder, const std::vector<std::string>& commands,
                                      std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--shared-folder", folder};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const auto& c : commands) {
    args.push_back("-c");
    args.push_back(c);
  }
  return args;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The folder every case starts from.
struct demoFolder {
  demoFolder() {
    std::ofstream(dir.file("hello.txt")) << "hello\n";
    std::ofstream(dir.file("ten.bin")) << "0123456789";
    fs::create_directory(dir.file("docs"));
    std::ofstream(dir.file("docs/a.md")) << "# a\n";
    fs::create_directory(dir.file("empty"));
    ::chmod(dir.file("hello.txt").c_str(), 0644);
    ::chmod(dir.file("docs").c_str(), 0755);
  }
  std::string file(const std::string& name) const { return dir.file(name); }
  tempDir dir;
};

struct commandCase {
  const char* name;
  std::vector<std::string> commands;  // "{}" stands for the shared folder's path
  int status;
  std::string out;  // what standard output holds (a regular expression over it)
  std::string err;  // a piece of standard error
  std::function<void(const demoFolder&)> after = nullptr;
};

std::string expand(std::string text, const std::string& folder) {
  for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + folder.size()))
    text.replace(at, 2, folder);
  return text;
}

std::string regexEscape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

TEST(Devbridge, EachCommandSucceedsAndFails) {
  tempDir local;
  std::ofstream(local.file("three")) << "abc";
  const std::string ENOTEMPTYline = "error " + std::to_string(ENOTEMPTY) + " ENOTEMPTY: remove {}/docs: ";
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d)";

  const std::vector<commandCase> cases = {
      {"ping", {"ping"}, 0, "pong\n", ""},
      {"ping with an argument", {"ping x"}, 1, "", "usage: ping\n"},

      {"stat", {"stat hello.txt"}, 0,
       "path   hello.txt\nkind   file\nmode   -rw-r--r-- \\(0x000001a4\\)\nsize   6\nmtime  " + time +
           R"(:\d\d [-+]\d{4} \(\d+\)\n)",
       ""},
      {"stat of what is missing", {"stat missing"}, 1, "",
       "error 2 ENOENT: lstat {}/missing: no such file or directory\n"},
      {"stat outside the folder", {"stat ../x"}, 1, "", "error 22 EINVAL: invalid path\n"},

      {"ls", {"ls"}, 0,
       "drwxr-xr-x +\\d+ " + time + " docs\ndrwx.{6} +\\d+ " + time + " empty\n-rw-r--r-- +6 " + time +
           " hello.txt\n-rw.{7} +10 " + time + " ten.bin\n",
       ""},
      {"ls of a file", {"ls hello.txt"}, 1, "", "error 20 ENOTDIR: "},

      {"cat", {"cat hello.txt", "cat ten.bin 8", "cat ten.bin 2 3"}, 0, "hello\n89234", ""},
      {"cat of a folder", {"cat docs"}, 1, "", "error 21 EISDIR: read {}/docs: is a directory\n"},
      {"cat of more than a read may ask", {"cat ten.bin 0 67108865"}, 1, "", "error 22 EINVAL: invalid path\n"},

      {"put", {"put " + local.file("three") + " ten.bin 8"}, 0, "wrote 3 bytes\n", "",
       [](const demoFolder& d) { EXPECT_EQ(readFile(d.file("ten.bin")), "01234567abc"); }},
      {"put into a file that is not there", {"put " + local.file("three") + " new.txt"}, 1, "",
       "error 2 ENOENT: open {}/new.txt: no such file or directory\n"},
      {"put of a local file that is not there", {"put " + local.file("none") + " ten.bin"}, 1, "",
       "put: " + local.file("none") + ": no such file or directory\n"},

      {"touch", {"touch new.txt 600"}, 0, "ok\n", "",
       [](const demoFolder& d) {
         struct stat st{};
         ASSERT_EQ(::stat(d.file("new.txt").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
       }},
      {"touch of what exists", {"touch hello.txt"}, 1, "", "error 17 EEXIST: open {}/hello.txt: file exists\n",
       [](const demoFolder& d) { EXPECT_EQ(readFile(d.file("hello.txt")), "hello\n"); }},
      {"touch with a bad mode", {"touch x 9"}, 1, "", "usage: touch PATH [MODE]\n"},

      {"mkdir", {"mkdir docs/sub"}, 0, "ok\n", "",
       [](const demoFolder& d) { EXPECT_TRUE(fs::is_directory(d.file("docs/sub"))); }},
      {"mkdir without its parent", {"mkdir no/sub"}, 1, "",
       "error 2 ENOENT: mkdir {}/no/sub: no such file or directory\n"},

      {"rm", {"rm hello.txt", "rm -r empty"}, 0, "ok\nok\n", "",
       [](const demoFolder& d) {
         EXPECT_FALSE(fs::exists(d.file("hello.txt")));
         EXPECT_FALSE(fs::exists(d.file("empty")));
       }},
      {"rm of a folder without -r", {"rm docs"}, 1, "", "error 22 EINVAL: invalid argument\n"},
      {"rm of a folder that is not empty", {"rm docs -r"}, 1, "", ENOTEMPTYline + "directory not empty\n",
       [](const demoFolder& d) { EXPECT_TRUE(fs::exists(d.file("docs/a.md"))); }},

      {"mv", {"mv hello.txt docs/moved.txt"}, 0, "ok\n", "",
       [](const demoFolder& d) { EXPECT_EQ(readFile(d.file("docs/moved.txt")), "hello\n"); }},
      {"mv onto a folder", {"mv hello.txt docs"}, 1, "", "error 17 EEXIST: rename {}/hello.txt {}/docs: file exists\n"},

      {"truncate", {"truncate ten.bin 4"}, 0, "ok\n", "",
       [](const demoFolder& d) { EXPECT_EQ(readFile(d.file("ten.bin")), "0123"); }},
      {"truncate to a negative size", {"truncate ten.bin -1"}, 1, "", "error 22 EINVAL: invalid path\n"},

      {"an unknown command", {"frobnicate"}, 1, "", "unknown command \"frobnicate\"; \"help\" lists the commands\n"},
      {"a failure does not stop the commands after it", {"stat missing", "cat hello.txt"}, 1, "hello\n", "ENOENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    demoFolder folder;
    const auto& root = folder.dir.path();
    std::vector<std::string> commands;
    for (const auto& command : c.commands) commands.push_back(expand(command, root));
    const auto r = devbridge(withCommands(root, commands));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(expand(c.out, regexEscape(root))))) << r.out;
    EXPECT_NE(r.err.find(expand(c.err, root)), std::string::npos) << r.err;
    EXPECT_GT(r.sidecar, 0) << r.err;
    if (c.after) c.after(folder);
  }
}

TEST(Devbridge, JsonPrintsEveryReplyAsOneObject) {
  demoFolder folder;
  const auto r = devbridge(withCommands(folder.dir.path(), {"stat hello.txt", "stat missing", "cat ten.bin 0 4"},
                                        {"--json"}));
  EXPECT_EQ(r.status, 1);
  std::vector<sandbox::v1::Response> replies;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    sandbox::v1::Response reply;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(line, &reply).ok()) << line;
    replies.push_back(reply);
  }
  ASSERT_EQ(replies.size(), 3u) << r.out;
  EXPECT_EQ(replies[0].stat().info().size(), 6u);
  EXPECT_EQ(replies[0].stat().info().mode(), 0644u);
  EXPECT_NE(r.out.find("\"mtime_unix\""), std::string::npos) << "schema field names";
  EXPECT_EQ(replies[1].error().code(), 2);
  EXPECT_EQ(replies[2].read_file().data(), "0123");
  EXPECT_EQ(r.err.find("error 2"), std::string::npos) << "an error reply prints once, as JSON";
}

TEST(Devbridge, CommandsFromAPipe) {
  demoFolder folder;
  auto r = devbridge({"--shared-folder", folder.dir.path()}, "ping\n# a comment\n\nstat 'hello.txt'\ncat ten.bin 0 2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("pong\npath   hello.txt\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n01")) << "the last line needs no line feed: " << r.out;

  r = devbridge({"--shared-folder", folder.dir.path()}, "stat missing\nping\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "pong\n");

  r = devbridge({"--shared-folder", folder.dir.path()}, "quit\nstat missing\n");
  EXPECT_EQ(r.status, 0) << "nothing runs after quit";
}

TEST(Devbridge, HelpAndLog) {
  demoFolder folder;
  const auto r = devbridge(withCommands(folder.dir.path(), {"help", "log", "log", "log all"}));
  EXPECT_EQ(r.status, 0);
  for (const char* usage : {"ping", "stat [PATH]", "ls [PATH]", "cat PATH [OFFSET [SIZE]]", "put LOCAL REMOTE [OFFSET]",
                            "touch PATH [MODE]", "mkdir PATH [MODE]", "rm [-r] PATH", "mv FROM TO",
                            "truncate PATH SIZE", "log [all]", "help", "quit"})
    EXPECT_NE(("\n" + r.out).find(std::string("\n") + usage + " "), std::string::npos) << usage;
  // The first "log" shows the sidecar's lines so far, the second only lines
  // that came since, "log all" every line again.
  const std::string starting = "sidecar starting\n";
  std::size_t starts = 0;
  for (auto at = r.out.find(starting); at != std::string::npos; at = r.out.find(starting, at + 1)) ++starts;
  EXPECT_EQ(starts, 2u) << r.out;
  EXPECT_NE(r.out.find("ws connected\n"), std::string::npos) << r.out;
}

TEST(Devbridge, StartFailures) {
  tempDir folder;
  auto r = devbridge({"--shared-folder", folder.file("missing"), "-c", "ping"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the sidecar did not connect"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("shared folder invalid"), std::string::npos) << r.err;

  r = devbridge({"--listen", "0.0.0.0:8080"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("loopback only"), std::string::npos) << r.err;

  // A port that is taken.
  bridgekit::testBridge other;
  r = devbridge({"--listen", "127.0.0.1:" + std::to_string(other.port()), "-c", "ping"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:"), std::string::npos) << r.err;
}

TEST(Devbridge, WithoutAFolderItSharesAFreshOne) {
  const auto r = devbridge({"-c", "ls", "-c", "touch a", "-c", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("ok\n-rw.{7} 0 [-0-9: ]+ a\n"))) << r.out;
}

// A signal to devbridge stops the sidecar (SIGTERM, then a wait) before it
// leaves; a script stopped this way has not succeeded.
TEST(Devbridge, SignalsStopTheSidecarInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    demoFolder folder;
    tempDir logs;
    // Without -c it waits for commands on its standard input.
    devbridgeChild child({"--shared-folder", folder.dir.path(), "--log-dir", logs.path()});
    ASSERT_TRUE(child.readUntil([](const std::string& err) { return sidecarPidIn(err) > 0; })) << child.sofar().err;
    const pid_t sidecar = sidecarPidIn(child.sofar().err);
    ASSERT_FALSE(processGone(sidecar));
    ::kill(child.pid(), sig);
    const auto r = child.finish();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(processGone(sidecar));
    EXPECT_EQ(r.err.find("killed"), std::string::npos) << "SIGTERM was enough: " << r.err;
    // The sidecar went through its own shutdown.
    const auto logFile = fs::directory_iterator(logs.path())->path();
    EXPECT_NE(readFile(logFile).find("sidecar shutting down"), std::string::npos) << readFile(logFile);
  }
}

TEST(Devbridge, ASidecarThatEndsOnItsOwnEndsTheSession) {
  demoFolder folder;
  devbridgeChild child({"--shared-folder", folder.dir.path()});
  ASSERT_TRUE(child.readUntil([](const std::string& err) { return sidecarPidIn(err) > 0; }));
  const pid_t sidecar = sidecarPidIn(child.sofar().err);
  ::kill(sidecar, SIGKILL);
  ASSERT_TRUE(goneWithin(sidecar, 10s));
  child.write("ping\nping\n");
  const auto r = child.finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the sidecar has exited with status " + std::to_string(128 + SIGKILL)), std::string::npos)
      << r.err;
}

// Even when devbridge dies without stopping it, the sidecar sees its parent
// gone (PARENT_PID) and ends within the parent watch's period.
TEST(Devbridge, SidecarEndsWhenDevbridgeIsKilled) {
  demoFolder folder;
  devbridgeChild child({"--shared-folder", folder.dir.path()});
  ASSERT_TRUE(child.readUntil([](const std::string& err) { return sidecarPidIn(err) > 0; }));
  const pid_t sidecar = sidecarPidIn(child.sofar().err);
  ::kill(child.pid(), SIGKILL);
  child.finish();
  EXPECT_TRUE(goneWithin(sidecar, 10s));
}

// The console on a terminal: the line editor reads what is typed, Ctrl-D
// leaves, Ctrl-C stops as SIGINT does.
class consoleOnTerminal {
 public:
  explicit consoleOnTerminal(const std::string& folder) {
    std::vector<std::string> argv{DEVBRIDGE_BINARY, "--sidecar", SIDECAR_BINARY, "--shared-folder", folder};
    std::vector<std::string> env{"TERM=dumb", "HOME=" + home_.path(), "PATH=/usr/bin:/bin"};
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    for (auto& e : env) cenv.push_back(e.data());
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on: the test runs threads.
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
      if (slave > 2) ::close(slave);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(slave);
  }
  ~consoleOnTerminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // libedit prints its prompt before it puts the terminal in raw mode, and a
  // Ctrl-D typed in between is taken by the line discipline: type keys only
  // once the editor reads them itself.
  ::testing::AssertionResult waitRawMode() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    termios t{};
    while (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return ::testing::AssertionFailure() << "still cooked";
      std::this_thread::sleep_for(5ms);
    }
    return ::testing::AssertionSuccess();
  }

  void type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

  // Reads the terminal until text has appeared after from; the end of the
  // screen's text so far.
  ::testing::AssertionResult waitFor(const std::string& text, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (screen_.find(text, from) == std::string::npos) {
      const auto left = millisUntil(deadline);
      pollfd p{master_, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return ::testing::AssertionFailure() << "no " << text << " in: " << screen_;
      char buf[4096];
      const auto n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return ::testing::AssertionFailure() << "the terminal closed; no " << text << " in: " << screen_;
      screen_.append(buf, static_cast<std::size_t>(n));
    }
    return ::testing::AssertionSuccess();
  }

  // The exit status, or -1 when devbridge has not ended within 10 s.
  int exitStatus() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      drain();
      std::this_thread::sleep_for(10ms);
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reads what the terminal has for us without waiting.
  void drain() {
    pollfd p{master_, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 0) > 0) {
      const auto n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      screen_.append(buf, static_cast<std::size_t>(n));
    }
  }

  const std::string& screen() const { return screen_; }

 private:
  tempDir home_;
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string screen_;
};

TEST(Devbridge, ConsoleOnATerminal) {
  for (const std::string leave : {"\x04", "\x03"}) {  // Ctrl-D, Ctrl-C
    SCOPED_TRACE(leave == "\x04" ? "Ctrl-D" : "Ctrl-C");
    demoFolder folder;
    consoleOnTerminal console(folder.dir.path());
    ASSERT_TRUE(console.waitFor("devbridge> "));
    const pid_t sidecar = sidecarPidIn(console.screen());
    ASSERT_GT(sidecar, 0) << console.screen();
    EXPECT_NE(console.screen().find("Type \"help\" for the commands"), std::string::npos);
    const auto mark = console.screen().size();
    ASSERT_TRUE(console.waitRawMode());
    console.type("cat hello.txt\r");
    ASSERT_TRUE(console.waitFor("hello\r\n", mark));
    ASSERT_TRUE(console.waitFor("devbridge> ", mark));
    ASSERT_TRUE(console.waitRawMode());
    console.type(leave);
    EXPECT_EQ(console.exitStatus(), 0) << console.screen();
    EXPECT_TRUE(processGone(sidecar));
  }
}

}  // namespace
