/*
 * Answers questions about windows, processes, the clipboard, the registry and the keyboard with
 * direct Win32 calls, turning handles into integers and UTF-16 into UTF-8 at the boundary.
 * Clipboard work goes through a session object: try_open_clipboard creates it once the clipboard
 * is open, and its close or destructor lets the clipboard go. A version resource is likewise
 * loaded whole into an object that answers later queries from its own buffer.
 */
#ifdef _WIN32

#include "platform/windows/windows_platform.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <dwmapi.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winver.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/shell.hpp"
#include "platform/text.hpp"

namespace fenlo::platform::windows {
namespace {

#ifndef DWMWA_CAPTION_COLOR
// Where the SDK declares this as an enumerator rather than a macro, the guard still lets this
// constant through, and it hides the global name inside this namespace.
constexpr DWORD DWMWA_CAPTION_COLOR = 35;
#endif
#ifndef DWMWA_TEXT_COLOR
constexpr DWORD DWMWA_TEXT_COLOR = 36;
#endif

// Counted in UTF-16 units with the terminator. A longer path makes the query fail, so
// process_image_path returns nothing rather than a cut path.
constexpr DWORD kImagePathUnits = 1024;
// GetWindowTextW cuts a longer title to 511 units and the terminator.
constexpr int kTitleUnits = 512;
// Bytes, not characters: room for 16 UTF-16 units with the terminator. A longer string makes the
// registry read fail.
constexpr DWORD kConsentValueBytes = 32;

// wchar_t has 16 bits on Windows, so the units carry over one for one, surrogate pairs included.
std::wstring wide(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

// The length must leave out any terminator, or the null would become part of the text.
std::string narrow(const wchar_t* text, std::size_t length) {
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

HWND to_hwnd(NativeWindow window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }

// Predefined formats have no registered name: they are named "#<number>".
std::string format_name(UINT format) {
  // Registered formats lie in this range. If the name lookup fails the number is used instead, so
  // 49200 would become "#49200".
  if (format >= 0xC000 && format <= 0xFFFF) {
    wchar_t buffer[256];
    int length = GetClipboardFormatNameW(format, buffer, 256);
    if (length > 0) return narrow(buffer, static_cast<std::size_t>(length));
  }
  return "#" + std::to_string(format);
}

// Reverses format_name: "#13" becomes format 13, and other names are registered. Registering a
// name that already exists returns its existing number, so this also serves as a lookup.
UINT format_id(const std::string& name) {
  if (name.size() > 1 && name[0] == '#' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return static_cast<UINT>(std::stoul(name.substr(1)));
  }
  return RegisterClipboardFormatW(wide(name).c_str());
}

// Formats whose data is a GDI or metafile handle rather than a memory block, and formats the
// system synthesizes from another one on request (restoring the source brings them back).
bool is_keepable(UINT format, bool has_unicode_text) {
  switch (format) {
    // CF_DIB is not listed, so a picture can still be kept in its memory-block form.
    case CF_BITMAP:
    case CF_METAFILEPICT:
    case CF_PALETTE:
    case CF_ENHMETAFILE:
    case CF_OWNERDISPLAY:
    case CF_DSPBITMAP:
    case CF_DSPMETAFILEPICT:
    case CF_DSPENHMETAFILE:
      return false;
    // Windows can synthesize these from CF_UNICODETEXT. Without it they may be the only text there
    // is, so then they are kept.
    case CF_TEXT:
    case CF_OEMTEXT:
      return !has_unicode_text;
    default:
      break;
  }
  return !(format >= CF_GDIOBJFIRST && format <= CF_GDIOBJLAST);
}

// Exists only while the clipboard is open, so its methods need no check of their own. To replace
// the content, call empty first and then set each format, since setting one leaves the others in
// place.
class WindowsClipboardSession final : public ClipboardSession {
 public:
  // Other programs cannot open the clipboard while it is held, so a session dropped on an early
  // return must still release it.
  ~WindowsClipboardSession() override { (void)close(); }

  bool is_empty() override { return CountClipboardFormats() == 0; }

  std::vector<std::string> formats() override {
    // Asked before the walk, because CF_TEXT may be enumerated ahead of CF_UNICODETEXT.
    bool has_text = IsClipboardFormatAvailable(CF_UNICODETEXT);
    std::vector<std::string> names;
    // Zero starts the enumeration and also ends it; in between, each call takes the format found
    // last.
    for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
      if (is_keepable(f, has_text)) names.push_back(format_name(f));
    }
    return names;
  }

  bool has_format(const std::string& name) override { return IsClipboardFormatAvailable(format_id(name)); }

  Result<std::optional<Bytes>> read_format(const std::string& name, std::size_t limit) override {
    HANDLE handle = GetClipboardData(format_id(name));
    if (!handle) return std::optional<Bytes>();  // its owner did not render it
    SIZE_T size = GlobalSize(handle);
    // GlobalSize gives the size of the allocated block, which may be more than its owner asked
    // for. The limit is tested before anything is copied, and a block of exactly that size passes.
    if (size > limit) return fail("clipboard format too large");
    const void* data = GlobalLock(handle);
    if (!data) return fail("could not lock clipboard memory");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Copied while locked, since the pointer holds only until the unlock. The handle stays with
    // the clipboard and must not be freed here.
    Bytes out(bytes, bytes + size);
    GlobalUnlock(handle);
    return std::optional<Bytes>(std::move(out));
  }

  std::optional<std::string> read_text() override {
    HANDLE handle = GetClipboardData(CF_UNICODETEXT);
    if (!handle) return std::nullopt;
    const auto* units = static_cast<const wchar_t*>(GlobalLock(handle));
    if (!units) return std::nullopt;
    // The scan ends at the first null or at the end of the block, so text without a terminator is
    // not read past its memory. An 8-byte block with "ab", a null and a spare unit gives length 2.
    std::size_t count = GlobalSize(handle) / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < count && units[length] != L'\0') ++length;
    std::string text = narrow(units, length);
    GlobalUnlock(handle);
    return text;
  }

  void empty() override { (void)EmptyClipboard(); }

  Result<void> set_text(std::string_view text) override {
    std::wstring units = wide(text);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(units.c_str());
    // CF_UNICODETEXT needs its terminator, hence the extra unit: "ab" goes in as 6 bytes.
    return set_data(CF_UNICODETEXT, std::span(bytes, (units.size() + 1) * sizeof(wchar_t)));
  }

  Result<void> set_format(const std::string& name, std::span<const std::uint8_t> bytes) override {
    return set_data(format_id(name), bytes);
  }

  Result<void> close() override {
    // The flag lets an explicit close be followed by the destructor without a second
    // CloseClipboard, which could close a clipboard opened again in the meantime.
    if (open_) CloseClipboard();
    open_ = false;
    return {};
  }

 private:
  // Copies the bytes into a movable global block, as the clipboard requires. Once SetClipboardData
  // succeeds the system owns the block, so it is freed only on the failure paths.
  static Result<void> set_data(UINT format, std::span<const std::uint8_t> bytes) {
    // A movable block of zero bytes is created discarded and cannot be locked, so empty data still
    // asks for one byte.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, std::max<std::size_t>(bytes.size(), 1));
    if (!block) return fail("out of memory");
    void* target = GlobalLock(block);
    if (!target) {
      GlobalFree(block);
      return fail("could not lock clipboard memory");
    }
    if (!bytes.empty()) std::memcpy(target, bytes.data(), bytes.size());
    GlobalUnlock(block);
    if (!SetClipboardData(format, block)) {
      GlobalFree(block);
      return fail("clipboard rejected the data");
    }
    return {};
  }

  bool open_ = true;
};

// VerQueryValueW returns pointers into data_, so both queries copy their result before returning
// it.
class WindowsVersionResource final : public VersionResource {
 public:
  explicit WindowsVersionResource(std::vector<std::uint8_t> data) : data_(std::move(data)) {}

  std::optional<std::string> first_translation() override {
    void* value = nullptr;
    UINT length = 0;
    // A translation entry is two WORDs, language and code page, so fewer than 4 bytes cannot hold
    // one.
    if (!VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4 || !value) {
      return std::nullopt;
    }
    const auto* words = static_cast<const WORD*>(value);
    // Eight hex digits and the terminator: 0x0409 and 0x04B0 become "040904b0".
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%04x%04x", words[0], words[1]);
    return std::string(buffer);
  }

  std::optional<std::u16string> query_string(std::string_view sub_block) override {
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data_.data(), wide(sub_block).c_str(), &value, &length) || !value) return std::nullopt;
    const auto* units = static_cast<const char16_t*>(value);
    // For strings the length counts UTF-16 units and normally includes the terminator, so the
    // result may end in a null.
    return std::u16string(units, length);
  }

 private:
  std::vector<std::uint8_t> data_;
};

WORD key_flags(const KeyEvent& event) {
  WORD flags = 0;
  if (event.up) flags |= KEYEVENTF_KEYUP;
  if (event.extended) flags |= KEYEVENTF_EXTENDEDKEY;
  return flags;
}

}  // namespace

std::optional<NativeWindow> WindowsPlatform::foreground_window() {
  HWND window = GetForegroundWindow();
  if (!window) return std::nullopt;
  return static_cast<NativeWindow>(reinterpret_cast<std::uintptr_t>(window));
}

std::optional<std::uint32_t> WindowsPlatform::window_process_id(NativeWindow window) {
  DWORD pid = 0;
  if (!GetWindowThreadProcessId(to_hwnd(window), &pid) || pid == 0) return std::nullopt;
  return pid;
}

// An untitled window and a failed call look the same: both give an empty string, never an empty
// optional.
std::optional<std::string> WindowsPlatform::window_title(NativeWindow window) {
  wchar_t buffer[kTitleUnits];
  int length = GetWindowTextW(to_hwnd(window), buffer, kTitleUnits);
  if (length <= 0) return std::string();
  return narrow(buffer, static_cast<std::size_t>(length));
}

// Gives one entry per descendant window, so ids repeat, and a child that vanishes during the walk
// leaves a 0.
std::vector<std::uint32_t> WindowsPlatform::child_window_processes(NativeWindow window) {
  std::vector<std::uint32_t> pids;
  // The enumeration finishes before the call returns, so the callback may write to the local
  // vector through its address.
  EnumChildWindows(
      to_hwnd(window),
      [](HWND child, LPARAM state) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(child, &pid);
        reinterpret_cast<std::vector<std::uint32_t>*>(state)->push_back(pid);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&pids));
  return pids;
}

std::optional<std::string> WindowsPlatform::process_image_path(std::uint32_t pid) {
  // The narrowest right that the path query accepts; many processes that refuse wider access still
  // grant it.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::nullopt;
  wchar_t buffer[kImagePathUnits];
  // Goes in as the buffer size and comes back as the units written, without the terminator.
  DWORD length = kImagePathUnits;
  BOOL ok = QueryFullProcessImageNameW(process, 0, buffer, &length);
  CloseHandle(process);
  if (!ok) return std::nullopt;
  return narrow(buffer, length);
}

std::optional<std::vector<std::uint32_t>> WindowsPlatform::list_process_ids() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // A failed snapshot is INVALID_HANDLE_VALUE, not null, so a plain null test would miss it.
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<std::uint32_t> pids;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    pids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return pids;
}

std::unique_ptr<VersionResource> WindowsPlatform::read_version_resource(const std::string& path) {
  std::wstring file = wide(path);
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
  if (size == 0) return nullptr;
  std::vector<std::uint8_t> data(size, 0);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return nullptr;
  return std::make_unique<WindowsVersionResource>(std::move(data));
}

std::unique_ptr<ClipboardSession> WindowsPlatform::try_open_clipboard() {
  // Fails while another program has the clipboard open, so a later try may succeed.
  if (!OpenClipboard(nullptr)) return nullptr;
  return std::make_unique<WindowsClipboardSession>();
}

// The number changes with the clipboard's content, so two equal readings mean nothing was written
// in between.
std::optional<std::uint32_t> WindowsPlatform::clipboard_sequence_number() { return GetClipboardSequenceNumber(); }

std::vector<PrivacyFormat> WindowsPlatform::privacy_formats() const {
  // A zero DWORD in the two "Can" formats refuses history and cloud upload. For the exclusion
  // format its presence is what counts, not its value.
  const Bytes zero(sizeof(DWORD), 0);
  return {{"ExcludeClipboardContentFromMonitorProcessing", zero},
          {"CanIncludeInClipboardHistory", zero},
          {"CanUploadToCloudClipboard", zero}};
}

bool WindowsPlatform::is_key_down(std::uint16_t vk) {
  // The high bit means down at this moment. The low bit, which may report an earlier press, is
  // masked off.
  return (static_cast<unsigned short>(GetAsyncKeyState(vk)) & 0x8000u) != 0;
}

std::size_t WindowsPlatform::send_keys(std::span<const KeyEvent> events) {
  std::vector<INPUT> inputs;
  inputs.reserve(events.size());
  for (const auto& event : events) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = event.vk;
    input.ki.wScan = 0;
    input.ki.dwFlags = key_flags(event);
    input.ki.time = 0;
    input.ki.dwExtraInfo = kSyntheticKeyTag;
    inputs.push_back(input);
  }
  if (inputs.empty()) return 0;
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

std::optional<std::string> WindowsPlatform::read_registry_string(RegistryRoot root, std::string_view subkey,
                                                                 std::string_view value) {
  wchar_t buffer[kConsentValueBytes / sizeof(wchar_t)] = {};
  DWORD size = kConsentValueBytes;
  // Roots other than kLocalMachine are read from the current user's hive.
  HKEY key = root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  if (RegGetValueW(key, wide(subkey).c_str(), wide(value).c_str(), RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The size is in bytes and includes the terminator: "Allow" comes back as 12, and 12 / 2 - 1
  // gives 5 units.
  std::size_t units = size >= 2 ? size / 2 - 1 : 0;
  return narrow(buffer, units);
}

std::optional<std::vector<std::string>> WindowsPlatform::preferred_ui_languages() {
  ULONG count = 0, length = 0;
  // Called with no buffer, this reports the length needed in units; the second call fills a buffer
  // of that size.
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length)) return std::nullopt;
  std::vector<wchar_t> buffer(length);
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &length)) return std::nullopt;
  std::vector<std::string> names;
  std::size_t start = 0;
  // The names are each closed by a null, with one more null after the last. "en-US" and "nb-NO"
  // thus yield a third, empty name, which choose_default_language would pass over.
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] == L'\0') {
      names.push_back(narrow(buffer.data() + start, i - start));
      start = i + 1;
    }
  }
  return names;
}

std::optional<std::string> WindowsPlatform::shell_open(const std::string& target) {
  auto result = reinterpret_cast<std::intptr_t>(
      ShellExecuteW(nullptr, L"open", wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW signals success by a value above 32; lower values are error codes.
  if (result > 32) return std::nullopt;
  return std::to_string(result);
}

std::optional<std::string> WindowsPlatform::reveal_file(const std::string& path) {
  // One raw argument after the program name: CreateProcessW hands the command line over as it is.
  std::wstring command_line = L"explorer.exe " + wide(explorer_select_argument(path));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to the command line, so it is given the string's own mutable buffer.
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process)) {
    return "os error " + std::to_string(GetLastError());
  }
  // Closing the handles does not end Explorer; it runs on without being waited for.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return std::nullopt;
}

void WindowsPlatform::set_title_bar_colors(NativeWindow window, std::uint32_t caption, std::uint32_t text) {
  COLORREF caption_color = caption;
  COLORREF text_color = text;
  DwmSetWindowAttribute(to_hwnd(window), DWMWA_CAPTION_COLOR, &caption_color, sizeof caption_color);
  DwmSetWindowAttribute(to_hwnd(window), DWMWA_TEXT_COLOR, &text_color, sizeof text_color);
}

std::optional<std::chrono::milliseconds> WindowsPlatform::idle_time() {
  LASTINPUTINFO info{};
  info.cbSize = sizeof info;
  if (!GetLastInputInfo(&info)) return std::nullopt;
  // Both are 32-bit tick counts, and unsigned subtraction stays right when the counter wraps after
  // about 49.7 days: 5 - 0xFFFFFFFB is 10.
  return std::chrono::milliseconds(GetTickCount() - info.dwTime);
}

void WindowsPlatform::message_beep() { MessageBeep(MB_ICONINFORMATION); }

}  // namespace fenlo::platform::windows

#endif  // _WIN32
