#include "process/log.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace process {
namespace {

struct logger {
  std::mutex mu;
  logWriter* writer = nullptr;
  bool microseconds = false;
  std::vector<const std::function<void(std::string_view)>*> observerFns;
};

logger& theLogger() {
  static logger* l = new logger;  // never destroyed: threads may log during exit
  return *l;
}

std::string prefix(bool microseconds) {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  if (!microseconds) return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void logLine(std::string_view message) {
  auto& l = theLogger();
  std::lock_guard lock(l.mu);
  std::string line = prefix(l.microseconds);
  line += message;
  if (line.back() != '\n') line += '\n';
  for (const auto* fn : l.observerFns) (*fn)(message);
  if (!writeAll(STDERR_FILENO, line)) return;
  if (l.writer) l.writer->Write(line);
}

void setLogDestination(logWriter* w, bool microseconds) {
  auto& l = theLogger();
  std::lock_guard lock(l.mu);
  l.writer = w;
  l.microseconds = microseconds;
}

LogObserver::LogObserver(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {
  auto& l = theLogger();
  std::lock_guard lock(l.mu);
  l.observerFns.push_back(&fn_);
}

LogObserver::~LogObserver() {
  auto& l = theLogger();
  std::lock_guard lock(l.mu);
  std::erase(l.observerFns, &fn_);
}

}  // namespace process
