/*
 * Loads and saves the SRT subtitle that belongs to a video record. Both commands prefer the path
 * recorded on the video, if it passes the folder check, and otherwise use the video's own name
 * with an srt extension. Saving spans the subtitle file, the working document and the stored
 * state: each file change is opened as a transaction, committed once the state is persisted and
 * rolled back if a later step fails.
 */
#include "commands/srt_subtitles.hpp"

#include "commands/record_edit.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/url.hpp"
#include "base/uuid.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "state/text.hpp"

namespace commands::transcript
{

namespace
{

namespace fs = std::filesystem;

constexpr std::string_view SaveAction = "保存 SRT 字幕";
constexpr std::string_view SrtPathKey = hidden_keys::SensevoiceSrtPath;

// An id that is not a valid UUID gives null, the same as an unknown one. The pointer refers into
// the given state and is valid as long as that state is.
state::VideoItem* find_video(state::AppState& state, std::string_view id)
{
    auto const parsed = uuid::parse(id);
    if (!parsed)
    {
        return nullptr;
    }
    return state::find_video(state, *parsed);
}

// Resolves links and ".." segments. A path that does not exist or cannot be read gives an empty
// path, which callers must test for.
fs::path canonical_or_empty(fs::path const& path)
{
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    return ec ? fs::path() : out;
}

// The subtitle recognition recorded, when it is a plain file whose real folder is the video's or the
// library's material folder; a stale, linked or foreign path is ignored.
std::optional<fs::path> recorded_subtitle_path(state::AppState const& state,
                                               state::VideoItem const& video,
                                               fs::path const& video_path)
{
    auto const recorded = repository::relink::video_extra_field(video, SrtPathKey);
    if (!recorded || state::is_blank(*recorded))
    {
        return std::nullopt;
    }
    fs::path const path = repository::relink::normalize_local_path_input(*recorded);
    std::error_code ec;
    // symlink_status does not follow links, so a link to a valid subtitle has type symlink and is
    // refused here.
    if (!path.is_absolute() || fs::symlink_status(path, ec).type() != fs::file_type::regular)
    {
        return std::nullopt;
    }
    // The parent is resolved as well, so a linked folder is judged by where it really lies.
    fs::path const folder = canonical_or_empty(path.parent_path());
    if (folder.empty())
    {
        return std::nullopt;
    }
    // The second slot stays empty when no library is open and then matches nothing.
    std::array<fs::path, 2> allowed{canonical_or_empty(video_path.parent_path()), fs::path()};
    if (state.active_library)
    {
        allowed[1] = canonical_or_empty(fs::path(state.active_library->root_path) /
                                        std::string(repository::relink::MaterialFolderName));
    }
    // The folder must be equal, not merely contained: for a video in /v, /v/a.srt is accepted and
    // /v/sub/a.srt is not.
    bool const inside = std::any_of(allowed.begin(), allowed.end(), [&](fs::path const& f) { return !f.empty() && f == folder; });
    return inside ? std::optional<fs::path>(path) : std::nullopt;
}

// The literal true marks the subtitle as present; the load path returns false there when it finds
// no regular file.
SrtSubtitleSnapshot snapshot(std::string_view id, fs::path const& path, std::string text, srt::SrtDocument document)
{
    return SrtSubtitleSnapshot{
        std::string(id), url::utf8_lossy(path.native()), true, std::move(text), std::move(document)};
}

} // namespace

// A recorded path that is missing or refused is no error; the lookup falls through to the
// same-stem path, and an error can come only from there.
Result<fs::path> record_subtitle_path(state::AppState const& state, state::VideoItem const& video, fs::path const& video_path)
{
    if (auto recorded = recorded_subtitle_path(state, video, video_path))
    {
        return *recorded;
    }
    return srt::secure_same_stem_srt_path(video_path);
}

Result<SrtSubtitleSnapshot> load_srt_subtitle(CommandHost const& host, std::string_view video_id)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto const& state = locked->state;
    auto* video = find_video(locked->state, video_id);
    if (video == nullptr)
    {
        return make_error(ErrorKind::NotFound, "没有找到要读取字幕的视频记录");
    }
    if (!state.active_library)
    {
        return make_error(ErrorKind::NotFound, "请先打开视频库");
    }
    auto const video_path = repository::relink::resolve_video_item_path(*video, fs::path(state.active_library->root_path));
    if (!video_path)
    {
        return make_error(ErrorKind::NotFound, "本地视频不存在，自动重连未找到匹配文件：" + video->file_name);
    }
    auto found = record_subtitle_path(state, *video, *video_path);
    if (!found)
    {
        return found.error();
    }
    fs::path const path = *found;
    std::error_code ec;
    // A video without subtitles is a normal answer: the path is still returned, with empty text
    // and an empty document. A link in that place counts as absent too.
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular)
    {
        return SrtSubtitleSnapshot{std::string(video_id), url::utf8_lossy(path.native()), false, "", {}};
    }
    auto text = srt::read_srt_text_bounded(path);
    if (!text)
    {
        return text.error();
    }
    auto document = srt::SrtDocument::parse(*text);
    if (!document)
    {
        return document.error();
    }
    // The text is the file's own as read, whereas saving returns the text rendered from the parsed
    // document.
    return snapshot(video_id, path, std::move(text).value(), std::move(document).value());
}

Result<SrtSubtitleSnapshot> save_srt_subtitle(CommandHost const& host, std::string_view video_id, std::string_view srt_text)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    if (auto allowed = record_edit::guard_editable(state, SaveAction); !allowed)
    {
        return allowed.error();
    }
    // Parsed and checked for cues before any file is touched, so bad or empty input leaves the
    // existing subtitle in place.
    auto document = srt::SrtDocument::parse(srt_text);
    if (!document)
    {
        return document.error();
    }
    if (document->cues.empty())
    {
        return make_error(ErrorKind::Invalid, "SRT 字幕至少需要一条非空字幕");
    }
    auto video_text = resolve_video_for_action(state, video_id);
    if (!video_text)
    {
        return video_text.error();
    }
    fs::path const video_path(*video_text);
    // The default target: /v/clip.mp4 gives /v/clip.srt. An accepted recorded path replaces it
    // below.
    fs::path path = video_path;
    path.replace_extension("srt");
    if (auto* video = find_video(state, video_id))
    {
        if (auto recorded = recorded_subtitle_path(state, *video, video_path))
        {
            path = *recorded;
        }
    }
    // A full copy taken before the recognition result is applied; it is what the stored state is
    // restored from if persisting fails.
    state::AppState const before = state;
    // From here on, every failing exit has to roll the subtitle back, and once the working
    // transaction is open, that one as well.
    auto subtitle = srt::begin_srt_file_transaction(path, *document);
    if (!subtitle)
    {
        return subtitle.error();
    }
    auto const id = uuid::parse(video_id);
    auto working = record_edit::begin_working_document_state_transaction(state, *id);
    if (!working)
    {
        (void)subtitle->rollback();
        return working.error();
    }
    // Rendered now because the document is moved into the snapshot on success.
    std::string written = document->to_srt_text();
    if (auto applied = record_edit::apply_srt_result_to_state(state, *id, path); !applied)
    {
        (void)subtitle->rollback();
        // The transaction can be absent even when beginning it succeeded, so its content is tested
        // before each use. Rollback errors are dropped on this path and the original error is
        // returned.
        if (*working)
        {
            (void)(*working)->rollback();
        }
        return applied.error();
    }
    auto persisted = record_edit::persist_repository_and_app_state(*host.store, state);
    if (persisted)
    {
        // Committed only after the state has been persisted, since until then both files may still
        // have to go back.
        subtitle->commit();
        if (*working)
        {
            (*working)->commit();
        }
        return snapshot(video_id, path, std::move(written), std::move(document).value());
    }
    // All three restores are attempted even if an earlier one fails. For the two files the first
    // failure message is kept: if both fail, the subtitle's is reported.
    std::optional<std::string> file_rollback;
    if (auto rolled = subtitle->rollback(); !rolled)
    {
        file_rollback = rolled.error().message;
    }
    if (*working)
    {
        if (auto rolled = (*working)->rollback(); !rolled && !file_rollback)
        {
            file_rollback = rolled.error().message;
        }
    }
    auto const state_rollback = record_edit::restore_repository_and_app_state(*host.store, before);
    // The error keeps the kind of the persist failure, with any rollback failures passed along for
    // its message. The views point into the local strings above, which outlive the call.
    return make_error(persisted.error().kind,
                      record_edit::transaction_failure_message(persisted.error().message,
                                                                   file_rollback ? std::optional<std::string_view>(*file_rollback) : std::nullopt,
                                                                   state_rollback ? std::optional<std::string_view>(*state_rollback) : std::nullopt));
}

} // namespace commands::transcript
