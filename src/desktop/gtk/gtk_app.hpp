// The GTK 3 + WebKitGTK backend: what users run on Linux. Callers see only the layer's own
// interfaces; the GTK, WebKit and X11 headers stay inside this folder's .cpp files.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "desktop/builder.hpp"

namespace fenlo::desktop::gtk {

struct Options {
  // Where the webviews keep local storage and caches; empty keeps nothing on disk.
  std::filesystem::path data_dir;
  bool developer_tools = false;
  // Test runs only: a WebDriver session may drive the `main` window's webview. Never on for users:
  // whoever reaches the automation channel controls the pages and through them the core.
  bool automation = false;
};

// The program's test-only switch that turns `automation` on.
inline constexpr std::string_view kAutomationSwitch = "--test-automation";
// WebKit opens a remote inspector on the address this variable names, automation or not; the
// program removes it before the toolkit starts unless it runs under its test switch.
inline constexpr const char* kInspectorServerVariable = "WEBKIT_INSPECTOR_SERVER";

// Initializes GTK on the calling thread, which becomes the main thread. Fails without a display.
Result<std::unique_ptr<Runner>> build(AppSpec decl, AppConfig config, Options options);

}  // namespace fenlo::desktop::gtk
