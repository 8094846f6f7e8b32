// The navigation policy on a WebKit view: every navigation of the view and every new window it
// asks for is decided by `navigation_verdict` before anything loads.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "desktop/desktop.hpp"

namespace fenlo::desktop::gtk {

// `opener` must outlive the view's decisions (the application's own opener does).
void install_navigation_policy(WebKitWebView* view, std::string label, std::string start_url, Opener& opener);

}  // namespace fenlo::desktop::gtk
