// What an event needs to know of its code object before any other work:
// the code's names as UTF-8, the filters' decision from the file name and
// the plugin records watching the code name. Worked out once per code
// object and kept in a small direct-mapped table, so a dropped event costs
// one look-up. Each slot keeps its code object alive, so an address in the
// table always names the same code.
#pragma once

#include <Python.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/filters.hpp"
#include "profiler/plugins.hpp"
#include "utils/address_table.hpp"
#include "utils/ref.hpp"

namespace velk {

struct CodeFacts {
  NameDecision decision = NameDecision::kKeep;
  std::vector<PluginProcessor>* plugins = nullptr;  // null: no plugin watches the code name
  // Views into the UTF-8 of the code's str objects, or into the escaped
  // bytes below when a name holds lone surrogates.
  std::string_view co_filename;
  std::string_view co_name;
  OwnedRef escaped_filename;
  OwnedRef escaped_name;
  // For a generator's or coroutine's code, where its frame is at its first
  // entry (compat::first_entry_lasti); kNotSuspendable for other code.
  static constexpr int kNotSuspendable = -3;
  int first_entry_lasti = kNotSuspendable;
  // The code of threading.Thread.start, watched to know which test started
  // a thread.
  bool starts_thread = false;
  // The code of threading.Thread._bootstrap_inner, watched by the
  // monitoring backend to know the threads started after the start.
  bool bootstraps_thread = false;
  // Dropped by the filters, watched by no plugin and not watched otherwise:
  // its events cost nothing more than the look-up.
  bool ignored = false;
};

class CodeCache {
  struct Slot {
    OwnedRef code;
    CodeFacts facts;
  };

 public:
  // What a store pushed out of the table: freeing it may run finalizers
  // (Python code), so the caller lets go of it once it no longer reads the
  // table's entry.
  using Evicted = Slot;

  CodeCache() : slots_(std::make_unique<Slot[]>(kSlots)) {}

  // The facts of `code`, or null when they are not in the table.
  const CodeFacts* find(PyObject* code) const noexcept {
    const Slot& slot = slots_[index(code)];
    return slot.code.get() == code ? &slot.facts : nullptr;
  }

  // Stores the facts of `code`, moving whatever shared its slot to `evicted`.
  const CodeFacts& store(PyObject* code, CodeFacts&& facts, Evicted& evicted) {
    Slot& slot = slots_[index(code)];
    evicted = std::exchange(slot, Slot{OwnedRef::new_reference(code), std::move(facts)});
    return slot.facts;
  }

 private:
  static constexpr size_t kSlots = 1024;

  static size_t index(PyObject* code) noexcept { return address_slot<kSlots>(code); }

  std::unique_ptr<Slot[]> slots_;
};

}  // namespace velk
