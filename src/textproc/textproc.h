// Pure text functions that turn raw pseudo-terminal output into the lines
// the bridge sees, and guard what is typed into a shell. Nothing here locks
// or fails, and nothing keeps state but a screenRenderer, which carries its
// screen from one call to the next; nothing depends on the rest of the
// sidecar but the unicode library (unicode/unicode.h) beneath it.
//
//   escape.h   the grammar of escape sequences
//   screen.h   the virtual screen renderer
//   filters.h  the escape-sequence filters
//   prompt.h   the prompt marker line: exit statuses, echo and prompt tidying
//   guard.h    the command guard, background rewriting, shell quoting, one-line
//              form of a command of several lines
//   lines.h    output lines and their cut to a token budget
//
// Thread safety: every function may be called from any thread at once; a
// screenRenderer belongs to one thread at a time.
#pragma once

#include "textproc/escape.h"
#include "textproc/filters.h"
#include "textproc/guard.h"
#include "textproc/lines.h"
#include "textproc/prompt.h"
#include "textproc/screen.h"
