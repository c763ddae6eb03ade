// The records one event makes, in order, with their types: the frames of
// interest of the plugins and the frame record. Kept per thread and reused,
// so an ordinary event allocates nothing here.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

inline constexpr std::string_view kFrameRecordType = "frame";

class EventRecords {
 public:
  struct Entry {
    size_t offset;
    size_t length;
    std::string type;
  };

  void clear() noexcept {
    used_ = 0;
    entries_.clear();
  }

  bool empty() const noexcept { return entries_.empty(); }
  size_t size() const noexcept { return entries_.size(); }

  // Room for a record of at most `max_size` bytes, written in place and
  // finished with commit(). The room is not cleared first.
  char* reserve(size_t max_size) {
    if (capacity_ - used_ < max_size) grow(used_ + max_size);
    return bytes_.get() + used_;
  }
  void commit(size_t written, std::string_view type) {
    entries_.push_back(Entry{used_, written, std::string(type)});
    used_ += written;
  }

  void add(std::string_view record, std::string_view type) {
    std::memcpy(reserve(record.size()), record.data(), record.size());
    commit(record.size(), type);
  }

  // On a "return" the frame record comes first and the frames of interest
  // follow in reverse order: they enclose the frame record.
  void reverse() noexcept { std::reverse(entries_.begin(), entries_.end()); }

  std::string_view record(size_t index) const noexcept {
    return std::string_view(bytes_.get() + entries_[index].offset, entries_[index].length);
  }
  std::string_view type(size_t index) const noexcept { return entries_[index].type; }

 private:
  void grow(size_t needed) {
    const size_t capacity = std::max(needed, capacity_ * 2);
    auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
    if (used_ > 0) std::memcpy(bytes.get(), bytes_.get(), used_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;
  size_t used_ = 0;
  size_t capacity_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace velk
