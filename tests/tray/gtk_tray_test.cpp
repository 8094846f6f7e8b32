// The GTK backend's indicator on a private session bus: its menu read with the dbusmenu
// `GetLayout` call (in Swedish, then in Japanese after a language change), "Copy last dictation"
// clicked with an `Event` call (the X11 clipboard then holds the newest dictation), and the
// tooltip read as the item's `Title`, as a desktop's tray host would see them.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/gtk/gtk_app.hpp"
#include "fakes/fake_auth.hpp"
#include "history/store.hpp"
#include "platform/clipboard.hpp"
#include "platform/linux/linux_platform.hpp"
#include "settings/settings_fakes.hpp"
#include "support/indicator_host.hpp"
#include "support/launched_program.hpp"
#include "support/private_session_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"
#include "tray/controller.hpp"

// After GoogleTest, whose names the X11 macros would replace.
#include <X11/Xlib.h>

namespace fenlo::tray {
namespace {

using test::id_of;
using test::kItemPath;
using test::labels;
using test::MenuEntry;
using test::TrayHost;

// GTK's criticals (a widget call on something that is no widget) logged while it lives.
class GtkCriticals {
 public:
  GtkCriticals() {
    handler_ = g_log_set_handler("Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                                 &GtkCriticals::on_log, this);
  }
  ~GtkCriticals() { g_log_remove_handler("Gtk", handler_); }
  GtkCriticals(const GtkCriticals&) = delete;
  GtkCriticals& operator=(const GtkCriticals&) = delete;
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static void on_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    auto* c = static_cast<GtkCriticals*>(self);
    std::lock_guard lock(c->mutex_);
    c->seen_.emplace_back(message ? message : "");
  }
  guint handler_ = 0;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Holds every menu the app has on screen or in hand (each menu's popup window is a toplevel)
// until released: as something else in the session may, keeping an old menu alive after the tray
// has replaced it.
class HeldMenus {
 public:
  // Main thread.
  void hold() {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* w = toplevels; w != nullptr; w = w->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
      if (child && GTK_IS_MENU(child)) {
        held_.push_back(GTK_WIDGET(g_object_ref(child)));
        held_any_ = true;
      }
    }
    g_list_free(toplevels);
  }
  // Main thread.
  void release() {
    for (GtkWidget* menu : held_) g_object_unref(menu);
    held_.clear();
  }
  bool held_any() const { return held_any_; }

 private:
  std::vector<GtkWidget*> held_;
  bool held_any_ = false;
};

TEST(GtkTray, IndicatorMenuTitleAndClicksOverDBus) {
  GtkCriticals criticals;
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok()) << "could not start a session bus";
  const std::string bus_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  settings::testing::StoreFixture settings;
  {
    auto locked = settings.store.lock();
    locked->language = "sv";
  }
  test::TempDir data;
  persist::FileWriter writer;
  history::HistoryStore history({.writer = writer,
                                 .clock = settings.clock,
                                 .settings = &settings.store,
                                 .data_folder = [&] { return std::optional<std::filesystem::path>(data.path()); }});
  history.switch_history_account(fakes::make_account_token(fakes::FakeAccount{}));
  history.add_history_entry(history.current_history_account(), "the newest dictation", std::nullopt, false,
                            std::nullopt, 1.0f, true, "sv", std::nullopt);
  auto platform = platform::linux::LinuxPlatform::open();
  ASSERT_TRUE(platform) << platform.error();
  SystemClock clock;
  platform::SystemClipboard clipboard(**platform, clock);

  auto runner = desktop::gtk::build({}, {}, {});
  ASSERT_TRUE(runner) << runner.error();
  desktop::AppPtr app = (*runner)->handle();
  app::WindowState window_state;
  app::NoForeground foreground;
  app::WindowContext windows{*app, window_state, foreground};
  TrayController tray(TrayParts{
      .settings = settings.store,
      .history = history,
      .clock = settings.clock,
      .clipboard = &clipboard,
      .spawn = [](std::function<void()> task) { task(); },
      .run_blocking = [](std::function<void()> task) { task(); },
      .help_center_base = "https://help.fenlo.example",
      .icon_folder = data.path() / "tray-icons",
  });

  struct Seen {
    std::optional<std::string> owner;
    std::vector<std::string> swedish;
    std::vector<std::string> japanese;
    bool clicked = false;
    std::optional<std::string> title;
    std::string rewritten_line;
  } seen;
  HeldMenus menus;
  std::thread host_thread;
  int code = (*runner)->run([&](desktop::App& a, const desktop::RunEvent& event) {
    if (event.kind != desktop::RunEventKind::Ready) return;
    a.run_on_main_after(std::chrono::seconds(60), [&a] { a.exit(1); });
    ASSERT_TRUE(tray.create_tray(app, windows));
    host_thread = std::thread([&] {
      TrayHost host(bus_address);
      seen.owner = host.find_owner();
      if (seen.owner) {
        if (auto menu = host.layout(*seen.owner)) seen.swedish = labels(*menu);
        {
          auto locked = settings.store.lock();
          locked->language = "ja";
        }
        // The menu in use now outlives the rebuilds below.
        std::promise<void> held;
        app->run_on_main([&] {
          menus.hold();
          held.set_value();
        });
        held.get_future().wait();
        tray.refresh_tray();
        for (int attempt = 0; attempt < 100 && seen.japanese.empty(); ++attempt) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          auto menu = host.layout(*seen.owner);
          if (menu && id_of(*menu, "最後のディクテーションをコピー")) {
            seen.japanese = labels(*menu);
            seen.clicked = host.click(*seen.owner, *id_of(*menu, "最後のディクテーションをコピー"));
          }
        }
        tray.store_tray_next_meeting("n1", "Planning", now_ms(settings.clock) + 600'000, std::nullopt, std::nullopt);
        for (int attempt = 0; attempt < 100; ++attempt) {
          seen.title = host.title_of(*seen.owner);
          if (seen.title && seen.title->starts_with("Fenlo\n")) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The same meeting again two minutes later: only the `next-label` line is rewritten.
        settings.clock.advance(std::chrono::minutes(2));
        tray.store_tray_next_meeting("n1", "Planning", now_ms(settings.clock) + 480'000, std::nullopt, std::nullopt);
        for (int attempt = 0; attempt < 100; ++attempt) {
          auto menu = host.layout(*seen.owner);
          if (menu && !menu->children.empty()) seen.rewritten_line = menu->children.front().label;
          if (seen.rewritten_line == "8 分後に開始") break;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      app->run_on_main([&a, &menus] {
        menus.release();
        a.exit(0);
      });
    });
  });
  if (host_thread.joinable()) host_thread.join();
  EXPECT_TRUE(menus.held_any()) << "no menu of the tray was found to hold";
  EXPECT_EQ(code, 0) << "timed out";
  ASSERT_TRUE(seen.owner) << "no bus name serves " << kItemPath;
  EXPECT_EQ(seen.swedish, (std::vector<std::string>{
                              "Inga möten idag", "---", "Öppna Fenlo", "---", "Spela in", "Mikrofon",
                              "  Systemstandard", "Kopiera senaste diktering", "---", "Inställningar", "Hjälpcenter",
                              "Sök efter uppdateringar", "---", "Stäng fönster", "Avsluta Fenlo"}));
  EXPECT_EQ(seen.japanese,
            (std::vector<std::string>{"今日の会議はありません", "---", "Fenlo を開く", "---", "録音", "マイク",
                                      "  システムの既定", "最後のディクテーションをコピー", "---", "設定",
                                      "ヘルプセンター", "アップデートを確認", "---", "ウィンドウを閉じる",
                                      "Fenlo を終了"}));
  EXPECT_TRUE(seen.clicked);
  EXPECT_EQ(clipboard.read_clipboard_text(), "the newest dictation");
  EXPECT_EQ(seen.title, "Fenlo\n  Planning \u00b7 10 分後");
  EXPECT_EQ(seen.rewritten_line, "8 分後に開始");
  // Rebuilding the menu (the language, the next meeting's line) while the old one lives on makes GTK
  // log no critical.
  EXPECT_EQ(criticals.seen(), std::vector<std::string>{});
}

// A tray update from another thread is queued and answered at once, even while the main loop is
// busy; the desktop's tray host sees it once the loop turns again.
TEST(GtkTray, AnUpdateFromAnotherThreadDoesNotWaitForTheMainLoop) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok()) << "could not start a session bus";
  const std::string bus_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  auto runner = desktop::gtk::build({}, {}, {});
  ASSERT_TRUE(runner) << runner.error();
  desktop::AppPtr app = (*runner)->handle();
  std::optional<std::string> owner;
  bool answered_while_busy = false;
  std::optional<std::string> title;
  std::thread host_thread;
  int code = (*runner)->run([&](desktop::App& a, const desktop::RunEvent& event) {
    if (event.kind != desktop::RunEventKind::Ready) return;
    a.run_on_main_after(std::chrono::seconds(60), [&a] { a.exit(1); });
    ASSERT_TRUE(a.tray().create({.id = "main_tray", .icon_path = "fenlo", .tooltip = "Fenlo"}));
    host_thread = std::thread([&] {
      TrayHost host(bus_address);
      owner = host.find_owner();
      if (owner) {
        // The main loop is held in a task of its own while the update is asked for.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> holding;
        auto held = holding.get_future();
        app->run_on_main([&holding, released] {
          holding.set_value();
          released.wait();
        });
        held.wait();
        auto set = std::async(std::launch::async, [&] { return app->tray().set_tooltip("Fenlo\n  Busy"); });
        // Well inside the 5 s a caller used to wait for the main loop.
        answered_while_busy = set.wait_for(std::chrono::seconds(4)) == std::future_status::ready && set.get();
        release.set_value();
        for (int attempt = 0; attempt < 100; ++attempt) {
          title = host.title_of(*owner);
          if (title == "Fenlo\n  Busy") break;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      app->run_on_main([&a] { a.exit(0); });
    });
  });
  if (host_thread.joinable()) host_thread.join();
  EXPECT_EQ(code, 0) << "timed out";
  ASSERT_TRUE(owner) << "no bus name serves " << kItemPath;
  EXPECT_TRUE(answered_while_busy);
  EXPECT_EQ(title, "Fenlo\n  Busy");
}

using test::window_viewable;

bool wait_until(const std::function<bool()>& done) {
  return test::eventually(done, std::chrono::seconds(10), std::chrono::milliseconds(50));
}

// The program itself: closing `main` from its tray leaves it running in the tray, and the tray's
// "Open Fenlo" brings the window back.
TEST(GtkTray, TheProgramsTrayPutsMainAwayAndBringsItBack) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok()) << "could not start a session bus";
  const std::string bus_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  test::TempDir home;
  test::LaunchedProgram program({FENLO_BINARY}, test::english_app_env(home.path().string()));
  ASSERT_TRUE(program.wait_for_line("fenlo: main window shown", std::chrono::seconds(60)));
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  TrayHost host(bus_address);
  auto owner = host.find_owner();
  ASSERT_TRUE(owner) << "the program's indicator is not on the bus";
  auto menu = host.layout(*owner);
  ASSERT_TRUE(menu);
  auto close = id_of(*menu, "Close window");
  auto open = id_of(*menu, "Open Fenlo");
  ASSERT_TRUE(close && open) << ::testing::PrintToString(labels(*menu));

  EXPECT_TRUE(wait_until([&] { return window_viewable(x, "Fenlo"); })) << "main is not shown at start";
  ASSERT_TRUE(host.click(*owner, *close));
  EXPECT_TRUE(wait_until([&] { return !window_viewable(x, "Fenlo"); })) << "main is still shown";
  EXPECT_TRUE(host.title_of(*owner)) << "the program left with its window";
  ASSERT_TRUE(host.click(*owner, *open));
  EXPECT_TRUE(wait_until([&] { return window_viewable(x, "Fenlo"); })) << "main did not come back";
  XCloseDisplay(x);
}

}  // namespace
}  // namespace fenlo::tray
