/*
 * Brings videos and table rows from disk into the open library, points records at files that have
 * moved, and renames a video together with its record. The batch commands load a snapshot under
 * the state lock, do the slow file work with the lock let go, then load a fresh state and refuse
 * to save when the open library has another root by then. Relinking and renaming hold the lock
 * from load to save. Files are created before the records that name them are saved, and moved
 * sources are deleted after that save, so a failed step can be undone by removing copies. The
 * inspecting commands save nothing.
 */
#include "commands/library_material.hpp"

#include "commands/record_edit.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/breakable_mutex.hpp"
#include "base/url.hpp"
#include "downloader/metadata.hpp"
#include "ocr/ocr.hpp"
#include "repository/database.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "repository/records.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/storage_job.hpp"
#include "repository/v21_candidate.hpp"
#include "state/error_text.hpp"
#include "state/runtime_log.hpp"
#include "state/text.hpp"
#include "state/video_normalize.hpp"
#include "transcription/transcription.hpp"

namespace commands::library_material
{

namespace fs = std::filesystem;
namespace imp = repository::import;
namespace rl = repository::relink;

namespace
{

// Serves both as the action name for the editable check and as the title of the log entry; the
// import later finds its own entry again by this title together with the message.
constexpr std::string_view ImportTitle = "导入本地视频";

// Bytes that are not valid UTF-8 are replaced, so the text suits messages, records and comparison
// keys, but for such a name it no longer leads back to the file.
std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

// The state lock taken and the state loaded (and, with an action, checked as editable).
struct Locked
{
    // Declared before `state`, so it is destroyed after it: the lock is still held while the
    // loaded state is torn down.
    breakable_mutex::Guard guard;
    state::AppState state;
};

// Locks first and loads second, so the state returned is the one on which the holder may build a
// save. With no action the editable check is left out, which suits calls that read or only add an
// outcome text. Callers that pass an action mostly use `active_library` unchecked afterwards and
// count on that check having refused a state without one. On an error return the guard goes and
// the lock is free again.
Result<Locked> lock_and_load(Host const& host, std::optional<std::string_view> action)
{
    auto guard = host.backend.lock_state();
    if (!guard)
    {
        return guard.error();
    }
    // Told before the load, so that the time up to the next step includes reading the state.
    if (host.mark_hold_step)
    {
        host.mark_hold_step("locked");
    }
    auto loaded = host.store->load_state();
    if (!loaded)
    {
        return loaded.error();
    }
    if (action)
    {
        if (auto allowed = record_edit::guard_editable(loaded.value(), *action); !allowed)
        {
            return allowed.error();
        }
    }
    return Locked{std::move(guard).value(), std::move(loaded).value()};
}

// The state as the first short hold of an import sees it, with the library's folders made; the lock is
// released on return.
Result<state::AppState> first_hold(Host const& host, std::string_view action)
{
    auto locked = lock_and_load(host, action);
    if (!locked)
    {
        return locked.error();
    }
    // Done while the lock is held and before any file is prepared, because the copies made later
    // go into these folders.
    if (auto dirs = repository::database::ensure_library_dirs(locked.value().state.active_library->root_path); !dirs)
    {
        return dirs.error();
    }
    if (host.mark_hold_step)
    {
        host.mark_hold_step("released");
    }
    // The explicit move is needed: `state` is a member of a local object, so a plain return would
    // copy the whole state.
    return std::move(locked.value().state);
}

// The save's record passes (normalisation, transcript migration, sidecars, record texts) run on `draft`,
// the state the last hold of an import expects to save, with the lock let go: that hold's save then finds
// the new records learnt and only splices and writes them. A state changed meanwhile is still saved
// right; only its new records are then worked out under the lock.
//
// When the passes want to write nothing, the state as they left it is given back for the last hold to
// save instead of `draft` (the same library; the save's passes stop on it at once): a new record's first
// pass changes its layout keys, and a pass that changed a record must meet it once more before it can
// pass it over, so that state is learnt once more here rather than by the save under the lock; and the
// state file's texts of its new records are made here as well.
std::optional<state::AppState> learn_before_last_hold(Host const& host, state::AppState draft)
{
    if (host.store == nullptr)
    {
        return std::nullopt;
    }
    auto const& services = host.store->library_services();
    // `draft` is given up here; an empty result means the caller keeps its own state and the last
    // hold's save does the passes itself.
    auto settled = repository::storage_job::learn(std::move(draft), services);
    if (settled)
    {
        // Nobody changes its records in place from here: copies of it share them.
        state::seal_lists(*settled);
        (void)repository::storage_job::learn(*settled, services);
        host.store->learn_record_texts(settled->videos);
    }
    return settled;
}

// Paths against the root, existing covers attached.
Result<void> finish_paths(state::AppState& state, fs::path const& root)
{
    // Paths first, covers second, so that covers are looked for with the records already in their
    // normalised form. On an error the state is left partly changed; callers return without saving
    // it.
    rl::normalize_repository_paths(state, root);
    return downloader::metadata::attach_cover_paths(state, root);
}

// Puts the line break between entries and not after the last one. An empty list gives an empty
// text, which is why callers pass no detail at all in that case.
std::string joined(std::vector<std::string> const& lines)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        out += (i > 0 ? "\n" : "") + lines[i];
    }
    return out;
}

// Without a factory in the host, the import runs with default-constructed tools.
imp::ImportTools tools_for(Host const& host, state::AppSettings const& settings)
{
    return host.import_tools ? host.import_tools(settings) : imp::ImportTools{};
}

// The files of a batch: folders walked, everything sorted, path-key repeats dropped.
std::vector<fs::path> import_file_list(std::vector<std::string> const& paths)
{
    std::vector<fs::path> files;
    for (auto const& text : paths)
    {
        fs::path const path = rl::normalize_local_path_input(text);
        std::error_code ec;
        // An error while asking counts as "not a directory", so a path that is gone or unreadable
        // stays in the list as a file and gets its own outcome from the import instead of
        // vanishing here.
        if (fs::is_directory(path, ec))
        {
            std::vector<fs::path> found;
            imp::collect_video_files(path, true, found);
            files.insert(files.end(), found.begin(), found.end());
        }
        else
        {
            files.push_back(path);
        }
    }
    // Sorting gives a fixed order whatever order the user picked the files in, and puts equal
    // paths next to each other for the comparison with the last kept key below.
    std::sort(files.begin(), files.end());
    std::vector<fs::path> unique;
    std::string previous;
    for (auto& file : files)
    {
        std::string key = repository::records::path_key(path_text(file));
        if (!unique.empty() && key == previous)
        {
            continue;
        }
        previous = std::move(key);
        unique.push_back(std::move(file));
    }
    return unique;
}

} // namespace

// Works in three steps: a snapshot under the lock, the copies and records made without it, then a
// second hold that adds the records to a fresh state and saves. After that save no error is
// returned any more: a backup or queue that fails is told in the status text and the log, because
// the videos are already in the library.
Result<state::AppState> import_local_videos(Host const& host, std::vector<std::string> const& paths)
{
    // First hold: what the library holds now and where it lies.
    auto first = first_hold(host, ImportTitle);
    if (!first)
    {
        return first.error();
    }
    // Const, as everything prepared below is judged against this one snapshot and the second hold
    // compares its root with it.
    state::AppState const known = std::move(first).value();
    fs::path const root(known.active_library->root_path);
    imp::ImportTools const tools = tools_for(host, known.settings);
    std::uint64_t skipped = 0;
    std::vector<std::string> failures;
    std::vector<imp::PreparedImport> prepared;
    for (auto const& file : import_file_list(paths))
    {
        // Three outcomes: an error becomes a line in `failures`, an empty value counts as skipped,
        // and a value is taken into the batch. One bad file therefore does not stop the others,
        // unlike in the library scan.
        auto made = imp::prepare_local_import(known, root, file, true, tools);
        if (!made)
        {
            failures.push_back(path_text(file) + "：" + made.error().message);
        }
        else if (!made.value())
        {
            ++skipped;
        }
        else
        {
            prepared.push_back(std::move(*made.value()));
        }
    }

    // The records made and their paths normalised before the second hold.
    auto batch = imp::ImportBatch::make(known, *known.active_library, std::move(prepared), *host.clock);
    if (!batch)
    {
        return batch.error(); // the prepared copies go with `prepared`
    }

    {
        // A rehearsal whose result is thrown away; what counts is what the store learns from it.
        // The callback is empty so that no recognition task is queued and no counter moves, and
        // the batch must allow the same records to be added again later.
        state::AppState draft = known;
        (void)batch.value().add_to(draft, [](auto&, auto const&, auto const&) {});
        (void)learn_before_last_hold(host, std::move(draft));
    }

    // Second hold: the records are added to a fresh state and saved. The new texts reach the disk with
    // the lock let go, so that the flushes hold up no command; when anything saved meanwhile, the
    // records are added again to what that save left and saved in one hold.
    std::uint64_t imported = 0;
    std::uint64_t transcriptions = 0;
    std::uint64_t ocrs = 0;
    std::string message;
    // Declared outside the locked block because the state is still needed for the backup and for
    // the answer once the lock has gone.
    state::AppState answer;
    bool backup_due = false;
    // The list as it stands after preparing. Each attempt below starts again from it; otherwise
    // the recognition failures of an abandoned first attempt would be reported twice.
    std::vector<std::string> const prepare_failures = failures;
    {
    auto const mark = [&](char const* step)
    {
        if (host.mark_hold_step)
        {
            host.mark_hold_step(step);
        }
    };
    // At most two attempts: the first lets the lock go while texts are written, the second keeps
    // it throughout and so cannot be overtaken by another save.
    for (bool const letting_go : {true, false})
    {
    auto locked = lock_and_load(host, ImportTitle);
    if (!locked)
    {
        return locked.error(); // the prepared copies go with the batch
    }
    mark("loaded");
    // Moved into an optional so that the handover can drop the guard and take a new one. It also
    // ends with this pass of the loop, which frees the lock before the second attempt asks for it.
    std::optional<breakable_mutex::Guard> guard(std::move(locked.value().guard));
    state::AppState& state = locked.value().state;
    // The prepared files lie under the root seen in the first hold. Added to another library, the
    // records would name files outside it.
    if (state.active_library->root_path != known.active_library->root_path)
    {
        return make_error(ErrorKind::Invalid, "视频库已切换，本次导入未保存，请重新导入");
    }
    // A copy, so that the queue calls do not hold a reference into the very state they change.
    state::ActiveLibrary const library = *state.active_library;
    bool const auto_recognise = state.settings.auto_transcribe_after_download;
    bool const by_ocr = state.settings.automatic_transcript_recognition_method == "ocrVideo";
    // Set back here because a second attempt adds every record of the batch again and would
    // otherwise count on from the first.
    imported = 0;
    transcriptions = 0;
    ocrs = 0;
    failures = prepare_failures;
    // What `add_to` returns is added to the files already skipped while preparing: with 1 skipped
    // there and 2 reported here, the message says 3. `skipped` itself stays unchanged, so a second
    // attempt does not count them twice.
    std::uint64_t const skipped_now = skipped + batch.value().add_to(
        state,
        [&](state::AppState& into, state::VideoItem const& added, imp::PreparedImport const& ready)
        {
            ++imported;
            if (!auto_recognise)
            {
                return;
            }
            // Copied because the queue call changes `into`, and `added` may refer to a record
            // inside it.
            state::VideoItem const video = added;
            auto request = by_ocr ? ocr::queue_ocr_task_for_video(into, library, video, false, *host.clock)
                                  : transcription::queue_transcription_task_for_video_with_policy(
                                        into, library, video, false, *host.clock);
            // A video whose task cannot be queued stays imported; the error only adds a line to
            // the failures. An empty request means that nothing was queued and nothing went wrong,
            // so it is not counted at all.
            if (!request)
            {
                failures.push_back(path_text(ready.source) + "：已导入，但自动识别未入队：" + request.error().message);
            }
            else if (request.value())
            {
                ++(by_ocr ? ocrs : transcriptions);
            }
        });
    // The failures hold both files that could not be prepared and recognitions that could not be
    // queued, so one video can be in two counts: 5 imported with 1 refused task reads as 5
    // succeeded and 1 failed.
    message = "本地导入完成：成功 " + std::to_string(imported) + "，跳过 " + std::to_string(skipped_now) +
                                "，转写入队 " + std::to_string(transcriptions) + "，OCR 入队 " + std::to_string(ocrs) +
                                "，失败 " + std::to_string(failures.size());
    state.status_text = message;
    // Kept in a named string because the log call receives a view of it.
    std::string const detail = joined(failures);
    state::push_runtime_log(state.runtime_logs,
                            "导入",
                            failures.empty() ? "info" : "warning",
                            nullptr,
                            ImportTitle,
                            message,
                            failures.empty() ? std::nullopt : std::optional<std::string_view>(detail),
                            *host.clock);
    mark("added");
    if (letting_go)
    {
        // The two callbacks work on `guard` by reference: the first frees the lock, the second
        // takes it again or returns the lock's error. After a successful save the lock is held
        // once more, so counting for the backup and taking the answer still happen under it.
        state_store::LockHandover const handover{[&]
                                                 {
                                                     mark("let go");
                                                     guard.reset();
                                                 },
                                                 [&]() -> Result<void>
                                                 {
                                                     auto again = host.backend.lock_state();
                                                     if (!again)
                                                     {
                                                         return std::move(again).error();
                                                     }
                                                     guard.emplace(std::move(*again));
                                                     mark("locked");
                                                     return {};
                                                 }};
        auto saved = host.store->save_library_and_state(state, handover);
        // Three results are told apart: an error, `false` for a state overtaken by another save,
        // and `true` for a completed one. Only `false` leads to the second attempt.
        if (saved && !*saved)
        {
            continue; // saved meanwhile: nothing of this attempt was put in place
        }
        if (!saved)
        {
            // The library file may be in place already: its records keep their files.
            batch.value().keep_added();
            return saved.error();
        }
    }
    else if (auto saved = host.store->save_library_and_state(state); !saved)
    {
        batch.value().keep_added();
        return saved.error();
    }
    // From here the files belong to saved records. Without this call the batch would remove them
    // when it is destroyed.
    batch.value().keep_added();
    mark("saved");
    // Counted now, written after the lock goes: a backup serialises the whole state and lists its folder.
    backup_due = host.store->count_new_videos_for_client_auto_backup(host.backend, state.settings, imported);
    // The last use of `state` in this attempt; the break right after it leaves the loop and the
    // block, and the guard goes with them.
    answer = std::move(state);
    mark("released");
    break;
    }
    } // the lock goes before the backup and the queues start: they take it themselves

    // Held back rather than returned, so that the queues are still started after a failed backup.
    std::optional<std::string> backup_failure;
    if (backup_due)
    {
        if (auto made = host.store->perform_client_auto_backup(answer); !made)
        {
            backup_failure = made.error().message;
        }
    }
    // Starts out as success and stays so when nothing was queued. One attempt uses one recognition
    // method for all its videos, so at most one of the two counts is above zero.
    Result<void> started;
    if (transcriptions > 0 && host.drain_transcription)
    {
        started = host.drain_transcription();
    }
    if (started && ocrs > 0 && host.drain_ocr)
    {
        started = host.drain_ocr();
    }
    // The usual way out: with nothing to report, the saved state is the answer and no third hold
    // is needed.
    if (started && !backup_failure)
    {
        return answer;
    }
    // The import is saved: a failed backup or start is told as part of its outcome, not as a failed
    // import.
    std::string const suffix = started ? std::string() : std::string(QueueStartFailedInfix) + started.error().message;
    // A third, short hold on a freshly loaded state, as another command may have saved since the
    // lock was let go; writing `answer` back would undo that. No editable check, since only texts
    // about the outcome are added. When locking, loading or saving fails, the earlier answer goes
    // back with the suffix added.
    auto again = lock_and_load(host, std::nullopt);
    if (!again)
    {
        answer.status_text += suffix;
        return answer;
    }
    state::AppState& latest = again.value().state;
    if (!started)
    {
        // Stops at the first entry with both title and message equal. When the entry is no longer
        // in the log, the status text below still carries the failure.
        for (auto& entry : latest.runtime_logs)
        {
            if (entry.title == ImportTitle && entry.message == message)
            {
                entry.message += suffix;
                entry.level = "warning";
                break;
            }
        }
        latest.status_text = message + suffix;
    }
    if (backup_failure)
    {
        // The failed backup is recorded by the store; the suffix speaks of the queues alone and is
        // empty when they started.
        host.store->record_client_auto_backup_failure(latest, *backup_failure);
    }
    if (auto saved = host.store->save_library_and_state(latest); !saved)
    {
        answer.status_text += suffix;
        return answer;
    }
    return std::move(latest);
}

// Looks through the material folder, the download folder and the folders from the settings for
// videos not yet in the library. It shares the two holds of the import but is stricter and
// simpler: the first file that fails ends the scan with nothing saved, no recognition is queued,
// and the save keeps the lock throughout.
Result<state::AppState> scan_video_library(Host const& host)
{
    auto first = first_hold(host, "扫描视频库");
    if (!first)
    {
        return first.error();
    }
    state::AppState const known = std::move(first).value();
    fs::path const root(known.active_library->root_path);
    std::vector<fs::path> folders{root / std::string(repository::database::MaterialFolderName), root / "Downloads"};
    for (auto const& text : known.settings.library_scan_directories)
    {
        fs::path const folder(text);
        // Compared as normalised text without asking the disk: "/a/b/../c" equals "/a/c", while a
        // link to a folder already listed counts as a different one.
        if (std::none_of(folders.begin(), folders.end(),
                         [&](fs::path const& f) { return f.lexically_normal() == folder.lexically_normal(); }))
        {
            folders.push_back(folder);
        }
    }
    imp::ImportTools const tools = tools_for(host, known.settings);
    std::vector<imp::PreparedImport> prepared;
    std::set<std::string, std::less<>> taken;
    fs::path const root_normal = root.lexically_normal();
    for (auto const& folder : folders)
    {
        std::error_code ec;
        (void)fs::status(folder, ec);
        // A configured folder that is gone or unreadable, such as one on an unplugged drive, is
        // passed over without a message.
        if (ec || !fs::exists(folder, ec))
        {
            continue;
        }
        // Decided by path text. With the root "/lib", "/lib/Downloads" gives "Downloads" and is
        // inside; "/other" gives "../other" and is outside. An empty result, as between a relative
        // and an absolute path, counts as outside too.
        bool const inside = [&]
        {
            auto const rel = folder.lexically_normal().lexically_relative(root_normal);
            return !rel.empty() && *rel.begin() != "..";
        }();
        std::vector<fs::path> files;
        imp::collect_video_files(folder, true, files);
        for (auto const& file : files)
        {
            // A file reached through two folders is prepared once.
            if (!taken.insert(repository::records::path_key(path_text(file))).second)
            {
                continue;
            }
            // The fourth argument is true just for folders outside the root, whereas the import of
            // chosen files passes true for each file.
            auto made = imp::prepare_local_import(known, root, file, !inside, tools);
            if (!made)
            {
                return made.error(); // the copies prepared so far go with `prepared`
            }
            if (made.value())
            {
                prepared.push_back(std::move(*made.value()));
            }
        }
    }
    auto batch = imp::ImportBatch::make(known, *known.active_library, std::move(prepared), *host.clock);
    if (!batch)
    {
        return batch.error();
    }
    // The second hold. Preparing may have taken long, so the state is loaded anew and its root
    // compared before anything is added.
    auto locked = lock_and_load(host, "扫描视频库");
    if (!locked)
    {
        return locked.error();
    }
    state::AppState& state = locked.value().state;
    if (state.active_library->root_path != known.active_library->root_path)
    {
        return make_error(ErrorKind::Invalid, "视频库已切换，本次扫描未保存，请重新扫描");
    }
    // Counts the callback's calls, so the status tells what was really added to the fresh state
    // and not how many files had been prepared.
    std::uint64_t imported = 0;
    (void)batch.value().commit(state, [&](auto&&...) { ++imported; });
    state.status_text = imported > 0 ? "扫描完成，新增 " + std::to_string(imported) + " 个视频"
                                     : std::string("扫描完成，没有发现未入库视频");
    // Saved even when nothing was found, since the status text has changed.
    if (auto saved = host.store->save_library_and_state(state); !saved)
    {
        return saved.error();
    }
    return std::move(state);
}

namespace
{

// What both table commands start from: the trimmed path as the user gave it, the parsed rows and
// the columns recognised in them.
struct CheckedTable
{
    std::string path;
    imp::ParsedTable table;
    imp::TableMapping mapping;
};

// The one entrance to a table file, shared by preview and import so that both accept the same
// files and read the same columns. It touches no library state and needs no lock. Checks go from
// cheap to costly: the file exists, its extension is accepted, and only then is it parsed.
Result<CheckedTable> checked_table(std::string_view path_text_in)
{
    std::string const trimmed(state::trim(path_text_in));
    fs::path const path(trimmed);
    std::error_code ec;
    if (trimmed.empty() || !fs::is_regular_file(path, ec))
    {
        return make_error(ErrorKind::Invalid, "请选择有效的 CSV 或 TSV 表格文件");
    }
    std::string ext = path.extension().native();
    // Drops the leading dot, so ".CSV" becomes "CSV" and then "csv" below. A file without an
    // extension keeps an empty text, which the accepted list does not contain.
    if (!ext.empty())
    {
        ext.erase(0, 1);
    }
    // An extension that is not valid text is treated as none and so refused.
    if (!state::is_valid_utf8(ext))
    {
        ext.clear();
    }
    // Changes ASCII letters only, so the outcome does not depend on the locale.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    static std::set<std::string, std::less<>> const accepted{"csv", "tsv", "htm", "html", "xls"};
    if (!accepted.contains(ext))
    {
        return make_error(ErrorKind::Invalid, "表格导入支持 CSV、TSV、HTML 和 Excel HTML（.xls）");
    }
    auto table = imp::parse_table_file_with_columns(path);
    if (!table)
    {
        return table.error();
    }
    CheckedTable out{trimmed, std::move(table).value(), {}};
    // Worked out from `out.table`, since the parsed table has just been moved there.
    out.mapping = imp::detect_table_mapping(out.table.columns);
    return out;
}

// Collects the keys of all records in one set. A record may have several, and rows are tested
// against all of them.
std::set<std::string, std::less<>> library_keys(state::AppState const& state)
{
    std::set<std::string, std::less<>> keys;
    for (auto const& record : std::as_const(state.videos))
    {
        for (auto& key : imp::video_dedupe_keys(record))
        {
            keys.insert(std::move(key));
        }
    }
    return keys;
}

// One shared key is enough to make a record a duplicate; the others may differ.
bool any_known(std::vector<std::string> const& keys, std::set<std::string, std::less<>> const& known)
{
    return std::any_of(keys.begin(), keys.end(), [&](std::string const& key) { return known.contains(key); });
}

// Preview and import both make their records here, and normalise them before the validity and
// duplicate checks, so the two judge a row on the same values.
state::VideoItem table_record(imp::TableRow const& row, imp::TableMapping const& mapping, state::Clock const& clock)
{
    state::VideoItem record = imp::video_from_table_row(row, mapping, clock);
    state::normalize_video_item(record);
    return record;
}

} // namespace

// Counts what an import of the table would meet, without saving or copying anything. It therefore
// asks for no editable library. Each row ends in exactly one of three counts, invalid, duplicate
// or valid, and together they make up the total.
Result<imp::TableImportPreview> preview_table_import(Host const& host, std::string_view path)
{
    // Only the library's keys are taken under the lock: the table is read and its rows compared
    // without it, so a large table never holds up saves.
    std::set<std::string, std::less<>> keys;
    {
        // The inner block ends the hold and also frees the loaded state; just the keys live on.
        auto locked = lock_and_load(host, std::nullopt);
        if (!locked)
        {
            return locked.error();
        }
        keys = library_keys(locked.value().state);
    }
    auto checked = checked_table(path);
    if (!checked)
    {
        return checked.error();
    }
    auto const& [trimmed, table, mapping] = checked.value();
    imp::TableImportPreview preview;
    preview.path = trimmed;
    std::string const name = fs::path(trimmed).filename().native();
    // An unusable file name is replaced by a general word, because the text is shown to the user.
    preview.file_name = name.empty() || !state::is_valid_utf8(name) ? std::string("表格") : name;
    preview.delimiter = table.delimiter;
    preview.total_rows = table.rows.size();
    preview.columns = table.columns;
    preview.detected_mapping = mapping;
    for (auto const& row : table.rows)
    {
        state::VideoItem const record = table_record(row, mapping, *host.clock);
        if (!imp::is_valid_import_video(record))
        {
            ++preview.invalid_rows;
            continue;
        }
        auto const row_keys = imp::video_dedupe_keys(record);
        // The keys of a row join the set afterwards, so repeats inside the table are found as
        // well: three equal rows unknown to the library count as 1 valid and 2 duplicates.
        if (any_known(row_keys, keys))
        {
            ++preview.duplicate_rows;
        }
        else
        {
            ++preview.valid_rows;
        }
        keys.insert(row_keys.begin(), row_keys.end());
        // Keeps the first five rows that pass the validity check, duplicates among them, as the
        // raw cells and not as the records made from them.
        if (preview.sample_rows.size() < 5)
        {
            preview.sample_rows.push_back(row);
        }
    }
    return preview;
}

namespace
{

constexpr std::string_view TableImportTitle = "表格导入";

// The new records of a table, made off the lock in row order, with the files copied for them.
struct TableRecords
{
    // In table order. A record's index here ties it to its files in `created`, so nothing may be
    // reordered or taken out while that list is being filled.
    std::vector<state::VideoItem> added;
    // The files made for the records (videos, covers, transcripts), with the index of their record in
    // `added`, in that order. Covers reused from the folder are not among them.
    std::vector<std::pair<std::size_t, fs::path>> created;
    std::uint64_t duplicates = 0;
    std::uint64_t invalid = 0;
    // Collects what the cover and transcript steps report. Its list of created files is emptied
    // after each row, once the paths have been noted with their row.
    imp::TableImportResult result;

    // The paths without their indexes, for the early exits that remove everything made so far.
    [[nodiscard]] std::vector<fs::path> copies() const
    {
        std::vector<fs::path> out;
        out.reserve(created.size());
        for (auto const& [index, path] : created)
        {
            out.push_back(path);
        }
        return out;
    }
};

// The files made for records left out that no record of `state` names: a cover made for a dropped row
// may have been reused by a later one that stays.
std::vector<fs::path> unused_copies(state::AppState const& state,
                                    fs::path const& root,
                                    TableRecords const& made,
                                    std::set<std::size_t> const& dropped)
{
    // One form for both sides of the comparison: relative paths are put under the root, "." and
    // ".." are worked out, and the text is normalised. A file written as relative in a record and
    // absolute in `created` still matches.
    auto const key = [&](fs::path path)
    {
        if (path.is_relative())
        {
            path = root / path;
        }
        return repository::paths::normalize_compare_text(std::string_view(path_text(path.lexically_normal())));
    };
    std::vector<fs::path> candidates;
    for (auto const& [index, path] : made.created)
    {
        if (dropped.contains(index))
        {
            candidates.push_back(path);
        }
    }
    // Returns before the whole library is walked, which is the normal case when no row was
    // dropped.
    if (candidates.empty())
    {
        return candidates;
    }
    // Names come from every record of the state, the kept new ones included, so a file is given up
    // only when none of them uses it. The cover URL field is read as a path too, which errs on the
    // side of keeping a file.
    std::set<std::string, std::less<>> named;
    auto const name = [&](std::optional<std::string> const& text)
    {
        if (text && !state::is_blank(*text))
        {
            named.insert(key(rl::normalize_local_path_input(*text)));
        }
    };
    for (auto const& record : std::as_const(state.videos))
    {
        name(record.downloaded_video_path);
        name(record.post_cover_path);
        name(record.post_cover_url);
        name(record.transcript_path);
        name(record.ocr_transcript_path);
        name(record.video_first_frame_path);
    }
    std::vector<fs::path> out;
    for (auto const& path : candidates)
    {
        if (!named.contains(key(path)))
        {
            out.push_back(path);
        }
    }
    return out;
}

// Copies a row's video into the material folder. Errors: the free-name sentence, which ends the import.
Result<std::optional<fs::path>> copy_table_video(state::VideoItem& record, fs::path const& root, fs::path const& material)
{
    // The caller must have checked that the record has a video path; it is used here without a
    // test.
    fs::path const video = rl::normalize_local_path_input(*record.downloaded_video_path);
    std::error_code ec;
    auto const status = fs::status(video, ec);
    auto const rel = video.lexically_normal().lexically_relative(material.lexically_normal());
    // A video already below the material folder needs no copy, and its record keeps the path it
    // has.
    bool const inside = !ec && !rel.empty() && *rel.begin() != "..";
    // Only a regular video file is copied: a table cell may name any file on the disk.
    if (ec || inside || !fs::is_regular_file(status) || !repository::records::is_video_path(video))
    {
        // An empty result means "nothing copied" and is no error: the row is still imported, with
        // the path from the table.
        return std::optional<fs::path>();
    }
    std::string name = video.filename().native();
    if (name.empty() || !state::is_valid_utf8(name))
    {
        name = "video.mp4";
    }
    auto free = imp::free_video_path(material, name);
    if (!free)
    {
        return free.error();
    }
    // A failed copy does not end the import either; the record then goes on naming the source
    // file.
    if (!repository::fs_utils::library_copy_new_file(root, video, free.value()))
    {
        return std::optional<fs::path>();
    }
    // The record now names the copy. The same path is returned so that the caller can remove the
    // file if the import is not saved.
    record.downloaded_video_path = path_text(free.value());
    return std::optional<fs::path>(free.value());
}

// Puts the new records (row order) in front of `videos`, the last row first, numbered on from the largest
// sequence number there.
void place_table_records(state::AppState& state, std::vector<state::VideoItem> records)
{
    // With 7 as the largest number present, rows A, B and C get 8, 9 and 10, and the list then
    // begins C, B, A. Numbering follows table order while the list shows the newest first. In an
    // empty library the first row gets 1.
    std::uint32_t largest = 0;
    for (auto const& video : std::as_const(state.videos))
    {
        largest = std::max(largest, video.sequence_number);
    }
    for (auto& record : records)
    {
        record.sequence_number = largest + 1;
        largest = std::max(largest, record.sequence_number);
    }
    state.videos.insert(state.videos.begin(), std::make_move_iterator(records.rbegin()),
                        std::make_move_iterator(records.rend()));
}

} // namespace

// Reads the table, turns its new rows into records and copies the files asked for, all without the
// lock; a last hold puts the records in and saves. If nothing was saved in between, a state
// finished beforehand is taken over whole; otherwise each new record is checked again against the
// library as it is then. Exits before the save remove the copies already made.
Result<state::AppState> import_table_to_active_library(Host const& host,
                                                       std::string_view path,
                                                       bool copy_videos,
                                                       bool copy_covers,
                                                       bool copy_transcripts)
{
    // First hold: the library as the import begins. The table is read, its rows made into records and
    // their files copied without the lock; the last hold only places the records and saves.
    state::AppState known;
    {
        auto locked = lock_and_load(host, TableImportTitle);
        if (!locked)
        {
            return locked.error();
        }
        known = std::move(locked.value().state);
    }
    auto checked = checked_table(path);
    if (!checked)
    {
        return checked.error();
    }
    auto& [trimmed, table, mapping] = checked.value();
    fs::path const root(known.active_library->root_path);
    fs::path const material = root / std::string(repository::database::MaterialFolderName);
    fs::path const covers = root / std::string(rl::CoverFolderName);
    // Both folders must exist before the first row is copied. An error here returns while nothing
    // has been copied yet.
    for (auto const& folder : {material, covers})
    {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
        {
            return make_error(ErrorKind::Io, state::display_error(ec));
        }
    }
    // Grows with each accepted row, so the set covers the library and the earlier part of the
    // table alike.
    auto keys = library_keys(known);
    TableRecords made;
    std::uint64_t const total = table.rows.size();
    std::uint64_t done = 0;
    auto const report = [&]
    {
        if (host.table_progress)
        {
            host.table_progress(done, total);
        }
    };
    // Reports 0 at once, then at each multiple of the step, and a last time after the loop if the
    // end was not such a multiple. With a step of 100, 250 rows would report 0, 100, 200 and 250,
    // while 200 rows would report 200 once.
    report();
    for (auto const& row : table.rows)
    {
        // Counted before any check, so invalid and duplicate rows move the progress on too and it
        // reaches the total.
        if (++done % TableProgressRows == 0)
        {
            report();
        }
        state::VideoItem record = table_record(row, mapping, *host.clock);
        if (!imp::is_valid_import_video(record))
        {
            ++made.invalid;
            continue;
        }
        if (any_known(imp::video_dedupe_keys(record), keys))
        {
            ++made.duplicates;
            continue;
        }
        // Identity and date are given only to rows that will be added, after both checks.
        record.id = uuid::new_v4();
        record.sequence_date = state::current_date_text(*host.clock);
        // The place the record will take in `added`. It is read before the record is pushed,
        // because the copies below are noted under it.
        std::size_t const index = made.added.size();
        if (copy_videos && record.downloaded_video_path)
        {
            auto copy = copy_table_video(record, root, material);
            if (!copy)
            {
                // A row that cannot get a free name ends the whole import, so the copies of
                // earlier rows go as well.
                rl::delete_unsaved_copies(root, made.copies());
                return copy.error();
            }
            if (copy.value())
            {
                made.created.emplace_back(index, std::move(*copy.value()));
            }
        }
        std::size_t const assets_before = made.result.created.size();
        if (copy_covers)
        {
            imp::migrate_cover_for_imported_video(record, root, covers, made.result);
        }
        if (copy_transcripts)
        {
            imp::migrate_transcript_for_imported_video(record, root, material, made.result);
        }
        // Notes the covers and transcripts of this row under its index, so that they can be
        // removed if this one record is dropped in the last hold.
        for (std::size_t i = assets_before; i < made.result.created.size(); ++i)
        {
            made.created.emplace_back(index, made.result.created[i]);
        }
        made.result.created.clear();
        for (auto& key : imp::video_dedupe_keys(record))
        {
            keys.insert(std::move(key));
        }
        made.added.push_back(std::move(record));
    }
    if (done % TableProgressRows != 0)
    {
        report();
    }
    // The rows are records now: a large table's cells need not stay beside them through the saves.
    std::vector<imp::TableRow>().swap(table.rows);

    // The records placed, their paths normalised and covers attached in a copy of the first hold's state:
    // when nothing was saved between the holds, the last hold takes that copy as it is.
    std::uint64_t const added_rows = made.added.size();
    // A copy, because `known` must stay as it was loaded: the last hold compares the fresh state
    // with it to find out whether anything was saved in between.
    state::AppState draft = known;
    place_table_records(draft, std::move(made.added)); // the rows' records are not kept twice
    if (auto finished = finish_paths(draft, root); !finished)
    {
        rl::delete_unsaved_copies(root, made.copies());
        return finished.error();
    }

    // Sealed, the new records are shared by the learning copy and by the store's kept state rather
    // than copied into each: a table of a million rows would otherwise be held several times over.
    state::seal_lists(draft);
    // Taken over only when the store has settled the state; otherwise the draft stays as it is and
    // the save does that work itself.
    if (auto settled = learn_before_last_hold(host, draft))
    {
        draft = std::move(*settled);
    }

    auto locked = lock_and_load(host, TableImportTitle);
    if (!locked)
    {
        rl::delete_unsaved_copies(root, made.copies());
        return locked.error();
    }
    state::AppState& state = locked.value().state;
    // The copies lie in the folders of the library the import began with, so for another one they
    // are removed and nothing is added.
    if (state.active_library->root_path != known.active_library->root_path)
    {
        rl::delete_unsaved_copies(root, made.copies());
        return make_error(ErrorKind::Invalid, "视频库已切换，本次表格导入未保存，请重新导入");
    }
    if (host.mark_hold_step)
    {
        host.mark_hold_step("loaded");
    }
    std::uint64_t added = added_rows;
    std::uint64_t duplicates = made.duplicates;
    // Compares the whole state by value. Equal means that no change was saved since the first
    // hold, so the finished draft can take its place with no further work under the lock.
    if (state == known)
    {
        state = std::move(draft);
    }
    else
    {
        // The state changed between the holds: the new records are checked against the library as it is
        // now, as a run started now would, numbered on from it, and the paths finished under the lock.
        auto now_known = library_keys(state);
        std::vector<state::VideoItem> kept;
        std::set<std::size_t> dropped;
        for (std::size_t i = 0; i < added_rows; ++i)
        {
            // The draft begins with the new records, last row first, so row i stands at
            // `added_rows - 1 - i`: of 3 rows, row 0 is at index 2. Walking by i restores table
            // order, and i is also the index used in `made.created`.
            state::VideoItem record = std::as_const(draft.videos)[added_rows - 1 - i];
            auto record_keys = imp::video_dedupe_keys(record);
            if (any_known(record_keys, now_known))
            {
                // The row moves from one count to the other: 10 added and 2 duplicates become 9
                // and 3.
                ++duplicates;
                --added;
                dropped.insert(i);
                continue;
            }
            now_known.insert(record_keys.begin(), record_keys.end());
            kept.push_back(std::move(record));
        }
        // Gives the kept records new sequence numbers; those from the draft may have been used by
        // another save meanwhile.
        place_table_records(state, std::move(kept));
        if (auto finished = finish_paths(state, root); !finished)
        {
            rl::delete_unsaved_copies(root, made.copies());
            return finished.error();
        }
        // Runs after the paths are finished, so that files are compared with the paths and covers
        // the records will be saved with.
        rl::delete_unsaved_copies(root, unused_copies(state, root, made, dropped));
    }
    std::string const message = "表格导入完成：新增 " + std::to_string(added) + " 条，跳过重复 " +
                                std::to_string(duplicates) + " 条，跳过无效 " + std::to_string(made.invalid) + " 条";
    state.status_text = message;
    std::string const detail = "来源：" + trimmed;
    state::push_runtime_log(state.runtime_logs, "导入", "info", nullptr, TableImportTitle, message, detail, *host.clock);
    if (host.mark_hold_step)
    {
        host.mark_hold_step("added");
    }
    // The state is kept only for the answer: its new records move into the store's kept state.
    if (auto saved = host.store->save_library_and_state_sharing_lists(state); !saved)
    {
        return saved.error();
    }
    if (host.mark_hold_step)
    {
        host.mark_hold_step("saved");
    }
    return std::move(state);
}

namespace
{

// Saves the relinked state; afterwards the moved sources go, or, when the save failed, the copies.
Result<state::AppState> save_relinked(Host const& host,
                                      Locked& locked,
                                      std::vector<rl::RelinkOutcome> const& outcomes,
                                      std::vector<uuid::Uuid> const& relinked)
{
    state::AppState& state = locked.state;
    fs::path const root(state.active_library->root_path);
    std::vector<fs::path> created;
    std::vector<fs::path> sources;
    // Gathers two lists over all outcomes: copies to remove if the save fails, and sources to
    // delete once it has succeeded.
    for (auto const& outcome : outcomes)
    {
        created.insert(created.end(), outcome.created.begin(), outcome.created.end());
        sources.insert(sources.end(), outcome.move_sources.begin(), outcome.move_sources.end());
    }
    if (auto finished = finish_paths(state, root); !finished)
    {
        rl::delete_unsaved_copies(root, created);
        return finished.error();
    }
    if (auto saved = host.store->save_library_and_state(state); !saved)
    {
        // Nothing points at the copies: remove them; the sources were never touched.
        rl::delete_unsaved_copies(root, created);
        return saved.error();
    }
    // Only after the save, so that the records on disk name an existing file at every moment, also
    // when the program stops between the two steps.
    rl::delete_moved_sources(sources);
    // The video behind these records has changed, so thumbnails kept under their ids may show the
    // former file.
    if (host.delete_thumbnails)
    {
        for (auto const& id : relinked)
        {
            host.delete_thumbnails(id);
        }
    }
    return std::move(state);
}

} // namespace

// Points one record at a file the user chose, under a single hold. The outcome lists the files
// created and the sources to move away, and `save_relinked` decides from the save which of them
// go. An error before that leaves the stored state as it was, because changes were made in memory
// only.
Result<state::AppState> relink_video_file(Host const& host,
                                          uuid::Uuid const& id,
                                          std::string_view source_path,
                                          std::string_view material_mode)
{
    auto locked = lock_and_load(host, "重新链接此视频");
    if (!locked)
    {
        return locked.error();
    }
    state::AppState& state = locked.value().state;
    fs::path const source = rl::normalize_local_path_input(source_path);
    auto outcome = rl::relink_video_record(state, id, source, rl::parse_relink_mode(material_mode), *host.clock);
    if (!outcome)
    {
        return outcome.error();
    }
    state.status_text = "已重新链接视频：" + path_text(outcome.value().video);
    return save_relinked(host, locked.value(), {outcome.value()}, {id});
}

// Looks in one folder for the videos of many records. Ambiguous and unmatched records are counted
// and passed over, while an error in relinking itself ends the batch unsaved. The lock is held
// from the load to the end of the save, including the walk through the folder.
Result<state::AppState> relink_missing_videos_from_folder(Host const& host,
                                                          std::string_view material_dir,
                                                          bool copy_into_repository,
                                                          bool move_into_repository,
                                                          std::optional<std::vector<uuid::Uuid>> const& ids)
{
    auto locked = lock_and_load(host, "重新链接缺失素材");
    if (!locked)
    {
        return locked.error();
    }
    state::AppState& state = locked.value().state;
    fs::path const folder{std::string(state::trim(material_dir))};
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (ec || !fs::exists(folder, ec))
    {
        return make_error(ErrorKind::NotFound, "素材文件夹不存在");
    }
    // Moving wins when both flags are set; with neither, the record links to the file where it
    // lies.
    auto const mode = move_into_repository   ? rl::RepositoryMaterialRelinkMode::MoveIntoRepository
                      : copy_into_repository ? rl::RepositoryMaterialRelinkMode::CopyIntoRepository
                                             : rl::RepositoryMaterialRelinkMode::LinkInPlace;
    fs::path const root(state.active_library->root_path);
    // Built once for the whole selection, so the folder is not searched again for each record.
    rl::VideoPathIndex const index = rl::VideoPathIndex::build({folder});
    std::vector<uuid::Uuid> selected;
    for (auto const& record : std::as_const(state.videos))
    {
        // Ids that were given select exactly those records, even when their video is present. No
        // list, or an empty one, selects the records that need relinking.
        bool const chosen = ids && !ids->empty()
                                ? std::find(ids->begin(), ids->end(), record.id) != ids->end()
                                : rl::record_needs_relink(record);
        if (chosen)
        {
            selected.push_back(record.id);
        }
    }
    std::vector<std::string> conflicts;
    std::uint64_t unmatched = 0;
    std::vector<rl::RelinkOutcome> outcomes;
    std::vector<uuid::Uuid> relinked;
    for (auto const& id : selected)
    {
        // Looked up anew for each id, because relinking the one before has changed the state.
        auto record = state.videos.find_if([&](state::VideoItem const& item) { return item.id == id; });
        if (record == state.videos.end())
        {
            continue;
        }
        auto found = rl::resolve_video_item_path_unambiguous(*record, root, index);
        if (!found)
        {
            // More than one possible file is a conflict: the record stays as it is and the message
            // goes into the log for the user to decide.
            conflicts.push_back(found.error().message);
            continue;
        }
        if (!found.value())
        {
            ++unmatched;
            // Marks the record as having no local video. The mark is saved along with the relinked
            // records, so the batch can change records for which it found nothing.
            rl::set_video_extra_field(*record, hidden_keys::LocalVideoMissing, "true");
            continue;
        }
        auto outcome = rl::relink_video_record(state, id, *found.value(), mode, *host.clock);
        if (!outcome)
        {
            // The batch stops unsaved: copies made for earlier records go, their sources stay.
            for (auto const& earlier : outcomes)
            {
                rl::delete_unsaved_copies(root, earlier.created);
            }
            return outcome.error();
        }
        outcomes.push_back(std::move(outcome).value());
        relinked.push_back(id);
    }
    // Every selected record ends in one of the three counts: 5 selected may give 3 relinked, 1
    // unmatched and 1 conflict.
    std::string const message = "批量重链完成：成功 " + std::to_string(relinked.size()) + "，未匹配 " +
                                std::to_string(unmatched) + "，冲突 " + std::to_string(conflicts.size());
    state.status_text = message;
    std::string const detail = joined(conflicts);
    state::push_runtime_log(state.runtime_logs,
                            "已完成列表",
                            conflicts.empty() && unmatched == 0 ? "info" : "warning",
                            nullptr,
                            "批量重新链接视频",
                            message,
                            conflicts.empty() ? std::nullopt : std::optional<std::string_view>(detail),
                            *host.clock);
    return save_relinked(host, locked.value(), outcomes, relinked);
}

// Returns the linked count first and the rest second: 10 records of which 7 resolve give 7 and 3.
// No folder index is passed, so nothing beyond the record and the root is given to search by.
std::pair<std::uint64_t, std::uint64_t> summarize_linked_video_counts(state::VideoList const& records,
                                                                      fs::path const& root)
{
    std::uint64_t linked = 0;
    for (auto const& record : records)
    {
        if (rl::resolve_video_item_path(record, root, nullptr))
        {
            ++linked;
        }
    }
    return {linked, records.size() - linked};
}

// Lists the library files in a folder; a library file stands for the folder it lies in. Anything
// else, a path that does not exist included, gives an empty list and no error.
Result<std::vector<repository::compatibility::MovunaFileCandidate>> inspect_movuna_files(std::string_view path)
{
    fs::path const given{std::string(state::trim(path))};
    std::error_code ec;
    fs::path folder;
    if (fs::is_regular_file(given, ec) && repository::database::is_database_path(given))
    {
        folder = given.parent_path();
        // A bare name such as "a.mvlb" has an empty parent path, so there is no folder to list.
        if (folder.empty())
        {
            return make_error(ErrorKind::Invalid, "Movuna 文件路径无效");
        }
    }
    else if (fs::is_directory(given, ec))
    {
        folder = given;
    }
    else
    {
        return std::vector<repository::compatibility::MovunaFileCandidate>{};
    }
    return repository::compatibility::movuna_files_in_root(folder);
}

// Tells what opening a file would mean, and suggests a way to open it, without opening it or
// saving anything. The current state is needed to tell whether the file lies in a library already
// known. The facts are gathered first and the suggestion is worked out from them at the end.
Result<state::MovunaOpenContext> inspect_movuna_open_context(Host const& host, std::string_view path)
{
    auto locked = lock_and_load(host, std::nullopt);
    if (!locked)
    {
        return locked.error();
    }
    state::AppState const& state = locked.value().state;
    std::string const trimmed(state::trim(path));
    fs::path const file(trimmed);
    std::error_code ec;
    if (trimmed.empty() || !fs::is_regular_file(file, ec) || !repository::database::is_database_path(file))
    {
        // An unusable path is an ordinary answer here; an error is returned when the state or an
        // existing library file cannot be loaded.
        return state::invalid_open_context();
    }
    fs::path const folder = file.parent_path();
    if (folder.empty())
    {
        return make_error(ErrorKind::Invalid, "Movuna 文件路径无效");
    }
    state::OpenContextFacts facts;
    // A file only looked at is no library of this installation: opening it again must offer the choice,
    // not take its folder as an editable library.
    bool const viewing = state.active_library && state.active_library->read_only;
    facts.is_inside_known_repository =
        state::is_inside_known_repository(viewing ? std::nullopt : state.active_library,
                                          state.recent_repositories,
                                          path_text(folder),
                                          path_text(file),
                                          repository::assets::is_standard_repository_root(folder));
    auto loaded = repository::compatibility::load_existing_library_database_with_recovery(file);
    if (!loaded)
    {
        return loaded.error();
    }
    auto const& database = loaded.value().database;
    facts.recovered_from_last_good = loaded.value().recovered_from_last_good;
    facts.is_v21_candidate = repository::v21_candidate::is_v21_candidate_library(database);
    if (loaded.value().recovery_path)
    {
        facts.recovery_path = path_text(*loaded.value().recovery_path);
    }
    // A copy, so that records made from tasks can be added below without changing the database
    // that was read.
    state::VideoList records = database.videos;
    // A file with no records but with a download history is counted by the records its tasks can
    // be turned into; tasks that give none are left out.
    if (records.empty())
    {
        for (auto const& task : std::as_const(database.download_task_history))
        {
            if (auto record = repository::records::video_from_download_task(task))
            {
                records.push_back(std::move(*record));
            }
        }
    }
    facts.total_count = records.size();
    // The pair comes as linked, then missing; the order inside `std::tie` must match it.
    std::tie(facts.linked_video_count, facts.missing_video_count) = summarize_linked_video_counts(records, folder);
    state::MovunaOpenContext context;
    context.path = trimmed;
    std::string const name = file.filename().native();
    context.file_name = state::is_valid_utf8(name) ? name : std::string();
    context.root_path = path_text(folder);
    context.is_database_file = true;
    context.is_inside_known_repository = facts.is_inside_known_repository;
    context.total_count = facts.total_count;
    context.linked_video_count = facts.linked_video_count;
    context.missing_video_count = facts.missing_video_count;
    std::string const stem = file.stem().native();
    context.database_name = state::open_context_database_name(
        database.package_database_name,
        state::is_valid_utf8(stem) ? std::optional<std::string>(stem) : std::nullopt);
    // Must come after all facts are set, since both the mode and the message follow from them.
    auto const suggestion = state::suggest_open_mode(facts);
    context.suggested_mode = suggestion.suggested_mode;
    context.message = suggestion.message;
    context.recovered_from_last_good = facts.recovered_from_last_good;
    context.recovery_path = facts.recovery_path;
    return context;
}

// Returns the trimmed name, or the first rule it breaks. The rules are those of Windows, whatever
// the system, so that a renamed file can also be carried to one. The extension is not checked
// here; the rename does that.
Result<std::string> checked_video_file_name(std::string_view name)
{
    std::string const trimmed(state::trim(name));
    if (trimmed.empty())
    {
        return make_error(ErrorKind::Invalid, "文件名称不能为空");
    }
    if (trimmed == "." || trimmed == "..")
    {
        return make_error(ErrorKind::Invalid, "文件名称不能是 . 或 ..");
    }
    // After trimming this mainly concerns a final dot, as in "clip.".
    if (trimmed.back() == ' ' || trimmed.back() == '.')
    {
        return make_error(ErrorKind::Invalid, "文件名称不能以句点或空格结尾");
    }
    bool forbidden = false;
    for (std::size_t i = 0; i < trimmed.size(); ++i)
    {
        // Made unsigned first: where `char` is signed, the bytes of a Chinese character would be
        // negative and pass for control characters below 0x20.
        auto const c = static_cast<unsigned char>(trimmed[i]);
        // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
        bool const c1 = c == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F;
        // Bytes from 0x80 up never match the ASCII list, so other scripts pass. U+0085, stored as
        // C2 85, is refused, while "©", stored as C2 A9, is allowed.
        if (c < 0x20 || c == 0x7F || c1 || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos)
        {
            forbidden = true;
            break;
        }
    }
    if (forbidden)
    {
        return make_error(ErrorKind::Invalid, "文件名称包含系统不允许的字符：/ \\ < > : \" | ? *");
    }
    fs::path const as_path(trimmed);
    if (std::distance(as_path.begin(), as_path.end()) != 1 || as_path.filename().native() != trimmed)
    {
        return make_error(ErrorKind::Invalid, "文件名称只能包含文件本身，不能包含目录路径");
    }
    // The reserved names count up to the first dot, whatever follows: "con.mp4" gives "CON" and
    // "com1 .mp4" gives "COM1" once the space is removed, so both are refused. "COM10.mp4" is
    // allowed, as its device part has five characters.
    std::string device = trimmed.substr(0, trimmed.find('.'));
    while (!device.empty() && (device.back() == ' ' || device.back() == '.'))
    {
        device.pop_back();
    }
    std::transform(device.begin(), device.end(), device.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    bool const numbered = device.size() == 4 && (device.starts_with("COM") || device.starts_with("LPT")) &&
                          device[3] >= '1' && device[3] <= '9';
    if (device == "CON" || device == "PRN" || device == "AUX" || device == "NUL" || numbered)
    {
        return make_error(ErrorKind::Invalid, "该文件名称是系统保留名称，请换一个名字");
    }
    // Counts bytes, not characters: at three bytes each, 85 Chinese characters fill the limit.
    if (trimmed.size() > 255)
    {
        return make_error(ErrorKind::Invalid, "文件名称过长，请缩短后再试");
    }
    return trimmed;
}

namespace
{

// A record without a path matches nothing. Otherwise both paths are compared as normalised text,
// without asking the disk, so this also works after the file has been renamed.
bool recorded_path_matches(std::optional<std::string> const& recorded, fs::path const& path)
{
    if (!recorded)
    {
        return false;
    }
    fs::path const local = rl::normalize_local_path_input(*recorded);
    return repository::paths::normalize_compare_text(std::string_view(path_text(local))) ==
           repository::paths::normalize_compare_text(std::string_view(path_text(path)));
}

// Changes the field only when it names the renamed file; an original path somewhere else keeps its
// meaning and stays.
void replace_original_path_if_current(state::TextMap& fields, fs::path const& old_path, fs::path const& new_path)
{
    auto it = fields.find(hidden_keys::RepositoryOriginalVideoPath);
    if (it != fields.end() && recorded_path_matches(it->second, old_path))
    {
        it->second = path_text(new_path);
    }
}

} // namespace

// Checks everything first, then renames the file, then updates the record and the tasks in memory
// and saves them together. If the save fails the file gets its old name back, so that disk and
// stored records agree again. The lock is held throughout.
Result<state::VideoItem> rename_video_file(Host const& host, uuid::Uuid const& id, std::string_view new_file_name)
{
    auto locked = lock_and_load(host, "重命名视频文件");
    if (!locked)
    {
        return locked.error();
    }
    state::AppState& state = locked.value().state;
    auto name = checked_video_file_name(new_file_name);
    if (!name)
    {
        return name.error();
    }
    if (!state.active_library)
    {
        return make_error(ErrorKind::Invalid, "请先创建或打开一个视频库");
    }
    fs::path const root(state.active_library->root_path);
    std::error_code ec;
    // Resolved through links, as is the video below, so that the comparison of the two tells where
    // the file really lies.
    fs::path const material = fs::canonical(root / std::string(repository::database::MaterialFolderName), ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, "视频库素材目录不可用：" + state::display_error(ec));
    }
    auto record = state.videos.find_if([&](state::VideoItem const& item) { return item.id == id; });
    if (record == state.videos.end())
    {
        return make_error(ErrorKind::NotFound, "没有找到要重命名的视频记录");
    }
    if (!record->downloaded_video_path || state::is_blank(*record->downloaded_video_path))
    {
        return make_error(ErrorKind::Invalid, "当前记录没有本地视频路径，无法重命名");
    }
    fs::path current = rl::normalize_local_path_input(*record->downloaded_video_path);
    // A relative path in a record is meant from the library root, not from the working directory.
    if (current.is_relative())
    {
        current = root / current;
    }
    if (!fs::is_regular_file(current, ec))
    {
        return make_error(ErrorKind::NotFound, "原视频文件不存在，无法重命名：" + path_text(current));
    }
    fs::path const old_path = fs::canonical(current, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, "无法确认原视频文件位置：" + state::display_error(ec));
    }
    // With material in "/lib/M", "/lib/M/a/x.mp4" gives "a/x.mp4" and is accepted. A link inside
    // the folder that leads to "/ext/x.mp4" has been resolved, gives "../../ext/x.mp4" and is
    // refused.
    auto const rel = old_path.lexically_relative(material);
    if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".")
    {
        return make_error(ErrorKind::Invalid,
                          "当前记录链接到视频库外部文件；为保护外部素材，Movuna 不会直接重命名它，请先使用“重链”复制或移动到视频库");
    }
    std::string const old_name = old_path.filename().native();
    if (!state::is_valid_utf8(old_name))
    {
        return make_error(ErrorKind::Invalid, "原视频文件名称无效，无法安全重命名");
    }
    // The same name is a success with nothing to do; without this the check for an existing file
    // below would find the video itself and refuse.
    if (old_name == name.value())
    {
        return *record;
    }
    if (old_path.parent_path().empty())
    {
        return make_error(ErrorKind::Invalid, "原视频文件目录无效");
    }
    fs::path const new_path = old_path.parent_path() / name.value();
    if (!repository::records::is_video_path(new_path))
    {
        return make_error(ErrorKind::Invalid, "新文件名称必须保留有效的视频文件扩展名");
    }
    // Asks about the entry itself and does not follow links, so a link whose target is gone also
    // counts as taken.
    if (fs::exists(fs::symlink_status(new_path, ec)))
    {
        return make_error(ErrorKind::Invalid, "同目录已存在文件“" + name.value() + "”，请换一个名称");
    }
    // Copied before the first change, because the transaction save needs the former state beside
    // the new one.
    state::AppState const before = state;
    // Never over another file: a file that appeared under the new name since the check stays.
    if (auto renamed = repository::fs_utils::rename_no_replace(old_path, new_path); !renamed)
    {
        return make_error(ErrorKind::Io, "重命名真实视频文件失败：" + renamed.error().message);
    }
    std::string const new_text = path_text(new_path);
    std::optional<std::string> const relative = rl::repository_relative_path(root, new_path);
    // A task belongs to the video by the id in its fields, by its own id, or by a recorded path
    // that is the old file. The last test also applies when the id field names another video,
    // since that task's path would otherwise lead nowhere.
    auto belongs = [&](state::DownloadTaskSnapshot const& task)
    {
        if (auto it = task.custom_field_values.find(state::task_key::VideoId); it != task.custom_field_values.end())
        {
            if (auto parsed = uuid::parse(it->second); parsed && parsed.value() == id)
            {
                return true;
            }
        }
        return task.id == id || recorded_path_matches(task.downloaded_video_path, old_path);
    };
    auto update = [&](state::TaskList& tasks)
    {
        for (auto& task : tasks)
        {
            if (!belongs(task))
            {
                continue;
            }
            task.downloaded_video_path = new_text;
            if (relative)
            {
                task.custom_field_values[hidden_keys::RepositoryRelativeVideoPath] = *relative;
            }
            replace_original_path_if_current(task.custom_field_values, old_path, new_path);
        }
    };
    // Deleted tasks are updated too, so that their paths do not go on naming the old file.
    update(state.download_task_history);
    update(state.deleted_task_history);
    record->file_name = name.value();
    record->downloaded_video_path = new_text;
    rl::set_video_extra_field(*record, hidden_keys::RepositoryRelativeVideoPath,
                              relative ? std::optional<std::string_view>(*relative) : std::nullopt);
    if (recorded_path_matches(rl::video_extra_field(*record, hidden_keys::RepositoryOriginalVideoPath), old_path))
    {
        rl::set_video_extra_field(*record, hidden_keys::RepositoryOriginalVideoPath, new_text);
    }
    rl::normalize_repository_paths(state, root);
    state.status_text = "已重命名视频文件：" + name.value();
    if (auto saved = host.store->save_library_and_state_transaction(state, before); !saved)
    {
        // The way back does not replace anything either: should another file have taken the old
        // name meanwhile, that file stays, and the message names both paths and both errors for
        // the user to sort out.
        if (auto back = repository::fs_utils::rename_no_replace(new_path, old_path); !back)
        {
            return make_error(ErrorKind::Io,
                              "重命名后的数据保存失败，且真实视频文件自动恢复失败：" + saved.error().message + "；请检查“" +
                                  path_text(old_path) + "”和“" + new_text + "”：" + back.error().message);
        }
        return make_error(ErrorKind::Io, "重命名后的数据保存失败，真实视频文件已恢复原名称：" + saved.error().message);
    }
    // Searched again instead of using `record`, since normalising the paths and saving have both
    // worked on the list since it was found.
    auto again = state.videos.find_if([&](state::VideoItem const& item) { return item.id == id; });
    if (again == state.videos.end())
    {
        return make_error(ErrorKind::Internal, "视频文件已重命名，但返回更新记录失败，请重新打开视频库");
    }
    return *again;
}

} // namespace commands::library_material
