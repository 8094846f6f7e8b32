// Assembling an application: what start-up registers (schemes, hooks, handlers) and the
// built-in configuration it runs with. A backend turns both into a Runner that owns the loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"

namespace fenlo::desktop {

// One file of the web interface as served to the webviews.
struct Asset {
  std::string mime_type;
  std::string bytes;
};

// Where the app's own pages come from: embedded in the binary, or a folder on disk.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // `path` is the request path ("/index.html", "/assets/x.js").
  virtual std::optional<Asset> get(std::string_view path) const = 0;
};

// Serves a built interface from a folder; never outside it.
class DirectoryAssets final : public AssetSource {
 public:
  explicit DirectoryAssets(std::filesystem::path root);
  std::optional<Asset> get(std::string_view path) const override;

 private:
  std::filesystem::path root_;
};

std::string mime_type_for(std::string_view path);

// The built-in configuration an application runs with.
struct AppConfig {
  std::string identifier;
  std::string version;
  std::vector<WindowConfig> windows;  // created when the loop is ready, before the setup hook
  std::vector<std::string> deep_link_schemes;
  std::shared_ptr<const AssetSource> assets;
  // Sent with every answer of the app's origin (the content-security policy of its pages).
  std::vector<std::pair<std::string, std::string>> page_headers;
  // Checked for every command from a page; without it every command reaches the invoke handler.
  std::shared_ptr<const CommandAccess> access;
  // Every window's icon where the window asks for none: RGBA, 4 bytes a pixel, rows top to
  // bottom, static data (not copied); none leaves the system's.
  struct Icon {
    std::span<const std::uint8_t> rgba;
    int width = 0;
    int height = 0;
  };
  std::optional<Icon> default_window_icon;
};

// The app scheme's answer to one request: the asset with the page headers, or 404. Only the
// app's own host serves assets; "app://elsewhere/" is a different origin.
SchemeResponse answer_app_request(const AppConfig& config, const SchemeRequest& request);

using SingleInstanceCallback =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
using SetupHook = std::function<Result<void>(App&)>;
using PageLoadHandler = std::function<void(Window&, PageLoad, const std::string& url)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;
// A content-security policy violation a page of the app reported (directive, blocked, source,
// line, sample). The layer logs each one; the handler may add its own.
using PolicyViolationHandler = std::function<void(Window&, const json& violation)>;

// What start-up registers, in the order it registers it.
struct AppSpec {
  std::vector<std::string> registrations;  // the further registrations, in order
  SingleInstanceCallback on_second_launch;
  ShortcutHandler on_shortcut;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  SetupHook setup;
  PageLoadHandler on_page_load;
  WindowEventHandler on_window_event;
  InvokeHandler on_invoke;
  PolicyViolationHandler on_policy_violation;

  AppSpec& register_uri_scheme(std::string scheme, SchemeHandler handler) {
    registrations.push_back("scheme:" + scheme);
    schemes.emplace_back(std::move(scheme), std::move(handler));
    return *this;
  }
  AppSpec& setup_hook(SetupHook hook) {
    registrations.push_back("setup");
    setup = std::move(hook);
    return *this;
  }
  AppSpec& page_load_handler(PageLoadHandler handler) {
    registrations.push_back("page-load");
    on_page_load = std::move(handler);
    return *this;
  }
  AppSpec& window_event_handler(WindowEventHandler handler) {
    registrations.push_back("window-event");
    on_window_event = std::move(handler);
    return *this;
  }
  AppSpec& invoke_handler(InvokeHandler handler) {
    registrations.push_back("invoke");
    on_invoke = std::move(handler);
    return *this;
  }
};

// Owns a built application and its event loop.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual AppPtr handle() = 0;
  // Runs the loop on the calling (main) thread: creates the configured windows, calls the setup
  // hook, delivers Ready, then serves until a programmatic exit. Answers the exit code.
  virtual int run(RunEventHandler on_run_event) = 0;
  // True when the loop ended for a restart.
  virtual bool restart_requested() const = 0;
};

}  // namespace fenlo::desktop
