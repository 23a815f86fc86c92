#include "repository/relink.hpp"

#include <string>

#include "downloader/links.hpp"
#include "url.hpp"
#include "state/text.hpp"

namespace repository::relink
{

std::filesystem::path normalize_local_path_input(std::string_view text)
{
    auto const trimmed = state::trim(text);
    if (trimmed.size() > 6 && trimmed.starts_with("file://"))
    {
        auto const parsed = url::parse(trimmed);
        // The URL parser already turns the host "localhost" into the empty host.
        if (parsed && !parsed->opaque_path && (!parsed->host || parsed->host->empty()))
        {
            std::string path;
            for (auto const& segment : parsed->path)
            {
                path += '/';
                path += url::percent_decode_bytes(segment);
            }
            return path.empty() ? std::filesystem::path("/") : std::filesystem::path(path);
        }
    }
    return std::filesystem::path(std::string(trimmed));
}

} // namespace repository::relink
