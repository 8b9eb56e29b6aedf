// What the reliability tests read about a running sidecar from outside:
// its descriptors, threads and resident memory, and whether a process is
// gone. None of these can be awaited, so `eventually` polls them against a
// deadline.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridgekit.h"

namespace reliability {

using namespace std::chrono_literals;

// Sanitizer builds keep freed memory in quarantine and shadow memory beside
// it: their resident size says nothing about leaks (LeakSanitizer does).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

// A field of /proc/<pid>/status ("VmRSS", "Threads"), as its first number;
// nothing on systems without /proc.
inline std::optional<long> statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream value(line.substr(field.size() + 1));
    long n = 0;
    if (value >> n) return n;
  }
  return std::nullopt;
}

inline std::optional<long> residentKiB(pid_t pid) { return statusField(pid, "VmRSS"); }
inline std::optional<long> threadCount(pid_t pid) { return statusField(pid, "Threads"); }

// How often each thread of pid has given up or lost the processor so far
// (voluntary_ctxt_switches plus nonvoluntary_ctxt_switches), by thread id;
// empty on systems without /proc.
inline std::map<std::string, long> contextSwitches(pid_t pid) {
  std::map<std::string, long> switches;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
      if (line.find("ctxt_switches:") == std::string::npos) continue;
      total += std::stol(line.substr(line.find(':') + 1));
    }
    switches[task.path().filename().string()] = total;
  }
  return switches;
}

// True when pid has ended: no such process, or a zombie whose status only
// waits for its parent.
inline bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The fields of /proc/<pid>/stat after the command: state, ppid, pgrp,
// session; nothing when the process is gone or there is no /proc.
struct procStat {
  char state = '?';
  long ppid = 0;
  long session = 0;
};
inline std::optional<procStat> readStat(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  procStat st;
  long pgrp = 0;
  if (!(rest >> st.state >> st.ppid >> pgrp >> st.session)) return std::nullopt;
  return st;
}

// The live processes (no zombies) for which pred(stat) holds.
template <class Pred>
std::vector<pid_t> processesWhere(Pred pred) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto st = readStat(name);
    if (st && st->state != 'Z' && st->state != 'X' && pred(*st)) found.push_back(std::stoi(name));
  }
  return found;
}

inline std::vector<pid_t> childrenOf(pid_t parent) {
  return processesWhere([parent](const procStat& st) { return st.ppid == parent; });
}

// Every live process of the sessions sids, their leaders included.
inline std::vector<pid_t> sessionMembers(const std::vector<pid_t>& sids) {
  return processesWhere(
      [&sids](const procStat& st) { return std::find(sids.begin(), sids.end(), st.session) != sids.end(); });
}

// Polls pred every 10 ms until it holds or the time-out passes.
template <class Pred>
::testing::AssertionResult eventually(Pred pred, const std::string& what,
                                      bridgekit::Millis timeout = bridgekit::defaultTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return ::testing::AssertionFailure() << what;
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionSuccess();
}

// The sidecar's descriptors return to baseline.
inline ::testing::AssertionResult descriptorsBackTo(pid_t pid, int baseline) {
  int last = -1;
  auto r = eventually([&] { return (last = bridgekit::openDescriptorCount(pid)) <= baseline; },
                      "descriptors did not return to " + std::to_string(baseline));
  if (!r) r << " (now " << last << ")";
  return r;
}

}  // namespace reliability
