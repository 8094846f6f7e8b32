/*
 * Answers questions about windows, keys, processes, languages and idle time, and carries out
 * clipboard, key-sending and file-opening requests, on an X11 desktop. Window, key, idle and bell
 * calls share the one connection display_ and take mutex_ around it; pid_of and title_of rely on
 * their caller for that lock. Clipboard reads go through a fresh ClipboardReader for each session,
 * while writes gather in the session until close hands them to the one ClipboardOwner. Keys sent
 * by send_keys are noted in synthetic_keys_ under a lock of their own, and consume_synthetic_key
 * later matches observed keys against that queue.
 */
#include "platform/linux/linux_platform.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/linux/x11_errors.hpp"

namespace fenlo::platform::linux {
namespace {

constexpr std::size_t kMaxTitleBytes = 64 * 1024;

// The targets under which text is offered; every text-accepting client asks for one of these.
constexpr const char* kUtf8Targets[] = {"UTF8_STRING", "text/plain;charset=utf-8"};

// Targets that describe the selection rather than hold its data, and text forms that are
// conversions of another target (the owner renders them on request).
bool is_meta_or_derived_target(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {
      "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY",
      "TEXT",    "COMPOUND_TEXT"};
  return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

// Latin-1 bytes equal the first 256 Unicode code points, so one from 0x80 up becomes two UTF-8
// bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(const Bytes& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// The order matters: is_key_down accepts any keysym in the list, but send_keys presses only the
// first, so a side-neutral Shift goes out as the left one. An empty list means the code has no X11
// counterpart here.
std::vector<KeySym> keysyms_for(std::uint16_t vk_code) {
  switch (vk_code) {
    case vk::kShift: return {XK_Shift_L, XK_Shift_R};
    case vk::kLShift: return {XK_Shift_L};
    case vk::kRShift: return {XK_Shift_R};
    case vk::kControl: return {XK_Control_L, XK_Control_R};
    case vk::kLControl: return {XK_Control_L};
    case vk::kRControl: return {XK_Control_R};
    case vk::kMenu: return {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R};
    case vk::kLMenu: return {XK_Alt_L, XK_Meta_L};
    case vk::kRMenu: return {XK_Alt_R, XK_Meta_R};
    case vk::kLWin: return {XK_Super_L};
    case vk::kRWin: return {XK_Super_R};
    case vk::kLeft: return {XK_Left};
    default: break;
  }
  // Letter codes are upper-case ASCII while the keysym wanted is the unshifted one: 'C' is 'A' + 2
  // and gives XK_a + 2, which is XK_c.
  if (vk_code >= 'A' && vk_code <= 'Z') return {static_cast<KeySym>(XK_a + (vk_code - 'A'))};
  if (vk_code >= '0' && vk_code <= '9') return {static_cast<KeySym>(XK_0 + (vk_code - '0'))};
  return {};
}

// The clipboard "open" by this process. X11 has nothing to lock: reads ask the owner through a
// private connection, writes collect the targets and take the selection once, when closed.
class LinuxClipboardSession final : public ClipboardSession {
 public:
  LinuxClipboardSession(std::unique_ptr<ClipboardReader> reader, ClipboardOwner* owner)
      : reader_(std::move(reader)), owner_(owner) {}
  // A session dropped without close still publishes its writes, but an error is then lost; call
  // close to learn of it.
  ~LinuxClipboardSession() override { (void)close(); }

  // Asks about the selection's present owner; writes still pending in this session do not count.
  bool is_empty() override { return !reader_->has_owner(); }

  // With TARGETS, image/png, image/bmp and text/html on offer, only image/png and text/html are
  // kept. Without image/png, every image type stays, since none of them can stand for the rest.
  std::vector<std::string> formats() override {
    const auto& targets = reader_->targets();
    bool has_png = std::find(targets.begin(), targets.end(), "image/png") != targets.end();
    std::vector<std::string> kept;
    for (const auto& target : targets) {
      if (is_meta_or_derived_target(target)) continue;
      // Owners offer one picture in many encodings, all rendered from the same source on request:
      // PNG alone keeps it losslessly.
      if (has_png && target.starts_with("image/") && target != "image/png") continue;
      kept.push_back(target);
    }
    return kept;
  }

  // Looks in the owner's unfiltered list, so it also finds targets that formats() leaves out;
  // read_text needs this for its own choices.
  bool has_format(const std::string& name) override {
    const auto& targets = reader_->targets();
    return std::find(targets.begin(), targets.end(), name) != targets.end();
  }

  Result<std::optional<Bytes>> read_format(const std::string& name, std::size_t limit) override {
    return reader_->convert(name, limit);
  }

  // Tries the UTF-8 targets first and STRING last, because STRING can carry Latin-1 only. A
  // conversion that fails or yields nothing moves on to the next target, while empty data counts
  // as an answer and returns an empty string.
  std::optional<std::string> read_text() override {
    if (!reader_->has_owner()) return std::nullopt;
    for (const char* target : kUtf8Targets) {
      if (!has_format(target)) continue;
      auto data = reader_->convert(target, kClipboardTextLimit);
      if (data && *data) return std::string((*data)->begin(), (*data)->end());
    }
    if (has_format("STRING")) {
      auto data = reader_->convert("STRING", kClipboardTextLimit);
      if (data && *data) return latin1_to_utf8(**data);
    }
    return std::nullopt;
  }

  // Drops what was written earlier in this session and remembers the wish to clear; the selection
  // itself stays untouched until close.
  void empty() override {
    cleared_ = true;
    pending_.clear();
  }

  Result<void> set_text(std::string_view text) override {
    Bytes bytes(text.begin(), text.end());
    for (const char* target : kUtf8Targets) put(target, bytes);
    // STRING means Latin-1, whose bytes match UTF-8 only below 0x80. Text with any other character
    // is therefore offered under the UTF-8 targets alone.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      put("STRING", bytes);
    }
    return {};
  }

  Result<void> set_format(const std::string& name, std::span<const std::uint8_t> bytes) override {
    put(name, Bytes(bytes.begin(), bytes.end()));
    return {};
  }

  // X11 applications take HTML as it is, UTF-8, under its media type.
  Result<void> set_html(std::string_view html) override {
    put("text/html", Bytes(html.begin(), html.end()));
    return {};
  }

  // Pending writes win over a clear, since owning the selection replaces its former contents
  // anyway. A session that neither wrote nor cleared leaves the selection alone and succeeds even
  // without an owner.
  Result<void> close() override {
    if (closed_) return {};
    // Set before the outcome is known, so that the destructor does not repeat an attempt that
    // failed.
    closed_ = true;
    if (!owner_) return pending_.empty() && !cleared_ ? Result<void>{} : fail("clipboard is not available");
    if (!pending_.empty()) return owner_->own(std::move(pending_));
    if (cleared_) return owner_->clear();
    return {};
  }

 private:
  static constexpr std::size_t kClipboardTextLimit = 64u * 1024u * 1024u;

  void put(const std::string& name, Bytes bytes) {
    // One entry for each format: a later write under the same name replaces the earlier one and
    // moves to the end.
    std::erase_if(pending_, [&](const ClipboardItem& i) { return i.format == name; });
    pending_.push_back({name, std::move(bytes)});
  }

  std::unique_ptr<ClipboardReader> reader_;
  // Borrowed from the platform, and null when it has no clipboard owner. Since the destructor may
  // still call it, a session with writes must end before the platform does.
  ClipboardOwner* owner_;
  std::vector<ClipboardItem> pending_;
  bool cleared_ = false;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<LinuxPlatform>> LinuxPlatform::open(const std::string& display_name) {
  std::unique_ptr<LinuxPlatform> p(new LinuxPlatform());
  p->display_name_ = display_name;
  // A null name makes Xlib use the DISPLAY environment variable.
  p->display_ = open_quiet_display(display_name.empty() ? nullptr : display_name.c_str());
  if (!p->display_) return fail("cannot connect to the X display");
  Display* d = p->display_;
  p->net_active_window_ = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  p->net_wm_pid_ = XInternAtom(d, "_NET_WM_PID", False);
  p->net_wm_name_ = XInternAtom(d, "_NET_WM_NAME", False);
  p->utf8_string_ = XInternAtom(d, "UTF8_STRING", False);
  p->wm_state_ = XInternAtom(d, "WM_STATE", False);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Only the presence of the two extensions is kept. Without them open still succeeds, but
  // send_keys sends nothing and idle_time has no value.
  p->has_xtest_ = XTestQueryExtension(d, &event_base, &error_base, &major, &minor);
  p->has_screensaver_ = XScreenSaverQueryExtension(d, &event_base, &error_base);
  // The result is not required: with a null owner the clipboard can still be read, while writes
  // fail at close and there is no sequence number.
  p->clipboard_ = ClipboardOwner::start(display_name);
  return p;
}

LinuxPlatform::~LinuxPlatform() {
  clipboard_.reset();
  close_quiet_display(display_);
}

// Call with mutex_ held. No value when the window does not publish a single 32-bit _NET_WM_PID.
std::optional<std::uint32_t> LinuxPlatform::pid_of(Window window) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::uint32_t> pid;
  if (XGetWindowProperty(display_, window, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) == Success &&
      data) {
    // Xlib hands out format-32 items as an array of long, even where long has 64 bits, so the
    // value is read as a long and then narrowed.
    if (type == XA_CARDINAL && format == 32 && items == 1) pid = static_cast<std::uint32_t>(*reinterpret_cast<long*>(data));
    XFree(data);
  }
  return pid;
}

// Call with mutex_ held. Prefers the UTF-8 _NET_WM_NAME and turns to the older WM_NAME, whose
// encoding varies, only when the first is absent or of another type.
std::optional<std::string> LinuxPlatform::title_of(Window window) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, hence the division: 65536 bytes are asked for as 16384 units.
  if (XGetWindowProperty(display_, window, net_wm_name_, 0, kMaxTitleBytes / 4, False, utf8_string_, &type, &format,
                         &items, &after, &data) == Success &&
      data) {
    std::optional<std::string> title;
    if (type == utf8_string_ && format == 8) title = std::string(reinterpret_cast<char*>(data), items);
    XFree(data);
    if (title) return title;
  }
  XTextProperty text{};
  if (!XGetWMName(display_, window, &text) || !text.value) return std::nullopt;
  std::optional<std::string> title;
  char** list = nullptr;
  int count = 0;
  // A positive result is the number of characters that could not be converted, with the list still
  // usable; only negative values are errors. After an error the raw bytes serve as the title.
  if (Xutf8TextPropertyToTextList(display_, &text, &list, &count) >= Success && list) {
    title = count > 0 && list[0] ? std::string(list[0]) : std::string();
    XFreeStringList(list);
  } else {
    title = std::string(reinterpret_cast<char*>(text.value), text.nitems);
  }
  XFree(text.value);
  return title;
}

std::optional<NativeWindow> LinuxPlatform::foreground_window() {
  std::lock_guard lock(mutex_);
  Window root = DefaultRootWindow(display_);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  Window active = None;
  if (XGetWindowProperty(display_, root, net_active_window_, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                         &data) == Success &&
      data) {
    if (type == XA_WINDOW && format == 32 && items == 1) active = static_cast<Window>(*reinterpret_cast<long*>(data));
    XFree(data);
  }
  if (active != None) return static_cast<NativeWindow>(active);

  // Without a window manager nobody publishes the active window: take the keyboard focus and
  // climb to the top-level window that holds it.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  // PointerRoot means that the focus follows the pointer, so like None and the root it names no
  // particular window.
  if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
  Window current = focus;
  // With focus in F, inside C, inside T under the root, the climb goes F, C, T and returns T.
  // After 64 levels it stops and returns the focused window itself; a failed query gives no value.
  for (int depth = 0; depth < 64; ++depth) {
    Window parent = None, root_return = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, current, &root_return, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    if (parent == root || parent == None) return static_cast<NativeWindow>(current);
    current = parent;
  }
  return static_cast<NativeWindow>(focus);
}

// Asks the window manager first, then raises and focuses the window directly, which also serves a
// display without one. True means that the request went out, not that the window became active.
bool LinuxPlatform::activate_window(NativeWindow window) {
  std::lock_guard lock(mutex_);
  Window root = DefaultRootWindow(display_);
  auto target = static_cast<Window>(window);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = net_active_window_;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // source: a pager, i.e. on the user's behalf
  event.xclient.data.l[1] = CurrentTime;
  // A window manager selects these events on the root window, so sending the message there with
  // this mask is what reaches it.
  if (!XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event)) return false;
  XWindowAttributes attributes{};
  // XSetInputFocus raises a BadMatch error for a window that is not viewable, so a minimised one
  // is left to the window manager.
  if (XGetWindowAttributes(display_, target, &attributes) && attributes.map_state == IsViewable) {
    XRaiseWindow(display_, target);
    XSetInputFocus(display_, target, RevertToParent, CurrentTime);
  }
  XSync(display_, False);
  return true;
}

std::optional<std::uint32_t> LinuxPlatform::window_process_id(NativeWindow window) {
  std::lock_guard lock(mutex_);
  return pid_of(static_cast<Window>(window));
}

std::optional<std::string> LinuxPlatform::window_title(NativeWindow window) {
  std::lock_guard lock(mutex_);
  return title_of(static_cast<Window>(window));
}

// Looks at direct children only. Children without a process id are skipped, and an id shared by
// several children appears several times.
std::vector<std::uint32_t> LinuxPlatform::child_window_processes(NativeWindow window) {
  std::lock_guard lock(mutex_);
  Window root_return = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<std::uint32_t> pids;
  if (!XQueryTree(display_, static_cast<Window>(window), &root_return, &parent, &children, &count)) return pids;
  for (unsigned int i = 0; i < count; ++i) {
    if (auto pid = pid_of(children[i])) pids.push_back(*pid);
  }
  if (children) XFree(children);
  return pids;
}

std::optional<std::string> LinuxPlatform::process_image_path(std::uint32_t pid) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return path.string();
}

std::optional<std::vector<std::uint32_t>> LinuxPlatform::list_process_ids() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  std::vector<std::uint32_t> pids;
  for (const auto& entry : it) {
    auto name = entry.path().filename().string();
    // Processes are the entries of /proc named by digits alone; others, such as "self" or
    // "meminfo", are passed over, so std::stoul meets digits only.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    pids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::unique_ptr<VersionResource> LinuxPlatform::read_version_resource(const std::string&) { return nullptr; }

std::unique_ptr<ClipboardSession> LinuxPlatform::try_open_clipboard() {
  // A private connection for each session keeps a slow selection owner from holding mutex_ and
  // with it the window and key calls.
  auto reader = ClipboardReader::open(display_name_);
  if (!reader) return nullptr;
  return std::make_unique<LinuxClipboardSession>(std::move(reader), clipboard_.get());
}

std::optional<std::uint32_t> LinuxPlatform::clipboard_sequence_number() {
  if (!clipboard_) return std::nullopt;
  return clipboard_->sequence();
}

std::vector<PrivacyFormat> LinuxPlatform::privacy_formats() const {
  // The hint that Linux clipboard managers honour to keep an entry out of their history.
  const std::string_view secret = "secret";
  return {{"x-kde-passwordManagerHint", Bytes(secret.begin(), secret.end())}};
}

bool LinuxPlatform::is_key_down(std::uint16_t vk_code) {
  std::lock_guard lock(mutex_);
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  for (KeySym sym : keysyms_for(vk_code)) {
    KeyCode code = XKeysymToKeycode(display_, sym);
    // The key map is 256 bits, one for each keycode: keycode 37 is bit 5 of byte 4. Code 0 means
    // the keyboard has no such key.
    if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) return true;
  }
  return false;
}

// Works out all keycodes first, stopping at the first unknown key, and returns how many events
// were sent. If the second of three has no keycode, the result is 1.
std::size_t LinuxPlatform::send_keys(std::span<const KeyEvent> events) {
  std::lock_guard lock(mutex_);
  if (!has_xtest_) return 0;
  std::vector<KeyCode> codes;
  for (const auto& event : events) {
    auto syms = keysyms_for(event.vk);
    KeyCode code = syms.empty() ? 0 : XKeysymToKeycode(display_, syms.front());
    if (code == 0) break;  // no such key on this keyboard: the rest is not sent either
    codes.push_back(code);
  }
  {
    // Noted before anything is sent, because a watcher on another thread may see a key as soon as
    // the server handles it. The separate mutex lets that watcher check the queue without waiting
    // for X calls made under mutex_.
    std::lock_guard noted(synthetic_mutex_);
    auto expires = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (std::size_t i = 0; i < codes.size(); ++i) synthetic_keys_.push_back({codes[i], !events[i].up, expires});
  }
  std::size_t sent = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    XTestFakeKeyEvent(display_, codes[i], events[i].up ? False : True, CurrentTime);
    ++sent;
  }
  XSync(display_, False);
  return sent;
}

bool LinuxPlatform::consume_synthetic_key(unsigned keycode, bool press) {
  std::lock_guard lock(synthetic_mutex_);
  auto now = std::chrono::steady_clock::now();
  while (!synthetic_keys_.empty() && synthetic_keys_.front().expires < now) synthetic_keys_.pop_front();
  // The server drops a press of a key its device already holds (and the release of one it does
  // not), so an expected key may never come: a match further on also passes the ones before it.
  auto match = std::find_if(synthetic_keys_.begin(), synthetic_keys_.end(),
                            [&](const ExpectedKey& key) { return key.keycode == keycode && key.press == press; });
  if (match == synthetic_keys_.end()) return false;
  // With 37 down, 133 down and 133 up expected, seeing 133 down removes the first two entries and
  // leaves 133 up.
  synthetic_keys_.erase(synthetic_keys_.begin(), match + 1);
  return true;
}

std::optional<std::string> LinuxPlatform::read_registry_string(RegistryRoot, std::string_view, std::string_view) {
  return std::nullopt;  // no system-wide consent store: nothing denies
}

// LANGUAGE "de_CH:fr" with LANG "en_US.UTF-8" gives de-CH, fr, en-US: the listed languages first,
// then the locale. Null and empty arguments both count as unset.
std::vector<std::string> ui_languages_from_environment(const char* language, const char* lc_all,
                                                       const char* lc_messages, const char* lang) {
  // LANGUAGE lists several languages, but only counts when a locale is set at all.
  std::vector<std::string> raw;
  // LC_ALL overrides LC_MESSAGES, which overrides LANG; only the winner is used.
  const char* locale = lc_all && *lc_all ? lc_all : lc_messages && *lc_messages ? lc_messages : lang;
  if (language && *language && locale && *locale) {
    std::string_view list(language);
    while (!list.empty()) {
      auto colon = list.find(':');
      raw.emplace_back(list.substr(0, colon));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  if (locale && *locale) raw.emplace_back(locale);
  std::vector<std::string> names;
  for (auto entry : raw) {
    // "de_CH.UTF-8@euro" -> "de-CH"
    entry = entry.substr(0, entry.find_first_of(".@"));
    if (entry.empty() || entry == "C" || entry == "POSIX") continue;
    std::replace(entry.begin(), entry.end(), '_', '-');
    // Compared after the clean-up, so "de_DE" from LANGUAGE and "de_DE.UTF-8" from LANG yield one
    // entry.
    if (std::find(names.begin(), names.end(), entry) == names.end()) names.push_back(entry);
  }
  return names;
}

std::optional<std::vector<std::string>> LinuxPlatform::preferred_ui_languages() {
  return ui_languages_from_environment(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                       std::getenv("LANG"));
}

std::optional<std::string> LinuxPlatform::shell_open(const std::string& target) {
  std::string uri = target;
  if (!target.empty() && target.front() == '/') {
    GError* error = nullptr;
    gchar* converted = g_filename_to_uri(target.c_str(), nullptr, &error);
    if (!converted) {
      std::string message = error ? error->message : "not a file name";
      if (error) g_error_free(error);
      return message;
    }
    uri = converted;
    g_free(converted);
  }
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  std::string message = error ? error->message : "no application handles it";
  if (error) g_error_free(error);
  return message;
}

// The freedesktop file-manager interface selects the item; without a file manager that offers it,
// the folder that holds the file is opened instead.
std::optional<std::string> LinuxPlatform::reveal_file(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string message = error ? error->message : "not a file name";
    if (error) g_error_free(error);
    return message;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    // Waits at most 2000 ms. A null reply covers every failure, including a missing service or a
    // time-out, and leads to the fallback below.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  g_free(uri);
  if (shown) return std::nullopt;
  // The conversion above accepts absolute paths only, so the parent starts with '/' and shell_open
  // treats it as a path.
  return shell_open(std::filesystem::path(path).parent_path().string());
}

void LinuxPlatform::set_title_bar_colors(NativeWindow, std::uint32_t, std::uint32_t) {
  // Decorations belong to the window manager here; there is no caption colour to set.
}

std::optional<std::chrono::milliseconds> LinuxPlatform::idle_time() {
  std::lock_guard lock(mutex_);
  if (!has_screensaver_) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<std::chrono::milliseconds> idle;
  if (XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info)) idle = std::chrono::milliseconds(info->idle);
  XFree(info);
  return idle;
}

void LinuxPlatform::message_beep() {
  std::lock_guard lock(mutex_);
  // Volume 0 is the user's own bell volume, as the value is relative to it. Xlib buffers requests,
  // so without the flush the bell could sound much later.
  XBell(display_, 0);
  XFlush(display_);
}

}  // namespace fenlo::platform::linux
