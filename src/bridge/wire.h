// The wire format: one bridge.v1.Envelope per WebSocket message, wrapping a
// sandbox or terminal message. This is the one place that wraps, encodes and
// decodes envelopes.
//
// The encoders write the envelope around the message directly: the bytes are
// those of the nested envelopes serialised in field order, without the
// message being copied into them first (an update can hold 256 KiB of lines,
// a read reply 64 MiB of data).
//
// Every string field must hold valid UTF-8, both ways. Decoding enforces it;
// the protobuf runtime only logs on encoding, so the encoders check every
// string field first and fail before any byte is produced. The one exception
// is the output lines of a terminal response: the terminal service makes
// them valid where it renders them, once, rather than here for every update
// that carries them again (see terminal/send.h).
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "bridge/v1/bridge.pb.h"
#include "process/error.h"

namespace bridge {

// An encoded envelope: bytes, or, for a reply that carries file data,
// bytes + payload + tail, the data moved out of the reply and sent in place
// between the other two without being copied.
struct encoded {
  encoded(std::string b = {}, process::error e = {}) : bytes(std::move(b)), err(std::move(e)) {}

  std::string bytes;
  process::error err;
  std::string payload;
  std::string tail;

  std::size_t size() const { return bytes.size() + payload.size() + tail.size(); }
};

// bridge.v1.Envelope.sandbox -> sandbox.v1.Envelope.request
encoded encodeSandboxRequest(const sandbox::v1::Request& request);
// bridge.v1.Envelope.sandbox -> sandbox.v1.Envelope.response
encoded encodeSandboxResponse(const sandbox::v1::Response& response);
// The same, taking the data of a large read_file reply out of response
// instead of copying it.
encoded encodeSandboxResponse(sandbox::v1::Response&& response);
// bridge.v1.Envelope.terminal -> terminal.v1.Envelope.response
encoded encodeTerminalResponse(const terminal::v1::Response& response);

// Parses bytes; fails on malformed wire data and on invalid UTF-8.
process::error decodeEnvelope(std::string_view bytes, bridge::v1::Envelope& out);

// What can still be read of a message that does not decode (malformed wire
// data, or a string field that is not valid UTF-8): whether it was a
// request, of which service, and what a reply to it must carry. The fields
// are read as bytes, so the one that broke the decoding does not hide the
// others; data cut short keeps what came before the cut.
struct undecodedRequest {
  enum class service { none, sandbox, terminal };
  service kind = service::none;
  // The sandbox request's id, or the terminal request's action_id; valid
  // UTF-8 when idReadable.
  std::string id;
  bool idReadable = false;
  // The terminal request's session name, as sent; valid UTF-8 when
  // terminalReadable.
  std::string terminal;
  bool terminalReadable = false;
};
undecodedRequest readUndecodedRequest(std::string_view bytes);

// The first string field (depth first) that is not valid UTF-8, as its full
// field name; empty when every string is valid. checkedBefore, when given,
// is a field whose strings the caller vouches for; it is skipped.
std::string findInvalidUTF8(const google::protobuf::Message& message,
                            const google::protobuf::FieldDescriptor* checkedBefore = nullptr);

// Protobuf's own diagnostics would bypass the sidecar's logger; failures are
// reported as values instead.
void silenceProtobufLogging();

}  // namespace bridge
