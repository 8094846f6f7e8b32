// A scriptable desktop for detection tests: the windows a test sets are what the system lists,
// and executables follow Windows' naming rule, as the detection rules were written for it.
#pragma once

#include <mutex>

#include "platform/window_list.hpp"

namespace fenlo::platform::fake {

class FakeWindowList final : public WindowList {
 public:
  void set_windows(std::vector<RawWindow> windows);
  void set_own_executable_path(std::optional<std::string> path);
  int listings() const;

  std::vector<RawWindow> raw_windows() override;
  std::optional<ExecutableStem> application_stem(std::string_view path) override;
  std::optional<std::string> own_executable_path() override;

 private:
  mutable std::mutex mutex_;
  std::vector<RawWindow> windows_;
  std::optional<std::string> own_path_ = std::string("C:\\Program Files\\Fenlo\\Fenlo.exe");
  int listings_ = 0;
};

}  // namespace fenlo::platform::fake
