#pragma once

// The table of the embedded front-end files: each file of the built front end stored as one brotli
// stream under its path ("/index.html", "/assets/..."), looked up through a build-time perfect hash,
// plus the content-security hashes that apply to the pages. The embedding tool generates one function
// that returns this descriptor; everything it points at is constant data in the executable.
//
// Threading: the descriptor and all it refers to are read only; share and copy it freely across threads.
// Errors: none here; decoding (and its failures) belongs to the asset provider.
//
// Members: keys are compared byte for byte, case-sensitively. `stored` is one complete brotli stream
// and nothing else: no decoded length, content type or time stamp is kept.

#include <cstdint>
#include <span>
#include <string_view>

#include "app_context/perfect_hash.hpp"

namespace app_context::asset_table
{

struct AssetEntry
{
    std::string_view key;
    std::span<std::uint8_t const> stored;
};

enum class HashKind : std::uint8_t
{
    Script,
    Style,
};

struct ContentSecurityHash
{
    HashKind kind = HashKind::Script;
    // Hash-source form: "'sha256-" + 44 base64 characters + "'", 53 characters in all.
    std::string_view source;
};

struct PageHashes
{
    std::string_view key;
    std::span<ContentSecurityHash const> hashes;
};

struct FrontEndAssetTable
{
    perfect_hash::StaticMap<AssetEntry> entries;
    // Apply to every page.
    std::span<ContentSecurityHash const> all_page_hashes;
    // Page key -> hashes of that page alone.
    perfect_hash::StaticMap<PageHashes> page_hashes;
};

} // namespace app_context::asset_table
