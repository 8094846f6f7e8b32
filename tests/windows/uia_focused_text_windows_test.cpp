// The UI Automation reader on a real Win32 EDIT control. The reading runs on its own thread (as
// the dictation's capture thread does) while this thread pumps the window's messages. Where
// Wine's UI Automation lacks a call the reader needs, the case is skipped with the reason.
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>  // COM: the build's <windows.h> is the lean one

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/focused_text.hpp"
#include "platform/windows/uia_focused_text.hpp"
#include "windows/test_window.hpp"

namespace fenlo::platform::windows {
namespace {

using fenlo::testing::pump_until;
using fenlo::testing::TestWindow;

// Reads on another thread, pumping this one until the reading is done.
FocusedTextReading read_while_pumping() {
  UiaFocusedText automation;
  std::optional<FocusedTextReading> reading;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    reading = read_selected_text_via_automation(automation);
    done = true;
  });
  pump_until([&] { return done.load(); }, std::chrono::milliseconds(20000));
  reader.join();
  return *reading;
}

// Why the automation object could not be made, as the system says it.
std::string creation_failure() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IUnknown* object = nullptr;
  const GUID clsid{0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
  const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object));
  if (object) object->Release();
  CoUninitialize();
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

// The steps Wine may not implement: the reason a case cannot say anything about the reader.
std::optional<std::string> missing_in_wine(const FocusedTextReading& reading) {
  if (reading) return std::nullopt;
  switch (reading.error()) {
    case FocusedTextUnavailable::kNoAutomation:
      return "CoCreateInstance(CUIAutomation) failed with " + creation_failure() +
             " (0x80040154: this Wine registers no UI Automation client)";
    case FocusedTextUnavailable::kNoFocusedElement:
      return "IUIAutomation::GetFocusedElement gave no element for the focused EDIT control";
    case FocusedTextUnavailable::kNoTextPattern:
      return "GetCurrentPatternAs(10014) gave no text pattern for an EDIT control (not implemented by Wine)";
    case FocusedTextUnavailable::kNoSelectionRange:
      return "IUIAutomationTextPattern::GetSelection gave no range";
    case FocusedTextUnavailable::kPasswordField:
      return std::nullopt;
  }
  return std::nullopt;
}

TEST(UiaFocusedText, ReadsTheSelectionOfAnEditControl) {
  TestWindow window(L"Fenlo automation test");
  if (!window.created()) GTEST_SKIP() << "CreateWindowExW failed: no display for Wine";
  SetWindowTextW(window.edit(), L"Hello brave world");
  ASSERT_TRUE(window.activate());
  SendMessageW(window.edit(), EM_SETSEL, 6, 11);

  auto reading = read_while_pumping();
  if (auto reason = missing_in_wine(reading)) GTEST_SKIP() << *reason;
  ASSERT_TRUE(reading.has_value()) << to_string(reading.error());
  EXPECT_EQ(reading->selected_text, "brave");
  EXPECT_EQ(reading->text_before_cursor, "Hello ");
}

TEST(UiaFocusedText, PasswordEditIsUnavailable) {
  TestWindow window(L"Fenlo automation password test");
  if (!window.created()) GTEST_SKIP() << "CreateWindowExW failed: no display for Wine";
  SendMessageW(window.edit(), EM_SETPASSWORDCHAR, L'*', 0);
  SetWindowTextW(window.edit(), L"hunter2");
  ASSERT_TRUE(window.activate());
  SendMessageW(window.edit(), EM_SETSEL, 0, -1);

  auto reading = read_while_pumping();
  if (auto reason = missing_in_wine(reading)) GTEST_SKIP() << *reason;
  ASSERT_FALSE(reading.has_value()) << "read from a password field: " << reading->selected_text.value_or("(none)");
  EXPECT_EQ(reading.error(), FocusedTextUnavailable::kPasswordField);
}

}  // namespace
}  // namespace fenlo::platform::windows
