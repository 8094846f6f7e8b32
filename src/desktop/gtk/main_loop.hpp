// The GTK main loop as the backend's classes reach it: closures posted from any thread, run once
// on the main thread, now or after a delay.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace fenlo::desktop::gtk {

void post(std::function<void()> fn);
void post_after(std::chrono::milliseconds delay, std::function<void()> fn);
// The path of a URI: after the authority, without query or fragment.
std::string path_of(const char* uri);

}  // namespace fenlo::desktop::gtk
