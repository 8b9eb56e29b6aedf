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
  ASSERT_FALSE(encoded.err);
  EXPECT_EQ(encoded.bytes, withUpdate.SerializeAsString());

  bridge::v1::Envelope decoded;
  ASSERT_FALSE(decodeEnvelope(encoded.bytes, decoded));
  EXPECT_EQ(decoded.terminal().response().output_size(), 2000);
}

TEST(Wire, EmptyMessageIsAnEmptyEnvelope) {
  bridge::v1::Envelope decoded;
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
  EXPECT_TRUE(encoded.bytes.empty());
  EXPECT_NE(encoded.err.message().find("terminal.v1.Response.result"), std::string::npos) << encoded.err.message();
  EXPECT_EQ(findInvalidUTF8(r), "terminal.v1.Response.result");

  terminal::v1::Response lines;
  lines.add_output("bad \xff byte");
  EXPECT_EQ(findInvalidUTF8(lines), "terminal.v1.Response.output");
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
  EXPECT_TRUE(decodeEnvelope("\xff\xff\xff\xff", decoded));
}

TEST(Wire, LaterOneofMemberWins) {
  bridge::v1::Envelope a, b;
  a.mutable_sandbox();
  b.mutable_terminal();
  bridge::v1::Envelope decoded;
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
  EXPECT_FALSE(inner.has_mcp_payload());
  EXPECT_EQ(inner.sub_command_index(), 0);
}

}  // namespace
}  // namespace bridge
