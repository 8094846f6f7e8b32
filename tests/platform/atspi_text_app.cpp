// A small GTK program whose focused widget the AT-SPI reader reads in tests: a text view with a
// selection (or only a caret), or a password entry. Prints "ready" once its window has the
// keyboard focus, then runs until it is ended. The text view's content is printed as a line
// "text: <content>" on every change, so a test sees what was typed into it.
//   atspi_text_app text <text> <selection start> <selection end>
//   atspi_text_app password <text>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

gboolean announce(gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

void on_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::printf("text: %s\n", text);
  std::fflush(stdout);
  g_free(text);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* announced = static_cast<bool*>(data);
  // The accessibility bridge learns of the focus from the same event: give it a moment.
  if (!*announced) g_timeout_add(300, announce, nullptr);
  *announced = true;
  return FALSE;
}

void on_map(GtkWidget* window, gpointer) {
  // There is no window manager under Xvfb: nothing gives the window the focus but itself.
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  GtkWidget* focus = nullptr;
  if (std::strcmp(argv[1], "text") == 0 && argc >= 5) {
    GtkWidget* view = gtk_text_view_new();
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_set_text(buffer, argv[2], -1);
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, std::atoi(argv[3]));
    gtk_text_buffer_get_iter_at_offset(buffer, &end, std::atoi(argv[4]));
    gtk_text_buffer_select_range(buffer, &end, &start);
    g_signal_connect(buffer, "changed", G_CALLBACK(on_changed), nullptr);
    focus = view;
  } else if (std::strcmp(argv[1], "password") == 0) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_text(GTK_ENTRY(entry), argv[2]);
    focus = entry;
  } else {
    return 2;
  }
  gtk_container_add(GTK_CONTAINER(window), focus);
  g_signal_connect(window, "map", G_CALLBACK(on_map), nullptr);
  bool announced = false;
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), &announced);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(focus);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
