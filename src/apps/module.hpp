// The applications room as a plugin: answers the interface's questions about applications (the
// candidates for the ignored meeting apps, the identity of a picked executable, an application's
// icon). Every answer blocks on the system, so each command moves its work to the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "apps/icons.hpp"
#include "base/runtime.hpp"
#include "bridge/module.hpp"
#include "apps/windows.hpp"

namespace fenlo::apps {

struct ModuleParts {
  Runtime& runtime;
  platform::WindowList& windows;
  // None without the operating-system layer: no process then has a path, a name or an icon.
  platform::Applications* applications = nullptr;
  platform::IconSource* icons = nullptr;
  // The user's profile folder (the third root of the bundle walk); none when it is not known.
  std::function<std::optional<std::filesystem::path>()> profile_folder;
  // The local application-data folder that holds fenlo/app-icons; none when it is not known.
  std::function<std::optional<std::filesystem::path>()> local_app_data;
};

class Module final : public bridge::Module {
 public:
  explicit Module(ModuleParts parts);
  std::string_view name() const override { return "apps"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;

 private:
  ModuleParts p_;
  apps::Desktop desktop_;
  IconPeers icons_;
};

}  // namespace fenlo::apps
