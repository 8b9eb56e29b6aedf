// The processes a shell leaves in its session: its jobs and what they
// started, found by session id.
//
// A shell on its own terminal is the leader of a session whose id is its
// pid; every job it starts stays in that session (in a process group of its
// own) unless it calls setsid. So a closing terminal session reaches them
// all by that id, even once the shell itself is gone: the id stays taken
// while any member lives.
//
// Ending them is what a closing terminal does: SIGHUP (and SIGCONT, since a
// stopped job acts on SIGHUP only once continued), then, after a grace
// period, SIGKILL for what is still there but for the processes that ignore
// SIGHUP (nohup). Shutdown ends every session at once with one grace period
// for all, and one look at the process table per round for all of them.
//
// Thread safety: pure functions of the system's process table.
#pragma once

#include <chrono>
#include <span>
#include <vector>

namespace terminal {

struct sessionProcess {
  int pid = 0;
  int sid = 0;
  bool ignoresHangup = false;  // SIGHUP ignored, as nohup leaves it
};

// The live processes of the sessions sids but their leaders; zombies are
// left out. Empty where the system does not tell (then only the shells are
// reached).
std::vector<sessionProcess> sessionProcesses(std::span<const int> sids);

// Sends sig to every process sessionProcesses lists, except those that
// ignore SIGHUP when spareNohup; returns how many it reached. Signal 0 only
// counts them.
std::size_t signalSessions(std::span<const int> sids, int sig, bool spareNohup);

// SIGHUP and SIGCONT to every process of the sessions sids but their
// leaders; returns whether any was reached (then finishHangUp is due).
bool beginHangUp(std::span<const int> sids);
// Waits until the processes that do not ignore SIGHUP have ended, at most
// until deadline, then SIGKILL for those still there.
void finishHangUp(std::span<const int> sids, std::chrono::steady_clock::time_point deadline);

}  // namespace terminal
