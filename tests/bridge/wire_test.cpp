/*
 * Tests the bridge's wire helpers against the protobuf runtime: the hand-written encoders must
 * emit exactly what serializing the nested bridge::v1::Envelope gives, and decodeEnvelope must
 * parse it back. Invalid UTF-8 is refused on encode, reported by findInvalidUTF8 by full field
 * name, and refused on decode. readUndecodedRequest still recovers a request's service, id and
 * terminal name from bytes that fail to decode. Invalid input is built by patching serialized
 * bytes, since the runtime will not encode it.
 */
#include "bridge/wire.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

// The encoders write exactly the bytes of the nested envelopes.
TEST(Wire, EncodesAsTheNestedEnvelopes) {
  sandbox::v1::Request request;
  request.set_id("1");
  request.mutable_mount()->set_folder_name("site");
  bridge::v1::Envelope withRequest;
  *withRequest.mutable_sandbox()->mutable_request() = request;
  EXPECT_EQ(encodeSandboxRequest(request).bytes, withRequest.SerializeAsString());

  sandbox::v1::Response reply;
  reply.set_id("abc");
  reply.mutable_read_file()->set_data(std::string(300, 'x'));  // lengths past one varint byte
  reply.mutable_read_file()->set_offset(7);
  bridge::v1::Envelope withReply;
  *withReply.mutable_sandbox()->mutable_response() = reply;
  EXPECT_EQ(encodeSandboxResponse(reply).bytes, withReply.SerializeAsString());

  terminal::v1::Response update;
  update.set_type("update");
  for (int i = 0; i < 2000; ++i) update.add_output("line " + std::to_string(i));
  bridge::v1::Envelope withUpdate;
  *withUpdate.mutable_terminal()->mutable_response() = update;
  const auto encoded = encodeTerminalResponse(update);
  // The result carries err beside bytes; err is checked first, so a failed encode fails here and
  // not as a byte mismatch.
  ASSERT_FALSE(encoded.err);
  EXPECT_EQ(encoded.bytes, withUpdate.SerializeAsString());

  bridge::v1::Envelope decoded;
  ASSERT_FALSE(decodeEnvelope(encoded.bytes, decoded));
  // Decoding the encoder's own output must give back all 2000 lines of the repeated field.
  EXPECT_EQ(decoded.terminal().response().output_size(), 2000);
}

TEST(Wire, EmptyMessageIsAnEmptyEnvelope) {
  bridge::v1::Envelope decoded;
  // Zero bytes are a valid protobuf message with no fields, so decoding succeeds and leaves the
  // oneof unset.
  ASSERT_FALSE(decodeEnvelope("", decoded));
  EXPECT_EQ(decoded.msg_case(), bridge::v1::Envelope::MSG_NOT_SET);
}

// Every string is checked, except a terminal response's output lines, which
// the terminal service makes valid where it renders them.
TEST(Wire, EncodingRefusesInvalidUTF8InEveryFieldItChecks) {
  terminal::v1::Response r;
  r.set_type("update");
  r.add_output("fine");
  r.set_result("bad \xff byte");
  const auto encoded = encodeTerminalResponse(r);
  ASSERT_TRUE(encoded.err);
  // A refused encode yields no bytes at all, not a partial message.
  EXPECT_TRUE(encoded.bytes.empty());
  EXPECT_NE(encoded.err.message().find("terminal.v1.Response.result"), std::string::npos) << encoded.err.message();
  EXPECT_EQ(findInvalidUTF8(r), "terminal.v1.Response.result");

  terminal::v1::Response lines;
  lines.add_output("bad \xff byte");
  EXPECT_EQ(findInvalidUTF8(lines), "terminal.v1.Response.output");
  // Passing the output field's descriptor as the second argument leaves that field out of the
  // check, so the same message then reports nothing.
  EXPECT_EQ(findInvalidUTF8(lines, terminal::v1::Response::descriptor()->FindFieldByName("output")), "");

  sandbox::v1::Response listing;
  listing.mutable_read_dir()->add_entries()->set_name("\xc3");
  EXPECT_TRUE(encodeSandboxResponse(listing).err);

  sandbox::v1::Response data;  // bytes fields may hold anything
  data.mutable_read_file()->set_data("\xff\xfe");
  EXPECT_FALSE(encodeSandboxResponse(data).err);
}

TEST(Wire, DecodingRefusesInvalidUTF8AndGarbage) {
  // A sandbox request whose id holds 0xff, encoded by hand: the runtime would refuse to.
  const std::string badId = std::string("\x0a\x05\x0a\x03\x0a\x01\xff", 7);
  bridge::v1::Envelope decoded;
  EXPECT_TRUE(decodeEnvelope(badId, decoded));
  // Bytes that do not parse as an envelope give an error as well.
  EXPECT_TRUE(decodeEnvelope("\xff\xff\xff\xff", decoded));
}

// The encoded bytes with the text `placeholder` replaced by `bytes` of the
// same length: the runtime refuses to encode invalid UTF-8 itself.
std::string patched(std::string wire, const std::string& placeholder, const std::string& bytes) {
  // Replacing with bytes of the same length keeps every length prefix in the message correct; when
  // the placeholder is missing the test fails and the wire comes back unchanged.
  const auto at = wire.find(placeholder);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(placeholder.size(), bytes.size());
  return at == std::string::npos ? wire : wire.replace(at, bytes.size(), bytes);
}

TEST(Wire, UndecodedRequestsKeepWhatNamesTheirReply) {
  using service = undecodedRequest::service;
  bridge::v1::Envelope stat;
  stat.mutable_sandbox()->mutable_request()->set_id("id-1");
  stat.mutable_sandbox()->mutable_request()->mutable_stat()->set_path("PATH");
  const auto statBytes = stat.SerializeAsString();
  bridge::v1::Envelope run;
  auto* command = run.mutable_terminal()->mutable_request();
  command->set_type("command");
  command->set_terminal(" build ");
  command->set_action_id("act-1");
  command->set_command("CMD");
  const auto runBytes = run.SerializeAsString();
  bridge::v1::Envelope reply;
  reply.mutable_sandbox()->mutable_response()->set_id("id-2");

  // The cases show that a bad field after the id, or a cut-off tail, still leaves the id readable,
  // while a bad session name loses only the terminal name and a bad id loses the id.
  struct {
    const char* name;
    std::string bytes;
    service kind;
    std::string id;  // empty: not readable
    std::string terminal;
  } const cases[] = {
      {"a path that is not UTF-8", patched(statBytes, "PATH", "P\xff\xfeH"), service::sandbox, "id-1", ""},
      {"an id that is not UTF-8", patched(statBytes, "id-1", "id\xc0\x80"), service::sandbox, "", ""},
      {"cut short after the id", statBytes.substr(0, statBytes.size() - 3), service::sandbox, "id-1", ""},
      {"a command that is not UTF-8", patched(runBytes, "CMD", "\xed\xa0\x80"), service::terminal, "act-1", " build "},
      {"a session name that is not UTF-8", patched(runBytes, " build ", " bu\xffld "), service::terminal, "act-1", ""},
      {"a reply, not a request", reply.SerializeAsString(), service::sandbox, "", ""},
      {"the later service wins", statBytes + runBytes, service::terminal, "act-1", " build "},
      {"garbage", "\xff\xff\xff\xff garbage", service::none, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = readUndecodedRequest(c.bytes);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.idReadable, !c.id.empty());
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.terminal, c.terminal);
  }
}

TEST(Wire, LaterOneofMemberWins) {
  bridge::v1::Envelope a, b;
  a.mutable_sandbox();
  b.mutable_terminal();
  bridge::v1::Envelope decoded;
  // Two serialized messages back to back parse as one merged message, and in a oneof the member
  // read last replaces the earlier one.
  ASSERT_FALSE(decodeEnvelope(a.SerializeAsString() + b.SerializeAsString(), decoded));
  EXPECT_EQ(decoded.msg_case(), bridge::v1::Envelope::kTerminal);
}

TEST(Wire, TerminalResponseNeverCarriesFields4And8) {
  terminal::v1::Response r;
  r.set_type("finish");
  r.set_terminal("shell");
  const auto bytes = encodeTerminalResponse(r).bytes;
  bridge::v1::Envelope decoded;
  ASSERT_FALSE(decodeEnvelope(bytes, decoded));
  const auto& inner = decoded.terminal().response();
  // The encoder emits neither field, so after decoding mcp_payload is absent and sub_command_index
  // reads as zero.
  EXPECT_FALSE(inner.has_mcp_payload());
  EXPECT_EQ(inner.sub_command_index(), 0);
}

}  // namespace
}  // namespace bridge
