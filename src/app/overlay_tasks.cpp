/*
 * Runs two timed overlay jobs on the application's event loop: repeated placing of the dictation
 * overlay and a delayed hide of the meeting overlay. Each carries the generation it was started
 * with and stops when the matching counter in WindowState differs, so changing the counter cancels
 * it.
 */
#include "app/overlay_tasks.hpp"

#include <chrono>
#include <memory>

namespace fenlo::app {
namespace {

constexpr std::chrono::milliseconds kKeepPlacedPeriod{100};
constexpr std::chrono::milliseconds kMeetingHideDelay{50};

// One keep-placed run: re-arms its own timer while the generation holds, so a run lives exactly
// as long as the overlay stays placed and never needs a thread.
struct KeepPlaced {
  desktop::App& app;
  WindowState& state;
  desktop::WindowPtr overlay;
  std::uint64_t generation;
  double width;
  double height;
  PositionOverlay position;

  static void step(const std::shared_ptr<KeepPlaced>& run) {
    // Checked before placing, so a cancelled run does not move the overlay again; it ends at its
    // next tick, at most about 100 ms later, by not re-arming.
    if (run->state.dictation_overlay_generation.load() != run->generation) return;
    if (run->position) run->position(*run->overlay, run->width, run->height);
    // The pending callback holds the shared pointer that keeps the run alive between ticks.
    run->app.run_on_main_after(kKeepPlacedPeriod, [run] { step(run); });
  }
};

}  // namespace

void keep_dictation_overlay_placed(desktop::App& app, WindowState& state, desktop::WindowPtr overlay,
                                   std::uint64_t generation, double width, double height,
                                   PositionOverlay position) {
  if (!overlay) return;
  auto run = std::make_shared<KeepPlaced>(
      KeepPlaced{app, state, std::move(overlay), generation, width, height, std::move(position)});
  app.run_on_main([run] { KeepPlaced::step(run); });
}

void hide_meeting_overlay_later(desktop::App& app, WindowState& state, std::uint64_t generation,
                                std::function<void(desktop::App&)> hide_now) {
  app.run_on_main_after(kMeetingHideDelay, [&app, &state, generation, hide_now = std::move(hide_now)] {
    if (state.meeting_overlay_generation.load() != generation) return;
    if (hide_now) hide_now(app);
  });
}

}  // namespace fenlo::app
