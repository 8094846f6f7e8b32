#include "app/log_plugin.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/log.hpp"

namespace fenlo::app {

Result<void> register_log_plugin(const std::filesystem::path& data_folder, const app::LogPluginSettings& settings) {
  auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  try {
    std::filesystem::create_directories(data_folder / "logs");
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (data_folder / "logs" / "fenlo.log").native(), settings.max_file_size, settings.kept_files);
    logging::set_sinks({console, file});
  } catch (const std::exception& e) {
    // A data folder that cannot be written (the start tells the user) still gets a log.
    logging::set_sinks({console});
    logger("fenlo_lib")->warn("[log] logging to standard error only: {}", e.what());
  }
  logging::set_level(settings.level);
  return {};
}

}  // namespace fenlo::app
