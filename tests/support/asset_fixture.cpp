/*
 * Reads the fixture front end from disk, wraps one-shot Brotli and SHA-256 calls, and builds asset
 * tables by hand. A key from fixture_keys() can be passed straight to fixture_file(). Failures are
 * thrown as exceptions, so a test needs no result checks.
 */
#include "support/asset_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "support/build_paths.hpp"

namespace test_support
{

namespace
{

std::filesystem::path fixture_root()
{
    return std::filesystem::path(test_support::fixtures_dir()) / "frontend-dist";
}

} // namespace

std::vector<std::string> fixture_keys()
{
    std::vector<std::string> keys;
    for (auto const& item : std::filesystem::recursive_directory_iterator(fixture_root()))
    {
        if (item.is_regular_file())
        {
            // generic_string() gives forward slashes, so index.html in the root becomes
            // "/index.html".
            keys.push_back("/" + std::filesystem::relative(item.path(), fixture_root()).generic_string());
        }
    }
    // Directory iteration has no fixed order; sorting makes the list repeatable.
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string fixture_file(std::string_view key)
{
    // The leading slash must go: joining an absolute path would replace the root. An empty key
    // makes substr throw std::out_of_range.
    std::ifstream in(fixture_root() / std::string(key.substr(1)), std::ios::binary);
    if (!in)
    {
        throw std::runtime_error("no fixture file " + std::string(key));
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> brotli_compress(std::string_view content)
{
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    // Goes in as the buffer's capacity and comes back as the number of bytes written, which the
    // resize below trims to.
    std::size_t size = out.size();
    if (BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY,
                              BROTLI_DEFAULT_WINDOW,
                              BROTLI_MODE_GENERIC,
                              content.size(),
                              reinterpret_cast<std::uint8_t const*>(content.data()),
                              &size,
                              out.data()) == BROTLI_FALSE)
    {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string brotli_decompress(std::span<std::uint8_t const> stored, std::size_t max_size)
{
    // Content longer than max_size does not fit, so the decoder reports no success and the call
    // throws, as it does for a corrupt or cut stream.
    std::string out(max_size, '\0');
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(
            stored.size(), stored.data(), &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS)
    {
        throw std::runtime_error("brotli decompression failed");
    }
    out.resize(size);
    return out;
}

std::string sha256_hash_source(std::string_view content)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(content.data()), content.size(), digest);
    // 32 digest bytes encode to 44 characters plus a terminating NUL, so 45 of the 64 bytes are
    // used; the returned length leaves the NUL out.
    unsigned char base64[64];
    int const length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char const*>(base64), static_cast<std::size_t>(length)) +
           "'";
}

HandBuiltTable::HandBuiltTable(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows)
    : storage_(std::move(rows))
{
    // These views point into storage_, which must not change while they are in use.
    std::vector<std::string_view> keys;
    for (auto const& [key, stored] : storage_)
    {
        keys.push_back(key);
    }
    auto layout = app_context::perfect_hash::build_layout(keys);
    if (!layout)
    {
        throw std::runtime_error("duplicate keys in a hand-built table");
    }
    seed_ = layout->seed;
    displacements_ = layout->displacements;
    // Row i is storage_[order[i]]: the rows have to stand in the layout's order, not the caller's,
    // to match the seed and displacements.
    for (std::size_t const index : layout->order)
    {
        rows_.push_back(app_context::asset_table::AssetEntry{storage_[index].first, storage_[index].second});
    }
}

app_context::asset_table::FrontEndAssetTable HandBuiltTable::table() const
{
    app_context::asset_table::FrontEndAssetTable table;
    table.entries.seed = seed_;
    table.entries.displacements = displacements_;
    table.entries.rows = rows_;
    return table;
}

} // namespace test_support
