#include "bridge/wire.h"

#include <algorithm>
#include <cassert>
#include <climits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>

#include "unicode/unicode.h"

namespace bridge {

namespace pb = google::protobuf;

std::string findInvalidUTF8(const pb::Message& message, const pb::FieldDescriptor* checkedBefore) {
  const auto* reflection = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);  // only fields that are set
  for (const auto* field : fields) {
    if (field == checkedBefore) continue;
    if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        const int n = reflection->FieldSize(message, field);
        for (int i = 0; i < n; ++i) {
          std::string scratch;
          const auto& s = reflection->GetRepeatedStringReference(message, field, i, &scratch);
          if (!unicode::isValidUTF8(s)) return field->full_name();
        }
      } else {
        std::string scratch;
        if (!unicode::isValidUTF8(reflection->GetStringReference(message, field, &scratch))) return field->full_name();
      }
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        const int n = reflection->FieldSize(message, field);
        for (int i = 0; i < n; ++i) {
          auto bad = findInvalidUTF8(reflection->GetRepeatedMessage(message, field, i), checkedBefore);
          if (!bad.empty()) return bad;
        }
      } else {
        auto bad = findInvalidUTF8(reflection->GetMessage(message, field), checkedBefore);
        if (!bad.empty()) return bad;
      }
    }
  }
  return {};
}

namespace {

using pb::internal::WireFormatLite;

// One length-delimited field header: the tag and the length of what follows.
std::size_t headerSize(int field, std::size_t length) {
  return WireFormatLite::TagSize(field, WireFormatLite::TYPE_BYTES) +
         pb::io::CodedOutputStream::VarintSize32(static_cast<std::uint32_t>(length));
}

std::uint8_t* writeHeader(int field, std::size_t length, std::uint8_t* out) {
  out = WireFormatLite::WriteTagToArray(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, out);
  return pb::io::CodedOutputStream::WriteVarint32ToArray(static_cast<std::uint32_t>(length), out);
}

// The bridge envelope whose field `outer` holds a service envelope whose
// field `inner` holds message.
encoded encodeNested(const pb::Message& message, int outer, int inner,
                     const pb::FieldDescriptor* checkedBefore = nullptr) {
  if (auto bad = findInvalidUTF8(message, checkedBefore); !bad.empty())
    return {{}, process::error("string field contains invalid UTF-8: " + bad)};
  const std::size_t size = message.ByteSizeLong();
  const std::size_t middle = headerSize(inner, size) + size;
  const std::size_t total = headerSize(outer, middle) + middle;
  if (total > static_cast<std::size_t>(INT_MAX)) return {{}, process::error("message too large to encode")};
  encoded out;
  out.bytes.resize(total);
  auto* p = reinterpret_cast<std::uint8_t*>(out.bytes.data());
  p = writeHeader(outer, middle, p);
  p = writeHeader(inner, size, p);
  message.SerializeWithCachedSizesToArray(p);
  return out;
}

}  // namespace

encoded encodeSandboxRequest(const sandbox::v1::Request& request) {
  return encodeNested(request, bridge::v1::Envelope::kSandboxFieldNumber, sandbox::v1::Envelope::kRequestFieldNumber);
}

encoded encodeSandboxResponse(const sandbox::v1::Response& response) {
  return encodeNested(response, bridge::v1::Envelope::kSandboxFieldNumber, sandbox::v1::Envelope::kResponseFieldNumber);
}

encoded encodeSandboxResponse(sandbox::v1::Response&& response) {
  // Below this the copy costs less than the pieces.
  constexpr std::size_t movedPayload = 64 * 1024;
  if (response.payload_case() != sandbox::v1::Response::kReadFile || response.read_file().data().size() < movedPayload)
    return encodeSandboxResponse(response);
  if (auto bad = findInvalidUTF8(response); !bad.empty())
    return {{}, process::error("string field contains invalid UTF-8: " + bad)};

  // Fields in number order: id (1), then read_file (5) holding data (1)
  // and offset (2).
  encoded out;
  out.payload = std::move(*response.mutable_read_file()->mutable_data());
  response.mutable_read_file()->clear_data();
  response.read_file().SerializeToString(&out.tail);  // the offset
  const auto& id = response.id();
  const std::size_t idField = id.empty() ? 0 : headerSize(sandbox::v1::Response::kIdFieldNumber, id.size()) + id.size();
  const std::size_t readFile = headerSize(1, out.payload.size()) + out.payload.size() + out.tail.size();
  const std::size_t size = idField + headerSize(sandbox::v1::Response::kReadFileFieldNumber, readFile) + readFile;
  const std::size_t middle = headerSize(sandbox::v1::Envelope::kResponseFieldNumber, size) + size;
  const std::size_t total = headerSize(bridge::v1::Envelope::kSandboxFieldNumber, middle) + middle;
  if (total > static_cast<std::size_t>(INT_MAX)) return {{}, process::error("message too large to encode")};

  out.bytes.resize(total - out.payload.size() - out.tail.size());
  auto* p = reinterpret_cast<std::uint8_t*>(out.bytes.data());
  p = writeHeader(bridge::v1::Envelope::kSandboxFieldNumber, middle, p);
  p = writeHeader(sandbox::v1::Envelope::kResponseFieldNumber, size, p);
  if (!id.empty()) {
    p = writeHeader(sandbox::v1::Response::kIdFieldNumber, id.size(), p);
    p = std::copy(id.begin(), id.end(), p);
  }
  p = writeHeader(sandbox::v1::Response::kReadFileFieldNumber, readFile, p);
  p = writeHeader(1, out.payload.size(), p);
  assert(p == reinterpret_cast<std::uint8_t*>(out.bytes.data()) + out.bytes.size());
  return out;
}

encoded encodeTerminalResponse(const terminal::v1::Response& response) {
  // The output lines are made valid where they are rendered (every update
  // would otherwise walk them all again); the other fields come from
  // elsewhere and are checked here.
  static const auto* const output =
      terminal::v1::Response::descriptor()->FindFieldByNumber(terminal::v1::Response::kOutputFieldNumber);
  return encodeNested(response, bridge::v1::Envelope::kTerminalFieldNumber,
                      terminal::v1::Envelope::kResponseFieldNumber, output);
}

process::error decodeEnvelope(std::string_view bytes, bridge::v1::Envelope& out) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    return process::error("cannot parse envelope: message too large");
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return process::error("cannot parse envelope: malformed wire data or invalid UTF-8");
  return {};
}

namespace {

// Calls each(field, bytes) for every length-delimited field of message in
// the order they come, skipping fields of other wire types; stops where the
// data breaks off, after handing over the part of a field that came.
template <class Each>
void eachDelimitedField(std::string_view message, Each each) {
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(message.data()),
                              static_cast<int>(std::min<std::size_t>(message.size(), INT_MAX)));
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) return;
    if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::SkipField(&in, tag)) return;
      continue;
    }
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length)) return;
    const auto at = static_cast<std::size_t>(in.CurrentPosition());
    if (length > message.size() - at) {
      // Cut short: what there is of it may still hold the fields sought.
      each(WireFormatLite::GetTagFieldNumber(tag), message.substr(at));
      return;
    }
    each(WireFormatLite::GetTagFieldNumber(tag), message.substr(at, length));
    if (!in.Skip(static_cast<int>(length))) return;
  }
}

// A field read as bytes: kept when it is valid UTF-8, as a reply must carry it.
void keepText(std::string_view bytes, std::string& text, bool& readable) {
  readable = unicode::isValidUTF8(bytes);
  text = readable ? std::string(bytes) : std::string();
}

undecodedRequest freshRequest(undecodedRequest::service kind) {
  undecodedRequest r;
  r.kind = kind;
  return r;
}

}  // namespace

// Oneof members follow the decoder's rule: the later one wins, and a member
// seen again after another starts afresh; a message field seen twice
// merges, a text field seen twice keeps the later value.
undecodedRequest readUndecodedRequest(std::string_view bytes) {
  undecodedRequest out;
  using service = undecodedRequest::service;
  eachDelimitedField(bytes, [&](int field, std::string_view inner) {
    const service kind = field == bridge::v1::Envelope::kSandboxFieldNumber    ? service::sandbox
                         : field == bridge::v1::Envelope::kTerminalFieldNumber ? service::terminal
                                                                               : service::none;
    if (kind == service::none) return;
    if (kind != out.kind) out = freshRequest(kind);
    // Both services' envelopes hold the request in field 1 and a response
    // in field 2, one of the two.
    eachDelimitedField(inner, [&](int member, std::string_view request) {
      if (member != 1) {
        if (member == 2) out = freshRequest(kind);
        return;
      }
      eachDelimitedField(request, [&](int f, std::string_view value) {
        if (kind == service::sandbox && f == sandbox::v1::Request::kIdFieldNumber)
          keepText(value, out.id, out.idReadable);
        if (kind == service::terminal && f == terminal::v1::Request::kActionIdFieldNumber)
          keepText(value, out.id, out.idReadable);
        if (kind == service::terminal && f == terminal::v1::Request::kTerminalFieldNumber)
          keepText(value, out.terminal, out.terminalReadable);
      });
    });
  });
  return out;
}

void silenceProtobufLogging() {
  pb::SetLogHandler([](pb::LogLevel, const char*, int, const std::string&) {});
}

}  // namespace bridge
