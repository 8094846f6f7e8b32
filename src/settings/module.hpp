// The settings room as a plugin: the settings commands on the bridge and `settings-updated` to
// every window whenever a command announces a change.
#pragma once

#include "bridge/module.hpp"
#include "desktop/desktop.hpp"
#include "settings/settings.hpp"

namespace fenlo::settings {

// The reader of the `Snippet` record that commands take.
void bind_record_readers(bridge::Dispatcher& dispatcher);

class Module final : public bridge::Module {
 public:
  Module(SettingsStore& store, desktop::AppPtr app);

  std::string_view name() const override { return "settings"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;
  std::vector<std::string_view> events() const override { return {kSettingsUpdatedEvent}; }

  SettingsCommands& commands() { return commands_; }

 private:
  SettingsStore& store_;
  desktop::AppPtr app_;
  SettingsCommands commands_;
};

}  // namespace fenlo::settings
