// Listing a session's processes: /proc on Linux, the kernel's process table
// (sysctl) on macOS.
#include "terminal/jobs.h"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <thread>

#if defined(__APPLE__)
#include <sys/proc.h>
#include <sys/sysctl.h>

#include <cerrno>
#elif defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>

#include "process/decimal.h"
#include "process/fd.h"
#endif

namespace terminal {
namespace {

#if defined(__linux__)
// One process's state, session and ignored signals from /proc; false when
// it is gone or the files read badly.
struct procEntry {
  char state = '?';
  long session = -1;
  bool ignoresHangup = false;
};

// A file of /proc whole (they are small), read through a close-on-exec
// descriptor; "" when it cannot be read.
std::string readProcFile(const std::string& path) {
  const process::ownedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd) return text;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  return text;
}

bool readProc(const std::string& pid, procEntry& out) {
  const std::string line = readProcFile("/proc/" + pid + "/stat");
  // "pid (command) state ppid pgrp session ...": the command may hold blanks
  // and parentheses, so the fields are counted from its closing one.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  long ppid = 0;
  long pgrp = 0;
  return std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &out.state, &ppid, &pgrp, &out.session) == 4;
}

bool ignoresHangup(const std::string& pid) {
  const std::string status = readProcFile("/proc/" + pid + "/status");
  const auto at = status.find("\nSigIgn:");
  if (at == std::string::npos) return false;
  const auto hex = status.find_first_not_of(" \t", at + 8);
  if (hex == std::string::npos) return false;
  std::uint64_t mask = 0;
  std::from_chars(status.data() + hex, status.data() + status.size(), mask, 16);
  return (mask >> (SIGHUP - 1)) & 1;
}
#endif

}  // namespace

std::vector<sessionProcess> sessionProcesses(std::span<const int> sids) {
  std::vector<sessionProcess> out;
  if (sids.empty()) return out;
  const auto isLeader = [&](long pid) { return std::find(sids.begin(), sids.end(), pid) != sids.end(); };
#if defined(__linux__)
  const auto dir = process::openDir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = process::parseDecimal<int>(name);
    if (!pid || isLeader(*pid)) continue;
    procEntry p;
    if (!readProc(name, p) || !isLeader(p.session) || p.state == 'Z' || p.state == 'X') continue;
    out.push_back({*pid, static_cast<int>(p.session), ignoresHangup(name)});
  }
#elif defined(__APPLE__)
  for (const int sid : sids) {
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_SESSION, sid};
    std::vector<kinfo_proc> procs;
    // The table may grow between the two calls: ask again with room to spare.
    for (int attempt = 0; attempt < 4; ++attempt) {
      size_t size = 0;
      if (::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) break;
      procs.resize(size / sizeof(kinfo_proc) + 8);
      size = procs.size() * sizeof(kinfo_proc);
      if (::sysctl(mib, 4, procs.data(), &size, nullptr, 0) == 0) {
        procs.resize(size / sizeof(kinfo_proc));
        break;
      }
      procs.clear();
      if (errno != ENOMEM) break;
    }
    for (const auto& p : procs) {
      if (isLeader(p.kp_proc.p_pid) || p.kp_proc.p_stat == SZOMB) continue;
      out.push_back({p.kp_proc.p_pid, sid, (p.kp_proc.p_sigignore & sigmask(SIGHUP)) != 0});
    }
  }
#else
  (void)isLeader;
#endif
  return out;
}

std::size_t signalSessions(std::span<const int> sids, int sig, bool spareNohup) {
  std::size_t reached = 0;
  for (const auto& p : sessionProcesses(sids)) {
    if (spareNohup && p.ignoresHangup) continue;
    if (::kill(p.pid, sig) == 0) ++reached;
  }
  return reached;
}

bool beginHangUp(std::span<const int> sids) {
  if (signalSessions(sids, SIGHUP, false) == 0) return false;
  (void)signalSessions(sids, SIGCONT, false);  // a stopped job acts on SIGHUP only once continued
  return true;
}

void finishHangUp(std::span<const int> sids, std::chrono::steady_clock::time_point deadline) {
  while (signalSessions(sids, 0, true) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (void)signalSessions(sids, SIGKILL, true);
}

}  // namespace terminal
