/*
 * Turns one snapshot of tray state into the full, ordered item list of the context menu. Nothing
 * here takes a lock or reads a clock: the time, the meetings and the devices arrive in the inputs,
 * so the rows of one build agree with each other. The next meeting or a placeholder comes first,
 * then what is left of today's list, then the fixed commands with the microphone submenu among
 * them. Rows that only inform are disabled, and ids carry what a click needs.
 */
#include "tray/menu.hpp"

#include "tray/strings.hpp"

namespace fenlo::tray {
namespace {

desktop::MenuItem item(std::string_view id, std::string label, bool enabled = true) {
  desktop::MenuItem out;
  out.id = std::string(id);
  out.label = std::move(label);
  out.enabled = enabled;
  return out;
}

desktop::MenuItem separator() {
  desktop::MenuItem out;
  out.separator = true;
  out.enabled = false;
  return out;
}

// Empty means no icon. The callback is tested first because calling an empty std::function throws.
std::string icon_for(const MenuInputs& inputs, const std::optional<std::string>& platform) {
  if (!platform || !inputs.platform_icon) return {};
  return inputs.platform_icon(*platform);
}

}  // namespace

TrayMenu build_tray_menu(const MenuInputs& in) {
  auto text = [&in](TrayText entry) { return std::string(tray_text(in.language, entry)); };
  TrayMenu menu;
  auto& items = menu.items;

  // The deadline itself is excluded: a meeting from 09:00 without an end is presented until just
  // before 10:00, and from 10:00 only if it is always shown.
  const bool presented =
      in.meeting && (in.meeting->always_shown || in.now_ms < meeting_deadline(in.meeting->meeting));
  if (presented) {
    const auto& m = in.meeting->meeting;
    items.push_back(item(kNextLabelItem, tray_next_label_text(in.language, m.start_ms, meeting_deadline(m), in.now_ms),
                         false));
    auto title = item(kNextTitleItem, truncate_label(m.title, kMenuTitleLength));
    title.icon_path = icon_for(in, m.platform);
    items.push_back(std::move(title));
    // A start that has no local time gives an empty range, and the row is then left out instead of
    // drawn blank.
    if (auto range = today_meeting_time_range(m.start_ms, m.end_ms); !range.empty()) {
      items.push_back(item(kNextTimeItem, std::move(range), false));
    }
    // Set only in the branch that adds the label row, so the flag tells whether there is a label
    // to rewrite in place.
    menu.has_next_label = true;
  } else {
    items.push_back(item(kNoMeetingItem, text(TrayText::NoMeetingsToday), false));
  }

  // The meeting at the top is never listed again, even when it is not presented.
  std::vector<const TodayMeetingInput*> kept;
  for (const auto& m : in.today) {
    if (in.now_ms >= meeting_deadline(m)) continue;
    if (in.meeting && m.id == in.meeting->meeting.id) continue;
    // Pointers into the caller's list, which outlives this call. Filtering first means the header
    // appears only when an entry follows it.
    kept.push_back(&m);
  }
  if (!kept.empty()) {
    items.push_back(separator());
    items.push_back(item(kTodayHeaderItem, text(TrayText::TodayHeader), false));
    for (const auto* m : kept) {
      // The id keeps the whole meeting id while the title is cut: 50 characters become 39 and an
      // ellipsis.
      auto entry = item(std::string(kTodayMeetingPrefix) + m->id, truncate_label(m->title, kMenuTitleLength));
      entry.icon_path = icon_for(in, m->platform);
      items.push_back(std::move(entry));
      if (auto range = today_meeting_time_range(m->start_ms, m->end_ms); !range.empty()) {
        items.push_back(item(std::string(kTodayMeetingTimePrefix) + m->id, std::move(range), false));
      }
    }
  }

  items.push_back(separator());
  items.push_back(item(kOpenItem, text(TrayText::OpenAppLabel)));
  items.push_back(separator());
  // The id is the same in both states, so it does not tell a click whether to start or stop.
  items.push_back(item(kToggleRecordingItem,
                       text(in.recording_active ? TrayText::StopRecordingLabel : TrayText::RecordLabel)));
  items.push_back(build_microphone_submenu(in.language, in.audio_device, in.input_devices));
  items.push_back(item(kCopyLastItem, text(TrayText::CopyLastDictationLabel), in.has_history));
  items.push_back(separator());
  items.push_back(item(kSettingsItem, text(TrayText::SettingsLabel)));
  items.push_back(item(kHelpItem, text(TrayText::HelpCenterLabel)));
  items.push_back(item(kCheckUpdatesItem, text(TrayText::CheckForUpdatesLabel)));
  items.push_back(separator());
  items.push_back(item(kCloseWindowItem, text(TrayText::CloseWindowLabel)));
  items.push_back(item(kQuitItem, text(TrayText::QuitAppLabel)));
  return menu;
}

// No stored device checks the system default row. A stored device is compared by its full name, so
// one that is absent from the list leaves every row unchecked.
desktop::MenuItem build_microphone_submenu(std::size_t language, const std::optional<std::string>& audio_device,
                                           const std::vector<std::string>& input_devices) {
  auto submenu = item(kMicrophoneMenu, std::string(tray_text(language, TrayText::MicrophoneLabel)));
  auto check = [](std::string id, std::string label, bool checked) {
    auto out = item(id, std::move(label));
    out.checkable = true;
    out.checked = checked;
    return out;
  };
  submenu.submenu.push_back(
      check(std::string(kDefaultMicItem), std::string(tray_text(language, TrayText::SystemDefaultLabel)),
            !audio_device.has_value()));
  for (const auto& name : input_devices) {
    submenu.submenu.push_back(check(std::string(kMicPrefix) + name, truncate_label(name, kMenuTitleLength),
                                    audio_device && *audio_device == name));
  }
  return submenu;
}

}  // namespace fenlo::tray
