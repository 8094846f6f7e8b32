// Threads of the Win32 backends. The core's named threads live with the async runtime, which the
// Windows build does not compile yet; the backends' own few threads are plain std::threads that
// carry their name for debuggers and crash dumps (SetThreadDescription).
#pragma once

#ifdef _WIN32

#include <string>
#include <thread>
#include <utility>

namespace fenlo::platform::windows {

// Gives the calling thread its name; a system without thread descriptions keeps it unnamed.
void name_this_thread(const std::string& name);

template <typename Body>
std::thread start_named_thread(std::string name, Body body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    name_this_thread(name);
    body();
  });
}

}  // namespace fenlo::platform::windows

#endif  // _WIN32
