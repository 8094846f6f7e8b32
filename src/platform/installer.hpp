// Putting a verified update package in place. On Windows the package is an installer run with no
// interface at all (an `.msi` through msiexec's quiet switch, an `.exe` with its silent switch);
// here the package is the program itself and replaces the installed executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace fenlo::platform {

struct InstallRequest {
  // The verified package, as downloaded.
  std::string_view package;
  std::string version;
  // The package's file name from its address ("Fenlo_1.2.3_x64-setup.exe"), which tells an
  // installer kind apart; may be empty.
  std::string file_name;
};

class Installer {
 public:
  virtual ~Installer() = default;
  // Blocks until the package is installed (or failed); the error text is shown to the caller.
  virtual Result<void> install(const InstallRequest& request) = 0;
};

// Replaces `installed` atomically: the package is written to a private file beside it, made
// executable and renamed over it. The running process keeps its own (now unlinked) file, and
// the next start runs the new one.
class ExecutableReplacer final : public Installer {
 public:
  explicit ExecutableReplacer(std::filesystem::path installed) : installed_(std::move(installed)) {}
  Result<void> install(const InstallRequest& request) override;

 private:
  std::filesystem::path installed_;
};

}  // namespace fenlo::platform
