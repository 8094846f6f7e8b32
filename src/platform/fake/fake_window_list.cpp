/*
 * Returns copies of the scripted windows and path under one mutex, so a caller's result stays
 * unchanged when the test scripts new ones.
 */
#include "platform/fake/fake_window_list.hpp"

namespace fenlo::platform::fake {

void FakeWindowList::set_windows(std::vector<RawWindow> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void FakeWindowList::set_own_executable_path(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  own_path_ = std::move(path);
}

int FakeWindowList::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

std::vector<RawWindow> FakeWindowList::raw_windows() {
  std::lock_guard lock(mutex_);
  // Counts listings only; the other queries leave it alone.
  ++listings_;
  return windows_;
}

std::optional<ExecutableStem> FakeWindowList::application_stem(std::string_view path) {
  // Takes no lock because it depends on the path alone.
  return exe_application_stem(path);
}

std::optional<std::string> FakeWindowList::own_executable_path() {
  std::lock_guard lock(mutex_);
  return own_path_;
}

}  // namespace fenlo::platform::fake
