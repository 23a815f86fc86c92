#pragma once

// Gives the embedded front-end files to whoever serves the application's own pages: decoded content by
// key, the stored rows, and the content-security hashes of a page. It holds a copy of the table
// descriptor only; the rows stay in the executable's data.
//
// Threading: every operation is const and keeps no state between calls (each fetch decodes into its own
// buffer, nothing is cached), so any number of threads may call one provider at once without a lock.
// Errors: fetch() gives no content both for a key that no row has and for a row whose stream does not
// decode; callers treat the two alike (the file counts as missing).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app_context/asset_table.hpp"

namespace app_context::asset_provider
{

class AssetProvider
{
  public:
    explicit AssetProvider(asset_table::FrontEndAssetTable table) noexcept : table_(table) {}

    // The serving side's set-up hook; the table needs no preparation.
    void prepare() noexcept {}

    // The decoded content of the row whose key equals `key`, in a new buffer the caller owns.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> fetch(std::string_view key) const;

    // The rows in table order, still compressed, borrowed from the table.
    [[nodiscard]] std::span<asset_table::AssetEntry const> list() const noexcept;

    // The hashes for every page, then those of `page_key` alone, if it has any.
    [[nodiscard]] std::vector<asset_table::ContentSecurityHash>
    content_security_hashes(std::string_view page_key) const;

  private:
    asset_table::FrontEndAssetTable table_;
};

} // namespace app_context::asset_provider
