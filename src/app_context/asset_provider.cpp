#include "app_context/asset_provider.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <brotli/decode.h>

namespace app_context::asset_provider
{

namespace
{

constexpr std::size_t StagingBytes = 4096;

struct DecoderDeleter
{
    void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

// Decodes one complete stream. Truncated input, corrupt data and bytes after the end of the stream all
// count as a failed decode.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_stream(std::span<std::uint8_t const> stored)
{
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
    {
        return std::nullopt;
    }

    std::vector<std::uint8_t> content;
    content.reserve(stored.size());
    std::array<std::uint8_t, StagingBytes> in_buffer{};
    std::array<std::uint8_t, StagingBytes> out_buffer{};
    std::size_t consumed = 0;
    std::size_t available_in = 0;
    std::uint8_t const* next_in = in_buffer.data();

    while (true)
    {
        if (available_in == 0 && consumed < stored.size())
        {
            std::size_t const chunk = std::min(StagingBytes, stored.size() - consumed);
            std::memcpy(in_buffer.data(), stored.data() + consumed, chunk);
            consumed += chunk;
            available_in = chunk;
            next_in = in_buffer.data();
        }
        std::size_t available_out = out_buffer.size();
        std::uint8_t* next_out = out_buffer.data();
        BrotliDecoderResult const result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        content.insert(content.end(), out_buffer.data(), next_out);

        switch (result)
        {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (available_in != 0 || consumed != stored.size())
            {
                return std::nullopt;
            }
            return content;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            if (consumed == stored.size())
            {
                return std::nullopt;
            }
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

} // namespace

std::optional<std::vector<std::uint8_t>> AssetProvider::fetch(std::string_view key) const
{
    asset_table::AssetEntry const* row = table_.entries.find(key);
    if (row == nullptr)
    {
        return std::nullopt;
    }
    return decode_stream(row->stored);
}

std::span<asset_table::AssetEntry const> AssetProvider::list() const noexcept
{
    return table_.entries.rows;
}

std::vector<asset_table::ContentSecurityHash>
AssetProvider::content_security_hashes(std::string_view page_key) const
{
    std::vector<asset_table::ContentSecurityHash> hashes(table_.all_page_hashes.begin(),
                                                         table_.all_page_hashes.end());
    if (asset_table::PageHashes const* own = table_.page_hashes.find(page_key))
    {
        hashes.insert(hashes.end(), own->hashes.begin(), own->hashes.end());
    }
    return hashes;
}

} // namespace app_context::asset_provider
