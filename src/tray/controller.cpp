/*
 * Runs the tray icon: its menu, its tooltip and the actions behind its items. After `create_tray`,
 * changes to the tray go through `on_main` or a main-thread timer, and the functions ending in
 * `_now` do the work there. Meetings, history and settings are read afresh whenever a menu is
 * built. Two timer chains keep the texts current, one for the dictation's elapsed time and one for
 * the next meeting; both end once `created_` is cleared.
 */
#include "tray/controller.hpp"

#include <fmt/format.h>

#include "audio/recorder.hpp"
#include "base/log.hpp"
#include "history/store.hpp"
#include "platform/clipboard.hpp"
#include "tray/menu.hpp"
#include "tray/strings.hpp"

namespace fenlo::tray {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::tray"); }

// "MM:SS", each at least two digits; minutes are not capped.
std::string elapsed_text(std::int64_t seconds) {
  // 3725 seconds give "62:05".
  return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace

// `meetings_` is built from `p_` because `parts` has been moved from by then, so `p_` must be
// declared before `meetings_` in the class.
TrayController::TrayController(TrayParts parts)
    : p_(std::move(parts)), meetings_(p_.settings, p_.recordings, p_.clock) {}

// Hands out a copy, so no caller holds the mutex while it talks to the application. The copy is
// empty before creation and after `shutdown`, which is why callers test it.
TrayController::Host TrayController::host() const {
  std::lock_guard lock(host_mutex_);
  return host_;
}

// Runs the task at once when already on the main thread and posts it otherwise; without an
// application the task is dropped. A posted task can run after `shutdown`, so tasks fetch the host
// again for themselves.
void TrayController::on_main(std::function<void()> task) {
  auto h = host();
  if (!h.app) return;
  if (h.app->on_main_thread()) {
    task();
    return;
  }
  h.app->post_to_main(std::move(task));
}

std::size_t TrayController::language() { return resolve_native_language(p_.settings); }

dictation::DictationState TrayController::dictation_state() const {
  // Without a dictation attached the state counts as idle.
  auto* dictation = dictation_.load();
  return dictation ? dictation->dictation_state() : dictation::DictationState::Idle;
}

void TrayController::emit(std::string_view event, const desktop::json& payload) {
  if (auto h = host(); h.app) (void)h.app->emit(event, payload);
}

// ---- Creation and menu ------------------------------------------------------------------------

Result<void> TrayController::create_tray(desktop::AppPtr app, app::WindowContext& windows) {
  if (!app) return fail("The application is not running");
  // The icons come before the menu, because `build_menu_now` looks up the platform icons in
  // `icons_`.
  auto icons = write_icon_files(p_.icon_folder);
  if (!icons) return fail(icons.error());
  icons_ = std::move(*icons);
  bool has_next_label = false;
  desktop::TrayConfig config;
  config.id = std::string(kTrayId);
  config.icon_path = icons_->tray.string();
  config.tooltip = std::string(kProductName);
  config.menu = build_menu_now(has_next_label);
  config.on_menu = [this](const std::string& id) { handle_tray_menu_event(id); };
  config.on_activate = [this] { handle_tray_icon_event(); };
  // An indicator reports no click on its icon; its secondary activation chooses "open", which
  // shows the main window at "/" as the click does elsewhere.
  config.secondary_activate_item = std::string(kOpenItem);
  if (auto r = app->tray().create(std::move(config)); !r) return r;
  // Set only after the tray has taken the menu, so a label refresh does not aim at an item that is
  // not there.
  has_next_label_.store(has_next_label);
  {
    std::lock_guard lock(host_mutex_);
    // Keeps a plain pointer to `windows`, which must outlive the tray and the tasks it spawns.
    // Until this point `host()` is empty, and a click on the new icon does nothing.
    host_ = Host{std::move(app), &windows};
  }
  // Raised last, so whoever sees it set also finds the host filled in.
  created_.store(true);
  log()->info("System tray created programmatically");
  return {};
}

void TrayController::shutdown() {
  // Timers still pending are not cancelled; they find these flags lowered when they fire and do
  // not schedule another round.
  created_.store(false);
  recording_timer_.store(false);
  std::lock_guard lock(host_mutex_);
  host_ = Host{};
}

// Gathers the current state and leaves the layout to `build_tray_menu`. The out parameter tells
// whether the menu holds the next-meeting label, which callers record once the menu is installed.
std::vector<desktop::MenuItem> TrayController::build_menu_now(bool& has_next_label) {
  MenuInputs in;
  in.language = language();
  in.now_ms = now_ms(p_.clock);
  in.meeting = meetings_.next_meeting_for_tray(in.language);
  in.today = meetings_.today_meetings();
  in.recording_active = meetings_.is_meeting_recording_active();
  {
    // The lock covers just the copy of the device name, so listing the audio devices below does
    // not hold up other users of the settings.
    auto locked = p_.settings.lock();
    in.audio_device = locked->audio_device;
  }
  if (p_.audio_host) in.input_devices = audio::list_input_devices(*p_.audio_host);
  // One entry is enough to know whether there is any history. The answer is remembered for
  // `set_tray_state`.
  in.has_history = !p_.history.get_dictation_history(1).empty();
  has_history_.store(in.has_history);
  in.platform_icon = [this](std::string_view platform) -> std::string {
    if (!icons_) return {};
    auto it = icons_->platforms.find(platform);
    return it == icons_->platforms.end() ? std::string() : it->second.string();
  };
  auto menu = build_tray_menu(in);
  has_next_label = menu.has_next_label;
  return std::move(menu.items);
}

void TrayController::rebuild_tray_menu() {
  if (!created_.load()) return;
  on_main([this] { build_and_install_menu(); });
}

void TrayController::build_and_install_menu() {
  auto h = host();
  // Tested again although `rebuild_tray_menu` has done so, because the tray may have been shut
  // down while the task was waiting.
  if (!h.app || !created_.load()) return;
  bool has_next_label = false;
  auto items = build_menu_now(has_next_label);
  if (auto r = h.app->tray().set_menu(std::move(items)); !r) {
    log()->error("Failed to rebuild tray menu: {}", r.error());
    // After a failure the old menu stays, and so does the flag that describes it.
    return;
  }
  has_next_label_.store(has_next_label);
}

void TrayController::refresh_tray_next_label() {
  if (!created_.load()) return;
  on_main([this] { refresh_next_label_now(); });
}

void TrayController::refresh_next_label_now() {
  // The installed menu has no such label, so there is nothing to rewrite.
  if (!has_next_label_.load()) return;
  auto lang = language();
  auto presented = meetings_.next_meeting_for_tray(lang);
  // The meeting is gone, and a new text could not remove its item, so the whole menu is rebuilt.
  if (!presented) {
    build_and_install_menu();
    return;
  }
  const auto& m = presented->meeting;
  auto text = tray_next_label_text(lang, m.start_ms, meeting_deadline(m), now_ms(p_.clock));
  if (auto h = host(); h.app) (void)h.app->tray().set_item_text(kNextLabelItem, std::move(text));
}

// ---- Clicks -----------------------------------------------------------------------------------

void TrayController::handle_tray_menu_event(const std::string& id) {
  log()->debug("Tray menu: {}", id);
  std::string_view item = id;
  if (item == kOpenItem) return open_main_window_at("/");
  if (item == kSettingsItem) return open_main_window_at("/settings");
  if (item == kHelpItem) {
    auto h = host();
    if (!h.app) return;
    if (auto r = h.app->opener().open(help_center_url()); !r) log()->warn("Failed to open help center: {}", r.error());
    return;
  }
  if (item == kQuitItem) {
    if (p_.confirm_quit) {
      p_.confirm_quit();
    } else {
      log()->warn("[tray] quit is not available in this build");
    }
    return;
  }
  if (item == kCopyLastItem) return copy_last_dictation();
  if (item == kNextTitleItem) {
    // During a recording the title just opens the window. Otherwise it asks the interface to
    // record this meeting; if the meeting has gone since the menu was built, the click does
    // nothing.
    if (meetings_.is_meeting_recording_active()) return open_main_window_at("/");
    if (auto next = meetings_.next_meeting()) {
      show_main_then_emit(std::string(kStartRecordingEvent), desktop::json{{"inviteId", next->id}});
    }
    return;
  }
  if (item == kCloseWindowItem) return hide_main_window_to_tray();
  if (item == kCheckUpdatesItem) {
    return show_main_then_emit(std::string(kNavigateEvent), desktop::json{{"path", kCheckUpdatesPath}});
  }
  if (item == kToggleRecordingItem) {
    // Stopping sends the event without bringing up the window, while starting shows the window
    // first.
    if (meetings_.is_meeting_recording_active()) return emit(kStopRecordingEvent, nullptr);
    return show_main_then_emit(std::string(kStartRecordingEvent), desktop::json::object());
  }
  // No device name stands for the default microphone; the other microphone items carry the name
  // after their prefix.
  if (item == kDefaultMicItem) return select_tray_microphone(std::nullopt);
  if (item.starts_with(kMicPrefix)) return select_tray_microphone(std::string(item.substr(kMicPrefix.size())));
  // The time rows are ruled out by name, as their ids could otherwise pass for those of meetings.
  if (item.starts_with(kTodayMeetingPrefix) && !item.starts_with(kTodayMeetingTimePrefix)) {
    // Looked up by id at the time of the click, since the list may have changed after the menu was
    // built.
    auto meeting = meetings_.find_today_meeting(item.substr(kTodayMeetingPrefix.size()));
    if (!meeting) return;
    desktop::json payload;
    payload["path"] = std::string(kUpcomingPathPrefix) + meeting->id;
    payload["state"] = desktop::json{{"invite", invite_json(*meeting)}};
    return show_main_then_emit(std::string(kNavigateEvent), std::move(payload));
  }
  // next-label, next-time, no-meeting, today-header, today-meeting-time-<id>: nothing.
}

void TrayController::handle_tray_icon_event() { open_main_window_at("/"); }

void TrayController::open_main_window_at(std::string route) {
  auto h = host();
  if (!h.windows || !p_.spawn) return;
  // The task takes its own copies of the pointer and the route, as it may run after this function
  // has returned.
  p_.spawn([windows = h.windows, route = std::move(route)] { (void)app::ensure_main_window_at_route(*windows, route); });
}

void TrayController::show_main_then_emit(std::string event, desktop::json payload) {
  auto h = host();
  if (!h.windows || !p_.spawn) return;
  // The window is ensured before the event is sent, so that there is an interface to receive it.
  p_.spawn([windows = h.windows, app = h.app, event = std::move(event), payload = std::move(payload)] {
    (void)app::ensure_main_window_at_route(*windows, "/");
    (void)app->emit(event, payload);
  });
}

void TrayController::hide_main_window_to_tray() {
  if (auto h = host(); h.windows) fenlo::app::hide_main_window_to_tray(*h.windows);
}

void TrayController::copy_last_dictation() {
  auto newest = p_.history.get_dictation_history(1);
  if (newest.empty()) return;
  if (!p_.clipboard) {
    log()->warn("Failed to copy last transcription: {}", "the clipboard is not available");
    return;
  }
  // The text is moved into the closure, so it stays valid if `run_blocking` runs the write later.
  // Without that hook the write happens right here.
  auto write = [clipboard = p_.clipboard, text = std::move(newest.front().text)] {
    if (auto r = clipboard->write_clipboard_text(text); !r) log()->warn("Failed to copy last transcription: {}", r.error());
  };
  if (p_.run_blocking) {
    p_.run_blocking(std::move(write));
  } else {
    write();
  }
}

void TrayController::select_tray_microphone(std::optional<std::string> device) {
  // The settings are copied so that the lock is released before the steps below.
  // `rebuild_tray_menu` can run at once on this thread and takes the same lock again.
  settings::Settings copy;
  {
    auto locked = p_.settings.lock();
    locked->audio_device = device;
    // A failed save is only logged; the choice still goes out to the interface, the meeting
    // microphone and the menu.
    if (auto r = locked.save(); !r) log()->warn("Failed to persist microphone selection: {}", r.error());
    copy = *locked;
  }
  emit(settings::kSettingsUpdatedEvent, desktop::json::parse(settings::settings_to_json_text(copy)));
  if (p_.set_meeting_mic) p_.set_meeting_mic(device);
  rebuild_tray_menu();
}

std::string TrayController::help_center_url() const {
  auto lang = resolve_native_language(p_.settings);
  // English and Danish use the root of the help centre; a language with the code `sv` would get
  // "/sv/" after the base address.
  if (lang == kEnglish || lang == kDanish) return p_.help_center_base + "/";
  return fmt::format("{}/{}/", p_.help_center_base, tray_strings()[lang].code);
}

// ---- Commands ---------------------------------------------------------------------------------

void TrayController::store_tray_next_meeting(std::optional<std::string> id, std::optional<std::string> title,
                                             std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
                                             std::optional<std::string> platform) {
  std::optional<TodayMeetingInput> meeting;
  // Id, title and start are all required. If one is missing or a text is empty, "no meeting" is
  // stored in place of the previous one, while end and platform may be absent.
  if (id && title && start_ms && !id->empty() && !title->empty()) {
    meeting = TodayMeetingInput{std::move(*id), std::move(*title), *start_ms, end_ms, std::move(platform)};
  }
  bool changed = meetings_.store_next_meeting(std::move(meeting));
  update_tray_tooltip();
  // An unchanged meeting still needs its label refreshed, because the text depends on the current
  // time. A full rebuild is kept for real changes.
  if (changed) {
    rebuild_tray_menu();
  } else {
    refresh_tray_next_label();
  }
  start_tray_refresh_thread();
}

void TrayController::store_tray_today_meetings(std::vector<TodayMeetingInput> meetings) {
  // Filtered before storing, so an entry without id or title neither shows up nor counts as a
  // change.
  std::erase_if(meetings, [](const TodayMeetingInput& m) { return m.id.empty() || m.title.empty(); });
  if (meetings_.store_today_meetings(std::move(meetings))) rebuild_tray_menu();
}

// ---- Tooltip and timers -----------------------------------------------------------------------

void TrayController::update_tray_tooltip() {
  if (!created_.load()) return;
  on_main([this] { update_tooltip_now(); });
}

void TrayController::update_tooltip_now() {
  // While a dictation runs the tooltip is the dictation's. (The indicator shows its title as the
  // tooltip, so there is no separate title to clear here.)
  if (dictation_state() != dictation::DictationState::Idle) return;
  auto lang = language();
  std::optional<std::string> line;
  // A meeting being recorded takes precedence over the stored next meeting.
  if (auto recording = meetings_.tray_meeting_from_recording(lang)) {
    line = tray_next_meeting_line(lang, *recording, now_ms(p_.clock), true);
  } else {
    line = meetings_.stored_meeting_line(lang, now_ms(p_.clock));
  }
  // With a line the tooltip has two rows, the product name and the meeting; without one it is the
  // product name alone.
  std::string text = line ? fmt::format("{}\n{}", kProductName, *line) : std::string(kProductName);
  if (auto h = host(); h.app) (void)h.app->tray().set_tooltip(std::move(text));
}

void TrayController::set_tray_tooltip(std::string text) {
  if (!created_.load()) return;
  on_main([this, text = std::move(text)]() mutable {
    if (auto h = host(); h.app) (void)h.app->tray().set_tooltip(std::move(text));
  });
}

// Translates the application's states to those of the dictation, so that the other overload holds
// all the behaviour.
void TrayController::set_tray_state(app::TrayState state) {
  switch (state) {
    case app::TrayState::Idle: return set_tray_state(dictation::DictationState::Idle);
    case app::TrayState::Recording: return set_tray_state(dictation::DictationState::Listening);
    case app::TrayState::Transcribing: return set_tray_state(dictation::DictationState::Transcribing);
    case app::TrayState::Processing: return set_tray_state(dictation::DictationState::Processing);
    case app::TrayState::Inserting: return set_tray_state(dictation::DictationState::Inserting);
  }
}

void TrayController::set_tray_state(dictation::DictationState state) {
  log()->info("Tray state: {}", dictation::log_name(state));
  using dictation::DictationState;
  auto label = [this](TrayText entry) { return std::string(tray_text(language(), entry)); };
  switch (state) {
    case DictationState::Idle:
      recording_timer_.store(false);
      // The plain name replaces the dictation's text first. `update_tray_tooltip` then adds the
      // meeting line, but leaves the tooltip alone if the dictation does not report idle yet.
      set_tray_tooltip(std::string(kProductName));
      update_tray_tooltip();
      // Rebuilds the menu when the first dictation has been stored. Once the flag is set the
      // history is not queried here again.
      if (!has_history_.load() && !p_.history.get_dictation_history(1).empty()) rebuild_tray_menu();
      return;
    case DictationState::Listening: {
      set_tray_tooltip(fmt::format("{} 00:00", label(TrayText::RecordingLabel)));
      recording_timer_.store(true);
      // Gives this dictation's timer its own number. If a second dictation starts before the first
      // one's last tick, that tick carries 1 while the counter is at 2, and it ends instead of
      // running beside the new timer.
      auto generation = ++recording_timer_generation_;
      auto h = host();
      if (!h.app || !created_.load()) return;
      h.app->run_on_main_after(kRecordingTimerPeriod, [this, generation] { recording_timer_tick(generation); });
      return;
    }
    case DictationState::Transcribing:
      recording_timer_.store(false);
      return set_tray_tooltip(label(TrayText::TranscribingLabel));
    case DictationState::Processing:
      recording_timer_.store(false);
      return set_tray_tooltip(label(TrayText::ProcessingLabel));
    case DictationState::Inserting:
      recording_timer_.store(false);
      return set_tray_tooltip(label(TrayText::InsertingLabel));
  }
}

void TrayController::recording_timer_tick(std::uint64_t generation) {
  // A timer of an earlier dictation ends here; so does this one once the dictation moved on.
  if (!created_.load() || !recording_timer_.load() || generation != recording_timer_generation_.load()) return;
  auto* dictation = dictation_.load();
  if (!dictation || dictation->dictation_state() != dictation::DictationState::Listening) return;
  if (auto started = dictation->recording_started_at()) {
    // Measured from the start time and not by counting ticks, so late ticks do not add up to an
    // error. A start ahead of the clock is shown as 00:00.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(p_.clock.now() - *started).count();
    if (elapsed < 0) elapsed = 0;
    auto text = fmt::format("{} {}", tray_text(language(), TrayText::RecordingLabel), elapsed_text(elapsed));
    if (auto h = host(); h.app) (void)h.app->tray().set_tooltip(std::move(text));
  }
  if (auto h = host(); h.app) {
    // The timer fires once, so each tick that passes the checks above orders the next, even when
    // no start time is known yet.
    h.app->run_on_main_after(kRecordingTimerPeriod, [this, generation] { recording_timer_tick(generation); });
  }
}

void TrayController::refresh_tray() {
  update_tray_tooltip();
  rebuild_tray_menu();
  start_tray_refresh_thread();
}

// Starts a chain of delayed main-thread tasks, not a thread. `exchange` lets one caller through,
// so repeated calls do not start a second chain.
void TrayController::start_tray_refresh_thread() {
  auto h = host();
  if (!h.app || !created_.load()) return;
  if (refresh_running_.exchange(true)) return;
  h.app->run_on_main_after(std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshPeriod),
                           [this] { refresh_round(); });
}

void TrayController::refresh_round() {
  auto h = host();
  if (!h.app || !created_.load()) return;
  if (!meetings_.next_meeting_for_tray(language())) {
    // An optional hook that runs in the gap between the look above and the clearing of the flag.
    if (before_refresh_flag_clear) before_refresh_flag_clear();
    refresh_running_.store(false);
    // A meeting stored between the look above and the clearing found the flag still set and
    // started nothing: carry on for it, unless someone else has started the refresher since.
    if (!meetings_.next_meeting_for_tray(language()) || refresh_running_.exchange(true)) return;
  } else {
    // Called directly, without `on_main`, because the round already runs on the main thread.
    update_tooltip_now();
    refresh_next_label_now();
  }
  h.app->run_on_main_after(std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshPeriod),
                           [this] { refresh_round(); });
}

}  // namespace fenlo::tray
