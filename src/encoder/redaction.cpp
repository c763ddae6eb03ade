/*
 * Decides, for each attribute or key name, whether its value is shown plain, redacted, or has its
 * URL query masked, and masks secret values and URL passwords in text. from_python builds the
 * rules: space-split word patterns, exact keys, and describing and URL words from velk.secrets,
 * plus secret values that add_secrets keeps sorted longest first. decide splits a name into folded
 * ASCII words through ascii_projection and name_words and matches them against the patterns.
 * slot_of caches each decision per name object, together with its masked text and a ready
 * MessagePack encoding. masked_text and masked_bytes apply secrets, then URL passwords, then query
 * pairs.
 */
#include "encoder/redaction.hpp"

#include <algorithm>
#include <cstring>

#include "utils/compat.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/process_wide.hpp"

namespace velk {
namespace {

// ASCII-only classification, independent of the C locale, unlike <cctype>.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_upper(c) || is_lower(c) || is_digit(c); }

// Lower-cases ASCII capitals only; every other byte is returned unchanged.
char folded(char c) { return is_upper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

// The characters of a name, ASCII kept and every other character a space
// (a separator between words); false when `name` is neither str nor bytes.
bool ascii_projection(PyObject* name, std::string& out) {
  if (PyUnicode_Check(name)) {
    // KIND, DATA and GET_LENGTH below are valid only once the string is ready; a failure
    // propagates as PythonError.
    if (compat::unicode_ready(name) < 0) throw PythonError{};
    const int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    out.resize(static_cast<size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
      const Py_UCS4 c = PyUnicode_READ(kind, data, i);
      // For example, "clé" becomes "cl " so that "cl" still forms a word.
      out[static_cast<size_t>(i)] = c < 0x80 ? static_cast<char>(c) : ' ';
    }
    return true;
  }
  // Bytes of 0x80 and above become spaces, so a name that is not valid UTF-8 still splits into
  // words.
  if (PyBytes_Check(name) || PyByteArray_Check(name)) {
    if (PyBytes_Check(name)) {
      out.assign(PyBytes_AS_STRING(name), static_cast<size_t>(PyBytes_GET_SIZE(name)));
    } else {
      out.assign(PyByteArray_AS_STRING(name), static_cast<size_t>(PyByteArray_GET_SIZE(name)));
    }
    for (char& c : out) {
      if (static_cast<unsigned char>(c) >= 0x80) c = ' ';
    }
    return true;
  }
  // Any other key type, an int say, has no words; decide then answers kPlain.
  return false;
}

// A tuple, frozenset or list of str from velk.secrets, as texts.
std::vector<std::string> read_words(PyObject* secrets, const char* name) {
  OwnedRef value = check_owned(PyObject_GetAttrString(secrets, name));
  OwnedRef iterator = check_owned(PyObject_GetIter(value.get()));
  std::vector<std::string> words;
  while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) words.push_back(utf8_text(item.get()));
  // PyIter_Next returns null both at the end and on error; PyErr_Occurred tells the two apart.
  if (PyErr_Occurred()) throw PythonError{};
  return words;
}

// Exact, case-sensitive comparison. name_words yields lower-case words, so a listed word matches
// only if it is lower-case too.
bool contains(const std::vector<std::string>& words, std::string_view word) {
  for (const std::string& known : words) {
    if (known == word) return true;
  }
  return false;
}

// Names long enough to make keeping them costly are decided afresh.
constexpr Py_ssize_t kLongestKeptName = 64;

// The characters that end a URL's authority part; ':' is checked separately because it separates
// user and password.
bool is_url_delimiter(Py_UCS4 c) { return c == '/' || c == '?' || c == '#' || c == '@'; }

// Replaces every `needle` in `text` (non-overlapping, left to right) by
// `replacement`; false when there is none. (Searches by the first byte:
// values are short, and memmem's setup costs more than the search.)
bool replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
  // An empty needle would be found at every position without advancing `position`, and the loop
  // would never end.
  if (needle.empty()) return false;
  size_t found = std::string_view(text).find(needle);
  if (found == std::string_view::npos) return false;
  std::string result;
  size_t position = 0;
  while (found != std::string_view::npos) {
    result.append(text, position, found - position).append(replacement);
    position = found + needle.size();
    found = std::string_view(text).find(needle, position);
  }
  result.append(text, position, std::string::npos);
  text = std::move(result);
  return true;
}

// The password of every URL in `length` characters read by `at(i)`:
// "://", a user (no "/?#@:", no white space), ":", the password (no "/?#@",
// no white space) and "@". Returns the [start, end) of each password.
template <typename At>
std::vector<std::pair<size_t, size_t>> url_passwords(size_t length, At&& at) {
  std::vector<std::pair<size_t, size_t>> found;
  // `i + 3 <= length` keeps the three-character "://" inside the text.
  for (size_t i = 0; i + 3 <= length;) {
    if (!(at(i) == ':' && at(i + 1) == '/' && at(i + 2) == '/')) {
      ++i;
      continue;
    }
    size_t j = i + 3;
    while (j < length && !is_url_delimiter(at(j)) && at(j) != ':' && !Py_UNICODE_ISSPACE(at(j))) ++j;
    if (j < length && at(j) == ':') {
      size_t k = j + 1;
      while (k < length && !is_url_delimiter(at(k)) && !Py_UNICODE_ISSPACE(at(k))) ++k;
      if (k < length && at(k) == '@') {
        found.emplace_back(j + 1, k);
        // The scan resumes after the '@', so one URL yields at most one range.
        i = k + 1;
        continue;
      }
    }
    ++i;
  }
  return found;
}

// `text` with the [start, end) ranges replaced by "<redacted>".
std::string with_ranges_redacted(std::string_view text, const std::vector<std::pair<size_t, size_t>>& ranges) {
  // The ranges must be ascending and non-overlapping, as url_passwords yields them.
  std::string result;
  size_t position = 0;
  for (const auto& [start, end] : ranges) {
    result.append(text.substr(position, start - position)).append(kRedacted);
    position = end;
  }
  result.append(text.substr(position));
  return result;
}

// A single str built from kRedacted by the lambda given to ProcessWideRef; each call returns a new
// reference to it.
OwnedRef redacted_text() {
  static ProcessWideRef text;
  return OwnedRef::new_reference(text.get(
      [] { return PyUnicode_FromStringAndSize(kRedacted.data(), static_cast<Py_ssize_t>(kRedacted.size())); }));
}

}  // namespace

// Splits a name into runs of digits, lower-case letters or capitals, folded to lower case,
// skipping every other character. Example: "APIKey2" yields "api", "key", "2"; "user_id" yields
// "user", "id".
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = name.size();
  while (i < n) {
    const char c = name[i];
    if (!is_alnum(c)) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    if (is_digit(c)) {
      while (end < n && is_digit(name[end])) ++end;
    } else if (is_lower(c)) {
      while (end < n && is_lower(name[end])) ++end;
    } else {
      while (end < n && is_upper(name[end])) ++end;
      if (end < n && is_lower(name[end])) {
        // A run of several capitals gives up its last one to the next word. A single capital
        // followed by lower-case letters forms one word, as "Key" does.
        if (end - i > 1) {
          // "HTTPServer": "HTTP", then "Server" from its capital.
          --end;
        } else {
          while (end < n && is_lower(name[end])) ++end;
        }
      }
    }
    std::string word(name.substr(i, end - i));
    for (char& letter : word) letter = folded(letter);
    words.push_back(std::move(word));
    i = end;
  }
  return words;
}

// Patterns are split on spaces with empty pieces skipped: "api  key" gives ["api", "key"], and a
// blank pattern is dropped.
RedactionRules RedactionRules::from_python(PyObject* patterns, PyObject* keys, PyObject* secret_values) {
  RedactionRules rules;
  for (const std::string& pattern : to_text_list(patterns, "Sequence")) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < pattern.size()) {
      size_t end = pattern.find(' ', start);
      if (end == std::string::npos) end = pattern.size();
      if (end > start) words.push_back(pattern.substr(start, end - start));
      start = end + 1;
    }
    if (!words.empty()) rules.patterns_.push_back(std::move(words));
  }
  // Exact keys must be str; decide compares them by value before any pattern.
  OwnedRef key_list = check_owned(PySequence_Fast(keys, "redact_keys must be a sequence"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(key_list.get()); ++i) {
    PyObject* key = PySequence_Fast_GET_ITEM(key_list.get(), i);
    if (!PyUnicode_Check(key)) raise_conversion_refusal(key, "str");
    rules.keys_.push_back(OwnedRef::new_reference(key));
  }
  static ModuleName secrets_module{"velk.secrets"};
  OwnedRef secrets = import_module(secrets_module);
  rules.describing_words_ = read_words(secrets.get(), "DESCRIBING_WORDS");
  rules.url_words_ = read_words(secrets.get(), "URL_NAME_WORDS");
  // add_secrets skips any value shorter than this, counted in code points.
  OwnedRef shortest_object = check_owned(PyObject_GetAttrString(secrets.get(), "SHORTEST_SECRET"));
  rules.shortest_secret_ = to_u64(shortest_object.get());
  // A null secret_values leaves the rules with no secrets added here.
  if (secret_values != nullptr) rules.add_secrets(secret_values);
  return rules;
}

// Builds a fresh list: the current secrets, then each new str value not already present (compared
// by UTF-8 bytes) and long enough.
void RedactionRules::add_secrets(PyObject* secret_values) {
  OwnedRef values = check_owned(PySequence_Fast(secret_values, "secret_values must be a sequence"));
  auto next = std::make_unique<std::vector<Secret>>();
  for (const Secret& secret : *secrets_)
    next->push_back(Secret{OwnedRef::new_reference(secret.text.get()), secret.utf8});
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(values.get()); ++i) {
    PyObject* value = PySequence_Fast_GET_ITEM(values.get(), i);
    if (!PyUnicode_Check(value)) raise_conversion_refusal(value, "str");
    // With a minimum of 8, for example, "hunter2" (7 code points) is skipped.
    if (static_cast<uint64_t>(PyUnicode_GET_LENGTH(value)) < shortest_secret_) continue;
    // surrogatepass lets a str holding lone surrogates encode instead of raising.
    OwnedRef utf8 = check_owned(PyUnicode_AsEncodedString(value, "utf-8", "surrogatepass"));
    std::string bytes(PyBytes_AS_STRING(utf8.get()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.get())));
    const bool known =
        std::any_of(next->begin(), next->end(), [&](const Secret& secret) { return secret.utf8 == bytes; });
    if (!known) next->push_back(Secret{OwnedRef::new_reference(value), std::move(bytes)});
  }
  // When nothing new was added, the current list and the cached decisions stay as they are.
  if (next->size() == secrets_->size()) return;
  // The longest first, so that a secret that holds another is replaced
  // whole; among equally long ones, the order they came in.
  std::stable_sort(next->begin(), next->end(), [](const Secret& a, const Secret& b) {
    // Lengths are in code points, the unit PyUnicode_Replace works in.
    return PyUnicode_GET_LENGTH(a.text.get()) > PyUnicode_GET_LENGTH(b.text.get());
  });
  // A walk in progress may still read the list it started with: the lists
  // before it stay until the rules go.
  secrets_ = next.get();
  secret_lists_.push_back(std::move(next));
  // Names are masked by the secrets as well: decided again.
  for (Slot& slot : *decisions_) slot = Slot{};
}

// Example: with pattern ["api", "key"], the words ["my", "api", "key"] match at position 1 and
// reach the end, so the answer is true. ["api", "key", "count"], with "count" a describing word,
// fails at that start and the search goes on.
bool RedactionRules::sensitive_words(const std::vector<std::string>& words) const {
  for (const std::vector<std::string>& pattern : patterns_) {
    const size_t size = pattern.size();
    for (size_t start = 0; start + size <= words.size(); ++start) {
      bool match = true;
      for (size_t k = 0; k < size && match; ++k) match = words[start + k] == pattern[k];
      if (!match) continue;
      // A following word that describes the secret ("count", "type") makes
      // the name no secret's.
      if (start + size == words.size() || !contains(describing_words_, words[start + size])) return true;
    }
  }
  return false;
}

// Exact keys are checked first and only for str names, then patterns. A name whose last word is a
// URL word, "database_url" say, gets kQuery.
ValueMode RedactionRules::decide(PyObject* name) const {
  if (PyUnicode_Check(name)) {
    for (const OwnedRef& exact : keys_) {
      if (PyUnicode_Compare(name, exact.get()) == 0) return ValueMode::kRedact;
    }
  }
  // With no patterns, only exact keys can redact, and no name gets kQuery.
  if (patterns_.empty()) return ValueMode::kPlain;
  std::string projection;
  if (!ascii_projection(name, projection)) return ValueMode::kPlain;
  const std::vector<std::string> words = name_words(projection);
  if (sensitive_words(words)) return ValueMode::kRedact;
  if (!words.empty() && contains(url_words_, words.back())) return ValueMode::kQuery;
  return ValueMode::kPlain;
}

// The cache hits only when the slot holds this very object. An equal but distinct str is decided
// afresh and replaces the entry.
const RedactionRules::Slot& RedactionRules::slot_of(PyObject* name, Slot& scratch) const {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
  Slot& slot = slot_for(name);
  if (slot.name.get() == name) return slot;
  // The name's own text is masked as well, so a secret or URL password inside a name is not
  // written out either.
  Slot fresh{OwnedRef::new_reference(name), decide(name), masked_text(name), {}};
  PyObject* written = fresh.masked ? fresh.masked.get() : name;
  const Py_ssize_t written_length = PyUnicode_GET_LENGTH(written);
  // A MessagePack fixstr: header byte 0xa0 | length, then the bytes. "token" gives 0xa5 and five
  // bytes, size 6. Only ASCII text of up to 31 characters qualifies; any other name keeps size 0.
  if (PyUnicode_IS_ASCII(written) && written_length <= 31) {
    fresh.encoded.bytes[0] = static_cast<char>(0xa0 | written_length);
    std::memcpy(fresh.encoded.bytes.data() + 1, PyUnicode_DATA(written), static_cast<size_t>(written_length));
    fresh.encoded.size = static_cast<uint8_t>(written_length + 1);
  }
  // A long name is left out of the cache. Its decision lives in the caller's scratch and is made
  // again at each use.
  if (length > kLongestKeptName) {
    scratch = std::move(fresh);
    return scratch;
  }
  // What the slot held is let go of once the slot is whole again.
  std::swap(slot, fresh);
  return slot;
}

ValueMode RedactionRules::mode_of(PyObject* name) const {
  // When off(), every name is plain and nothing is looked up.
  if (off()) return ValueMode::kPlain;
  if (!PyUnicode_Check(name)) {
    // bytes and bytearray names are decided each time without the cache; any other non-str name is
    // plain.
    return PyBytes_Check(name) || PyByteArray_Check(name) ? decide(name) : ValueMode::kPlain;
  }
  Slot scratch;
  return slot_of(name, scratch).mode;
}

// Same as the four-argument form, dropping the encoding.
PyObject* RedactionRules::name_text_and_mode(PyObject* name, OwnedRef& owner, ValueMode& mode) const {
  const EncodedName* encoded = nullptr;
  return name_text_and_mode(name, owner, mode, encoded);
}

PyObject* RedactionRules::decide_name(PyObject* name, OwnedRef& owner, ValueMode& mode,
                                      const EncodedName*& encoded) const {
  encoded = nullptr;
  if (off()) {
    mode = ValueMode::kPlain;
    return name;
  }
  Slot scratch;
  const Slot& slot = slot_of(name, scratch);
  mode = slot.mode;
  // A long name's decision is not kept: it has no encoding either.
  if (&slot != &scratch && slot.encoded.size > 0) encoded = &slot.encoded;
  // A masked name is returned through `owner`, a reference of its own, so the text stays alive
  // when the slot is later replaced.
  if (!slot.masked) return name;
  owner = OwnedRef::new_reference(slot.masked.get());
  return owner.get();
}

// The query runs from the first '?' to the next '#' or the end. Each "name=value" pair whose name
// matches a pattern gets its value replaced: "?user=a&api_key=x#f" becomes "?user=a&api_key="
// followed by kRedacted and "#f".
bool RedactionRules::mask_query(std::string& text) const {
  const size_t start = text.find('?');
  if (start == std::string::npos) return false;
  size_t end = text.find('#', start);
  if (end == std::string::npos) end = text.size();
  bool changed = false;
  std::string query;
  size_t position = start + 1;
  while (true) {
    size_t pair_end = text.find('&', position);
    // An '&' after the '#' belongs to the fragment, not to the query.
    if (pair_end == std::string::npos || pair_end > end) pair_end = end;
    const std::string_view pair(text.data() + position, pair_end - position);
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos) {
      std::string projection(pair.substr(0, equals));
      for (char& c : projection) {
        if (static_cast<unsigned char>(c) >= 0x80) c = ' ';
      }
      if (sensitive_words(name_words(projection))) {
        query.append(pair.substr(0, equals)).append("=").append(kRedacted);
        changed = true;
      } else {
        query.append(pair);
      }
    } else {
      // A pair without '=' has no value and is copied as it is.
      query.append(pair);
    }
    if (pair_end == end) break;
    query.push_back('&');
    position = pair_end + 1;
  }
  // The text is rebuilt only on a change, keeping the prefix up to '?' and the fragment.
  if (changed) text = text.substr(0, start + 1) + query + text.substr(end);
  return changed;
}

// Returns null when nothing changed, so the caller keeps the original object.
OwnedRef RedactionRules::masked_text(PyObject* text, ValueMode mode) const {
  // With neither patterns nor secrets, nothing is masked, URL passwords included.
  if (patterns_.empty() && secrets_->empty()) return OwnedRef();
  if (compat::unicode_ready(text) < 0) throw PythonError{};
  if (PyUnicode_IS_ASCII(text)) {
    // Its characters are its bytes: masked as bytes, without a search
    // through Python for each secret.
    const std::string_view data(static_cast<const char*>(PyUnicode_DATA(text)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    std::string masked;
    if (!masked_bytes(data, mode, masked)) return OwnedRef();
    return check_owned(PyUnicode_DecodeASCII(masked.data(), static_cast<Py_ssize_t>(masked.size()), "strict"));
  }
  OwnedRef current = OwnedRef::new_reference(text);
  bool changed = false;
  const std::vector<Secret>& secrets = *secrets_;
  // Secrets are taken longest first, each applied to the result of the ones before.
  for (const Secret& secret : secrets) {
    const int found = PyUnicode_Contains(current.get(), secret.text.get());
    if (found < 0) throw PythonError{};
    if (found == 0) continue;
    OwnedRef redacted = redacted_text();
    current = check_owned(PyUnicode_Replace(current.get(), secret.text.get(), redacted.get(), -1));
    changed = true;
  }
  static ProcessWideRef scheme_separator;
  PyObject* separator = scheme_separator.get([] { return PyUnicode_FromString("://"); });
  // A cheap containment check before reading the characters one by one.
  const int has_url = PyUnicode_Contains(current.get(), separator);
  if (has_url < 0) throw PythonError{};
  if (has_url != 0) {
    PyObject* value = current.get();
    if (compat::unicode_ready(value) < 0) throw PythonError{};
    const int kind = PyUnicode_KIND(value);
    const void* data = PyUnicode_DATA(value);
    // The ranges count code points, matching PyUnicode_Substring's indices.
    const auto passwords = url_passwords(static_cast<size_t>(PyUnicode_GET_LENGTH(value)),
                                         [&](size_t i) { return PyUnicode_READ(kind, data, i); });
    if (!passwords.empty()) {
      std::vector<OwnedRef> pieces;
      OwnedRef redacted = redacted_text();
      size_t position = 0;
      for (const auto& [start, end] : passwords) {
        pieces.push_back(
            check_owned(PyUnicode_Substring(value, static_cast<Py_ssize_t>(position), static_cast<Py_ssize_t>(start))));
        pieces.push_back(OwnedRef::new_reference(redacted.get()));
        position = end;
      }
      pieces.push_back(
          check_owned(PyUnicode_Substring(value, static_cast<Py_ssize_t>(position), PyUnicode_GET_LENGTH(value))));
      OwnedRef list = check_owned(PyList_New(static_cast<Py_ssize_t>(pieces.size())));
      for (size_t i = 0; i < pieces.size(); ++i) {
        // PyList_SET_ITEM steals the reference, so release hands ownership to the list.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pieces[i].release());
      }
      OwnedRef empty = check_owned(PyUnicode_FromString(""));
      current = check_owned(PyUnicode_Join(empty.get(), list.get()));
      changed = true;
    }
  }
  if (mode == ValueMode::kQuery) {
    // The query is masked in UTF-8 bytes; mask_query turns only the copied pair names' non-ASCII
    // bytes into spaces, so the value text itself is untouched.
    OwnedRef encoded = check_owned(PyUnicode_AsEncodedString(current.get(), "utf-8", "surrogatepass"));
    std::string bytes(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
    if (mask_query(bytes)) {
      current = check_owned(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass"));
      changed = true;
    }
  }
  return changed ? std::move(current) : OwnedRef();
}

bool RedactionRules::masked_bytes(std::string_view data, ValueMode mode, std::string& out) const {
  // Returns false at once when may_mask rules out this data for this mode.
  if (!may_mask(data, mode)) return false;
  const std::vector<Secret>& secrets = *secrets_;
  out.assign(data);
  bool changed = false;
  // `|| changed` comes second so that replace_all runs for every secret even after an earlier one
  // matched.
  for (const Secret& secret : secrets) changed = replace_all(out, secret.utf8, kRedacted) || changed;
  if (std::string_view(out).find("://") != std::string_view::npos) {
    const auto passwords =
        url_passwords(out.size(), [&](size_t i) { return static_cast<Py_UCS4>(static_cast<unsigned char>(out[i])); });
    if (!passwords.empty()) {
      out = with_ranges_redacted(out, passwords);
      changed = true;
    }
  }
  // mask_query is placed first so it always runs, whatever changed before.
  if (mode == ValueMode::kQuery) changed = mask_query(out) || changed;
  return changed;
}

}  // namespace velk
