// An installer for tests: records what it was asked to install and fails on request.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/installer.hpp"

namespace fenlo::platform::fake {

class FakeInstaller final : public Installer {
 public:
  struct Call {
    std::string package;
    std::string version;
    std::string file_name;
  };
  Result<void> install(const InstallRequest& request) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(request.package), request.version, request.file_name});
    if (failure_) return fail(*failure_);
    return {};
  }
  // Every later install fails with `text` (none: succeeds again).
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<std::string> failure_;
};

}  // namespace fenlo::platform::fake
