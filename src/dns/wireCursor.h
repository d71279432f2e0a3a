// A bounds-checked cursor over a received datagram, the one way the reply readers touch its
// bytes. What the fields mean is the message code's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zonetrial::dns {

/// Reads big-endian fields from a datagram. Every read checks what remains first; after the
/// first failure every read yields zero and ok() stays false, so callers check once per step.
class wireCursor {
 public:
  explicit wireCursor(std::span<const std::uint8_t> message) : msg_(message) {}

  bool ok() const { return ok_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return ok_ ? msg_.size() - pos_ : 0; }
  std::span<const std::uint8_t> message() const { return msg_; }

  void fail() { ok_ = false; }

  void seek(std::size_t pos) {
    if (!ok_ || pos > msg_.size()) {
      fail();
      return;
    }
    pos_ = pos;
  }

  void skip(std::size_t len) {
    if (len > remaining()) {
      fail();
      return;
    }
    pos_ += len;
  }

  std::span<const std::uint8_t> take(std::size_t len) {
    if (len > remaining()) {
      fail();
      return {};
    }
    auto out = msg_.subspan(pos_, len);
    pos_ += len;
    return out;
  }

  std::uint8_t u8() {
    auto b = take(1);
    return b.empty() ? 0 : b[0];
  }

  std::uint16_t u16() {
    auto b = take(2);
    return b.empty() ? 0 : static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }

  std::uint32_t u32() {
    auto b = take(4);
    if (b.empty()) return 0;
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
           std::uint32_t{b[3]};
  }

 private:
  std::span<const std::uint8_t> msg_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace zonetrial::dns
