// The sandbox file service: confined access to the shared folder.
//
//   folder.h     the shared folder, opened once at start-up
//   resolve.h    resolveEntry, openEntry: a request path to what it names
//                inside the folder, as descriptors
//   beneath.h    opening beneath the folder's descriptor (one file a platform)
//   error.h      fileError, errInvalidPath, toSandboxError, errorResponse
//   file_info.h  toFileInfo and the mode word
//   handlers.h   the nine file operations (stat ... truncate)
//   io.h         owned descriptors, positioned reads and writes
//   requests.h   handleRequest: the entry of every file request
//
// Invariants: a handler touches only what resolveEntry or openEntry reached
// beneath the root it was given, through descriptors, never by a path
// again; every failure leaves as an error payload with an errno-style code;
// no state outlives a request, and nothing is logged but the one note that
// listings leave out names that are not UTF-8.
//
// Thread safety: stateless; every function may be called from any thread at
// once.
#pragma once

#include "sandbox/error.h"
#include "sandbox/file_info.h"
#include "sandbox/folder.h"
#include "sandbox/handlers.h"
#include "sandbox/io.h"
#include "sandbox/requests.h"
#include "sandbox/resolve.h"
