// The frames of the relay link (docs/vantrel-relay.md): one type byte, a
// 4-byte big-endian payload length, the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::vantrel::relay_frame {

enum Type : std::uint8_t {
  Register = 0x01,
  Connect = 0x02,
  Data = 0x03,
  Accepted = 0x04,
  Unknown = 0x05,
  Closed = 0x06,
  Candidates = 0x07,
};

inline constexpr std::size_t kHeader = 5;
inline constexpr std::size_t kSession = 4;  // DATA payloads start with a session id
inline constexpr std::uint32_t kMaxPayload = 65536;
// The largest QUIC datagram a DATA frame can carry.
inline constexpr std::size_t kMaxDatagram = kMaxPayload - kSession;

inline void put_u32(char* at, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
}

inline std::uint32_t get_u32(const char* at) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<std::uint8_t>(at[i]);
  return n;
}

inline std::string encode(Type type, std::string_view payload) {
  std::string out(kHeader, '\0');
  out[0] = static_cast<char>(type);
  put_u32(out.data() + 1, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// A client's DATA frame names session 0; the relay knows which session the
// link belongs to.
inline std::string encode_data(std::string_view datagram) {
  std::string out(kHeader + kSession, '\0');
  out[0] = static_cast<char>(Data);
  put_u32(out.data() + 1, static_cast<std::uint32_t>(kSession + datagram.size()));
  out.append(datagram);
  return out;
}

inline std::pair<std::uint8_t, std::uint32_t> decode_header(const char* head) {
  return {static_cast<std::uint8_t>(head[0]), get_u32(head + 1)};
}

// Bytes waiting to go out on a link. Frames are built in place: a packet is
// written straight behind its header, with no copy between.
class Outbox {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  void swap(Outbox& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  void append(std::string_view bytes) {
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  // Appends one DATA frame for `session` whose datagram `fill(at, max)`
  // writes; fill gives its length, or <= 0 to append nothing. Returns that.
  template <class Fill>
  long long append_data(std::uint32_t session, std::size_t max, Fill&& fill) {
    char* at = room(kHeader + kSession + max);
    const long long n = fill(reinterpret_cast<std::uint8_t*>(at + kHeader + kSession), max);
    if (n <= 0) return n;
    at[0] = static_cast<char>(Data);
    put_u32(at + 1, static_cast<std::uint32_t>(kSession + n));
    put_u32(at + kHeader, session);
    size_ += kHeader + kSession + static_cast<std::size_t>(n);
    return n;
  }

 private:
  char* room(std::size_t n) {
    if (size_ + n > capacity_) {
      std::size_t grown = capacity_ ? capacity_ * 2 : 64 * 1024;
      while (grown < size_ + n) grown *= 2;
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (size_) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = grown;
    }
    return data_.get() + size_;
  }
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

// Cuts what a link delivers into frames; a frame may span reads. Reads go
// straight into its buffer.
class Reader {
 public:
  struct Frame {
    std::uint8_t type;
    std::string_view payload;  // valid until the next room()
  };

  // Where the next read goes; always room for at least one whole frame.
  std::pair<char*, std::size_t> room() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (kCapacity - end_ < kHeader + kMaxPayload) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return {buf_.get() + end_, kCapacity - end_};
  }
  void commit(std::size_t n) { end_ += n; }

  // The next whole frame; nothing when more bytes are needed. A frame longer
  // than the protocol allows sets too_long, and the link is unusable.
  std::optional<Frame> next() {
    if (end_ - begin_ < kHeader) return std::nullopt;
    const auto [type, length] = decode_header(buf_.get() + begin_);
    if (length > kMaxPayload) {
      too_long_ = true;
      return std::nullopt;
    }
    if (end_ - begin_ < kHeader + length) return std::nullopt;
    Frame frame{type, std::string_view(buf_.get() + begin_ + kHeader, length)};
    begin_ += kHeader + length;
    return frame;
  }
  bool too_long() const { return too_long_; }

 private:
  static constexpr std::size_t kCapacity = 4 * (kHeader + kMaxPayload);
  std::unique_ptr<char[]> buf_ = std::make_unique_for_overwrite<char[]>(kCapacity);
  std::size_t begin_ = 0, end_ = 0;
  bool too_long_ = false;
};

}  // namespace korvane::vantrel::relay_frame
