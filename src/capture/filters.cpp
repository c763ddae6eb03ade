#include "capture/filters.hpp"

#include <algorithm>

#include "common/messages.hpp"
#include "utils/address_table.hpp"
#include "utils/compat.hpp"
#include "utils/errors.hpp"
#include "utils/process_wide.hpp"
#include "utils/ref.hpp"

namespace velk {


PathPattern compile_path_pattern(std::string_view fragment) {
  std::string needle(fragment);
  if constexpr (kHostSeparator == '\\') std::replace(needle.begin(), needle.end(), '/', '\\');
  return PathPattern(std::move(needle));
}

std::vector<PathPattern> compile_path_patterns(const std::vector<std::string>& fragments) {
  std::vector<PathPattern> patterns;
  patterns.reserve(fragments.size());
  for (const std::string& fragment : fragments) patterns.push_back(compile_path_pattern(fragment));
  return patterns;
}


// The default needles, for this host's separator.
namespace default_patterns {

// Code of the interpreter's library and of installed packages.
constexpr std::string_view kLibPython = "lib/python";
constexpr std::string_view kSitePackages = "/site-packages/";
constexpr std::string_view kX64Lib = "/x64/lib/";
constexpr std::string_view kPythonDirs[] = {"/python/", "/Python/"};
constexpr std::string_view kLibDirs[] = {"/lib/", "/Lib/"};

constexpr std::string_view kFrozen = "<frozen ";
constexpr std::string_view kStringCode = "<string>";

// The velk package's own files: its frames are never part of a trace, also
// when the package runs from a source checkout rather than site-packages.
constexpr std::string_view kOwnPackage[] = {
    "/velk/config.py",       "/velk/db.py",           "/velk/django_schema.py", "/velk/filters/",
    "/velk/generate_tests/", "/velk/git.py",          "/velk/__init__.py",      "/velk/__main__.py",
    "/velk/middleware.py",   "/velk/profiler.py",     "/velk/pytest_plugin.py", "/velk/serialize.py",
    "/velk/utils.py",        "/velk/version.py",      "/velk/plugins.py",       "/velk/viewer.py",
    "/velk/storage.py",      "/velk/sqlite_store.py", "/velk/fallback.py",      "/velk/postgres_store.py",
    "/velk/reading.py",      "/velk/calltree.py",     "/velk/rendering.py",     "/velk/export.py",
    "/velk/page.py",         "/velk/cli.py",          "/velk/running.py",       "/velk/secrets.py",
    "/velk/asgi.py",
};

// Code compiled from a text rather than read from a file names a pseudo
// file, "<...>" (a template engine's "<template>", "<attrs generated init
// ...>", "<frozen ...>"). What a person typed keeps its pseudo file and is
// recorded: doctest examples, the interactive prompt, notebook cells.
constexpr std::string_view kTypedByPeople[] = {"<doctest ", "<stdin>", "<console>", "<ipython-input-"};

// Whole-text comparisons.
constexpr std::string_view kAttrsGeneratedPrefix = "<attrs generated";
constexpr std::string_view kAttrsMakeSuffix = "attr/_make.py";

}  // namespace default_patterns

namespace {

// The default patterns, built once per process on first use (a function
// static: other threads wait until it is complete).
struct DefaultPatterns {
  PathPattern lib_python{std::string(default_patterns::kLibPython)};
  PathPattern site_packages{std::string(default_patterns::kSitePackages)};
  PathPattern x64_lib{std::string(default_patterns::kX64Lib)};
  std::vector<PathPattern> python_dirs = make(default_patterns::kPythonDirs);
  std::vector<PathPattern> lib_dirs = make(default_patterns::kLibDirs);
  PathPattern frozen{std::string(default_patterns::kFrozen)};
  PathPattern string_code{std::string(default_patterns::kStringCode)};
  std::vector<PathPattern> own_package = make(default_patterns::kOwnPackage);

  template <size_t N>
  static std::vector<PathPattern> make(const std::string_view (&needles)[N]) {
    std::vector<PathPattern> patterns;
    for (std::string_view needle : needles) patterns.emplace_back(std::string(needle));
    return patterns;
  }
};

const DefaultPatterns& defaults() {
  static const DefaultPatterns patterns;
  return patterns;
}

bool is_generated_code(std::string_view name) {
  if (name.size() < 2 || name.front() != '<' || name.back() != '>') return false;
  for (std::string_view typed : default_patterns::kTypedByPeople) {
    if (name.starts_with(typed)) return false;
  }
  return true;
}

bool is_library(std::string_view name, const DefaultPatterns& d) {
  return d.lib_python.matches(name) || d.site_packages.matches(name) || d.x64_lib.matches(name) ||
         (any_matches(d.python_dirs, name) && any_matches(d.lib_dirs, name));
}

// The code file name of a calling frame. Compared as a str, so a name that
// is not valid UTF-8 (lone surrogates) needs no conversion.
PyObject* caller_filename(PyFrameObject* caller, OwnedRef& code) {
  code = OwnedRef::steal(compat::frame_code(caller));
  if (!code) raise_internal(messages::kFrameHasCodeObject);
  PyObject* filename = compat::code_filename(code.get());
  if (filename == nullptr) raise_internal(messages::kCodeObjectHasFilename);
  if (!PyUnicode_Check(filename)) raise_internal(messages::kFilenameIsAString);
  return filename;
}

bool ends_with_attrs_suffix(PyObject* filename) {
  static ProcessWideRef suffix_text;
  PyObject* suffix = suffix_text.get_or_null([] {
    return PyUnicode_FromStringAndSize(default_patterns::kAttrsMakeSuffix.data(),
                                       static_cast<Py_ssize_t>(default_patterns::kAttrsMakeSuffix.size()));
  });
  if (suffix == nullptr) raise_api_call_failed();
  const Py_ssize_t found = PyUnicode_Tailmatch(filename, suffix, 0, PY_SSIZE_T_MAX, 1);
  if (found < 0) raise_internal_from_pending(messages::kFilenameIsAString);
  return found == 1;
}

// What ends_with_attrs_suffix() said of a calling code object's file name
// (a code object's file name never changes).
struct CallerSlot {
  OwnedRef code;
  bool attrs = false;
};

// True when the frame was called from attrs' code generator, looking past
// one caller without a file name.
bool called_from_attrs(PyFrameObject* frame) {
  OwnedRef caller = OwnedRef::steal(compat::frame_back(frame));
  if (!caller) return false;
  OwnedRef code;
  PyObject* filename = caller_filename(reinterpret_cast<PyFrameObject*>(caller.get()), code);
  if (PyUnicode_GET_LENGTH(filename) > 0) {
    CallerSlot& slot = process_slot<CallerSlot, 256>(code.get());
    if (slot.code.get() != code.get()) {
      CallerSlot fresh{OwnedRef::new_reference(code.get()), ends_with_attrs_suffix(filename)};
      // What the slot held is let go of once the slot is whole again.
      std::swap(fresh, slot);
    }
    return slot.attrs;
  }
  OwnedRef further = OwnedRef::steal(compat::frame_back(reinterpret_cast<PyFrameObject*>(caller.get())));
  if (!further) return false;
  return ends_with_attrs_suffix(caller_filename(reinterpret_cast<PyFrameObject*>(further.get()), code));
}

}  // namespace

NameDecision decide_by_name(std::string_view name, const std::vector<PathPattern>& include_frames,
                            const std::vector<PathPattern>& ignore_frames) {
  if (any_matches(include_frames, name)) return NameDecision::kKeep;
  const DefaultPatterns& d = defaults();
  const bool dropped = is_library(name, d) || d.frozen.matches(name) || any_matches(d.own_package, name) ||
                       d.string_code.matches(name) || is_generated_code(name) ||
                       name.starts_with(default_patterns::kAttrsGeneratedPrefix) || any_matches(ignore_frames, name);
  return dropped ? NameDecision::kDrop : NameDecision::kCheckCaller;
}

bool keep_frame(NameDecision decision, PyFrameObject* frame) {
  switch (decision) {
    case NameDecision::kKeep: return true;
    case NameDecision::kDrop: return false;
    case NameDecision::kCheckCaller: return !called_from_attrs(frame);
  }
  return true;
}

}  // namespace velk
