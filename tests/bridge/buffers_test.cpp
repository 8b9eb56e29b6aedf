// The buffers on the message path: the read buffer grows with the bytes
// that arrive, and a large file reply is encoded around its data without
// copying it.
#include "bridge/string_buffer.h"
#include "bridge/wire.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

namespace bridge {
namespace {

// Regression: the buffer was resized to whatever a frame header declared,
// so a header claiming 64 GiB ended the process.
TEST(StringBuffer, GrowsByWhatArrivedNotByWhatIsDeclared) {
  std::string s;
  stringBuffer b(s);
  const std::size_t declared = std::size_t{64} << 30;
  auto offered = boost::asio::buffer_size(b.prepare(declared));
  EXPECT_LE(offered, 64u * 1024);
  std::size_t received = 0;
  for (int i = 0; i < 10; ++i) {
    offered = boost::asio::buffer_size(b.prepare(declared - received));
    EXPECT_LE(offered, std::max<std::size_t>(received, 64 * 1024));
    b.commit(offered);
    received += offered;
    EXPECT_LE(s.size(), 2 * received);
  }
  // A smaller request than what is free is served exactly.
  EXPECT_EQ(boost::asio::buffer_size(b.prepare(10)), 10u);
  b.finish();
  EXPECT_EQ(s.size(), received);
}

TEST(ReplyEncoding, AMovedReadReplyIsTheSameBytes) {
  for (const std::string id : {"", "id-7"}) {
    for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{5}, std::int64_t{1} << 40}) {
      sandbox::v1::Response reply;
      reply.set_id(id);
      std::string data(300 * 1024, '\0');
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
      reply.mutable_read_file()->set_data(data);
      reply.mutable_read_file()->set_offset(offset);
      bridge::v1::Envelope want;
      *want.mutable_sandbox()->mutable_response() = reply;

      const auto out = encodeSandboxResponse(std::move(reply));
      ASSERT_FALSE(out.err);
      EXPECT_EQ(out.payload.size(), data.size()) << "the data is moved, not copied";
      EXPECT_EQ(out.bytes + out.payload + out.tail, want.SerializeAsString()) << id << " " << offset;
      EXPECT_EQ(out.size(), want.ByteSizeLong());
    }
  }
}

TEST(ReplyEncoding, SmallAndOtherRepliesStayInOnePiece) {
  sandbox::v1::Response reply;
  reply.set_id("x");
  reply.mutable_read_file()->set_data("small");
  bridge::v1::Envelope want;
  *want.mutable_sandbox()->mutable_response() = reply;
  const auto out = encodeSandboxResponse(std::move(reply));
  EXPECT_EQ(out.bytes, want.SerializeAsString());
  EXPECT_TRUE(out.payload.empty());
  EXPECT_TRUE(out.tail.empty());

  sandbox::v1::Response bad;
  bad.set_id("\xff");
  bad.mutable_read_file()->set_data(std::string(100 * 1024, 'x'));
  EXPECT_TRUE(encodeSandboxResponse(std::move(bad)).err);
}

}  // namespace
}  // namespace bridge
