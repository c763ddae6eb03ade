// What the native encoder keeps out of a trace, by the rules of velk.secrets
// (the one place they are written down; this mirrors them, and both
// encoders write the same bytes): the values under sensitive names, secret
// values wherever they occur, the passwords of URLs, and the sensitive
// query parameters of a URL under a name that holds one.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/address_table.hpp"
#include "utils/ref.hpp"

namespace velk {

inline constexpr std::string_view kRedacted = "<redacted>";

// How the value under a name, or the second item of a pair, is written.
enum class ValueMode : uint8_t {
  kPlain,
  kRedact,  // "<redacted>"
  kQuery,   // a URL: its sensitive query parameters masked
};

class RedactionRules {
 public:
  // From the fields of velk.serialize.Options: the word patterns, the exact
  // names and the secret values (the longest first). The words that make a
  // name describe a secret and the last words of a URL's name are read from
  // velk.secrets. Throws PythonError.
  static RedactionRules from_python(PyObject* patterns, PyObject* keys, PyObject* secret_values);

  // More secret values (str) to replace wherever they occur, from now on
  // (what a request's body turns out to hold). Throws PythonError.
  void add_secrets(PyObject* secret_values);

  // True when nothing is redacted or masked at all.
  bool off() const noexcept { return patterns_.empty() && keys_.empty() && secrets_->empty(); }

  // What the value under `name` (any object; only a str or bytes can be
  // sensitive) becomes. Decisions for str names are kept by the name's
  // identity (a frame's local names are the same objects at every call).
  ValueMode mode_of(PyObject* name) const;

  // A str name as it is written: masked_text(name), kept with the decision;
  // `name` itself when nothing changes, else a text held by `owner`. Sets
  // `mode` to mode_of(name), from the same look-up.
  PyObject* name_text_and_mode(PyObject* name, OwnedRef& owner, ValueMode& mode) const;

  // A name as it is written, when that is an ASCII text of at most 31
  // characters: its MessagePack str (a fixstr), in `bytes[0, size)`; the
  // bytes after those are unused. Kept with the decision.
  struct EncodedName {
    std::array<char, 32> bytes{};
    uint8_t size = 0;
  };
  // As name_text_and_mode() for a str `name`, with `encoded` set to its
  // EncodedName (valid until the next look-up) where it has one, else to
  // null.
  PyObject* name_text_and_mode(PyObject* name, OwnedRef& owner, ValueMode& mode, const EncodedName*& encoded) const {
    if (!off()) {
      // A name met before, as most are: read from its slot here.
      const Slot& slot = slot_for(name);
      if (slot.name.get() == name) [[likely]] {
        mode = slot.mode;
        encoded = slot.encoded.size > 0 ? &slot.encoded : nullptr;
        if (!slot.masked) return name;
        owner = OwnedRef::new_reference(slot.masked.get());
        return owner.get();
      }
    }
    return decide_name(name, owner, mode, encoded);
  }

  // `text` with secret values, URL passwords and (kQuery) sensitive query
  // parameters masked; null when nothing changes. Throws PythonError.
  OwnedRef masked_text(PyObject* text, ValueMode mode = ValueMode::kPlain) const;

  // As masked_text, for bytes: empty (false) when nothing changes.
  bool masked_bytes(std::string_view data, ValueMode mode, std::string& out) const;

  // Whether masked_bytes() may change `data` (most values hold nothing to
  // mask: they are only searched): it holds a URL, with kQuery a query, or
  // a secret value.
  bool may_mask(std::string_view data, ValueMode mode) const {
    if (patterns_.empty() && secrets_->empty()) return false;
    if ((mode == ValueMode::kQuery && data.find('?') != std::string_view::npos) ||
        data.find("://") != std::string_view::npos) {
      return true;
    }
    for (const Secret& secret : *secrets_) {
      if (data.size() >= secret.utf8.size() && data.find(secret.utf8) != std::string_view::npos) return true;
    }
    return false;
  }

 private:
  struct Secret {
    OwnedRef text;     // str
    std::string utf8;  // its UTF-8 (lone surrogates as they are)
  };

  struct Slot {
    OwnedRef name;
    ValueMode mode = ValueMode::kPlain;
    OwnedRef masked;  // the name masked, null when unchanged
    EncodedName encoded;
  };

  static std::vector<std::unique_ptr<std::vector<Secret>>> first_secret_list() {
    std::vector<std::unique_ptr<std::vector<Secret>>> lists;
    lists.push_back(std::make_unique<std::vector<Secret>>());
    return lists;
  }

  ValueMode decide(PyObject* name) const;
  Slot& slot_for(PyObject* name) const { return (*decisions_)[address_slot<kSlots>(name)]; }
  PyObject* decide_name(PyObject* name, OwnedRef& owner, ValueMode& mode, const EncodedName*& encoded) const;
  // The decision and masked text of a str name, kept when it is short.
  const Slot& slot_of(PyObject* name, Slot& scratch) const;
  bool sensitive_words(const std::vector<std::string>& words) const;
  bool mask_query(std::string& text) const;

  std::vector<std::vector<std::string>> patterns_;
  std::vector<OwnedRef> keys_;
  // The secret values now (the longest first), and every list they were
  // in (a list stays while the rules do: a walk may be reading it).
  std::vector<std::unique_ptr<std::vector<Secret>>> secret_lists_ = first_secret_list();
  const std::vector<Secret>* secrets_ = secret_lists_.front().get();
  uint64_t shortest_secret_ = 0;
  std::vector<std::string> describing_words_;
  std::vector<std::string> url_words_;

  // Decisions by name, in a direct-mapped table that keeps its names alive,
  // so that an address in it always names the same text.
  static constexpr size_t kSlots = 1024;
  std::unique_ptr<std::array<Slot, kSlots>> decisions_ = std::make_unique<std::array<Slot, kSlots>>();
};

// The words of a name: its runs of ASCII letters and digits, split where a
// lower-case letter meets an upper-case one (and before the last of several
// upper-case letters followed by a lower-case one), folded to lower case.
std::vector<std::string> name_words(std::string_view name);

}  // namespace velk
