// The dictation history as a plugin: its commands, its event to the windows once the application
// handle is connected (its start-up step), pruning by the retention setting when it changes, and
// the retention loop that prunes every six hours (a later step of the start-up order, so it has a
// module object of its own).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "bridge/module.hpp"
#include "desktop/desktop.hpp"
#include "history/store.hpp"

namespace fenlo::history {

// run_history_retention_loop, spawned on the async runtime at its step.
class RetentionLoop final : public bridge::Module {
 public:
  RetentionLoop(settings::SettingsStore* settings, HistoryStore& store, boost::asio::any_io_executor runtime)
      : settings_(settings), store_(store), runtime_(std::move(runtime)) {}
  std::string_view name() const override { return "history-retention"; }
  void start() override;

 private:
  settings::SettingsStore* settings_;
  HistoryStore& store_;
  boost::asio::any_io_executor runtime_;
};

class Module final : public bridge::Module, private settings::EventEmitter {
 public:
  Module(HistoryContext context, desktop::AppPtr app, boost::asio::any_io_executor runtime);

  std::string_view name() const override { return "history"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;
  // Connects the application handle (history_app_handle).
  void start() override;
  std::vector<std::string_view> events() const override { return {kHistoryChangedEvent}; }

  HistoryStore& store() { return store_; }
  bridge::Module& retention_loop() { return retention_; }

 private:
  void emit_to_all(std::string_view event, std::string payload_json) override;

  settings::SettingsStore* settings_;
  HistoryStore store_;
  desktop::AppPtr app_;
  RetentionLoop retention_;
};

}  // namespace fenlo::history
