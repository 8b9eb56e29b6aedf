#include "launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

extern char** environ;

namespace bridgekit {
namespace {

void setCloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// posix_spawn's attributes and file actions, destroyed however start returns.
template <class T, int (*init)(T*), int (*destroy)(T*)>
class spawnObject {
 public:
  spawnObject() { init(&value_); }
  ~spawnObject() { destroy(&value_); }
  spawnObject(const spawnObject&) = delete;
  spawnObject& operator=(const spawnObject&) = delete;
  T* get() { return &value_; }

 private:
  T value_;
};
using spawnAttributes = spawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using spawnFileActions =
    spawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;

// The child starts as from a shell: no signal blocked, none ignored (the
// caller may block the stop signals in its threads and ignore SIGPIPE).
void startAsFromAShell(spawnAttributes& attributes, bool newProcessGroup) {
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  if (newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attributes.get(), 0);
  }
  posix_spawnattr_setflags(attributes.get(), static_cast<short>(flags));
}

// This process's environment with env laid over it, as NAME=value strings.
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A sanitizer's report that the child wrote to its standard error instead of
// its log_path (GCC's undefined-behaviour checker does so beside
// AddressSanitizer) would stay in a log that no test reads: it is copied
// into the folder named by SIDECAR_SANITIZER_REPORTS, where scripts/test
// looks for reports.
void keepSanitizerReport(pid_t pid, const std::string& log) {
  const char* dir = std::getenv("SIDECAR_SANITIZER_REPORTS");
  if (dir == nullptr || *dir == '\0') return;
  for (const char* tool : {"UndefinedBehaviorSanitizer", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer"}) {
    if (log.find(std::string("SUMMARY: ") + tool) == std::string::npos) continue;
    std::ofstream(std::string(dir) + "/child-" + std::to_string(pid) + ".log") << log;
    return;
  }
}

}  // namespace

sidecarChild::~sidecarChild() {
  if (running()) stop(5s);
  if (reader_.joinable()) reader_.join();
}

bool sidecarChild::start(const sidecarLaunch& launch, const std::string& url, std::function<void()> onOutput) {
  if (reader_.joinable()) reader_.join();  // the output of an earlier child has ended
  if (launch.logDir.empty()) {
    ownLogDir_ = std::make_unique<tempDir>();
    logDir_ = ownLogDir_->path();
  } else {
    logDir_ = launch.logDir;
  }
  std::vector<std::string> args{launch.binary};
  if (!launch.sharedFolder.empty()) args.insert(args.end(), {"--shared-folder", launch.sharedFolder});
  args.insert(args.end(), {"--ws", url, "--log-dir", logDir_});
  args.insert(args.end(), launch.extraArgs.begin(), launch.extraArgs.end());
  auto envStrings = childEnvironment(launch.env);
  const auto argv = pointers(args);
  const auto envp = pointers(envStrings);

  spawnFileActions actions;
  // The sidecar reads nothing; it must not compete with its parent for a terminal.
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  spawnAttributes attributes;
  startAsFromAShell(attributes, launch.newProcessGroup);
  int fds[2] = {-1, -1};
  if (launch.captureLog) {
    if (::pipe(fds) != 0) return false;
    setCloexec(fds[0]);
    setCloexec(fds[1]);
    // Standard output too: whatever the child prints belongs to its log, not
    // to its parent's output.
    posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDERR_FILENO);
  }
  if (launch.standardError && *launch.standardError == closedStandardError)
    posix_spawn_file_actions_addclose(actions.get(), STDERR_FILENO);
  else if (launch.standardError)
    posix_spawn_file_actions_adddup2(actions.get(), *launch.standardError, STDERR_FILENO);
  pid_t child = -1;
  const int rc = posix_spawn(&child, launch.binary.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  if (launch.captureLog) ::close(fds[1]);
  if (rc != 0) {
    if (launch.captureLog) ::close(fds[0]);
    return false;
  }
  pid_ = child;
  reaped_ = false;
  {
    std::lock_guard lock(mu_);
    logEnded_ = false;
  }
  onOutput_ = std::move(onOutput);
  if (launch.captureLog) reader_ = std::thread([this, fd = fds[0]] { readLog(fd); });
  return true;
}

void sidecarChild::readLog(int fd) {
  char buf[4096];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      logText_.append(buf, static_cast<std::size_t>(n));
    }
    if (onOutput_) onOutput_();
  }
  ::close(fd);
  {
    std::lock_guard lock(mu_);
    keepSanitizerReport(pid_, logText_);
    logEnded_ = true;
  }
  if (onOutput_) onOutput_();
}

std::optional<int> sidecarChild::waitExit(Millis timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (reader_.joinable()) reader_.join();  // the log is complete once stderr closes
      return exitStatus_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<int> sidecarChild::stop(Millis timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return exitStatus_;
  ::kill(pid_, SIGTERM);
  if (auto status = waitExit(timeout)) return status;
  ::kill(pid_, SIGKILL);
  waitExit(timeout);
  return std::nullopt;
}

std::string sidecarChild::log() const {
  std::lock_guard lock(mu_);
  return logText_;
}

bool sidecarChild::logHas(const std::string& needle) const {
  std::lock_guard lock(mu_);
  return logText_.find(needle) != std::string::npos;
}

std::size_t sidecarChild::countInLog(const std::string& needle) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto pos = logText_.find(needle); pos != std::string::npos; pos = logText_.find(needle, pos + needle.size()))
    ++n;
  return n;
}

bool sidecarChild::logEnded() const {
  std::lock_guard lock(mu_);
  return logEnded_;
}

std::string sidecarUnderTest(const char* built) {
  const char* chosen = std::getenv("SIDECAR_TEST_BINARY");
  return chosen && *chosen ? chosen : built;
}

}  // namespace bridgekit
