// fenlo_embed_assets <ui-dist-folder> <output.cpp>
// The build step that compiles the web interface into the program. A missing folder embeds a
// placeholder entry page. The output is rewritten only when its text changes, so an unchanged
// interface costs no recompilation.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "config/asset_pack.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fenlo_embed_assets <ui-dist-folder> <output.cpp>\n");
    return 2;
  }
  auto set = fenlo::config::pack_folder(argv[1]);
  if (!set) {
    std::fprintf(stderr, "fenlo_embed_assets: %s\n", set.error().c_str());
    return 1;
  }
  if (set->placeholder) {
    std::fprintf(stderr, "fenlo_embed_assets: %s is missing or empty; embedding a placeholder page\n", argv[1]);
  }
  std::string text = fenlo::config::render_cpp(*set);
  {
    std::ifstream old(argv[2], std::ios::binary);
    std::ostringstream existing;
    existing << old.rdbuf();
    if (old && existing.str() == text) return 0;
  }
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::fprintf(stderr, "fenlo_embed_assets: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "fenlo_embed_assets: cannot replace %s\n", argv[2]);
    return 1;
  }
  return 0;
}
