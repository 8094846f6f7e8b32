// Starting the program again after its event loop ended for a restart: the installed executable
// with the same arguments, in place of this process.
#pragma once

#include <filesystem>
#include <optional>

namespace fenlo::app {

// Where this program is installed, read once at start: after an update has replaced the file,
// /proc/self/exe names the old, deleted one, while this path names the new.
std::optional<std::filesystem::path> installed_executable_path();

// Returns only when the new program could not be started (the reason is on standard error).
void restart_program(const std::optional<std::filesystem::path>& executable, char** argv);

}  // namespace fenlo::app
