#include "desktop/gtk/dialogs.hpp"

#include <cctype>

#include <gtk/gtk.h>

#include "desktop/gtk/main_loop.hpp"

namespace fenlo::desktop::gtk {

namespace {

GtkMessageType message_type(MessageKind kind) {
  return kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
         : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                        : GTK_MESSAGE_INFO;
}

struct DialogDone {
  std::function<void(int)> fn;
};

void run_dialog(GtkWidget* dialog, std::function<void(int)> done) {
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* cb = static_cast<DialogDone*>(data);
        auto fn = std::move(cb->fn);
        cb->fn = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (fn) fn(response);
      }),
      new DialogDone{std::move(done)}, [](gpointer data, GClosure*) { delete static_cast<DialogDone*>(data); },
      G_CONNECT_DEFAULT);
  gtk_widget_show_all(dialog);
}

// The glob GTK matches an extension with, letters of either case as Windows names match ("exe":
// "*.[eE][xX][eE]"); "*" matches every file.
std::string extension_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    const auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    pattern += lower == upper ? std::string(1, c) : std::string{'[', lower, upper, ']'};
  }
  return pattern;
}

}  // namespace

void GtkDialogs::message(std::string title, std::string text, MessageKind kind, std::function<void()> done) {
  post([title, text, kind, done = std::move(done)] {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(kind), GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    run_dialog(dialog, [done](int) {
      if (done) done();
    });
  });
}

void GtkDialogs::confirm(std::string title, std::string text, std::string ok_label, std::string cancel_label,
                         MessageKind kind, std::function<void(bool)> done) {
  post([=] {
    // The close box and Escape answer GTK_RESPONSE_DELETE_EVENT: a refusal like Cancel.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(kind), GTK_BUTTONS_NONE,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL, ok_label.c_str(),
                           GTK_RESPONSE_OK, nullptr);
    // Return presses the confirming button, as the first button of a system message box.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    run_dialog(dialog, [done](int response) {
      if (done) done(response == GTK_RESPONSE_OK);
    });
  });
}

void GtkDialogs::pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) {
  post([title, done = std::move(done)] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
          std::optional<std::string> folder;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              folder = name;
              g_free(name);
            }
          }
          auto fn = std::move(*cb);
          *cb = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (fn) fn(folder);
        }),
        new std::function<void(std::optional<std::string>)>(done),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::optional<std::string>)>*>(data); },
        G_CONNECT_DEFAULT);
    gtk_widget_show_all(dialog);
  });
}

void GtkDialogs::open_files(OpenFileRequest request,
                            std::function<void(Result<std::vector<std::string>>)> done) {
  using Done = std::function<void(Result<std::vector<std::string>>)>;
  post([request = std::move(request), done = std::move(done)] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& filter : request.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(f, extension_pattern(extension).c_str());
      gtk_file_chooser_add_filter(chooser, f);  // the chooser takes the reference
    }
    if (request.folder) gtk_file_chooser_set_current_folder(chooser, request.folder->c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          auto* cb = static_cast<Done*>(data);
          std::vector<std::string> files;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* n = names; n != nullptr; n = n->next) {
              files.emplace_back(static_cast<char*>(n->data));
              g_free(n->data);
            }
            g_slist_free(names);
          }
          auto fn = std::move(*cb);
          *cb = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (fn) fn(std::move(files));
        }),
        new Done(done), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, G_CONNECT_DEFAULT);
    gtk_widget_show_all(dialog);
  });
}

}  // namespace fenlo::desktop::gtk
