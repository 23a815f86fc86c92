/*
 * Turns library files on disk into application state and back: a file can be viewed read-only,
 * copied into a folder and opened as a library, or have its records appended to the active
 * library; the user-data folder can be moved too. The commands share one pattern: take the state
 * lock, check the input, load, change a local copy of the state, and save it as the last step, so
 * an early return leaves the saved state as the previous save left it. Paths found inside an
 * incoming file are resolved against that file's own folder. During an append, the asset step
 * rewrites a record before its matching download task is rebuilt from it, so that order matters.
 */
#include "commands/library_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "commands/record_edit.hpp"
#include "downloader/metadata.hpp"
#include "repository/compatibility.hpp"
#include "repository/database.hpp"
#include "repository/export_images.hpp"
#include "repository/fs_utils.hpp"
#include "repository/import.hpp"
#include "repository/paths.hpp"
#include "repository/records.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/state_library.hpp"
#include "repository/task_match.hpp"
#include "repository/transcript.hpp"
#include "repository/v21_candidate.hpp"
#include "shell/lifecycle_backend.hpp"
#include "state/error_text.hpp"
#include "state/library_database.hpp"
#include "state/recent_libraries.hpp"
#include "state/runtime_log.hpp"
#include "state/text.hpp"
#include "state/video_normalize.hpp"

namespace commands::library_files
{

namespace fs = std::filesystem;
namespace rl = repository::relink;

namespace
{

// Names of hidden fields that hold text paths. Appending a record rewrites the first two to the
// copied files, while the third is just removed.
constexpr std::string_view TranscriptPathKey = hidden_keys::TranscriptTextPath;
constexpr std::string_view OcrPathKey = hidden_keys::OcrSubtitleTextPath;
constexpr std::string_view OcrSrtPathKey = hidden_keys::OcrTranscriptSrtPath;

// Native paths are raw bytes that need not be valid UTF-8, but state fields, messages and statuses
// hold text. If the conversion had to change bytes, the result no longer leads back to the file.
[[nodiscard]] std::string lossy(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

// Valid UTF-8 passes through the lossy conversion unchanged, so equality proves validity: "clip"
// gives true, while a name with a stray 0xFF byte comes back different and gives false. The empty
// string counts as valid.
[[nodiscard]] bool is_utf8(std::string const& bytes)
{
    return url::utf8_lossy(bytes) == bytes;
}

// The error-code overload makes a missing file or an unreadable folder count as "no" instead of
// throwing. Links are followed, so a link to a regular file passes.
[[nodiscard]] bool regular_file_at(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// "Films.MVLB" gives "mvlb". A name without an extension gives an empty string, and so does a dot
// file such as ".json", whose whole name is its stem.
[[nodiscard]] std::string lower_extension(fs::path const& path)
{
    std::string ext = path.extension().native();
    if (!ext.empty())
    {
        ext.erase(0, 1);
    }
    return ascii::to_lower(ext);
}

// The records a library file stands for: its own, else one per download task with a downloaded video.
[[nodiscard]] state::VideoList records_of(state::LibraryDatabase& database)
{
    // The tasks are a fallback for an empty video list, not an addition to it: a file with one
    // video and five tasks yields one record.
    if (!database.videos.empty())
    {
        // This empties the caller's list, so whatever needs database.videos has to run before this
        // call. The task history is just read here, because both callers move it out themselves
        // afterwards.
        return std::move(database.videos);
    }
    state::VideoList records;
    for (auto const& task : std::as_const(database.download_task_history))
    {
        if (auto video = repository::records::video_from_download_task(task))
        {
            records.push_back(std::move(*video));
        }
    }
    return records;
}

// The same key can sit in the typed values, in the unknown fields, or in both. Both maps are
// cleared, otherwise a value left in one of them would survive the removal.
void remove_hidden_key(state::TextMap& values, json::Object& unknown, std::string_view key)
{
    if (auto found = values.find(key); found != values.end())
    {
        values.erase(found);
    }
    if (auto found = unknown.find(std::string(key)); found != unknown.end())
    {
        unknown.erase(found);
    }
}

// Whether `path` lies inside `folder` once both are resolved (links, "." and "..").
[[nodiscard]] bool lies_inside(fs::path const& path, fs::path const& folder)
{
    // Resolving needs both paths to exist, so a missing file or folder counts as outside.
    std::error_code error;
    fs::path const real = fs::canonical(path, error);
    if (error)
    {
        return false;
    }
    fs::path const base = fs::canonical(folder, error);
    if (error)
    {
        return false;
    }
    // The comparison goes by path segments, not by characters. With the folder /lib/a, the file
    // /lib/a/x.txt gives "x.txt" and is inside; /lib/ab/x.txt gives "../ab/x.txt" and is outside.
    // The folder itself gives "." and counts as inside.
    auto const relative = real.lexically_relative(base);
    return !relative.empty() && *relative.begin() != ".." && relative.is_relative();
}

// Where a stored asset path of an incoming record points: an absolute path as it is, a relative one
// joined to the source folder segment by segment (".." and ":" segments never resolve).
[[nodiscard]] std::optional<fs::path> incoming_asset_path(std::string_view stored, fs::path const& source_folder)
{
    // The result is a location, not a permission: nothing here tests that the file exists, and an
    // absolute path may lead anywhere on the disk. Callers that read the file test it with
    // lies_inside.
    fs::path const normalized = rl::normalize_local_path_input(stored);
    if (normalized.empty())
    {
        return std::nullopt;
    }
    if (normalized.is_absolute())
    {
        return normalized;
    }
    return rl::portable_relative_path(source_folder, lossy(normalized));
}

// Compares the normalized text of the direct parent with the folder, so a file in a subfolder of
// `folder` does not match.
[[nodiscard]] bool same_folder(fs::path const& file, fs::path const& folder)
{
    return repository::paths::normalize_compare_text(file.parent_path()) ==
           repository::paths::normalize_compare_text(folder);
}

// The result becomes part of new file names and of text fields, so a stem that is empty or not
// UTF-8 is replaced by the fallback; "clip.mp4" gives "clip".
[[nodiscard]] std::string stem_or(fs::path const& path, std::string_view fallback)
{
    std::string const stem = path.stem().native();
    return !stem.empty() && is_utf8(stem) ? stem : std::string(fallback);
}

// Returns the extension without its dot, since callers put the dot in themselves. A name ending in
// a bare dot has the one-character extension ".", which also leads to the fallback.
[[nodiscard]] std::string extension_or(fs::path const& path, std::string_view fallback)
{
    std::string ext = path.extension().native();
    if (ext.size() > 1 && is_utf8(ext))
    {
        return ext.substr(1);
    }
    return std::string(fallback);
}

// Copies `source` to `wanted` or, when a different file has that name (also one created meanwhile), to
// the next free name; the copy never replaces anything.
[[nodiscard]] Result<fs::path> copy_to_free_name(fs::path const& root, fs::path const& source, fs::path const& wanted)
{
    fs::path target = wanted;
    std::error_code error;
    // Finding a free name and creating the file are two steps, and another process can take the
    // name in between. The loop then picks a new name; the limit of 100 rounds makes sure that it
    // ends.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        // The link itself is examined, not its destination, so a dangling link also counts as a
        // taken name.
        if (fs::exists(fs::symlink_status(target, error)))
        {
            // The new name is derived from `wanted`, not from the last target, so suffixes do not
            // pile up over several rounds.
            auto free = repository::records::unique_file_path(target.parent_path(), lossy(wanted.filename()));
            if (!free)
            {
                return std::move(free).error();
            }
            target = free.value();
        }
        auto copied = repository::fs_utils::library_copy_new_file(root, source, target);
        if (copied)
        {
            return target;
        }
        // A failed copy with nothing at the target is a real error, such as a full disk, and
        // trying again would not help. If something is there now, the failure is taken as a lost
        // race for the name and the loop goes on.
        if (!fs::exists(fs::symlink_status(target, error)))
        {
            return std::move(copied).error();
        }
    }
    return make_error(ErrorKind::Io, state::display_error(std::make_error_code(std::errc::file_exists)));
}

// `path` is set for InPlace and Copied and empty for the other kinds. Nothing means there was no
// source file to bring over, and the record then keeps its stored path unchanged.
struct CoverOutcome
{
    enum class Kind : std::uint8_t
    {
        Nothing,
        InPlace,
        Copied,
        Failed,  // an acceptable file that could not be copied
        Refused, // a file the checks turn down: the record must not keep naming it
    } kind = Kind::Nothing;
    fs::path path;
};

// One image of an incoming record (cover or first frame) brought into `folder` of the library.
[[nodiscard]] CoverOutcome migrate_image(fs::path const& target_root,
                                         fs::path const& source_folder,
                                         fs::path const& folder,
                                         std::string_view stored,
                                         std::string const& name_stem)
{
    auto const source = incoming_asset_path(stored, source_folder);
    if (!source || !regular_file_at(*source))
    {
        return {};
    }
    // An image that already lies in the library's destination folder is used where it is, which
    // avoids a second copy of the same file under another name.
    if (same_folder(*source, folder))
    {
        return {CoverOutcome::Kind::InPlace, *source};
    }
    // A library file may name any file on the disk: only a real, bounded image inside the appended
    // file's own folder is taken.
    if (!lies_inside(*source, source_folder) || !repository::import::checked_cover_content(*source))
    {
        return {CoverOutcome::Kind::Refused, {}};
    }
    // The stem "clip-cover" and a source "a.png" ask for "clip-cover.png"; a source without a
    // usable extension gets "jpg". The path handed back by the copy is what the record stores, not
    // the name asked for.
    auto copied = repository::import::copy_asset_file(
        target_root, folder, name_stem + "." + extension_or(*source, "jpg"), *source);
    if (!copied)
    {
        return {CoverOutcome::Kind::Failed, {}};
    }
    return {CoverOutcome::Kind::Copied, *copied};
}

// The append loop ends each record as succeeded, duplicate or failed, so those three add up to the
// number read, for example 10 = 7 + 2 + 1. Asset failures are counted apart, because a record is
// still appended when its cover or transcript could not be brought over.
[[nodiscard]] std::string append_status_text(AppendCounters const& c)
{
    return "追加完成：读取 " + std::to_string(c.read) + " 条，成功 " + std::to_string(c.succeeded) + " 条，重复 " +
           std::to_string(c.duplicates) + " 条，失败/无效 " + std::to_string(c.failed) + " 条；迁移封面 " +
           std::to_string(c.covers) + " 个、文稿 " + std::to_string(c.transcripts) + " 个，资源失败 " +
           std::to_string(c.asset_failures) + " 个";
}

// The task that comes along with an appended record, rewritten for this library.
[[nodiscard]] state::DownloadTaskSnapshot appended_task(state::DownloadTaskSnapshot task,
                                                        state::VideoItem const& record,
                                                        fs::path const& target_root)
{
    // A new random id keeps the task apart from the one in the source file. The folder id is a
    // name-based UUID of the root path, so tasks appended to the same root share one folder id.
    task.id = uuid::new_v4();
    task.folder_id = uuid::v5_url(lossy(target_root));
    task.sequence_number = record.sequence_number;
    task.sequence_date = record.sequence_date;
    task.downloaded_video_path = record.downloaded_video_path;
    // Despite its name, the field receives the local cover path when the record has one, and the
    // web address otherwise.
    task.post_cover_url = record.post_cover_path ? record.post_cover_path : record.post_cover_url;
    // Texts and paths are replaced just where the record has a value; a record without one leaves
    // the task's own value in place.
    if (record.transcript_text)
    {
        task.transcript_text = record.transcript_text;
    }
    if (record.transcript_path)
    {
        task.custom_field_values[std::string(TranscriptPathKey)] = *record.transcript_path;
    }
    if (record.ocr_transcript_path)
    {
        task.custom_field_values[std::string(OcrPathKey)] = *record.ocr_transcript_path;
    }
    // These fields must mirror the record exactly: present there, they are copied; absent there,
    // they are erased. Otherwise the task could keep a source or rich text that belongs to a
    // transcript the record no longer has.
    for (std::string_view const key : {std::string_view(hidden_keys::OcrSubtitleText),
                                       std::string_view(hidden_keys::TranscriptSource),
                                       std::string_view(hidden_keys::TranscriptStorageSchema),
                                       std::string_view(hidden_keys::TranscriptRichHtml),
                                       std::string_view(hidden_keys::OcrTranscriptRichHtml)})
    {
        if (auto found = record.custom_field_values.find(key); found != record.custom_field_values.end())
        {
            task.custom_field_values[std::string(key)] = found->second;
        }
        else if (auto own = task.custom_field_values.find(key); own != task.custom_field_values.end())
        {
            task.custom_field_values.erase(own);
        }
    }
    // The append copies no file for this key, so a kept value would still refer to the source
    // library.
    remove_hidden_key(task.custom_field_values, task.extra_fields, OcrSrtPathKey);
    return task;
}

// Writes `text` as a new file nobody else can read; the name must be free.
[[nodiscard]] bool create_private_file(fs::path const& path, std::string_view text)
{
    // O_EXCL makes the call fail if the name exists, even as a link, so an existing file is not
    // opened or cut short. Mode 0600 applies from the moment of creation, which leaves no time in
    // which others could open the file.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        return false;
    }
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < text.size())
    {
        // write may take fewer bytes than asked, so the loop goes on from `done`. A result of zero
        // or below ends it as a failure, and the cast is made just for positive results.
        auto const written = ::write(fd, text.data() + done, text.size() - done);
        ok = written > 0;
        done += ok ? static_cast<std::size_t>(written) : 0;
    }
    // The system calls stand left of && so that they run even after an earlier failure; with the
    // operands swapped, a failed write would leave the descriptor open.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // A half-written file is removed, so a false result leaves nothing behind under this name.
    if (!ok)
    {
        ::unlink(path.c_str());
    }
    return ok;
}

// The texts and document sidecars of the incoming records, read only from inside the appended file's
// folder: a record whose stored text path leads anywhere else keeps its texts blank, so a crafted file
// cannot pull a file of the user's into the library (and from there into every export).
void hydrate_inside(state::VideoList& videos, fs::path const& source_folder)
{
    // Hydration works on the whole list at once, so a copy of the records is kept to tell
    // afterwards which texts came from sidecars and to put a record back.
    state::VideoList const originals = videos;
    repository::transcript::hydrate_video_document_sidecars(videos, source_folder);
    auto const read_outside = [&](std::optional<std::string> const& before, std::optional<std::string> const& after)
    { return after && after != before && !lies_inside(fs::path(*after), source_folder); };
    // Records are paired by index, which relies on hydration keeping the number and order of the
    // videos.
    for (std::size_t i = 0; i < videos.size(); ++i)
    {
        auto const& original = originals[i];
        auto const& hydrated = videos[i];
        // A record is rolled back when hydration changed one of its texts and the path belonging
        // to that text lies outside the folder. A text that was stored in the file itself and did
        // not change is no reason to roll back.
        bool const outside =
            (hydrated.transcript_text != original.transcript_text &&
             read_outside(original.transcript_path, hydrated.transcript_path)) ||
            (hydrated.ocr_text != original.ocr_text &&
             read_outside(original.ocr_transcript_path, hydrated.ocr_transcript_path)) ||
            (hydrated.transcript_text != original.transcript_text && hydrated.transcript_path &&
             !lies_inside(fs::path(*hydrated.transcript_path), source_folder)) ||
            (hydrated.ocr_text != original.ocr_text && hydrated.ocr_transcript_path &&
             !lies_inside(fs::path(*hydrated.ocr_transcript_path), source_folder));
        if (outside)
        {
            // The whole record is restored, so one outside path also undoes a text that was read
            // from inside the folder.
            videos[i] = original;
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Read-only view

Result<state::AppState> open_standalone_movuna_read_only(library::Context& context, std::string_view path)
{
    // The lock is held through the load, the change and the save, and given up by hand near the
    // end, before background processes are stopped.
    auto guard = library::lock_state(context);
    if (!guard)
    {
        return guard.error();
    }
    fs::path const file{std::string(state::trim(path))};
    if (!regular_file_at(file) || !repository::database::is_database_path(file))
    {
        return make_error(ErrorKind::Invalid, std::string(InvalidDatabaseText));
    }
    // The file's folder becomes the base for its stored paths, so a bare name such as "a.mvlb"
    // without a folder is refused.
    if (!file.has_parent_path())
    {
        return make_error(ErrorKind::Invalid, std::string(InvalidDatabasePathText));
    }
    fs::path const folder = file.parent_path();

    // A damaged main file can still open here through its last-good copy. The result says whether
    // that happened, which later decides the open mode and the summary shown.
    auto load = repository::compatibility::load_existing_library_database_with_recovery(file, {}, *context.clock);
    if (!load)
    {
        return load.error();
    }
    auto& incoming = load.value().database;
    bool const last_good = load.value().recovered_from_last_good;
    std::string const last_good_path = load.value().recovery_path ? lossy(*load.value().recovery_path) : std::string();
    bool const v21 = repository::v21_candidate::is_v21_candidate_library(incoming);

    // Images never go beside a file that is only looked at: they go to its cache folder.
    auto data_root = context.user_data_root();
    if (!data_root)
    {
        return data_root.error();
    }
    // Works on the loaded database, so it must run before records_of moves the videos out of it.
    auto const report = repository::export_::persist_imported_cover_assets(
        incoming, repository::paths::standalone_database_cache_root(*data_root, file));
    repository::export_::record_database_cover_import_report(incoming, report, *context.clock);

    auto loaded = context.store.load_state();
    if (!loaded)
    {
        return loaded.error();
    }
    state::AppState state = std::move(loaded).value();
    // The state still describes the library being left at this point. What has to be stopped is
    // collected under the lock, and the stopping itself is done after the lock is released.
    auto const stopped = library::prepare_library_transition(state, context.backend, context.registries, *context.clock);
    // Has to come before the videos and tasks are replaced below, because afterwards this state no
    // longer holds the old library's data. If the save fails, the switch is given up.
    if (auto saved = repository::state_library::save_active_library_before_switch(state); !saved)
    {
        return saved.error();
    }
    if (v21)
    {
        state.settings = library::merge_v21_candidate_library_preferences(state.settings, incoming.settings);
    }
    else
    {
        auto merged = library::merge_library_settings_preserving_runtime_globals(state.settings, incoming.settings);
        if (!merged)
        {
            return merged.error();
        }
        state.settings = std::move(merged).value();
    }

    // Records, tasks and logs are replaced by those of the file, whereas the list of recent
    // libraries is merged so that the user's own entries are kept.
    state.videos = records_of(incoming);
    state.download_task_history = std::move(incoming.download_task_history);
    state.deleted_task_history = std::move(incoming.deleted_task_history);
    state.task_center_archived_records = std::move(incoming.task_center_archived_records);
    state.runtime_logs = std::move(incoming.runtime_logs);
    state.recent_repositories =
        state::merge_recent_repositories(std::move(state.recent_repositories), incoming.recent_repositories);
    // The package keys of a read-only view hold the file's whole original document: moved, not copied.
    auto package_keys = std::move(incoming.package_extra_fields);
    state::copy_library_metadata_into_state(state, incoming);
    // Assigned after the metadata copy, so that the copy cannot put the emptied value of
    // `incoming` here.
    state.library_package_extra_fields = std::move(package_keys);
    state.library_cover_assets_by_task_id.clear(); // written to the cache folder above

    // Tasks of a v2.1 candidate do not go through the recovery of interrupted tasks, in keeping
    // with a view that preserves the original document.
    if (!v21)
    {
        (void)lifecycle_backend::recover_interrupted_tasks_on_startup(state, *context.clock);
    }
    rl::normalize_repository_paths(state, folder);

    std::string const display_name =
        repository::database::database_display_name(state.settings.database_display_name, folder, file);
    // Counted after the paths were normalized against the folder. The two numbers feed both the
    // state fields and the summary text.
    auto const [linked, missing] = library_material::summarize_linked_video_counts(state.videos, folder);
    state.active_library = state::ActiveLibrary{display_name, lossy(folder), lossy(file), "只读查看", true};
    (void)repository::transcript::project_legacy_transcripts_for_read_only_view(state);

    state.open_mode = last_good ? "recoveredLastGoodReadOnly" : std::string(state::OpenModeStandaloneReadOnly);
    state.standalone_database_path = lossy(file);
    std::string const file_name = file.filename().native();
    // The file name is shown to the user and stored as text, so a name that is not UTF-8 is
    // replaced by a fixed label.
    state.standalone_database_name = is_utf8(file_name) ? file_name : std::string("Movuna文件");
    state.standalone_database_linked_video_count = linked;
    state.standalone_database_missing_video_count = missing;
    // Recovery comes first in this chain: a v2.1 candidate that was opened from its last-good copy
    // shows the damage notice instead of the candidate summary.
    if (last_good)
    {
        state.standalone_database_summary_text =
            "主 .mvlb 文件已损坏；已从 last-good 备份只读恢复：" + last_good_path + "。原文件未覆盖，请核对后另存。";
    }
    else if (v21)
    {
        state.standalone_database_summary_text = ".mvlb v2.1 candidate 只读视图，共 " +
                                                 std::to_string(state.videos.size()) +
                                                 " 条记录；已保留完整原始 JSON，禁止原位保存、另存或转换。";
    }
    else
    {
        state.standalone_database_summary_text = "共 " + std::to_string(state.videos.size()) + " 条记录，已链接 " +
                                                 std::to_string(linked) + " 条，缺失视频 " +
                                                 std::to_string(missing) + " 条。";
    }
    state.status_text = v21 ? std::string("已只读打开 .mvlb v2.1 candidate；源文件不会被改写")
                            : "已只读打开独立 Movuna 文件：" + display_name;

    if (auto saved = context.store.save_state(state); !saved)
    {
        return saved.error();
    }
    {
        // Moving the guard into this inner block destroys it at the closing brace, which frees the
        // state lock. The processes are stopped afterwards, so other commands need not wait for
        // them to end.
        auto released = std::move(guard).value();
    }
    library::stop_library_transition_processes(context.registries, stopped);
    return state;
}

// ---------------------------------------------------------------------------------------------------
// Conversion

Result<state::AppState> convert_standalone_movuna_to_library(library::Context& context,
                                                             library_material::Host const& material,
                                                             std::string_view database_path,
                                                             std::string_view target_root,
                                                             std::optional<std::string> const& relink_material_dir,
                                                             bool copy_into_repository,
                                                             bool move_into_repository)
{
    // Declared outside the block because it outlives the lock. The lock covers the choice of a
    // name and the copy; it is gone before open_video_library runs and is taken again for the
    // final status.
    fs::path target;
    {
        auto guard = library::lock_state(context);
        if (!guard)
        {
            return guard.error();
        }
        fs::path const source{std::string(state::trim(database_path))};
        if (!regular_file_at(source) || !repository::database::is_database_path(source))
        {
            return make_error(ErrorKind::Invalid, std::string(InvalidConvertSourceText));
        }
        // The database is loaded to prove that the file can be read and to recognise a v2.1
        // candidate. Its contents are not written out again: the conversion copies the file's
        // bytes.
        auto load =
            repository::compatibility::load_existing_library_database_with_recovery(source, {}, *context.clock);
        if (!load)
        {
            return load.error();
        }
        if (repository::v21_candidate::is_v21_candidate_library(load.value().database))
        {
            return make_error(ErrorKind::Invalid, std::string(V21ConvertRefusedText));
        }
        bool const recovered = load.value().recovered_from_last_good && load.value().recovery_path;
        // When the main file was damaged, the bytes come from the last-good copy that was actually
        // read.
        fs::path const bytes_from = recovered ? *load.value().recovery_path : source;

        fs::path const root{std::string(state::trim(target_root))};
        if (root.empty())
        {
            return make_error(ErrorKind::Invalid, std::string(MissingConvertTargetText));
        }
        // Checked before the folders are created, so a refused target leaves nothing on the disk.
        if (auto allowed =
                library::check_write_target(context, root, repository::paths::WriteTargetKind::Folder, nullptr);
            !allowed)
        {
            return allowed.error();
        }
        std::error_code error;
        fs::create_directories(root, error);
        if (error)
        {
            return make_error(ErrorKind::Io, state::display_error(error));
        }
        if (auto dirs = repository::database::ensure_library_dirs(root); !dirs)
        {
            return dirs.error();
        }
        std::string const file_name = source.filename().native();
        target = root / (is_utf8(file_name) ? file_name : std::string("Movuna文件.mvlb"));
        // A function rather than a stored flag, because `target` changes below and the question is
        // asked again. With the source /a/lib.mvlb and the root /a both paths are equal: nothing
        // is copied and the file is opened where it lies.
        auto const is_source = [&] {
            return repository::paths::normalize_compare_text(target) ==
                   repository::paths::normalize_compare_text(source);
        };
        // A different file with that name keeps it, and the new library gets the next free name.
        // The source itself is exempt, otherwise converting in place would needlessly duplicate
        // it.
        if (!is_source() && fs::exists(fs::symlink_status(target, error)))
        {
            auto free = repository::records::unique_file_path(root, lossy(target.filename()));
            if (!free)
            {
                return std::move(free).error();
            }
            target = free.value();
        }
        if (recovered && is_source())
        {
            // The damaged file is never overwritten by what its last-good copy holds.
            std::string const stem = source.stem().native();
            // A damaged "lib.mvlb" converted in its own folder becomes "lib-recovered.mvlb". With
            // this new target is_source() turns false, so the copy below takes place.
            auto free = repository::records::unique_file_path(
                root, (!stem.empty() && is_utf8(stem) ? stem : std::string("Movuna")) + "-recovered.mvlb");
            if (!free)
            {
                return std::move(free).error();
            }
            target = free.value();
        }
        if (!is_source())
        {
            auto copied = copy_to_free_name(root, bytes_from, target);
            if (!copied)
            {
                return make_error(ErrorKind::Io, copied.error().message);
            }
            // The copy may have ended up under another name than planned, and the library has to
            // be opened under the real one.
            target = copied.value();
        }
    }

    // From here on the library is open. A later error, for example from relinking, is reported to
    // the caller but does not undo the copy or the opening.
    auto opened = library::open_video_library(context, lossy(target));
    if (!opened)
    {
        return opened.error();
    }
    if (relink_material_dir && !state::is_blank(*relink_material_dir))
    {
        auto relinked = library_material::relink_missing_videos_from_folder(
            material, *relink_material_dir, copy_into_repository, move_into_repository, std::nullopt);
        if (!relinked)
        {
            return relinked.error();
        }
    }
    // The state is loaded afresh because opening and relinking may have saved changes of their
    // own; saving an older copy would overwrite them.
    auto locked = state_store::lock_and_load(context.backend, context.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    state::AppState state = std::move(locked->state);
    state.status_text = std::string(ConvertedText);
    if (auto saved = context.store.save_state(state); !saved)
    {
        return saved.error();
    }
    return state;
}

// ---------------------------------------------------------------------------------------------------
// Append

void migrate_append_assets(fs::path const& target_root,
                           fs::path const& source_folder,
                           state::VideoItem& record,
                           AppendCounters& counters)
{
    // Names the copied images after the record: the file name "clip.mp4" leads to "clip-cover" and
    // "clip-frame". The record is changed in place, and no failure here stops the append; problems
    // are just counted.
    std::string const stem = stem_or(fs::path(record.file_name), "video");
    fs::path const covers = target_root / std::string(rl::CoverFolderName);
    fs::path const frames = target_root / std::string(rl::FirstFrameFolderName);
    fs::path const material = target_root / std::string(rl::MaterialFolderName);

    if (record.post_cover_path)
    {
        auto const outcome = migrate_image(target_root, source_folder, covers, *record.post_cover_path, stem + "-cover");
        if (outcome.kind == CoverOutcome::Kind::InPlace || outcome.kind == CoverOutcome::Kind::Copied)
        {
            // Path and address both receive the library's own file, so neither refers to the
            // source folder any longer.
            record.post_cover_path = lossy(outcome.path);
            record.post_cover_url = record.post_cover_path;
        }
        if (outcome.kind == CoverOutcome::Kind::InPlace)
        {
            std::string const name = outcome.path.filename().native();
            if (is_utf8(name))
            {
                // Stores the folder name and the file name as one relative text, so "a.jpg" gives
                // "封面图/a.jpg". A name that is not UTF-8 cannot be stored as text without changing
                // it, so the field is left alone.
                rl::set_video_extra_field(record, repository::export_::RelativeCoverPathKey, "封面图/" + name);
            }
        }
        counters.covers += outcome.kind == CoverOutcome::Kind::Copied ? 1 : 0;
        counters.asset_failures += outcome.kind == CoverOutcome::Kind::Failed ? 1 : 0;
        // A refused image loses its reference, whereas a failed copy keeps the stored path. Both
        // count as one asset failure.
        if (outcome.kind == CoverOutcome::Kind::Refused)
        {
            ++counters.asset_failures;
            record.post_cover_path.reset();
            record.post_cover_url.reset();
        }
    }
    // Handled like the cover, except that copied frames are not added to the cover count shown to
    // the user.
    if (record.video_first_frame_path)
    {
        auto const outcome =
            migrate_image(target_root, source_folder, frames, *record.video_first_frame_path, stem + "-frame");
        if (outcome.kind == CoverOutcome::Kind::InPlace || outcome.kind == CoverOutcome::Kind::Copied)
        {
            record.video_first_frame_path = lossy(outcome.path);
        }
        counters.asset_failures += outcome.kind == CoverOutcome::Kind::Failed ? 1 : 0;
        if (outcome.kind == CoverOutcome::Kind::Refused)
        {
            ++counters.asset_failures;
            record.video_first_frame_path.reset();
        }
    }

    // Transcripts are named after the downloaded video when there is one, otherwise after the
    // record's file name, and "video" stands in when neither gives a usable stem.
    std::string const video_stem = stem_or(
        record.downloaded_video_path ? fs::path(*record.downloaded_video_path) : material / record.file_name, "video");
    // Remembers the last transcript copied, so that a record whose transcript and OCR text name
    // the same source file gets one copy shared by both.
    std::optional<std::pair<fs::path, fs::path>> copied; // (source, destination) of this record
    // Points into the record, so that one loop body can update either the transcript or the OCR
    // members.
    struct Transcript
    {
        std::optional<std::string>* path;
        std::optional<std::string>* text;
        std::string_view key;
        std::string_view infix;
    };
    // For the video "clip.mp4" a source "a.txt" becomes "clip.txt" as transcript and
    // "clip.ocr.txt" as OCR text; the infix keeps the two names apart.
    for (auto const& item : {Transcript{&record.transcript_path, &record.transcript_text, TranscriptPathKey, ""},
                             Transcript{&record.ocr_transcript_path, &record.ocr_text, OcrPathKey, ".ocr"}})
    {
        if (!*item.path)
        {
            continue;
        }
        auto const source = incoming_asset_path(**item.path, source_folder);
        std::error_code error;
        // A missing file is not counted as a failure, and the record keeps its reference and its
        // text.
        if (!source || !fs::exists(*source, error))
        {
            continue;
        }
        fs::path destination;
        std::optional<std::string> content;
        if (copied && repository::paths::normalize_compare_text(copied->first) ==
                          repository::paths::normalize_compare_text(*source))
        {
            // The second item reuses the first one's copy. Its text is read from there, and an
            // unreadable copy gives an empty content, which leaves the record's text as it was but
            // still sets the path.
            destination = copied->second;
            auto reread = repository::import::checked_transcript_content(destination);
            content = reread ? std::move(reread) : std::optional<std::string>(std::string());
        }
        else
        {
            // Only bounded UTF-8 text inside the appended file's folder: anything else the file names
            // would end up in the record and in every export of it.
            content = lies_inside(*source, source_folder) ? repository::import::checked_transcript_content(*source)
                                                          : std::nullopt;
            if (!content)
            {
                // Kept, the reference would be read back by the library's next save and land in the
                // record's text after all.
                ++counters.asset_failures;
                item.path->reset();
                rl::set_video_extra_field(record, item.key, std::nullopt);
                continue;
            }
            auto written = copy_to_free_name(
                target_root,
                *source,
                material / (video_stem + std::string(item.infix) + "." + extension_or(*source, "txt")));
            if (!written)
            {
                ++counters.asset_failures;
                continue;
            }
            destination = written.value();
            // Set after a successful copy, so the next item cannot reuse a destination that does
            // not exist. A shared file is thereby counted once.
            copied = std::make_pair(*source, destination);
            ++counters.transcripts;
        }
        std::string const destination_text = lossy(destination);
        *item.path = destination_text;
        // A file holding nothing but white space does not wipe out a text that the record already
        // carries.
        if (auto const trimmed = state::trim(*content); !trimmed.empty())
        {
            *item.text = std::string(trimmed);
        }
        // The path is kept twice, in the record's member and in its hidden field, and the two must
        // name the same file.
        rl::set_video_extra_field(record, item.key, destination_text);
    }
    remove_hidden_key(record.custom_field_values, record.extra_fields, OcrSrtPathKey);
}

Result<state::AppState> append_movuna_file_to_active_library(library::Context& context, std::string_view path)
{
    auto locked = state_store::lock_and_load(context.backend, context.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    state::AppState state = std::move(locked->state);
    // The active library is dereferenced just below without a test, so this check has to come
    // first and has to refuse a state without one.
    if (auto allowed = record_edit::guard_editable(state, "从 Movuna 文件追加"); !allowed)
    {
        return allowed.error();
    }
    fs::path const target_root{state.active_library->root_path};
    fs::path const file{std::string(state::trim(path))};
    if (!regular_file_at(file))
    {
        return make_error(ErrorKind::Invalid, std::string(InvalidAppendFileText));
    }
    std::string const ext = lower_extension(file);
    // The extension alone decides between the two ways of reading. It was lowered before, so
    // "A.JSON" is accepted as well.
    bool const database_file = ext == "mvlb" || ext == "movunadb" || ext == "json";
    bool const table_file = ext == "csv" || ext == "tsv" || ext == "html" || ext == "htm" || ext == "xls";
    if (!database_file && !table_file)
    {
        return make_error(ErrorKind::Invalid, std::string(AppendFormatsText));
    }
    // Saves the library as it stands before anything is appended. If that is not possible, the
    // command ends with no asset copied.
    if (auto saved = context.store.save_active_library(state); !saved)
    {
        return saved.error();
    }
    // A bare file name has no parent path, so the current folder serves as base for the relative
    // asset paths.
    fs::path const source_folder = file.has_parent_path() ? file.parent_path() : fs::path(".");

    AppendCounters counters;
    state::VideoList incoming;
    state::TaskList tasks;
    if (database_file)
    {
        // Loads without recovery, unlike viewing and converting: a damaged file is reported as an
        // error, and no last-good copy is appended in its place.
        auto database = repository::compatibility::load_existing_library_database(file, {}, *context.clock);
        if (!database)
        {
            return database.error();
        }
        if (repository::v21_candidate::is_v21_candidate_library(database.value()))
        {
            return make_error(ErrorKind::Invalid, std::string(V21AppendRefusedText));
        }
        // Both this call and the cover step need the database's videos, so they come before
        // records_of moves the list out.
        hydrate_inside(database.value().videos, source_folder);
        auto const report = repository::export_::persist_imported_cover_assets(database.value(), target_root);
        // Embedded covers that could not be restored lead to one warning in the log, with a line
        // for each error, and the append goes on.
        if (report.failed > 0)
        {
            std::string detail;
            for (auto const& line : report.errors)
            {
                detail += (detail.empty() ? "" : "\n") + line;
            }
            state::push_runtime_log(state.runtime_logs,
                                    "数据库",
                                    "warning",
                                    nullptr,
                                    "追加文件内嵌封面",
                                    "有 " + std::to_string(report.failed) + " 个内嵌封面恢复失败，其他记录继续追加",
                                    detail,
                                    *context.clock);
        }
        // May derive the records from the download tasks, so it has to come before the task
        // history is moved out on the next step.
        incoming = records_of(database.value());
        tasks = std::move(database.value().download_task_history);
        // Covers written and covers reused both count as migrated, so 3 written and 2 reused start
        // the counter at 5; images copied for single records are added later.
        counters.covers = report.written + report.reused;
        counters.asset_failures = report.failed;
    }
    else
    {
        auto table = repository::import::parse_table_file_with_columns(file);
        if (!table)
        {
            return table.error();
        }
        // Columns are matched to fields once from the table's header, and this mapping then
        // applies to all rows.
        auto const mapping = repository::import::detect_table_mapping(table.value().columns);
        for (auto const& row : table.value().rows)
        {
            incoming.push_back(repository::import::video_from_table_row(row, mapping, *context.clock));
        }
    }
    counters.read = incoming.size();

    // The daily sequence number says "same record" only within one library's numbering: an incoming
    // record is compared by it with the records appended before it from the same file, by the numbers
    // they had there, never with this library's own numbers (another library's today's 1 is not ours).
    std::set<std::pair<std::uint32_t, std::string>> appended_numbers;
    // The record is worked on as a copy, while `unchanged` keeps the id, number and paths from the
    // file, which the search for its download task needs further down.
    for (auto const& unchanged : incoming)
    {
        state::VideoItem record = unchanged;
        // Normalizing comes first, so the validity test, the number and the duplicate test all see
        // the cleaned values.
        state::normalize_video_item(record);
        if (!repository::import::is_valid_import_video(record))
        {
            ++counters.failed;
            continue;
        }
        std::pair<std::uint32_t, std::string> const number{record.sequence_number, record.sequence_date};
        // A second record with number 3 and the same date in this file is a duplicate. Number 0
        // stands for "no number" and is left out of that test. state.videos already holds the
        // records appended earlier in this run, so the second test covers those too.
        if ((number.first != 0 && appended_numbers.contains(number)) ||
            std::any_of(state.videos.cbegin(),
                        state.videos.cend(),
                        [&](state::VideoItem const& existing)
                        { return repository::records::video_is_duplicate_from_elsewhere(existing, record); }))
        {
            ++counters.duplicates;
            continue;
        }
        if (number.first != 0)
        {
            // Remembered just for records that passed both tests, and before the number is
            // replaced by one of this library.
            appended_numbers.insert(number);
        }
        // Searched again for each record, because the list grows as the loop runs: with 1, 2 and 7
        // present, the next two records get 8 and 9. An empty library starts at 1.
        std::uint32_t largest = 0;
        for (auto const& video : std::as_const(state.videos))
        {
            largest = std::max(largest, video.sequence_number);
        }
        record.id = uuid::new_v4();
        record.sequence_number = largest + 1;
        record.sequence_date = state::current_date_text(*context.clock);
        // Runs before the task is rebuilt, since appended_task copies the new cover and transcript
        // paths from the record.
        migrate_append_assets(target_root, source_folder, record, counters);
        // The record now has a new id, number and paths, so the match is made with `unchanged`.
        // Table files bring no tasks, and the search then finds nothing.
        auto const task = std::find_if(tasks.begin(),
                                       tasks.end(),
                                       [&](state::DownloadTaskSnapshot const& candidate)
                                       { return repository::task_match::task_matches_video(candidate, unchanged); });
        if (task != tasks.end())
        {
            // Goes to the front of the history, so tasks of later records end up before those of
            // earlier ones.
            state.download_task_history.insert(state.download_task_history.begin(),
                                               appended_task(*task, record, target_root));
        }
        // The move comes last because the task above still reads the record.
        state.videos.push_back(std::move(record));
        ++counters.succeeded;
    }

    rl::normalize_repository_paths(state, target_root);
    // An error here returns before the save, so the appended records are dropped with the local
    // state, although asset files copied by then stay in the library folder.
    if (auto attached = downloader::metadata::attach_cover_paths(state, target_root); !attached)
    {
        return attached.error();
    }
    state.status_text = append_status_text(counters);
    // Writes the library file and the application state through one call, since the append changed
    // records and tasks as well as the status.
    if (auto saved = context.store.save_library_and_state(state); !saved)
    {
        return saved.error();
    }
    return state;
}

// ---------------------------------------------------------------------------------------------------
// User-data root

Result<std::string> get_default_user_data_root(UserDataRootAccess const& access)
{
    auto root = access.default_root();
    if (!root)
    {
        return std::move(root).error();
    }
    return lossy(root.value());
}

// Resolves links even for a path that does not exist yet: it climbs to the nearest existing
// ancestor, resolves that, and puts the missing names back. If /link leads to /mnt/disk and "new"
// does not exist, /link/new/data becomes /mnt/disk/new/data.
fs::path resolved_path_for_relationship(fs::path const& path)
{
    std::vector<fs::path> removed;
    fs::path current = path;
    while (true)
    {
        std::error_code error;
        fs::path const real = fs::canonical(current, error);
        if (!error)
        {
            fs::path out = real;
            // Names were collected from the end of the path towards its start, so they are put
            // back in reverse.
            for (auto it = removed.rbegin(); it != removed.rend(); ++it)
            {
                out /= *it;
            }
            return out;
        }
        // Nothing is left to climb at a root or an empty path, so the input is returned as it
        // came. This also keeps the loop finite.
        if (!current.has_relative_path() || (current.filename().empty() && !current.has_parent_path()))
        {
            return path;
        }
        fs::path const name = current.filename();
        fs::path const parent = current.parent_path();
        if (parent == current)
        {
            return path;
        }
        // A trailing separator gives an empty name. Skipping it avoids adding an extra separator
        // to the result.
        if (!name.empty())
        {
            removed.push_back(name);
        }
        current = parent;
        // A relative path of which no leading part exists ends here and is returned unresolved.
        if (current.empty())
        {
            return path;
        }
    }
}

Result<state::AppState>
migrate_user_data_root(library::Context& context, UserDataRootAccess const& access, std::string_view target_dir)
{
    auto locked = state_store::lock_and_load(context.backend, context.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    state::AppState state = std::move(locked->state);
    // One queued or downloading task is enough to refuse the move, and the test comes before
    // anything is written.
    if (std::any_of(state.download_task_history.cbegin(),
                    state.download_task_history.cend(),
                    [](state::DownloadTaskSnapshot const& task)
                    { return task.state_raw == state::task_state::Queued || task.state_raw == "downloading"; }))
    {
        return make_error(ErrorKind::Invalid, std::string(RunningTasksText));
    }
    auto old_root = context.user_data_root();
    if (!old_root)
    {
        return old_root.error();
    }
    std::string const trimmed{state::trim(target_dir)};
    if (trimmed.empty())
    {
        return make_error(ErrorKind::Invalid, std::string(MissingDataTargetText));
    }
    fs::path const target{trimmed};
    if (auto valid = repository::paths::validate_user_data_root_target(target); !valid)
    {
        return valid.error();
    }
    // Comparing the resolved forms reveals a target that reaches the current folder through a
    // link, or lies below it, even though its spelling differs.
    fs::path const old_compare = resolved_path_for_relationship(*old_root).lexically_normal();
    fs::path const new_compare = resolved_path_for_relationship(target).lexically_normal();
    // Compares segment by segment, so /data/ab does not start with /data/a, which a plain text
    // comparison would claim.
    auto const starts_with = [](fs::path const& whole, fs::path const& start)
    {
        auto w = whole.begin();
        for (auto s = start.begin(); s != start.end(); ++s, ++w)
        {
            // "/a/b/" ends in an empty segment. Accepting it lets /a/b and /a/b/ count as the same
            // folder.
            if (s->empty() && std::next(s) == start.end())
            {
                return true; // a trailing separator
            }
            if (w == whole.end() || *w != *s)
            {
                return false;
            }
        }
        return true;
    };
    // Two paths that start with each other are equal. The notice goes into the returned state, and
    // nothing is saved or copied.
    if (starts_with(old_compare, new_compare) && starts_with(new_compare, old_compare))
    {
        state.status_text = std::string(UnchangedDataRootText);
        return state;
    }
    // Neither folder may contain the other: with /data in use, both /data/new and the parent of
    // /data are refused, since the old and the new root must stay separate trees.
    if (starts_with(old_compare, new_compare) || starts_with(new_compare, old_compare))
    {
        return make_error(ErrorKind::Invalid, std::string(NestedDataRootText));
    }
    std::error_code error;
    fs::create_directories(target, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    // A fresh name, so that no file of the user's is written over or removed by the probe.
    fs::path const probe = target / (".movuna-write-test-" + uuid::to_string(uuid::new_v4()));
    // Really writes and syncs a small file, so a target that cannot be written to is found before
    // the old data is copied and before the pointer changes.
    if (!create_private_file(probe, "ok"))
    {
        return make_error(ErrorKind::Io, std::string(UnwritableDataRootText));
    }
    fs::remove(probe, error);

    // Brings the library file up to date while the old root is still in use.
    if (state.active_library)
    {
        if (auto saved = context.store.save_active_library(state); !saved)
        {
            return saved.error();
        }
    }
    auto state_path = context.store.app_state_path();
    if (!state_path)
    {
        return state_path.error();
    }
    // Copies the state file's text as it is on disk into the old root as a dated backup. An
    // unreadable state file just means that there is no backup; the move goes on.
    if (auto text = repository::fs_utils::read_whole_file(*state_path); text)
    {
        // The state holds the user's private data: its copies are private files like the state itself.
        (void)repository::fs_utils::atomic_write_text(
            *old_root / ("state.before-migration-" + state::current_date_text(*context.clock) + ".json"),
            *text,
            false,
            repository::fs_utils::FileAccess::Private);
    }
    // A fixed list of entries is copied, not moved: the old root keeps its content, and whatever
    // is not named here stays behind.
    for (std::string_view const entry :
         {"state.json", "state.last-good.json", "bin", "cache", "WebView", "Markdown导出", "DatabaseAutoBackups"})
    {
        (void)repository::paths::copy_managed_path(*old_root / std::string(entry), target / std::string(entry));
    }
    // Has to precede the building of the state text below, so that the file written to the new
    // root carries the new paths.
    repository::paths::remap_internal_state_paths(state, *old_root, target);
    repository::paths::normalize_app_settings_with_root(state.settings, target, std::nullopt, *context.clock);
    // The pointer selects the root in use. It is written after the copying, so an error up to this
    // point leaves the application on its old root.
    if (auto pointed = access.write_pointer(target); !pointed)
    {
        return pointed.error();
    }
    // Built once from the adjusted state. It replaces the state.json copied above, which still
    // contained the old paths.
    std::string const text = state::app_state_file_text(state);
    if (auto written = repository::fs_utils::atomic_write_text(
            target / "state.json", text, false, repository::fs_utils::FileAccess::Private);
        !written)
    {
        return make_error(ErrorKind::Io, written.error().message);
    }
    // Written just when the old root had no last-good copy to bring along; a copied one is kept as
    // it is.
    if (!fs::exists(fs::symlink_status(target / "state.last-good.json", error)))
    {
        (void)repository::fs_utils::atomic_write_text(
            target / "state.last-good.json", text, false, repository::fs_utils::FileAccess::Private);
    }
    // Set after the state text was built, so this status and its log entry reach the disk through
    // save_state below.
    state.status_text = "用户数据已迁移到：" + trimmed;
    state::push_runtime_log(
        state.runtime_logs, "系统", "info", nullptr, "迁移用户数据文件夹", state.status_text, trimmed, *context.clock);
    if (auto saved = context.store.save_state(state); !saved)
    {
        return saved.error();
    }
    return state;
}

} // namespace commands::library_files
