/*
 * Connects the history store to the application: commands are forwarded to it, its events go out
 * through the application handle, and old entries are pruned when the retention setting changes
 * and by a background loop. Settings are observed from construction on, but store events reach the
 * windows only after Module::start has set the emitter.
 */
#include "history/module.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/setup.hpp"
#include "bridge/replies.hpp"

namespace fenlo::history {

using bridge::Call;
using bridge::json_array;
using bridge::reply_of;
using bridge::json;

// settings_ is read from the context before store_ moves the context away, and retention_ refers
// to store_. Both rely on the order in which the members are declared.
Module::Module(HistoryContext context, desktop::AppPtr app, boost::asio::any_io_executor runtime)
    : settings_(context.settings),
      store_(std::move(context)),
      app_(std::move(app)),
      retention_(settings_, store_, std::move(runtime)) {
  if (settings_) {
    // The callback keeps `this`, so the module must live as long as the settings can call it.
    settings_->observe(settings::ChangeStage::HistoryRetention, [this](const settings::SettingsChange& change) {
      store_.prune_history(change.settings.history_retention_days);
    });
  }
}

void Module::start() { store_.set_event_emitter(this); }

void RetentionLoop::start() {
  // The setting is read anew on each call, under a lock released on return. Without settings it
  // yields none, which prune_history takes as keeping everything.
  auto read_days = [settings = settings_]() -> std::optional<std::uint32_t> {
    if (!settings) return std::nullopt;
    return settings->lock()->history_retention_days;
  };
  auto prune = [store = &store_](std::optional<std::uint32_t> days) { store->prune_history(days); };
  // The coroutine is detached and holds plain pointers, so the store and the settings must outlive
  // it.
  boost::asio::co_spawn(runtime_, app::run_history_retention_loop(read_days, prune), boost::asio::detached);
}

void Module::emit_to_all(std::string_view event, std::string payload_json) {
  (void)app_->emit(event, json::parse(payload_json, nullptr, false));
}

void Module::register_commands(bridge::Dispatcher& d) {
  d.bind("get_dictation_history", [this](const Call& call) -> Result<json> {
    std::optional<std::uint64_t> limit;
    // A missing limit and an explicit null both leave the choice to the store's default.
    if (const json* v = call.get("limit"); v && !v->is_null()) limit = v->get<std::uint64_t>();
    return json_array(store_.get_dictation_history(limit));
  });
  d.bind("delete_history_entry", [this](const Call& call) -> Result<json> {
    return reply_of(store_.delete_history_entry(call.string("id")));
  });
  d.bind("clear_dictation_history", [this](const Call&) -> Result<json> {
    return reply_of(store_.clear_dictation_history());
  });
  d.bind("get_cumulative_stats", [this](const Call&) -> Result<json> { return to_json(store_.get_cumulative_stats()); });
}

}  // namespace fenlo::history
