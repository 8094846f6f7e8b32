// The Win32 platform layer's queries that need no desktop: the process snapshot, image paths and
// version resources, the registry's consent store, the preferred UI languages, the shell and the
// text conversions of the Windows build.
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/processes.hpp"
#include "platform/shell.hpp"
#include "platform/text.hpp"
#include "platform/windows/windows_platform.hpp"
#include "support/log_capture.hpp"
#include "windows/wide_text.hpp"

namespace fenlo::platform::windows {
namespace {

using fenlo::testing::own_executable;
using fenlo::testing::utf8;
using fenlo::testing::wide;

// Runs the Win32 platform layer and the helpers on top of it against the real system, comparing
// their answers with facts the test knows: its own process, registry values it has just written,
// fixed strings. The helpers take the platform as an argument, so the consent test can hand them a
// RecordingPlatform, which forwards each call to a WindowsPlatform and notes the registry reads.
// RegistryKey writes the values and deletes its tree when it goes out of scope. Where Wine may
// lack a feature, the test skips instead of failing.
TEST(WindowsProcesses, SnapshotFindsThisTestAndItsImagePath) {
  WindowsPlatform platform;
  auto pids = platform.list_process_ids();
  ASSERT_TRUE(pids.has_value()) << "CreateToolhelp32Snapshot failed";
  EXPECT_NE(std::find(pids->begin(), pids->end(), GetCurrentProcessId()), pids->end());

  auto path = platform.process_image_path(GetCurrentProcessId());
  ASSERT_TRUE(path.has_value());
  // Windows paths ignore case and the two sources may spell the same path differently, so both
  // sides are lower-cased first.
  EXPECT_EQ(unicode_lowercase(*path), unicode_lowercase(own_executable()));
  // A process id that no running process is expected to have gives nullopt, not an empty path.
  EXPECT_EQ(platform.process_image_path(0xFFFFFFF0u), std::nullopt);

  // Found by its file stem through the snapshot, with nothing cached yet.
  Applications apps(platform);
  std::string stem = lowercase_file_stem(own_executable());
  auto found = apps.find_running_app_executable(stem);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(unicode_lowercase(*found), unicode_lowercase(own_executable()));
  EXPECT_EQ(apps.find_running_app_executable("fenlo-no-such-application"), std::nullopt);
}

TEST(WindowsProcesses, VersionResourceOfASystemLibraryAndNoneOfThisTest) {
  WindowsPlatform platform;
  // This test program carries no version resource. The display name is then absent too: it does
  // not fall back to the file name.
  EXPECT_EQ(platform.read_version_resource(own_executable()), nullptr);
  Applications apps(platform);
  EXPECT_EQ(apps.get_executable_display_name(own_executable()), std::nullopt);

  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  // GetSystemDirectoryW returns the length without the terminating null, so the view ends exactly
  // at the path's last character.
  std::string kernel = utf8(std::wstring_view(system, length)) + "\\kernel32.dll";
  auto resource = platform.read_version_resource(kernel);
  if (!resource) GTEST_SKIP() << "this Wine's kernel32.dll carries no version resource";
  auto translation = resource->first_translation();
  ASSERT_TRUE(translation.has_value());
  // A translation is four hex digits of language followed by four of code page, such as 040904b0
  // for US English in Unicode. Only lower-case digits pass the check below.
  EXPECT_EQ(translation->size(), 8u);
  EXPECT_TRUE(std::all_of(translation->begin(), translation->end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  auto name = apps.get_executable_display_name(kernel);
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
}

// A key of the current user's (or the machine's) registry, removed with everything below it.
class RegistryKey {
 public:
  // Touches nothing in the registry: the key first appears with the first successful set. A test
  // can therefore declare its keys and still check the state in which they do not exist.
  RegistryKey(HKEY root, std::string path) : root_(root), path_(std::move(path)) {}
  // Runs on an early return from a failed assertion or a skip as well. The result is ignored,
  // since the key may never have been created; parent keys that set() created on the way stay
  // behind.
  ~RegistryKey() { RegDeleteTreeW(root_, wide(path_).c_str()); }
  bool set_string(std::string_view subkey, const std::wstring& value) {
    // The size is in bytes and counts the terminating null: "Deny" is 4 characters, so (4 + 1) * 2
    // = 10 bytes.
    return set(subkey, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  bool set_dword(std::string_view subkey, DWORD value) {
    return set(subkey, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  void remove(std::string_view subkey) {
    std::string full = subkey.empty() ? path_ : path_ + "\\" + std::string(subkey);
    RegDeleteKeyValueW(root_, wide(full).c_str(), L"Value");
  }
  // Leaves out the root, which the platform's registry calls take as a separate argument.
  std::string path(std::string_view subkey = {}) const {
    return subkey.empty() ? path_ : path_ + "\\" + std::string(subkey);
  }

 private:
  // RegCreateKeyExW opens the key or creates it along with any missing parents, so no separate
  // setup is needed. False means that the key or the value could not be written, as can happen
  // under HKEY_LOCAL_MACHINE without the rights.
  bool set(std::string_view subkey, DWORD type, const BYTE* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root_, wide(path(subkey)).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      return false;
    }
    bool ok = RegSetValueExW(key, L"Value", 0, type, data, size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
  }
  HKEY root_;
  std::string path_;
};

TEST(WindowsRegistry, OnlyAnExactShortDenyCounts) {
  WindowsPlatform platform;
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's value.
  RegistryKey key(HKEY_CURRENT_USER, "Software\\FenloTest\\consent-" + std::to_string(GetCurrentProcessId()));
  struct Case {
    const char* name;
    std::wstring value;
    bool deny;
  };
  // The comparison is exact, so other case or a trailing space is no denial. The last two rows sit
  // on either side of the length limit: 15 characters and the null make 16 units or 32 bytes, 16
  // characters make 34 bytes.
  const Case cases[] = {
      {"exact", L"Deny", true},
      {"lower case", L"deny", false},
      {"allow", L"Allow", false},
      {"padded", L"Deny ", false},
      {"15 characters fit", L"DenyDenyDenyDen", false},
      {"16 characters do not fit", L"DenyDenyDenyDeny", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(key.set_string("", c.value)) << c.name;
    EXPECT_EQ(is_registry_value_deny(platform, RegistryRoot::kCurrentUser, key.path()), c.deny) << c.name;
  }
  // The value as read: whole up to 15 characters, nothing beyond.
  ASSERT_TRUE(key.set_string("", L"DenyDenyDenyDen"));
  EXPECT_EQ(platform.read_registry_string(RegistryRoot::kCurrentUser, key.path(), "Value"), "DenyDenyDenyDen");
  ASSERT_TRUE(key.set_string("", L"DenyDenyDenyDeny"));
  // A value that is too long reads as nothing at all; it is not cut down to its first 15
  // characters.
  EXPECT_EQ(platform.read_registry_string(RegistryRoot::kCurrentUser, key.path(), "Value"), std::nullopt);
  // Three UTF-16 units come back as five UTF-8 bytes, as each accented letter takes two.
  ASSERT_TRUE(key.set_string("", L"\u00C9t\u00E9"));
  EXPECT_EQ(platform.read_registry_string(RegistryRoot::kCurrentUser, key.path(), "Value"), "\u00C9t\u00E9");
  // Not a string, or not there at all.
  ASSERT_TRUE(key.set_dword("", 1));
  // A value of another type and a missing key both count as not denied.
  EXPECT_FALSE(is_registry_value_deny(platform, RegistryRoot::kCurrentUser, key.path()));
  EXPECT_FALSE(is_registry_value_deny(platform, RegistryRoot::kCurrentUser, key.path("missing")));
}

// The real platform, with the registry reads it is asked for recorded in order.
class RecordingPlatform final : public Platform {
 public:
  std::string_view log_target() const override { return real_.log_target(); }
  std::optional<NativeWindow> foreground_window() override { return real_.foreground_window(); }
  std::optional<std::uint32_t> window_process_id(NativeWindow w) override { return real_.window_process_id(w); }
  std::optional<std::string> window_title(NativeWindow w) override { return real_.window_title(w); }
  std::vector<std::uint32_t> child_window_processes(NativeWindow w) override {
    return real_.child_window_processes(w);
  }
  std::optional<std::string> process_image_path(std::uint32_t pid) override { return real_.process_image_path(pid); }
  std::optional<std::vector<std::uint32_t>> list_process_ids() override { return real_.list_process_ids(); }
  std::unique_ptr<VersionResource> read_version_resource(const std::string& p) override {
    return real_.read_version_resource(p);
  }
  std::unique_ptr<ClipboardSession> try_open_clipboard() override { return real_.try_open_clipboard(); }
  std::optional<std::uint32_t> clipboard_sequence_number() override { return real_.clipboard_sequence_number(); }
  std::vector<PrivacyFormat> privacy_formats() const override { return real_.privacy_formats(); }
  bool is_key_down(std::uint16_t vk) override { return real_.is_key_down(vk); }
  std::size_t send_keys(std::span<const KeyEvent> events) override { return real_.send_keys(events); }
  std::optional<std::string> read_registry_string(RegistryRoot root, std::string_view subkey,
                                                  std::string_view value) override {
    // Noted before the read is forwarded, so reads that find nothing are listed as well. The
    // value's name is left out, and a root other than the local machine is written as HKCU.
    reads.push_back(std::string(root == RegistryRoot::kLocalMachine ? "HKLM\\" : "HKCU\\") + std::string(subkey));
    return real_.read_registry_string(root, subkey, value);
  }
  std::optional<std::vector<std::string>> preferred_ui_languages() override { return real_.preferred_ui_languages(); }
  std::optional<std::string> shell_open(const std::string& target) override { return real_.shell_open(target); }
  std::optional<std::string> reveal_file(const std::string& path) override { return real_.reveal_file(path); }
  void set_title_bar_colors(NativeWindow w, std::uint32_t c, std::uint32_t t) override {
    real_.set_title_bar_colors(w, c, t);
  }
  std::optional<std::chrono::milliseconds> idle_time() override { return real_.idle_time(); }
  void message_beep() override { real_.message_beep(); }

  // Grows across calls until a test clears it.
  std::vector<std::string> reads;

 private:
  WindowsPlatform real_;
};

// The only case that touches the real consent store keys (each run has a private Wine prefix).
TEST(WindowsRegistry, MicrophoneConsentReadsTheThreeKeysInOrder) {
  const std::string key(kMicrophoneConsentKey);
  const std::string non_packaged = key + "\\NonPackaged";
  // When these two go out of scope they delete the whole consent keys, not just the values written
  // here, so running this against a registry in real use would lose its microphone settings.
  RegistryKey machine(HKEY_LOCAL_MACHINE, key);
  RegistryKey user(HKEY_CURRENT_USER, key);

  RecordingPlatform platform;
  EXPECT_TRUE(is_microphone_access_allowed(platform)) << "no keys at all";
  // A missing value does not end the check: all three places are read before access counts as
  // allowed.
  EXPECT_EQ(platform.reads, (std::vector<std::string>{"HKLM\\" + key, "HKCU\\" + key, "HKCU\\" + non_packaged}));

  // The first write also finds out whether the machine's part of the registry is writable at all.
  if (!machine.set_string("", L"Allow")) GTEST_SKIP() << "this prefix does not let the test write HKLM";
  ASSERT_TRUE(user.set_string("", L"Allow"));
  ASSERT_TRUE(user.set_string("NonPackaged", L"Allow"));
  EXPECT_TRUE(is_microphone_access_allowed(platform)) << "Allow everywhere";

  ASSERT_TRUE(user.set_string("NonPackaged", L"Deny"));
  // One denial is enough, even though the other two keys say Allow.
  EXPECT_FALSE(is_microphone_access_allowed(platform)) << "Deny for desktop programs only";
  ASSERT_TRUE(user.set_string("NonPackaged", L"deny"));
  EXPECT_TRUE(is_microphone_access_allowed(platform)) << "lower-case deny";

  // The machine's denial is the first read and ends the check.
  ASSERT_TRUE(machine.set_string("", L"Deny"));
  // Drops the reads gathered by the four checks above, so that the list shows this check alone.
  platform.reads.clear();
  EXPECT_FALSE(is_microphone_access_allowed(platform));
  EXPECT_EQ(platform.reads, (std::vector<std::string>{"HKLM\\" + key}));
  ASSERT_TRUE(machine.set_string("", L"Allow"));
  ASSERT_TRUE(user.set_string("", L"Deny"));
  // NonPackaged still holds the lower-case "deny", which does not count, and the machine is back
  // to Allow, so this refusal can only come from the user's own key.
  EXPECT_FALSE(is_microphone_access_allowed(platform)) << "Deny for the user";
}

TEST(WindowsLanguages, PreferredUiLanguagesAreLanguageAndRegionNames) {
  WindowsPlatform platform;
  auto raw = platform.preferred_ui_languages();
  if (!raw) GTEST_SKIP() << "GetUserPreferredUILanguages failed under this Wine";
  auto names = get_preferred_ui_languages(platform);
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    EXPECT_FALSE(name.empty());
    // A bare language such as "en" would fail here; a name like "en-US" passes.
    EXPECT_NE(name.find('-'), std::string::npos) << name;
  }
}

TEST(WindowsShell, TargetWithoutHandlerIsLoggedAndNotRaised) {
  WindowsPlatform platform;
  test::LogCapture capture(platform.log_target());
  // The process id makes up a URL scheme that nothing is registered for, so the shell has no
  // program to start.
  open_with_shell(platform, "fenlo-no-handler-" + std::to_string(GetCurrentProcessId()) + ":x");
  auto lines = capture.lines();
  // Has to be an ASSERT, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("warning ShellExecute failed (")) << lines[0];
  // std::stoi stops at the first character that is not a digit, so whatever follows the number in
  // the message does no harm. ShellExecute reports success with values above 32.
  int code = std::stoi(lines[0].substr(lines[0].find('(') + 1));
  EXPECT_LE(code, 32);
  EXPECT_TRUE(lines[1].starts_with("debug ShellExecute target: fenlo-no-handler-")) << lines[1];
}

TEST(WindowsText, ConversionsTrimAndLowerCase) {
  // Unpaired surrogates become U+FFFD; a pair becomes one four-byte character.
  const char16_t units[] = {u'a', 0xD800, u'b', 0xDC00, 0xD83C, 0xDFA4};
  // 0xD800 and 0xDC00 stand alone and each become EF BF BD; 0xD83C with 0xDFA4 is U+1F3A4, or F0
  // 9F 8E A4. The literal is split before "b" because b is a hex digit and would otherwise be read
  // as part of the \xBD escape.
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string_view(units, 6)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xF0\x9F\x8E\xA4");
  EXPECT_EQ(utf8_to_utf16("\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xA4"), u"\u00E9t\u00E9 \U0001F3A4");
  auto invalid = utf8_to_utf16("a\xFF" "b");
  // Checks that the good characters around the bad byte survive and that a replacement stands
  // between them, without fixing how many.
  EXPECT_EQ(invalid.front(), u'a');
  EXPECT_EQ(invalid.back(), u'b');
  EXPECT_NE(invalid.find(u'\uFFFD'), std::u16string::npos);
  EXPECT_EQ(utf8_to_utf16(""), u"");

  // Ideographic space, no-break space and paragraph separator go from the ends just like ASCII
  // blanks, while the double space inside stays.
  EXPECT_EQ(trim_unicode_whitespace("\u3000\u00A0 \tword  word\u2029\n"), "word  word");
  EXPECT_EQ(trim_unicode_whitespace(" \u200B "), "\u200B");  // zero width space is no White_Space
  // A byte that is not valid UTF-8 is neither trimmed nor replaced.
  EXPECT_EQ(trim_unicode_whitespace(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode_whitespace("\u3000"), "");

  // Covers letters beyond ASCII, in Latin and Cyrillic; the sharp s is lower case already and
  // stays one letter.
  EXPECT_EQ(unicode_lowercase("NOTEPAD \u00C4\u00D6\u00DC Stra\u00DFe \u0416\u0423\u041A"),
            "notepad \u00E4\u00F6\u00FC stra\u00DFe \u0436\u0443\u043A");
  // Directory and extension are dropped and the rest lower-cased, including the accented capital.
  EXPECT_EQ(lowercase_file_stem("C:\\Program Files\\\u00C9diteur\\\u00C9DIT.EXE"), "\u00E9dit");
}

}  // namespace
}  // namespace fenlo::platform::windows
