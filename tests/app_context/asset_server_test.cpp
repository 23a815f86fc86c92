#include "app_context/asset_server.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "movuna_test_assets.hpp"
#include "support/asset_fixture.hpp"

namespace app_context::asset_server
{

// Readable failure output: the body as text (the fixture files are text).
void PrintTo(ServedAsset const& asset, std::ostream* os)
{
    *os << "{status " << asset.status << ", \"" << asset.content_type << "\", served \"" << asset.served_key
        << "\", " << asset.body.size() << " bytes: \"" << std::string(asset.body.begin(), asset.body.end())
        << "\"}";
}

} // namespace app_context::asset_server

namespace
{

using app_context::asset_provider::AssetProvider;
using app_context::asset_server::serve_app_request;
using app_context::asset_server::ServedAsset;

std::vector<std::uint8_t> bytes_of(std::string const& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

ServedAsset served(std::string content_type, std::string const& key)
{
    return ServedAsset{200, std::move(content_type), bytes_of(test_support::fixture_file(key)), key};
}

TEST(AssetServer, TurnsRequestsIntoKeysWithThePageAsFallback)
{
    AssetProvider const provider(movuna_test_assets::front_end_assets());
    struct Row
    {
        std::string request;
        std::string content_type;
        std::string served_key;
    };
    std::vector<Row> const rows{
        // The bare origin and "/" are the page.
        {"", "text/html", "/index.html"},
        {"/", "text/html", "/index.html"},
        {"movuna://localhost", "text/html", "/index.html"},
        {"movuna://localhost/", "text/html", "/index.html"},
        {"/index.html", "text/html", "/index.html"},
        // One trailing "/" is dropped before the lookup.
        {"/index.html/", "text/html", "/index.html"},
        {"index.html", "text/html", "/index.html"},
        // Query and fragment play no part.
        {"/assets/index-AbCd1234.js?v=3&x=%2F", "text/javascript", "/assets/index-AbCd1234.js"},
        {"/assets/index-AbCd1234.js#top", "text/javascript", "/assets/index-AbCd1234.js"},
        {"movuna://localhost/assets/index-AbCd1234.js?v=3", "text/javascript", "/assets/index-AbCd1234.js"},
        {"/assets/index-XyZ98765.css", "text/css", "/assets/index-XyZ98765.css"},
        {"/assets/pdf-Mn5Op6Qr.js", "text/javascript", "/assets/pdf-Mn5Op6Qr.js"},
        // The worker is an ES module with the "mjs" extension.
        {"/assets/pdf.worker.min-Q1w2E3r4.mjs", "text/javascript", "/assets/pdf.worker.min-Q1w2E3r4.mjs"},
        // Escaped characters are looked up decoded.
        {"/assets/index%2DXyZ98765%2ecss", "text/css", "/assets/index-XyZ98765.css"},
        {"/%61ssets/pdf.worker.min-Q1w2E3r4.mjs", "text/javascript", "/assets/pdf.worker.min-Q1w2E3r4.mjs"},
        // "index" + ".html" is the second candidate.
        {"/index", "text/html", "/index.html"},
        // Keys are case-sensitive: these fall through to the page, typed by its content.
        {"/Index.html", "text/html", "/index.html"},
        {"/assets/INDEX-XyZ98765.css", "text/html", "/index.html"},
        // Views of the single-page application: no extension, no file.
        {"/library", "text/html", "/index.html"},
        {"/library/records/42/", "text/html", "/index.html"},
        // A missing file with a script extension still gets the page, as a page.
        {"/assets/missing.js", "text/html", "/index.html"},
        // Broken escapes and bytes that are not UTF-8 never fail the request.
        {"/%E4%BD%A0%FF%", "text/html", "/index.html"},
        {"/%zz", "text/html", "/index.html"},
    };
    for (Row const& row : rows)
    {
        SCOPED_TRACE("request \"" + row.request + "\"");
        EXPECT_EQ(served(row.content_type, row.served_key), serve_app_request(provider, row.request));
    }
}

TEST(AssetServer, ServesAFolderIndexForAFolderPath)
{
    // The third candidate, key + "/index.html", only shows with a page below the root.
    std::string const page = "<!DOCTYPE html><p>docs</p>";
    test_support::HandBuiltTable const built({
        {"/index.html", test_support::brotli_compress(test_support::fixture_file("/index.html"))},
        {"/docs/index.html", test_support::brotli_compress(page)},
    });
    AssetProvider const provider(built.table());

    EXPECT_EQ((ServedAsset{200, "text/html", bytes_of(page), "/docs/index.html"}),
              serve_app_request(provider, "/docs/"));
    EXPECT_EQ((ServedAsset{200, "text/html", bytes_of(page), "/docs/index.html"}),
              serve_app_request(provider, "/docs"));
}

TEST(AssetServer, TreatsACorruptRowAsMissing)
{
    std::vector<std::uint8_t> corrupt = test_support::brotli_compress("body { color: red; }");
    corrupt.resize(corrupt.size() / 2);
    test_support::HandBuiltTable const built({
        {"/index.html", test_support::brotli_compress(test_support::fixture_file("/index.html"))},
        {"/assets/app.css", corrupt},
    });
    AssetProvider const provider(built.table());

    EXPECT_EQ(served("text/html", "/index.html"), serve_app_request(provider, "/assets/app.css"));
}

TEST(AssetServer, FailsOnlyWhenThePageItselfDoesNotDecode)
{
    test_support::HandBuiltTable const built({
        {"/index.html", std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff}},
        {"/assets/app.css", test_support::brotli_compress("body { color: red; }")},
    });
    AssetProvider const provider(built.table());

    EXPECT_EQ((ServedAsset{404, "text/plain", {}, ""}), serve_app_request(provider, "/library"));
    EXPECT_EQ((ServedAsset{200, "text/css", bytes_of("body { color: red; }"), "/assets/app.css"}),
              serve_app_request(provider, "/assets/app.css"));
}

TEST(AssetServer, SendsPagesAsUtf8Text)
{
    // A page with a stray byte goes out with the replacement character in its place.
    test_support::HandBuiltTable const built({
        {"/index.html", test_support::brotli_compress("<!doctype html><title>A\xff\xe4\xbd</title>")},
    });
    AssetProvider const provider(built.table());

    EXPECT_EQ((ServedAsset{200,
                           "text/html",
                           bytes_of("<!doctype html><title>A\xEF\xBF\xBD\xEF\xBF\xBD</title>"),
                           "/index.html"}),
              serve_app_request(provider, "/"));
}

TEST(AssetServer, TypesOtherFilesByTheirExtension)
{
    std::string const svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    std::string const json = "{\"name\":\"Movuna\"}";
    test_support::HandBuiltTable const built({
        {"/index.html", test_support::brotli_compress(test_support::fixture_file("/index.html"))},
        {"/logo.svg", test_support::brotli_compress(svg)},
        {"/manifest.json", test_support::brotli_compress(json)},
        {"/fonts/ui.WOFF2", test_support::brotli_compress("wOF2")},
        {"/data.bin", test_support::brotli_compress("raw")},
    });
    AssetProvider const provider(built.table());

    EXPECT_EQ((ServedAsset{200, "image/svg+xml", bytes_of(svg), "/logo.svg"}),
              serve_app_request(provider, "/logo.svg"));
    EXPECT_EQ((ServedAsset{200, "application/json", bytes_of(json), "/manifest.json"}),
              serve_app_request(provider, "/manifest.json"));
    EXPECT_EQ((ServedAsset{200, "font/woff2", bytes_of("wOF2"), "/fonts/ui.WOFF2"}),
              serve_app_request(provider, "/fonts/ui.WOFF2"));
    EXPECT_EQ((ServedAsset{200, "application/octet-stream", bytes_of("raw"), "/data.bin"}),
              serve_app_request(provider, "/data.bin"));
}

} // namespace
