// The embedded page: Brotli-compressed at build time, decoded byte for byte.
#include <brotli/decode.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "config/app_context.h"

namespace {

TEST(EmbeddedPage, DecodesToThePlaceholderPage) {
  auto table = zelvik::config::embedded_assets();
  const fw::EmbeddedAsset* a = table.find("/index.html");
  ASSERT_NE(a, nullptr);
  std::string out(4096, '\0');
  size_t size = out.size();
  ASSERT_EQ(BrotliDecoderDecompress(a->brotli.size(), a->brotli.data(), &size,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  EXPECT_EQ(out,
            "<!doctype html><html><head><meta charset=\"utf-8\">"
            "<meta name=\"color-scheme\" content=\"light dark\"><title>Zelvik</title></head>"
            "<body>Loading\xE2\x80\xA6</body></html>");
  EXPECT_TRUE(table.global_csp_hashes.empty());
  EXPECT_TRUE(table.page_csp_hashes.empty());
}

TEST(AppContext, CompiledValues) {
  auto ctx = zelvik::config::build_app_context(zelvik::config::embedded_assets());
  ASSERT_TRUE(ctx);
  const auto& c = ctx->config;
  EXPECT_EQ(c.identifier, "com.zelvik.nativeshell");
  EXPECT_EQ(c.version, "1.3.3");
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].title, "Zelvik App");
  EXPECT_EQ(c.windows[0].width, 1280.0);
  EXPECT_EQ(c.windows[0].height, 800.0);
  EXPECT_TRUE(c.windows[0].maximized);
  EXPECT_TRUE(c.windows[0].create);
  EXPECT_NE(c.windows[0].url.find("/?platform=desktop&native_shell=1&desktop_auth=true"),
            std::string::npos);
  EXPECT_EQ(c.updater.endpoints.size(), 1u);
  {
    // The compiled-in key is a minisign public key file in base64. Its comment
    // names the key id without leading zeros, so its length varies by a few
    // characters from key to key; the key line itself is always 56.
    gsize n = 0;
    guchar* raw = g_base64_decode(c.updater.pubkey.c_str(), &n);
    const std::string file(reinterpret_cast<const char*>(raw), n);
    g_free(raw);
    const auto eol = file.find('\n');
    ASSERT_NE(eol, std::string::npos) << file;
    EXPECT_EQ(file.rfind("untrusted comment: minisign public key ", 0), 0u) << file;
    EXPECT_EQ(file.size() - eol - 1, 57u) << file;
    EXPECT_EQ(file.back(), '\n') << file;
  }
  EXPECT_EQ(ctx->product.version.text(), "1.3.3");
  EXPECT_EQ(ctx->default_icon.rgba.size(), 4096u);
  ASSERT_EQ(ctx->script_bundles.size(), 4u);
  for (auto b : ctx->script_bundles) {
    EXPECT_EQ(b.back(), '\n');
    EXPECT_EQ(b.find('\n'), b.size() - 1) << "each bundle is one line";
  }
}

}  // namespace
