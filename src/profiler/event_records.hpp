// The records one event makes, in order, with their types: the frames of
// interest of the plugins and the frame record. Kept per thread and reused,
// so an ordinary event allocates nothing here.
#pragma once

#include <algorithm>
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
    bytes_.clear();
    entries_.clear();
  }

  bool empty() const noexcept { return entries_.empty(); }
  size_t size() const noexcept { return entries_.size(); }

  // The buffer a record is written into; finish it with commit().
  std::string& open_record() noexcept {
    open_offset_ = bytes_.size();
    return bytes_;
  }
  void commit(std::string_view type) { entries_.push_back(Entry{open_offset_, bytes_.size() - open_offset_, std::string(type)}); }

  void add(std::string_view record, std::string_view type) {
    open_record().append(record);
    commit(type);
  }

  // On a "return" the frame record comes first and the frames of interest
  // follow in reverse order: they enclose the frame record.
  void reverse() noexcept { std::reverse(entries_.begin(), entries_.end()); }

  std::string_view record(size_t index) const noexcept {
    return std::string_view(bytes_).substr(entries_[index].offset, entries_[index].length);
  }
  std::string_view type(size_t index) const noexcept { return entries_[index].type; }

 private:
  std::string bytes_;
  std::vector<Entry> entries_;
  size_t open_offset_ = 0;
};

}  // namespace velk
