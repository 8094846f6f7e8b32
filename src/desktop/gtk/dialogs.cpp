/*
 * Shows message, confirmation, folder and file dialogs without blocking the caller. Each public
 * method posts the building of its dialog to the main loop and returns at once; the answer comes
 * later through the caller's callback. `message` and `confirm` share `run_dialog`, while the two
 * choosers connect handlers of their own because they must read the selection before the dialog is
 * destroyed. Every response handler takes the callback out of its heap holder, destroys the dialog
 * and only then calls it, so a callback never runs with its dialog still open.
 */
#include "desktop/gtk/dialogs.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <gtk/gtk.h>

#include "desktop/gtk/main_loop.hpp"

namespace fenlo::desktop::gtk {

namespace {

// Any kind other than an error or a warning is shown as information.
GtkMessageType message_type(MessageKind kind) {
  return kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
         : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                        : GTK_MESSAGE_INFO;
}

// Carries the callback through the untyped data pointer of a GTK signal. It lives on the heap and
// is deleted together with the signal connection.
struct DialogDone {
  std::function<void(int)> fn;
};

// The dialogs have no parent window to sit over: without a place asked for, GTK leaves the
// position to the window manager, and with none (or one that honours the program's position) the
// dialog came up at the screen's top left corner.
void show_centred(GtkWidget* dialog) {
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // GTK centres the dialog without the frame the window manager adds later (its title bar pushed
  // the dialog down by half its height); once shown, the whole framed dialog is centred.
  g_signal_connect(dialog, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkMonitor* monitor = window ? gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), window) : nullptr;
    // Without a window or a monitor there is nothing to measure, and the dialog stays where GTK
    // put it.
    if (!monitor) return FALSE;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(window, &frame);
    // Centres the frame in the work area, which leaves out panels. An area of 1920 by 1040 at (0,
    // 40) and a frame of 420 by 200 give x = 0 + 1500 / 2 = 750 and y = 40 + 840 / 2 = 460. A
    // frame larger than the area would give a negative offset; the zero keeps its top left corner
    // inside.
    const int x = area.x + std::max(0, (area.width - frame.width) / 2);
    const int y = area.y + std::max(0, (area.height - frame.height) / 2);
    // A difference of one pixel, as halving an odd number can leave, is not worth a visible move.
    if (std::abs(frame.x - x) > 1 || std::abs(frame.y - y) > 1) gtk_window_move(GTK_WINDOW(widget), x, y);
    // FALSE lets the other handlers of the event run as well.
    return FALSE;
  }), nullptr);
  gtk_widget_show_all(dialog);
}

void run_dialog(GtkWidget* dialog, std::function<void(int)> done) {
  // The holder belongs to the signal connection: its last callback deletes it when the handler
  // goes, whether or not a response ever came.
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* cb = static_cast<DialogDone*>(data);
        // The callback is moved out before the dialog is destroyed, since destroying it
        // disconnects this handler and the holder goes with it. Clearing the holder also means a
        // second response finds nothing to call.
        auto fn = std::move(cb->fn);
        cb->fn = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (fn) fn(response);
      }),
      new DialogDone{std::move(done)}, [](gpointer data, GClosure*) { delete static_cast<DialogDone*>(data); },
      G_CONNECT_DEFAULT);
  show_centred(dialog);
}

// The glob GTK matches an extension with, letters of either case as Windows names match ("exe":
// "*.[eE][xX][eE]"); "*" matches every file.
std::string extension_pattern(std::string_view extension) {
  // Handled apart because the general form would give `*.*`, which misses names without a dot.
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    // The cast to `unsigned char` is required: `tolower` and `toupper` are undefined for negative
    // values, which a plain `char` can hold for bytes above 127.
    const auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Characters without case are added as they are, so `mp3` becomes `*.[mM][pP]3`.
    pattern += lower == upper ? std::string(1, c) : std::string{'[', lower, upper, ']'};
  }
  return pattern;
}

}  // namespace

void GtkDialogs::message(std::string title, std::string text, MessageKind kind, std::function<void()> done) {
  post([title, text, kind, done = std::move(done)] {
    // The text is passed as an argument to `%s`, not as the format, so a percent sign in it is
    // shown as written.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(kind), GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The response is ignored: `done` runs whether the user pressed OK or closed the dialog.
    run_dialog(dialog, [done](int) {
      if (done) done();
    });
  });
}

void GtkDialogs::confirm(std::string title, std::string text, std::string ok_label, std::string cancel_label,
                         MessageKind kind, std::function<void(bool)> done) {
  // Everything is captured by copy, because the body runs after this call has returned and its
  // parameters are gone.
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
    // The folder can only be read while the chooser exists, and `run_dialog` passes on a response
    // after destroying it; hence the separate handler with the same order of steps.
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
          std::optional<std::string> folder;
          if (response == GTK_RESPONSE_ACCEPT) {
            // The name is null when the selection has no local path. The caller then gets an empty
            // optional, just as after Cancel. The string belongs to this code and is freed once
            // copied.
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
    show_centred(dialog);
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
    // Limits the choice to local files, so that each selection has a file name to return.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& filter : request.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      // The patterns of one filter are alternatives: with `png` and `jpg` a file matching either
      // is listed.
      for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(f, extension_pattern(extension).c_str());
      gtk_file_chooser_add_filter(chooser, f);  // the chooser takes the reference
    }
    if (request.folder) gtk_file_chooser_set_current_folder(chooser, request.folder->c_str());
    // Return then answers like the Open button.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          auto* cb = static_cast<Done*>(data);
          // Stays empty after Cancel or closing, and the callback gets it as a success: an empty
          // list, not an error, means that nothing was chosen.
          std::vector<std::string> files;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            // The list and the names in it are separate allocations. Each name is copied and freed
            // in the loop, then the list nodes are freed after it.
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
    show_centred(dialog);
  });
}

}  // namespace fenlo::desktop::gtk
