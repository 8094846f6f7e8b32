// Message, confirmation, folder and file dialogs of the GTK backend: each answers on the main thread
// once the user closed it.
#pragma once

#include "desktop/desktop.hpp"

namespace fenlo::desktop::gtk {

class GtkDialogs final : public Dialogs {
 public:
  void message(std::string title, std::string text, MessageKind kind, std::function<void()> done) override;
  void confirm(std::string title, std::string text, std::string ok_label, std::string cancel_label,
               MessageKind kind, std::function<void(bool)> done) override;
  void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) override;
  void open_files(OpenFileRequest request, std::function<void(Result<std::vector<std::string>>)> done) override;
};

}  // namespace fenlo::desktop::gtk
