// The core sends no event the contract does not declare. The names are read from the sources, not
// from the events tests happen to provoke, so an event on a path no test reaches is checked too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bridge/event_table.hpp"

namespace fenlo::bridge {
namespace {

namespace fs = std::filesystem;

struct Sent {
  std::string name;
  std::string where;
};

// Event names are named constants (`kSomethingEvent = "name"`) or literals handed straight to
// `emit`, `emit_to` or `emit_to_all`.
std::vector<Sent> event_names_in(const std::string& text, const std::string& file) {
  static const std::regex kConstant(R"re(\bk\w*Event\s*=\s*"([^"]+)")re");
  static const std::regex kLiteral(R"re(\bemit(?:_to_all)?\(\s*"([^"]+)")re");
  static const std::regex kLiteralTo(R"re(\bemit_to\(\s*[^,()]+,\s*"([^"]+)")re");
  std::vector<Sent> out;
  for (const auto* pattern : {&kConstant, &kLiteral, &kLiteralTo}) {
    for (std::sregex_iterator it(text.begin(), text.end(), *pattern), end; it != end; ++it) {
      out.push_back({(*it)[1].str(), file});
    }
  }
  return out;
}

std::vector<Sent> event_names_in_core() {
  std::vector<Sent> out;
  const fs::path root = FENLO_SOURCE_DIR "/src";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto& path = entry.path();
    if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
    // The framework layer forwards events the interface sends; it names none of its own.
    const auto relative = path.lexically_relative(root).generic_string();
    if (relative.starts_with("desktop/") || relative.starts_with("bridge/")) continue;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    for (auto& sent : event_names_in(text.str(), relative)) out.push_back(std::move(sent));
  }
  return out;
}

TEST(EventTable, DeclaresEveryEventTheCoreSends) {
  const auto table = event_table();
  const auto sent = event_names_in_core();
  // Guards the scan itself: names the core is known to send must be found.
  std::set<std::string> found;
  for (const auto& s : sent) found.insert(s.name);
  for (const char* known : {"settings-updated", "dictation-state-changed", "auth-callback-url", "dictation-busy"}) {
    EXPECT_TRUE(found.contains(known)) << "the scan no longer finds " << known;
  }
  for (const auto& s : sent) {
    EXPECT_TRUE(table.declares(s.name)) << s.where << " sends \"" << s.name
                                        << "\", which bridge/event_table.cpp does not declare";
  }
}

TEST(EventTable, FindsNamesInTheFormsTheCoreWrites) {
  const std::string text = R"(
    inline constexpr std::string_view kFooEvent = "foo-changed";
    (void)app.emit("bar-done", payload);
    (void)app.emit_to("main", "baz://go", nullptr);
    events.emit_to_all("qux", "null");
    constexpr std::string_view kLabel = "not-an-event";
  )";
  std::set<std::string> names;
  for (const auto& s : event_names_in(text, "x.cpp")) names.insert(s.name);
  EXPECT_EQ(names, (std::set<std::string>{"foo-changed", "bar-done", "baz://go", "qux"}));
}

TEST(EventTable, RefusesOneNameWithTwoPayloads) {
  EventTable table;
  table.declare({"a", "string"});
  table.declare({"a", "string"});
  EXPECT_EQ(table.entries().size(), 1u);
  EXPECT_THROW(table.declare({"a", "number"}), std::logic_error);
}

}  // namespace
}  // namespace fenlo::bridge
