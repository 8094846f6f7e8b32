// fuzz-label: bridge
// fuzz-options: -max_len=262144
// Whatever a page sends, admitting the message and decoding its arguments must not crash, must
// answer every admitted request exactly once, and must answer only with the bridge's own texts.
// The input is tried twice: as the whole message, and as the arguments of the command its first
// byte picks (so every command's decoding is reached without guessing the launch key).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/module.hpp"
#include "bridge/dispatcher.hpp"
#include "desktop/bridge.hpp"
#include "settings/module.hpp"
#include "tray/commands.hpp"

namespace {

using fenlo::desktop::json;
constexpr std::string_view kKey = "k";
constexpr std::string_view kUrl = "app://localhost/index.html";

fenlo::bridge::Dispatcher& dispatcher() {
  // No bodies are bound: a request that decodes is answered "not available in this build".
  static fenlo::bridge::Dispatcher* d = [] {
    auto* made = new fenlo::bridge::Dispatcher(nullptr, fenlo::bridge::Spawn{});
    fenlo::app::bind_record_readers(*made);
    fenlo::settings::bind_record_readers(*made);
    fenlo::tray::bind_record_readers(*made);
    return made;
  }();
  return *d;
}

bool bridge_text(const std::string& error, const std::string& command) {
  return error.starts_with("command " + command + " missing required key ") ||
         error.starts_with("invalid args `") ||
         error.starts_with("command " + command + " expected a value for key ") ||
         error == fenlo::bridge::not_available_message(command) || error == fenlo::bridge::kWebviewNotAWindow;
}

void deliver(std::string_view text) {
  // Declared before the request: a request no command takes answers "dropped" as it goes.
  int replies = 0;
  std::string error;
  bool answered_ok = false;
  auto request = fenlo::desktop::admit_page_message(kUrl, text, kKey, "main");
  if (!request) return;
  if (text.size() > fenlo::desktop::kMaxPageMessageBytes) std::abort();
  const std::string command = request->command;
  request->reply = fenlo::desktop::Reply(command, [&](fenlo::Result<json> outcome) {
    ++replies;
    if (outcome) answered_ok = true;
    else error = outcome.error();
  });
  if (!dispatcher().dispatch_command(*request)) {
    if (replies != 0) std::abort();  // no command by that name: the layer answers "not found"
    return;
  }
  if (replies != 1 || answered_ok || !bridge_text(error, command)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  deliver(input);
  (void)fenlo::desktop::admit_policy_report(kUrl, input, kKey);
  if (size == 0) return 0;
  const auto table = fenlo::bridge::command_table();
  const auto& decl = table[data[0] % table.size()];
  std::string message = R"({"key":"k","cmd":")" + std::string(decl.name) + R"(","args":)";
  message.append(input.substr(1));
  message += '}';
  deliver(message);
  return 0;
}
