/*
 * Turns a list of URL schemes into one desktop entry on disk. register_deep_link_schemes finds the
 * folder and the running binary, and register_url_scheme_handler builds the text from them. A
 * later call with the same identifier and folder replaces the earlier entry.
 */
#include "desktop/gtk/url_scheme_handler.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace fenlo::desktop::gtk {

Result<void> register_url_scheme_handler(std::string_view identifier, const std::vector<std::string>& schemes,
                                         const std::string& executable, const std::string& applications_dir) {
  std::string mime;
  // Each item ends in a semicolon: schemes a and b give "x-scheme-handler/a;x-scheme-handler/b;".
  for (const auto& scheme : schemes) mime += "x-scheme-handler/" + scheme + ";";
  // Desktop entries quote the program; a quote or backslash in its path must be escaped.
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '\\' || c == '`' || c == '$') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  std::error_code ec;
  std::filesystem::create_directories(applications_dir, ec);
  if (ec) return fail(fmt::format("Could not create {}: {}", applications_dir, ec.message()));
  auto path = std::filesystem::path(applications_dir) / fmt::format("{}-url-handler.desktop", identifier);
  auto temporary = path;
  // Kept in the target's own folder, since a rename cannot cross filesystems.
  temporary += ".tmp";
  {
    // The inner scope closes the stream, flushing its buffer before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // The launcher puts the URL in place of %u, which must stay outside the quotes.
    out << "[Desktop Entry]\nType=Application\nName=Fenlo\nNoDisplay=true\nExec=" << quoted << " %u\nMimeType=" << mime
        << "\n";
    if (!out) return fail(fmt::format("Could not write {}", temporary.string()));
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) return fail(fmt::format("Could not write {}: {}", path.string(), ec.message()));
  return {};
}

Result<void> register_deep_link_schemes(const std::filesystem::path& data_folder, const std::vector<std::string>& schemes) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path apps = (xdg && *xdg) ? std::filesystem::path(xdg) : data_folder.parent_path() / ".local" / "share";
  std::error_code exe_error;
  // The kernel's link gives the binary's absolute path, however the program was started.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  return register_url_scheme_handler("fenlo", schemes, exe.string(), (apps / "applications").string());
}

}  // namespace fenlo::desktop::gtk
