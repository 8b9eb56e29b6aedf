// A dynamic buffer (Asio's DynamicBuffer_v1) that reads a WebSocket message
// straight into a std::string.
//
// Asio's own dynamic_string_buffer resizes the string on every prepare and
// shrinks it on every commit; Beast prepares the whole rest of a frame before
// each read, so a large message costs a memset of the remaining frame on every
// read: quadratic in the message size. This one grows the string
// geometrically and zero-fills each byte at most once; finish() trims it to
// the bytes received.
//
// Growth follows the bytes that arrived, never the size a frame header
// declares: prepare(n) offers at most as many bytes as the buffer already
// holds (at least 64 KiB), so a header that claims gigabytes costs nothing
// until the data comes. Beast reads into whatever prepare() offers and asks
// again for the rest.
//
// Thread safety: one reader at a time, like the string it fills.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/buffer.hpp>

namespace bridge {

class stringBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  explicit stringBuffer(std::string& s) : s_(&s) { s_->clear(); }

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return s_->max_size(); }
  std::size_t capacity() const { return s_->size(); }
  const_buffers_type data() const { return {s_->data(), size_}; }

  mutable_buffers_type prepare(std::size_t n) {
    const std::size_t offered = std::min(n, std::max(size_, minGrowth));
    if (s_->size() - size_ < offered) s_->resize(size_ + offered);
    return {s_->data() + size_, std::min(n, s_->size() - size_)};
  }
  void commit(std::size_t n) { size_ += std::min(n, s_->size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    std::memmove(s_->data(), s_->data() + n, size_ - n);
    size_ -= n;
  }

  // Leaves the string holding exactly the bytes received.
  void finish() { s_->resize(size_); }

 private:
  static constexpr std::size_t minGrowth = 64 * 1024;

  std::string* s_;
  std::size_t size_ = 0;
};

}  // namespace bridge
