/*
 * Turns video records into queued transcription tasks and lets new files in watched folders become
 * records and tasks on their own. A request runs its checks on the file, the library and the
 * output folder before it changes the state in memory; saving is left to its caller. A watch pass
 * copies the state under the lock, walks and prepares files without it, then locks again to add
 * the records, queue their recognition and save. The monitor loop repeats that pass, and the
 * queues are drained only once the pass has returned and its lock is gone. Stability records,
 * shared through the backend under a lock of their own, carry the timing from one pass to the
 * next.
 */
#include "transcription/transcription.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "ocr/ocr.hpp"
#include "repository/database.hpp"
#include "repository/fs_utils.hpp"
#include "repository/records.hpp"
#include "repository/relink_keys.hpp"
#include "repository/transcript.hpp"
#include "repository/trash.hpp"
#include "state/error_text.hpp"
#include "state/runtime_log.hpp"
#include "state/text.hpp"

namespace transcription
{

namespace
{

namespace fs = std::filesystem;

// Written into each transcription task and looked up again when an automatic request searches the
// history. Renaming it would hide the fingerprints of tasks already there, and unchanged files
// would be transcribed again.
constexpr std::string_view FingerprintKey = "movunaTranscriptionFileFingerprint";
constexpr std::string_view RelativeVideoPathKey = hidden_keys::RepositoryRelativeVideoPath;

// For display, keys and fingerprints only: bytes that are not valid UTF-8 are replaced, so the
// text may no longer open the file.
std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

// Any one of three signs is enough: the library handed in, the mode the state was opened in, or
// the state's own active library, which need not be the same object as `library`.
bool library_read_only(state::AppState const& state, state::ActiveLibrary const& library)
{
    return library.read_only || state.open_mode == state::OpenModeStandaloneReadOnly ||
           (state.active_library && state.active_library->read_only);
}

// A paused task counts as pending, so a video with one gets no second task, not even on explicit
// request.
bool is_pending_state(std::string_view state_raw)
{
    return state_raw == state::task_state::Queued || state_raw == state::task_state::Paused ||
           state_raw == state::task_state::Downloading;
}

// Leaves nothing behind: the probe is removed at once, whatever happens to the removal.
Result<void> probe_writable(fs::path const& folder)
{
    fs::path const probe = folder / (".movuna-write-probe-" + uuid::to_string(uuid::new_v4()));
    // O_EXCL makes the call fail rather than open an existing file, so the removal below can only
    // hit a file created here. O_CLOEXEC keeps the descriptor out of programs started meanwhile by
    // other threads.
    int const fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        return make_error(ErrorKind::Io,
                          std::string(OutputNotWritablePrefix) +
                              state::display_error(std::error_code(errno, std::system_category())));
    }
    ::close(fd);
    // The successful open has already proved the folder writable, so an error while removing the
    // probe does not change the answer.
    std::error_code ignored;
    fs::remove(probe, ignored);
    return {};
}

// Adds to the common recognition task what only transcription needs: the source label and the
// custom fields by which later requests recognise the task as theirs.
state::DownloadTaskSnapshot transcription_task(state::ActiveLibrary const& library,
                                               state::VideoItem const& video,
                                               std::string const& mode,
                                               std::string const& provider,
                                               std::string const& fingerprint,
                                               state::Clock const& clock)
{
    state::DownloadTaskSnapshot task = queued_recognition_task(library, video, WaitingText, clock);
    // The first one present wins: the record's link, then the local path, then the bare file name.
    task.link = video.link ? *video.link
                           : (video.downloaded_video_path ? *video.downloaded_video_path : video.file_name);
    task.source_platform = mode == "local" ? std::string("本地转写") : "自备 API·" + provider;
    // The assignment replaces the whole map, so a field set earlier would be lost. The provider is
    // stored for local runs too, and a missing video path becomes an empty text.
    task.custom_field_values = {
        {std::string(state::task_key::Kind), std::string(state::task_kind::Transcription)},
        {std::string(state::task_key::VideoId), uuid::to_string(video.id)},
        {std::string(state::task_key::TranscriptionMode), mode},
        {std::string(state::task_key::CloudProvider), provider},
        {std::string(FingerprintKey), fingerprint},
        {std::string(RelativeVideoPathKey), video.downloaded_video_path.value_or(std::string())},
    };
    return task;
}

// Whether `path` lies in `folder` or below it, comparing resolved forms component by component.
bool lies_under(fs::path const& path, fs::path const& folder)
{
    // Whole components are compared, so "/lib/cover" does not contain "/lib/cover-old/a.mp4" as a
    // plain text prefix test would claim. The disk is not consulted: both paths must already be in
    // the same form, absolute and normalised alike.
    auto const [folder_end, path_end] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    // A folder written with a trailing slash ends in an empty component: "/lib/" is "/", "lib",
    // "". Against "/lib/in/a.mp4" the walk stops at "" versus "in", and the second test still
    // accepts it.
    return folder_end == folder.end() || (std::next(folder_end) == folder.end() && folder_end->empty());
}

// Symbolic links are followed as far as the path exists and the rest is normalised as text, so a
// path whose end is missing still gets an answer. On an error the result is the normalised
// spelling alone.
fs::path resolved(fs::path const& path)
{
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

// The library's own asset folders: what the application writes there (downloads, covers, frames,
// attachments, backups) belongs to records already or to none, and must not come back as new videos.
std::vector<fs::path> library_asset_folders(fs::path const& root)
{
    std::vector<fs::path> folders;
    for (std::string_view name : {repository::database::MaterialFolderName,
                                  repository::database::CoverFolderName,
                                  repository::database::FirstFrameFolderName,
                                  repository::database::AttachmentFolderName,
                                  repository::fs_utils::BackupFolderName})
    {
        // Resolved in the same way as the files they are compared with; otherwise a library
        // reached through a symbolic link would not match its own folders.
        folders.push_back(resolved(root / fs::path(std::string(name))));
    }
    return folders;
}

std::string completion_text(std::uint64_t imported, std::uint64_t queued, std::size_t failures)
{
    return "监听文件夹处理完成：导入 " + std::to_string(imported) + "，转写入队 " + std::to_string(queued) +
           "，失败 " + std::to_string(failures);
}

} // namespace

state::DownloadTaskSnapshot queued_recognition_task(state::ActiveLibrary const& library,
                                                    state::VideoItem const& video,
                                                    std::string_view message,
                                                    state::Clock const& clock)
{
    state::DownloadTaskSnapshot task = state::new_download_task(clock);
    // A version 5 UUID is computed from its input, so tasks of the same root path share one id
    // without it being stored anywhere; another spelling of the path gives another id.
    task.folder_id = uuid::v5_url(library.root_path);
    task.resolution_text = video.resolution_text;
    task.sequence_date =
        state::is_blank(video.sequence_date) ? state::current_date_text(clock) : video.sequence_date;
    task.sequence_number = video.sequence_number;
    task.created_at = state::now_text(clock);
    task.state_raw = std::string(state::task_state::Queued);
    task.progress = 0.0;
    task.message = std::string(message);
    task.downloaded_video_path = video.downloaded_video_path;
    task.video_first_frame_path = video.video_first_frame_path;
    task.post_cover_path = video.post_cover_path;
    task.author_nickname = video.author_nickname;
    task.publish_text = video.publish_text;
    task.post_cover_url = video.post_cover_url;
    task.content_type = video.content_type;
    task.remark = video.remark;
    task.like_count = video.like_count;
    task.comment_count = video.comment_count;
    task.share_count = video.share_count;
    task.favorite_count = video.favorite_count;
    task.play_count = video.play_count;
    task.video_duration_seconds = video.duration_seconds;
    return task;
}

// Any change of path, size or modification time gives a different text. For example,
// "/Movies/A.MP4" with 2048 bytes, modified at millisecond 1500, gives "/movies/a.mp4|2048|1500".
// The content is not read, so merely touching the file also makes it count as changed.
Result<std::string> transcription_file_fingerprint(fs::path const& path)
{
    std::error_code ec;
    fs::path const canonical = fs::canonical(path, ec);
    std::string const shown = ascii::to_lower(path_text(ec ? path : canonical));
    auto snapshot = file_stability::file_snapshot(path);
    if (!snapshot)
    {
        return snapshot.error();
    }
    // The 128-bit millisecond count in decimal.
    std::string millis;
    file_stability::Milliseconds128 ms = snapshot.value().modified_ms;
    // std::to_string has no 128-bit overload, so digits are taken from the low end and put in
    // front: 305 grows as "5", "05", "305". Testing after the body lets a count of zero give "0"
    // instead of nothing.
    do
    {
        millis.insert(millis.begin(), static_cast<char>('0' + static_cast<int>(ms % 10)));
        ms /= 10;
    } while (ms != 0);
    return shown + "|" + std::to_string(snapshot.value().size) + "|" + millis;
}

// The history and the record are touched only after the last check, so an error or a false leaves
// the state as it was. The disk may differ: the output folder can have been created by then.
Result<bool> queue_transcription_task_for_video_with_policy(state::AppState& state,
                                                            state::ActiveLibrary const& library,
                                                            state::VideoItem const& video,
                                                            bool explicit_request,
                                                            state::Clock const& clock)
{
    if (!video.downloaded_video_path)
    {
        return make_error(ErrorKind::Invalid, std::string(NoLocalPathText));
    }
    fs::path const video_path(*video.downloaded_video_path);
    std::error_code ec;
    (void)fs::status(video_path, ec);
    // An error alone is enough, so a path that cannot be examined, say for lack of permission on a
    // parent folder, is also reported as missing.
    if (ec || !fs::exists(video_path, ec))
    {
        return make_error(ErrorKind::NotFound,
                          std::string(MissingFilePrefix) + url::utf8_lossy(*video.downloaded_video_path));
    }
    if (library_read_only(state, library))
    {
        return make_error(ErrorKind::Invalid, std::string(ReadOnlyLibraryText));
    }
    // Asked again because the file can disappear after the check above; that then ends as an I/O
    // error.
    auto const status = fs::status(video_path, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, state::display_error(ec));
    }
    // The size is asked only of regular files. When asking fails, the returned size is the largest
    // possible value and not 0, so the test of `ec` below is what catches it.
    std::uintmax_t const length = fs::is_regular_file(status) ? fs::file_size(video_path, ec) : 0;
    if (!fs::is_regular_file(status) || ec || length == 0)
    {
        return make_error(ErrorKind::Invalid, std::string(EmptyFileText));
    }
    fs::path const output =
        repository::transcript::preferred_transcript_sidecar_path(fs::path(library.root_path), video_path)
            .parent_path();
    if (output.empty())
    {
        return make_error(ErrorKind::Invalid, std::string(NoOutputFolderText));
    }
    fs::create_directories(output, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, state::display_error(ec));
    }
    // create_directories also succeeds on a folder that already exists, whatever its permissions,
    // so only creating a file shows that transcripts can be written there.
    if (auto writable = probe_writable(output); !writable)
    {
        return writable.error();
    }
    auto fingerprint = transcription_file_fingerprint(video_path);
    if (!fingerprint)
    {
        return fingerprint.error();
    }
    // Both parts are needed: a task of another kind for the same video, such as OCR, must not
    // block a transcription.
    auto const of_this_video = [&](state::DownloadTaskSnapshot const& task)
    { return state::is_transcription_task(task) && state::task_video_id(task) == video.id; };
    // Applies to explicit requests as well: while a task for this video is queued, paused or
    // running, a second one would only do the same work twice.
    for (auto const& task : std::as_const(state.download_task_history))
    {
        if (of_this_video(task) && is_pending_state(task.state_raw))
        {
            return false;
        }
    }
    if (!explicit_request)
    {
        // An automatic request never repeats the transcription of an unchanged file, whatever became
        // of it: the user asks explicitly for another run.
        for (auto const& task : std::as_const(state.download_task_history))
        {
            // Tasks without the key are passed over. A file rewritten since its last run has a new
            // size or time, so its old tasks no longer match and it may be queued again.
            auto const found = task.custom_field_values.find(FingerprintKey);
            if (of_this_video(task) && found != task.custom_field_values.end() &&
                found->second == fingerprint.value())
            {
                return false;
            }
        }
    }
    // The two kinds of request read different settings and fall back in opposite directions: an
    // explicit one is cloud unless the setting is "local", an automatic one is local unless it is
    // "cloudAudio". With "ocrVideo", an automatic request that reaches this point would be local.
    std::string const mode =
        explicit_request
            ? (state.settings.transcription_mode == "local" ? "local" : "cloud")
            : (state.settings.automatic_transcript_recognition_method == "cloudAudio" ? "cloud" : "local");
    std::string const provider = state.settings.cloud_provider;
    // The newest task goes first. The log entry below takes its task from front(), so nothing else
    // may be inserted in between.
    state.download_task_history.insert(
        state.download_task_history.begin(),
        transcription_task(library, video, mode, provider, fingerprint.value(), clock));
    // A video without a record in the state still gets its task; only the status mark is left out.
    auto const record = state.videos.find_if([&](state::VideoItem const& item) { return item.id == video.id; });
    if (record != state.videos.end())
    {
        record->transcription_status = "queued";
    }
    state::push_runtime_log(state.runtime_logs,
                            "转写",
                            "info",
                            &state.download_task_history.front(),
                            "加入转写队列",
                            "视频已加入任务中心，等待开始转写",
                            *video.downloaded_video_path,
                            clock);
    return true;
}

namespace
{

// What a tick queued: transcription tasks and OCR tasks.
struct TickQueued
{
    // A count above zero makes the tick start the matching drain. One pass uses a single
    // recognition method for all its videos, so at most one of the two counts is above zero.
    std::uint64_t transcription = 0;
    std::uint64_t ocr = 0;
};

// The tick's work: a short hold to read the settings and the records, the walk, the stability checks
// and the imports' copies, probes and frames without the lock (downloads and commands go on meanwhile),
// then a second hold that only adds the records to a fresh load, which checks again that no record holds
// the file, and saves.
Result<TickQueued> tick_under_state_lock(WatchHost const& host)
{
    auto const& backend = host.backend;
    auto& watched = *backend.watched_folder_state;
    state::AppState known;
    {
        auto locked = state_store::lock_and_load(backend, *host.store);
        if (!locked)
        {
            return locked.error();
        }
        // Moved out so that the lock ends with this block; the folder walk and the copying can
        // take long and would otherwise hold up everyone who needs the state.
        known = std::move(locked.value().state);
    } // the rest of the first half reads this copy only
    if (state::is_background_library_mutation_blocked(known))
    {
        return TickQueued{};
    }
    // Dropping the records here means that files are timed from the start once watching is
    // switched on again, instead of counting the pause as quiet time.
    if (!known.settings.auto_transcribe_watched_folder_videos || known.settings.watched_folder_paths.empty())
    {
        if (auto lock = watched.mutex.lock())
        {
            watched.value.clear();
        }
        return TickQueued{};
    }
    if (!known.active_library)
    {
        return TickQueued{};
    }
    state::ActiveLibrary const library = *known.active_library;
    fs::path const root(library.root_path);
    if (auto dirs = repository::database::ensure_library_dirs(root); !dirs)
    {
        return dirs.error();
    }

    std::vector<std::string> folders = known.settings.watched_folder_paths;
    // Removes only entries with identical text. Nested folders such as "/v" and "/v/new" both stay
    // and can list the same file twice, which `chosen` sorts out below.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::vector<fs::path> files;
    for (auto const& folder : folders)
    {
        std::error_code ec;
        // A folder that is not there, such as one on a detached drive, does not stop the others.
        // Its files are then not seen, so their stability records go at the end of the walk.
        if (!fs::is_directory(fs::path(folder), ec))
        {
            continue;
        }
        std::vector<fs::path> found;
        repository::import::collect_video_files(fs::path(folder), true, found);
        files.insert(files.end(), found.begin(), found.end());
    }

    auto const window = file_stability::stability_window(known.settings.stability_window_seconds);
    // One instant serves the whole pass, so all files are measured against the same moment however
    // long the walk takes.
    file_stability::Instant const now = host.now ? host.now() : std::chrono::steady_clock::now();
    std::vector<fs::path> const own_folders = library_asset_folders(root);
    std::set<std::string, std::less<>> seen;
    std::set<std::string, std::less<>> chosen;
    std::vector<std::pair<fs::path, std::string>> candidates;
    std::vector<std::string> failures;
    for (auto const& file : files)
    {
        // The resolved path serves this comparison only, so that a link leading into an asset
        // folder is caught; the rest of the pass works with the path as found.
        fs::path const where = resolved(file);
        if (std::any_of(own_folders.begin(),
                        own_folders.end(),
                        [&](fs::path const& folder) { return lies_under(where, folder); }))
        {
            continue;
        }
        std::string key = repository::records::path_key(path_text(file));
        // Noted before the file is observed, so that a failed observation does not cost the file
        // its record in the sweep below.
        seen.insert(key);
        if (repository::records::video_exists(known, file))
        {
            continue;
        }
        bool stable = false;
        {
            auto lock = watched.mutex.lock();
            if (!lock)
            {
                return lock.error();
            }
            // The index creates an empty record at first sight, and `observe` updates it in place.
            // The lock is taken anew for each file so that it is not held across the whole walk.
            auto observed = file_stability::observe(watched.value[key], file, window, now);
            if (!observed)
            {
                // Trouble with one file is collected and the pass goes on; only a broken lock ends
                // it.
                failures.push_back(path_text(file) + "：" + observed.error().message);
                continue;
            }
            stable = observed.value();
        }
        // A file reached through two watched folders becomes a candidate once, because the second
        // insert reports false. The insert copies the key, so moving it afterwards is sound.
        if (stable && chosen.insert(key).second)
        {
            candidates.emplace_back(file, std::move(key));
        }
    }
    {
        auto lock = watched.mutex.lock();
        if (!lock)
        {
            return lock.error();
        }
        // Forgets files that were deleted or renamed. Otherwise the map would keep growing, and a
        // new file at an old path would start with the old file's timing.
        std::erase_if(watched.value, [&](auto const& entry) { return !seen.contains(entry.first); });
    }

    // The usual end of a quiet pass: the state is not loaded a second time and nothing is saved.
    if (candidates.empty() && failures.empty())
    {
        return TickQueued{};
    }

    repository::import::ImportTools const tools =
        host.import_tools ? host.import_tools(known.settings) : repository::import::ImportTools{};
    std::vector<repository::import::PreparedImport> prepared;
    for (auto const& [file, key] : candidates)
    {
        // Files already below the library root stay where they are, others are copied in: with
        // root "/lib", "/lib/in/a.mp4" stays and "/watch/a.mp4" is copied. Here paths are compared
        // as spelled, without following links.
        bool const copy = !lies_under(file.lexically_normal(), root.lexically_normal());
        auto made = repository::import::prepare_local_import(known, root, file, copy, tools);
        if (!made)
        {
            // Only this file is given up. A success that holds no value is neither a failure nor
            // an import, and the file is passed over silently.
            failures.push_back(path_text(file) + "：" + made.error().message);
        }
        else if (made.value())
        {
            prepared.push_back(std::move(*made.value()));
        }
        // A file that failed is timed again from the start.
        if (auto lock = watched.mutex.lock())
        {
            // Successful files lose their record as well. If the pass ends before its save, such a
            // file must stay unchanged for the whole window again before the next attempt.
            watched.value.erase(key);
        }
    }
    // The records made and their paths normalised before the second hold.
    auto batch = repository::import::ImportBatch::make(known, library, std::move(prepared), *host.clock);
    if (!batch)
    {
        return batch.error(); // the prepared copies go with `prepared`
    }

    // This hold lasts until the function returns, so adding the records, queueing their tasks and
    // saving happen without another change in between.
    auto locked = state_store::lock_and_load(backend, *host.store);
    if (!locked)
    {
        return locked.error(); // the prepared copies go with the batch
    }
    state::AppState& state = locked.value().state;
    // The lock was free during the preparation, so what was checked on the copy may no longer
    // hold. Comparing root paths keeps files prepared for one library out of another opened
    // meanwhile.
    if (state::is_background_library_mutation_blocked(state) || !state.active_library ||
        state.active_library->root_path != library.root_path)
    {
        return TickQueued{}; // the library changed meanwhile: the prepared files go with the batch
    }
    std::uint64_t imported = 0;
    TickQueued queued;
    // The automatic method decides the road: "ocrVideo" reads the burned-in subtitles instead.
    bool const by_ocr = state.settings.automatic_transcript_recognition_method == "ocrVideo";
    (void)batch.value().commit(
        state,
        [&](state::AppState& into, state::VideoItem const& added, repository::import::PreparedImport const& ready)
        {
            ++imported;
            // A copy of its own, because queueing changes the records in `into` while it still
            // reads from the video.
            state::VideoItem const video = added;
            // The false marks the request as automatic, so an unchanged file with an earlier
            // transcription task is not queued again.
            auto request = by_ocr ? ocr::queue_ocr_task_for_video(into, library, video, false, *host.clock)
                                  : queue_transcription_task_for_video_with_policy(into, library, video, false,
                                                                                   *host.clock);
            // The imported record stays even if its recognition cannot be queued. A plain false
            // counts neither as queued nor as failed.
            if (!request)
            {
                failures.push_back(path_text(ready.source) + "：" + request.error().message);
            }
            else if (request.value())
            {
                ++(by_ocr ? queued.ocr : queued.transcription);
            }
        });
    // When no record was added and nothing failed, for instance because the files gained records
    // meanwhile, the status text and the saved files are left alone.
    if (imported > 0 || !failures.empty())
    {
        // The numbers can overlap: a video that was imported but could not be queued counts under
        // both. Three imports with one such refusal read 3 imported, 2 queued, 1 failed.
        state.status_text = completion_text(imported, queued.transcription + queued.ocr, failures.size());
        if (!failures.empty())
        {
            std::string detail;
            for (std::size_t i = 0; i < failures.size(); ++i)
            {
                detail += (i > 0 ? "\n" : "") + failures[i];
            }
            state::push_runtime_log(state.runtime_logs,
                                    WatchLogCategory,
                                    "warning",
                                    nullptr,
                                    "监听文件处理失败",
                                    state.status_text,
                                    detail,
                                    *host.clock);
        }
        // On a failed save the error replaces the counts, so no drain is started for tasks that
        // were not stored.
        if (auto saved = host.store->save_library_and_state(state); !saved)
        {
            return saved.error();
        }
    }
    return queued;
}

} // namespace

Result<void> watched_folder_tick(WatchHost const& host)
{
    if (host.backend.exit_requested->load())
    {
        return {};
    }
    auto queued = tick_under_state_lock(host);
    if (!queued)
    {
        return queued.error();
    }
    // The drains take the state lock themselves, so they run only after the tick has let go of it.
    if (queued->transcription > 0 && host.drain_transcription_queue)
    {
        // The tasks are already saved as queued, so a failing drain loses none of them; its error
        // becomes the result of the tick.
        if (auto drained = host.drain_transcription_queue(); !drained)
        {
            return drained;
        }
    }
    if (queued->ocr > 0 && host.drain_ocr_queue)
    {
        return host.drain_ocr_queue();
    }
    return {};
}

void run_watched_folder_monitor(WatchHost const& host)
{
    auto const exiting = [&] { return host.backend.exit_requested->load(); };
    while (!exiting())
    {
        // Checked on every round, so watching can be switched on and off while the thread keeps
        // running. The result of a tick is dropped, and a failed pass is simply followed by the
        // next.
        if (host.backend.watched_folders_active->load(std::memory_order_acquire))
        {
            (void)watched_folder_tick(host);
        }
        // 20 steps of 50 ms make one second, added to the time the tick itself took. Splitting the
        // pause lets an exit be noticed within about one step, though a tick under way is finished
        // first.
        for (int step = 0; step < PollSteps; ++step)
        {
            if (exiting())
            {
                return;
            }
            if (host.sleep_for)
            {
                host.sleep_for(PollStep);
            }
            else
            {
                std::this_thread::sleep_for(PollStep);
            }
        }
    }
}

// The thread owns its copy of the host, but `store` and `clock` in it are plain pointers: what
// they point to must live until the monitor has ended.
void start_watched_folder_monitor(state::TaskRegistries& registries, WatchHost host)
{
    auto started =
        state::spawn_tracked_monitor(registries,
                                     std::string(PollThreadName),
                                     [host = std::move(host)] { run_watched_folder_monitor(host); });
    if (!started)
    {
        std::fprintf(stderr, "%s\n", started.error().message.c_str());
    }
}

} // namespace transcription
