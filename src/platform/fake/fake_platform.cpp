/*
 * Plays the operating system from plain fields: queries look up scripted values, while actions are
 * recorded or change the scripted clipboard. A clipboard session works directly on the platform's
 * item list, so the platform must outlive it. Opening takes a flag that closing or destroying the
 * session gives back. The mutex is recursive because some locked methods call others that lock
 * again.
 */
#include "platform/fake/fake_platform.hpp"

#include <algorithm>

#include "platform/shell.hpp"
#include "platform/text.hpp"

namespace fenlo::platform::fake {
namespace {

// Writes each UTF-16 unit low byte first and then two zero bytes as the terminator: "€" (U+20AC)
// becomes AC 20 00 00, and empty text becomes 00 00.
Bytes encode_text(std::string_view text) {
  Bytes bytes;
  for (char16_t u : utf8_to_utf16(text)) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::string decode_text(const Bytes& bytes) {
  std::u16string units;
  // Stops at the first zero unit and ignores an odd last byte, so 41 00 00 00 42 00 decodes to
  // "A". Data without a terminator is read to its end.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t u = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (u == 0) break;
    units += u;
  }
  return utf16_to_utf8_lossy(units);
}

class FakeVersion final : public VersionResource {
 public:
  explicit FakeVersion(FakeVersionResource data) : data_(std::move(data)) {}
  std::optional<std::string> first_translation() override { return data_.translation; }
  std::optional<std::u16string> query_string(std::string_view sub_block) override {
    auto it = data_.strings.find(std::string(sub_block));
    if (it == data_.strings.end()) return std::nullopt;
    return it->second;
  }

 private:
  FakeVersionResource data_;
};

class FakeSession final : public ClipboardSession {
 public:
  explicit FakeSession(FakePlatform& p) : p_(p) {}
  // A session dropped without close() would otherwise keep the clipboard marked open, and every
  // later open would fail.
  ~FakeSession() override { (void)close(); }

  bool is_empty() override {
    std::lock_guard lock(p_.mutex);
    return p_.clipboard.empty();
  }
  std::vector<std::string> formats() override {
    std::lock_guard lock(p_.mutex);
    std::vector<std::string> names;
    for (const auto& item : p_.clipboard) {
      // Such formats are hidden from this list only; is_empty() and has_format() still see them.
      if (!p_.unkeepable_formats.contains(item.format)) names.push_back(item.format);
    }
    return names;
  }
  bool has_format(const std::string& name) override { return p_.clipboard_format(name) != nullptr; }
  Result<std::optional<Bytes>> read_format(const std::string& name, std::size_t limit) override {
    std::lock_guard lock(p_.mutex);
    const auto* item = p_.clipboard_format(name);
    // Tested before absence, so a format marked unreadable gives an error even when it isn't on
    // the clipboard. An absent format is otherwise a success with no value, and data of exactly
    // `limit` bytes is still accepted.
    if (p_.unreadable_formats.contains(name)) return fail("format cannot be read");
    if (!item) return std::optional<Bytes>();
    if (item->data.size() > limit) return fail("format too large");
    return std::optional<Bytes>(item->data);
  }
  std::optional<std::string> read_text() override {
    std::lock_guard lock(p_.mutex);
    if (p_.unreadable_formats.contains(kTextFormat)) return std::nullopt;
    // Locks the mutex a second time on this thread, which works only because it is recursive.
    return p_.clipboard_text();
  }
  void empty() override {
    std::lock_guard lock(p_.mutex);
    p_.clipboard.clear();
    // Emptying counts as a change of its own: empty() followed by one successful set_text() moves
    // the sequence from 1 to 3.
    ++p_.clipboard_sequence;
  }
  Result<void> set_text(std::string_view text) override { return set_format(kTextFormat, encode_text(text)); }
  Result<void> set_format(const std::string& name, std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(p_.mutex);
    // A rejection comes before any change, so older data under that name and the sequence number
    // both stay.
    if (p_.rejected_formats.contains(name)) return fail("clipboard rejected the data");
    // Keeps at most one item per name here; setting a format again moves it to the end of the
    // order.
    std::erase_if(p_.clipboard, [&](const ClipboardItem& i) { return i.format == name; });
    p_.clipboard.push_back({name, Bytes(bytes.begin(), bytes.end())});
    ++p_.clipboard_sequence;
    return {};
  }
  Result<void> close() override {
    std::lock_guard lock(p_.mutex);
    // Only the first close releases the flag. Without this check, destroying a session that was
    // closed earlier would free the clipboard while a later session has it open.
    if (open_) p_.clipboard_open = false;
    open_ = false;
    return {};
  }

 private:
  FakePlatform& p_;
  bool open_ = true;
};

}  // namespace

void FakePlatform::set_clipboard_text(std::string_view text) {
  std::lock_guard lock(mutex);
  // Drops every other format and moves the sequence by one. It needs no session and works even
  // while one is open, like a copy made by another program.
  clipboard = {{kTextFormat, encode_text(text)}};
  ++clipboard_sequence;
}

std::optional<std::string> FakePlatform::clipboard_text() {
  std::lock_guard lock(mutex);
  const auto* item = clipboard_format(kTextFormat);
  if (!item) return std::nullopt;
  return decode_text(item->data);
}

// The pointer leads into the clipboard vector and is valid only until that changes, and this
// method takes no lock itself. Callers that share the platform between threads must hold the mutex
// while they use the result.
const ClipboardItem* FakePlatform::clipboard_format(const std::string& name) const {
  auto it = std::find_if(clipboard.begin(), clipboard.end(),
                         [&](const ClipboardItem& i) { return i.format == name; });
  return it == clipboard.end() ? nullptr : &*it;
}

std::optional<NativeWindow> FakePlatform::foreground_window() {
  std::lock_guard lock(mutex);
  return foreground;
}

std::optional<std::uint32_t> FakePlatform::window_process_id(NativeWindow window) {
  std::lock_guard lock(mutex);
  auto it = windows.find(window);
  if (it == windows.end()) return std::nullopt;
  return it->second.pid;
}

std::optional<std::string> FakePlatform::window_title(NativeWindow window) {
  std::lock_guard lock(mutex);
  auto it = windows.find(window);
  if (it == windows.end()) return std::nullopt;
  return it->second.title;
}

std::vector<std::uint32_t> FakePlatform::child_window_processes(NativeWindow window) {
  std::lock_guard lock(mutex);
  auto it = windows.find(window);
  if (it == windows.end()) return {};
  return it->second.child_pids;
}

std::optional<std::string> FakePlatform::process_image_path(std::uint32_t pid) {
  std::lock_guard lock(mutex);
  auto it = processes.find(pid);
  if (it == processes.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<std::uint32_t>> FakePlatform::list_process_ids() {
  std::lock_guard lock(mutex);
  // Counted before the failure check, so failed listings show up too. The ids come out in
  // ascending order, as the map keeps them.
  ++process_listings;
  if (process_listing_fails) return std::nullopt;
  std::vector<std::uint32_t> pids;
  for (const auto& [pid, path] : processes) pids.push_back(pid);
  return pids;
}

std::unique_ptr<VersionResource> FakePlatform::read_version_resource(const std::string& path) {
  std::lock_guard lock(mutex);
  ++version_resource_reads;
  auto it = version_resources.find(path);
  if (it == version_resources.end()) return nullptr;
  // The resource gets its own copy of the data, so later changes to the script don't reach it.
  return std::make_unique<FakeVersion>(it->second);
}

std::unique_ptr<ClipboardSession> FakePlatform::try_open_clipboard() {
  std::lock_guard lock(mutex);
  ++open_attempts;
  // With busy_opens at 2, the next two calls return null and the third succeeds if no session is
  // open. All three count in open_attempts.
  if (busy_opens > 0) {
    --busy_opens;
    return nullptr;
  }
  if (clipboard_open) return nullptr;  // like the real one: one opener at a time
  clipboard_open = true;
  return std::make_unique<FakeSession>(*this);
}

std::optional<std::uint32_t> FakePlatform::clipboard_sequence_number() {
  std::lock_guard lock(mutex);
  return clipboard_sequence;
}

std::vector<PrivacyFormat> FakePlatform::privacy_formats() const {
  const Bytes zero(4, 0);
  return {{"ExcludeClipboardContentFromMonitorProcessing", zero},
          {"CanIncludeInClipboardHistory", zero},
          {"CanUploadToCloudClipboard", zero}};
}

bool FakePlatform::is_key_down(std::uint16_t vk) {
  std::lock_guard lock(mutex);
  return keys_down.contains(vk);
}

std::size_t FakePlatform::send_keys(std::span<const KeyEvent> events) {
  std::function<void(std::span<const KeyEvent>)> react;
  std::size_t inserted = events.size();
  {
    std::lock_guard lock(mutex);
    // Four events with a limit of 3 are recorded as three, and 3 is returned, so the caller can
    // see the shortfall. A limit of 0 still records an empty send.
    if (insert_limit) inserted = std::min(inserted, *insert_limit);
    sent.push_back({std::vector<KeyEvent>(events.begin(), events.begin() + inserted),
                    clock_ ? clock_->now() : Clock::Instant{}});
    react = on_send;
  }
  // Runs on a copy and after the lock is released, so the reaction may replace on_send or wait for
  // another thread that needs the mutex. It sees only the events that were inserted.
  if (react) react(events.first(inserted));
  return inserted;
}

std::optional<std::string> FakePlatform::read_registry_string(RegistryRoot root, std::string_view subkey,
                                                              std::string_view value) {
  std::lock_guard lock(mutex);
  // The registry map has no place for value names, so any name but this one reads as absent.
  if (value != "Value") return std::nullopt;
  auto it = registry.find({root, std::string(subkey)});
  if (it == registry.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<std::string>> FakePlatform::preferred_ui_languages() {
  std::lock_guard lock(mutex);
  return languages;
}

std::optional<std::string> FakePlatform::shell_open(const std::string& target) {
  std::lock_guard lock(mutex);
  shell_opened.push_back(target);
  // The target is recorded even when a failure is scripted; no value means success.
  return shell_failure;
}

std::optional<std::string> FakePlatform::reveal_file(const std::string& path) {
  std::lock_guard lock(mutex);
  // Builds the command line without starting anything.
  revealed.push_back("explorer.exe " + explorer_select_argument(path));
  return reveal_failure;
}

void FakePlatform::set_title_bar_colors(NativeWindow window, std::uint32_t caption, std::uint32_t text) {
  std::lock_guard lock(mutex);
  title_bar_calls.emplace_back(window, caption, text);
}

std::optional<std::chrono::milliseconds> FakePlatform::idle_time() {
  std::lock_guard lock(mutex);
  return idle;
}

void FakePlatform::message_beep() {
  std::lock_guard lock(mutex);
  ++beeps_;
}

std::size_t FakePlatform::beeps() {
  std::lock_guard lock(mutex);
  return beeps_;
}

}  // namespace fenlo::platform::fake
