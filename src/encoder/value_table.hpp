// Values written once: within a run of records, a value whose encoding is
// large and that was already written is referred to instead of written
// again (a generator's unchanged locals at every resumption, a big text
// passed down a recursion).
//
// The first time a large encoding is met it is written as it is, and its
// digest is kept. The second time, it is written as a definition: the
// MessagePack extension value of type kDefinitionType whose data is a
// 4-byte big-endian identifier followed by the value's own MessagePack. From
// then on it is written as a reference: the extension value of type
// kReferenceType holding the identifier. A reader resolves a reference with
// the definition that came before it in the same trace. Identity is by a
// 128-bit digest of the encoded bytes, so two different values never share
// an identifier in practice, and a mutable value that changed is written
// anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "utils/msgpack_writer.hpp"

namespace velk {

inline constexpr int8_t kReferenceType = 1;
inline constexpr int8_t kDefinitionType = 2;

class ValueTable {
 public:
  // Encodings shorter than this are always written whole: a reference
  // saves little on them and the digest would cost more than it saves.
  static constexpr size_t kSmallestShared = 256;

  // The value encoded in `buffer` from `start` to the end has just been
  // written: leaves it, turns it into a definition, or replaces it with a
  // reference. `next_id` hands out identifiers unique within the trace.
  void settle(msgpack::ByteBuffer& buffer, size_t start, uint32_t& next_id);

  // Forgets every value (the records that held them went to another
  // document, or were dropped).
  void clear() noexcept { seen_.clear(); }

  // Which run of records the table belongs to (see RecordBuffers::document_generation).
  uint64_t generation = 0;

 private:
  struct Digest {
    uint64_t low;
    uint64_t high;
    bool operator==(const Digest&) const noexcept = default;
  };
  struct DigestHash {
    size_t operator()(const Digest& digest) const noexcept { return static_cast<size_t>(digest.low); }
  };

  static Digest digest_of(const char* data, size_t size) noexcept;

  // 0 while the value was met once; its identifier once defined.
  std::unordered_map<Digest, uint32_t, DigestHash> seen_;

  // A bound on the table's size: past it the table starts afresh (values
  // met before are then written whole once more).
  static constexpr size_t kMostEntries = 1 << 18;
};

}  // namespace velk
