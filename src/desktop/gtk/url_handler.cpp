/*
 * Works out the user's applications folder and the running binary's path, then leaves the entry
 * itself to register_url_scheme_handler and returns its result unchanged.
 */
#include "desktop/gtk/url_handler.hpp"

#include <cstdlib>

#include "desktop/desktop.hpp"

namespace fenlo::desktop::gtk {

Result<void> register_deep_link_schemes(const std::filesystem::path& data_folder, const std::vector<std::string>& schemes) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An XDG_DATA_HOME that is set but empty counts as unset.
  std::filesystem::path apps = (xdg && *xdg) ? std::filesystem::path(xdg) : data_folder.parent_path() / ".local" / "share";
  std::error_code exe_error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  return register_url_scheme_handler("fenlo", schemes, exe.string(), (apps / "applications").string());
}

}  // namespace fenlo::desktop::gtk
