// The snippets as a plugin: the synchronisation commands of the snippet list.
#pragma once

#include "bridge/module.hpp"
#include "text/snippets.hpp"

namespace fenlo::text {

class Module final : public bridge::Module {
 public:
  Module(settings::SettingsStore& store, HistoryAccount& account) : snippets_(store, account) {}

  std::string_view name() const override { return "snippets"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;

  Snippets& snippets() { return snippets_; }

 private:
  Snippets snippets_;
};

}  // namespace fenlo::text
