// The desktop's windows as meeting detection sees them (shown, titled, browser names cut off)
// and the application behind an executable: the canonical application id that the ignored list,
// the microphone scan and the detections all share. No ICU here: the text rules come from the
// platform layer, so the Windows build can run this file as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"
#include "platform/window_list.hpp"
#include "settings/settings.hpp"

namespace fenlo::apps {

using settings::MeetingApplication;

inline constexpr std::string_view kOwnAppId = "ai.fenlo.dictation";

struct WindowInfo {
  std::string title;          // cleaned of the browser's name
  std::string process_name;   // lower-case executable stem; empty when the path cannot be read
  std::uint32_t window_handle = 0;  // low 32 bits
  std::uint32_t process_id = 0;
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// The lower-case file stem; nothing when the path has no file name.
std::optional<std::string> process_name_from_path(std::string_view path);
std::string clean_browser_title(std::string_view process_name, std::string_view title);
void remove_own_app(std::vector<MeetingApplication>& apps);

// The desktop's windows and applications, asked of the platform on the calling thread. Keeps no
// state between calls.
class Desktop {
 public:
  // Without `applications` no process has a path, so none has a name or an identity.
  Desktop(platform::WindowList& windows, platform::Applications* applications)
      : windows_(windows), applications_(applications) {}

  std::vector<WindowInfo> list_windows();
  std::optional<MeetingApplication> get_app_identity_for_exe(std::string_view path);
  // The identity of a running process's executable.
  std::optional<MeetingApplication> identity_of_process(std::uint32_t pid);
  bool is_ignored_process(std::uint32_t pid, const std::vector<MeetingApplication>& ignored);

 private:
  std::optional<std::string> process_path(std::uint32_t pid);

  platform::WindowList& windows_;
  platform::Applications* applications_;
};

}  // namespace fenlo::apps
