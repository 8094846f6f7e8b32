/*
 * Moves text, HTML and whole snapshots through a clipboard session, and sends paste, copy and
 * selection keystrokes through the same platform backend. Clipboard access opens a session with
 * retries, does its reads or writes and closes it again; writers empty the clipboard first and
 * stop at the first format that fails. A snapshot taken before a temporary write can go to
 * restore_clipboard afterwards, which chooses its route by the snapshot's kind. Keystroke senders
 * wait for held modifiers before sending. Both classes hold only references to the platform and
 * clock, which must outlive them.
 */
#include "platform/clipboard.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

namespace fenlo::platform {
namespace {

using namespace std::chrono_literals;

// With the 10 ms pause below, a clipboard that stays busy costs the caller about 200 ms before the
// error.
constexpr int kOpenAttempts = 20;
constexpr auto kOpenRetryPause = 10ms;
constexpr auto kModifierPoll = 15ms;
// A paste tolerates a long hold; copying and selecting give up after 600 ms.
constexpr auto kPasteModifierLimit = 10s;
constexpr auto kCopyModifierLimit = 600ms;
constexpr std::uint32_t kSelectBatch = 40;
constexpr auto kSelectBatchPause = 5ms;

std::vector<std::string> privacy_names(Platform& platform) {
  std::vector<std::string> names;
  for (const auto& f : platform.privacy_formats()) names.push_back(f.name);
  return names;
}

// Without readable text this returns a default snapshot, whose kind is kUnavailable, so a later
// restore leaves the clipboard alone. The names of the privacy formats present are kept with the
// text, so restoring it marks it the same way again.
ClipboardSnapshot text_snapshot(Platform& platform, ClipboardSession& session) {
  auto text = session.read_text();
  if (!text) return {};
  ClipboardSnapshot snapshot;
  snapshot.kind = ClipboardSnapshot::Kind::kText;
  snapshot.text = std::move(*text);
  snapshot.formats = available_clipboard_formats(session, privacy_names(platform));
  return snapshot;
}

}  // namespace

Result<std::unique_ptr<ClipboardSession>> open_clipboard_with_retry(Platform& platform, Clock& clock) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (auto session = platform.try_open_clipboard()) return session;
    // The pause also follows the last failed attempt.
    clock.sleep_for(kOpenRetryPause);
  }
  return fail(std::string(kClipboardBusy));
}

std::vector<std::string> available_clipboard_formats(ClipboardSession& session,
                                                     const std::vector<std::string>& names) {
  std::vector<std::string> present;
  for (const auto& name : names) {
    if (session.has_format(name)) present.push_back(name);
  }
  return present;
}

Result<std::string> SystemClipboard::read_clipboard_text() {
  auto session = open_clipboard_with_retry(platform_, clock_);
  if (!session) return std::unexpected(session.error());
  // A clipboard without text counts as success and gives an empty string; only a failed open is an
  // error. The result of closing is dropped because the text has already been copied out.
  std::string text = (*session)->read_text().value_or(std::string());
  (void)(*session)->close();
  return text;
}

Result<void> SystemClipboard::set_clipboard_text_with_formats(
    std::string_view text, const std::vector<std::string>& format_names) {
  auto opened = open_clipboard_with_retry(platform_, clock_);
  if (!opened) return std::unexpected(opened.error());
  auto& session = **opened;
  // Emptying comes before the first write, so formats of the previous copy do not stay beside the
  // new text.
  session.empty();
  if (auto r = session.set_text(text); !r) {
    (void)session.close();
    // On failure the session is closed first, and the write's error is returned rather than the
    // result of closing.
    return r;
  }
  auto formats = platform_.privacy_formats();
  for (const auto& name : format_names) {
    // A name the platform lists gets the platform's own value; any other name is still written,
    // with four zero bytes as its data. A restored snapshot passes names only, so its values are
    // looked up here again.
    auto known = std::find_if(formats.begin(), formats.end(),
                              [&](const PrivacyFormat& f) { return f.name == name; });
    static constexpr std::array<std::uint8_t, 4> kZeroDword{};
    auto r = known != formats.end() ? session.set_format(name, known->value)
                                    : session.set_format(name, kZeroDword);
    if (!r) {
      (void)session.close();
      return r;
    }
  }
  return session.close();
}

// Builds the header twice: once with zeros to measure it, once with the real offsets. Offsets
// count bytes from the start of the header. For the fragment "<b>x</b>" (8 bytes) the header takes
// 105 bytes, so StartHTML is 105, StartFragment 105 + 34 = 139, EndFragment 147 and EndHTML 147 +
// 36 = 183. Changing the header text or the wrappers needs no other edit, as their sizes are
// measured.
std::string html_clipboard_document(std::string_view fragment) {
  // Every offset is written with ten digits, so the header's length is known before its values.
  constexpr std::string_view kBefore = "<html><body>\r\n<!--StartFragment-->";
  constexpr std::string_view kAfter = "<!--EndFragment-->\r\n</body>\r\n</html>";
  auto header = [](std::size_t start_html, std::size_t end_html, std::size_t start_fragment,
                   std::size_t end_fragment) {
    return fmt::format("Version:0.9\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\n"
                       "EndFragment:{:010}\r\n",
                       start_html, end_html, start_fragment, end_fragment);
  };
  const std::size_t start_html = header(0, 0, 0, 0).size();
  const std::size_t start_fragment = start_html + kBefore.size();
  const std::size_t end_fragment = start_fragment + fragment.size();
  const std::size_t end_html = end_fragment + kAfter.size();
  return header(start_html, end_html, start_fragment, end_fragment) + std::string(kBefore) + std::string(fragment) +
         std::string(kAfter);
}

Result<void> ClipboardSession::set_html(std::string_view html) {
  const std::string document = html_clipboard_document(html);
  // The span only views the local document, and its size leaves out the terminating null of the
  // string.
  return set_format(std::string(kHtmlClipboardFormat),
                    std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()));
}

Result<void> SystemClipboard::write_clipboard_html(std::string_view html, std::string_view text) {
  auto opened = open_clipboard_with_retry(platform_, clock_);
  if (!opened) return std::unexpected(opened.error());
  auto& session = **opened;
  session.empty();
  // Text and HTML go into one session, so they replace the old contents together. HTML is tried
  // only if the text was written, and the first error is the one returned.
  auto written = session.set_text(text);
  if (written) written = session.set_html(html);
  if (!written) {
    (void)session.close();
    return written;
  }
  return session.close();
}

Result<void> SystemClipboard::write_clipboard_text(std::string_view text) {
  return set_clipboard_text_with_formats(text, {});
}

Result<void> SystemClipboard::write_clipboard_text_unmonitored(std::string_view text) {
  // Same path as a plain write, but with every privacy format the platform lists added.
  return set_clipboard_text_with_formats(text, privacy_names(platform_));
}

ClipboardSnapshot SystemClipboard::snapshot_clipboard() {
  auto opened = open_clipboard_with_retry(platform_, clock_);
  // A clipboard that cannot be opened gives kUnavailable, not kEmpty; otherwise a restore would
  // clear what the user still has there.
  if (!opened) return {};
  auto& session = **opened;
  ClipboardSnapshot snapshot;
  if (session.is_empty()) {
    snapshot.kind = ClipboardSnapshot::Kind::kEmpty;
  } else {
    // Keep every byte format so a paste does not destroy an image, a file list or rich text;
    // a clipboard too large (or partly unreadable) keeps only its text.
    std::vector<ClipboardItem> items;
    // The budget is shared by all formats: after a 40 MiB image, 24 MiB of the 64 remain for the
    // rest.
    std::size_t budget = kClipboardSnapshotLimit;
    bool whole = true;
    for (const auto& format : session.formats()) {
      auto data = session.read_format(format, budget);
      if (!data) {
        // One failed read gives up the whole byte copy, so a kFull snapshot is never missing a
        // format that failed to read.
        whole = false;
        break;
      }
      // A successful read that holds no data is skipped and does not count against completeness.
      if (!*data) continue;
      budget -= (*data)->size();
      items.push_back({format, std::move(**data)});
    }
    // If formats exist but none yielded data, the snapshot also falls back to text.
    if (whole && !items.empty()) {
      snapshot.kind = ClipboardSnapshot::Kind::kFull;
      snapshot.items = std::move(items);
    } else {
      // Frees the bytes gathered so far before the text is read.
      items.clear();
      snapshot = text_snapshot(platform_, session);
    }
  }
  (void)session.close();
  return snapshot;
}

Result<void> SystemClipboard::restore_clipboard(const ClipboardSnapshot& snapshot) {
  switch (snapshot.kind) {
    case ClipboardSnapshot::Kind::kUnavailable:
      // Reports success without opening the clipboard, since there is nothing to put back.
      return {};
    case ClipboardSnapshot::Kind::kEmpty:
      return clear_clipboard();
    case ClipboardSnapshot::Kind::kText:
      return set_clipboard_text_with_formats(snapshot.text, snapshot.formats);
    case ClipboardSnapshot::Kind::kFull: {
      auto opened = open_clipboard_with_retry(platform_, clock_);
      if (!opened) return std::unexpected(opened.error());
      auto& session = **opened;
      session.empty();
      // Items are written in the order they were captured, so the clipboard's format order is
      // kept.
      for (const auto& item : snapshot.items) {
        if (auto r = session.set_format(item.format, item.data); !r) {
          (void)session.close();
          return r;
        }
      }
      return session.close();
    }
  }
  return {};
}

Result<void> SystemClipboard::clear_clipboard() {
  auto opened = open_clipboard_with_retry(platform_, clock_);
  if (!opened) return std::unexpected(opened.error());
  (*opened)->empty();
  return (*opened)->close();
}

std::optional<std::uint32_t> SystemClipboard::get_clipboard_sequence_number() {
  // Needs no session, so it does not compete with other apps for the clipboard.
  return platform_.clipboard_sequence_number();
}

// Polls every 15 ms. The keys are checked before the deadline, so even a zero limit gets one
// check, and a release seen at the last poll still counts as success.
bool SystemKeystrokes::wait_for_modifier_release(Clock::Duration limit) {
  auto deadline = clock_.now() + limit;
  constexpr std::array kWatched{vk::kShift, vk::kMenu, vk::kLWin, vk::kRWin};
  while (true) {
    bool held = std::any_of(kWatched.begin(), kWatched.end(),
                            [&](std::uint16_t key) { return platform_.is_key_down(key); });
    if (!held) return true;
    if (clock_.now() > deadline) return false;
    clock_.sleep_for(kModifierPoll);
  }
}

Result<void> SystemKeystrokes::send_ctrl_chord(std::uint16_t key) {
  // Control goes down first and up last, so the key is both pressed and released while Control is
  // held. All four events go in a single call.
  const std::array<KeyEvent, 4> events{KeyEvent{vk::kControl, false, false}, KeyEvent{key, false, false},
                                       KeyEvent{key, true, false}, KeyEvent{vk::kControl, true, false}};
  if (platform_.send_keys(events) < events.size()) return fail(std::string(kKeystrokesBlocked));
  return {};
}

Result<void> SystemKeystrokes::send_paste_shortcut() {
  if (!wait_for_modifier_release(kPasteModifierLimit)) return fail(std::string(kModifiersHeld));
  return send_ctrl_chord(vk::kV);
}

Result<void> SystemKeystrokes::send_copy_shortcut() {
  if (!wait_for_modifier_release(kCopyModifierLimit)) return fail(std::string(kModifiersHeld));
  return send_ctrl_chord(vk::kC);
}

// Holds Shift and taps Left once per count, in batches of at most 40. A count of 100 gives batches
// of 40, 40 and 20, sent as 82, 82 and 42 events with a 5 ms pause between them. Zero succeeds at
// once without waiting for modifiers.
Result<void> SystemKeystrokes::select_backwards(std::uint32_t count) {
  if (count == 0) return {};
  if (!wait_for_modifier_release(kCopyModifierLimit)) return fail(std::string(kModifiersHeld));
  std::uint32_t remaining = count;
  std::vector<KeyEvent> events;
  while (remaining > 0) {
    std::uint32_t batch = std::min(remaining, kSelectBatch);
    events.clear();
    // Each batch presses and releases Shift itself, so Shift is not left down during the pause.
    events.push_back({vk::kShift, false, false});
    for (std::uint32_t i = 0; i < batch; ++i) {
      events.push_back({vk::kLeft, false, true});
      events.push_back({vk::kLeft, true, true});
    }
    events.push_back({vk::kShift, true, false});
    if (platform_.send_keys(events) < events.size()) return fail(std::string(kKeystrokesBlocked));
    remaining -= batch;
    if (remaining > 0) clock_.sleep_for(kSelectBatchPause);
  }
  // Give the target application time to apply the selection before anyone copies it.
  auto settle = count <= 50 ? std::chrono::milliseconds(80)
                            : std::chrono::milliseconds(std::min<std::uint32_t>(count / 2, 1400) + 100);
  clock_.sleep_for(settle);
  return {};
}

}  // namespace fenlo::platform
