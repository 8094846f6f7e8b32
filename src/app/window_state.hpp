// Process-wide window state shared by start-up, the main window, the overlays, the desktop shell
// and meeting recording. One instance lives in the application context and is passed down.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fenlo {

// The label of the window that began a meeting account change; while set, recordings cannot
// start.
class AccountChangeOwner {
 public:
  void set(std::string label) {
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return label_;
  }
  // Clears the owner when it is `label`; answers whether it did.
  bool clear_if(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (!label_ || *label_ != label) return false;
    label_.reset();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> label_;
};

struct WindowState {
  std::atomic<bool> main_window_in_tray{false};
  std::atomic<bool> relaunched_quietly{false};
  std::atomic<std::uint64_t> main_focus_generation{0};
  std::atomic<std::uint64_t> dictation_overlay_generation{0};
  std::atomic<std::uint64_t> meeting_overlay_generation{0};
  AccountChangeOwner account_change_owner;
};

}  // namespace fenlo
