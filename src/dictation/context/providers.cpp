/*
 * Gathers what is known about the focused application for one dictation. A snapshot is taken first
 * and handed to the providers in turn; each can decline on the strength of it, or return JSON
 * keys, a typed result, or both. The keys are merged into one object and the results are filed
 * under the provider's name, where later code looks them up by that string.
 */
#include "dictation/context/providers.hpp"

#include "base/log.hpp"

namespace fenlo::dictation::context {
namespace {

auto log() { return logger("fenlo_lib::context_providers"); }

class AppProvider final : public ContextProvider {
 public:
  std::string name() const override { return "app"; }
  ProviderOutput capture(const FocusedAppSnapshot& s) override {
    log()->info("Captured app context: {}, category: {}", log_form(s.app_category), log_form(s.request_category));
    // The key "app_name" is written even without a foreground application, then with null, so a
    // reader can rely on its presence.
    return {{{"app_name", s.app_name ? nlohmann::json(*s.app_name) : nlohmann::json(nullptr)}}, s.request_category};
  }
};

class WindowProvider final : public ContextProvider {
 public:
  explicit WindowProvider(ProviderDeps deps) : deps_(deps) {}
  std::string name() const override { return "window"; }
  ProviderOutput capture(const FocusedAppSnapshot&) override {
    auto window = read_window_context(deps_.apps, deps_.reader);
    return {window_context_to_json(window), window};
  }

 private:
  // Copied per provider, but its members are references and a raw reader pointer, so what they
  // refer to must outlive the provider.
  ProviderDeps deps_;
};

class ClipboardSelectionProvider final : public ContextProvider {
 public:
  explicit ClipboardSelectionProvider(ProviderDeps deps) : deps_(deps) {}
  std::string name() const override { return "clipboard_selection"; }
  // While the hotkey is held a simulated copy would reach the application with it.
  bool should_capture(const FocusedAppSnapshot& s) override { return !s.push_to_talk; }
  ProviderOutput capture(const FocusedAppSnapshot&) override {
    // The null context adds no keys. The result is set even when the copy brought nothing: it then
    // holds an empty optional, so finding the entry does not mean there is text.
    return {nullptr, capture_selection_via_copy(deps_.clipboard, deps_.keys, deps_.clock)};
  }

 private:
  ProviderDeps deps_;
};

}  // namespace

FocusedAppSnapshot capture_focused_app(platform::Applications& apps, bool push_to_talk) {
  FocusedAppSnapshot snapshot;
  snapshot.push_to_talk = push_to_talk;
  // Both classifiers and the name lookup below ask for the foreground application afresh.
  snapshot.app_category = classify_focused_app(apps);
  snapshot.request_category = classify_app_name(apps);
  if (auto app = apps.get_foreground_app_name()) snapshot.app_name = app->name;
  return snapshot;
}

std::vector<std::unique_ptr<ContextProvider>> default_context_providers(ProviderDeps deps) {
  std::vector<std::unique_ptr<ContextProvider>> providers;
  providers.push_back(std::make_unique<AppProvider>());
  providers.push_back(std::make_unique<WindowProvider>(deps));
  providers.push_back(std::make_unique<ClipboardSelectionProvider>(deps));
  return providers;
}

ProviderContexts capture_provider_contexts(const std::vector<std::unique_ptr<ContextProvider>>& providers,
                                           const FocusedAppSnapshot& snapshot) {
  ProviderContexts out;
  out.snapshot = snapshot;
  for (const auto& provider : providers) {
    // A skipped provider leaves no entry in the results at all, unlike one that ran and found
    // nothing.
    if (!provider->should_capture(snapshot)) {
      log()->debug("Provider '{}' skipped (should_capture=false)", provider->name());
      continue;
    }
    log()->debug("Running provider '{}'", provider->name());
    auto output = provider->capture(snapshot);
    if (output.context.is_object()) {
      // On a key that two providers both write, the later provider wins.
      for (auto& [key, value] : output.context.items()) out.context[key] = value;
    }
    if (output.result) out.results.insert_or_assign(provider->name(), std::move(*output.result));
  }
  return out;
}

}  // namespace fenlo::dictation::context
