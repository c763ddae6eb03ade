#include "utils/ulid.hpp"

#include <cstdint>

#include "utils/secure_random.hpp"

namespace velk {

static constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

namespace {

// Writes the low 5 * `count` bits of `value` as `count` base-32 digits.
void write_digits(uint64_t value, size_t count, char* out) {
  for (size_t i = count; i-- > 0;) {
    out[i] = kCrockford[value & 31];
    value >>= 5;
  }
}

uint64_t forty_bits(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 5; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

void write_identifier(std::string_view prefix, uint64_t millis, char* out) {
  millis &= (1ULL << 48) - 1;
  uint8_t random[10];
  secure_random_bytes(random, sizeof random);

  // 10 digits of time (48 bits, two leading zero bits), then 16 digits of
  // randomness (80 bits, in two halves of 40).
  prefix.copy(out, prefix.size());
  char* digits = out + prefix.size();
  write_digits(millis, 10, digits);
  write_digits(forty_bits(random), 8, digits + 10);
  write_digits(forty_bits(random + 5), 8, digits + 18);
}

}  // namespace velk
