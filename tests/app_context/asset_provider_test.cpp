/*
 * Exercises AssetProvider's fetch, list and content_security_hashes against the generated
 * front-end table, with the fixture files as the expected contents. Corrupt and very large
 * streams, which the generated table does not supply, come from small hand-built tables. The table
 * holds brotli streams: list exposes them as stored, while fetch decodes one on each call and
 * gives no value when the key is unknown or the stream is bad. The last test shares one const
 * provider between threads.
 */
#include "app_context/asset_provider.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "movuna_test_assets.hpp"
#include "support/asset_fixture.hpp"

namespace
{

using app_context::asset_provider::AssetProvider;
using app_context::asset_table::ContentSecurityHash;
using app_context::asset_table::HashKind;

std::string as_text(std::vector<std::uint8_t> const& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(AssetProvider, FetchGivesEachFileExactlyAsBuilt)
{
    AssetProvider const provider(movuna_test_assets::front_end_assets());
    for (std::string const& key : test_support::fixture_keys())
    {
        SCOPED_TRACE(key);
        auto const content = provider.fetch(key);
        ASSERT_TRUE(content.has_value());
        EXPECT_EQ(test_support::fixture_file(key), as_text(*content));
        // Nothing is cached: a second call decodes into a fresh buffer with the same bytes.
        auto const again = provider.fetch(key);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*content, *again);
        // Both results are still alive here, so the allocator cannot have reused the first address
        // for the second. The check needs non-empty files, as two empty vectors may both report a
        // null pointer.
        EXPECT_NE(content->data(), again->data());
    }
}

TEST(AssetProvider, FetchFindsOnlyExactKeys)
{
    AssetProvider const provider(movuna_test_assets::front_end_assets());
    // Near misses of real keys: letter case, a missing leading slash, a trailing space or slash, a
    // bare directory. fetch does no normalising and no index lookup, so even "/" finds nothing.
    for (std::string const key : {"",
                                  "/",
                                  "index.html",
                                  "/Index.html",
                                  "/index.html ",
                                  "/index.htm",
                                  "/assets/index-abcd1234.js",
                                  "/assets/",
                                  "/index.html/"})
    {
        SCOPED_TRACE("key \"" + key + "\"");
        EXPECT_EQ(std::nullopt, provider.fetch(key));
    }
}

TEST(AssetProvider, ListGivesTheStoredStreamsOfEveryFile)
{
    AssetProvider const provider(movuna_test_assets::front_end_assets());
    auto const rows = provider.list();

    std::vector<std::string> keys;
    for (auto const& row : rows)
    {
        keys.emplace_back(row.key);
    }
    // Table order is the hash's order: every file exactly once, in whatever order the layout chose.
    EXPECT_THAT(keys, testing::UnorderedElementsAreArray(test_support::fixture_keys()));

    // The addresses compared at the end of the loop show that list() hands out the table's own
    // entries, not copies of them.
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        std::string const key(rows[i].key);
        SCOPED_TRACE(key);
        std::string const content = test_support::fixture_file(key);
        // Stored compressed: the bytes are a brotli stream, not the file.
        EXPECT_NE(content, std::string(rows[i].stored.begin(), rows[i].stored.end()));
        EXPECT_EQ(content, test_support::brotli_decompress(rows[i].stored, content.size() + 1));
        // The order list() gives is the order the lookup uses: each key leads to its own row.
        EXPECT_EQ(&rows[i], movuna_test_assets::front_end_assets().entries.find(key));
    }
}

TEST(AssetProvider, EveryPageGetsTheThreeScriptHashes)
{
    AssetProvider const provider(movuna_test_assets::front_end_assets());
    // Order matters: the hashes are compared by index below, so these scripts must be listed in
    // the order the provider reports them.
    std::vector<std::string> expected;
    for (std::string const key :
         {"/assets/index-AbCd1234.js", "/assets/pdf-Mn5Op6Qr.js", "/assets/pdf.worker.min-Q1w2E3r4.mjs"})
    {
        expected.push_back(test_support::sha256_hash_source(test_support::fixture_file(key)));
    }

    // The same three hashes are expected whatever the page argument is, including a stylesheet's
    // key.
    for (std::string const page : {"/index.html", "/library", "/assets/index-XyZ98765.css", ""})
    {
        SCOPED_TRACE("page \"" + page + "\"");
        std::vector<ContentSecurityHash> const hashes = provider.content_security_hashes(page);
        // Has to stop the test on a mismatch, because the loop below indexes expected with
        // positions taken from hashes.
        ASSERT_EQ(3U, hashes.size());
        for (std::size_t i = 0; i < hashes.size(); ++i)
        {
            EXPECT_EQ(HashKind::Script, hashes[i].kind);
            // A quoted source: 2 quotes + 7 characters of "sha256-" + 44 of base64 for the 32-byte
            // digest = 53.
            EXPECT_EQ(53U, hashes[i].source.size());
            EXPECT_EQ(expected[i], hashes[i].source);
        }
    }
}

TEST(AssetProvider, CorruptStreamsCountAsMissing)
{
    std::string const css = "body { color: red; }";
    std::vector<std::uint8_t> const good = test_support::brotli_compress(css);
    // Guards the next line, where good.end() - 1 would be undefined for an empty vector.
    ASSERT_FALSE(good.empty());
    std::vector<std::uint8_t> const truncated(good.begin(), good.end() - 1);
    std::vector<std::uint8_t> trailing = good;
    // The stream before this byte is complete, so decoding alone would succeed; the leftover input
    // is what has to make fetch refuse it.
    trailing.push_back(0);
    std::vector<std::uint8_t> flipped =
        test_support::brotli_compress(test_support::fixture_file("/index.html"));
    // XOR with a non-zero value always changes the byte, so the damage cannot turn out to be a
    // no-op.
    flipped[flipped.size() / 2] ^= 0x5a;

    // Declared before the provider and so destroyed after it, which keeps the table's owner alive
    // throughout. "/empty.css" has zero stored bytes, which is not a valid stream: even an empty
    // file compresses to at least one byte.
    test_support::HandBuiltTable const built({
        {"/good.css", good},
        {"/truncated.css", truncated},
        {"/trailing.css", trailing},
        {"/flipped.html", flipped},
        {"/empty.css", {}},
    });
    AssetProvider const provider(built.table());

    // The intact entry is the control: it shows that lookup in a hand-built table works, so the
    // misses below come from the streams and not from the keys.
    ASSERT_TRUE(provider.fetch("/good.css").has_value());
    EXPECT_EQ(css, as_text(*provider.fetch("/good.css")));
    for (std::string const key : {"/truncated.css", "/trailing.css", "/flipped.html", "/empty.css"})
    {
        SCOPED_TRACE(key);
        EXPECT_EQ(std::nullopt, provider.fetch(key));
    }
}

TEST(AssetProvider, DecodesAcrossManyStagingBuffers)
{
    // Far larger than one 4096-byte staging buffer on either side, and poorly compressible.
    std::string big;
    // A fixed seed and unsigned wrap-around give the same bytes on every run, so a failure can be
    // reproduced.
    std::uint32_t state = 12345;
    // 300000 / 4096 is about 73.2, so the output needs at least 74 staging buffers, the last one
    // partly filled.
    for (int i = 0; i < 300000; ++i)
    {
        state = state * 1103515245U + 12345U;
        // Takes the top 8 bits, because the low bits of such a generator repeat after short
        // periods and would compress well.
        big.push_back(static_cast<char>(state >> 24));
    }
    test_support::HandBuiltTable const built({{"/big.bin", test_support::brotli_compress(big)}});
    AssetProvider const provider(built.table());

    auto const content = provider.fetch("/big.bin");
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(big, as_text(*content));
}

TEST(AssetProvider, ServesConcurrentFetches)
{
    AssetProvider const provider(movuna_test_assets::front_end_assets());
    std::string const expected = test_support::fixture_file("/assets/index-AbCd1234.js");
    // Sized before any thread starts and never resized, and each thread writes only its own
    // element, so no lock is needed.
    std::vector<std::string> results(8);
    {
        // Leaving this scope destroys the jthreads, which joins them; the results are read only
        // after that.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < results.size(); ++t)
        {
            // t is captured by value because the loop goes on changing it while the threads run;
            // the other captures outlive the threads.
            threads.emplace_back(
                [&, t]
                {
                    for (int i = 0; i < 50; ++i)
                    {
                        auto const content = provider.fetch("/assets/index-AbCd1234.js");
                        results[t] = content ? as_text(*content) : std::string("<missing>");
                        // Stopping at the first mismatch keeps the bad result in place; a later
                        // good fetch would otherwise overwrite it and hide the failure.
                        if (results[t] != expected)
                        {
                            return;
                        }
                    }
                });
        }
    }
    for (std::string const& result : results)
    {
        EXPECT_EQ(expected, result);
    }
}

} // namespace
