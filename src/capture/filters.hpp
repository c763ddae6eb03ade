// The frame filters: which frames are recorded. Frames of the
// interpreter's library, installed packages, frozen modules, velk's own
// package, code compiled from a text (string code, templates, pytest match
// expressions, attrs-generated code: any pseudo file "<...>" but those of
// code people type) and code called by attrs' generator are dropped; the configured include list wins over everything,
// the ignore list drops more. A filter is a path pattern: a needle searched byte for byte, case-sensitive, anywhere in
// a code file name (the empty needle matches every name; a needle longer than the name never does).
#pragma once

#include <Python.h>
#include <frameobject.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

class PathPattern {
 public:
  explicit PathPattern(std::string needle) : needle_(std::move(needle)) {}

  bool matches(std::string_view name) const noexcept {
    if (needle_.size() > name.size()) return false;
    if (needle_.empty()) return true;
    return memmem(name.data(), name.size(), needle_.data(), needle_.size()) != nullptr;
  }

  const std::string& needle() const noexcept { return needle_; }

 private:
  std::string needle_;
};

// The host's separator. Configured fragments are written with "/"; on a host
// whose file names use "\" every "/" is read as "\".
#ifdef _WIN32
inline constexpr char kHostSeparator = '\\';
#else
inline constexpr char kHostSeparator = '/';
#endif

// A configured fragment as a pattern for the host's file names.
PathPattern compile_path_pattern(std::string_view fragment);

std::vector<PathPattern> compile_path_patterns(const std::vector<std::string>& fragments);

inline bool any_matches(const std::vector<PathPattern>& patterns, std::string_view name) noexcept {
  for (const PathPattern& pattern : patterns) {
    if (pattern.matches(name)) return true;
  }
  return false;
}

// What the file name alone says about recording a frame.
enum class NameDecision : uint8_t {
  kKeep,         // an include pattern matches
  kDrop,         // a default or ignore pattern matches
  kCheckCaller,  // kept unless the caller is attrs code
};

// The decision from the file name alone.
NameDecision decide_by_name(std::string_view co_filename, const std::vector<PathPattern>& include_frames,
                            const std::vector<PathPattern>& ignore_frames);

// True when the frame is recorded, given the decision from its file name.
// Throws InternalError when a calling frame breaks the interpreter's
// guarantees.
bool keep_frame(NameDecision decision, PyFrameObject* frame);

}  // namespace velk
