// Frame identifiers: "frm_" and a ULID, 30 characters, held inline so that
// making and storing one allocates nothing.
#pragma once

#include <array>
#include <string_view>

#include "utils/ulid.hpp"

namespace velk {

class FrameId {
 public:
  static constexpr size_t kLength = 4 + kUlidLength;

  // A new identifier made at `now`.
  static FrameId make(const WallTime& now) {
    FrameId id;
    write_identifier(kFrameIdPrefix, now.millis(), id.text_.data());
    return id;
  }
  static FrameId make() { return make(wall_time_now()); }

  std::string_view view() const noexcept { return std::string_view(text_.data(), kLength); }
  bool operator==(const FrameId& other) const noexcept = default;

 private:
  std::array<char, kLength> text_{};
};

}  // namespace velk
