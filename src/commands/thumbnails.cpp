#include "commands/thumbnails.hpp"

#include <sys/stat.h>

#include <system_error>

#include "base/url.hpp"
#include "media/image_codec.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "repository/relink.hpp"
#include "repository/replaceable_write.hpp"
#include "state/error_text.hpp"

namespace fs = std::filesystem;

namespace commands::thumbnails
{

namespace
{

[[nodiscard]] Error refusal(std::string_view text, ErrorKind kind = ErrorKind::Invalid)
{
    return make_error(kind, std::string(text));
}

// A slot of the limiter, given back on every path.
class Slot
{
public:
    explicit Slot(movuna_backend::ThumbnailGenerationLimiter const& limiter) : limiter_(limiter)
    {
        limiter_.acquire();
    }
    Slot(Slot const&) = delete;
    Slot& operator=(Slot const&) = delete;
    ~Slot() { release(); }
    void release()
    {
        if (held_)
        {
            held_ = false;
            limiter_.release();
        }
    }

private:
    movuna_backend::ThumbnailGenerationLimiter const& limiter_;
    bool held_ = true;
};

[[nodiscard]] std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.string());
}

} // namespace

int jpeg_quality_for(std::uint32_t width, std::uint32_t height) noexcept
{
    return width == 240 && height == 320 ? 82 : 86;
}

Result<std::string> prepare_thumbnail_inner(fs::path const& source,
                                            struct stat const& info,
                                            int quality,
                                            std::uint32_t width,
                                            std::uint32_t height,
                                            fs::path const& target)
{
    auto encoded = image_codec::thumbnail(
        source, image_codec::EncodeOptions{width, height, image_codec::Encoding::Jpeg, quality});
    if (!encoded)
    {
        auto const& error = encoded.error();
        if (error.message == image_codec::TooLargeText)
        {
            return refusal(SourceTooLargeText);
        }
        if (error.kind == ErrorKind::NotFound)
        {
            return refusal(SourceMissingText, ErrorKind::NotFound);
        }
        return std::move(encoded).error();
    }
    ::thumbnail::ThumbnailCacheMetadata metadata;
    metadata.source_value = source.string();
    metadata.source_modified_at = ::thumbnail::source_modified_at(info);
    metadata.source_file_size = static_cast<std::uint64_t>(info.st_size);
    auto const sidecar = ::thumbnail::sidecar_path(target);
    // Both files replace their targets in one rename, so no reader sees half of either. A cache entry
    // need not survive a power cut, only never vouch for a damaged picture: the picture's content is
    // flushed before its rename, and the sidecar, renamed after it, is flushed not at all; a sidecar
    // that a power cut lost or emptied only makes the picture be made again. (The sidecar's own file
    // takes no revision: each is written whole from one generation, and equal requests write equal
    // text.)
    using repository::fs_utils::Durability;
    using repository::fs_utils::FileAccess;
    auto written = repository::fs_utils::atomic_write_bytes(target, encoded->bytes, FileAccess::Shared, Durability::Content);
    if (written)
    {
        written = repository::fs_utils::atomic_write_bytes(
            sidecar, ::thumbnail::metadata_text(metadata), FileAccess::Shared, Durability::None);
    }
    if (!written)
    {
        std::error_code ignored;
        fs::remove(target, ignored);
        fs::remove(sidecar, ignored);
        return std::move(written).error();
    }
    return path_text(target);
}

Result<std::string> prepare_thumbnail(Host const& host, PrepareRequest const& request)
{
    // An answer from the cache builds no path objects: their parsing and copies cost more than the
    // lookup's own file checks.
    auto const source_text = repository::relink::normalize_local_path_text(request.image_path);
    struct stat info{};
    // Only a regular file is a picture: a FIFO or device named like one would hold a slot for ever.
    if (source_text.empty() || ::stat(source_text.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        return refusal(SourceMissingText, ErrorKind::NotFound);
    }
    auto const width = ::thumbnail::clamp_dimension(request.pixel_width.value_or(DefaultDimension));
    auto const height = ::thumbnail::clamp_dimension(request.pixel_height.value_or(DefaultDimension));
    auto base = ::thumbnail::thumbnail_cache_base_name(
        request.task_id.value_or("unknown"), request.image_kind.value_or("image"), width, height);
    if (!base)
    {
        return std::move(base).error();
    }
    auto root = host.user_data_root();
    if (!root)
    {
        return std::move(root).error();
    }
    auto const folder = repository::paths::managed_thumbnail_cache_dir_text(*root);
    std::string stem;
    stem.reserve(folder.size() + base->size() + 1);
    stem.append(folder);
    repository::paths::append_path_name(stem, *base);
    auto const target = stem + ".jpg";
    auto const sidecar = stem + ".json";
    // A thumbnail there means its folder is there too: the folder is made only when the cache misses.
    if (::thumbnail::valid_thumbnail_cache_files(target.c_str(), sidecar.c_str(), source_text, info))
    {
        return url::utf8_lossy(target);
    }
    if (auto made = ::thumbnail::create_thumbnail_cache_dir(folder); !made)
    {
        return std::move(made).error();
    }
    if (request.cache_only)
    {
        return refusal(CacheMissText, ErrorKind::NotFound);
    }
    auto const quality = jpeg_quality_for(width, height);
    auto const key = ::thumbnail::failure_key(
        *base, source_text, static_cast<std::uint64_t>(info.st_size), ::thumbnail::source_modified_at(info));
    if (host.limiter.is_failure_cooling_down(key, FailureCooldown, *host.clock))
    {
        return refusal(CoolingDownText);
    }
    Slot slot(host.limiter);
    // Another request may have made it while this one waited.
    if (::thumbnail::valid_thumbnail_cache_files(target.c_str(), sidecar.c_str(), source_text, info))
    {
        return url::utf8_lossy(target);
    }
    auto made = prepare_thumbnail_inner(source_text, info, quality, width, height, target);
    slot.release();
    if (made)
    {
        host.limiter.mark_succeeded(key);
    }
    else
    {
        host.limiter.mark_failed(key, *host.clock);
    }
    return made;
}

Result<void> clear_thumbnail_cache(::thumbnail::UserDataRoot const& user_data_root)
{
    auto folder = ::thumbnail::thumbnail_cache_dir(user_data_root);
    if (!folder)
    {
        return std::move(folder).error();
    }
    std::error_code error;
    if (auto const status = fs::status(*folder, error); error || !fs::exists(status))
    {
        return {};
    }
    fs::directory_iterator it(*folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(error))
    {
        if (error)
        {
            break;
        }
        std::error_code kind_error;
        if (fs::is_regular_file(it->path(), kind_error))
        {
            files.push_back(it->path());
        }
    }
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    for (auto const& file : files)
    {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    return {};
}

} // namespace commands::thumbnails
