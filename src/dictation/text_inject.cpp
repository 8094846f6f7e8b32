/*
 * Puts text on the clipboard, sends a paste keystroke and later puts the earlier clipboard content
 * back. inject_text returns a receipt holding that content and the clipboard's sequence number,
 * and the caller hands it to restore_clipboard_after_paste, which uses the number to decide
 * whether the clipboard is still ours to replace. Failures come back as InjectionError values,
 * except in the restore step, which only logs them.
 */
#include "dictation/text_inject.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace fenlo::dictation {
namespace {

auto log() { return logger("fenlo_lib::text_inject"); }

}  // namespace

std::string InjectionError::message() const {
  if (kind == Kind::kClipboardCopyFailed) return fmt::format("Failed to copy text to clipboard: {}", detail);
  return "Failed to create keyboard event source";
}

std::string_view InjectionError::code() const {
  return kind == Kind::kClipboardCopyFailed ? "clipboard_error" : "paste_simulation_error";
}

std::expected<PasteReceipt, InjectionError> TextInjector::inject_text(std::string_view text) {
  log()->info("Injecting text: {} chars", text.size());
  // Taken before the write, which replaces the very content the snapshot has to keep.
  auto snapshot = clipboard_.snapshot_clipboard();
  bool unavailable = snapshot.kind == platform::ClipboardSnapshot::Kind::kUnavailable;
  // A clipboard we could not keep is not restored later, so the dictated text stays on it as an
  // ordinary entry rather than one hidden from clipboard history.
  auto written = unavailable ? clipboard_.set_clipboard_text_with_formats(text, {})
                             : clipboard_.write_clipboard_text_unmonitored(text);
  if (!written) return std::unexpected(InjectionError{InjectionError::Kind::kClipboardCopyFailed, written.error()});
  PasteReceipt receipt;
  // Read before the keystroke, so a write by another program from here on changes the number and
  // stops the restore.
  receipt.sequence_number = clipboard_.get_clipboard_sequence_number();
  if (auto pasted = keys_.send_paste_shortcut(); !pasted) {
    return std::unexpected(InjectionError{InjectionError::Kind::kKeyboardEventFailed, pasted.error()});
  }
  if (!unavailable) receipt.snapshot = std::move(snapshot);
  log()->info("Text injected successfully");
  return receipt;
}

void TextInjector::restore_clipboard_after_paste(PasteReceipt receipt) {
  // The shortcut is sent without waiting for the paste, so the target application gets this time
  // to read the clipboard before its content is replaced.
  clock_.sleep_for(kRestoreDelay);
  if (!receipt.snapshot) return;
  auto now = clipboard_.get_clipboard_sequence_number();
  // A number missing on either side counts as a change.
  if (!receipt.sequence_number || !now || *now != *receipt.sequence_number) {
    log()->info("Clipboard changed after paste; leaving it as is");
    return;
  }
  if (auto restored = clipboard_.restore_clipboard(*receipt.snapshot); !restored) {
    log()->warn("Failed to restore clipboard: {}", restored.error());
  }
}

std::expected<void, InjectionError> TextInjector::select_last_injected_text(std::uint32_t count) {
  // Nothing to select is a success, and no keys are sent.
  if (count == 0) return {};
  if (auto selected = keys_.select_backwards(count); !selected) {
    return std::unexpected(InjectionError{InjectionError::Kind::kKeyboardEventFailed, selected.error()});
  }
  log()->info("Selected {} chars backwards", count);
  return {};
}

}  // namespace fenlo::dictation
