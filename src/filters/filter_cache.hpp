// The part of the filters' decision that depends on the file name alone,
// remembered per file name object. Each entry keeps its str alive, so an
// address in the table always names the same text.
#pragma once

#include <Python.h>

#include <cstdint>
#include <unordered_map>

#include "utils/ref.hpp"

namespace velk {

enum class NameDecision : uint8_t {
  kKeep,         // an include pattern matches
  kDrop,         // a default or ignore pattern matches
  kCheckCaller,  // kept unless the caller is attrs code
};

class FilterCache {
 public:
  // nullptr when the name has not been decided yet.
  const NameDecision* find(PyObject* filename) const noexcept {
    auto found = entries_.find(filename);
    return found == entries_.end() ? nullptr : &found->second.decision;
  }

  void remember(PyObject* filename, NameDecision decision) {
    // A program that makes file names without end (exec of generated code)
    // must not grow the table without end.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(filename, Entry{OwnedRef::new_reference(filename), decision});
  }

 private:
  static constexpr size_t kMaxEntries = 1 << 14;
  struct Entry {
    OwnedRef filename;
    NameDecision decision;
  };
  std::unordered_map<PyObject*, Entry> entries_;
};

}  // namespace velk
