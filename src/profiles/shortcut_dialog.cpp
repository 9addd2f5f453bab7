// The folder dialog of the create_profile_shortcut command (GTK): kept apart
// from the command itself, so that programs without windows (the headless
// command runner) link the command without the toolkit.
#include <gtk/gtk.h>

#include <memory>

#include "profiles/shortcut.h"

namespace zelvik::profile_shortcut {

namespace {

struct DialogData {
  std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer user_data) {
  std::unique_ptr<DialogData> data(static_cast<DialogData*>(user_data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(f);
      g_free(f);
    }
  }
  g_object_unref(dialog);
  data->done(std::move(chosen));
}

}  // namespace

void show_shortcut_folder_dialog(GtkWindow* owner,
                                 std::function<void(std::optional<std::filesystem::path>)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(std::string(kDialogTitle).c_str(), owner,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (const gchar* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP)) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), desktop);
  }
  auto* data = new DialogData{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), data);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace zelvik::profile_shortcut
