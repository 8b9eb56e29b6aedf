// The wire format: one bridge.v1.Envelope per WebSocket message, wrapping a
// sandbox or terminal message. This is the one place that wraps, encodes and
// decodes envelopes.
//
// Every string field must hold valid UTF-8, both ways. Decoding enforces it;
// the protobuf runtime only logs on encoding, so encodeEnvelope checks every
// string field first and fails before any byte is produced.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "bridge/v1/bridge.pb.h"
#include "process/error.h"

namespace bridge {

bridge::v1::Envelope wrapSandboxRequest(sandbox::v1::Request request);
bridge::v1::Envelope wrapSandboxResponse(sandbox::v1::Response response);
bridge::v1::Envelope wrapTerminalResponse(terminal::v1::Response response);
bridge::v1::Envelope wrapTerminalRequest(terminal::v1::Request request);

struct encoded {
  std::string bytes;
  process::Error err;
};

// Serialises in field-number order; fails when a string field is not UTF-8.
encoded encodeEnvelope(const bridge::v1::Envelope& envelope);

// Parses bytes; fails on malformed wire data and on invalid UTF-8.
process::Error decodeEnvelope(std::string_view bytes, bridge::v1::Envelope& out);

// The first string field (depth first) that is not valid UTF-8, as its full
// field name; empty when every string is valid.
std::string findInvalidUTF8(const google::protobuf::Message& message);

// Protobuf's own diagnostics would bypass the sidecar's logger; failures are
// reported as values instead.
void silenceProtobufLogging();

}  // namespace bridge
