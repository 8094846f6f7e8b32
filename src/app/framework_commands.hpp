// The framework commands pages call besides the app's own (`plugin:<module>|<command>`): the app
// version, opening links, writing the clipboard, events between windows, window colours and
// theme, the caller window's place and size and the monitors (in physical pixels), and the HTTP fetch. The access table has already admitted the call (by window label) when it gets here.
#pragma once

#include <functional>
#include <string>

#include "desktop/desktop.hpp"
#include "desktop/page_fetch.hpp"
#include "platform/clipboard.hpp"

namespace fenlo::app {

struct FrameworkServices {
  // The running application; null before the event loop starts.
  std::function<desktop::AppPtr()> app;
  // The system clipboard; null when there is none (no display).
  platform::ClipboardAccess* clipboard = nullptr;
  std::string version;
  // Runs work that may wait on other programs (clipboard owners, the link opener) off the thread
  // that delivers commands.
  std::function<void(std::function<void()>)> run_blocking;
  // The pages' HTTP fetch; null leaves its commands unanswered.
  desktop::PageFetches* fetches = nullptr;
};

// Answers a framework command and returns true; false for every other name.
bool dispatch_framework_command(const FrameworkServices& services, desktop::InvokeRequest& request);

}  // namespace fenlo::app
