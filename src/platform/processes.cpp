/*
 * Puts names to applications and finds their executables, asking Platform for the system's facts.
 * The foreground lookup goes from window to process id to image path, picks a name from a fixed
 * table, the version resource or the file stem, and caches that name with its path. The search for
 * a running executable reads this cache first and scans the processes only on a miss. Both sides
 * lower-case their keys with unicode_lowercase, so they agree, and cache_mutex_ is held just for
 * the map access.
 */
#include "platform/processes.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/text.hpp"

namespace fenlo::platform {
namespace {

// process_name is compared with the result of lowercase_file_stem, so entries must be lower case
// and without the extension.
struct FixedName {
  std::string_view process_name;
  std::string_view name;
};
constexpr std::array kFixedNames{
    FixedName{"explorer", "File Explorer"},
    FixedName{"startmenuexperiencehost", "Windows Search"},
    FixedName{"searchhost", "Windows Search"},
};
constexpr std::string_view kFrameHost = "applicationframehost";
// Tried in this order, after the file's own first translation.
constexpr std::array<std::string_view, 3> kDefaultTranslations{"040904b0", "040904e4", "000004b0"};

bool ends_with_exe(std::string_view lowered) { return lowered.ends_with(".exe"); }

}  // namespace

// Gives "app.beta" for "C:\Tools\App.Beta.EXE": only the part from the last dot on is dropped. A
// leading dot starts no extension, so ".profile" stays whole; an empty path, lone separators, ".."
// and a bare drive give an empty string.
std::string lowercase_file_stem(std::string_view path) {
  // Both separators count: the paths come from Windows or from POSIX systems.
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) {
    // A trailing separator still names the component before it.
    path.remove_suffix(1);
  }
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return {};
  if (slash == std::string_view::npos && name.size() == 2 && name[1] == ':') {
    return {};  // a bare drive ("C:") has no file name
  }
  std::string_view stem = name;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
  return unicode_lowercase(stem);
}

std::optional<std::string> read_version_info_string(VersionResource& data,
                                                    std::span<const std::string> candidates,
                                                    std::string_view key) {
  for (const auto& candidate : candidates) {
    std::string sub_block = "\\StringFileInfo\\" + candidate + "\\" + std::string(key);
    auto units = data.query_string(sub_block);
    if (!units || units->empty()) continue;
    std::u16string_view view(*units);
    // NUL is not white space, so without this cut a value made only of NULs would pass the blank
    // test below.
    if (auto nul = view.find(u'\0'); nul != std::u16string_view::npos) view = view.substr(0, nul);
    std::string text = utf16_to_utf8_lossy(view);
    std::string_view trimmed = trim_unicode_whitespace(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> Applications::get_process_image_path(std::uint32_t pid) {
  return platform_.process_image_path(pid);
}

std::optional<std::string> Applications::get_executable_display_name(const std::string& path) {
  auto data = platform_.read_version_resource(path);
  if (!data) return std::nullopt;
  std::vector<std::string> candidates;
  if (auto own = data->first_translation()) candidates.push_back(*own);
  for (auto c : kDefaultTranslations) candidates.emplace_back(c);
  auto description = read_version_info_string(*data, candidates, "FileDescription");
  // A description such as "Tool.exe" is passed over for ProductName; when that is missing too, the
  // result is empty and not the description.
  if (description && !ends_with_exe(unicode_lowercase(*description))) return description;
  return read_version_info_string(*data, candidates, "ProductName");
}

std::optional<std::string> Applications::get_foreground_window_title() {
  auto window = platform_.foreground_window();
  if (!window) return std::nullopt;
  auto title = platform_.window_title(*window);
  if (!title) return std::nullopt;
  // The system hands over at most 511 UTF-16 units; a pair cut in half becomes U+FFFD there.
  std::u16string units = utf8_to_utf16(*title);
  if (units.size() > kWindowTitleMaxUnits) {
    units.resize(kWindowTitleMaxUnits);
    *title = utf16_to_utf8_lossy(units);
  }
  // Tested after the cut, so a title whose first 511 units are blank counts as none. Otherwise the
  // title is returned untrimmed.
  if (trim_unicode_whitespace(*title).empty()) return std::nullopt;
  return title;
}

std::optional<ForegroundApp> Applications::get_foreground_app_name() {
  auto window = platform_.foreground_window();
  if (!window) return std::nullopt;
  auto pid = platform_.window_process_id(*window);
  if (!pid) return std::nullopt;
  auto path = platform_.process_image_path(*pid);
  if (!path) return std::nullopt;

  // The frame host owns the window while the application runs in another process, so that process
  // is looked for among the child windows. When no child belongs to another process, the host's
  // own path stays.
  if (lowercase_file_stem(*path) == kFrameHost) {
    for (auto child_pid : platform_.child_window_processes(*window)) {
      if (child_pid == *pid) continue;
      // The first child of another process decides, even when its path cannot be read.
      if (auto hosted = platform_.process_image_path(child_pid)) path = std::move(hosted);
      break;
    }
  }

  ForegroundApp app;
  app.process_name = lowercase_file_stem(*path);
  auto fixed = std::find_if(kFixedNames.begin(), kFixedNames.end(),
                            [&](const FixedName& f) { return f.process_name == app.process_name; });
  if (fixed != kFixedNames.end()) {
    app.name = std::string(fixed->name);
  } else if (auto display = get_executable_display_name(*path)) {
    app.name = std::move(*display);
  } else {
    app.name = app.process_name;
  }

  std::string key = unicode_lowercase(app.name);
  {
    std::lock_guard lock(cache_mutex_);
    app_executable_cache_[key] = *path;
  }
  return app;
}

std::optional<std::string> Applications::find_running_app_executable(std::string_view app_name) {
  std::string key = unicode_lowercase(app_name);
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = app_executable_cache_.find(key); it != app_executable_cache_.end()) return it->second;
  }
  auto pids = platform_.list_process_ids();
  if (!pids) return std::nullopt;
  std::vector<std::string> paths;
  for (auto pid : *pids) {
    auto path = platform_.process_image_path(pid);
    // Processes that share an executable count once, so its version resource is read at most once
    // below.
    if (!path || std::find(paths.begin(), paths.end(), *path) != paths.end()) continue;
    paths.push_back(std::move(*path));
  }
  // Stems are compared for all paths first: they need no version resource, and a stem match wins
  // over a display name match of an earlier process.
  for (const auto& path : paths) {
    if (lowercase_file_stem(path) == key) return path;
  }
  for (const auto& path : paths) {
    auto display = get_executable_display_name(path);
    if (display && unicode_lowercase(*display) == key) return path;
  }
  return std::nullopt;
}

}  // namespace fenlo::platform
