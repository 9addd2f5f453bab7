/*
 * Checks how menu labels turn from ampersand mnemonics into GTK's form (a doubled ampersand is a
 * literal one, a single one becomes an underscore, a literal underscore is doubled), how
 * accelerator strings parse into modifier flags and a key, and the shape of the default menu.
 */
#include "framework/menu.h"

#include <gtest/gtest.h>

namespace {

TEST(Menu, TextsAndAccelerators) {
  EXPECT_EQ(fw::gtk_menu_text("Clear Cache && Reload"), "Clear Cache & Reload");
  EXPECT_EQ(fw::gtk_menu_text("&File"), "_File");
  EXPECT_EQ(fw::gtk_menu_text("a_b"), "a__b");
  auto a = fw::parse_accelerator("CmdOrCtrl+Shift+R");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ctrl && a->shift && !a->alt);
  EXPECT_EQ(a->key, "R");
  auto b = fw::parse_accelerator("CmdOrCtrl+R");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->ctrl && !b->shift);
  // An unknown modifier or empty text gives no accelerator.
  EXPECT_FALSE(fw::parse_accelerator("Hyper+R"));
  EXPECT_FALSE(fw::parse_accelerator(""));
}

TEST(Menu, DefaultMenuEntries) {
  auto m = fw::default_menu("Zelvik App", "1.3.3");
  ASSERT_EQ(m.items.size(), 4u);
  EXPECT_EQ(m.items[0].text, "&File");
  EXPECT_EQ(m.items[1].children.size(), 7u);
  EXPECT_EQ(m.items[1].children[2].kind, fw::MenuItem::Kind::Separator);
  EXPECT_EQ(m.items[3].children[0].text, "About Zelvik App 1.3.3");
}

}  // namespace
