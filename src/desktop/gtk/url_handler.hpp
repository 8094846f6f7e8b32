// Where this desktop keeps the handlers of URL schemes: the freedesktop applications folder of
// the user (XDG_DATA_HOME, or ~/.local/share beside the data folder), naming this executable.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace fenlo::desktop::gtk {

// Registers `schemes` for the running executable; `data_folder` is the program's `.fenlo` folder.
Result<void> register_deep_link_schemes(const std::filesystem::path& data_folder, const std::vector<std::string>& schemes);

}  // namespace fenlo::desktop::gtk
