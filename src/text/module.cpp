#include "text/module.hpp"

namespace fenlo::snippets {

using commands::Call;
using commands::json;

void Module::register_commands(commands::Dispatcher& d) {
  d.bind("set_synced_snippets", [this](const Call& call) -> Result<json> {
    auto list = settings::snippets_from_json_value(*call.get("snippets"));
    if (!list) return fail(list.error());
    if (auto r = snippets_.set_synced_snippets(std::move(*list)); !r) return fail(r.error());
    return nullptr;
  });
  d.bind("pending_snippet_upload", [this](const Call&) -> Result<json> {
    json out = json::array();
    for (const auto& s : snippets_.pending_snippet_upload()) out.push_back(settings::to_json(s));
    return out;
  });
}

}  // namespace fenlo::snippets
