// Opens URLs and paths with the desktop's default handler.
#pragma once

#include "desktop/desktop.hpp"

namespace fenlo::desktop::gtk {

class GtkOpener final : public Opener {
 public:
  Result<void> open(std::string_view url_or_path) override;
};

}  // namespace fenlo::desktop::gtk
