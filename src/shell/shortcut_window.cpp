#include "shell/shortcut_window.h"

namespace zelvik::shell {

std::shared_ptr<ShortcutWindow> main_window_shortcut_ui() {
  return std::make_shared<ShortcutWindow>(ShortcutWindow{[](const fw::AppHandle& app) {
    std::weak_ptr<fw::App> weak = app;
    profile_shortcut::ShortcutUi ui;
    ui.choose_folder = [weak](std::function<void(profile_shortcut::FolderChoice)> done) {
      fw::App::run_on_ui([weak, done]() {
        auto app = weak.lock();
        auto main = app ? app->get_window("main") : nullptr;
        if (!main || !main->gtk_window()) {
          done(profile_shortcut::FolderChoice{true, std::nullopt});
          return;
        }
        profile_shortcut::show_shortcut_folder_dialog(
            main->gtk_window(), [done](std::optional<std::filesystem::path> folder) {
              done(profile_shortcut::FolderChoice{false, std::move(folder)});
            });
      });
    };
    ui.set_main_title = [weak](const std::string& title) {
      if (auto app = weak.lock()) {
        if (auto main = app->get_window("main")) (void)main->set_title(title);
      }
    };
    return ui;
  }});
}

}  // namespace zelvik::shell
