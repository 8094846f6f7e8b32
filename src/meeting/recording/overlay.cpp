/*
 * Puts one small always-on-top window on screen for meetings and keeps its place, size and
 * visibility in step with the settings. Every show goes through show_inner, which raises a
 * generation counter shared through the window state and then, on the main thread, creates the
 * window if it is missing, optionally places it, and shows it. A hide notes the counter's value
 * and queues a fade and a later hide that carry it, so a newer show can overrule them. Positions
 * are computed in logical units, while monitor areas are divided by their scale factor first. The
 * bridge commands at the end are thin wrappers over the same methods.
 */
#include "meeting/recording/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "app/overlay_tasks.hpp"
#include "base/log.hpp"

namespace fenlo::meeting::recording {
namespace {

using bridge::Call;
using bridge::json;

// Clears the inline opacity that the fade leaves on the page; without it a window shown again
// after a fade would stay transparent.
constexpr std::string_view kShowScript = "document.documentElement.style.opacity=''";
constexpr std::string_view kFadeScript = "document.documentElement.style.opacity='0'";

auto log() { return logger("fenlo_lib::meeting::overlay"); }

// Length shared by two spans, negative when they are apart: 10 to 60 against 40 to 140 gives 60 -
// 40 = 20.
double overlap(double a_start, double a_length, double b_start, double b_length) {
  return std::min(a_start + a_length, b_start + b_length) - std::max(a_start, b_start);
}

// A zero or negative scale counts as 1, which keeps the divisions below defined.
double scale_of(const desktop::Monitor& m) { return m.scale_factor > 0 ? m.scale_factor : 1.0; }

}  // namespace

desktop::WindowConfig meeting_overlay_window_config() {
  desktop::WindowConfig c;
  c.label = std::string(kMeetingOverlayLabel);
  c.url = std::string(kMeetingOverlayRoute);
  c.title = "";
  c.width = kMeetingOverlaySize.width;
  c.height = kMeetingOverlaySize.height;
  // Starts hidden so that it can be placed before it is first shown.
  c.visible = false;
  c.decorations = false;
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.resizable = false;
  c.focus = false;
  c.focusable = false;
  return c;
}

// Returns the saved position unchanged if enough of the overlay would lie on one monitor,
// otherwise the top right corner of the current monitor. With no usable saved position and no
// current monitor there is no answer, and place then leaves the window where it is.
std::optional<desktop::Position> meeting_overlay_placement(desktop::Size overlay,
                                                           std::optional<desktop::Position> saved,
                                                           std::span<const desktop::Monitor> monitors,
                                                           std::optional<desktop::Monitor> current) {
  if (saved) {
    // An overlay smaller than the minimum needs only its own full size on the monitor; otherwise
    // it could never qualify.
    const double need_x = std::min(overlay.width, kOverlayMinimumOverlap);
    const double need_y = std::min(overlay.height, kOverlayMinimumOverlap);
    for (const auto& m : monitors) {
      const double s = scale_of(m);
      if (overlap(saved->x, overlay.width, m.x / s, m.width / s) >= need_x &&
          overlap(saved->y, overlay.height, m.y / s, m.height / s) >= need_y) {
        return saved;
      }
    }
  }
  if (!current) return std::nullopt;
  const double s = scale_of(*current);
  // For a monitor at x 0, 2880 wide at scale 1.5, the right edge is at 1920; an overlay 300 wide
  // then starts at 1620 less the right margin.
  return desktop::Position{current->x / s + current->width / s - overlay.width - kOverlayRightMargin,
                           current->y / s + kOverlayTopMargin};
}

void MeetingOverlay::create_meeting_overlay() {
  if (p_.app->get_window(kMeetingOverlayLabel)) return;
  log()->info("[meeting/overlay] creating meeting-overlay panel");
  auto created = p_.app->create_window(meeting_overlay_window_config());
  if (created) {
    log()->info("[meeting/overlay] window created");
  } else {
    log()->error("[meeting/overlay] build failed: {}", created.error());
  }
}

void MeetingOverlay::place(desktop::Window& window, bool restore_saved) {
  desktop::Size size = kMeetingOverlaySize;
  // The window may have been resized since it was built, so its real size counts; the default
  // stands in when the read fails or gives zero.
  if (auto read = window.size(); read && read->width > 0 && read->height > 0) size = *read;
  std::optional<desktop::Position> saved;
  std::vector<desktop::Monitor> monitors;
  if (restore_saved) {
    if (auto position = p_.settings.snapshot().meeting_overlay_position) {
      saved = desktop::Position{position->x, position->y};
      if (p_.monitors) {
        monitors = p_.monitors();
      } else if (auto primary = p_.app->primary_monitor()) {
        monitors.push_back(*primary);
      }
    }
  }
  // The top right corner of the monitor itself, not of its work area.
  std::optional<desktop::Monitor> current;
  if (auto on = window.current_monitor(); on && *on) current = (*on)->area;
  auto target = meeting_overlay_placement(size, saved, monitors, current);
  if (!target) return;
  if (!(saved && target->x == saved->x && target->y == saved->y) && current) {
    const auto& m = *current;
    log()->info("[meeting/overlay] top-right: monitor=({},{},{}) → logical=({},{})", m.x, m.y, m.width, target->x,
                target->y);
  }
  (void)window.set_position(*target);
}

bool MeetingOverlay::show_window() {
  auto window = p_.app->get_window(kMeetingOverlayLabel);
  if (!window) {
    log()->error("[meeting/overlay] window missing");
    return false;
  }
  // A visibility that can't be read counts as hidden. The hover state is reset only then, so a
  // window already on screen keeps its own.
  auto visible = window->is_visible();
  if (!visible || !*visible) (void)p_.app->emit_to(kMeetingOverlayLabel, kMeetingHoverEvent, false);
  return static_cast<bool>(window->show());
}

// On the main thread the result tells whether the window was shown; from another thread it tells
// only whether the work was queued, and later failures reach just the log.
bool MeetingOverlay::show_inner(bool reset_position, bool restore_saved) {
  // Raised before the work is queued, so a pending fade already gives way while this show is still
  // waiting for the main thread.
  p_.windows.meeting_overlay_generation.fetch_add(1);
  log()->info("[meeting/overlay] show_inner (reset_position={}, restore_saved={})", reset_position, restore_saved);
  auto work = [this, reset_position, restore_saved] {
    create_meeting_overlay();
    if (auto window = p_.app->get_window(kMeetingOverlayLabel)) {
      (void)window->eval(kShowScript);
      if (reset_position) place(*window, restore_saved);
    }
    return show_window();
  };
  if (p_.app->on_main_thread()) return work();
  return p_.app->post_to_main([work] { (void)work(); });
}

void MeetingOverlay::show_recording_overlay() {
  if (!p_.settings.snapshot().show_meeting_overlay) {
    log()->info("[meeting/overlay] recording pill suppressed (show_meeting_overlay disabled)");
    return;
  }
  (void)show_inner(true, true);
}

// The prompt has its own setting, separate from the recording pill's, and ignores the saved
// position: it goes to the top right corner.
bool MeetingOverlay::show_meeting_overlay() {
  if (!p_.settings.snapshot().show_meeting_prompt) {
    log()->info("[meeting/overlay] prompt suppressed (show_meeting_prompt disabled)");
    return false;
  }
  return show_inner(true, false);
}

// Refreshes the overlay without moving it. An active warning is shown even with the pill disabled;
// with no warning and the pill disabled, the call turns into a hide.
void MeetingOverlay::show_meeting_overlay_in_place() {
  if (warning_active()) {
    (void)show_inner(false, true);
    return;
  }
  if (p_.settings.snapshot().show_meeting_overlay) {
    (void)show_inner(false, false);
    return;
  }
  log()->info("[meeting/overlay] recording pill suppressed (show_meeting_overlay disabled)");
  hide_meeting_overlay();
}

void MeetingOverlay::hide_meeting_overlay() {
  // An active warning must stay visible, so hide requests are dropped, not postponed.
  if (warning_active()) return;
  const auto generation = p_.windows.meeting_overlay_generation.load();
  // The fade is queued behind the shows posted before it and never waited for, so a hide from a
  // runtime thread (the recording's stop) does not stall on the main loop; a show asked for after
  // this hide moves the generation on, and the fade gives way to it like the hide does.
  // The queued fade holds the app weakly: the app keeps what is queued on it, and a fade never run
  // (the app ending first) must not keep the app alive.
  auto& windows = p_.windows;
  (void)p_.app->post_to_main([weak = std::weak_ptr<desktop::App>(p_.app), &windows, generation] {
    auto app = weak.lock();
    if (!app || windows.meeting_overlay_generation.load() != generation) return;
    if (auto window = app->get_window(kMeetingOverlayLabel)) (void)window->eval(kFadeScript);
  });
  app::hide_meeting_overlay_later(*p_.app, p_.windows, generation, [](desktop::App& app) {
    if (auto window = app.get_window(kMeetingOverlayLabel)) {
      (void)window->hide();
      (void)app.emit_to(kMeetingOverlayLabel, kMeetingHoverEvent, false);
    }
  });
}

// Resizes around a fixed right edge: at x 1000 and width 300, growing to 400 moves x to 1000 + 300
// - 400 = 900. The top edge stays put. If the final move fails, the new size remains and the error
// is returned.
Result<void> MeetingOverlay::resize_meeting_overlay(double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
    return fail(std::string(kInvalidOverlaySize));
  }
  auto window = p_.app->get_window(kMeetingOverlayLabel);
  if (!window) return fail(std::string(kOverlayWindowMissing));
  // Position and size must be read before the resize, since the old right edge comes from them.
  auto position = window->position();
  if (!position) return fail(position.error());
  auto size = window->size();
  if (!size) return fail(size.error());
  if (auto r = window->set_size({width, height}); !r) return r;
  // The right edge stays where it was for the width the window took.
  const auto taken = window->size();
  const double new_width = taken && taken->width > 0 ? taken->width : width;
  return window->set_position({position->x + size->width - new_width, position->y});
}

// The handlers keep a reference to the overlay, so it must outlive every call the dispatcher can
// make to them.
void register_overlay_commands(bridge::Dispatcher& d, MeetingOverlay& overlay) {
  d.bind("show_meeting_overlay", [&overlay](const Call&) -> Result<json> { return overlay.show_meeting_overlay(); });
  d.bind("show_meeting_overlay_in_place", [&overlay](const Call&) -> Result<json> {
    overlay.show_meeting_overlay_in_place();
    return nullptr;
  });
  d.bind("hide_meeting_overlay", [&overlay](const Call&) -> Result<json> {
    overlay.hide_meeting_overlay();
    return nullptr;
  });
  d.bind("resize_meeting_overlay", [&overlay](const Call& call) -> Result<json> {
    auto number = [&](std::string_view key) {
      const auto* v = call.get(key);
      // A missing or non-numeric argument becomes NaN, which resize_meeting_overlay rejects as an
      // invalid size.
      return v && v->is_number() ? v->get<double>() : std::nan("");
    };
    if (auto r = overlay.resize_meeting_overlay(number("width"), number("height")); !r) return fail(r.error());
    return nullptr;
  });
}

}  // namespace fenlo::meeting::recording
