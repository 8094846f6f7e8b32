/*
 * Binds two dispatcher commands to the `Snippets` object: one parses a JSON list and stores it as
 * the account's synced list, the other returns the list that still waits for upload.
 */
#include "text/module.hpp"
#include "bridge/replies.hpp"

namespace fenlo::text {

using bridge::Call;
using bridge::json_array;
using bridge::reply_of;
using bridge::json;

// Both handlers capture `this`, so the module must outlive the dispatcher's use of them.
void Module::register_commands(bridge::Dispatcher& d) {
  d.bind("set_synced_snippets", [this](const Call& call) -> Result<json> {
    auto list = settings::snippets_from_json_value(*call.get("snippets"));
    if (!list) return fail(list.error());
    return reply_of(snippets_.set_synced_snippets(std::move(*list)));
  });
  d.bind("pending_snippet_upload", [this](const Call&) -> Result<json> {
    return json_array(snippets_.pending_snippet_upload());
  });
}

}  // namespace fenlo::text
