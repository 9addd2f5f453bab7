// The application menu as a GTK menu bar in every window: predefined items,
// submenus, accelerators, and activation routed to the menu-event handler.
#include <gtk/gtk.h>

#include "framework/native.h"

namespace fw {

namespace {

// Builds one predefined item: the label comes from `item.standard` when `item.text` is empty, else
// from the item's own text, so an item with `Standard::None` and no text gets an empty label. The
// item's `enabled` and `accelerator` fields are not read here. Activation acts on `owner`, the
// window whose bar holds the item.
void add_standard_item(GtkWidget* menu, const MenuItem& item, App& app, GtkWindow* owner) {
  using S = MenuItem::Standard;
  const char* label = "";
  switch (item.standard) {
    case S::CloseWindow:
      label = "_Close Window";
      break;
    case S::Quit:
      label = "_Quit";
      break;
    case S::Undo:
      label = "_Undo";
      break;
    case S::Redo:
      label = "_Redo";
      break;
    case S::Cut:
      label = "Cu_t";
      break;
    case S::Copy:
      label = "_Copy";
      break;
    case S::Paste:
      label = "_Paste";
      break;
    case S::SelectAll:
      label = "Select _All";
      break;
    case S::Minimize:
      label = "Mi_nimize";
      break;
    case S::Maximize:
      label = "Ma_ximize";
      break;
    case S::About:
      label = "_About";
      break;
    case S::None:
      break;
  }
  // For example, `Standard::Cut` with empty text shows "Cu_t"; with text "Cu&t" it is converted by
  // `gtk_menu_text` to the same "Cu_t".
  std::string text = item.text.empty() ? label : gtk_menu_text(item.text);
  GtkWidget* mi = gtk_menu_item_new_with_mnemonic(text.c_str());
  struct Ctx {
    App* app;
    S standard;
    GtkWindow* owner;  // the window whose menu bar holds the item; outlives it
  };
  // The context lives on the heap for as long as the signal handler; the destroy notify passed
  // with it deletes it when the handler goes away with the menu item.
  auto* ctx = new Ctx{&app, item.standard, owner};
  g_signal_connect_data(
      mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        // The web view is found by scanning the app's windows for the owner; when none matches,
        // `view` stays null and every editing command below does nothing.
        GtkWindow* win = c->owner;
        WebKitWebView* view = nullptr;
        for (const auto& w : c->app->windows()) {
          if (w->gtk_window() == win) view = w->webview();
        }
        auto edit = [&](const char* command) {
          if (view) webkit_web_view_execute_editing_command(view, command);
        };
        // Editing commands go to the owner window's web view, not to whichever window has focus.
        switch (c->standard) {
          case S::CloseWindow:
            if (win) gtk_window_close(win);
            break;
          case S::Quit:
            // On the UI thread `App::exit` runs its work at once and ends the process with
            // `_exit`, so nothing after this returns.
            c->app->exit(0);
            break;
          case S::Undo:
            edit(WEBKIT_EDITING_COMMAND_UNDO);
            break;
          case S::Redo:
            edit(WEBKIT_EDITING_COMMAND_REDO);
            break;
          case S::Cut:
            edit(WEBKIT_EDITING_COMMAND_CUT);
            break;
          case S::Copy:
            edit(WEBKIT_EDITING_COMMAND_COPY);
            break;
          case S::Paste:
            edit(WEBKIT_EDITING_COMMAND_PASTE);
            break;
          case S::SelectAll:
            edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
            break;
          case S::Minimize:
            if (win) gtk_window_iconify(win);
            break;
          case S::Maximize:
            if (win) gtk_window_maximize(win);
            break;
          case S::About: {
            const auto& p = c->app->context().product;
            // The theme icon when the window icon is one; otherwise the box
            // shows the default window icon's pixels.
            const gchar* logo = gtk_window_get_default_icon_name();
            // When there is no default icon name, `logo` is null and the property name passed is
            // `nullptr`, which ends the property list early, so "logo-icon-name" is never set.
            gtk_show_about_dialog(win, "program-name", p.name.c_str(), "version",
                                  p.version.text().c_str(), logo ? "logo-icon-name" : nullptr, logo,
                                  nullptr);
            break;
          }
          case S::None:
            break;
        }
      }),
      ctx, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); }, GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
}

// Malformed text, or a key name GDK does not know (VoidSymbol or 0), leaves the item without an
// accelerator and reports nothing.
void add_accelerator(GtkWidget* mi, const std::string& text, GtkAccelGroup* accel) {
  auto acc = parse_accelerator(text);
  if (!acc) return;
  guint key = gdk_keyval_from_name(acc->key.c_str());
  // A single character goes through its lowercase Unicode keyval, so "R" and "r" give the same
  // key; Shift comes only from the modifiers, e.g. "Shift+R" gives 'r' with `GDK_SHIFT_MASK`.
  if (acc->key.size() == 1)
    key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(acc->key[0])));
  if (key == GDK_KEY_VoidSymbol || key == 0) return;
  int mods = 0;
  if (acc->ctrl) mods |= GDK_CONTROL_MASK;
  if (acc->shift) mods |= GDK_SHIFT_MASK;
  if (acc->alt) mods |= GDK_MOD1_MASK;
  if (acc->super) mods |= GDK_SUPER_MASK;
  gtk_widget_add_accelerator(mi, "activate", accel, key, static_cast<GdkModifierType>(mods),
                             GTK_ACCEL_VISIBLE);
}

// Recurses into submenus. Every level shares the one accelerator group of the window, so an
// accelerator deep in a submenu still fires from anywhere in that window.
void build_menu_items(GtkWidget* shell, const std::vector<MenuItem>& items, App& app,
                      GtkAccelGroup* accel, GtkWindow* owner) {
  for (const auto& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_separator_menu_item_new());
        break;
      case MenuItem::Kind::Predefined:
        add_standard_item(shell, item, app, owner);
        break;
      case MenuItem::Kind::Submenu: {
        GtkWidget* mi = gtk_menu_item_new_with_mnemonic(gtk_menu_text(item.text).c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), accel);
        build_menu_items(sub, item.children, app, accel, owner);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), sub);
        // A disabled submenu greys out its whole branch, but its children are still built.
        gtk_widget_set_sensitive(mi, item.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), mi);
        break;
      }
      case MenuItem::Kind::Item: {
        GtkWidget* mi = gtk_menu_item_new_with_mnemonic(gtk_menu_text(item.text).c_str());
        gtk_widget_set_sensitive(mi, item.enabled);
        if (item.accelerator) add_accelerator(mi, *item.accelerator, accel);
        struct Ctx {
          // A weak pointer, so an activation after the `App` is gone finds nothing to lock and is
          // dropped.
          std::weak_ptr<App> app;
          std::string id;
        };
        auto* ctx = new Ctx{app.weak_from_this(), item.id};
        g_signal_connect_data(
            mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* c = static_cast<Ctx*>(data);
              auto a = c->app.lock();
              if (a) a->fire_menu_event(c->id);
            }),
            ctx, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), mi);
        break;
      }
    }
  }
}

}  // namespace

// The bar and accelerator group are found through object data on the GTK window. The old ones are
// removed before the `menu_` check, so an empty menu only clears the bar. The window's child must
// be a `GtkBox` to receive the bar.
void App::apply_menu_to(Window& w) {
  if (!w.window_) return;
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(w.window_));
  if (!box) return;
  if (auto* old =
          static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w.window_), "zelvik-menubar"))) {
    // Destroying the old bar destroys its items and with them the handler contexts they hold.
    gtk_widget_destroy(old);
  }
  if (auto* old_accel =
          static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(w.window_), "zelvik-accel"))) {
    gtk_window_remove_accel_group(w.window_, old_accel);
  }
  if (!menu_) return;
  // The new group starts with one reference. The window takes its own, and the object data keeps
  // this one, which `g_object_unref` drops when the key is set again or the window is finalized.
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(w.window_, accel);
  g_object_set_data_full(G_OBJECT(w.window_), "zelvik-accel", accel, g_object_unref);
  GtkWidget* bar = gtk_menu_bar_new();
  build_menu_items(bar, menu_->items, *this, accel, w.window_);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  // Moves the bar to index 0, so it sits above the box's other children whatever was packed
  // before.
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  gtk_widget_show_all(bar);
  // Set without a destroy notify: the box owns the bar, and this pointer only lets the next call
  // find it.
  g_object_set_data(G_OBJECT(w.window_), "zelvik-menubar", bar);
}

// Stores the menu and rebuilds it in every open window; a headless app has no windows to show it.
Result<void> App::set_menu(Menu menu) {
  if (headless_) return Error{"no display: the headless application has no menu"};
  menu_ = std::move(menu);
  for (const auto& w : windows()) apply_menu_to(*w);
  return {};
}

// Nothing happens when no handler is set. Any exception, including the one `shared_from_this`
// throws when the `App` is not held by a `shared_ptr`, is swallowed so it never unwinds through
// GTK's signal emission.
void App::fire_menu_event(const std::string& id) {
  if (!menu_event_) return;
  try {
    menu_event_(shared_from_this(), id);
  } catch (...) {
  }
}

}  // namespace fw
