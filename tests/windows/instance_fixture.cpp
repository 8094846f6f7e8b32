// A stand-in for the program in the single-instance, restart and update tests:
//   instance_fixture <pipe> <log file> hand-over|hold|restart [arguments...]
// It takes the single-instance hold on <pipe> with its arguments and working directory and
// appends one JSON line to the log: {"role": "primary"|"handed", "pid", "exe", "cwd", "args"}.
// Then, as the primary:
//   hand-over: exits 3 (it was meant to find a running instance);
//   hold:      listens until it is ended, appending {"role": "got", "cwd", "args"} for each later
//              launch;
//   restart:   the first time, listens, lets go of the hold as the program does when its event
//              loop ends, and restarts itself; the restarted process logs and exits.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/restart.hpp"
#include "desktop/single_instance.hpp"
#include "platform/text.hpp"

namespace {

std::string utf8(const wchar_t* text) {
  std::wstring_view view(text);
  return fenlo::platform::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(view.data()), view.size()));
}

// MinGW's argv is in the ANSI code page: the arguments as the system gave them, in UTF-8.
std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(utf8(words[i]));
  ::LocalFree(words);
  return out;
}

void append(const std::filesystem::path& log, const nlohmann::json& line) {
  std::ofstream out(log, std::ios::app | std::ios::binary);
  out << line.dump() << '\n';
}

}  // namespace

int main(int, char** argv) {
  namespace fs = std::filesystem;
  const auto words = arguments();
  if (words.size() < 4) return 2;
  const fs::path pipe = fs::path(fenlo::platform::utf8_to_utf16(words[1]));
  const fs::path log = fs::path(fenlo::platform::utf8_to_utf16(words[2]));
  const std::string mode = words[3];
  const std::vector<std::string> args(words.begin() + 4, words.end());
  const std::string cwd = utf8(fs::current_path().c_str());
  const bool restarted = std::getenv("FENLO_FIXTURE_RESTARTED") != nullptr;

  auto acquired = fenlo::desktop::SingleInstance::acquire(pipe, args, cwd);
  if (!acquired) return 4;
  const auto exe = fenlo::app::installed_executable_path();
  append(log, {{"role", acquired->primary ? "primary" : "handed"},
               {"pid", ::GetCurrentProcessId()},
               {"exe", exe ? utf8(exe->c_str()) : ""},
               {"cwd", cwd},
               {"args", args}});
  if (!acquired->primary) return 0;
  if (mode == "hand-over") return 3;
  if (mode == "restart" && restarted) return 0;

  acquired->primary->listen([&log](std::vector<std::string> handed, std::string handed_cwd) {
    append(log, {{"role", "got"}, {"cwd", handed_cwd}, {"args", handed}});
  });
  if (mode == "hold") {
    for (;;) ::Sleep(1000);
  }
  if (mode != "restart") return 2;
  _putenv("FENLO_FIXTURE_RESTARTED=1");
  acquired->primary.reset();
  fenlo::app::restart_program(std::nullopt, argv);
  return 5;  // the restart failed
}
