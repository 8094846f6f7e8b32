// Threads of the Win32 backends that their owner always joins itself once it has told them to end
// (a stream's COM thread, the session watcher's window). They carry their name for crash reports
// and, through SetThreadDescription, for debuggers and crash dumps. A thread whose stop must be
// bounded is a NamedThread (base/runtime.hpp).
#pragma once

#ifdef _WIN32

#include <string>
#include <thread>
#include <utility>

namespace fenlo::platform::windows {

// Gives the calling thread its name (set_current_thread_name).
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
