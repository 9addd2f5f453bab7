// Application menu model. Texts follow the usual menu convention: "&x" marks
// a mnemonic and "&&" stands for one literal ampersand. Accelerators are
// written like "CmdOrCtrl+Shift+R" (Ctrl on this platform).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fw {

struct MenuItem {
  enum class Kind { Item, Separator, Submenu, Predefined };
  enum class Standard {
    None,
    CloseWindow,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    Maximize,
    About
  };
  Kind kind = Kind::Item;
  Standard standard = Standard::None;
  std::string id;
  std::string text;
  std::optional<std::string> accelerator;
  bool enabled = true;
  std::vector<MenuItem> children;

  static MenuItem item(std::string id, std::string text,
                       std::optional<std::string> accelerator = std::nullopt);
  static MenuItem separator();
  static MenuItem submenu(std::string text, std::vector<MenuItem> children);
  static MenuItem standard_item(Standard s, std::string text = "");
};

struct Menu {
  std::vector<MenuItem> items;  // top-level entries (submenus)
};

// The default application menu: File, Edit, Window, Help (about with the
// product name and version).
Menu default_menu(const std::string& product_name, const std::string& version);

// The text GTK shows for a menu text (mnemonic "&x" becomes "_x", "&&" becomes "&").
std::string gtk_menu_text(const std::string& text);

// Splits an accelerator into a key name and modifiers; false when malformed.
struct Accelerator {
  bool ctrl = false, shift = false, alt = false, super = false;
  std::string key;  // as written, e.g. "R", "F5"
};
std::optional<Accelerator> parse_accelerator(const std::string& text);

}  // namespace fw
