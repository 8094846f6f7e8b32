// Writes the generated TypeScript declarations of the command table to the path given.
#include <cstdio>
#include <fstream>

#include "bridge/dispatcher.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.ts>\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << fenlo::commands::generate_typescript();
  return out ? 0 : 1;
}
