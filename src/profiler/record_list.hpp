// An append-only list of encoded records, stored back to back in large
// chunks so that a buffered record costs little more than its bytes and a
// trace build is a few large copies.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace velk {

class RecordList {
 public:
  RecordList() = default;
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;
  RecordList(RecordList&&) noexcept = default;
  RecordList& operator=(RecordList&&) noexcept = default;

  void append(std::string_view record);

  // Moves every record of `later` to the end of this list.
  void append_list(RecordList&& later);

  size_t count() const noexcept { return count_; }
  size_t byte_size() const noexcept { return bytes_; }
  bool empty() const noexcept { return count_ == 0; }

  // Writes the records, concatenated in order, to `out` (byte_size() bytes).
  void copy_to(char* out) const noexcept;

  // Calls `visit(std::string_view)` for each chunk's bytes, in order.
  template <typename Visit>
  void for_each_chunk(Visit&& visit) const {
    for (const Chunk& chunk : chunks_) visit(std::string_view(chunk.data.get(), chunk.used));
  }

 private:
  static constexpr size_t kFirstChunkBytes = 4 * 1024;
  static constexpr size_t kLargestChunkBytes = 1024 * 1024;

  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t used = 0;
    size_t capacity = 0;
  };

  std::vector<Chunk> chunks_;
  size_t count_ = 0;
  size_t bytes_ = 0;
};

}  // namespace velk
