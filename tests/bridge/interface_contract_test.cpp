// The two halves of the app agree: every command the web interface invokes is answered by the
// core of this build, and every event it listens to is sent by someone, or the name is on the
// one list of those whose module is not built yet. The names are read from the interface's
// sources by its own type checker (ui/scripts/bridge-usage.mjs), so a call the stub of the
// browser tests answers but the real app would leave unanswered fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "bridge/dispatcher.hpp"
#include "desktop/desktop.hpp"
#include "support/fake_core.hpp"

namespace fenlo::commands {
namespace {

// Invoked by the interface, answered by no module of this build. Shrinks as modules land.
const std::set<std::string> kCommandsNotBuilt = {};

// Listened to by the interface, sent by nobody in this build. Shrinks as modules land.
const std::set<std::string> kEventsNotEmitted = {};

struct InterfaceUse {
  std::set<std::string> commands;
  std::set<std::string> listened;
  std::set<std::string> sent;
};

Result<InterfaceUse> read_interface_use() {
  const auto command = fmt::format("'{}' '{}/ui/scripts/bridge-usage.mjs' 2>&1", FENLO_NODE, FENLO_SOURCE_DIR);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return fail("cannot start " + command);
  std::string out;
  char buffer[4096];
  while (auto n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (pclose(pipe) != 0) return fail(fmt::format("{} failed:\n{}", command, out));
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return fail("unreadable answer of the interface's names:\n" + out);
  if (!parsed.at("unresolved").empty()) {
    return fail(fmt::format("names the checker cannot resolve to literals: {}", parsed.at("unresolved").dump()));
  }
  return InterfaceUse{parsed.at("commands").get<std::set<std::string>>(), parsed.at("listened").get<std::set<std::string>>(),
                      parsed.at("sent").get<std::set<std::string>>()};
}

// A framework command ("plugin:...") is answered by the core when the core takes it at all; an
// empty payload makes each of them answer an argument error or a harmless value.
bool core_takes(test::FakeCore& fake, const std::string& name) {
  desktop::InvokeRequest request{.command = name, .payload = desktop::json::object(), .window_label = "main",
                                 .reply = desktop::Reply(name, [](Result<desktop::json>) {})};
  return fake.core.dispatch_command(request);
}

TEST(InterfaceContract, EveryCommandAndEventTheInterfaceUsesIsServedOrListedAsNotBuilt) {
  auto use = read_interface_use();
  ASSERT_TRUE(use) << use.error();
  ASSERT_GT(use->commands.size(), 10u) << "the reader found almost no calls: is it still reading ui/src?";

  test::FakeCore fake;
  auto& dispatcher = fake.core.dispatcher();
  std::set<std::string> not_built;
  for (const auto& name : use->commands) {
    if (find_command(name)) {
      if (!dispatcher.is_bound(name)) not_built.insert(name);
    } else {
      EXPECT_TRUE(name.starts_with("plugin:") && core_takes(fake, name))
          << name << " is invoked by the interface but is no command of the core";
    }
  }

  std::set<std::string> emitted(std::begin(desktop::kWindowEvents), std::end(desktop::kWindowEvents));
  for (auto* module : fake.core.modules()) {
    for (auto event : module->events()) emitted.insert(std::string(event));
  }
  emitted.insert(use->sent.begin(), use->sent.end());
  std::set<std::string> not_emitted;
  std::ranges::set_difference(use->listened, emitted, std::inserter(not_emitted, not_emitted.end()));

  std::cout << fmt::format("commands the interface invokes whose module is not built ({}):\n  {}\n", not_built.size(),
                           fmt::join(not_built, "\n  "))
            << fmt::format("events the interface listens to that nothing sends yet ({}):\n  {}\n", not_emitted.size(),
                           fmt::join(not_emitted, "\n  "));
  EXPECT_EQ(not_built, kCommandsNotBuilt) << "a command left the list (remove it) or is newly unanswered";
  EXPECT_EQ(not_emitted, kEventsNotEmitted) << "an event left the list (remove it) or is newly unsent";
}

}  // namespace
}  // namespace fenlo::commands
