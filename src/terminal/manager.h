// The terminal manager: the registry of the sidecar's terminal sessions,
// keyed by name. It creates a session on first use, keeps at most 20
// (closing the oldest created before a 21st shell starts), steers a run
// away from a session busy with another command, replaces sessions by
// fresh shells on request, and closes sessions idle for more than two
// hours (checked every 300 s by its cleanup thread).
//
// Invariants: order holds exactly the registered names, each once, oldest
// first; a reset keeps a name's place. A session handed out by
// getOrCreateForRun is already marked running, so two runs that arrive
// together never share one; command execution clears the mark.
//
// Thread safety: every operation may be called from any thread. mu is held
// for the whole of each operation, including the starting and closing of
// shells; lock order is mu, then a session's own mutex.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process/clock.h"
#include "process/error.h"
#include "process/stop.h"
#include "process/thread_annotations.h"
#include "terminal/session.h"

namespace terminal {

inline constexpr std::size_t maxTerminals = 20;
inline constexpr std::chrono::seconds cleanupInterval{300};
inline constexpr std::chrono::seconds terminalInactiveTimeout{7200};

struct sessionLookup {
  std::shared_ptr<terminalSession> session;
  process::error err;
};

struct runLookup {
  std::shared_ptr<terminalSession> session;  // marked running
  std::string name;                          // the name used
  std::string info;                          // the switch text, or empty
  process::error err;
};

class terminalManager {
 public:
  // New shells start in defaultDir. Starts the cleanup thread, which waits
  // on clock.
  explicit terminalManager(std::string defaultDir, const process::clock& clock = process::systemClock(),
                           sessionTimings timings = {});
  // Close() if it has not run.
  ~terminalManager();
  terminalManager(const terminalManager&) = delete;
  terminalManager& operator=(const terminalManager&) = delete;

  // The session registered under name, created if there is none.
  sessionLookup getOrCreate(const std::string& name);
  // The session a run of name goes to: name itself unless it is running a
  // command, else the next free name of its numbered series. The session is
  // returned marked running: the caller must run the command (which clears
  // the mark when it ends) or clear it itself.
  runLookup getOrCreateForRun(const std::string& name);
  // A fresh shell in place of the registered one; nothing for a name that
  // is not registered.
  process::error reset(const std::string& name);
  void resetAll();
  // Stops the cleanup thread and closes every session (each shell killed
  // and reaped). Later calls do nothing.
  void Close();

  // One idle check now; the cleanup thread runs it every 300 s.
  void cleanupInactive();
  // The registered names, oldest first.
  std::vector<std::string> names() const;

 private:
  sessionLookup getOrCreateLocked(const std::string& name) REQUIRES(mu_);
  std::string findAvailableShellLocked(std::string_view id) const REQUIRES(mu_);
  void cleanupLoop();

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<terminalSession>> terminals_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);
  const std::string defaultDir_;
  const process::clock& clock_;
  const sessionTimings timings_;
  process::stopSource stopCleanup_;
  std::mutex closeMu_;         // serialises Close
  std::thread cleanupThread_;  // joined by Close: the end of the cleanup task
};

}  // namespace terminal
