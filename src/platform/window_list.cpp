/*
 * Decides from the file name alone whether a path names a Windows executable, and gives its stem
 * in lower case and as spelled. The file itself is not opened.
 */
#include "platform/window_list.hpp"

#include "platform/processes.hpp"

namespace fenlo::platform {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view file_name(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// "C:\Apps\My.Tool.EXE" gives "my.tool" and "My.Tool"; both spellings end at the last dot. A bare
// ".exe" has no stem and is rejected, as is a path ending in a separator.
std::optional<ExecutableStem> exe_application_stem(std::string_view path) {
  std::string_view name = file_name(path);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (!ascii_iequals(name.substr(dot + 1), "exe")) return std::nullopt;
  std::string lower = lowercase_file_stem(path);
  if (lower.empty()) return std::nullopt;
  return ExecutableStem{std::move(lower), std::string(name.substr(0, dot))};
}

}  // namespace fenlo::platform
