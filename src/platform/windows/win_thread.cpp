/*
 * Names the calling thread by passing the string straight on to set_current_thread_name.
 */
#ifdef _WIN32

#include "platform/windows/win_thread.hpp"

#include "base/crash_log.hpp"

namespace fenlo::platform::windows {

void name_this_thread(const std::string& name) { set_current_thread_name(name); }

}  // namespace fenlo::platform::windows

#endif
