// Direct-mapped caches keyed by an object's address (a code object, a type,
// a name): each key has one slot, and a key met later takes the slot over.
// A slot holds a reference to its key, so that an address in it always
// names the same object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velk {

// The slot of `key` in a table of `kSlots` slots. Objects are 16-byte
// aligned; higher bits are folded in so that objects allocated one after
// the other spread over the table.
template <size_t kSlots>
inline size_t address_slot(const void* key) noexcept {
  const auto address = reinterpret_cast<uintptr_t>(key);
  return ((address >> 4) ^ (address >> 14)) % kSlots;
}

// The slot of `key` in the process's one table of `kSlots` slots of type
// `Slot` (one table for each pair).
template <typename Slot, size_t kSlots>
Slot& process_slot(const void* key) {
  // Never destroyed: the interpreter may be gone when the process ends.
  static auto* const table = new std::array<Slot, kSlots>();
  return (*table)[address_slot<kSlots>(key)];
}

}  // namespace velk
