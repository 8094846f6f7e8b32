// Xlib reports protocol errors through one process-wide handler, and its default handler ends the
// process. Windows of other clients vanish between two requests all the time, so errors on the
// connections of this layer are swallowed; errors on any other connection (GDK's) go on to the
// handler that was installed before.
#pragma once

#include <X11/Xlib.h>

namespace fenlo::platform::linux {

// Opens a connection whose errors are swallowed; null when the display cannot be reached.
Display* open_quiet_display(const char* name = nullptr);
void close_quiet_display(Display* display);

}  // namespace fenlo::platform::linux
