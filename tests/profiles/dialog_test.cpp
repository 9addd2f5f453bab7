// The folder dialog under a real display (run with xvfb-run): title, owner,
// modality and start folder, and the answers for a choice and a cancel.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "profiles/shortcut.h"

namespace fs = std::filesystem;
namespace ps = zelvik::profile_shortcut;

namespace {

fs::path g_home;

GtkWindow* find_dialog() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_WINDOW(l->data);
    }
  }
  g_list_free(all);
  return found;
}

// Runs the main loop until `done()` holds or the deadline passes; true when it
// holds. A short timer wakes the loop so that a condition that no event
// announces is still seen.
template <class F>
bool wait_for(F done) {
  const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  guint tick = g_timeout_add(
      20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = false;
  while (!(held = done()) && g_get_monotonic_time() < deadline) gtk_main_iteration_do(TRUE);
  g_source_remove(tick);
  return held;
}

std::string chooser_file(GtkWindow* d) {
  gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
  std::string out = f ? f : "";
  g_free(f);
  return out;
}

std::optional<std::optional<fs::path>> run_dialog(GtkWindow* owner, int response,
                                                  const fs::path& pick) {
  std::optional<std::optional<fs::path>> answer;
  ps::show_shortcut_folder_dialog(owner, [&](std::optional<fs::path> p) { answer = p; });
  GtkWindow* d = nullptr;
  EXPECT_TRUE(wait_for([&] { return (d = find_dialog()) != nullptr; })) << "no dialog shown";
  if (!d) return answer;
  EXPECT_STREQ(gtk_window_get_title(d), "Chọn thư mục lưu lối tắt Zelvik");
  EXPECT_EQ(gtk_window_get_transient_for(d), owner);
  EXPECT_TRUE(gtk_window_get_modal(d));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)),
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_STREQ(g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP), (g_home / "Bàn làm việc").c_str());
  gchar* start = nullptr;
  wait_for([&] { return (start = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d))); });
  EXPECT_EQ(fs::path(start ? start : ""), g_home / "Bàn làm việc");
  g_free(start);
  if (response == GTK_RESPONSE_ACCEPT) {
    // The chooser loads the folder's entries before it can select one.
    EXPECT_TRUE(wait_for([&] {
      gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), pick.c_str());
      return chooser_file(d) == pick.string();
    })) << "the chooser never selected "
        << pick << " (it holds " << chooser_file(d) << ")";
  }
  gtk_dialog_response(GTK_DIALOG(d), response);
  EXPECT_TRUE(wait_for([&] { return answer.has_value(); })) << "no answer";
  return answer;
}

TEST(FolderDialog, ChoiceAndCancel) {
  GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(owner);
  auto cancelled = run_dialog(GTK_WINDOW(owner), GTK_RESPONSE_CANCEL, {});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, std::nullopt);

  fs::path pick = g_home / "Bàn làm việc" / "Cửa hàng";
  auto chosen = run_dialog(GTK_WINDOW(owner), GTK_RESPONSE_ACCEPT, pick);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, pick);
  gtk_widget_destroy(owner);
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/zelvik-dialog-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  g_home = tmpl;
  fs::create_directories(g_home / "Bàn làm việc" / "Cửa hàng");
  fs::create_directories(g_home / ".config");
  std::ofstream(g_home / ".config" / "user-dirs.dirs")
      << "XDG_DESKTOP_DIR=\"$HOME/Bàn làm việc\"\n";
  ::setenv("HOME", tmpl, 1);
  ::setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (g_home / ".local/share").c_str(), 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  fs::remove_all(g_home);
  return rc;
}
