// The processes a shell leaves in its session: its jobs and what they
// started, found by session id.
//
// A shell on its own terminal is the leader of a session whose id is its
// pid; every job it starts stays in that session (in a process group of its
// own) unless it calls setsid. So a closing terminal session reaches them
// all by that id, even once the shell itself is gone: the id stays taken
// while any member lives.
//
// Thread safety: pure functions of the system's process table.
#pragma once

#include <vector>

namespace terminal {

struct sessionProcess {
  int pid = 0;
  bool ignoresHangup = false;  // SIGHUP ignored, as nohup leaves it
};

// The live processes of session sid but sid itself; zombies are left out.
// Empty where the system does not tell (then only the shell is reached).
std::vector<sessionProcess> sessionProcesses(int sid);

}  // namespace terminal
