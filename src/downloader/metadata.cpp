#include "downloader/metadata.hpp"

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
