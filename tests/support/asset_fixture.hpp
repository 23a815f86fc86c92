#pragma once

// Helpers for tests of the embedded front end: the fixture front end's files as they are on disk, and
// asset tables built in the test itself (for rows the embedding tool would never write, such as a
// corrupt stream).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_context/asset_table.hpp"

namespace test_support
{

// The keys of tests/fixtures/frontend-dist, sorted.
[[nodiscard]] std::vector<std::string> fixture_keys();

// The content of one fixture file, by its key ("/index.html").
[[nodiscard]] std::string fixture_file(std::string_view key);

[[nodiscard]] std::vector<std::uint8_t> brotli_compress(std::string_view content);

// Independent of the provider: one-shot decode with the library's simple interface.
[[nodiscard]] std::string brotli_decompress(std::span<std::uint8_t const> stored, std::size_t max_size);

[[nodiscard]] std::string sha256_hash_source(std::string_view content);

// Owns the rows (key, stored bytes as given, no compression applied) and the perfect-hash layout of a
// table made in a test. Keep it alive while the table is used.
class HandBuiltTable
{
  public:
    explicit HandBuiltTable(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows);
    HandBuiltTable(HandBuiltTable const&) = delete;
    HandBuiltTable& operator=(HandBuiltTable const&) = delete;

    [[nodiscard]] app_context::asset_table::FrontEndAssetTable table() const;

  private:
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> storage_;
    std::vector<app_context::asset_table::AssetEntry> rows_;
    std::vector<app_context::perfect_hash::Displacement> displacements_;
    std::uint64_t seed_ = 0;
};

} // namespace test_support
