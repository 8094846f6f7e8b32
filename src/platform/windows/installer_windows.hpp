// Installing an update on Windows: the verified package is an installer, written to a private
// temporary file and started with no interface at all, a Windows Installer package through
// msiexec's quiet switch, an executable installer with its silent switch.
#pragma once

#include "platform/installer.hpp"

namespace fenlo::platform::windows {

class QuietInstaller final : public Installer {
 public:
  // Starts the installer and returns once it runs; it replaces the program's files as the
  // program ends for its restart.
  Result<void> install(const InstallRequest& request) override;
};

}  // namespace fenlo::platform::windows
