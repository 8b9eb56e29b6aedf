#include "bridge/wire.h"

#include <climits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include "textproc/unicode.h"

namespace bridge {

namespace pb = google::protobuf;

bridge::v1::Envelope wrapSandboxRequest(sandbox::v1::Request request) {
  bridge::v1::Envelope env;
  *env.mutable_sandbox()->mutable_request() = std::move(request);
  return env;
}

bridge::v1::Envelope wrapSandboxResponse(sandbox::v1::Response response) {
  bridge::v1::Envelope env;
  *env.mutable_sandbox()->mutable_response() = std::move(response);
  return env;
}

bridge::v1::Envelope wrapTerminalResponse(terminal::v1::Response response) {
  bridge::v1::Envelope env;
  *env.mutable_terminal()->mutable_response() = std::move(response);
  return env;
}

bridge::v1::Envelope wrapTerminalRequest(terminal::v1::Request request) {
  bridge::v1::Envelope env;
  *env.mutable_terminal()->mutable_request() = std::move(request);
  return env;
}

std::string findInvalidUTF8(const pb::Message& message) {
  const auto* reflection = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);  // only fields that are set
  for (const auto* field : fields) {
    if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        const int n = reflection->FieldSize(message, field);
        for (int i = 0; i < n; ++i) {
          std::string scratch;
          const auto& s = reflection->GetRepeatedStringReference(message, field, i, &scratch);
          if (!textproc::isValidUTF8(s)) return field->full_name();
        }
      } else {
        std::string scratch;
        if (!textproc::isValidUTF8(reflection->GetStringReference(message, field, &scratch)))
          return field->full_name();
      }
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        const int n = reflection->FieldSize(message, field);
        for (int i = 0; i < n; ++i) {
          auto bad = findInvalidUTF8(reflection->GetRepeatedMessage(message, field, i));
          if (!bad.empty()) return bad;
        }
      } else {
        auto bad = findInvalidUTF8(reflection->GetMessage(message, field));
        if (!bad.empty()) return bad;
      }
    }
  }
  return {};
}

encoded encodeEnvelope(const bridge::v1::Envelope& envelope) {
  if (auto bad = findInvalidUTF8(envelope); !bad.empty())
    return {{}, process::Error("string field contains invalid UTF-8: " + bad)};
  encoded out;
  if (!envelope.SerializeToString(&out.bytes)) return {{}, process::Error("cannot encode envelope")};
  return out;
}

process::Error decodeEnvelope(std::string_view bytes, bridge::v1::Envelope& out) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    return process::Error("cannot parse envelope: message too large");
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return process::Error("cannot parse envelope: malformed wire data or invalid UTF-8");
  return {};
}

void silenceProtobufLogging() {
  pb::SetLogHandler([](pb::LogLevel, const char*, int, const std::string&) {});
}

}  // namespace bridge
