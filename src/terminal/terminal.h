// Terminal sessions: persistent named shells on pseudo-terminals.
//
//   shell.h         which shell starts, with which arguments and environment
//   shell_files.h   a shell's private folder: start-up files, command files
//   pty.h           the pseudo-terminal handle and startPTY
//   jobs.h          the processes a shell leaves in its session
//   output_queue.h  the bounded, closable queue of output chunks
//   history.h       a session's history of commands and their output
//   session.h       a session: its output pump, waiter, history and drains
//   manager.h       the registry of sessions: creation, limits, busy switch,
//                   reset and idle cleanup
//   send.h          the function that delivers a response to the bridge
//   response.h      the response vocabulary, the builder and the error reply
//   exec.h          command execution: a run streamed as updates to its finish
//   exec_output.h   a run's state, its rendering chain and update responses
//   background_log.h  the log file of a background command
//   typed_input.h   the text of typed input: its backslash escapes decoded,
//                   the control character of a letter
//   actions.h       typed lines, keys and control characters; kill
//   requests.h      handleTerminalRequest: the entry of every terminal request;
//                   the history view
//
// Every shell is started with the managed prompt, so that each command's end
// shows as a prompt line carrying its exit status. The manager owns the
// sessions; a session owns its shell, handle, queue and history. Lock order:
// the manager's mutex, then a session's. Every descriptor is close-on-exec
// and no shell outlives the manager's Close().
//
// Thread safety: see each header; every public operation may be called from
// any thread. A session's pump and waiter, the manager's clean-up thread and
// the request workers that use them: docs/ARCHITECTURE.md.
#pragma once

#include "terminal/actions.h"
#include "terminal/background_log.h"
#include "terminal/exec.h"
#include "terminal/exec_output.h"
#include "terminal/history.h"
#include "terminal/manager.h"
#include "terminal/output_queue.h"
#include "terminal/pty.h"
#include "terminal/requests.h"
#include "terminal/response.h"
#include "terminal/send.h"
#include "terminal/session.h"
#include "terminal/shell.h"
#include "terminal/typed_input.h"
