// Deferred window work of the two overlays: keeping the dictation overlay placed while it is shown
// and finishing the meeting overlay's hide after its fade. Both act only while the overlay's
// generation counter still holds the value they started with, and only on the main thread.
#pragma once

#include <cstdint>
#include <functional>

#include "desktop/desktop.hpp"
#include "app/window_state.hpp"

namespace fenlo::app {

using PositionOverlay = std::function<void(desktop::Window& overlay, double width, double height)>;

// Places the overlay at once and then every 100 ms until `dictation_overlay_generation` moves
// away from `generation` (the overlay was hidden or placed again).
void keep_dictation_overlay_placed(desktop::App& app, WindowState& state, desktop::WindowPtr overlay,
                                   std::uint64_t generation, double width, double height,
                                   PositionOverlay position);

// Calls `hide_now` 50 ms from now unless the meeting overlay was shown again meanwhile.
void hide_meeting_overlay_later(desktop::App& app, WindowState& state, std::uint64_t generation,
                                std::function<void(desktop::App&)> hide_now);

}  // namespace fenlo::app
