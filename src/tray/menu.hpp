// The tray's context menu as plain data, built from a copy of everything it shows. The menu is
// never edited item by item: every change builds it again and installs it whole; only the text
// of `next-label` is rewritten in place by the refresher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"
#include "tray/meetings.hpp"

namespace fenlo::tray {

inline constexpr std::string_view kTrayId = "main-tray";

// Item ids; `today-meeting-<id>`, `today-meeting-time-<id>` and `mic-<name>` carry a meeting id
// or a device name verbatim.
inline constexpr std::string_view kNextLabelItem = "next-label";
inline constexpr std::string_view kNextTitleItem = "next-title";
inline constexpr std::string_view kNextTimeItem = "next-time";
inline constexpr std::string_view kNoMeetingItem = "no-meeting";
inline constexpr std::string_view kTodayHeaderItem = "today-header";
inline constexpr std::string_view kTodayMeetingPrefix = "today-meeting-";
inline constexpr std::string_view kTodayMeetingTimePrefix = "today-meeting-time-";
inline constexpr std::string_view kOpenItem = "open";
inline constexpr std::string_view kToggleRecordingItem = "toggle-meeting-recording";
inline constexpr std::string_view kMicrophoneMenu = "microphone";
inline constexpr std::string_view kMicPrefix = "mic-";
inline constexpr std::string_view kDefaultMicItem = "mic-__default__";
inline constexpr std::string_view kCopyLastItem = "copy-last";
inline constexpr std::string_view kSettingsItem = "settings";
inline constexpr std::string_view kHelpItem = "help";
inline constexpr std::string_view kCheckUpdatesItem = "check-updates";
inline constexpr std::string_view kCloseWindowItem = "close-window";
inline constexpr std::string_view kQuitItem = "quit";

inline constexpr std::size_t kMenuTitleLength = 40;

// What one build shows, copied out of its owners beforehand.
struct MenuInputs {
  std::size_t language = 0;
  std::int64_t now_ms = 0;
  std::optional<PresentedMeeting> meeting;  // the next meeting for the tray, presented or not
  std::vector<TodayMeetingInput> today;
  bool recording_active = false;
  std::optional<std::string> audio_device;
  std::vector<std::string> input_devices;
  bool has_history = false;
  // The image file of a platform's mark, or empty.
  std::function<std::string(std::string_view platform)> platform_icon;
};

struct TrayMenu {
  std::vector<desktop::MenuItem> items;
  bool has_next_label = false;
};

TrayMenu build_tray_menu(const MenuInputs& inputs);
desktop::MenuItem build_microphone_submenu(std::size_t language, const std::optional<std::string>& audio_device,
                                           const std::vector<std::string>& input_devices);

}  // namespace fenlo::tray
