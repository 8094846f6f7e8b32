// The context providers run once per dictation: each may add keys to the context object sent
// with smart requests and leaves a typed result under its name.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictation/context/app_category.hpp"
#include "dictation/context/targets.hpp"

namespace fenlo::dictation::context {

struct FocusedAppSnapshot {
  std::optional<std::string> app_name;
  bool push_to_talk = false;
  RequestCategory request_category = RequestCategory::kOther;
  AppCategory app_category = AppCategory::kGeneral;
};

using ProviderResult = std::variant<RequestCategory, WindowContext, std::optional<std::string>>;

struct ProviderOutput {
  nlohmann::json context;  // only an object contributes
  std::optional<ProviderResult> result;
};

class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual std::string name() const = 0;
  virtual bool should_capture(const FocusedAppSnapshot&) { return true; }
  virtual ProviderOutput capture(const FocusedAppSnapshot& snapshot) = 0;
};

// What the providers need from the system.
struct ProviderDeps {
  platform::Applications& apps;
  FocusedTextReader* reader = nullptr;
  platform::ClipboardAccess& clipboard;
  platform::KeystrokeSender& keys;
  Clock& clock;
};

// `push_to_talk` is the setting copied under the settings lock by the caller.
FocusedAppSnapshot capture_focused_app(platform::Applications& apps, bool push_to_talk);
// "app", "window", "clipboard_selection", in this order.
std::vector<std::unique_ptr<ContextProvider>> default_context_providers(ProviderDeps deps);

struct ProviderContexts {
  FocusedAppSnapshot snapshot;
  nlohmann::json context = nlohmann::json::object();
  std::map<std::string, ProviderResult> results;
};
ProviderContexts capture_provider_contexts(const std::vector<std::unique_ptr<ContextProvider>>& providers,
                                           const FocusedAppSnapshot& snapshot);

}  // namespace fenlo::dictation::context
