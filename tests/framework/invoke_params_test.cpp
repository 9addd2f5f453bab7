// The parameters of a page call, laid out by hand in GVariant's serialized
// form: they must be what g_variant_new makes of the same values, byte for
// byte, at every size where the width of the framing offsets changes (the
// shell reads them back with GLib, which takes them apart by those offsets).
#include "framework/webext/invoke_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Values {
  guint64 frame_id;
  bool is_main;
  std::string token, origin, command, args;
};

std::vector<unsigned char> bytes_of(GVariant* v) {
  const auto* p = static_cast<const unsigned char*>(g_variant_get_data(v));
  return {p, p + g_variant_get_size(v)};
}

TEST(InvokeParams, SameBytesAsGlibAtEveryOffsetWidth) {
  const std::string token(32, 'a');
  std::vector<Values> cases;
  // Small and empty texts, then arguments around each width's limit: the
  // offsets take 1 byte up to 255 bytes in all, 2 up to 65,535, then 4.
  cases.push_back({0, false, "", "", "", ""});
  cases.push_back({G_MAXUINT64, true, token, "null", "a", "{}"});
  for (std::size_t n : {100u, 164u, 165u, 166u, 167u, 168u, 200u, 65400u, 65441u, 65442u, 65443u,
                        65444u, 65445u, 65500u, 70000u}) {
    cases.push_back({42, n % 2 == 0, token, "https://localhost:18443", "get_viettel_status",
                     std::string(n, 'x')});
  }
  // Multi-byte UTF-8 in every text.
  cases.push_back({7, true, token, "https://b\xc3\xbc\x63her.example", "l\xe1\xbb\x87nh",
                   "{\"t\":\"\xf0\x9f\x98\x80\"}"});
  bool saw[3] = {false, false, false};
  for (const auto& c : cases) {
    GVariant* ours = g_variant_ref_sink(zelvik_invoke_params(c.frame_id, c.is_main, c.token.c_str(),
                                                             c.origin.c_str(), c.command.c_str(),
                                                             c.args.c_str()));
    GVariant* glib = g_variant_ref_sink(
        g_variant_new("(tbssss)", c.frame_id, c.is_main ? TRUE : FALSE, c.token.c_str(),
                      c.origin.c_str(), c.command.c_str(), c.args.c_str()));
    const std::size_t size = g_variant_get_size(glib);
    saw[size <= G_MAXUINT8 ? 0 : size <= G_MAXUINT16 ? 1 : 2] = true;
    EXPECT_EQ(bytes_of(ours), bytes_of(glib)) << "arguments of " << c.args.size() << " bytes";
    EXPECT_TRUE(g_variant_is_normal_form(ours));
    // Read back as the shell reads it, from bytes it does not trust.
    GBytes* copy = g_bytes_new(g_variant_get_data(ours), g_variant_get_size(ours));
    GVariant* read =
        g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(tbssss)"), copy, FALSE));
    guint64 frame_id = 0;
    gboolean is_main = FALSE;
    const char *t = nullptr, *o = nullptr, *cmd = nullptr, *a = nullptr;
    g_variant_get(read, "(tb&s&s&s&s)", &frame_id, &is_main, &t, &o, &cmd, &a);
    EXPECT_EQ(frame_id, c.frame_id);
    EXPECT_EQ(is_main != FALSE, c.is_main);
    EXPECT_EQ(t, c.token);
    EXPECT_EQ(o, c.origin);
    EXPECT_EQ(cmd, c.command);
    EXPECT_EQ(a, c.args);
    g_variant_unref(read);
    g_bytes_unref(copy);
    g_variant_unref(glib);
    g_variant_unref(ours);
  }
  EXPECT_TRUE(saw[0] && saw[1] && saw[2]) << "a width of the offsets was not tried";
}

}  // namespace
