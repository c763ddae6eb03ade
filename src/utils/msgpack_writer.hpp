// A MessagePack writer for the forms the module writes itself, always the
// shortest form that fits. It appends to one contiguous byte buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace velk::msgpack {

// Format bytes.
inline constexpr uint8_t kPositiveFixintMax = 0x7f;
inline constexpr uint8_t kFixmap = 0x80;
inline constexpr uint8_t kFixarray = 0x90;
inline constexpr uint8_t kFixstr = 0xa0;
inline constexpr uint8_t kNil = 0xc0;
inline constexpr uint8_t kFalse = 0xc2;
inline constexpr uint8_t kTrue = 0xc3;
inline constexpr uint8_t kBin8 = 0xc4;
inline constexpr uint8_t kBin16 = 0xc5;
inline constexpr uint8_t kBin32 = 0xc6;
inline constexpr uint8_t kFloat64 = 0xcb;
inline constexpr uint8_t kUint8 = 0xcc;
inline constexpr uint8_t kUint16 = 0xcd;
inline constexpr uint8_t kUint32 = 0xce;
inline constexpr uint8_t kUint64 = 0xcf;
inline constexpr uint8_t kInt8 = 0xd0;
inline constexpr uint8_t kInt16 = 0xd1;
inline constexpr uint8_t kInt32 = 0xd2;
inline constexpr uint8_t kInt64 = 0xd3;
inline constexpr uint8_t kStr8 = 0xd9;
inline constexpr uint8_t kStr16 = 0xda;
inline constexpr uint8_t kStr32 = 0xdb;
inline constexpr uint8_t kArray16 = 0xdc;
inline constexpr uint8_t kArray32 = 0xdd;
inline constexpr uint8_t kMap16 = 0xde;
inline constexpr uint8_t kMap32 = 0xdf;
inline constexpr int64_t kNegativeFixintMin = -32;

inline constexpr size_t kFixstrMaxLength = 31;
inline constexpr size_t kFixContainerMaxCount = 15;

// Where a writer puts its bytes: the end of a std::string, which grows as
// needed.
class StringSink {
 public:
  explicit StringSink(std::string& out) noexcept : out_(out) {}
  void put(char byte) { out_.push_back(byte); }
  void put(const char* bytes, size_t size) { out_.append(bytes, size); }

 private:
  std::string& out_;
};

// Where a writer puts its bytes: memory already reserved for them, for hot
// paths that know an upper bound of what they write.
class PointerSink {
 public:
  explicit PointerSink(char* cursor) noexcept : cursor_(cursor) {}
  void put(char byte) noexcept { *cursor_++ = byte; }
  void put(const char* bytes, size_t size) noexcept {
    std::memcpy(cursor_, bytes, size);
    cursor_ += size;
  }
  char* cursor() const noexcept { return cursor_; }

 private:
  char* cursor_;
};

// A str key encoded at compile time: its fixstr header and its text.
template <size_t N>
struct FixstrKey {
  static_assert(N - 1 <= 31, "keys are fixstr");
  char bytes[N];
  consteval FixstrKey(const char (&text)[N]) : bytes{} {
    bytes[0] = static_cast<char>(0xa0 | (N - 1));
    for (size_t i = 0; i + 1 < N; ++i) bytes[i + 1] = text[i];
  }
  constexpr std::string_view view() const noexcept { return std::string_view(bytes, N); }
};

// The most bytes a str of `length` bytes takes.
constexpr size_t max_str_size(size_t length) noexcept { return length + 5; }
inline constexpr size_t kMaxUintSize = 9;
inline constexpr size_t kMaxHeaderSize = 5;

// Appends MessagePack items to a sink. Multi-byte numbers are big-endian.
template <typename Sink>
class BasicWriter {
 public:
  explicit BasicWriter(Sink sink) noexcept : out_(sink) {}
  const Sink& sink() const noexcept { return out_; }

  template <size_t N>
  void key(const FixstrKey<N>& encoded) {
    out_.put(encoded.bytes, N);
  }

  void nil() { byte(kNil); }
  void boolean(bool value) { byte(value ? kTrue : kFalse); }

  void map_header(size_t count) { container_header(count, kFixmap, kMap16, kMap32); }
  void array_header(size_t count) { container_header(count, kFixarray, kArray16, kArray32); }

  void str(std::string_view text) {
    str_header(text.size());
    out_.put(text.data(), text.size());
  }

  // The header of a str of `length` bytes of UTF-8, which the caller writes.
  void str_header(size_t length) {
    if (length <= kFixstrMaxLength) {
      byte(static_cast<uint8_t>(kFixstr | length));
    } else if (length <= UINT8_MAX) {
      byte(kStr8);
      byte(static_cast<uint8_t>(length));
    } else if (length <= UINT16_MAX) {
      byte(kStr16);
      big_endian(static_cast<uint16_t>(length));
    } else {
      byte(kStr32);
      big_endian(static_cast<uint32_t>(length));
    }
  }

  void bin(std::string_view data) {
    const size_t length = data.size();
    if (length <= UINT8_MAX) {
      byte(kBin8);
      byte(static_cast<uint8_t>(length));
    } else if (length <= UINT16_MAX) {
      byte(kBin16);
      big_endian(static_cast<uint16_t>(length));
    } else {
      byte(kBin32);
      big_endian(static_cast<uint32_t>(length));
    }
    out_.put(data.data(), data.size());
  }

  void uint(uint64_t value) {
    if (value <= kPositiveFixintMax) {
      byte(static_cast<uint8_t>(value));
    } else if (value <= UINT8_MAX) {
      byte(kUint8);
      byte(static_cast<uint8_t>(value));
    } else if (value <= UINT16_MAX) {
      byte(kUint16);
      big_endian(static_cast<uint16_t>(value));
    } else if (value <= UINT32_MAX) {
      byte(kUint32);
      big_endian(static_cast<uint32_t>(value));
    } else {
      byte(kUint64);
      big_endian(value);
    }
  }

  // Non-negative values take the unsigned forms.
  void integer(int64_t value) {
    if (value >= 0) {
      uint(static_cast<uint64_t>(value));
    } else if (value >= kNegativeFixintMin) {
      byte(static_cast<uint8_t>(value));
    } else if (value >= INT8_MIN) {
      byte(kInt8);
      byte(static_cast<uint8_t>(value));
    } else if (value >= INT16_MIN) {
      byte(kInt16);
      big_endian(static_cast<uint16_t>(value));
    } else if (value >= INT32_MIN) {
      byte(kInt32);
      big_endian(static_cast<uint32_t>(value));
    } else {
      byte(kInt64);
      big_endian(static_cast<uint64_t>(value));
    }
  }

  void float64(double value) {
    byte(kFloat64);
    big_endian(std::bit_cast<uint64_t>(value));
  }

  // Bytes that already hold complete MessagePack values.
  void raw(std::string_view bytes) { out_.put(bytes.data(), bytes.size()); }

  Sink& sink() noexcept { return out_; }

 private:
  [[gnu::always_inline]] void byte(uint8_t value) { out_.put(static_cast<char>(value)); }

  template <typename Unsigned>
  [[gnu::always_inline]] void big_endian(Unsigned value) {
    char bytes[sizeof(Unsigned)];
    for (size_t i = 0; i < sizeof(Unsigned); ++i) {
      bytes[i] = static_cast<char>(value >> (8 * (sizeof(Unsigned) - 1 - i)));
    }
    out_.put(bytes, sizeof(Unsigned));
  }

  void container_header(size_t count, uint8_t fix, uint8_t form16, uint8_t form32) {
    if (count <= kFixContainerMaxCount) {
      byte(static_cast<uint8_t>(fix | count));
    } else if (count <= UINT16_MAX) {
      byte(form16);
      big_endian(static_cast<uint16_t>(count));
    } else {
      byte(form32);
      big_endian(static_cast<uint32_t>(count));
    }
  }

  Sink out_;
};

// A growable run of bytes that writers append to: the records of an event,
// an encoded value. Grows geometrically; its room is not cleared first.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  size_t size() const noexcept { return used_; }
  const char* data() const noexcept { return bytes_.get(); }
  char* data() noexcept { return bytes_.get(); }
  std::string_view view(size_t offset, size_t length) const noexcept {
    return std::string_view(bytes_.get() + offset, length);
  }
  void clear() noexcept { used_ = 0; }
  void truncate(size_t size) noexcept { used_ = size; }

  // Room for `count` more bytes, written in place and kept with advance().
  // Inlined into every writer (a record makes dozens of small writes); the
  // rare growth stays out of line.
  [[gnu::always_inline]] char* room(size_t count) {
    if (capacity_ - used_ < count) [[unlikely]]
      grow(used_ + count);
    return bytes_.get() + used_;
  }
  void advance(size_t count) noexcept { used_ += count; }

  [[gnu::always_inline]] void put(char byte) {
    *room(1) = byte;
    ++used_;
  }
  [[gnu::always_inline]] void put(const char* bytes, size_t count) {
    std::memcpy(room(count), bytes, count);
    used_ += count;
  }

 private:
  [[gnu::noinline, gnu::cold]] void grow(size_t needed) {
    size_t capacity = capacity_ == 0 ? 256 : capacity_ * 2;
    while (capacity < needed) capacity *= 2;
    auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
    if (used_ > 0) std::memcpy(bytes.get(), bytes_.get(), used_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

// Where a writer puts its bytes: the end of a ByteBuffer.
class BufferSink {
 public:
  explicit BufferSink(ByteBuffer& out) noexcept : out_(&out) {}
  [[gnu::always_inline]] void put(char byte) { out_->put(byte); }
  [[gnu::always_inline]] void put(const char* bytes, size_t size) { out_->put(bytes, size); }
  ByteBuffer& buffer() const noexcept { return *out_; }

 private:
  ByteBuffer* out_;
};

using BufferWriter = BasicWriter<BufferSink>;

// The writer of the cold paths: appends to a std::string.
class Writer : public BasicWriter<StringSink> {
 public:
  explicit Writer(std::string& out) noexcept : BasicWriter<StringSink>(StringSink(out)) {}
};

}  // namespace velk::msgpack
