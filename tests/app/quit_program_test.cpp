// The program quits as a user quits it: the tray's "Quit Fenlo" item (clicked over D-Bus as a
// tray host would) opens the native confirmation; Escape keeps the program running, Return
// confirms, the main window's page answers the handshake, and the process exits with code 0.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "support/indicator_host.hpp"
#include "support/launched_program.hpp"
#include "support/private_session_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

// After GoogleTest, whose names the X11 macros would replace.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fenlo::app {
namespace {

constexpr const char* kConfirmationTitle = "Quit Fenlo?";

template <typename Done>
bool wait_until(Done&& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return test::eventually(std::forward<Done>(done), limit, std::chrono::milliseconds(50));
}

std::optional<::Window> find_window(Display* x, const char* name) { return test::find_viewable_window(x, name); }

// No window manager runs: the test gives the dialog the keyboard, then presses `key`.
void press(Display* x, ::Window window, KeySym key) {
  XSetInputFocus(x, window, RevertToParent, CurrentTime);
  XSync(x, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // GTK takes the focus change in
  KeyCode code = XKeysymToKeycode(x, key);
  XTestFakeKeyEvent(x, code, True, CurrentTime);
  XTestFakeKeyEvent(x, code, False, CurrentTime);
  XSync(x, False);
}

// On a loaded machine GTK may take the focus change in after the key arrived: press again
// while the dialog stays open.
bool press_until_closed(Display* x, ::Window window, KeySym key) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    press(x, window, key);
    if (wait_until([&] { return !find_window(x, kConfirmationTitle); }, std::chrono::seconds(5))) return true;
  }
  return false;
}

std::optional<int> exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(QuitProgram, TheTrayQuitConfirmsAndTheProcessExitsWithZero) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok()) << "could not start a session bus";
  const std::string bus_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  test::TempDir home;
  test::LaunchedProgram program({FENLO_BINARY}, test::english_app_env(home.path().string()));
  ASSERT_TRUE(program.wait_for_line("fenlo: main page ready", std::chrono::seconds(90)));
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  test::TrayHost host(bus_address);
  auto owner = host.find_owner();
  ASSERT_TRUE(owner) << "the program's indicator is not on the bus";
  auto menu = host.layout(*owner);
  ASSERT_TRUE(menu);
  auto quit = test::id_of(*menu, "Quit Fenlo");
  ASSERT_TRUE(quit) << ::testing::PrintToString(test::labels(*menu));

  // Escape is Cancel: the program runs on, and the next Quit asks again.
  ASSERT_TRUE(host.click(*owner, *quit));
  std::optional<::Window> dialog;
  ASSERT_TRUE(wait_until([&] { return (dialog = find_window(x, kConfirmationTitle)).has_value(); }))
      << "no confirmation";
  ASSERT_TRUE(press_until_closed(x, *dialog, XK_Escape)) << "Escape left it open";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_FALSE(exit_status(program.pid())) << "the program ended on Cancel";

  ASSERT_TRUE(host.click(*owner, *quit));
  ASSERT_TRUE(wait_until([&] { return (dialog = find_window(x, kConfirmationTitle)).has_value(); }));
  ASSERT_TRUE(press_until_closed(x, *dialog, XK_Return)) << "Return left it open";
  std::optional<int> status;
  ASSERT_TRUE(wait_until([&] {
    status = exit_status(program.pid());
    return status.has_value();
  })) << "the program did not exit after the confirmation";
  EXPECT_EQ(*status, 0);
  XCloseDisplay(x);
}

}  // namespace
}  // namespace fenlo::app
