// Process-wide window state shared by start-up, the main window, the overlays, the desktop shell
// and meeting recording. One instance lives in the application context and is passed down.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fenlo::app {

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

  // Holds the marker's mutex while its holder reads or sets the label, so no account change can
  // begin (and no recording start) meanwhile. Released by the thread that took it.
  class Guard {
   public:
    std::optional<std::string>& label() { return owner_.label_; }

   private:
    friend class AccountChangeOwner;
    explicit Guard(AccountChangeOwner& owner) : owner_(owner), lock_(owner.mutex_) {}
    AccountChangeOwner& owner_;
    std::unique_lock<std::mutex> lock_;
  };
  Guard hold() { return Guard(*this); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> label_;
};

struct WindowState {
  std::atomic<bool> main_window_in_tray{false};
  std::atomic<bool> relaunched_quietly{false};
  // Whether `main` has the keyboard focus, as its last focus event said.
  std::atomic<bool> main_window_focused{false};
  std::atomic<std::uint64_t> main_focus_generation{0};
  std::atomic<std::uint64_t> dictation_overlay_generation{0};
  std::atomic<std::uint64_t> meeting_overlay_generation{0};
  AccountChangeOwner account_change_owner;
};

}  // namespace fenlo::app
