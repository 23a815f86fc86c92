/*
 * Builds the text of a self-contained library file for a chosen set of videos, with pictures
 * carried inline as base64. The work is done on a copy of the caller's state: private state is
 * scrubbed, unselected videos and unrelated tasks are dropped, and the rest becomes a package
 * whose database is then trimmed by the options. Pictures are gathered next, each passing a check
 * of name, size and leading bytes before it is encoded. Only then are stored paths made
 * package-local, because the picture lookup needs them as they were. A picture that cannot be used
 * is left out without failing the export; errors come from the state or from a selection that
 * matches nothing.
 */
#include "repository/export_portable.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <system_error>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "media/image_codec.hpp"
#include "repository/export.hpp"
#include "repository/export_images.hpp"
#include "repository/fs_utils.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/task_match.hpp"
#include "state/library_database.hpp"
#include "state/text.hpp"
#include "state/time_text.hpp"

namespace repository::export_
{

namespace
{

namespace fs = std::filesystem;

// The same six names that normalized_database_image_extension can return, so an extension accepted
// here keeps its name in the asset.
constexpr std::array<std::string_view, 6> EmbeddableExtensions = {"jpg", "jpeg", "png", "gif", "webp", "heic"};

// Gives "jpg" for "Cover.JPG" and an empty string for a name without an extension. A name like
// ".png" also gives an empty string, since std::filesystem treats it as a stem.
[[nodiscard]] std::string lower_extension(fs::path const& path)
{
    std::string extension = path.extension().string();
    if (!extension.empty() && extension.front() == '.')
    {
        extension.erase(0, 1);
    }
    return ascii::to_lower(extension);
}

// The picture formats a library file may carry, told by their first bytes.
[[nodiscard]] bool starts_like_image(std::string_view head)
{
    // substr shortens the view when the head is shorter than the prefix, so a very short file
    // compares unequal instead of reading past its end.
    auto const starts = [&](std::string_view prefix) { return head.substr(0, prefix.size()) == prefix; };
    if (starts("\xFF\xD8\xFF") || starts("\x89PNG\r\n\x1A\n") || starts("GIF87a") || starts("GIF89a"))
    {
        return true;
    }
    // The length test comes first because substr(8, 4) throws when fewer than 8 bytes are there.
    // Bytes 4 to 7 of a RIFF file hold its length, which differs per file, so they are skipped.
    if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP")
    {
        return true;
    }
    // An ISO media file starts with a 4-byte box size, then "ftyp", then its major brand at bytes
    // 8 to 11. Video files share this layout, so the brand decides; compatible brands listed later
    // in the box are not looked at.
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp")
    {
        static constexpr std::array<std::string_view, 7> Brands = {"heic", "heix", "hevc", "heim", "heis", "mif1", "msf1"};
        return std::find(Brands.begin(), Brands.end(), head.substr(8, 4)) != Brands.end();
    }
    return false;
}

// Expects a lower-case extension without its dot. "jpg" and "jpeg" have no branch of their own and
// take the final return.
[[nodiscard]] std::string_view mime_for_extension(std::string_view extension)
{
    if (extension == "png")
    {
        return "image/png";
    }
    if (extension == "gif")
    {
        return "image/gif";
    }
    if (extension == "webp")
    {
        return "image/webp";
    }
    if (extension == "heic")
    {
        return "image/heic";
    }
    return "image/jpeg";
}

// A failed read, an empty file and a file over MaxEmbeddedImageBytes all give the same empty
// result, so the caller just leaves the picture out.
[[nodiscard]] std::optional<std::string> read_small_file(fs::path const& path)
{
    int failed = 0;
    auto read = fs_utils::read_whole_file(path, failed, MaxEmbeddedImageBytes);
    if (!read)
    {
        return std::nullopt;
    }
    std::string bytes = std::move(*read);
    // Size is tested again on the bytes actually read, since the file can change after
    // is_embeddable_image_file measured it.
    if (bytes.empty() || bytes.size() > MaxEmbeddedImageBytes)
    {
        return std::nullopt;
    }
    return bytes;
}

// With the error_code overload a path that cannot be queried counts as not existing instead of
// throwing out of the export.
[[nodiscard]] bool is_existing_regular_file(fs::path const& path)
{
    std::error_code error;
    return !path.empty() && fs::is_regular_file(path, error);
}

[[nodiscard]] bool selected(std::set<uuid::Uuid> const& ids, uuid::Uuid const& id)
{
    return ids.contains(id);
}

void drop_speech_text(state::TaskList& tasks)
{
    for (auto& task : tasks)
    {
        task.transcript_text.reset();
    }
}

// Steps 10 and 11 of the export: the pictures, read while the paths still name the files.
void embed_task_covers(state::MacDatabasePackage& package,
                       fs::path const& root,
                       state::DatabaseImageExportMode mode)
{
    // Both lists feed one map keyed by task id. The first usable picture for an id wins, and the
    // live history comes first; if its entry gave no picture, a deleted entry with the same id
    // still gets its try.
    for (auto const* list : {&package.state.download_task_history, &package.state.deleted_task_history})
    {
        for (auto const& task : *list)
        {
            std::string const key = uuid::to_string(task.id);
            if (package.cover_assets_by_task_id.contains(key))
            {
                continue;
            }
            std::optional<fs::path> source;
            // A web address is never fetched here; such a task goes straight to the relative path
            // below.
            if (task.post_cover_url && !state::is_blank(*task.post_cover_url) &&
                !task.post_cover_url->starts_with("http://") && !task.post_cover_url->starts_with("https://"))
            {
                fs::path const local = relink::normalize_local_path_input(*task.post_cover_url);
                if (is_existing_regular_file(local))
                {
                    source = local;
                }
            }
            if (!source)
            {
                // Second chance when the cover field is blank, a web address or names a file that
                // is gone: the hidden relative path is resolved against the library root, so
                // "封面图/a.jpg" is looked for inside the library folder.
                if (auto relative = relink::task_path_field(task, RelativeCoverPathKey))
                {
                    if (auto joined = relink::portable_relative_path(root, *relative); joined && is_existing_regular_file(*joined))
                    {
                        source = *joined;
                    }
                }
            }
            if (!source)
            {
                continue;
            }
            if (auto asset = database_image_asset(*source, mode))
            {
                package.cover_assets_by_task_id.emplace(key, std::move(*asset));
            }
        }
    }
}

void embed_first_frames(state::MacDatabasePackage& package, fs::path const& root, state::DatabaseImageExportMode mode)
{
    for (auto const& video : std::as_const(package.state.videos))
    {
        if (!video.video_first_frame_path || state::is_blank(*video.video_first_frame_path))
        {
            continue;
        }
        fs::path path{*video.video_first_frame_path};
        // A relative first-frame path is stored against the library root, so it must be joined to
        // it; otherwise it would be looked up in the process's working directory.
        if (path.is_relative())
        {
            path = root / path;
        }
        if (!is_existing_regular_file(path))
        {
            continue;
        }
        if (auto asset = database_image_asset(path, mode))
        {
            package.first_frame_assets_by_video_id.emplace(uuid::to_string(video.id), std::move(*asset));
        }
    }
}

} // namespace

// Runs the cheap tests first and opens the file last. Name and content must each look like a
// picture but need not agree: a PNG named "a.jpg" passes.
bool is_embeddable_image_file(fs::path const& path)
{
    std::string const extension = lower_extension(path);
    // A picture without an extension is carried too (as "jpg"): its content has to show it is one.
    if (!extension.empty() &&
        std::find(EmbeddableExtensions.begin(), EmbeddableExtensions.end(), extension) == EmbeddableExtensions.end())
    {
        return false;
    }
    std::error_code error;
    if (!fs::is_regular_file(path, error))
    {
        return false;
    }
    auto const size = fs::file_size(path, error);
    // On failure file_size returns the largest possible value, so the error is tested along with
    // the limits: empty files are refused, and a file of exactly MaxEmbeddedImageBytes is still
    // accepted.
    if (error || size == 0 || size > MaxEmbeddedImageBytes)
    {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::array<char, 16> head{};
    in.read(head.data(), head.size());
    // A file under 16 bytes makes the read fail, yet gcount still tells how many bytes arrived;
    // the view covers just those and not the zero padding of the array.
    return starts_like_image(std::string_view(head.data(), static_cast<std::size_t>(in.gcount())));
}

// Original mode carries the file's bytes unchanged; the other non-None mode carries a newly
// encoded JPEG. An empty result means that the picture is left out.
std::optional<state::DatabaseCoverAsset> database_image_asset(fs::path const& path, state::DatabaseImageExportMode mode)
{
    if (mode == state::DatabaseImageExportMode::None || !is_embeddable_image_file(path))
    {
        return std::nullopt;
    }
    state::DatabaseCoverAsset asset;
    if (mode == state::DatabaseImageExportMode::Original)
    {
        auto bytes = read_small_file(path);
        if (!bytes)
        {
            return std::nullopt;
        }
        // The type comes from the name, not from the content: "PNG" becomes "png" with
        // "image/png", and an empty extension, with no MIME type to go by, becomes "jpg".
        asset.file_extension = ascii::to_lower(normalized_database_image_extension(lower_extension(path), ""));
        asset.mime_type = std::string(mime_for_extension(asset.file_extension));
        asset.base64_data = base64::encode(*bytes);
        return asset;
    }
    // HEIC pictures are carried only as they are: a compressed copy is never made of them. The image
    // library picks its decoder by the extension, so a file without one gives no compressed copy.
    if (lower_extension(path) == "heic" || lower_extension(path).empty())
    {
        return std::nullopt;
    }
    image_codec::EncodeOptions encode;
    encode.box_width = CompressedImageBox;
    encode.box_height = CompressedImageBox;
    encode.encoding = image_codec::Encoding::Jpeg;
    encode.jpeg_quality = CompressedImageQuality;
    image_codec::Limits limits;
    limits.max_bytes = MaxEmbeddedImageBytes;
    auto encoded = image_codec::thumbnail(path, encode, limits);
    // A picture that cannot be decoded is left out; there is no fallback to its original bytes,
    // which would break the chosen mode.
    if (!encoded || encoded.value().bytes.empty())
    {
        return std::nullopt;
    }
    // Whatever the source format was, the bytes are JPEG now, so the source's extension must not
    // be carried over.
    asset.file_extension = "jpg";
    asset.mime_type = "image/jpeg";
    asset.base64_data = base64::encode(encoded.value().bytes);
    return asset;
}

// Ids may repeat, and ids without a video are ignored as long as at least one other matches. The
// caller's state is not changed.
Result<std::string> library_database_text_for_ids_with_options(state::AppState const& state,
                                                               std::vector<uuid::Uuid> const& ids,
                                                               state::MovunaSelectionExportOptions const& options,
                                                               state::Clock const& clock)
{
    if (is_v21_candidate_state(state))
    {
        return make_error(ErrorKind::Invalid, std::string(V21CandidateExportRefusedText));
    }
    if (!state.active_library)
    {
        return make_error(ErrorKind::Invalid, std::string(NoOpenLibraryText));
    }
    fs::path const root{state.active_library->root_path};
    std::string const library_name = state.active_library->display_name;
    std::set<uuid::Uuid> const wanted(ids.begin(), ids.end());

    state::AppState copy = state;
    scrub_export_private_state(copy);
    std::size_t const library_count = copy.videos.size();
    erase_if(copy.videos, [&](state::VideoItem const& video) { return !selected(wanted, video.id); });
    // Equal counts mean that the selection removed nothing: with 3 videos and all 3 selected,
    // tasks are kept even if they match no video. An empty library also counts as whole (0 equals
    // 0), so it exports instead of giving the no-match error.
    bool const whole_library = copy.videos.size() == library_count;
    if (!whole_library)
    {
        if (copy.videos.empty())
        {
            return make_error(ErrorKind::Invalid, std::string(NoMatchingRecordsText));
        }
        // Facts are worked out once per video, because each task below may be compared with all of
        // them.
        std::vector<task_match::VideoFacts> facts;
        facts.reserve(copy.videos.size());
        for (auto const& video : std::as_const(copy.videos))
        {
            facts.push_back(task_match::video_facts(video));
        }
        // A task stays when it matches at least one selected video.
        auto const belongs = [&](state::DownloadTaskSnapshot const& task)
        {
            auto const task_facts = task_match::task_facts(task);
            return std::any_of(facts.begin(), facts.end(), [&](auto const& video)
                               { return task_match::task_matches_video_for_cover(task_facts, video); });
        };
        erase_if(copy.download_task_history, [&](auto const& task) { return !belongs(task); });
        erase_if(copy.deleted_task_history, [&](auto const& task) { return !belongs(task); });
    }

    state::MacDatabasePackage package;
    package.state = state::LibraryDatabase::from(std::move(copy), clock);
    auto& database = package.state;
    for (auto& video : database.videos)
    {
        if (!options.include_speech_transcripts)
        {
            video.transcript_text.reset();
        }
        if (!options.include_ocr_transcripts)
        {
            // OCR text sits in a field and in two custom values; all three have to go, or the text
            // would still be in the file.
            video.ocr_text.reset();
            video.custom_field_values.erase(hidden_keys::OcrSubtitleText);
            video.custom_field_values.erase(hidden_keys::OcrTranscriptRichHtml);
        }
        // The file carries the bodies themselves, never a reference to a sidecar of this machine.
        video.custom_field_values.erase(hidden_keys::WorkingDocumentSidecarPath);
        video.extra_fields.erase(hidden_keys::WorkingDocumentSidecarPath);
        if (!options.include_creative_transcripts)
        {
            std::erase_if(video.custom_field_values, [](auto const& entry)
                          { return entry.first.starts_with(hidden_keys::CreativeTranscriptFamilyPrefix); });
            video.custom_field_values.erase(hidden_keys::SelectedCreativeTranscriptIndex);
        }
    }
    // Tasks hold their own copy of the speech text, so clearing the videos alone would not honour
    // the option.
    if (!options.include_speech_transcripts)
    {
        drop_speech_text(database.download_task_history);
        drop_speech_text(database.deleted_task_history);
    }
    embed_task_covers(package, root, options.cover_mode);
    embed_first_frames(package, root, options.first_frame_mode);
    prepare_library_package_paths(database, root);
    // Cleared after the covers were gathered, so covers found through these tasks stay in the
    // package's cover map even when the tasks themselves do not.
    if (!options.include_task_center_history)
    {
        database.download_task_history.clear();
        database.deleted_task_history.clear();
        database.task_center_archived_records.clear();
    }
    database.runtime_logs.clear();

    package.format_version = std::max<std::uint32_t>(1, database.package_format_version);
    package.app_version = database.package_app_version;
    package.database_name = state::is_blank(database.settings.database_display_name)
                                ? library_name
                                : database.settings.database_display_name;
    package.exported_at = state::now_text(clock);
    package.package_purpose = std::string(state::PortableExportPurpose);
    package.embedded_content.speech_transcripts = options.include_speech_transcripts;
    package.embedded_content.ocr_transcripts = options.include_ocr_transcripts;
    package.embedded_content.creative_transcripts = options.include_creative_transcripts;
    package.embedded_content.task_center_history = options.include_task_center_history;
    package.embedded_content.cover_images = options.cover_mode;
    package.embedded_content.first_frame_images = options.first_frame_mode;
    package.embedded_content.video_files = false;
    package.extra_fields = database.package_extra_fields;
    // The embedded_content values repeat the options, not the outcome: a cover mode can be set
    // although no picture was found.
    return sanitized_export_package_text(package);
}

// Selecting all ids takes the whole-library way above, so unmatched tasks are not filtered out and
// an empty library still gives a text. What else is included follows the default options.
Result<std::string> portable_library_database_copy_text(state::AppState const& state, state::Clock const& clock)
{
    std::vector<uuid::Uuid> ids;
    ids.reserve(state.videos.size());
    for (auto const& video : std::as_const(state.videos))
    {
        ids.push_back(video.id);
    }
    return library_database_text_for_ids_with_options(state, ids, state::MovunaSelectionExportOptions{}, clock);
}

} // namespace repository::export_
