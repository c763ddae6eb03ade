// A cryptographically strong random generator per thread: a ChaCha20
// keystream keyed from the operating system's random source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

// Bumped in the child of every fork(): a value that differs from the one
// seen before means the process is a forked child.
uint64_t current_fork_generation() noexcept;

// Fills `out` with `size` random bytes from the calling thread's generator.
void secure_random_bytes(uint8_t* out, size_t size);

}  // namespace velk
