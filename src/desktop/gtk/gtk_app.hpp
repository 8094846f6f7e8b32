// The GTK 3 + WebKitGTK backend: what users run on Linux. Callers see only the layer's own
// interfaces; the GTK, WebKit and X11 headers stay inside this folder's .cpp files.
#pragma once

#include <filesystem>
#include <memory>

#include "desktop/builder.hpp"

namespace fenlo::desktop::gtk {

struct Options {
  // Where the webviews keep local storage and caches; empty keeps nothing on disk.
  std::filesystem::path data_dir;
  bool developer_tools = false;
};

// Initializes GTK on the calling thread, which becomes the main thread. Fails without a display.
Result<std::unique_ptr<Runner>> build(AppSpec decl, AppConfig config, Options options);

}  // namespace fenlo::desktop::gtk
