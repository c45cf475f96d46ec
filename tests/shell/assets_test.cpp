/*
 * Checks the asset table and how the shell serves it. The fixture table must hold every file under
 * the fixture dist folder and decompress to its bytes. script_hashes must hold the policy hashes
 * of the hls, app and vendor scripts in that order. serve_asset must answer each path with a
 * content type, and only the page with a policy that page_policy builds from the configured text.
 * Damaged brotli streams count as missing and fall back to index.html, a table without index.html
 * yields an error, and when the build provides the front end the same checks run against
 * embedded_assets.
 */
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "support/sha256.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tarvo::shell {
// The table built from the files under fixture_dir, as the first test checks.
const AssetTable& fixture_assets();
}

namespace {

using namespace tarvo::shell;
using tarvo::shell::testing::policy_sha256;
using tarvo::shell::testing::read_file;
namespace fs = std::filesystem;

const std::string fixture_dir = std::string(TARVO_SOURCE_DIR) + "/tests/shell/fixtures/dist";
// A string copy of the configured policy, the base text that serve_asset extends into the page
// policy.
const std::string configured(config::content_security_policy);

// The configured policy with the three script hashes added to script-src after 'self', in hls,
// app, vendor order.
std::string expected_page_policy(const std::string& hls, const std::string& app, const std::string& vendor) {
    return "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:*; "
           "img-src 'self' asset: http://asset.localhost data: blob:; media-src 'self' http://127.0.0.1:* blob:; "
           "script-src 'self' " + hls + " " + app + " " + vendor +
           "; style-src 'self' 'unsafe-inline'; font-src 'self' data:";
}

TEST(Assets, TableHoldsEveryFileOfTheBuildAndDecompressesToItsBytes) {
    const auto& table = fixture_assets();
    std::vector<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(fixture_dir)) {
        // Builds request paths the way they are served: a leading slash plus the path relative to
        // dist with forward slashes, for example /assets/app-fx01.js.
        if (entry.is_regular_file()) on_disk.push_back("/" + entry.path().lexically_relative(fixture_dir).generic_string());
    }
    // Equal counts, together with every file on disk being found, mean the table holds no extra
    // entries.
    ASSERT_EQ(table.entries.size(), on_disk.size());
    for (const auto& path : on_disk) {
        auto bytes = asset_bytes(table, path);
        ASSERT_TRUE(bytes) << path;
        EXPECT_EQ(*bytes, read_file(fixture_dir + path)) << path;
    }
}

TEST(Assets, ScriptHashesAreTheSha256OfHlsApplicationAndVendorScriptsInThatOrder) {
    const auto& table = fixture_assets();
    EXPECT_EQ(table.script_hashes[0], policy_sha256(read_file(fixture_dir + "/assets/hls-fx04.js")));
    EXPECT_EQ(table.script_hashes[1], policy_sha256(read_file(fixture_dir + "/assets/app-fx01.js")));
    EXPECT_EQ(table.script_hashes[2], policy_sha256(read_file(fixture_dir + "/assets/vendor-fx02.js")));
    for (auto hash : table.script_hashes) EXPECT_EQ(hash.size(), 53u);
}

TEST(Assets, RequestsAreAnsweredWithTheirFileTypeAndPolicyOrFallBackToThePage) {
    struct Case {
        std::string request;
        std::string served;
        std::string content_type;
        bool has_policy;
    };
    // Any request that is not an exact, case-sensitive entry falls back to index.html, including
    // the bare slash, a folder path and a wrongly cased folder; only the page carries a policy.
    const std::vector<Case> cases = {
        {"/index.html", "/index.html", "text/html", true},
        {"/", "/index.html", "text/html", true},
        {"/index", "/index.html", "text/html", true},
        {"/no/such/file", "/index.html", "text/html", true},
        {"/assets/", "/index.html", "text/html", true},
        {"/assets/missing.js", "/index.html", "text/html", true},
        {"/ASSETS/hls-fx04.js", "/index.html", "text/html", true},
        {"/assets/hls-fx04.js", "/assets/hls-fx04.js", "text/javascript", false},
        {"/assets/app-fx01.js", "/assets/app-fx01.js", "text/javascript", false},
        {"/assets/style-fx03.css", "/assets/style-fx03.css", "text/css", false},
        {"/assets/logo-fx05.svg", "/assets/logo-fx05.svg", "image/svg+xml", false},
        {"/assets/logo-fx06.png", "/assets/logo-fx06.png", "image/png", false},
    };
    const auto& table = fixture_assets();
    const std::string policy = expected_page_policy(std::string(table.script_hashes[0]), std::string(table.script_hashes[1]),
                                                    std::string(table.script_hashes[2]));
    for (const auto& c : cases) {
        // configured is the base policy that serve_asset turns into the page's policy.
        auto served = serve_asset(table, c.request, configured);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
        EXPECT_EQ(served->body, read_file(fixture_dir + c.served)) << c.request;
        EXPECT_EQ(served->content_type, c.content_type) << c.request;
        EXPECT_EQ(served->content_security_policy.has_value(), c.has_policy) << c.request;
        if (c.has_policy) {
            EXPECT_EQ(*served->content_security_policy, policy) << c.request;
        }
    }
}

std::vector<unsigned char> brotli(const std::string& plain) {
    // Sizes the buffer to the encoder's worst case for this input plus 16 spare bytes; size goes
    // in as the capacity and comes back as the number of bytes written.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    size_t size = out.size();
    // Quality 5 with the default window; a failure is reported through EXPECT, and out is then cut
    // down to the bytes written.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const uint8_t*>(plain.data()), &size, out.data()));
    out.resize(size);
    return out;
}

TEST(Assets, DamagedStreamCountsAsAbsentAndAMissingPageIsAnError) {
    auto page = brotli("<html>page</html>");
    auto script = brotli("export const x = 1;\n");
    auto truncated = script;
    // Half a stream cannot finish decoding, and trailing adds one byte after a complete stream;
    // both must be treated as absent rather than served in part.
    truncated.resize(truncated.size() / 2);
    auto trailing = script;
    trailing.push_back(0x42);
    std::vector<AssetEntry> entries = {
        {"/index.html", page},
        {"/a.js", truncated},
        {"/b.js", trailing},
        {"/c.js", script},
    };
    // The three hash strings only fill script_hashes; this test never looks at the policy they
    // produce.
    AssetTable table{entries, {"'h1'", "'h2'", "'h3'"}};
    EXPECT_EQ(serve_asset(table, "/c.js", configured)->body, "export const x = 1;\n");
    // A damaged entry counts as absent, so the request falls back to the page.
    EXPECT_EQ(serve_asset(table, "/a.js", configured)->path, "/index.html");
    EXPECT_EQ(serve_asset(table, "/b.js", configured)->path, "/index.html");

    std::vector<AssetEntry> without_page = {{"/c.js", script}};
    AssetTable broken{without_page, {"'h1'", "'h2'", "'h3'"}};
    // With no page to fall back to, an unknown path yields an error whose text names the requested
    // path.
    auto missing = serve_asset(broken, "/x", configured);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "asset not found: /x");
}

TEST(Assets, PagePolicyAddsSelfAndHashesOnlyToScriptSrc) {
    std::array<std::string_view, 3> hashes = {"'h1'", "'h2'", "'h3'"};
    // Only script-src gains 'self' and the hashes; every other directive is copied unchanged.
    EXPECT_EQ(page_policy("default-src 'self'; script-src 'self'; style-src 'self'", hashes),
              "default-src 'self'; script-src 'self' 'h1' 'h2' 'h3'; style-src 'self'");
    EXPECT_EQ(page_policy("script-src https://x.test; img-src 'self'", hashes),
              "script-src https://x.test 'self' 'h1' 'h2' 'h3'; img-src 'self'");
    // 'self-ish' is a different token from 'self', so 'self' is still appended.
    EXPECT_EQ(page_policy("script-src 'self-ish'", hashes), "script-src 'self-ish' 'self' 'h1' 'h2' 'h3'");
    // With no script-src directive at all, one is added at the end after a '; ' separator.
    EXPECT_EQ(page_policy("default-src 'self'", hashes), "default-src 'self'; script-src 'self' 'h1' 'h2' 'h3'");
}

TEST(Assets, ContentTypeComesFromSignatureElseExtensionAndSvgOnlyFromExtension) {
    const std::string png("\x89PNG\r\n\x1a\n....", 12);
    struct Case {
        std::string path;
        std::string bytes;
        std::string type;
    };
    // A known signature wins over the extension (PNG bytes under logo.bin give image/png), but an
    // .svg name gives image/svg+xml even over PNG bytes, and with neither signature nor known
    // extension the type is text/html.
    const std::vector<Case> cases = {
        {"/logo.png", png, "image/png"},
        {"/logo.bin", png, "image/png"},
        {"/logo.svg", png, "image/svg+xml"},
        {"/icon.svg", "<svg/>", "image/svg+xml"},
        {"/page.html", "<html>", "text/html"},
        {"/a.js", "export {}", "text/javascript"},
        {"/a.css", "body{}", "text/css"},
        {"/a.unknown", "text", "text/html"},
        {"/noextension", "text", "text/html"},
        {"/photo.jpg", std::string("\xff\xd8\xff\xe0", 4), "image/jpeg"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path;
}

TEST(Assets, ConfiguredPolicyIsTheFixedText) {
    // The length check catches a stray space or character that a glance at the text below could
    // miss.
    EXPECT_EQ(config::content_security_policy.size(), 260u);
    EXPECT_EQ(config::content_security_policy,
              "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:*; img-src 'self' "
              "asset: http://asset.localhost data: blob:; media-src 'self' http://127.0.0.1:* blob:; script-src "
              "'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:");
}

#ifdef TARVO_HAVE_UI_DIST
// The program's own table against the front end it was built from.
TEST(EmbeddedAssets, MatchTheBuiltFrontEndAndItsScriptHashes) {
    const std::string dist = TARVO_UI_DIST;
    const auto& table = embedded_assets();
    // Walks the built dist folder and checks that the table holds the same files with the same
    // bytes, and collects the hash of each script.
    size_t files = 0;
    std::vector<std::string> scripts;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::string path = "/" + entry.path().lexically_relative(dist).generic_string();
        auto bytes = asset_bytes(table, path);
        ASSERT_TRUE(bytes) << path;
        EXPECT_EQ(*bytes, read_file(entry.path().string())) << path;
        if (path.ends_with(".js")) scripts.push_back(policy_sha256(*bytes));
    }
    EXPECT_EQ(table.entries.size(), files);
    ASSERT_EQ(scripts.size(), 3u);
    // Order is not checked here, only that each table hash belongs to one of the three built
    // scripts.
    for (auto hash : table.script_hashes) {
        EXPECT_NE(std::find(scripts.begin(), scripts.end(), std::string(hash)), scripts.end()) << hash;
    }
    auto page = serve_asset(table, "/", configured);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_EQ(*page->content_security_policy,
              expected_page_policy(std::string(table.script_hashes[0]), std::string(table.script_hashes[1]),
                                   std::string(table.script_hashes[2])));
}
#endif

}  // namespace
