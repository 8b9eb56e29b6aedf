#include "terminal/manager.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "process/decimal.h"
#include "process/fatal.h"
#include "process/format.h"
#include "process/log.h"
#include "process/memory.h"
#include "unicode/unicode.h"

namespace terminal {
namespace {

constexpr int busyNameSteps = 40;

}  // namespace

terminalManager::terminalManager(std::string defaultDir, const process::clock& clock, sessionTimings timings)
    : defaultDir_(std::move(defaultDir)), clock_(clock), timings_(timings) {
  cleanupThread_ = process::startThreadOrDie("the terminal cleanup thread", [this] { cleanupLoop(); });
}

terminalManager::~terminalManager() { Close(); }

sessionLookup terminalManager::getOrCreate(const std::string& name) {
  process::lockGuard lock(mu_);
  return getOrCreateLocked(name, true);
}

sessionLookup terminalManager::getOrCreateLocked(const std::string& name, bool named) {
  if (auto it = terminals_.find(name); it != terminals_.end()) {
    it->second.named = it->second.named || named;
    return {it->second.session, {}};
  }
  // Room is made before the new shell starts, so no 21st shell ever runs.
  if (auto err = makeRoomLocked()) return {nullptr, err};
  auto created = newTerminalSession(name, defaultDir_, clock_, timings_);
  if (created.err) return {nullptr, created.err};
  terminals_[name] = {created.session, named};
  order_.push_back(name);
  return {std::move(created.session), {}};
}

// The session to close for a new one is the least recently used of those
// that run no command (the first created among equals); a running command
// is never ended to make room.
process::error terminalManager::makeRoomLocked() {
  if (terminals_.size() < maxTerminals) return {};
  const std::string* victim = nullptr;
  process::timePoint oldest{};
  for (const auto& name : order_) {
    const auto& session = terminals_.at(name).session;
    if (session->isRunning()) continue;
    const auto used = session->lastAccess();
    if (victim == nullptr || used < oldest) {
      victim = &name;
      oldest = used;
    }
  }
  if (victim == nullptr) return process::error(std::string(allTerminalsBusy));
  const std::string name = *victim;
  terminals_.at(name).session->close();
  terminals_.erase(name);
  std::erase(order_, name);
  return {};
}

// A switched run goes to a session the switch made; one whose shell has
// exited is replaced in its place, as a reset would.
sessionLookup terminalManager::switchTargetLocked(const std::string& name) {
  const auto it = terminals_.find(name);
  if (it == terminals_.end() || !it->second.session->hasExited()) return getOrCreateLocked(name, false);
  it->second.session->close();
  auto created = newTerminalSession(name, defaultDir_, clock_, timings_);
  if (created.err) return {nullptr, created.err};
  it->second.session = created.session;
  return {std::move(created.session), {}};
}

// The requested name serves when it runs nothing; an alternative only when
// it is not registered, or is an idle session of the switch's own: one the
// bridge named keeps its directory and variables to itself.
std::string terminalManager::findAvailableShellLocked(std::string_view id) const {
  std::string candidate(unicode::trimSpace(id));
  if (candidate.empty()) candidate = "shell";
  std::string base = candidate;
  std::int64_t counter = 0;
  if (const auto dash = candidate.rfind('-'); dash != std::string::npos) {
    const auto suffix = std::string_view(candidate).substr(dash + 1);
    if (const auto n = process::parseDecimal<std::int64_t>(suffix, process::plusSign::allowed)) {
      base = candidate.substr(0, dash);
      counter = *n;
    }
  }
  for (int step = 0; step < busyNameSteps; ++step) {
    const auto it = terminals_.find(candidate);
    if (it == terminals_.end()) return candidate;
    if (!it->second.session->isRunning() && (step == 0 || !it->second.named)) return candidate;
    // Wraps like the two's complement counter it is, never undefined.
    counter = static_cast<std::int64_t>(static_cast<std::uint64_t>(counter) + 1);
    candidate = fmt::format("{}-{}", base, counter);
  }
  return candidate;
}

runLookup terminalManager::getOrCreateForRun(const std::string& name) {
  process::lockGuard lock(mu_);
  auto available = findAvailableShellLocked(name);
  std::string info;
  if (available != name)
    info = fmt::format("---\n[INFO] Shell session '{}' busy with running commands. Switched to session '{}'.\n---",
                       name, available);
  auto found = available == name ? getOrCreateLocked(available, true) : switchTargetLocked(available);
  if (found.err) return {nullptr, std::move(available), {}, std::move(found.err)};
  // Marked busy before mu is released: a second run arriving now is steered
  // to another session instead of sharing this one.
  found.session->setRunning(true);
  return {std::move(found.session), std::move(available), std::move(info), {}};
}

process::error terminalManager::reset(const std::string& name) {
  process::uniqueLock lock(mu_);
  const auto it = terminals_.find(name);
  if (it == terminals_.end()) return {};
  it->second.session->close();
  auto created = newTerminalSession(name, defaultDir_, clock_, timings_);
  if (created.err) return created.err;
  it->second.session = std::move(created.session);
  lock.unlock();
  process::releaseFreeMemory();  // what the old session held
  return {};
}

void terminalManager::resetAll() {
  process::uniqueLock lock(mu_);
  closeAllLocked();
  for (auto& [name, entry] : terminals_) {
    auto created = newTerminalSession(name, defaultDir_, clock_, timings_);
    if (created.err) {
      process::logf("reset terminal {} failed: {}", process::logText(name), created.err.message());
      continue;
    }
    entry.session = std::move(created.session);
  }
  lock.unlock();
  process::releaseFreeMemory();
}

// Every session at once: one grace period for all their jobs.
void terminalManager::closeAllLocked() {
  std::vector<terminalSession*> sessions;
  sessions.reserve(terminals_.size());
  for (auto& [name, entry] : terminals_) sessions.push_back(entry.session.get());
  closeSessions(sessions);
}

void terminalManager::Close() {
  process::lockGuard closing(closeMu_);
  stopCleanup_.requestStop();
  if (cleanupThread_.joinable()) cleanupThread_.join();
  process::uniqueLock lock(mu_);
  closeAllLocked();
  terminals_.clear();
  order_.clear();
  lock.unlock();
  process::releaseFreeMemory();
}

void terminalManager::cleanupLoop() {
  const auto stop = stopCleanup_.token();
  while (!clock_.sleepFor(cleanupInterval, stop)) {
    try {
      cleanupInactive();
    } catch (const std::exception& e) {
      process::logf("terminal cleanup failed: {}", e.what());
    }
  }
}

void terminalManager::cleanupInactive() {
  process::uniqueLock lock(mu_);
  const auto now = clock_.now();
  std::set<std::string> removed;
  for (auto it = terminals_.begin(); it != terminals_.end();) {
    auto& session = it->second.session;
    if (session->isRunning()) {
      ++it;
      continue;
    }
    const auto idle = now - session->lastAccess();
    if (idle <= terminalInactiveTimeout) {
      ++it;
      continue;
    }
    process::logf("cleaning up inactive terminal: {} (idle {})", process::logText(it->first),
                  process::formatDuration(idle));
    session->close();
    removed.insert(it->first);
    it = terminals_.erase(it);
  }
  if (removed.empty()) return;
  std::erase_if(order_, [&](const std::string& n) { return removed.count(n) != 0; });
  lock.unlock();
  process::releaseFreeMemory();
}

std::vector<std::string> terminalManager::names() const {
  process::lockGuard lock(mu_);
  return order_;
}

}  // namespace terminal
