// Writes the interface's generated TypeScript: the declarations of the command, event and record
// tables, and the values of a new settings record, to the two paths given.
#include <cstdio>
#include <fstream>
#include <string>

#include "bridge/dispatcher.hpp"
#include "settings/typescript.hpp"

namespace {

bool write(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <commands.generated.ts> <defaults.generated.ts>\n", argv[0]);
    return 2;
  }
  const bool written = write(argv[1], fenlo::bridge::generate_typescript()) &&
                       write(argv[2], fenlo::settings::generate_defaults_typescript());
  return written ? 0 : 1;
}
