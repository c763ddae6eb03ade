// The default needles of the frame filters, for this host's separator.
#pragma once

#include <string_view>

namespace velk::default_patterns {

// Code of the interpreter's library and of installed packages.
inline constexpr std::string_view kLibPython = "lib/python";
inline constexpr std::string_view kSitePackages = "/site-packages/";
inline constexpr std::string_view kX64Lib = "/x64/lib/";
inline constexpr std::string_view kPythonDirs[] = {"/python/", "/Python/"};
inline constexpr std::string_view kLibDirs[] = {"/lib/", "/Lib/"};

inline constexpr std::string_view kFrozen = "<frozen ";
inline constexpr std::string_view kStringCode = "<string>";

// The velk package's own files: its frames are never part of a trace, also
// when the package runs from a source checkout rather than site-packages.
inline constexpr std::string_view kOwnPackage[] = {
    "/velk/config.py",     "/velk/db.py",         "/velk/django_schema.py", "/velk/filters/",
    "/velk/generate_tests/", "/velk/git.py",      "/velk/__init__.py",      "/velk/__main__.py",
    "/velk/middleware.py", "/velk/profiler.py",   "/velk/pytest_plugin.py", "/velk/serialize.py",
    "/velk/utils.py",      "/velk/version.py",    "/velk/plugins.py",       "/velk/viewer.py",
};

// Whole-text comparisons.
inline constexpr std::string_view kPytestMatchExpression = "<pytest match expression>";
inline constexpr std::string_view kAttrsGeneratedPrefix = "<attrs generated";
inline constexpr std::string_view kAttrsMakeSuffix = "attr/_make.py";

}  // namespace velk::default_patterns
