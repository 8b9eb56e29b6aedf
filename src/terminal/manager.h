// The terminal manager: the registry of the sidecar's terminal sessions,
// keyed by name. It creates a session on first use and keeps at most 20:
// a 21st name closes the least recently used session that runs no command,
// and is refused while all twenty run one, so that no command is ever
// killed to make room. It steers a run away from a session busy with
// another command, to a session of its own (never one the bridge named
// itself, whose directory and variables are the bridge's), replaces
// sessions by fresh shells on request, and closes sessions idle for more
// than two hours (checked every 300 s by its cleanup thread).
//
// Invariants: order holds exactly the registered names, each once, oldest
// first; a reset keeps a name's place. A session handed out by
// getOrCreateForRun is already marked running, so two runs that arrive
// together never share one; command execution clears the mark. A name is
// the bridge's once a request has named it; a session that only the busy
// switch has used is not.
//
// Thread safety: every operation may be called from any thread. mu is held
// for the whole of each operation, including the starting and closing of
// shells; lock order is mu, then a session's own mutex.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process/clock.h"
#include "process/error.h"
#include "process/mutex.h"
#include "process/stop.h"
#include "terminal/session.h"

namespace terminal {

inline constexpr std::size_t maxTerminals = 20;
inline constexpr std::chrono::seconds cleanupInterval{300};
inline constexpr std::chrono::seconds terminalInactiveTimeout{7200};

// Why a new name is refused while every registered session runs a command.
inline constexpr std::string_view allTerminalsBusy = "all 20 terminals are busy running commands";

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

  // The session registered under name, created if there is none; the
  // bridge named it. Creating a 21st fails with allTerminalsBusy while every
  // registered session runs a command.
  sessionLookup getOrCreate(const std::string& name);
  // The session a run of name goes to: name itself unless it is running a
  // command, else the first name of its numbered series that is free: not
  // registered, or registered by an earlier switch and idle (a shell of
  // those that has exited is replaced by a fresh one). The session is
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
  struct registered {
    std::shared_ptr<terminalSession> session;
    bool named = false;  // a request named it, not only the busy switch
  };

  sessionLookup getOrCreateLocked(const std::string& name, bool named) REQUIRES(mu_);
  sessionLookup switchTargetLocked(const std::string& name) REQUIRES(mu_);
  process::error makeRoomLocked() REQUIRES(mu_);
  std::string findAvailableShellLocked(std::string_view id) const REQUIRES(mu_);
  void closeAllLocked() REQUIRES(mu_);
  void cleanupLoop();

  mutable process::mutex mu_;
  std::map<std::string, registered> terminals_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);
  const std::string defaultDir_;
  const process::clock& clock_;
  const sessionTimings timings_;
  process::stopSource stopCleanup_;
  process::mutex closeMu_;     // serialises Close
  std::thread cleanupThread_;  // joined by Close: the end of the cleanup task
};

}  // namespace terminal
