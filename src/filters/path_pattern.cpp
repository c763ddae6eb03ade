/*
 * Turns configured path fragments into PathPattern needles, rewriting "/" as the host separator
 * where that is a backslash, so that fragments written with "/" match the host's file names.
 */
#include "filters/path_pattern.hpp"

#include <algorithm>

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

}  // namespace velk
