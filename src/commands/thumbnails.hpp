#pragma once

// The thumbnail commands: "prepare_thumbnail" answers the path of a small JPEG of a cover or first frame
// at the size the interface asks for, from the cache or freshly made; "clear_thumbnail_cache" empties
// the cache folder (its subfolders stay).
//
// Generation is bounded by the backend's thumbnail limiter: at most its number of pictures are decoded
// at once, and a source whose generation failed less than 300 seconds ago is refused without decoding
// until it changes (path, size or modification time).
//
// Sources are outside input (any path a page sends): only a regular file (links followed) is read, and
// one above 64 MiB or 100 megapixels is refused before any pixel is decoded.
//
// Threading: any command thread; no state lock is taken; the limiter's lock only briefly.
// Errors: the sentences named below, the image library's text, or the cache folder's and the writes'
// texts. A failed generation leaves neither the JPEG nor its sidecar behind.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "media/thumbnail.hpp"
#include "state/movuna_backend.hpp"
#include "state/time_text.hpp"

namespace commands::thumbnails
{

inline constexpr std::string_view SourceMissingText = "thumbnail source missing";
inline constexpr std::string_view CacheMissText = "thumbnail cache miss";
inline constexpr std::string_view CoolingDownText = "缩略图生成刚刚失败，已暂停重复尝试";
inline constexpr std::string_view SourceTooLargeText = "缩略图源图片过大";
inline constexpr std::chrono::seconds FailureCooldown{300};
inline constexpr std::uint32_t DefaultDimension = 640;

struct Host
{
    ::thumbnail::UserDataRoot user_data_root;
    movuna_backend::ThumbnailGenerationLimiter limiter; // shared with every other handle of the backend
    state::Clock const* clock = &state::system_clock();
};

// The IPC arguments; `quality` is accepted and ignored (the size decides the quality).
struct PrepareRequest
{
    std::string image_path;
    std::uint8_t quality = 0;
    std::optional<std::string> task_id;    // absent: "unknown"
    std::optional<std::string> image_kind; // absent: "image"
    std::optional<std::uint32_t> pixel_width;
    std::optional<std::uint32_t> pixel_height;
    bool cache_only = false;
};

// 82 for 240 x 320, 86 for every other size.
[[nodiscard]] int jpeg_quality_for(std::uint32_t width, std::uint32_t height) noexcept;

[[nodiscard]] Result<std::string> prepare_thumbnail(Host const& host, PrepareRequest const& request);

// Makes the thumbnail of `source` (metadata `info`) at `target` and its sidecar; answers the target's
// path as text. Failures: SourceTooLargeText, SourceMissingText (the source vanished or stopped being
// a regular file), the image library's text, the writes' texts.
[[nodiscard]] Result<std::string> prepare_thumbnail_inner(std::filesystem::path const& source,
                                                          struct stat const& info,
                                                          int quality,
                                                          std::uint32_t width,
                                                          std::uint32_t height,
                                                          std::filesystem::path const& target);

// Removes every regular file of the cache folder; single failures are ignored.
[[nodiscard]] Result<void> clear_thumbnail_cache(::thumbnail::UserDataRoot const& user_data_root);

} // namespace commands::thumbnails

// These functions under the names the rest of the subsystem knows them by.
namespace commands::thumbnail
{
using commands::thumbnails::clear_thumbnail_cache;
using commands::thumbnails::prepare_thumbnail;
using commands::thumbnails::prepare_thumbnail_inner;
} // namespace commands::thumbnail
