// Test helper: "launcher_writer FOLDER NAME EXECUTABLE [ID]" writes a launcher
// that starts EXECUTABLE and prints its path.
#include <iostream>

#include "profiles/shortcut.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::optional<std::string> id;
  if (argc > 4) id = argv[4];
  auto r = zelvik::profile_shortcut::create_shortcut_file_for(
      argv[1], argv[2], id, zelvik::profile_shortcut::Launcher{argv[3]});
  if (!r) {
    std::cerr << r.error_text() << "\n";
    return 1;
  }
  std::cout << r->path.string() << "\n";
  return 0;
}
