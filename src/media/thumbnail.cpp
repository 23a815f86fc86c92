/*
 * Names thumbnail cache files, decides whether a cached picture still matches its source, and
 * removes a record's cached files. A caller builds the base name, derives the sidecar path from
 * the picture's path and writes the metadata text there; the validity check later reads that
 * sidecar back and compares it with a fresh stat of the source. No state is kept between calls, so
 * the folder's content is the only record.
 */
#include "media/thumbnail.hpp"

#include <cmath>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace fs = std::filesystem;

namespace thumbnail
{

namespace
{

[[nodiscard]] Error io_failure(std::error_code const& error)
{
    return make_error(ErrorKind::Io, state::display_error(error));
}

} // namespace

Result<fs::path> thumbnail_cache_dir(UserDataRoot const& root)
{
    auto resolved = root();
    if (!resolved)
    {
        return std::move(resolved).error();
    }
    // The root is resolved and the folder created on every call, so even a deletion creates an
    // empty cache folder when there was none.
    auto folder = repository::paths::managed_thumbnail_cache_dir(*resolved);
    if (auto made = create_thumbnail_cache_dir(folder); !made)
    {
        return std::move(made).error();
    }
    return folder;
}

Result<void> create_thumbnail_cache_dir(fs::path const& folder)
{
    std::error_code error;
    // A folder that already exists makes this return false without an error, so only the error
    // code tells failure.
    fs::create_directories(folder, error);
    if (error)
    {
        return io_failure(error);
    }
    return {};
}

std::uint32_t clamp_dimension(std::uint32_t value) noexcept
{
    return std::clamp<std::uint32_t>(value, 1, MaxDimension);
}

Result<std::string>
thumbnail_cache_base_name(std::string_view id, std::string_view kind, std::uint32_t width, std::uint32_t height)
{
    // Parsing and printing the id again gives one spelling, so an id in upper case and the same id
    // in lower case lead to the same file.
    auto const parsed = uuid::parse(state::trim(id));
    if (!parsed)
    {
        return make_error(ErrorKind::Invalid, std::string(InvalidIdText));
    }
    auto const trimmed_kind = state::trim(kind);
    std::string_view folded;
    // Two names for each kind fold into one, so "cover" and "postCover" share a cached file.
    if (trimmed_kind == "cover" || trimmed_kind == "postCover")
    {
        folded = "cover";
    }
    else if (trimmed_kind == "firstframe" || trimmed_kind == "videoFirstFrame")
    {
        folded = "firstframe";
    }
    else
    {
        return make_error(ErrorKind::Invalid, std::string(InvalidKindText));
    }
    auto name = uuid::to_string(*parsed);
    name.reserve(64);
    name.append("_").append(folded).append("_v").append(std::to_string(CacheVersion)).append("_");
    // Sizes are clamped before they enter the name: kind "postCover" at 0 x 2000 ends in
    // "_cover_v4_1x1024". The longest name, a first frame at 1024x1024, takes 60 characters and
    // fits the reserve.
    name.append(std::to_string(clamp_dimension(width)))
        .append("x")
        .append(std::to_string(clamp_dimension(height)));
    return name;
}

std::optional<double> source_modified_at(struct stat const& info) noexcept
{
    if (info.st_mtim.tv_sec < 0)
    {
        return std::nullopt;
    }
    // Seconds 100 with 500000000 nanoseconds give 100.5.
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

fs::path sidecar_path(fs::path const& thumbnail_path)
{
    auto out = thumbnail_path;
    out.replace_extension("json");
    return out;
}

std::string metadata_text(ThumbnailCacheMetadata const& metadata)
{
    auto copy = metadata;
    // The JSON text needs valid UTF-8, and the validity check applies the same replacement to its
    // side; changing only one of the two would make such paths miss the cache every time.
    copy.source_value = url::utf8_lossy(metadata.source_value);
    return json::to_text(copy, json::Style::Pretty);
}

bool valid_thumbnail_cache(fs::path const& thumbnail_path, std::string_view source_value, struct stat const& source)
{
    // The temporary sidecar path lives until the call returns, so its c_str() stays valid
    // throughout.
    return valid_thumbnail_cache_files(
        thumbnail_path.c_str(), sidecar_path(thumbnail_path).c_str(), source_value, source);
}

bool valid_thumbnail_cache_files(char const* thumbnail_file,
                                 char const* sidecar_file,
                                 std::string_view source_value,
                                 struct stat const& source)
{
    // Links followed, as a picture is shown through them.
    struct stat picture{};
    if (::stat(thumbnail_file, &picture) != 0 || !S_ISREG(picture.st_mode))
    {
        return false;
    }
    // The sidecar lies in our own cache folder: read at once, a missing one fails the read.
    int failed = 0;
    auto const text = repository::fs_utils::read_whole_file(sidecar_file, failed);
    if (!text)
    {
        return false;
    }
    auto const metadata = json::read_text<ThumbnailCacheMetadata>(*text);
    if (!metadata || metadata->cache_version != CacheVersion ||
        metadata->source_value != url::utf8_lossy(source_value))
    {
        return false;
    }
    // An absent size in the sidecar compares unequal to any number, so such a sidecar never
    // validates.
    if (metadata->source_file_size != static_cast<std::uint64_t>(source.st_size))
    {
        return false;
    }
    auto const now = source_modified_at(source);
    if (!now || !metadata->source_modified_at)
    {
        // Reached when at least one time is unknown: true if both are, false if only one is.
        return !now && !metadata->source_modified_at;
    }
    // The bound is strict: a stored 100.0 matches 100.9 but not 101.0.
    return std::fabs(*metadata->source_modified_at - *now) < 1.0;
}

std::string failure_key(std::string_view base_name,
                        std::string_view source_path,
                        std::uint64_t source_size,
                        std::optional<double> modified_at)
{
    // The path may hold "|", so its length goes first: no two inputs share a key.
    std::string key(base_name);
    // Base name "n", path "a|b", size 10 and no time give "n|3:a|b|10|-".
    key.append("|").append(std::to_string(source_path.size())).append(":").append(source_path);
    key.append("|").append(std::to_string(source_size)).append("|");
    if (modified_at)
    {
        char buffer[64];
        // Seventeen significant digits tell any two different doubles apart, so close modification
        // times keep separate keys.
        std::snprintf(buffer, sizeof buffer, "%.17g", *modified_at);
        key.append(buffer);
    }
    else
    {
        key.append("-");
    }
    return key;
}

Result<std::uint64_t> delete_cached_thumbnails_for_task(UserDataRoot const& root, uuid::Uuid const& id)
{
    auto folder = thumbnail_cache_dir(root);
    if (!folder)
    {
        return std::move(folder).error();
    }
    std::error_code error;
    if (!fs::is_directory(*folder, error))
    {
        return std::uint64_t{0};
    }
    // The prefix stops after the id, so it takes in both kinds, every size and cache version, and
    // the sidecars.
    auto const prefix = uuid::to_string(id) + "_";
    fs::directory_iterator it(*folder, error);
    if (error)
    {
        return io_failure(error);
    }
    // Paths are collected first and removed afterwards, because whether a running directory
    // iteration notices removals is unspecified.
    std::vector<fs::path> matching;
    for (; it != fs::directory_iterator(); it.increment(error))
    {
        if (error)
        {
            return io_failure(error);
        }
        auto const name = it->path().filename().string();
        if (state::is_valid_utf8(name) && ascii::to_lower(name).starts_with(prefix))
        {
            matching.push_back(it->path());
        }
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be checked here; otherwise a partial listing would pass as complete.
    if (error)
    {
        return io_failure(error);
    }
    std::uint64_t removed = 0;
    std::vector<std::string> failures;
    for (auto const& path : matching)
    {
        std::error_code removal;
        // A file that has vanished since the listing returns false with no error: it counts
        // neither as removed nor as a failure.
        if (fs::remove(path, removal))
        {
            ++removed;
        }
        else if (removal)
        {
            failures.push_back(url::utf8_lossy(path.string()) + "：" + state::display_error(removal));
        }
    }
    if (!failures.empty())
    {
        std::string text = "删除缩略图缓存失败：";
        for (std::size_t i = 0; i < failures.size(); ++i)
        {
            text.append(i == 0 ? "" : "；").append(failures[i]);
        }
        return make_error(ErrorKind::Io, std::move(text));
    }
    return removed;
}

} // namespace thumbnail
