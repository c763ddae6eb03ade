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

  static FrameId make() {
    FrameId id;
    write_identifier(kFrameIdPrefix, id.text_.data());
    return id;
  }

  std::string_view view() const noexcept { return std::string_view(text_.data(), kLength); }
  bool operator==(const FrameId& other) const noexcept = default;

 private:
  std::array<char, kLength> text_{};
};

}  // namespace velk
