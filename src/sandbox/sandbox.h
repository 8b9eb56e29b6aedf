// The sandbox file service: confined access to the shared folder.
//
//   resolve.h    resolvePath: a request path to a local path inside the folder
//   error.h      fileError, errInvalidPath, toSandboxError, errorResponse
//   file_info.h  toFileInfo and the mode word
//   handlers.h   the nine file operations (stat ... truncate)
//   io.h         owned descriptors, positioned reads and writes
//
// Invariants: every path a handler touches came out of resolvePath for the
// root it was given; every failure leaves as an error payload with an
// errno-style code; nothing is logged and no state outlives a request.
//
// Thread safety: stateless; every function may be called from any thread at
// once.
#pragma once

#include "sandbox/error.h"
#include "sandbox/file_info.h"
#include "sandbox/handlers.h"
#include "sandbox/io.h"
#include "sandbox/resolve.h"
