// The connection to the bridge: the wire envelopes, the WebSocket client, and
// the sidecar record with its connection loop, read loop, dispatch and single
// write path.
//
//   wire.h          wrapping, encoding (with the UTF-8 check) and decoding of envelopes
//   connection.h    the connection and dialer interfaces; the WebSocket dialer
//   proxy.h         proxy selection from the environment
//   trust_store.h   the certificates a wss dial trusts
//   string_buffer.h a read buffer that is a std::string
//   sidecar.h       the sidecar record, runWithReconnect, readLoop, the send path
//   request_pool.h  the elastic pools of request workers
//   batch.h         stats served in batches, with the watch over a hanging one
//   reply_budget.h  the one memory budget of replies and requests
//
// Thread safety: see each header; the threads of the whole sidecar, and how
// requests and replies cross between them: docs/ARCHITECTURE.md.
#pragma once

#include "bridge/connection.h"
#include "bridge/proxy.h"
#include "bridge/sidecar.h"
#include "bridge/wire.h"
