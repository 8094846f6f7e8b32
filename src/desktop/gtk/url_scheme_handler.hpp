// Deep links on a freedesktop desktop: a launcher entry that names this program as the handler of
// URL schemes, so the desktop starts it (or hands the URL to the running instance) with the URL as
// its argument.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace fenlo::desktop::gtk {

// Writes "<identifier>-url-handler.desktop" into `applications_dir`, naming `executable` as the
// handler of `schemes`. Written aside and renamed, so the desktop never reads half an entry.
Result<void> register_url_scheme_handler(std::string_view identifier, const std::vector<std::string>& schemes,
                                         const std::string& executable, const std::string& applications_dir);


// Registers `schemes` for the running executable in the user's freedesktop applications folder
// (XDG_DATA_HOME, or ~/.local/share beside `data_folder`, the program's `.fenlo` folder).
Result<void> register_deep_link_schemes(const std::filesystem::path& data_folder, const std::vector<std::string>& schemes);

}  // namespace fenlo::desktop::gtk
