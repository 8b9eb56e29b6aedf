// Listing a session's processes: /proc on Linux, the kernel's process table
// (sysctl) on macOS.
#include "terminal/jobs.h"

#include <signal.h>
#include <sys/types.h>

#if defined(__APPLE__)
#include <sys/proc.h>
#include <sys/sysctl.h>

#include <cerrno>
#elif defined(__linux__)
#include <dirent.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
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

bool readProc(const std::string& pid, procEntry& out) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (command) state ppid pgrp session ...": the command may hold blanks
  // and parentheses, so the fields are counted from its closing one.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  long ppid = 0;
  long pgrp = 0;
  if (!(fields >> out.state >> ppid >> pgrp >> out.session)) return false;
  return true;
}

bool ignoresHangup(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigIgn:")) continue;
    const auto hex = line.find_first_not_of(" \t", 7);
    if (hex == std::string::npos) return false;
    std::uint64_t mask = 0;
    std::from_chars(line.data() + hex, line.data() + line.size(), mask, 16);
    return (mask >> (SIGHUP - 1)) & 1;
  }
  return false;
}
#endif

}  // namespace

std::vector<sessionProcess> sessionProcesses(int sid) {
  std::vector<sessionProcess> out;
#if defined(__linux__)
  const auto dir = process::openDir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = process::parseDecimal<int>(name);
    if (!pid || *pid == sid) continue;
    procEntry p;
    if (!readProc(name, p) || p.session != sid || p.state == 'Z' || p.state == 'X') continue;
    out.push_back({*pid, ignoresHangup(name)});
  }
#elif defined(__APPLE__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_SESSION, sid};
  std::vector<kinfo_proc> procs;
  // The table may grow between the two calls: ask again with room to spare.
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t size = 0;
    if (::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) return out;
    procs.resize(size / sizeof(kinfo_proc) + 8);
    size = procs.size() * sizeof(kinfo_proc);
    if (::sysctl(mib, 4, procs.data(), &size, nullptr, 0) == 0) {
      procs.resize(size / sizeof(kinfo_proc));
      break;
    }
    if (errno != ENOMEM) return out;
    procs.clear();
  }
  for (const auto& p : procs) {
    if (p.kp_proc.p_pid == sid || p.kp_proc.p_stat == SZOMB) continue;
    out.push_back({p.kp_proc.p_pid, (p.kp_proc.p_sigignore & sigmask(SIGHUP)) != 0});
  }
#else
  (void)sid;
#endif
  return out;
}

}  // namespace terminal
