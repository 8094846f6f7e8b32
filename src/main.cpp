// Composition root: the only place that picks the desktop and platform backends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/builder.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "desktop/single_instance.hpp"
#include "lib.hpp"
#include "log.hpp"

namespace {

std::filesystem::path data_folder() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".fenlo";
}

// The interface is read from disk in this build: FENLO_UI_DIR, else ui/dist beside the sources.
std::filesystem::path ui_folder() {
  if (const char* dir = std::getenv("FENLO_UI_DIR"); dir && *dir) return dir;
  return std::filesystem::path(FENLO_SOURCE_DIR) / "ui" / "dist";
}

fenlo::desktop::AppConfig build_app_context() {
  fenlo::desktop::AppConfig config;
  config.identifier = "fenlo";
  config.version = FENLO_VERSION;
  fenlo::desktop::WindowConfig main;
  main.label = "main";
  main.url = "/";
  main.title = "Fenlo";
  main.width = 1280;
  main.height = 800;
  main.min_width = 800;
  main.min_height = 600;
  main.visible = false;  // shown at the ready event unless the start is a quiet relaunch
  config.windows.push_back(main);
  config.deep_link_schemes = {std::string(fenlo::kSignInScheme)};
  config.assets = std::make_shared<fenlo::desktop::DirectoryAssets>(ui_folder());
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  fenlo::WindowState state;
  fenlo::NoForeground foreground;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  std::filesystem::path data = data_folder();

  fenlo::Startup startup{.state = state, .foreground = foreground};
  startup.args = args;
  startup.cwd = std::filesystem::current_path(ec).string();
  startup.instance_socket = fenlo::desktop::default_instance_socket("fenlo");
  startup.build_app_context = build_app_context;
  startup.backend = [&data](fenlo::desktop::AppSpec spec, fenlo::desktop::AppConfig config) {
    return fenlo::desktop::gtk::build(std::move(spec), std::move(config), {.data_dir = data, .developer_tools = false});
  };
  startup.setup = [](fenlo::desktop::App& app) -> fenlo::Result<void> {
    if (auto main = app.get_window("main")) (void)main->grant_microphone(true);
    std::printf("fenlo: main window shown\n");
    std::fflush(stdout);
    return {};
  };

  int code = fenlo::run(startup);
  startup.instance.reset();
  if (startup.restart_requested) {
    execv("/proc/self/exe", argv);
    std::perror("fenlo: restart failed");
  }
  return code;
}
