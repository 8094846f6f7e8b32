// The Win32 sources of meeting detection and application icons, read through the rules above the
// platform layer: EnumWindows with windows the test creates, the registry's microphone consent
// store with keys the test writes, icons of executables built with an embedded icon resource, and
// the suspend/resume registration.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/icons.hpp"
#include "detection/microphone.hpp"
#include "apps/windows.hpp"
#include "platform/processes.hpp"
#include "platform/shell.hpp"
#include "platform/text.hpp"
#include "platform/windows/consent_store_windows.hpp"
#include "platform/windows/icon_source_windows.hpp"
#include "platform/windows/power_notifications_windows.hpp"
#include "platform/windows/window_list_windows.hpp"
#include "support/temp_dir.hpp"
#include "platform/windows/windows_platform.hpp"
#include "windows/test_window.hpp"

namespace fenlo::platform::windows {
namespace {

using ::testing::UnorderedElementsAre;

using fenlo::testing::own_executable;
using fenlo::testing::wide;

// The path is cut just after its last backslash, so C:\t\tests.exe and "a.exe" give C:\t\a.exe.
// With no backslash, npos + 1 wraps to 0 and the bare file name comes back.
std::string beside_this_test(std::string_view file) {
  std::string path = own_executable();
  return path.substr(0, path.find_last_of('\\') + 1) + std::string(file);
}

// Returns null when creation fails, which the caller checks before use; the caller also destroys
// the window. The class is registered on each call: from the second call on, registration fails
// because the name is taken, and that result can be ignored since the earlier registration still
// serves.
HWND make_window(const wchar_t* title, DWORD ex_style, bool visible) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"FenloWindowListTest";
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(ex_style, L"FenloWindowListTest", title, WS_OVERLAPPEDWINDOW, 10, 10, 200, 100,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  // Shown without activation, so the test does not take the focus from the window in use.
  if (window && visible) ShowWindow(window, SW_SHOWNOACTIVATE);
  return window;
}

// Each of the other three windows differs from the shown one in one property only: tool style,
// visibility or title. A window that wrongly passes the filter therefore points to the rule that
// failed. The filtered list is checked first, then the raw list below it.
TEST(WindowsWindowList, OnlyVisibleTitledAppWindowsWithTheirProcess) {
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  HWND shown = make_window((L"Fenlo shown " + tag).c_str(), 0, true);
  HWND tool = make_window((L"Fenlo tool " + tag).c_str(), WS_EX_TOOLWINDOW, true);
  HWND hidden = make_window((L"Fenlo hidden " + tag).c_str(), 0, false);
  HWND untitled = make_window(L"", 0, true);
  ASSERT_TRUE(shown && tool && hidden && untitled) << "CreateWindowExW failed (no X display?)";
  // Gives the messages of the new windows time to be handled before the windows are listed.
  testing::pump_for(std::chrono::milliseconds(50));

  WindowsWindowList list;
  WindowsPlatform platform;
  Applications applications(platform);
  // The desktop is given the list and a pointer to the applications, so both are declared before
  // it and are destroyed after it.
  apps::Desktop desktop(list, &applications);
  std::vector<apps::WindowInfo> ours;
  for (auto& info : desktop.list_windows()) {
    // The desktop may hold windows of other programs, so only those of this process are counted.
    if (info.process_id == GetCurrentProcessId()) ours.push_back(info);
  }
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].title, "Fenlo shown " + testing::utf8(tag));
  EXPECT_EQ(ours[0].process_name, lowercase_file_stem(own_executable()));
  // The public handle has 32 bits. Window handles carry no more than that even in 64-bit
  // processes, so the narrowing still identifies the window.
  EXPECT_EQ(ours[0].window_handle, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(shown)));

  // What the backend itself reported for the windows that were left out.
  auto raw = list.raw_windows();
  // Looks a window up by its handle and returns a copy of its entry, or nullopt when the backend
  // did not list it.
  auto find = [&](HWND window) {
    auto it = std::find_if(raw.begin(), raw.end(), [&](const RawWindow& w) {
      return w.handle == static_cast<NativeWindow>(reinterpret_cast<std::uintptr_t>(window));
    });
    return it == raw.end() ? std::optional<RawWindow>() : std::optional<RawWindow>(*it);
  };
  // The backend must report all three windows that the desktop list dropped. That shows the choice
  // is made above the platform layer, from the fields checked next. It also has to hold before
  // those fields are read through the optionals.
  ASSERT_TRUE(find(tool) && find(hidden) && find(untitled));
  EXPECT_TRUE(find(tool)->tool_window);
  EXPECT_FALSE(find(hidden)->visible);
  EXPECT_TRUE(find(untitled)->visible);
  EXPECT_EQ(find(untitled)->title, "");
  EXPECT_EQ(find(shown)->pid, GetCurrentProcessId());

  EXPECT_EQ(list.own_executable_path(), own_executable());
  // This test's own executable, found through its window's process, is this program.
  auto identity = desktop.identity_of_process(GetCurrentProcessId());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->bundle_id, "ai.fenlo.dictation");
  // The pair is the lowercase stem for matching and the stem as written for display. The extension
  // is compared without regard to case, and only the last one counts: App.exe.lnk ends in .lnk and
  // so gives nothing.
  EXPECT_EQ(list.application_stem("C:\\Tools\\Setup.EXE"), (ExecutableStem{"setup", "Setup"}));
  EXPECT_EQ(list.application_stem("C:\\Tools\\App.exe.lnk"), std::nullopt);
  for (HWND w : {shown, tool, hidden, untitled}) DestroyWindow(w);
}

// Writes and removes keys below the real microphone key of this run's private prefix.
class ConsentKeys {
 public:
  // The tree is deleted before the test as well as after it, so keys left by an interrupted run
  // cannot change the result. Deleting a key that does not exist only returns an error, which is
  // ignored here.
  ConsentKeys() : root_(std::string(kMicrophoneConsentKey)) { RegDeleteTreeW(HKEY_CURRENT_USER, wide(root_).c_str()); }
  ~ConsentKeys() { RegDeleteTreeW(HKEY_CURRENT_USER, wide(root_).c_str()); }
  bool qword(std::string_view subkey, const wchar_t* value, std::uint64_t data) {
    return set(subkey, value, REG_QWORD, &data, sizeof data);
  }
  // Writes a value under a name that normally holds a QWORD, to make an entry whose type is wrong.
  bool dword(std::string_view subkey, const wchar_t* value, DWORD data) {
    return set(subkey, value, REG_DWORD, &data, sizeof data);
  }
  // A start time with a stop time of zero marks an application that is still using the microphone.
  // The start must stay equal to kStart in the test below, which compares it exactly.
  bool in_use(std::string_view subkey) {
    return qword(subkey, L"LastUsedTimeStart", 133'000'000'000'000'000ull) && qword(subkey, L"LastUsedTimeStop", 0);
  }

 private:
  // Opens the key or creates it, along with any parents that are missing. Writing
  // NonPackaged\C:#Tools#notes.txt therefore also creates NonPackaged itself, which holds no
  // values of its own.
  bool set(std::string_view subkey, const wchar_t* value, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, wide(root_ + "\\" + std::string(subkey)).c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    // The result is kept rather than returned at once, so the key is closed after a failed write
    // too.
    bool ok = RegSetValueExW(key, value, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
  }
  std::string root_;
};

TEST(WindowsConsentStore, RegistryEntriesGiveTheApplicationsInUse) {
  ConsentKeys keys;
  WindowsConsentStore store;
  WindowsWindowList list;
  WindowsPlatform platform;
  Applications applications(platform);
  apps::Desktop desktop(list, &applications);
  detection::MicrophoneUse use(store, desktop);
  // This must run before any key is written. A missing microphone key gives no list at all, and
  // the state is then Unknown rather than NotInUse.
  EXPECT_EQ(store.microphone_entries(), std::nullopt) << "no microphone key at all";
  EXPECT_EQ(use.get_microphone_use_state(), detection::MicUseState::Unknown);

  ASSERT_TRUE(keys.in_use("MSTeams_8wekyb3d8bbwe"));
  ASSERT_TRUE(keys.in_use("Microsoft.WindowsSoundRecorder_8wekyb3d8bbwe"));
  // The next three entries are not in use, each for its own reason: a stop time that is not zero,
  // no stop value, and a stop of zero stored as a DWORD, which is read as no stop value.
  ASSERT_TRUE(keys.qword("Stopped_abc", L"LastUsedTimeStart", 5) && keys.qword("Stopped_abc", L"LastUsedTimeStop", 6));
  ASSERT_TRUE(keys.qword("NoStop", L"LastUsedTimeStart", 5));
  ASSERT_TRUE(keys.qword("Dword_x", L"LastUsedTimeStart", 5) && keys.dword("Dword_x", L"LastUsedTimeStop", 0));
  // A registry key name cannot contain a backslash, so the path of a desktop program is stored
  // with # in its place and turned back when read.
  ASSERT_TRUE(keys.in_use("NonPackaged\\C:#Program Files#Zoom#bin#Zoom.exe"));
  ASSERT_TRUE(keys.in_use("NonPackaged\\C:#Tools#notes.txt"));
  // A start of zero does not count as use, even with a stop of zero beside it. The entry is
  // expected below with start 0 and no stop.
  ASSERT_TRUE(keys.qword("NonPackaged\\C:#Old#gone.exe", L"LastUsedTimeStart", 0) &&
              keys.qword("NonPackaged\\C:#Old#gone.exe", L"LastUsedTimeStop", 0));

  auto entries = store.microphone_entries();
  ASSERT_TRUE(entries.has_value());
  using Kind = ConsentEntry::Kind;
  constexpr std::uint64_t kStart = 133'000'000'000'000'000ull;
  // The order is left open here. NonPackaged is itself a subkey of the microphone key, so it
  // appears among the packaged entries with neither time.
  EXPECT_THAT(*entries, UnorderedElementsAre(
                            ConsentEntry{Kind::Packaged, "MSTeams_8wekyb3d8bbwe", kStart, 0},
                            ConsentEntry{Kind::Packaged, "Microsoft.WindowsSoundRecorder_8wekyb3d8bbwe", kStart, 0},
                            ConsentEntry{Kind::Packaged, "Stopped_abc", 5, 6},
                            ConsentEntry{Kind::Packaged, "NoStop", 5, std::nullopt},
                            ConsentEntry{Kind::Packaged, "Dword_x", 5, std::nullopt},
                            ConsentEntry{Kind::Packaged, "NonPackaged", std::nullopt, std::nullopt},
                            ConsentEntry{Kind::Desktop, "C:\\Program Files\\Zoom\\bin\\Zoom.exe", kStart, 0},
                            ConsentEntry{Kind::Desktop, "C:\\Tools\\notes.txt", kStart, 0},
                            ConsentEntry{Kind::Desktop, "C:\\Old\\gone.exe", 0, std::nullopt}));
  // Packaged ones come first.
  auto first_desktop = std::find_if(entries->begin(), entries->end(),
                                    [](const ConsentEntry& e) { return e.kind == Kind::Desktop; });
  EXPECT_TRUE(std::all_of(first_desktop, entries->end(), [](const ConsentEntry& e) { return e.kind == Kind::Desktop; }));

  auto users = use.list_other_microphone_users();
  ASSERT_TRUE(users.has_value());
  EXPECT_TRUE(users->any_in_use);
  ASSERT_GE(users->apps.size(), 2u);
  // Four of the nine entries have a start above zero and a stop of exactly zero. The recorder's id
  // is its package name in lowercase without the part from the underscore on. notes.txt is not an
  // .exe, so its full path serves as the display name.
  EXPECT_THAT(users->apps,
              UnorderedElementsAre(settings::MeetingApplication{"teams", "Microsoft Teams"},
                                   settings::MeetingApplication{"microsoft.windowssoundrecorder", "WindowsSoundRecorder"},
                                   settings::MeetingApplication{"zoom", "Zoom"},
                                   settings::MeetingApplication{"notes", "C:\\Tools\\notes.txt"}));
  // The application is matched by its id: the name "anything" does not prevent the match.
  EXPECT_EQ(use.get_microphone_use_by_app({"zoom", "anything"}), detection::MicUseState::InUse);
  EXPECT_EQ(use.get_microphone_use_by_app({"gone", "gone"}), detection::MicUseState::NotInUse);
  EXPECT_TRUE(use.is_microphone_in_use());
}

// 64 x 64 pixels as make_test_icons.py draws them, blue, green, red, alpha.
std::vector<std::uint8_t> expected_bgra() {
  std::vector<std::uint8_t> out;
  // Row by row, four bytes a pixel, 16384 bytes in all. Pixel x=1, y=0 gives 4, 0, 253, 255. The
  // colour values stay within 0 to 255 for these sizes, so the modulo changes nothing.
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      out.push_back(static_cast<std::uint8_t>(x * 4 % 256));
      out.push_back(static_cast<std::uint8_t>(y * 4 % 256));
      out.push_back(static_cast<std::uint8_t>((255 - x * 2) % 256));
      // Every pixel whose x + y divides by 5 is half transparent. At x=0, y=0 red is 255 with
      // alpha 128, so colours multiplied by their alpha on the way would fail the comparison.
      out.push_back((x + y) % 5 ? 255 : 128);
    }
  }
  return out;
}

// Checks two stages apart: the bitmap as the source extracts it, then the RGBA picture made from
// it. A failure thus shows whether the extraction or the conversion is at fault.
TEST(WindowsIconSource, EmbeddedIconComesOutAsItsRgbaPixels) {
  WindowsIconSource icons;
  auto bits = icons.icon_bits(beside_this_test("icon_fixture_colour.exe"), apps::kIconSize);
  ASSERT_TRUE(bits.has_value()) << "SHDefExtractIconW found no icon";
  ASSERT_TRUE(bits->colour.has_value());
  EXPECT_TRUE(*bits->colour == expected_bgra()) << "the colour bitmap differs from the resource";

  auto rgba = apps::icon_rgba(*bits, apps::kIconSize);
  ASSERT_TRUE(rgba.has_value());
  auto want = expected_bgra();
  // Swapping the first and third byte of each pixel turns blue-first into red-first: 4, 0, 253,
  // 255 becomes 253, 0, 4, 255.
  for (std::size_t i = 0; i < want.size(); i += 4) std::swap(want[i], want[i + 2]);
  EXPECT_TRUE(*rgba == want) << "the fix-up's RGBA differs from the resource";

  EXPECT_EQ(icons.icon_bits(beside_this_test("no-such-program.exe"), apps::kIconSize), std::nullopt);
}

// The same program under a folder and a name outside the ANSI code page (a user named in
// Cyrillic): the icon is read through the UTF-16 path.
TEST(WindowsIconSource, ReadsTheIconOfAProgramUnderANonAsciiPath) {
  test::TempDir dir;
  const std::filesystem::path folder = dir.path() / std::filesystem::path(u8"Программы Дарьи");
  std::filesystem::create_directories(folder);
  const auto program = folder / std::filesystem::path(u8"Заметки.exe");
  std::filesystem::copy_file(wide(beside_this_test("icon_fixture_colour.exe")), program);
  WindowsIconSource icons;
  // The path is handed over as UTF-8. The program is a copy of the colour fixture, so the same
  // pixels are expected.
  auto bits = icons.icon_bits(testing::utf8(program.c_str()), apps::kIconSize);
  ASSERT_TRUE(bits.has_value()) << "no icon at " << testing::utf8(program.c_str());
  ASSERT_TRUE(bits->colour.has_value());
  EXPECT_TRUE(*bits->colour == expected_bgra()) << "the colour bitmap differs from the resource";
}

TEST(WindowsIconSource, MaskOnlyIconGivesNoPicture) {
  WindowsIconSource icons;
  auto bits = icons.icon_bits(beside_this_test("icon_fixture_mono.exe"), apps::kIconSize);
  if (bits && bits->colour) GTEST_SKIP() << "this Wine draws monochrome icons into a colour bitmap";
  // Either outcome is accepted: no bits at all, or bits without a colour bitmap, from which
  // icon_rgba must then make no picture.
  EXPECT_EQ(bits ? apps::icon_rgba(*bits, apps::kIconSize) : std::nullopt, std::nullopt);
}

TEST(WindowsSleepNotifications, RegistersAndPassesOnlySuspendAndResume) {
  std::vector<PowerEvent> seen;
  // Declared outside the block because the record is called again after the notifications object
  // is gone.
  const PowerSubscription* record = nullptr;
  {
    WindowsSleepNotifications notifications;
    EXPECT_EQ(notifications.subscription(), nullptr);
    auto registered = notifications.register_sleep_notifications([&](PowerEvent e) { seen.push_back(e); });
    ASSERT_TRUE(registered) << "PowerRegisterSuspendResumeNotification answered " << registered.error();
    record = notifications.subscription();
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->callback, nullptr);
    ASSERT_NE(record->context, nullptr);

    // Windows would call through the record it was given; Wine's registration never calls back.
    std::printf("note: delivery of a real suspend is unverified under Wine (its registration is a stub)\n");
    EXPECT_EQ(record->callback(record->context, kPbtApmSuspend, nullptr), 0u);
    EXPECT_EQ(record->callback(record->context, kPbtApmResumeAutomatic, nullptr), 0u);
    // Other power events are answered with 0 as well but must not reach the handler. Windows can
    // send event 7 after the automatic resume for the same wake-up, so passing both would report
    // one resume twice.
    EXPECT_EQ(record->callback(record->context, 10 /* PBT_APMPOWERSTATUSCHANGE */, nullptr), 0u);
    EXPECT_EQ(record->callback(record->context, 7 /* PBT_APMRESUMESUSPEND */, nullptr), 0u);
    EXPECT_EQ(seen, (std::vector<PowerEvent>{PowerEvent::Suspend, PowerEvent::Resume}));

    EXPECT_FALSE(notifications.register_sleep_notifications([](PowerEvent) {})) << "one registration per process";
  }
  // The registration outlives the object: a late call through the record reaches no handler.
  EXPECT_EQ(record->callback(record->context, kPbtApmSuspend, nullptr), 0u);
  // Still the two events from inside the block: the late suspend was answered but added nothing.
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace fenlo::platform::windows
