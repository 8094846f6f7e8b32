#include "app/log_plugin.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/log.hpp"

namespace fenlo::app {

Result<void> register_log_plugin(const std::filesystem::path& data_folder, const setup::LogPluginSettings& settings) {
  try {
    std::filesystem::create_directories(data_folder / "logs");
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (data_folder / "logs" / "fenlo.log").native(), settings.max_file_size, settings.kept_files);
    logging::set_sinks({std::make_shared<spdlog::sinks::stderr_color_sink_mt>(), file});
    logging::set_level(settings.level);
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace fenlo::app
