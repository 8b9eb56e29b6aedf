// What a process has used so far, from /proc (Linux only): its CPU time and
// its resident memory, for the benchmarks that compare the sidecar's with
// a peer's.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace bench {

// User and system CPU seconds of pid so far; -1 where /proc is missing.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto afterName = stat.rfind(')');  // the name may hold blanks
  if (afterName == std::string::npos) return -1;
  std::istringstream fields(stat.substr(afterName + 2));
  std::string field;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i < 14; ++i) fields >> field;
  long utime = 0;
  long stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm..." field of /proc/pid/status (VmRSS, VmHWM) in MiB; -1 where
// there is none.
inline double memoryMiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    return std::stod(line.substr(field.size() + 1)) / 1024.0;  // the value is in kB
  }
  return -1;
}

}  // namespace bench
