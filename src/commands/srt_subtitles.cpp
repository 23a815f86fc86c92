#include "commands/srt_subtitles.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "repository/fs_utils.hpp"
#include "repository/library_save.hpp"
#include "repository/relink.hpp"
#include "repository/task_match.hpp"
#include "repository/transcript.hpp"
#include "state/text.hpp"
#include "url.hpp"
#include "uuid.hpp"

namespace commands::transcript
{

namespace
{

namespace fs = std::filesystem;

constexpr std::string_view SaveAction = "保存 SRT 字幕";
constexpr std::string_view SrtPathKey = "__sensevoiceSrtPath";

std::optional<repository::library_save::ActiveLibrary> editable_view(state::AppState const& state)
{
    if (!state.active_library)
    {
        return std::nullopt;
    }
    auto const& library = *state.active_library;
    return repository::library_save::ActiveLibrary{
        library.display_name, library.root_path, library.database_path, library.status_text, library.read_only};
}

state::VideoItem* find_video(state::AppState& state, std::string_view id)
{
    auto const parsed = uuid::parse(id);
    if (!parsed)
    {
        return nullptr;
    }
    auto found = std::find_if(state.videos.begin(), state.videos.end(), [&](auto const& v) { return v.id == *parsed; });
    return found == state.videos.end() ? nullptr : &*found;
}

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
    if (!path.is_absolute() || fs::symlink_status(path, ec).type() != fs::file_type::regular)
    {
        return std::nullopt;
    }
    fs::path const folder = canonical_or_empty(path.parent_path());
    if (folder.empty())
    {
        return std::nullopt;
    }
    std::array<fs::path, 2> allowed{canonical_or_empty(video_path.parent_path()), fs::path()};
    if (state.active_library)
    {
        allowed[1] = canonical_or_empty(fs::path(state.active_library->root_path) /
                                        std::string(repository::relink::MaterialFolderName));
    }
    bool const inside = std::any_of(allowed.begin(), allowed.end(), [&](fs::path const& f) { return !f.empty() && f == folder; });
    return inside ? std::optional<fs::path>(path) : std::nullopt;
}

// The file's own identity before the save rewrites the record's document sidecar, so that a rollback
// after the library file was written puts the old sidecar (or its absence) back.
Result<std::optional<srt::TextFileTransaction>> begin_working_document_state_transaction(state::AppState const& state,
                                                                                         uuid::Uuid const& id)
{
    if (!state.active_library)
    {
        return std::optional<srt::TextFileTransaction>();
    }
    fs::path const sidecar =
        repository::transcript::working_document_sidecar_path(fs::path(state.active_library->root_path), id);
    std::error_code ec;
    if (fs::symlink_status(sidecar, ec).type() == fs::file_type::not_found)
    {
        // Nothing to keep: a rollback only removes what the save wrote.
        return std::optional<srt::TextFileTransaction>(std::in_place,
                                                       sidecar,
                                                       srt::sibling_transaction_path(sidecar, uuid::to_string(uuid::new_v4()), "bak"),
                                                       false);
    }
    auto current = repository::fs_utils::read_whole_file(sidecar);
    if (!current)
    {
        return make_error(ErrorKind::Io, "无法暂存原文稿状态：" + current.error().message);
    }
    auto staged = srt::begin_text_file_transaction(sidecar, *current);
    if (!staged)
    {
        return staged.error();
    }
    return std::optional<srt::TextFileTransaction>(std::move(staged).value());
}

// The record's transcript and transcript keys onto every task of the video.
void sync_transcript_edit_to_task_histories(state::AppState& state, state::VideoItem const& video)
{
    static constexpr std::array<std::string_view, 10> Keys{
        "__transcriptRichHTML", "__ocrTranscriptRichHTML", "__ocrSubtitleText", "__transcriptTextPath",
        "__ocrSubtitleTextPath", "__sensevoiceSrtPath", "__transcriptSource", "__transcriptStorageSchema",
        "__aiTranscriptComparisonOrder", "__aiTranscriptHiddenSystemDocuments"};
    auto const facts = repository::task_match::video_facts(video);
    for (auto* history : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto& task : *history)
        {
            if (!repository::task_match::task_matches_video_for_cover(repository::task_match::task_facts(task), facts))
            {
                continue;
            }
            task.transcript_text = video.transcript_text;
            for (auto const key : Keys)
            {
                if (auto const it = video.custom_field_values.find(key); it != video.custom_field_values.end())
                {
                    task.custom_field_values.insert_or_assign(std::string(key), it->second);
                }
                else if (auto const old = task.custom_field_values.find(key); old != task.custom_field_values.end())
                {
                    task.custom_field_values.erase(old);
                }
                task.extra_fields.erase(std::string(key));
            }
        }
    }
}

Result<void> apply_srt_result_to_state(state::AppState& state, std::string_view id, std::string const& srt_path)
{
    auto* video = find_video(state, id);
    if (video == nullptr)
    {
        return make_error(ErrorKind::NotFound, "没有找到要保存字幕的视频记录");
    }
    video->transcript_source = "srtSubtitle";
    video->custom_field_values.insert_or_assign(std::string(SrtPathKey), srt_path);
    video->custom_field_values.insert_or_assign("__transcriptSource", "srtSubtitle");
    video->custom_field_values.insert_or_assign("__transcriptStorageSchema",
                                                std::string(repository::transcript::CurrentStorageSchema));
    sync_transcript_edit_to_task_histories(state, *video);
    state.status_text = "SRT 字幕已保存";
    return {};
}

Result<void> persist_repository_and_app_state(CommandHost const& host, state::AppState& state)
{
    return host.store->save_library_and_state(state);
}

// Both files are written whatever the first gives; the failures joined with "；".
std::optional<std::string> restore_repository_and_app_state(CommandHost const& host, state::AppState const& before)
{
    state::AppState copy = before;
    auto restored = host.store->save_library_and_state(copy);
    if (restored)
    {
        return std::nullopt;
    }
    // The library file is written first and stops the pair when it fails: state.json is then still
    // owed, and whether it can be written tells which of the two failed.
    auto state_only = host.store->save_state(copy);
    if (state_only)
    {
        return "恢复视频库状态失败：" + restored.error().message;
    }
    return "恢复应用状态失败：" + state_only.error().message;
}

std::string transaction_failure_message(std::string const& error,
                                        std::optional<std::string> const& file_rollback,
                                        std::optional<std::string> const& state_rollback)
{
    std::string text = error;
    if (file_rollback)
    {
        text += "；文件回滚异常：" + *file_rollback;
    }
    if (state_rollback)
    {
        text += "；状态回滚异常：" + *state_rollback;
    }
    return text;
}

SrtSubtitleSnapshot snapshot(std::string_view id, fs::path const& path, std::string text, srt::SrtDocument document)
{
    return SrtSubtitleSnapshot{
        std::string(id), url::utf8_lossy(path.native()), true, std::move(text), std::move(document)};
}

} // namespace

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
    fs::path path;
    if (auto recorded = recorded_subtitle_path(state, *video, *video_path))
    {
        path = *recorded;
    }
    else
    {
        auto same_stem = srt::secure_same_stem_srt_path(*video_path);
        if (!same_stem)
        {
            return same_stem.error();
        }
        path = *same_stem;
    }
    std::error_code ec;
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
    if (auto allowed = repository::library_save::guard_editable_repository(
            state.open_mode == state::OpenModeStandaloneReadOnly, editable_view(state), SaveAction);
        !allowed)
    {
        return allowed.error();
    }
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
    fs::path path = video_path;
    path.replace_extension("srt");
    if (auto* video = find_video(state, video_id))
    {
        if (auto recorded = recorded_subtitle_path(state, *video, video_path))
        {
            path = *recorded;
        }
    }
    state::AppState const before = state;
    auto subtitle = srt::begin_srt_file_transaction(path, *document);
    if (!subtitle)
    {
        return subtitle.error();
    }
    auto const id = uuid::parse(video_id);
    auto working = begin_working_document_state_transaction(state, *id);
    if (!working)
    {
        (void)subtitle->rollback();
        return working.error();
    }
    std::string written = document->to_srt_text();
    std::string const path_text = url::utf8_lossy(path.native());
    if (auto applied = apply_srt_result_to_state(state, video_id, path_text); !applied)
    {
        (void)subtitle->rollback();
        if (*working)
        {
            (void)(*working)->rollback();
        }
        return applied.error();
    }
    auto persisted = persist_repository_and_app_state(host, state);
    if (persisted)
    {
        subtitle->commit();
        if (*working)
        {
            (*working)->commit();
        }
        return snapshot(video_id, path, std::move(written), std::move(document).value());
    }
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
    auto const state_rollback = restore_repository_and_app_state(host, before);
    return make_error(persisted.error().kind,
                      transaction_failure_message(persisted.error().message, file_rollback, state_rollback));
}

} // namespace commands::transcript
