#include "utils/ulid.hpp"

#include <cstdint>

#include "utils/clock.hpp"
#include "utils/secure_random.hpp"

namespace velk {

static constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

void write_identifier(std::string_view prefix, char* out) {
  const uint64_t millis = unix_millis_now() & ((1ULL << 48) - 1);
  uint8_t random[10];
  secure_random_bytes(random, sizeof random);

  // 128 bits: time in the top 48, randomness in the low 80; encoded as 26
  // base-32 digits (130 bits, the first digit carrying 3 bits).
  unsigned __int128 value = static_cast<unsigned __int128>(millis) << 80;
  for (int i = 0; i < 10; ++i) value |= static_cast<unsigned __int128>(random[i]) << (8 * (9 - i));

  prefix.copy(out, prefix.size());
  char* digits = out + prefix.size();
  for (int i = static_cast<int>(kUlidLength) - 1; i >= 0; --i) {
    digits[i] = kCrockford[static_cast<unsigned>(value & 31)];
    value >>= 5;
  }
}

}  // namespace velk
