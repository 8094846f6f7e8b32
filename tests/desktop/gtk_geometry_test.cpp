// Where the native windows really are on a private 1280 x 800 Xvfb, read from the X server after
// every show, resize and move: the dictation overlay at its two sizes, the meeting overlay at the
// top right and resized from its right edge, the main window fitted to a smaller screen and the
// quit dialog. Each case runs once with no window manager and once under openbox, which frames,
// places and constrains windows as a desktop's manager does.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "app/window_state.hpp"
#include "desktop/builder.hpp"
#include "desktop/gtk/dialogs.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "desktop/screen_window.hpp"
#include "dictation/overlay.hpp"
#include "meeting/recording/overlay.hpp"
#include "settings/settings_fakes.hpp"

// After GoogleTest, whose names the X11 macros would replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fenlo::desktop {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// A window as the X server has it: its inner rectangle on the root window and the frame a window
// manager put around it.
struct Geometry {
  bool viewable = false;
  // A window manager has told the frame it put around the window (none around the overlays).
  bool framed = false;
  int x = 0, y = 0, width = 0, height = 0;
  int left = 0, right = 0, top = 0, bottom = 0;
  int outer_x() const { return x - left; }
  int outer_y() const { return y - top; }
  int outer_width() const { return width + left + right; }
  int outer_height() const { return height + top + bottom; }
};

std::string describe(const Geometry& g) {
  return fmt::format("{} inner {}x{} at ({}, {}), {} l{} r{} t{} b{}", g.viewable ? "shown" : "not shown", g.width,
                     g.height, g.x, g.y, g.framed ? "frame" : "no frame told", g.left, g.right, g.top, g.bottom);
}

// The test's own connection to the X server, apart from GTK's.
class XReader {
 public:
  XReader() : display_(XOpenDisplay(nullptr)) {}
  ~XReader() {
    if (display_) XCloseDisplay(display_);
  }
  XReader(const XReader&) = delete;
  XReader& operator=(const XReader&) = delete;
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  Geometry read(::Window window) {
    Geometry g;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return g;
    g.viewable = attributes.map_state == IsViewable;
    g.width = attributes.width;
    g.height = attributes.height;
    ::Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &g.x, &g.y, &child);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && count == 4 && format == 32) {
      g.framed = true;
      auto* extents = reinterpret_cast<long*>(data);
      g.left = static_cast<int>(extents[0]);
      g.right = static_cast<int>(extents[1]);
      g.top = static_cast<int>(extents[2]);
      g.bottom = static_cast<int>(extents[3]);
    }
    if (data) XFree(data);
    return g;
  }

  // Reads the window each time the X server tells of a change to it (a configure, a map, a frame
  // extents property) until `wanted` holds, for at most 10 s; answers the last reading.
  Geometry wait_until(::Window window, const std::function<bool(const Geometry&)>& wanted) {
    XSelectInput(display_, window, StructureNotifyMask | PropertyChangeMask);
    // A window manager's frame moves on the root window and the window within the frame: both are
    // told to the frame's and the root's listeners.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_, window, &root, &parent, &children, &count)) {
        if (children) XFree(children);
        if (parent != 0 && parent != root) XSelectInput(display_, parent, SubstructureNotifyMask | StructureNotifyMask);
      }
      XSync(display_, False);
      Geometry g = read(window);
      if (wanted(g)) return g;
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return read(window);
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

 private:
  Display* display_;
};

// openbox on the test's display, managing windows until the test ends.
class Openbox {
 public:
  // The root's manager check is cleared first: one left by a manager that has gone would pass for
  // this one.
  explicit Openbox(XReader& x) {
    Display* d = x.display();
    XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False));
    XSync(d, False);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Openbox() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Openbox(const Openbox&) = delete;
  Openbox& operator=(const Openbox&) = delete;

  // Waits until a window manager announces itself on the root window (_NET_SUPPORTING_WM_CHECK).
  bool wait_managing(XReader& x) {
    Display* d = x.display();
    const ::Window root = DefaultRootWindow(d);
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    XSelectInput(d, root, PropertyChangeMask | SubstructureNotifyMask);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, root, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data);
      const bool found = data && count == 1;
      if (data) XFree(data);
      if (found) return true;
      int status = 0;
      if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_) return false;
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    }
  }

 private:
  pid_t pid_ = -1;
};

enum class Manager { Absent, Openbox };
void PrintTo(Manager m, std::ostream* out) { *out << (m == Manager::Absent ? "no window manager" : "openbox"); }

// The GTK app runs its loop on the test's main thread; the steps run on a driver thread that hands
// window work to the loop and waits on the X server for what it asked.
class GtkGeometry : public ::testing::TestWithParam<Manager> {
 protected:
  // Runs `steps` on a driver thread while the app's loop runs here; the loop ends with them.
  void run(const std::function<void(App&, const AppPtr&)>& steps, AppSpec app_spec = {}) {
    ASSERT_TRUE(x_.ok()) << "no X display";
    std::optional<Openbox> manager;
    if (GetParam() == Manager::Openbox) {
      manager.emplace(x_);
      ASSERT_TRUE(manager->wait_managing(x_)) << "openbox did not start managing the display";
    }
    AppConfig config;
    auto runner = gtk::build(std::move(app_spec), std::move(config), {});
    ASSERT_TRUE(runner) << runner.error();
    AppPtr handle = (*runner)->handle();
    std::thread driver;
    int code = (*runner)->run([&](App& a, const RunEvent& event) {
      if (event.kind != RunEventKind::Ready) return;
      driver = std::thread([&a, &steps, handle] {
        steps(a, handle);
        a.run_on_main([&a] { a.exit(0); });
      });
    });
    if (driver.joinable()) driver.join();
    EXPECT_EQ(code, 0);
  }

  // Runs `task` on the main loop and answers its result (bounded: a stuck loop fails the test).
  template <typename T>
  static T on_main(App& app, std::function<T()> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    app.run_on_main([promise, task] { promise->set_value(task()); });
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the main loop did not run the task";
      std::abort();
    }
    return future.get();
  }

  // Shown, and under a window manager also taken in hand by it (its frame told).
  bool managed(const Geometry& g) const { return g.viewable && (GetParam() == Manager::Absent || g.framed); }

  static ::Window xid_of(App& app, std::string_view label) {
    return on_main<::Window>(app, [&app, label] {
      auto window = app.get_window(label);
      auto handle = window ? window->native_handle() : Result<std::uint64_t>(fail("no window"));
      return handle ? static_cast<::Window>(*handle) : ::Window{0};
    });
  }

  // Waits for the window's inner rectangle to be `x, y, width, height` (the frame's outer
  // rectangle when `outer`), and fails with where it is instead.
  Geometry expect_at(::Window window, std::string_view what, int x, int y, int width, int height,
                     bool outer = false) {
    auto at = [&](const Geometry& g) {
      return managed(g) && (outer ? g.outer_x() == x && g.outer_y() == y && g.outer_width() == width &&
                                        g.outer_height() == height
                                  : g.x == x && g.y == y && g.width == width && g.height == height);
    };
    const auto started = std::chrono::steady_clock::now();
    Geometry g = x_.wait_until(window, at);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(at(g)) << what << ": wanted " << width << "x" << height << " at (" << x << ", " << y << ")"
                       << (outer ? " with its frame" : "") << ", the X server has it " << describe(g);
    std::printf("[geometry] %s: %s (after %lld ms)\n", std::string(what).c_str(), describe(g).c_str(),
                static_cast<long long>(waited));
    return g;
  }

  XReader x_;
};

TEST_P(GtkGeometry, DictationOverlayAtTheBottomCentreAtBothSizes) {
  // Outlive the app's loop: its last queued placements may still read them.
  app::WindowState windows;
  std::optional<dictation::DictationOverlay> placed;
  run([&](App& app, const AppPtr&) {
    auto& overlay = placed.emplace(app, windows);
    on_main<bool>(app, [&] {
      overlay.ensure_dictation_overlay();
      overlay.show_dictation_overlay_pill();
      return true;
    });
    const ::Window xid = xid_of(app, dictation::kOverlayLabel);
    ASSERT_NE(xid, 0u);
    // 12 px above the bottom of the work area, which is the whole screen here.
    expect_at(xid, "dictation pill (first show)", 580, 748, 120, 40);
    on_main<bool>(app, [&] {
      overlay.show_dictation_overlay_alert("dictation-error", nullptr);
      return true;
    });
    expect_at(xid, "dictation alert", 430, 700, 420, 88);
    on_main<bool>(app, [&] {
      overlay.show_dictation_overlay_pill();
      return true;
    });
    expect_at(xid, "dictation pill (after the alert)", 580, 748, 120, 40);
    // Ends the re-position loop.
    windows.dictation_overlay_generation.fetch_add(1);
  });
}

// The meeting overlay over the app's own monitors, as the core builds it.
meeting::recording::MeetingOverlay& place_overlay(std::optional<meeting::recording::MeetingOverlay>& placed, App& app, const AppPtr& handle,
                                       app::WindowState& windows, settings::testing::StoreFixture& settings) {
  return placed.emplace(meeting::recording::OverlayParts{
      .app = handle, .windows = windows, .settings = settings.store, .warning_active = {}, .monitors = [&app] {
        std::vector<Monitor> areas;
        for (const auto& m : app.available_monitors()) areas.push_back(m.area);
        return areas;
      }});
}

TEST_P(GtkGeometry, MeetingOverlayAtTheTopRightResizedFromItsRightEdge) {
  app::WindowState windows;
  settings::testing::StoreFixture settings;
  std::optional<meeting::recording::MeetingOverlay> placed;
  run([&](App& app, const AppPtr& handle) {
    auto& overlay = place_overlay(placed, app, handle, windows, settings);
    on_main<bool>(app, [&] {
      overlay.create_meeting_overlay();
      return overlay.show_meeting_overlay();
    });
    const ::Window xid = xid_of(app, meeting::recording::kMeetingOverlayLabel);
    ASSERT_NE(xid, 0u);
    // Right margin 24, top margin 40, on its first show.
    expect_at(xid, "meeting overlay (prompt)", 1280 - 340 - 24, 40, 340, 140);
    auto resize = [&](double w, double h) {
      return on_main<bool>(app, [&, w, h] { return overlay.resize_meeting_overlay(w, h).has_value(); });
    };
    ASSERT_TRUE(resize(300, 100));
    expect_at(xid, "meeting overlay resized to 300x100", 1280 - 24 - 300, 40, 300, 100);
    ASSERT_TRUE(resize(360, 120));
    expect_at(xid, "meeting overlay resized to 360x120", 1280 - 24 - 360, 40, 360, 120);
    ASSERT_TRUE(resize(360, 120));
    expect_at(xid, "meeting overlay resized to the same size", 1280 - 24 - 360, 40, 360, 120);

    // A saved position well on the screen is where the recording pill comes back.
    settings.store.lock()->meeting_overlay_position = settings::MeetingOverlayPosition{100, 200};
    on_main<bool>(app, [&] {
      overlay.show_recording_overlay();
      return true;
    });
    expect_at(xid, "meeting overlay at its saved position", 100, 200, 360, 120);
    // One that leaves less than 80 px on the screen is not: the top right again, at its size now.
    settings.store.lock()->meeting_overlay_position = settings::MeetingOverlayPosition{1250, 300};
    on_main<bool>(app, [&] {
      overlay.show_recording_overlay();
      return true;
    });
    expect_at(xid, "meeting overlay whose saved position is mostly off screen", 1280 - 24 - 360, 40, 360, 120);
  });
  placed.reset();
}


// The recording pill's page asks its size as soon as the overlay is first on the screen, just
// after the window's first configure notice, while the page draws every frame (as the pill's level
// meter does): the window must take that size, not only be moved for it.
TEST_P(GtkGeometry, RecordingPillSizedRightAfterTheFirstShow) {
  app::WindowState windows;
  settings::testing::StoreFixture settings;
  std::optional<meeting::recording::MeetingOverlay> placed;
  auto loaded = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  AppSpec app_spec;
  app_spec.page_load_handler([loaded, once](Window& window, PageLoad load, const std::string&) {
    if (load == PageLoad::Finished && window.label() == meeting::recording::kMeetingOverlayLabel) {
      std::call_once(*once, [&] { loaded->set_value(); });
    }
  });
  run(
      [&](App& app, const AppPtr& handle) {
        auto& overlay = place_overlay(placed, app, handle, windows, settings);
        on_main<bool>(app, [&] {
          overlay.create_meeting_overlay();
          return true;
        });
        ASSERT_EQ(loaded->get_future().wait_for(20s), std::future_status::ready) << "the overlay's page did not load";
        on_main<bool>(app, [&] {
          auto window = app.get_window(meeting::recording::kMeetingOverlayLabel);
          (void)window->eval(
              "document.body.style.margin='0';const box=document.createElement('div');"
              "box.style.cssText='width:61px;height:103px';document.body.append(box);let n=0;"
              "(function paint(){box.style.background=(n++%2)?'#d33':'#33d';requestAnimationFrame(paint);})();");
          overlay.show_recording_overlay();
          return true;
        });
        const ::Window xid = xid_of(app, meeting::recording::kMeetingOverlayLabel);
        ASSERT_NE(xid, 0u);
        expect_at(xid, "meeting overlay before its page's size", 1280 - 340 - 24, 40, 340, 140);
        const bool resized = on_main<bool>(app, [&] {
          overlay.show_meeting_overlay_in_place();
          return overlay.resize_meeting_overlay(61, 103).has_value();
        });
        ASSERT_TRUE(resized);
        expect_at(xid, "recording pill at the size its page asked", 1280 - 24 - 61, 40, 61, 103);
      },
      std::move(app_spec));
  placed.reset();
}

// A desktop panel along the bottom of the screen, as a window manager tells it: the work area
// (_NET_WORKAREA) ends 40 px above the screen's bottom edge. Told on the root window before the
// app starts, under a stand-in manager check window so GTK believes it.
class BottomPanel {
 public:
  explicit BottomPanel(XReader& x) : d_(x.display()) {
    const ::Window root = DefaultRootWindow(d_);
    check_ = XCreateSimpleWindow(d_, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom wm_check = XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False);
    XChangeProperty(d_, root, wm_check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check_), 1);
    XChangeProperty(d_, check_, wm_check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check_),
                    1);
    Atom supported[] = {XInternAtom(d_, "_NET_WORKAREA", False), XInternAtom(d_, "_NET_CURRENT_DESKTOP", False)};
    XChangeProperty(d_, root, XInternAtom(d_, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(supported), 2);
    long desktop = 0;
    XChangeProperty(d_, root, XInternAtom(d_, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&desktop), 1);
    long area[] = {0, 0, kScreenWidth, kScreenHeight - kHeight};
    XChangeProperty(d_, root, XInternAtom(d_, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(area), 4);
    XSync(d_, False);
  }
  ~BottomPanel() {
    const ::Window root = DefaultRootWindow(d_);
    for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_CURRENT_DESKTOP", "_NET_WORKAREA"}) {
      XDeleteProperty(d_, root, XInternAtom(d_, name, False));
    }
    XDestroyWindow(d_, check_);
    XSync(d_, False);
  }
  BottomPanel(const BottomPanel&) = delete;
  BottomPanel& operator=(const BottomPanel&) = delete;
  static constexpr int kHeight = 40;

 private:
  Display* d_;
  ::Window check_ = 0;
};

// Fitted to the whole monitor, not its work area: with no window manager a panel's work area is
// told (openbox tells its own, the whole screen here, and frames the window).
TEST_P(GtkGeometry, MainWindowLargerThanTheScreenIsFittedWithItsFrame) {
  std::optional<BottomPanel> panel;
  if (GetParam() == Manager::Absent) panel.emplace(x_);
  run([&](App& app, const AppPtr&) {
    WindowConfig config;
    config.label = "main";
    config.url = "about:blank";
    config.title = "Fenlo";
    config.width = 1600;
    config.height = 1000;
    auto created = on_main<bool>(app, [&] { return app.create_window(config).has_value(); });
    ASSERT_TRUE(created);
    const ::Window xid = xid_of(app, "main");
    ASSERT_NE(xid, 0u);
    // Shown first, at whatever size and place the window manager allows; then fitted.
    Geometry shown = x_.wait_until(xid, [&](const Geometry& g) { return managed(g); });
    ASSERT_TRUE(shown.viewable) << describe(shown);
    std::printf("[geometry] main window as shown: %s\n", describe(shown).c_str());
    if (panel) {
      const bool work_area_told = on_main<bool>(app, [&] {
        auto work_area = app.primary_monitor();
        return work_area && work_area->height == kScreenHeight - BottomPanel::kHeight;
      });
      ASSERT_TRUE(work_area_told) << "GTK does not tell the panel's work area";
    }
    on_main<bool>(app, [&] {
      auto window = screen_window(app.get_window("main"));
      keep_window_on_screen(*window);
      return true;
    });
    // The whole window with its frame is the screen's size, at its top left corner.
    Geometry fitted = expect_at(xid, "main window fitted", 0, 0, kScreenWidth, kScreenHeight, true);
    EXPECT_EQ(fitted.width, kScreenWidth - fitted.left - fitted.right) << describe(fitted);
  });
}

TEST_P(GtkGeometry, QuitDialogIsCentredOnTheScreen) {
  run([&](App& app, const AppPtr&) {
    gtk::GtkDialogs dialogs;
    std::promise<bool> answered;
    dialogs.confirm("Quit Fenlo?", "Are you sure you want to quit?", "Quit", "Cancel", MessageKind::Warning,
                    [&](bool ok) { answered.set_value(ok); });
    // The dialog's X window, once GTK has shown it.
    ::Window xid = 0;
    for (int turn = 0; turn < 2000 && xid == 0; ++turn) {
      xid = on_main<::Window>(app, [] {
        ::Window found = 0;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* w = toplevels; w != nullptr; w = w->next) {
          GtkWidget* widget = GTK_WIDGET(w->data);
          const char* title = gtk_window_get_title(GTK_WINDOW(widget));
          if (GTK_IS_MESSAGE_DIALOG(widget) && title && std::string(title) == "Quit Fenlo?" &&
              gtk_widget_get_realized(widget)) {
            found = gdk_x11_window_get_xid(gtk_widget_get_window(widget));
          }
        }
        g_list_free(toplevels);
        return found;
      });
    }
    ASSERT_NE(xid, 0u) << "the quit dialog was not shown";
    // Centred with its frame, to a pixel of rounding.
    auto centred = [&](const Geometry& g) {
      const int dx = 2 * g.outer_x() + g.outer_width() - kScreenWidth;
      const int dy = 2 * g.outer_y() + g.outer_height() - kScreenHeight;
      return managed(g) && g.width > 1 && std::abs(dx) <= 2 && std::abs(dy) <= 2;
    };
    Geometry g = x_.wait_until(xid, centred);
    EXPECT_TRUE(centred(g)) << "the quit dialog is not centred: " << describe(g);
    std::printf("[geometry] quit dialog: %s\n", describe(g).c_str());
    on_main<bool>(app, [] {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* w = toplevels; w != nullptr; w = w->next) {
        if (GTK_IS_MESSAGE_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
      }
      g_list_free(toplevels);
      return true;
    });
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
  });
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, GtkGeometry, ::testing::Values(Manager::Absent, Manager::Openbox),
                         [](const ::testing::TestParamInfo<Manager>& info) {
                           return info.param == Manager::Absent ? std::string("NoWindowManager")
                                                              : std::string("Openbox");
                         });

}  // namespace
}  // namespace fenlo::desktop
