// The compiled grant table: 113 commands, 437 entries, three list shapes.
#include <gtest/gtest.h>

#include "config/permissions.h"

namespace {

using fw::OriginContext;

// The pattern the table gives the web app: every page of its origin.
const std::string kWeb = "https://app.test/*";
// The picker host is passed without a port here, so its pattern carries none.
const std::string kPicker = "https://picker.test/*";

fw::CommandAuthority authority() {
  return zelvik::config::build_command_authority("app.test", "picker.test");
}

// L, W and P for each entry of a list.
std::string shape(const std::vector<fw::CommandGrant>& list) {
  std::string s;
  for (const auto& g : list) {
    // Beyond the letters, every entry must be limited to window main, with no webviews and no
    // scope.
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(g.webviews.empty());
    EXPECT_FALSE(g.scope.has_value());
    if (g.origin.kind == OriginContext::Kind::Local) {
      s += 'L';
    } else if (g.origin.pattern == kWeb) {
      s += 'W';
    } else if (g.origin.pattern == kPicker) {
      s += 'P';
    } else {
      // An entry matching neither pattern shows up as '?', which yields a shape the expected map
      // lacks.
      s += '?';
    }
  }
  return s;
}

TEST(GrantTable, CountsAndShapes) {
  auto auth = authority();
  EXPECT_EQ(auth.grants.size(), 113u);
  std::size_t entries = 0;
  std::map<std::string, int> shapes;
  for (const auto& [key, list] : auth.grants) {
    entries += list.size();
    shapes[shape(list)]++;
  }
  EXPECT_EQ(entries, 437u);
  // 21 + 90 + 2 = 113 commands, and 21 × 3 + 90 × 4 + 2 × 7 = 63 + 360 + 14 = 437 entries,
  // consistent with the counts above.
  EXPECT_EQ(shapes, (std::map<std::string, int>{{"LWP", 21}, {"LLWP", 90}, {"LLWPLWP", 2}}));
  EXPECT_TRUE(auth.denies.empty());
  EXPECT_TRUE(auth.command_scopes.empty());
  EXPECT_TRUE(auth.global_scopes.empty());
  EXPECT_TRUE(auth.has_app_manifest);
}

TEST(GrantTable, WhichCommandsHaveWhichShape) {
  auto auth = authority();
  for (const auto& c : zelvik::config::application_commands()) {
    ASSERT_TRUE(auth.grants.count(c)) << c;
    // Every application command has exactly one local, one web and one picker entry.
    EXPECT_EQ(shape(auth.grants[c]), "LWP") << c;
  }
  for (const char* c : {"window.center", "window.maximize", "window.unmaximize",
                        "window.set_fullscreen", "window.set_size"}) {
    EXPECT_EQ(shape(auth.grants[c]), "LWP") << c;
  }
  EXPECT_EQ(shape(auth.grants["window.is_fullscreen"]), "LLWPLWP");
  EXPECT_EQ(shape(auth.grants["window.is_maximized"]), "LLWPLWP");
  EXPECT_EQ(shape(auth.grants["window.toggle_maximize_internal"]), "LLWP");
  for (const char* refused :
       {"window.close", "window.hide", "window.set_title", "window.set_position", "webview.create",
        "app.hide", "log.write", "opener.open_url", "opener.reveal_item_in_dir", "updater.check"}) {
    // These commands are left out entirely: they have no key at all, not an empty list.
    EXPECT_EQ(auth.grants.count(refused), 0u) << refused;
  }
  // Keys are in byte order.
  std::string prev;
  for (const auto& [key, list] : auth.grants) {
    // prev starts empty, so it sorts before any non-empty key; the strict comparison also rules
    // out duplicate keys.
    EXPECT_LT(prev, key);
    prev = key;
  }
}

TEST(Manifests, FourteenWithTheirPermissionCounts) {
  auto auth = authority();
  struct Expect {
    const char* key;
    std::size_t permissions;
    std::size_t defaults;
  } expected[] = {{"__app__", 16, 12}, {"core", 0, 9},     {"app", 30, 8},      {"event", 8, 4},
                  {"image", 10, 5},    {"menu", 44, 22},   {"path", 16, 8},     {"resources", 2, 1},
                  {"tray", 24, 12},    {"webview", 36, 4}, {"window", 156, 28}, {"log", 2, 1},
                  {"opener", 7, 3},    {"updater", 8, 4}};
  // Manifests form an ordered list of key and manifest pairs, checked position by position against
  // the expected table.
  ASSERT_EQ(auth.manifests.size(), 14u);
  for (std::size_t i = 0; i < 14; ++i) {
    const auto& [key, m] = auth.manifests[i];
    EXPECT_EQ(key, expected[i].key);
    EXPECT_EQ(m.permissions.size(), expected[i].permissions) << key;
    EXPECT_EQ(m.default_set.size(), expected[i].defaults) << key;
    // rfind from position 0 tests for a prefix: no default set includes a deny- permission.
    for (const auto& id : m.default_set) EXPECT_EQ(id.rfind("deny-", 0), std::string::npos);
  }
  const auto& app = auth.manifests[0].second;
  EXPECT_EQ(app.default_set.front(), "allow-log-from-webview");
  EXPECT_EQ(app.default_set.back(), "allow-rotate-fcm-registration");
  EXPECT_EQ(app.permissions.at("allow-print-helper-request").allow,
            std::vector<std::string>{"print_helper_request"});
  // Index 12 is opener in the expected order above.
  const auto& opener = auth.manifests[12].second;
  EXPECT_EQ(opener.default_set[0], "allow-open-url");
  EXPECT_EQ(opener.default_set[1], "allow-reveal-item-in-dir");
  // The third default permission of opener carries these URL scopes, in this order.
  EXPECT_EQ(opener.permissions.at(opener.default_set[2]).scope_urls,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

}  // namespace
