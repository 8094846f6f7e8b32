/*
 * Sorts the focused application into two independent categories by looking for known fragments in
 * its canonical id. The id is built from the foreground process name, and each classifier then
 * tries its lists from top to bottom, the first list with a match deciding. No foreground
 * application gives General or Other, as does an id that matches nothing. The two answers can
 * differ in kind: "vscode" is Terminal for one and Code for the other, "outlook" is Browser and
 * Email.
 */
#include "dictation/context/app_category.hpp"

#include <array>
#include <initializer_list>

#include "apps/canonical_app_id.hpp"
#include "platform/text.hpp"

namespace fenlo::dictation::context {
namespace {

// Matches a needle anywhere in the id and respects case, so "mail" alone also covers "airmail" and
// "mailmate". A short new needle should be checked against unrelated ids that happen to contain
// it.
bool contains_any(std::string_view id, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (id.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view name(AppCategory c) {
  // The enum value is the index: entries must keep the order of the enumerators, and a new
  // enumerator needs an entry in both tables of its type.
  static constexpr std::array<std::string_view, 5> kNames{"slack", "terminal", "browser", "text_editor", "general"};
  return kNames[static_cast<std::size_t>(c)];
}
std::string_view log_form(AppCategory c) {
  static constexpr std::array<std::string_view, 5> kForms{"Slack", "Terminal", "Browser", "TextEditor", "General"};
  return kForms[static_cast<std::size_t>(c)];
}
std::string_view name(RequestCategory c) {
  static constexpr std::array<std::string_view, 4> kNames{"chat", "email", "code", "other"};
  return kNames[static_cast<std::size_t>(c)];
}
std::string_view log_form(RequestCategory c) {
  static constexpr std::array<std::string_view, 4> kForms{"Chat", "Email", "Code", "Other"};
  return kForms[static_cast<std::size_t>(c)];
}

// Expects a lower-case id, since nothing is lowered here: "Slack" would end as General.
AppCategory classify_app_id(const std::optional<std::string>& id) {
  if (!id) return AppCategory::kGeneral;
  std::string_view s = *id;
  if (contains_any(s, {"slack", "discord", "teams"})) return AppCategory::kSlack;
  if (contains_any(s, {"telegram", "whatsapp", "signal", "messages"})) return AppCategory::kSlack;
  if (contains_any(s, {"terminal", "iterm", "alacritty", "kitty", "warp", "hyper", "vscode", "visual-studio-code",
                       "cursor", "zed"})) {
    return AppCategory::kTerminal;
  }
  if (contains_any(s, {"chrome", "safari", "firefox", "arc", "brave", "edge", "opera", "vivaldi", "mail", "outlook",
                       "spark", "airmail"})) {
    return AppCategory::kBrowser;
  }
  if (contains_any(s, {"textedit", "notes", "pages", "word", "docs", "notion", "obsidian", "bear", "ulysses",
                       "ia-writer", "typora", "sublime", "bbedit", "coteditor", "notepad"})) {
    return AppCategory::kTextEditor;
  }
  return AppCategory::kGeneral;
}

RequestCategory classify_request_app_id(const std::optional<std::string>& id) {
  if (!id) return RequestCategory::kOther;
  // The view below points into this string, which must stay alive until the last lookup.
  std::string lowered = platform::unicode_lowercase(*id);
  std::string_view s = lowered;
  if (contains_any(s, {"slack", "discord", "teams", "telegram", "whatsapp", "signal", "messages", "messenger", "skype",
                       "zoom"})) {
    return RequestCategory::kChat;
  }
  if (contains_any(s, {"mail", "outlook", "spark", "airmail", "postbox", "mailmate"})) return RequestCategory::kEmail;
  if (contains_any(s, {"terminal", "iterm", "alacritty", "kitty", "warp", "hyper", "vscode", "visual-studio-code",
                       "cursor", "zed", "sublime", "xcode", "intellij", "webstorm", "phpstorm", "pycharm",
                       "android-studio", "vim", "nvim", "emacs"})) {
    return RequestCategory::kCode;
  }
  // A browser id such as "firefox" ends here, although the other classifier has a category for it.
  return RequestCategory::kOther;
}

std::optional<std::string> focused_app_canonical_id(platform::Applications& apps) {
  auto app = apps.get_foreground_app_name();
  if (!app) return std::nullopt;
  return apps::get_canonical_app_id(app->process_name);
}

AppCategory classify_focused_app(platform::Applications& apps) {
  return classify_app_id(focused_app_canonical_id(apps));
}

RequestCategory classify_app_name(platform::Applications& apps) {
  return classify_request_app_id(focused_app_canonical_id(apps));
}

}  // namespace fenlo::dictation::context
