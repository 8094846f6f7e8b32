/*
 * Collects what a dictation could act on and picks the one text a rewrite works on. The window
 * reading asks the system for the application, title and focused text, while the copy capture gets
 * a selection by pressing the copy shortcut and watching the clipboard's sequence number. The
 * resolver then takes those findings as plain arguments and settles the choice by priority:
 * selection, last dictation, text before the caret, nothing. No state is kept between calls, so
 * the caller carries results from one step to the next.
 */
#include "dictation/context/targets.hpp"

#include "base/log.hpp"
#include "platform/text.hpp"

namespace fenlo::dictation::context {
namespace {

using namespace std::chrono_literals;

// With a 20 ms pause before each check, a copy gets at most 12 × 20 = 240 ms to show up; reading
// its text may add 5 × 20 = 100 ms.
constexpr int kCopyPolls = 12;
constexpr auto kCopyPollPause = 20ms;
constexpr int kTextReads = 5;

auto log() { return logger("fenlo_lib::context"); }

// Whitespace alone counts as no text, so a caret after blank lines offers nothing to rewrite.
bool is_blank(const std::optional<std::string>& text) {
  return !text || platform::trim_unicode_whitespace(*text).empty();
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json window_context_to_json(const WindowContext& context) {
  return {{"app_name", optional_text(context.app_name)},
          {"window_title", optional_text(context.window_title)},
          {"selected_text", optional_text(context.selected_text)},
          {"text_before_cursor", optional_text(context.text_before_cursor)}};
}

WindowContext read_window_context(platform::Applications& apps, FocusedTextReader* reader) {
  WindowContext context;
  if (auto app = apps.get_foreground_app_name()) context.app_name = app->name;
  context.window_title = apps.get_foreground_window_title();
  // A null reader and a reading that fails end the same way: both text fields stay empty, and the
  // name and title are still returned.
  if (auto reading = reader ? reader->read_selected_text_via_automation() : std::nullopt) {
    context.selected_text = reading->selected_text;
    context.text_before_cursor = reading->text_before_cursor;
  }
  log()->info("Window context captured: selected={} chars, text_before={} chars",
              context.selected_text ? context.selected_text->size() : 0,
              context.text_before_cursor ? context.text_before_cursor->size() : 0);
  return context;
}

std::optional<std::string> capture_selection_via_copy(platform::ClipboardAccess& clipboard,
                                                      platform::KeystrokeSender& keys, Clock& clock) {
  auto snapshot = clipboard.snapshot_clipboard();
  if (snapshot.kind == platform::ClipboardSnapshot::Kind::kUnavailable) {
    log()->debug("[SELECTION] Clipboard holds non-text content; skipping copy capture");
    return std::nullopt;
  }
  // Taken before the shortcut is sent; read afterwards, it could already include the copy and the
  // polling would see no change.
  auto before = clipboard.get_clipboard_sequence_number();
  if (auto copied = keys.send_copy_shortcut(); !copied) {
    log()->debug("Failed to post the copy shortcut for selection capture: {}", copied.error());
    return std::nullopt;
  }
  bool changed = false;
  for (int i = 0; i < kCopyPolls && !changed; ++i) {
    clock.sleep_for(kCopyPollPause);
    changed = clipboard.get_clipboard_sequence_number() != before;
  }
  if (!changed) {
    log()->debug("[SELECTION] Copy did not change the clipboard");
    return std::nullopt;
  }
  std::optional<std::string> text;
  for (int attempt = 0; attempt < kTextReads; ++attempt) {
    auto read = clipboard.read_clipboard_text();
    if (read && !platform::trim_unicode_whitespace(*read).empty()) {
      text = std::move(*read);
      break;
    }
    clock.sleep_for(kCopyPollPause);
  }
  // Runs even when no text could be read, because the copy has already replaced the contents. A
  // failed restore is logged and the captured text is still returned.
  if (auto restored = clipboard.restore_clipboard(snapshot); !restored) {
    log()->warn("Failed to restore clipboard after selection capture: {}", restored.error());
  }
  if (text) log()->info("[SELECTION] Captured selection via copy: {} chars", text->size());
  return text;
}

SelectionContext resolve_polish_context(bool has_selection, const std::optional<std::string>& selected_text,
                                        const LastInjected& last_injected,
                                        const std::optional<std::string>& current_app,
                                        const std::optional<std::string>& text_before_cursor, Clock::Instant now) {
  // The flag decides, not the text: a selection whose text is missing gives an empty string, still
  // marked "selected_text".
  if (has_selection) return {selected_text.value_or(std::string()), "selected_text", std::nullopt};
  if (last_injected.text) {
    // The cast drops fractions, so 600.9 s counts as 600 and still passes, while 601 s does not.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last_injected.injected_at);
    if (elapsed <= kLastDictationWindow && last_injected.target_app == current_app) {
      // Unknown text before the caret is accepted. Known text must end with the dictation: "Hi.
      // See you" matches "See you", but one more typed character breaks the match.
      if (!text_before_cursor || text_before_cursor->ends_with(*last_injected.text)) {
        return {*last_injected.text, "last_dictation", last_injected.chars};
      }
      logger("fenlo_lib::dictation_commands")
          ->info("last_injected text doesn't match text_before_cursor — cursor has moved, skipping last_dictation");
    }
  }
  if (!is_blank(text_before_cursor)) return {*text_before_cursor, "before_cursor", std::nullopt};
  return {std::string(), "none", std::nullopt};
}

}  // namespace fenlo::dictation::context
