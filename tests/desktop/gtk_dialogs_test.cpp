// The GTK file-open dialog under a private Xvfb: it offers the filters it was given (letters of
// either case, as Windows names match), starts in the given folder and answers the chosen file,
// or nothing when cancelled.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "desktop/gtk/dialogs.hpp"

namespace fenlo::desktop::gtk {
namespace {

namespace fs = std::filesystem;

// Runs the main loop until `done` holds, for at most 20 s.
template <typename Done>
bool spin_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE keeps the iteration from blocking when no event is pending, so the deadline is still
    // checked on a quiet loop. GTK's callbacks run inside this call, on the test's own thread.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Answers null when no chooser is visible and the last one listed when several are. The widget
// still belongs to GTK: freeing the list releases only its nodes.
GtkFileChooser* shown_chooser() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* w = toplevels; w != nullptr; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_FILE_CHOOSER(w->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// Only the display name is filled in, and `contains` tells GTK so; a rule that needs a MIME type
// or a URI would not match here.
bool filter_takes(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

TEST(GtkDialogs, FileDialogOffersTheFiltersAndAnswersTheChosenFile) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The process id keeps test programs running at the same time out of each other's folder.
  const fs::path folder = fs::path(::testing::TempDir()) / fmt::format("gtk-dialogs-{}", getpid());
  fs::create_directories(folder);
  std::ofstream(folder / "Meet.exe") << "MZ";
  std::ofstream(folder / "notes.txt") << "text";

  GtkDialogs dialogs;
  // The optional tells whether the callback has run and the Result whether it succeeded, so an
  // empty choice differs from no answer yet.
  std::optional<Result<std::vector<std::string>>> answer;
  dialogs.open_files({"Choose app", {{"Apps", {"exe"}}}, folder.string(), false},
                     [&](Result<std::vector<std::string>> files) { answer = std::move(files); });
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(spin_until([&] { return (chooser = shown_chooser()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose app");
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  ASSERT_NE(filter, nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Apps");
  EXPECT_TRUE(filter_takes(filter, "Meet.exe"));
  EXPECT_TRUE(filter_takes(filter, "SETUP.EXE"));
  EXPECT_FALSE(filter_takes(filter, "notes.txt"));
  // A name that is just the extension, with no dot before it, must not pass.
  EXPECT_FALSE(filter_takes(filter, "exe"));

  // The chooser loads its folder asynchronously, so a true result does not mean the file is
  // selected yet. Accepting before the wait below succeeds could answer without it.
  ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, (folder / "Meet.exe").c_str()));
  ASSERT_TRUE(spin_until([&] {
    g_autofree char* chosen = gtk_file_chooser_get_filename(chooser);
    return chosen != nullptr && fs::path(chosen) == folder / "Meet.exe";
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ(**answer, std::vector<std::string>{(folder / "Meet.exe").string()});
  // Waiting for the first dialog to go also keeps the next search from finding it instead of the
  // second one.
  EXPECT_TRUE(spin_until([] { return shown_chooser() == nullptr; })) << "the dialog closes once answered";

  // The close box or Cancel: no file.
  answer.reset();
  dialogs.open_files({"Choose app", {}, std::nullopt, true}, [&](auto files) { answer = std::move(files); });
  ASSERT_TRUE(spin_until([&] { return (chooser = shown_chooser()) != nullptr; }));
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_DELETE_EVENT);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  // Cancelling counts as success with an empty list, not as an error.
  ASSERT_TRUE(*answer);
  EXPECT_TRUE((*answer)->empty());
  fs::remove_all(folder);
}

}  // namespace
}  // namespace fenlo::desktop::gtk
