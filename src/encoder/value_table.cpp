/*
 * Rewrites each large encoding in place once it has been written: digest_of() hashes its bytes
 * into a 128-bit digest, seen_ records whether that digest was met once or already defined, and
 * settle() then leaves the bytes, wraps them as a definition, or truncates them to a reference.
 */
#include "encoder/value_table.hpp"

#include <cstring>

namespace velk {
namespace {

constexpr uint64_t kSeeds[] = {
    0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL, 0x8ebc6af09c88c6e3ULL, 0x589965cc75374cc3ULL,
    0x1d8e4e27c47d124fULL, 0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL,
};

// The two halves of a 64 x 64 bit product, folded.
inline uint64_t mix(uint64_t a, uint64_t b) noexcept {
  const __uint128_t product = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

inline uint64_t load(const char* data) noexcept {
  uint64_t word;
  std::memcpy(&word, data, sizeof word);
  return word;
}

// The header of an extension value of `length` bytes of data.
void write_extension_header(char* out, size_t length, int8_t type, size_t& written) {
  if (length <= UINT8_MAX) {
    out[0] = static_cast<char>(0xc7);
    out[1] = static_cast<char>(length);
    out[2] = static_cast<char>(type);
    written = 3;
  } else if (length <= UINT16_MAX) {
    out[0] = static_cast<char>(0xc8);
    out[1] = static_cast<char>(length >> 8);
    out[2] = static_cast<char>(length);
    out[3] = static_cast<char>(type);
    written = 4;
  } else {
    out[0] = static_cast<char>(0xc9);
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(length >> (24 - 8 * i));
    out[5] = static_cast<char>(type);
    written = 6;
  }
}

void write_id(char* out, uint32_t id) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(id >> (24 - 8 * i));
}

}  // namespace

ValueTable::Digest ValueTable::digest_of(const char* data, size_t size) noexcept {
  uint64_t first = kSeeds[0] ^ size;
  uint64_t second = kSeeds[1] + size;
  size_t offset = 0;
  // Whole 16-byte blocks are hashed first; for 300 bytes, 18 blocks cover 288 and the last 12 go
  // through the zero-padded tail.
  for (; offset + 16 <= size; offset += 16) {
    const uint64_t a = load(data + offset);
    const uint64_t b = load(data + offset + 8);
    first = mix(a ^ kSeeds[2] ^ first, b ^ kSeeds[3]);
    second = mix(b ^ kSeeds[4] ^ second, a ^ kSeeds[5]);
  }
  char tail[16] = {};
  std::memcpy(tail, data + offset, size - offset);
  const uint64_t a = load(tail);
  const uint64_t b = load(tail + 8);
  // The tail's real length is mixed in so that trailing zero bytes differ from padding.
  first = mix(a ^ kSeeds[2] ^ first, b ^ kSeeds[3] ^ (size - offset));
  second = mix(b ^ kSeeds[4] ^ second, a ^ kSeeds[5]);
  return Digest{mix(first ^ kSeeds[6], second ^ kSeeds[7]), mix(second ^ kSeeds[6], first ^ kSeeds[7] ^ size)};
}

void ValueTable::settle(msgpack::ByteBuffer& buffer, size_t start, uint32_t& next_id) {
  const size_t size = buffer.size() - start;
  if (size < kSmallestShared) return;
  const Digest digest = digest_of(buffer.data() + start, size);
  // The table is cleared before inserting, so the new digest is always kept.
  if (seen_.size() >= kMostEntries) seen_.clear();
  auto [entry, first_time] = seen_.try_emplace(digest, 0);
  // First sighting: the bytes stay as written, and the entry keeps 0.
  if (first_time) return;
  if (entry->second != 0) {
    // Met and defined before: a reference (fixext 4).
    buffer.truncate(start);
    char* out = buffer.room(6);
    out[0] = static_cast<char>(0xd6);
    out[1] = static_cast<char>(kReferenceType);
    write_id(out + 2, entry->second);
    buffer.advance(6);
    return;
  }
  // Met once before: defined here, the value moved behind the header and
  // the identifier.
  entry->second = ++next_id == 0 ? ++next_id : next_id;
  char header[6];
  size_t header_size = 0;
  // The extension's data is the 4-byte identifier plus the value, so a 300-byte value takes ext 16
  // (304 bytes) and shifts by 4 + 4.
  write_extension_header(header, size + 4, kDefinitionType, header_size);
  const size_t shift = header_size + 4;
  buffer.room(shift);
  char* base = buffer.data() + start;
  // The source and destination overlap, so the value is moved with memmove before the header is
  // written in front of it.
  std::memmove(base + shift, base, size);
  std::memcpy(base, header, header_size);
  write_id(base + header_size, entry->second);
  buffer.advance(shift);
}

}  // namespace velk
