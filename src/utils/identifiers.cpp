#include "utils/identifiers.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "utils/errors.hpp"

namespace velk {

// ------------------------------------------------------------ the clock

constexpr const char kClockBeforeEpoch[] = "System time is before unix epoch";

WallTime wall_time_now() {
  struct timespec now;
  // CLOCK_REALTIME has nanosecond resolution on Linux.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) raise_internal(kClockBeforeEpoch);
  return WallTime{static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}

// ------------------------------------------------------------ the random source
namespace {

// Bumped in the child of every fork, so that a child never repeats its
// parent's keystream (cheaper than asking for the process id each time).
std::atomic<uint64_t> fork_generation{0};

void bump_fork_generation() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Four ChaCha20 blocks at once, one in each lane of a vector (the
// compiler's portable vector types: SSE2 or NEON, or plain words).
using Lanes = uint32_t __attribute__((vector_size(16)));

inline Lanes rotl(Lanes value, int shift) { return (value << shift) | (value >> (32 - shift)); }

inline void quarter_round(Lanes* s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 7);
}

// The RFC 8439 block function for the counters state[12] to state[12] + 3,
// written one block after the other (each word little-endian).
void chacha20_four_blocks(const uint32_t (&state)[16], uint8_t* out) {
  Lanes input[16];
  for (int i = 0; i < 16; ++i) input[i] = Lanes{state[i], state[i], state[i], state[i]};
  input[12] += Lanes{0, 1, 2, 3};
  Lanes working[16];
  for (int i = 0; i < 16; ++i) working[i] = input[i];
  for (int round = 0; round < 10; ++round) {
    quarter_round(working, 0, 4, 8, 12);
    quarter_round(working, 1, 5, 9, 13);
    quarter_round(working, 2, 6, 10, 14);
    quarter_round(working, 3, 7, 11, 15);
    quarter_round(working, 0, 5, 10, 15);
    quarter_round(working, 1, 6, 11, 12);
    quarter_round(working, 2, 7, 8, 13);
    quarter_round(working, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) working[i] += input[i];
  for (int block = 0; block < 4; ++block) {
    for (int i = 0; i < 16; ++i) {
      const uint32_t word = working[i][block];
      uint8_t* at = out + 64 * block + 4 * i;
      at[0] = static_cast<uint8_t>(word);
      at[1] = static_cast<uint8_t>(word >> 8);
      at[2] = static_cast<uint8_t>(word >> 16);
      at[3] = static_cast<uint8_t>(word >> 24);
    }
  }
}

void fill_from_os(uint8_t* out, size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the operating system's random source failed");
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
}

// ChaCha20 (RFC 8439 block function) used as a keystream generator, four
// blocks at a time. The key and nonce come from the OS; the generator
// rekeys itself from the OS after a bounded number of blocks and after a
// fork.
class ChaCha20 {
 public:
  void fill(uint8_t* out, size_t size) {
    if (generation_ != current_fork_generation()) [[unlikely]] {
      // A forked child: neither the key nor the bytes left may be shared
      // with the parent.
      if (keyed_) rekey();
      used_ = kBufferBytes;
    }
    while (size > 0) {
      if (used_ == kBufferBytes) next_blocks();
      const size_t take = std::min(size, kBufferBytes - used_);
      std::memcpy(out, buffer_.data() + used_, take);
      std::memset(buffer_.data() + used_, 0, take);  // never hand out the same bytes twice
      used_ += take;
      out += take;
      size -= take;
    }
  }

 private:
  static constexpr size_t kBufferBytes = 4 * 64;
  static constexpr uint32_t kRekeyBlocks = 1u << 20;

  void rekey() {
    uint8_t seed[44];
    fill_from_os(seed, sizeof seed);
    state_[0] = 0x61707865;
    state_[1] = 0x3320646e;
    state_[2] = 0x79622d32;
    state_[3] = 0x6b206574;
    std::memcpy(&state_[4], seed, 32);
    state_[12] = 0;
    std::memcpy(&state_[13], seed + 32, 12);
    std::memset(seed, 0, sizeof seed);
    blocks_ = 0;
    generation_ = current_fork_generation();
    keyed_ = true;
  }

  void next_blocks() {
    if (!keyed_ || blocks_ >= kRekeyBlocks) rekey();
    chacha20_four_blocks(state_, buffer_.data());
    state_[12] += 4;
    blocks_ += 4;
    used_ = 0;
  }

  uint32_t state_[16] = {};
  std::array<uint8_t, kBufferBytes> buffer_{};
  size_t used_ = kBufferBytes;
  uint32_t blocks_ = 0;
  uint64_t generation_ = 0;
  bool keyed_ = false;
};

}  // namespace

uint64_t current_fork_generation() noexcept {
  static const int registered = pthread_atfork(nullptr, nullptr, bump_fork_generation);
  (void)registered;
  return fork_generation.load(std::memory_order_relaxed);
}

void secure_random_bytes(uint8_t* out, size_t size) {
  // On the heap: the thread-local itself is a pointer (see the TLS model in
  // CMakeLists.txt).
  thread_local std::unique_ptr<ChaCha20> generator;
  if (!generator) [[unlikely]]
    generator = std::make_unique<ChaCha20>();
  generator->fill(out, size);
}


// ------------------------------------------------------------ ULIDs

namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Every pair of base-32 digits, for the 10 bits they stand for.
constexpr auto kDigitPairs = [] {
  std::array<char, 2 * 1024> pairs{};
  for (size_t bits = 0; bits < 1024; ++bits) {
    pairs[2 * bits] = kCrockford[bits >> 5];
    pairs[2 * bits + 1] = kCrockford[bits & 31];
  }
  return pairs;
}();

// Writes the low 5 * `count` bits of `value` as `count` base-32 digits
// (`count` even), two at a time.
void write_digits(uint64_t value, size_t count, char* out) {
  for (size_t i = count; i > 0; i -= 2) {
    std::memcpy(out + i - 2, &kDigitPairs[2 * (value & 1023)], 2);
    value >>= 10;
  }
}

uint64_t forty_bits(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 5; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

void write_ulid(uint64_t millis, char* out) {
  millis &= (1ULL << 48) - 1;
  uint8_t random[10];
  secure_random_bytes(random, sizeof random);
  // 10 digits of time (48 bits, two leading zero bits), then 16 digits of
  // randomness (80 bits, in two halves of 40).
  write_digits(millis, 10, out);
  write_digits(forty_bits(random), 8, out + 10);
  write_digits(forty_bits(random + 5), 8, out + 18);
}

}  // namespace velk
