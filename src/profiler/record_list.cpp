#include "profiler/record_list.hpp"

#include <algorithm>

namespace velk {

void RecordList::append(std::string_view record) {
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < record.size()) {
    // Chunks grow geometrically up to a ceiling, so a short list stays small
    // and a long one wastes at most part of its last chunk.
    const size_t previous = chunks_.empty() ? kFirstChunkBytes / 2 : chunks_.back().capacity;
    const size_t capacity = std::max(std::min(previous * 2, kLargestChunkBytes), record.size());
    chunks_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
  }
  Chunk& chunk = chunks_.back();
  std::memcpy(chunk.data.get() + chunk.used, record.data(), record.size());
  chunk.used += record.size();
  ++count_;
  bytes_ += record.size();
}

void RecordList::append_list(RecordList&& later) {
  if (later.chunks_.empty()) return;
  if (chunks_.empty()) {
    *this = std::move(later);
    return;
  }
  chunks_.reserve(chunks_.size() + later.chunks_.size());
  for (Chunk& chunk : later.chunks_) chunks_.push_back(std::move(chunk));
  count_ += later.count_;
  bytes_ += later.bytes_;
  later = RecordList();
}

void RecordList::copy_to(char* out) const noexcept {
  for (const Chunk& chunk : chunks_) {
    std::memcpy(out, chunk.data.get(), chunk.used);
    out += chunk.used;
  }
}

}  // namespace velk
