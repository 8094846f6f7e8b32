/*
 * Finds out, on a background thread, which text a dictation should work on. The selection is read
 * through accessibility or, failing that, a simulated copy, and stored early; the providers then
 * run, and their findings are weighed against the last dictation to settle the final text, its
 * source and what a rewrite replaces. The session id ties every store to one dictation, and the
 * run gives up once another session is current. The thread works inside a gate, with a clock and a
 * reader adapted to it.
 */
#include "dictation/context/selection_capture.hpp"

#include "base/crash_log.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/text.hpp"

namespace fenlo::dictation::context {
namespace {

auto log() { return logger("fenlo_lib::dictation_commands"); }

// Whitespace alone counts as no text, which sends a blank accessibility reading on to the copy
// fallback.
bool has_text(const std::optional<std::string>& text) {
  return text && !platform::trim_unicode_whitespace(*text).empty();
}

std::string some_or_none(const std::optional<std::size_t>& n) {
  return n ? fmt::format("Some({})", *n) : std::string("None");
}

std::optional<std::size_t> length_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return text->size();
}

// The shared reader as a capture step sees it: each reading runs outside the gate, because a
// hung application can hold it for long and nothing lent is touched meanwhile.
class OutsideGateReader final : public context::FocusedTextReader {
 public:
  // Keeps a reference to the pass, so the reader must not outlive the gate callback that received
  // it.
  OutsideGateReader(CaptureGate::Pass& pass, std::shared_ptr<context::FocusedTextReader> reader)
      : pass_(pass), reader_(std::move(reader)) {}
  std::optional<context::FocusedTextReading> read_selected_text_via_automation() override {
    return pass_.outside([&] { return reader_->read_selected_text_via_automation(); });
  }

 private:
  CaptureGate::Pass& pass_;
  std::shared_ptr<context::FocusedTextReader> reader_;
};

}  // namespace

void run_selection_capture_thread(const SelectionCaptureDeps& deps, std::uint64_t session) {
  auto& manager = deps.manager;
  // Asked again after slow steps, because a new dictation can begin while this thread waits on
  // another application.
  auto still_current = [&] { return manager.session_id() == session; };
  auto read_push_to_talk = [&] { return deps.read_push_to_talk ? deps.read_push_to_talk() : false; };

  log()->info("[SELECTION] BG: Attempting AXSelectedText capture...");
  std::optional<std::string> pre_captured;
  if (auto reading = deps.reader ? deps.reader->read_selected_text_via_automation() : std::nullopt;
      reading && has_text(reading->selected_text)) {
    log()->info("[SELECTION] BG: AXSelectedText SUCCESS: {} chars", reading->selected_text->size());
    pre_captured = std::move(reading->selected_text);
  } else {
    // Checked before the copy, so that an outdated capture sends no keystrokes and leaves the
    // clipboard alone.
    if (!still_current()) return;
    log()->info("[SELECTION] BG: AXSelectedText returned None, trying clipboard fallback...");
    // While the hotkey is held a simulated copy would reach the application together with it.
    if (!read_push_to_talk()) {
      log()->info("[SELECTION] BG: Sending the copy shortcut for clipboard capture...");
      pre_captured = context::capture_selection_via_copy(deps.clipboard, deps.keys, deps.clock);
      if (pre_captured) {
        log()->info("[SELECTION] BG: Clipboard capture SUCCESS: {} chars", pre_captured->size());
      } else {
        log()->info("[SELECTION] BG: Clipboard capture returned None");
      }
    }
  }

  if (pre_captured) {
    // Stored before the slower provider run, so the completion can already find the selection. A
    // refused store ends the capture.
    if (!manager.store_dictation_context(session, *pre_captured, "selected_text")) return;
    log()->info("Stored pre-captured selection: {} chars", pre_captured->size());
  }

  auto providers = context::default_context_providers(
      {deps.apps, deps.reader.get(), deps.clipboard, deps.keys, deps.clock});
  // The setting is read again here. With push-to-talk off, the clipboard provider makes a copy of
  // its own, in addition to a fallback copy above.
  auto gathered = context::capture_provider_contexts(providers,
                                                     context::capture_focused_app(deps.apps, read_push_to_talk()));
  CapturedContext captured{std::move(gathered.snapshot), std::move(gathered.context), std::move(gathered.results),
                           session};

  std::optional<std::string> effective = pre_captured;
  if (auto it = captured.results.find("clipboard_selection"); it != captured.results.end()) {
    // Two checks are needed: the entry must hold the string alternative, and that optional must
    // have a value. A fresh copy replaces the earlier selection; an empty one leaves it standing.
    if (const auto* copied = std::get_if<std::optional<std::string>>(&it->second); copied && *copied) {
      effective = *copied;
    }
  }
  log()->info("[SELECTION] BG thread: effective_selection={} chars", some_or_none(length_of(effective)));

  // Points into captured.results, so the map must stay in place until the last use; captured is
  // moved away only at the very end.
  context::WindowContext* window = nullptr;
  if (auto it = captured.results.find("window"); it != captured.results.end()) {
    window = std::get_if<context::WindowContext>(&it->second);
  }
  // A selection the window provider read itself takes precedence; the copied text only fills a
  // gap.
  if (effective && window && !has_text(window->selected_text)) {
    log()->info("[SELECTION] BG thread: merging effective_selection into WindowContext: {} chars", effective->size());
    window->selected_text = *effective;  // the context object keeps what the window provider wrote
  }

  if (!still_current()) return;

  const bool has_selection = window && has_text(window->selected_text);
  std::optional<std::string> current_app;
  if (auto app = deps.apps.get_foreground_app_name()) current_app = app->name;

  const auto now = deps.clock.now();
  // Gives the conditional expressions below an lvalue of the same type when there is no window
  // result.
  std::optional<std::string> none;
  // The decision and the diagnostic lines run with the record locked. Nothing in here may call
  // back into last_injected, whose mutex is not recursive. The outcome is returned by value and
  // stored after the lock is released.
  auto resolved = deps.records.last_injected.with_locked([&](const context::LastInjected& last) {
    if (deps.append_diagnostic_log) {
      if (!last.text) {
        deps.append_diagnostic_log("last_injected check: NO last_injected stored");
      } else {
        // Whole seconds, rounded down: 59.9 s is logged as 59.
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last.injected_at).count();
        deps.append_diagnostic_log(fmt::format("last_injected check: same_app={}, elapsed={}s, chars={}",
                                               last.target_app == current_app, elapsed, last.chars));
      }
    }
    return context::resolve_polish_context(has_selection, window ? window->selected_text : none, last, current_app,
                                           window ? window->text_before_cursor : none, now);
  });
  log()->info("[SELECTION] BG thread resolved: source={}, text={} chars, replace_chars={}", resolved.source,
              resolved.text.size(), some_or_none(resolved.replace_chars));

  const auto current_source = manager.dictation_context_snapshot().second;
  // An early stored selection yields only to another selection or to the last dictation. Any other
  // source is dropped, and the replacement record is then left untouched as well.
  if (current_source == "selected_text" && resolved.source != "selected_text" &&
      resolved.source != "last_dictation") {
    log()->info("Keeping pre-captured selection (background resolved to source='{}')", resolved.source);
  } else {
    const bool replaces = resolved.replace_chars.has_value();
    const std::size_t chars = resolved.replace_chars.value_or(0);
    if (!manager.store_dictation_context(session, std::move(resolved.text), std::move(resolved.source))) return;
    // Written only after the text was accepted. A replace_chars of 42 gives {true, session, 42};
    // none gives {false, session, 0}, which tells the completion that nothing is to be replaced.
    deps.records.last_replacement.set({replaces, session, chars});
  }

  // Put last, since this moves the record that window points into. The session check and the put
  // are separate steps, but take_for compares the session id, so a late record is not handed to
  // another dictation.
  if (still_current()) deps.records.captured_context.put(std::move(captured));
}

// Returns whether the thread was started, not whether anything was captured. On failure the slot
// is not given a new thread, and the dictation has to go on without a captured context.
bool start_selection_capture_thread(ContextCaptureThreadSlot& slot, const SelectionCaptureDeps& deps,
                                    std::uint64_t session) {
  CaptureThread handle;
  try {
    // The thread's own copy of the deps: the lent references, the shared reader and the gate.
    handle = NamedThread("selection-capture", nullptr, [gate = slot.gate(), deps, session](std::stop_token) {
      const bool finished = gate->enter([&](CaptureGate::Pass& pass) {
        // Lives on this callback's stack and is lent to the capture by reference, so the adapted
        // deps must not be kept beyond it. A missing reader stays null, which the capture handles
        // as no reading.
        GateClock clock(deps.clock, pass.stop_token());
        SelectionCaptureDeps inside{
            .manager = deps.manager,
            .records = deps.records,
            .apps = deps.apps,
            .reader = deps.reader ? std::make_shared<OutsideGateReader>(pass, deps.reader) : nullptr,
            .clipboard = deps.clipboard,
            .keys = deps.keys,
            .clock = clock,
            .read_push_to_talk = deps.read_push_to_talk,
            .append_diagnostic_log = deps.append_diagnostic_log,
        };
        // Ends a failed capture with a log line instead of letting the error leave the callback.
        // Exceptions not derived from std::exception pass through to the gate.
        try {
          run_selection_capture_thread(inside, session);
        } catch (const std::exception& e) {
          log()->error("[SELECTION] selection capture failed: {}", e.what());
        }
      });
      if (!finished) log()->info("[SELECTION] the dictation went away; the capture ends without storing more");
    });
  } catch (const std::system_error& e) {
    log()->error("[SELECTION] could not start the selection capture thread: {}", e.what());
    return false;
  }
  // The thread may already be running, or even done, by the time its handle is stored.
  slot.store(std::move(handle));
  return true;
}

}  // namespace fenlo::dictation::context
