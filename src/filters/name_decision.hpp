// What the file name alone says about recording a frame.
#pragma once

#include <cstdint>

namespace velk {

enum class NameDecision : uint8_t {
  kKeep,         // an include pattern matches
  kDrop,         // a default or ignore pattern matches
  kCheckCaller,  // kept unless the caller is attrs code
};

}  // namespace velk
