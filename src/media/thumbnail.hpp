#pragma once

// The thumbnail cache: small JPEG copies of covers and first frames at the sizes the interface asks for,
// in the folder cache/Thumbnails of the user-data root, each with a JSON sidecar that says which source
// (path, size, modification time) it was made from. The folder also holds the subfolders of the
// timeline frames ("timeline") and of the attachment previews ("attachment-previews"), which the
// removal and clearing here leave alone.
//
// Names: "{id}_{kind}_v4_{w}x{h}.jpg" and ".json" beside it; {id} is the record's UUID in lower case,
// {kind} "cover" or "firstframe", w and h clamped to 1..1024.
//
// Threading: any thread; no lock is taken. Two writers of the same thumbnail both write complete files
// (temporary file, rename), so a reader never sees half a JPEG or sidecar.
// Errors: complete sentences; file-system failures as their display text.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "json/record.hpp"

namespace thumbnail
{

inline constexpr std::uint8_t CacheVersion = 4;
inline constexpr std::uint32_t MaxDimension = 1024;
inline constexpr std::string_view TimelineFolderName = "timeline";
inline constexpr std::string_view AttachmentPreviewFolderName = "attachment-previews";
inline constexpr std::string_view InvalidIdText = "缩略图任务 ID 无效";
inline constexpr std::string_view InvalidKindText = "缩略图类型无效";

// Where the user-data root is; asked at every call, so a moved root takes effect at once.
using UserDataRoot = std::function<Result<std::filesystem::path>()>;

// cache/Thumbnails under the root, created with its missing parents.
[[nodiscard]] Result<std::filesystem::path> thumbnail_cache_dir(UserDataRoot const& root);
// Creates that folder, given as the path it has under a root, with its missing parents.
[[nodiscard]] Result<void> create_thumbnail_cache_dir(std::filesystem::path const& folder);

// 0 becomes 1, above 1024 becomes 1024.
[[nodiscard]] std::uint32_t clamp_dimension(std::uint32_t value) noexcept;

// "{id}_{kind}_v4_{w}x{h}". Failures: InvalidIdText (not a UUID after trimming), InvalidKindText (not
// "cover", "postCover", "firstframe" or "videoFirstFrame" after trimming; letter case counts).
[[nodiscard]] Result<std::string>
thumbnail_cache_base_name(std::string_view id, std::string_view kind, std::uint32_t width, std::uint32_t height);

// Modification time in seconds since the epoch with its fraction; none before the epoch.
[[nodiscard]] std::optional<double> source_modified_at(struct stat const& info) noexcept;

// What a thumbnail was made from; the sidecar's content.
struct ThumbnailCacheMetadata
{
    std::uint8_t cache_version = CacheVersion;
    std::string source_value;
    std::optional<double> source_modified_at;
    std::optional<std::uint64_t> source_file_size;

    friend bool operator==(ThumbnailCacheMetadata const&, ThumbnailCacheMetadata const&) = default;
};

// The sidecar of a thumbnail: the same path with the extension "json".
[[nodiscard]] std::filesystem::path sidecar_path(std::filesystem::path const& thumbnail_path);

// The pretty sidecar text (two spaces, no final newline).
[[nodiscard]] std::string metadata_text(ThumbnailCacheMetadata const& metadata);

// Whether the thumbnail at `thumbnail_path` was made from this source as it is now: an existing regular
// file whose sidecar reads, has version 4, the same source text (invalid UTF-8 replaced), the same size
// and a modification time less than a second apart (or both unknown).
[[nodiscard]] bool valid_thumbnail_cache(std::filesystem::path const& thumbnail_path,
                                         std::string_view source_value,
                                         struct stat const& source);
// The same with the thumbnail and its sidecar given as their paths' texts (no path object is made).
[[nodiscard]] bool valid_thumbnail_cache_files(char const* thumbnail_file,
                                               char const* sidecar_file,
                                               std::string_view source_value,
                                               struct stat const& source);

// The failure memory's key: equal inputs give equal keys, different inputs different keys.
[[nodiscard]] std::string failure_key(std::string_view base_name,
                                      std::string_view source_path,
                                      std::uint64_t source_size,
                                      std::optional<double> modified_at);

// Removes every file of the cache folder (not of its subfolders) whose name starts with the record's id
// and "_". Returns how many went. Failure: a listing error's text, or "删除缩略图缓存失败：" followed
// by "{path}：{error}" for each file that stayed, joined by "；" (the others are gone).
[[nodiscard]] Result<std::uint64_t> delete_cached_thumbnails_for_task(UserDataRoot const& root,
                                                                      uuid::Uuid const& id);

} // namespace thumbnail

template <>
struct json::RecordTraits<thumbnail::ThumbnailCacheMetadata>
{
    using T = thumbnail::ThumbnailCacheMetadata;
    static constexpr std::string_view name = "ThumbnailCacheMetadata";
    static constexpr auto fields =
        std::make_tuple(json::field("cacheVersion", &T::cache_version, json::Presence::Required),
                        json::field("sourceValue", &T::source_value, json::Presence::Required),
                        json::field("sourceModifiedAt", &T::source_modified_at),
                        json::field("sourceFileSize", &T::source_file_size));
    static T make_default() { return T{}; }
};
