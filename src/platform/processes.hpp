// Naming applications and looking at windows: which application is in the foreground and under
// what name the user knows it, the foreground window's title, and finding a running
// application's executable by that name.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace fenlo::platform {

struct ForegroundApp {
  std::string name;          // the name the user knows: fixed, display name, or process_name
  std::string process_name;  // lowercase_file_stem of the executable's image path
  friend bool operator==(const ForegroundApp&, const ForegroundApp&) = default;
};

// Longest window title the foreground title query returns, in UTF-16 units.
inline constexpr std::size_t kWindowTitleMaxUnits = 511;

std::string lowercase_file_stem(std::string_view path);

// First non-blank value of `key` among the translation candidates, in order.
std::optional<std::string> read_version_info_string(VersionResource& data,
                                                    std::span<const std::string> candidates,
                                                    std::string_view key);

// The applications seen in the foreground, and lookups of running executables. One instance
// lives in the app context; its cache grows for the whole run.
class Applications {
 public:
  explicit Applications(Platform& platform) : platform_(platform) {}

  std::optional<ForegroundApp> get_foreground_app_name();
  std::optional<std::string> get_foreground_window_title();
  std::optional<std::string> get_process_image_path(std::uint32_t pid);
  std::optional<std::string> get_executable_display_name(const std::string& path);
  std::optional<std::string> find_running_app_executable(std::string_view app_name);

 private:
  Platform& platform_;
  std::mutex cache_mutex_;
  std::map<std::string, std::string> app_executable_cache_;  // lower-cased name -> image path
};

}  // namespace fenlo::platform
