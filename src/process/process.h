// The process layer: what every other part of the sidecar stands on.
//
//   cmdline.h      the command line and its usage summary
//   log.h          the process-wide line logger
//   log_files.h    the daily log file with its cap, set-aside copy and sweep
//   format.h       durations ("20m0s") and quoted strings (%q) for log lines
//   error.h        failures as values
//   fatal.h        log and abort, for what cannot fail after start-up
//   fd.h           owned descriptors, directory streams and wake pipes
//   decimal.h      decimal integers from text
//   memory.h       the allocator tuned, and free memory given back to the system
//   stop.h         the stop signal: a cancellation flag with callbacks
//   signals.h      SIGINT and SIGTERM turned into the stop signal
//   clock.h        monotonic time behind an interface (tests drive it)
//   thread_annotations.h  which mutex guards which fields (checked by clang)
//   mutex.h        the mutex, locks and condition variable those annotations name
//   path.h         lexical path rules and the announced folder name
//   random.h       bytes from the system's random source
//   parentwatch.h  exit when the parent process is gone
//   wsurl.h        normalisation of the bridge address
//   version.h      the version and the commit the binary was built from
//
// Thread safety: see each header. The threads this layer starts (the
// signal reader, the standard-error writer, the parent watch) among the
// sidecar's others: docs/ARCHITECTURE.md.
#pragma once

#include "process/clock.h"
#include "process/cmdline.h"
#include "process/decimal.h"
#include "process/error.h"
#include "process/fatal.h"
#include "process/fd.h"
#include "process/format.h"
#include "process/log.h"
#include "process/log_files.h"
#include "process/memory.h"
#include "process/parentwatch.h"
#include "process/path.h"
#include "process/random.h"
#include "process/signals.h"
#include "process/stop.h"
#include "process/version.h"
#include "process/wsurl.h"
