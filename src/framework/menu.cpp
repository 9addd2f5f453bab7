/*
 * Builds menu descriptions from tagged MenuItem values and converts their text for display and
 * keyboard use. Each factory sets the kind and only the fields that kind uses, and default_menu
 * assembles File, Edit, Window and Help submenus from them. gtk_menu_text rewrites ampersand
 * mnemonic markers into GTK's underscore form, and parse_accelerator turns strings such as
 * "Ctrl+Shift+A" into an Accelerator made of modifier flags plus a key.
 */
#include "framework/menu.h"

#include <algorithm>
#include <cctype>

namespace fw {

MenuItem MenuItem::item(std::string id, std::string text, std::optional<std::string> accelerator) {
  MenuItem m;
  m.kind = Kind::Item;
  m.id = std::move(id);
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> children) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.text = std::move(text);
  m.children = std::move(children);
  return m;
}

MenuItem MenuItem::standard_item(Standard s, std::string text) {
  MenuItem m;
  m.kind = Kind::Predefined;
  m.standard = s;
  m.text = std::move(text);
  return m;
}

Menu default_menu(const std::string& product_name, const std::string& version) {
  using S = MenuItem::Standard;
  Menu menu;
  menu.items.push_back(MenuItem::submenu(
      "&File", {MenuItem::standard_item(S::CloseWindow), MenuItem::standard_item(S::Quit)}));
  menu.items.push_back(MenuItem::submenu(
      "&Edit",
      {MenuItem::standard_item(S::Undo), MenuItem::standard_item(S::Redo), MenuItem::separator(),
       MenuItem::standard_item(S::Cut), MenuItem::standard_item(S::Copy),
       MenuItem::standard_item(S::Paste), MenuItem::standard_item(S::SelectAll)}));
  menu.items.push_back(MenuItem::submenu(
      "&Window", {MenuItem::standard_item(S::Minimize), MenuItem::standard_item(S::Maximize),
                  MenuItem::standard_item(S::CloseWindow)}));
  menu.items.push_back(MenuItem::submenu(
      "&Help", {MenuItem::standard_item(S::About, "About " + product_name + " " + version)}));
  return menu;
}

std::string gtk_menu_text(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A single & marks the mnemonic and becomes _, while && is an escaped literal & that consumes
    // both characters, so "Save && &Quit" becomes "Save & _Quit".
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (c == '_') {
      // Literal underscores are doubled so GTK shows them as text instead of reading them as
      // mnemonics.
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Accelerator> parse_accelerator(const std::string& text) {
  Accelerator acc;
  std::size_t start = 0;
  std::vector<std::string> parts;
  while (true) {
    auto plus = text.find('+', start);
    // A trailing "+" key ("Ctrl++") is the plus key itself.
    if (plus == start && plus + 1 == text.size()) {
      parts.push_back("+");
      break;
    }
    // When no further '+' is found, substr takes the rest of the string, so "Ctrl+Shift+A" yields
    // Ctrl, Shift and A. An empty input or a trailing "Ctrl+" yields an empty last part, which is
    // rejected below.
    parts.push_back(
        text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (parts.empty()) return std::nullopt;
  // Every part except the last must be a modifier name, compared case-insensitively. Any unknown
  // name rejects the whole string, and a repeated modifier only sets the same flag again.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") {
      acc.ctrl = true;
    } else if (m == "shift") {
      acc.shift = true;
    } else if (m == "alt" || m == "option") {
      acc.alt = true;
    } else if (m == "super" || m == "cmd" || m == "command" || m == "meta") {
      acc.super = true;
    } else {
      return std::nullopt;
    }
  }
  // The key keeps its original case, unlike the modifiers.
  acc.key = parts.back();
  if (acc.key.empty()) return std::nullopt;
  return acc;
}

}  // namespace fw
