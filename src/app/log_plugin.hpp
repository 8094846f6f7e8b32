// The log plugin of the program: records of the configured level to standard error and to a
// rotating file in the data folder's "logs" folder (standard error alone when that file cannot be
// opened: a read-only data folder does not stop the app).
#pragma once

#include <filesystem>

#include "app/setup.hpp"
#include "base/result.hpp"

namespace fenlo::app {

Result<void> register_log_plugin(const std::filesystem::path& data_folder, const app::LogPluginSettings& settings);

}  // namespace fenlo::app
