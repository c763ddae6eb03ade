// The records one event makes, in order, with their types: the frames of
// interest of the plugins and the frame record. Kept per thread and reused,
// so an ordinary event allocates nothing here.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "utils/msgpack_writer.hpp"

namespace velk {

inline constexpr std::string_view kFrameRecordType = "frame";

class EventRecords {
 public:
  void clear() noexcept {
    bytes_.clear();
    entries_.clear();
  }

  bool empty() const noexcept { return entries_.empty(); }
  size_t size() const noexcept { return entries_.size(); }

  // A record is written in place: writers append to buffer() from mark(),
  // then commit() keeps it or abandon() drops what was written.
  msgpack::ByteBuffer& buffer() noexcept { return bytes_; }
  size_t mark() const noexcept { return bytes_.size(); }
  void commit(size_t start, std::string_view type) {
    entries_.push_back(Entry{start, bytes_.size() - start, std::string(type)});
  }
  void abandon(size_t start) noexcept { bytes_.truncate(start); }

  // On a "return" the frame record comes first and the frames of interest
  // follow in reverse order: they enclose the frame record.
  void reverse() noexcept { std::reverse(entries_.begin(), entries_.end()); }

  std::string_view record(size_t index) const noexcept {
    return bytes_.view(entries_[index].offset, entries_[index].length);
  }
  std::string_view type(size_t index) const noexcept { return entries_[index].type; }

 private:
  struct Entry {
    size_t offset;
    size_t length;
    std::string type;
  };

  msgpack::ByteBuffer bytes_;
  std::vector<Entry> entries_;
};

}  // namespace velk
