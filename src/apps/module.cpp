/*
 * Binds the page's application commands, runs their slow work on the blocking pool and turns the
 * results into JSON. The constructor builds the desktop and icon helpers from the parts it is
 * given, and the commands reach them through `this`, so the module must outlive any task still
 * queued. The two meeting commands share a helper that turns an exception into an error reply,
 * whereas the icon command answers null.
 */
#include "apps/module.hpp"

#include "apps/applications.hpp"
#include "platform/text.hpp"
#include "settings/settings.hpp"

namespace fenlo::apps {
namespace {

using bridge::Call;
using bridge::json;
using bridge::Reply;

// Runs `work` on the blocking pool and answers with its outcome; a panic in it answers
// `on_panic` instead, so the page never waits for a reply that cannot come.
template <typename Work>
void answer_from_blocking_pool(Runtime& runtime, Reply reply, std::string_view on_panic, Work work) {
  // `on_panic` is only a view and is read later on another thread, so its text must outlive the
  // task; the callers pass constants.
  runtime.spawn_blocking([reply = std::move(reply), on_panic, work = std::move(work)]() mutable {
    Result<json> outcome = fail(std::string(on_panic));
    try {
      outcome = work();
    } catch (...) {
      outcome = fail(std::string(on_panic));
    }
    // Outside the try block, so an exception thrown by the reply itself cannot cause a second
    // reply.
    reply(std::move(outcome));
  });
}

}  // namespace

// `desktop_` and `icons_` read from `p_`, not from the moved-from `parts`, so `p_` must stay
// declared first in the class.
Module::Module(ModuleParts parts)
    : p_(std::move(parts)),
      desktop_(p_.windows, p_.applications),
      icons_{.icons = p_.icons, .applications = p_.applications, .local_app_data = p_.local_app_data} {}

void Module::register_commands(bridge::Dispatcher& d) {
  d.bind_deferred("list_meeting_applications", [this](const Call&, Reply reply) {
    answer_from_blocking_pool(p_.runtime, std::move(reply), kCouldNotList, [this]() -> Result<json> {
      // Without a known profile the walk covers just the two system-wide folders.
      auto profile = p_.profile_folder ? p_.profile_folder() : std::nullopt;
      json list = json::array();
      for (const auto& app : collect_installed_applications(desktop_, application_roots(profile))) {
        list.push_back(settings::to_json(app));
      }
      return list;
    });
  });
  d.bind_deferred("get_meeting_application", [this](const Call& call, Reply reply) {
    // The path is copied out of the call now, because the work runs after this handler has
    // returned.
    answer_from_blocking_pool(p_.runtime, std::move(reply), kSelectApplication,
                              [this, path = call.string("path")]() -> Result<json> {
                                auto app = get_meeting_application(desktop_, path);
                                if (!app) return fail(app.error());
                                return settings::to_json(*app);
                              });
  });
  d.bind_deferred("get_app_icon", [this](const Call& call, Reply reply) {
    std::string name = call.string("appName");
    // A blank name is answered at once without using the pool. Trimming serves this test only; the
    // lookup gets the name as it was sent.
    if (platform::trim_unicode_whitespace(name).empty()) {
      reply(json(nullptr));
      return;
    }
    p_.runtime.spawn_blocking([this, reply = std::move(reply), name = std::move(name)] {
      // Having no icon is an ordinary outcome, so it is reported as null rather than as an error.
      json answer = nullptr;
      try {
        if (auto png = get_app_icon_png(icons_, name)) answer = std::move(*png);
      } catch (...) {
        answer = nullptr;
      }
      reply(std::move(answer));
    });
  });
}

}  // namespace fenlo::apps
