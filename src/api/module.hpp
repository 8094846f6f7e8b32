// The service API as a plugin: the connection and proxy the features share, the API and sign-in
// commands, and the listener that hands newly opened sign-in links to the sign-in.
#pragma once

#include "api/commands.hpp"
#include "bridge/module.hpp"

namespace fenlo::api {

class Module final : public bridge::Module {
 public:
  Module(desktop::AppPtr app, HistoryAccountSwitch& history, app::ForegroundControl& foreground,
         std::optional<std::string> test_service_origin = std::nullopt);

  std::string_view name() const override { return "api"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;
  // Subscribes to newly opened deep links for the life of the process.
  void start() override;
  // Ends the service calls in flight: nothing they use may be freed under them.
  void stop() override { connection_.stop_transfers(); }
  std::vector<std::string_view> events() const override { return {kAuthCallbackEvent}; }

  ApiConnection& connection() { return connection_; }

 private:
  desktop::AppPtr app_;
  app::ForegroundControl& foreground_;
  ApiConnection connection_;
  ApiProxy proxy_;
  ApiServices services_;
};

}  // namespace fenlo::api
