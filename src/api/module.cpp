/*
 * Builds the API parts around one connection. Members initialize in declaration order, so the
 * connection exists before the proxy, which keeps a reference to it, and before the services
 * bundle.
 */
#include "api/module.hpp"

namespace fenlo::api {

Module::Module(desktop::AppPtr app, HistoryAccountSwitch& history, app::ForegroundControl& foreground,
               std::optional<std::string> test_service_origin)
    : app_(std::move(app)),
      foreground_(foreground),
      connection_(std::move(test_service_origin)),
      proxy_(connection_),
      services_{connection_, proxy_, history, foreground} {}

void Module::register_commands(bridge::Dispatcher& dispatcher) { bind_api_commands(dispatcher, services_); }

void Module::start() { subscribe_auth_deep_links(app_, foreground_); }

}  // namespace fenlo::api
