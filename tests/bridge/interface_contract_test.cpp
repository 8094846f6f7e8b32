// The two halves of the app agree: every command the web interface invokes is answered by the
// core of this build, and every event it listens to is sent by someone, or the name is on the
// one list of those whose module is not built yet. The names are read from the interface's
// sources by its own type checker (ui/scripts/bridge-usage.mjs), so a call the stub of the
// browser tests answers but the real app would leave unanswered fails here. The other way
// round: every core event the interface is meant to follow (listened_events.txt, beside this
// file) is listened to, and every event a module declares has a place in src/ that emits it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "bridge/dispatcher.hpp"
#include "desktop/desktop.hpp"
#include "support/fake_core.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::bridge {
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

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names of listened_events.txt: one a line, '#' starting a comment line.
std::set<std::string> events_to_follow() {
  std::set<std::string> names;
  std::istringstream lines(read_text(std::filesystem::path(FENLO_SOURCE_DIR) / "tests/bridge/listened_events.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() != '#') names.insert(line);
  }
  return names;
}

// C++ text with its comments blanked out (string literals kept), so a comment naming an event
// in an emit call counts for nothing.
std::string without_comments(const std::string& text) {
  std::string out = text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '"' || out[i] == '\'') {
      const char quote = out[i];
      for (++i; i < out.size() && out[i] != quote; ++i) {
        if (out[i] == '\\') ++i;
      }
    } else if (out.compare(i, 2, "//") == 0) {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      const auto end = out.find("*/", i + 2);
      const auto stop = end == std::string::npos ? out.size() : end + 2;
      for (; i < stop; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
      --i;
    }
  }
  return out;
}

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Where `token` occurs in `text` as a whole word (a quoted literal is whole by its quotes).
std::vector<std::size_t> occurrences(const std::string& text, const std::string& token) {
  std::vector<std::size_t> found;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
    const bool word = token.front() == '"' || ((at == 0 || !identifier_char(text[at - 1])) &&
                                               (at + token.size() >= text.size() || !identifier_char(text[at + token.size()])));
    if (word) found.push_back(at);
  }
  return found;
}

// The events among `declared` that no statement under `root` emits. An event is emitted where its
// name, or a constant defined as its name, is an argument of a call whose function is named for
// emitting or for showing a notice (`emit`, `emit_to`, `emit_to_all`, `emit_quietly`,
// `show_notice`, ...), within the statement.
std::set<std::string> events_without_emit_site(const std::set<std::string>& declared, const std::filesystem::path& root) {
  std::vector<std::string> sources;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".mm")) {
      sources.push_back(without_comments(read_text(entry.path())));
    }
  }
  static const std::regex emitting_call(R"([A-Za-z_]*(emit|notice)[A-Za-z_]*\s*\()");
  std::set<std::string> missing;
  for (const auto& name : declared) {
    const std::string literal = "\"" + name + "\"";
    std::set<std::string> tokens = {literal};
    for (const auto& text : sources) {
      for (auto at : occurrences(text, literal)) {
        auto end = at;
        while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
        if (end == 0 || text[end - 1] != '=') continue;
        --end;
        while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
        auto begin = end;
        while (begin > 0 && identifier_char(text[begin - 1])) --begin;
        if (begin < end) tokens.insert(text.substr(begin, end - begin));
      }
    }
    bool emitted = false;
    for (const auto& text : sources) {
      for (const auto& token : tokens) {
        for (auto at : occurrences(text, token)) {
          // The statement up to the name: back to the last ';' or '}', and no more than 400 characters.
          const auto statement = text.find_last_of(";}", at);
          auto from = statement == std::string::npos ? std::size_t{0} : statement + 1;
          if (at - from > 400) from = at - 400;
          if (std::regex_search(text.substr(from, at - from), emitting_call)) emitted = true;
        }
      }
    }
    if (!emitted) missing.insert(name);
  }
  return missing;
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

  const auto to_follow = events_to_follow();
  ASSERT_GT(to_follow.size(), 10u) << "listened_events.txt reads almost empty";
  std::set<std::string> ignored;
  std::ranges::set_difference(to_follow, use->listened, std::inserter(ignored, ignored.end()));
  EXPECT_TRUE(ignored.empty()) << "core events the interface should follow but does not listen to: " << fmt::format("{}", fmt::join(ignored, ", "));
}

TEST(InterfaceContract, EveryEventAModuleDeclaresHasAPlaceThatEmitsIt) {
  test::FakeCore fake;
  std::set<std::string> declared(std::begin(desktop::kWindowEvents), std::end(desktop::kWindowEvents));
  for (auto* module : fake.core.modules()) {
    for (auto event : module->events()) declared.insert(std::string(event));
  }
  ASSERT_GT(declared.size(), 10u);
  const auto missing = events_without_emit_site(declared, std::filesystem::path(FENLO_SOURCE_DIR) / "src");
  EXPECT_TRUE(missing.empty()) << "declared in a module's events() but emitted nowhere in src/: " << fmt::format("{}", fmt::join(missing, ", "));
}

// The scan on a small tree: a constant in an emit call counts, one only declared, only named in a
// comment, or only collected into a list does not; a literal in a notice call counts.
TEST(InterfaceContract, TheEmitScanTellsAnEmittedEventFromADeclaredOne) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "mod");
  std::ofstream(dir.path() / "mod/events.hpp") << "inline constexpr std::string_view kSent = \"sent-event\";\n"
                                                  "inline constexpr std::string_view kQuiet = \"quiet-event\";\n"
                                                  "inline constexpr std::string_view kListed = \"listed-event\";\n"
                                                  "std::vector<std::string_view> events() const override { return {kSent, kQuiet, kListed}; }\n";
  std::ofstream(dir.path() / "mod/module.cpp") << "void Module::run() {\n"
                                                  "  // (void)app_->emit(kQuiet, nullptr);\n"
                                                  "  sent.insert(sent.end(), {kListed});\n"
                                                  "  if (app_) (void)app_->emit_to(\"main\",\n      kSent, json{{\"a\", 1}});\n"
                                                  "  show_notice(std::string(\"notice-event\"), nullptr);\n"
                                                  "}\n";
  const auto missing = events_without_emit_site({"sent-event", "quiet-event", "listed-event", "notice-event", "unknown-event"}, dir.path());
  EXPECT_EQ(missing, (std::set<std::string>{"listed-event", "quiet-event", "unknown-event"}));
}

}  // namespace
}  // namespace fenlo::bridge
