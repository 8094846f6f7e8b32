// The rooms of src/ share one include root, so the compiler would accept a header of any room
// from anywhere. This test reads every source file's includes against the room table that the
// build writes from src/CMakeLists.txt (what each room links), and fails on an include of a room
// the including room does not reach through its links.
#include <gtest/gtest.h>

#include <algorithm>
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
