#include "downloader/metadata.hpp"

#include <algorithm>
#include <cstdio>

#include <sys/stat.h>

#include "downloader/links.hpp"
#include "state/text.hpp"

namespace downloader::metadata
{

namespace
{

[[nodiscard]] std::string one_decimal(double value, char const* unit)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, unit);
    return buffer;
}

} // namespace

std::string human_file_size_text(std::uint64_t bytes)
{
    if (bytes < 1000)
    {
        return std::to_string(bytes) + " B";
    }
    auto const value = static_cast<double>(bytes);
    if (bytes < 1000000)
    {
        return one_decimal(value / 1000.0, "KB");
    }
    if (bytes < 1000000000)
    {
        return one_decimal(value / 1000000.0, "MB");
    }
    return one_decimal(value / 1000000000.0, "GB");
}

std::optional<std::string> file_size_text(std::filesystem::path const& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0)
    {
        return std::nullopt;
    }
    return human_file_size_text(static_cast<std::uint64_t>(info.st_size));
}

std::string format_duration_text(std::int64_t seconds)
{
    if (seconds <= 0)
    {
        return "-";
    }
    auto const hours = seconds / 3600;
    auto const minutes = (seconds % 3600) / 60;
    auto const rest = seconds % 60;
    if (hours > 0)
    {
        return std::to_string(hours) + "时" + std::to_string(minutes) + "分" + std::to_string(rest) + "秒";
    }
    if (minutes > 0)
    {
        return std::to_string(minutes) + "分" + std::to_string(rest) + "秒";
    }
    return std::to_string(rest) + "秒";
}

std::string sanitize_name(std::string_view name, std::string_view fallback)
{
    std::string out(state::trim(name));
    for (auto& c : out)
    {
        switch (c)
        {
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            c = '-';
            break;
        default:
            break;
        }
    }
    return out.empty() ? std::string(fallback) : out;
}

} // namespace downloader::metadata

namespace downloader::metadata
{

std::optional<std::string> non_empty_download_text(std::optional<std::string_view> text)
{
    if (!text)
    {
        return std::nullopt;
    }
    auto const trimmed = state::trim(*text);
    if (trimmed.empty())
    {
        return std::nullopt;
    }
    return std::string(trimmed);
}

std::optional<std::string> prefer_non_empty_download_text(std::optional<std::string_view> first,
                                                          std::optional<std::string_view> second)
{
    if (auto cleaned = non_empty_download_text(first))
    {
        return cleaned;
    }
    return non_empty_download_text(second);
}

std::optional<std::string> normalized_author_nickname(std::string_view platform,
                                                      std::optional<std::string_view> nickname)
{
    auto cleaned = non_empty_download_text(nickname);
    if (!cleaned || state::trim(platform) != "抖音")
    {
        return cleaned;
    }
    // Douyin pages show the account number where a user set no name; that is no nickname.
    std::string compact;
    std::string_view const text = *cleaned;
    for (std::size_t i = 0; i < text.size();)
    {
        if (auto const ws = state::white_space_length_at(text, i); ws > 0)
        {
            i += ws;
            continue;
        }
        if (text[i] == '-' || text[i] == '_')
        {
            ++i;
            continue;
        }
        if (text.compare(i, 2, "\xC2\xB7") == 0)
        {
            i += 2;
            continue;
        }
        compact.push_back(text[i]);
        ++i;
    }
    bool const all_digits =
        !compact.empty() &&
        std::all_of(compact.begin(), compact.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits && compact.size() >= 5)
    {
        return std::nullopt;
    }
    return cleaned;
}

DownloadEnrichment normalize_download_enrichment(DownloadEnrichment enrichment)
{
    enrichment.platform = std::string(state::trim(enrichment.platform));
    for (auto* field : {&enrichment.title,
                        &enrichment.original_title,
                        &enrichment.author_nickname,
                        &enrichment.author_id,
                        &enrichment.author_homepage,
                        &enrichment.source_link,
                        &enrichment.share_link,
                        &enrichment.publish_time,
                        &enrichment.publish_text,
                        &enrichment.duration_text,
                        &enrichment.resolution_text,
                        &enrichment.file_size_text,
                        &enrichment.video_first_frame_path,
                        &enrichment.post_cover_path,
                        &enrichment.post_cover_url})
    {
        *field = non_empty_download_text(*field);
    }
    enrichment.author_nickname = normalized_author_nickname(enrichment.platform, enrichment.author_nickname);
    std::vector<std::string> tags;
    tags.reserve(enrichment.tags.size());
    for (auto const& tag : enrichment.tags)
    {
        if (auto cleaned = non_empty_download_text(tag))
        {
            tags.push_back(std::move(*cleaned));
        }
    }
    enrichment.tags = std::move(tags);
    return enrichment;
}

} // namespace downloader::metadata
