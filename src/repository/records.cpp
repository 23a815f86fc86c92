#include "repository/records.hpp"

#include <system_error>

#include "ascii.hpp"
#include "downloader/metadata.hpp"
#include "repository/paths.hpp"
#include "repository/relink.hpp"
#include "state/error_text.hpp"
#include "url.hpp"

namespace fs = std::filesystem;

namespace repository::records
{

namespace
{

[[nodiscard]] std::optional<std::string> utf8_text(std::string const& bytes)
{
    auto const lossy = url::utf8_lossy(bytes);
    if (lossy != bytes)
    {
        return std::nullopt;
    }
    return lossy;
}

} // namespace

bool is_video_path(fs::path const& path)
{
    auto const extension = path.extension().string();
    if (extension.size() < 2)
    {
        return false;
    }
    auto const text = utf8_text(extension.substr(1));
    if (!text)
    {
        return false;
    }
    auto const lower = ascii::to_lower(*text);
    return lower == "mp4" || lower == "mov" || lower == "m4v" || lower == "mkv" || lower == "avi";
}

std::string path_key(std::string_view path_text)
{
    auto const normalized = relink::normalize_local_path_input(path_text);
    std::error_code error;
    auto const canonical = fs::canonical(normalized, error);
    auto const& chosen = error ? normalized : canonical;
    return paths::normalize_compare_text(std::string_view(url::utf8_lossy(chosen.string())));
}

Result<fs::path> unique_file_path(fs::path const& folder, std::string_view file_name)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    fs::path const name(file_name);
    auto stem = name.has_stem() ? utf8_text(name.stem().string()) : std::nullopt;
    auto const base = downloader::metadata::sanitize_name(stem.value_or("video"), "video");
    auto const raw_extension = name.extension().string();
    auto extension = raw_extension.size() > 1 ? utf8_text(raw_extension.substr(1)) : std::nullopt;
    std::string const ext = extension.value_or("mp4");
    auto candidate = folder / (base + "." + ext);
    for (std::uint64_t n = 2; fs::exists(candidate, error); ++n)
    {
        candidate = folder / (base + "-" + std::to_string(n) + "." + ext);
    }
    return candidate;
}

std::string extra_field_text(state::VideoItem const& record, std::string_view key)
{
    if (auto const it = record.extra_fields.find(key); it != record.extra_fields.end() && it->second.is_string())
    {
        return it->second.get<std::string>();
    }
    return {};
}

} // namespace repository::records
