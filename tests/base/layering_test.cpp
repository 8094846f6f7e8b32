// The rooms of src/ share one include root, so the compiler would accept a header of any room
// from anywhere. This test reads every source file's includes against the room table that the
// build writes from src/CMakeLists.txt (what each room links), and fails on an include of a room
// the including room does not reach through its links. It also reads every file's namespace: a
// room's code lives in the namespace its folder names (src/meeting/live/ in fenlo::meeting::live).
// The one exception is the floor, src/base/: every room uses its Result, Clock and Runtime
// unqualified, so it keeps the root namespace `fenlo`, with one namespace under it for each of its
// facilities (strict_json, persist, posix_files).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Room {
  std::string folder;  // relative to src/; "." is the top level only; a file path names one file
  std::string name;
  std::vector<std::string> depends;
};

std::vector<Room> parse_room_table(std::istream& in) {
  std::vector<Room> rooms;
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::istringstream head(line.substr(0, colon));
    Room room;
    head >> room.folder >> room.name;
    std::istringstream deps(line.substr(colon + 1));
    for (std::string dep; deps >> dep;) room.depends.push_back(dep);
    rooms.push_back(std::move(room));
  }
  return rooms;
}

class RoomTable {
 public:
  explicit RoomTable(std::vector<Room> rooms) : rooms_(std::move(rooms)) {
    for (const auto& room : rooms_) by_name_[room.name] = &room;
  }

  // The room a path under src/ belongs to: an exact file entry first, then the longest folder.
  const Room* room_of(const std::string& path) const {
    const Room* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& room : rooms_) {
      if (room.folder == path) return &room;
      if (room.folder == ".") {
        if (path.find('/') == std::string::npos && best == nullptr) best = &room;
        continue;
      }
      const auto prefix = room.folder + "/";
      if (path.starts_with(prefix) && prefix.size() > best_length) {
        best = &room;
        best_length = prefix.size();
      }
    }
    return best;
  }

  std::set<std::string> reachable(const Room& from) const {
    std::set<std::string> seen{from.name};
    std::vector<const Room*> stack{&from};
    while (!stack.empty()) {
      const auto* room = stack.back();
      stack.pop_back();
      for (const auto& dep : room->depends) {
        if (!seen.insert(dep).second) continue;
        if (auto it = by_name_.find(dep); it != by_name_.end()) stack.push_back(it->second);
      }
    }
    return seen;
  }

 private:
  std::vector<Room> rooms_;
  std::map<std::string, const Room*> by_name_;
};

// "<file>: includes <header> of room <room>", one line per include that breaks the layering.
std::vector<std::string> layering_violations(const fs::path& src_root, const RoomTable& table) {
  static const std::regex kInclude(R"(^\s*#\s*include\s+"([^"]+)\")");
  std::vector<std::string> violations;
  for (const auto& entry : fs::recursive_directory_iterator(src_root)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    const auto file = fs::relative(entry.path(), src_root).generic_string();
    const auto* room = table.room_of(file);
    if (room == nullptr) {
      violations.push_back(file + ": belongs to no room");
      continue;
    }
    const auto allowed = table.reachable(*room);
    std::ifstream in(entry.path());
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
      if (!std::regex_search(line, match, kInclude)) continue;
      const std::string header = match[1];
      // A header beside the file, or one the build generates, is not another room's.
      if (header.find('/') == std::string::npos) continue;
      const auto* target = table.room_of(header);
      if (target == nullptr || allowed.contains(target->name)) continue;
      violations.push_back(file + ": includes " + header + " of room " + target->name);
    }
  }
  std::sort(violations.begin(), violations.end());
  return violations;
}

// The text with comments and the insides of string and character literals blanked, so the braces
// and names left are the code's own.
std::string code_of(const std::string& text) {
  std::string out = text;
  const auto blank = [&out](std::size_t from, std::size_t to) {
    for (auto k = from; k < to && k < out.size(); ++k)
      if (out[k] != '\n') out[k] = ' ';
  };
  const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "//") == 0) {
      auto end = std::min(text.find('\n', i), text.size());
      blank(i, end);
      i = end;
    } else if (text.compare(i, 2, "/*") == 0) {
      auto end = std::min(text.find("*/", i + 2), text.size() - 2) + 2;
      blank(i, end);
      i = end;
    } else if (text[i] == 'R' && i + 1 < text.size() && text[i + 1] == '"' && (i == 0 || !is_word(text[i - 1]))) {
      auto open = text.find('(', i);
      auto close = std::string(")") + text.substr(i + 2, open - i - 2) + "\"";
      auto end = std::min(text.find(close, open), text.size() - close.size()) + close.size();
      blank(i + 1, end - 1);
      i = end;
    } else if (text[i] == '"' || (text[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1])) &&
                                                     i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]))))) {
      const char quote = text[i];
      auto j = i + 1;
      while (j < text.size() && text[j] != quote) j += text[j] == '\\' ? 2 : 1;
      blank(i + 1, j);
      i = j + 1;
    } else if (text[i] == '#' && (i == 0 || text[i - 1] == '\n')) {
      auto end = std::min(text.find('\n', i), text.size());
      blank(i, end);
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

// The namespace a file's folder names: fenlo::<folder, its slashes as ::>; fenlo at the top.
std::string folder_namespace(const std::string& file) {
  auto folder = fs::path(file).parent_path().generic_string();
  std::string ns = "fenlo";
  for (std::size_t from = 0; !folder.empty() && from <= folder.size();) {
    auto slash = std::min(folder.find('/', from), folder.size());
    ns += "::" + folder.substr(from, slash - from);
    from = slash + 1;
  }
  return ns;
}

bool namespace_allowed(const std::string& file, const std::string& ns) {
  if (file.starts_with("base/"))
    return ns == "fenlo" || (ns.starts_with("fenlo::") && ns.find("::", 7) == std::string::npos);
  return ns == folder_namespace(file);
}

// "<file>: namespace <ns>, not <folder's>", one line per namespace block of the file's own code
// outside its folder's namespace. A block that only declares another room's types ahead is not
// the file's own code.
std::vector<std::string> namespace_violations(const fs::path& src_root) {
  static const std::regex kOpen(R"(\bnamespace\s+((?:::)?[A-Za-z_]\w*(?:::[A-Za-z_]\w*)*)\s*\{)");
  static const std::regex kForwardOnly(
      R"(^(\s*((class|struct|enum(\s+class)?)\s+\w+(\s*:\s*[\w:]+)?\s*;|namespace\s+[\w:]+\s*\{[^{}]*\}))*\s*$)");
  std::vector<std::string> violations;
  for (const auto& entry : fs::recursive_directory_iterator(src_root)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    const auto file = fs::relative(entry.path(), src_root).generic_string();
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const auto code = code_of(text.str());
    // Where each brace closes, and which open braces begin a namespace block.
    std::map<std::size_t, std::size_t> close_of;
    std::vector<std::size_t> stack;
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (code[i] == '{') stack.push_back(i);
      if (code[i] == '}' && !stack.empty()) {
        close_of[stack.back()] = i;
        stack.pop_back();
      }
    }
    std::size_t outside_from = 0;  // the end of the last outermost fenlo block
    for (auto it = std::sregex_iterator(code.begin(), code.end(), kOpen); it != std::sregex_iterator(); ++it) {
      const auto open = static_cast<std::size_t>(it->position(0) + it->length(0) - 1);
      if (open < outside_from || !close_of.contains(open)) continue;
      const std::string ns = (*it)[1];
      if (!ns.starts_with("fenlo")) continue;
      const auto close = close_of[open];
      outside_from = close;
      const auto body = code.substr(open + 1, close - open - 1);
      // Code of its own has calls, values or definitions; only then is the (slow) pattern read.
      const bool forward_only = body.find_first_of("(=\"") == std::string::npos && body.size() < 2000 &&
                                std::regex_match(body, kForwardOnly);
      if (forward_only) continue;
      if (!namespace_allowed(file, ns)) violations.push_back(file + ": namespace " + ns + ", not " + folder_namespace(file));
    }
  }
  std::sort(violations.begin(), violations.end());
  return violations;
}

TEST(Layering, EveryFileLivesInTheNamespaceItsFolderNames) {
  const auto violations = namespace_violations(FENLO_SOURCE_ROOT);
  std::string listing;
  for (const auto& v : violations) listing += v + "\n";
  EXPECT_TRUE(violations.empty()) << listing;
}

TEST(Layering, ReportsANamespaceThatDoesNotNameItsFolder) {
  fenlo::test::TempDir dir;
  const auto src = dir.path() / "src";
  fs::create_directories(src / "base");
  fs::create_directories(src / "meeting" / "live");
  fs::create_directories(src / "stt");
  // Its own code in the parent room's namespace; a forward block of another room is fine.
  std::ofstream(src / "meeting" / "live" / "feed.hpp")
      << "namespace fenlo::stt {\nclass Session;\n}\n\nnamespace fenlo::meeting {\n"
         "// a comment with a brace {\nconst char* k = \"}\";\nstruct Feed {};\n}  // namespace fenlo::meeting\n";
  std::ofstream(src / "meeting" / "live" / "signals.hpp")
      << "namespace fenlo::meeting::live {\nnamespace detail {\nint x = 1'000;\n}\n}\n";
  std::ofstream(src / "stt" / "codec.cpp") << "namespace fenlo::elevenlabs {\nvoid f() {}\n}\n";
  std::ofstream(src / "base" / "clock.hpp")
      << "namespace fenlo {\nstruct Clock {};\n}\nnamespace fenlo::strict_json {\nint read();\n}\n";
  std::ofstream(src / "top.cpp") << "namespace fenlo {\nint main_part();\n}\n";
  EXPECT_EQ(namespace_violations(src),
            (std::vector<std::string>{"meeting/live/feed.hpp: namespace fenlo::meeting, not fenlo::meeting::live",
                                      "stt/codec.cpp: namespace fenlo::elevenlabs, not fenlo::stt"}));
}

TEST(Layering, EveryIncludeNamesARoomTheIncluderLinks) {
  std::ifstream in(FENLO_ROOM_TABLE);
  ASSERT_TRUE(in) << "no room table at " << FENLO_ROOM_TABLE;
  RoomTable table(parse_room_table(in));
  const auto violations = layering_violations(FENLO_SOURCE_ROOT, table);
  std::string listing;
  for (const auto& v : violations) listing += v + "\n";
  EXPECT_TRUE(violations.empty()) << listing;
}

TEST(Layering, ReportsAnUpwardIncludeAndAFileOutsideEveryRoom) {
  fenlo::test::TempDir dir;
  const auto src = dir.path() / "src";
  fs::create_directories(src / "base");
  fs::create_directories(src / "stt");
  fs::create_directories(src / "stray");
  std::ofstream(src / "base" / "clock.hpp") << "#include \"stt/codec.hpp\"\n#include <vector>\n";
  std::ofstream(src / "stt" / "codec.hpp") << "#include \"base/clock.hpp\"\n#include \"local.hpp\"\n";
  std::ofstream(src / "stray" / "x.cpp") << "\n";
  std::istringstream text("base base: \nstt stt: base\n");
  RoomTable table(parse_room_table(text));
  EXPECT_EQ(layering_violations(src, table),
            (std::vector<std::string>{"base/clock.hpp: includes stt/codec.hpp of room stt",
                                      "stray/x.cpp: belongs to no room"}));
}

}  // namespace
