/*
 * Writes a download worker's reports into the stored task and, on completion, turns the finished
 * file into a library record. Stage reports, transfer reports and completions share one path:
 * lock, load, run a change on the loaded state, save. That change may run a second time on newer
 * state, so the changes built here copy what they hold instead of using it up. A completion
 * applies the caller's change first, then judges the file, fills the task, adds and links a
 * record, and queues recognition.
 */
#include "repository/task_update.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "base/breakable_mutex.hpp"
#include "base/parallel_runs.hpp"
#include "base/url.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "downloader/staging.hpp"
#include "repository/database.hpp"
#include "repository/paths.hpp"
#include "repository/relink_keys.hpp"
#include "state/runtime_log.hpp"
#include "state/text.hpp"
#include "state/video_normalize.hpp"

namespace repository::task_update
{
namespace fs = std::filesystem;

namespace
{

// Stands in for any standard exception out of a caller's change; the exception's own text is
// dropped.
constexpr std::string_view ChangeFailedText = "更新任务状态时发生内部错误，本次更新未保存";

// The hidden keys of an in-app capture that a new record keeps.
constexpr std::string_view SourceModeKey = hidden_keys::SourceMode;
constexpr std::string_view BrowserCaptureMode = "browserCapture";
// Copied from task to record only when the task's source mode is exactly BrowserCaptureMode; a key
// the task lacks is skipped.
constexpr std::array<std::string_view, 7> CaptureKeys = {hidden_keys::SourceMode,
                                                         hidden_keys::BrowserCaptureResourceId,
                                                         hidden_keys::BrowserCaptureMediaType,
                                                         hidden_keys::BrowserCapturePageTitle,
                                                         hidden_keys::BrowserCaptureSourcePage,
                                                         hidden_keys::BrowserCapturePublishDate,
                                                         hidden_keys::BrowserCaptureContentType};

// Stage reports save library and state, write a runtime log line and refresh the OCR batch
// summary. Transfer reports do none of that and save the state alone.
enum class Form : unsigned char
{
    Stage,
    Transfer,
};

// What a report's change asks to be saved.
enum class Saves : unsigned char
{
    Nothing,
    State,           // state.json only (the transfer form)
    LibraryAndState, // the open library's file and then state.json, as every stage report and completion
};

// A report's hold of the state lock: load, `change` (which says what to save), save. The new texts reach
// the disk with the lock let go, so that a download's reports hold up no command for the disk's time.
// When anything saved meanwhile, the change is made again on what that save left, and saved in one
// hold this time; `change` must therefore make the same change whenever it runs.
template <typename Change>
[[nodiscard]] Result<void>
change_and_save(Host const& host, movuna_backend::MovunaBackend const& backend, Change const& change)
{
    // The first round lets the lock go during the disk write and can be overtaken; the second
    // keeps it and returns the result of its save, so two rounds are the most there can be.
    for (bool const letting_go : {true, false})
    {
        // Declared before the guard, so the loaded state is freed after the lock is released.
        std::optional<state::AppState> spent;
        std::optional<breakable_mutex::Guard> guard;
        auto locked = state_store::lock_and_load(backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        // Both leave `locked`: the guard so that the save can let it go and take it again.
        guard.emplace(std::move(locked->guard));
        state::AppState& app = spent.emplace(std::move(locked->state));
        Result<Saves> const saves = change(app);
        if (!saves)
        {
            // Nothing has been saved yet, so whatever the change did before it failed is dropped
            // with the loaded state.
            return saves.error();
        }
        // Edits already made to `app` are lost here too, so a change that altered something worth
        // keeping must not answer Nothing.
        if (*saves == Saves::Nothing)
        {
            return {};
        }
        bool const library = *saves == Saves::LibraryAndState;
        if (!letting_go)
        {
            return library ? host.store->save_library_and_state(app) : host.store->save_state(app);
        }
        // The first function releases the lock, the second takes it again and passes on a failure
        // to do so. Both work on the outer `guard`, so the lock is released on every way out of
        // the round, whichever of them ran last.
        state_store::LockHandover const handover{[&guard] { guard.reset(); },
                                                 [&guard, &backend]() -> Result<void>
                                                 {
                                                     auto again = backend.lock_state();
                                                     if (!again)
                                                     {
                                                         return std::move(again).error();
                                                     }
                                                     guard.emplace(std::move(*again));
                                                     return {};
                                                 }};
        auto saved = library ? host.store->save_library_and_state(app, handover)
                             : host.store->save_state(app, handover);
        if (!saved)
        {
            return std::move(saved).error();
        }
        // False means another save came in between. The loop then loads afresh, and this round's
        // edits are made again on the newer state.
        if (*saved)
        {
            return {};
        }
    }
    return {};
}

[[nodiscard]] std::string compare_text(std::string_view text)
{
    return paths::normalize_compare_text(text);
}

// The user's pause or cancel wins: compared exactly, so "Paused" is not held.
[[nodiscard]] bool held_by_user(state::DownloadTaskSnapshot const& task)
{
    return task.state_raw == state::task_state::Paused || task.state_raw == state::task_state::Cancelled;
}

// Knows the lower-case schemes only; any other text is treated as a possible local path.
[[nodiscard]] bool is_web_address(std::string_view text)
{
    return text.starts_with("http://") || text.starts_with("https://");
}

// The library holds a record for the task: the one its "__taskVideoId" names, or one with the same
// downloaded file.
[[nodiscard]] bool task_record_exists(state::AppState const& state, state::DownloadTaskSnapshot const& task)
{
    auto const video_id = state::task_video_id(task);
    std::optional<std::string> path_key;
    if (task.downloaded_video_path && !state::is_blank(*task.downloaded_video_path))
    {
        // A blank path makes no key, otherwise it would equal the blank path of some unrelated
        // record.
        path_key = compare_text(*task.downloaded_video_path);
    }
    if (!video_id && !path_key)
    {
        return false;
    }
    return std::any_of(state.videos.cbegin(),
                       state.videos.cend(),
                       [&](state::VideoItem const& video)
                       {
                           if (video_id && video.id == *video_id)
                           {
                               return true;
                           }
                           // Compares texts only and asks nothing of the file system, so a record
                           // that reaches the file by another route is not recognised here.
                           return path_key && video.downloaded_video_path &&
                                  compare_text(*video.downloaded_video_path) == *path_key;
                       });
}

// The worker was asked to stop (paused, cancelled, the exit, a library switch): what it still reports
// while winding down is late, also once a resume made the task queued again (the request lasts until
// that worker has finished).
[[nodiscard]] bool asked_to_stop(movuna_backend::MovunaBackend const& backend, uuid::Uuid const& task_id)
{
    // Without registries there is nowhere a request could be noted, and the answer is no.
    return backend.registries && state::download_stop_requested(*backend.registries, task_id);
}

// A late failure report must not hide a video that was delivered: a completed task whose record exists
// stays completed.
[[nodiscard]] bool would_hide_delivered_video(state::AppState const& state,
                                              state::DownloadTaskSnapshot const& before,
                                              state::DownloadTaskSnapshot const& after)
{
    // All three conditions are needed: a completed task whose record has been deleted may still be
    // marked failed, and changes to any other state pass.
    return before.state_raw == state::task_state::Completed && after.state_raw == state::task_state::Failed &&
           task_record_exists(state, before);
}

[[nodiscard]] Result<void> report(Host const& host,
                                  movuna_backend::MovunaBackend const& backend,
                                  uuid::Uuid const& task_id,
                                  TaskChange const& change,
                                  Form form)
{
    Saves const saves = form == Form::Stage ? Saves::LibraryAndState : Saves::State;
    return change_and_save(host,
                           backend,
                           [&](state::AppState& app) -> Result<Saves>
                           {
                               // A dropped report is still a success for the worker: it gets no
                               // error and the state stays as it was.
                               if (state::is_background_library_mutation_blocked(app))
                               {
                                   return Saves::Nothing;
                               }
                               if (auto* task = find_task(app, task_id))
                               {
                                   if (held_by_user(*task) || asked_to_stop(backend, task_id))
                                   {
                                       return Saves::Nothing;
                                   }
                                   // The change works on a copy, so the task as loaded remains for
                                   // the before-and-after comparison below.
                                   state::DownloadTaskSnapshot changed = *task;
                                   try
                                   {
                                       // An empty function is allowed; a stage report then still
                                       // logs the task and saves.
                                       if (change)
                                       {
                                           change(changed);
                                       }
                                   }
                                   catch (std::exception const&)
                                   {
                                       return make_error(ErrorKind::Internal, std::string(ChangeFailedText));
                                   }
                                   // Checked before the copy is moved back, while *task still
                                   // holds the old state.
                                   if (would_hide_delivered_video(app, *task, changed))
                                   {
                                       return Saves::Nothing;
                                   }
                                   *task = std::move(changed);
                                   if (form == Form::Stage)
                                   {
                                       // Runs after the new values are in place, so the log line
                                       // and the summary show the state just reported.
                                       state::push_task_runtime_log(app.runtime_logs, *task, *host.clock);
                                       if (host.refresh_ocr_batch_summary)
                                       {
                                           host.refresh_ocr_batch_summary(app, *task);
                                       }
                                   }
                               }
                               // Also reached when the task is no longer in the list: the report
                               // succeeds and the state is saved as loaded.
                               return saves;
                           });
}

// ---------------------------------------------------------------------------------------------------
// Record helpers of the completion.
// TODO(records): fold into the library records module (path_key, video_exists, add_video_item_record)
// once it lands.

[[nodiscard]] std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

// Records each thread of a lookup over the whole library takes at least.
constexpr std::size_t RecordsPerLookupThread = 2'048;

// compare_text of a trimmed text, as a view of the text itself when it is valid UTF-8 (its lossy form is
// then the text); otherwise the compare text is made in `storage`.
[[nodiscard]] std::string_view compare_view(std::string_view trimmed, std::string& storage)
{
    // Only invalid bytes cost a new string. `storage` then backs the result, which holds until the
    // next call that uses the same storage.
    if (!state::is_valid_utf8(trimmed))
    {
        storage = compare_text(trimmed);
        return storage;
    }
    // The root has to be kept whole, as the loop below would strip it to nothing.
    if (trimmed == "/")
    {
        return trimmed;
    }
    // "/a/b//" becomes "/a/b". The result must equal what compare_text gives for the same text,
    // because it is compared with keys made that way.
    while (!trimmed.empty() && trimmed.back() == '/')
    {
        trimmed.remove_suffix(1);
    }
    return trimmed;
}

// The compare form of a path, made canonical when it exists.
[[nodiscard]] std::string path_key(fs::path const& path)
{
    // Resolves symbolic links and ".." through the file system. When that fails, for instance
    // because the file is gone, the path is used as written and no error is reported.
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    return compare_text(path_text(ec ? path : canonical));
}

// The last segment of a compare text (which never ends in "/").
[[nodiscard]] std::string_view last_segment(std::string_view compared)
{
    // "/a/b.mp4" gives "b.mp4"; a text without a slash is its own last segment.
    auto const slash = compared.rfind('/');
    return slash == std::string_view::npos ? compared : compared.substr(slash + 1);
}

// Calls each(trimmed text, its compare text) for every field of a record that may name a local file
// (its downloaded path, a link field holding a local path, or the original path it was imported from),
// until one call returns true.
template <typename Each>
void for_each_named_path(state::VideoItem const& video, std::string& storage, Each const& each)
{
    // Returns what `each` answered, and false for a field that is absent, blank or a web address.
    // The || chain below therefore stops at the first true.
    auto const one = [&](std::optional<std::string> const& value)
    {
        if (!value)
        {
            return false;
        }
        auto const text = state::trim(*value);
        if (text.empty() || is_web_address(text))
        {
            return false;
        }
        // The compare text may lie in `storage`, which the next field overwrites, so `each` must
        // not keep the view.
        return each(text, compare_view(text, storage));
    };
    (void)(one(video.downloaded_video_path) || one(video.source_link) || one(video.link) ||
           one(video.share_link) || one(state::video_hidden_field(video, hidden_keys::RepositoryOriginalVideoPath)));
}

// Three bits of a 64-bit filter for a file name.
[[nodiscard]] std::uint64_t name_bits(std::string_view name)
{
    // Each group of six hash bits picks a position from 0 to 63. With low groups 5, 9 and 5, bits
    // 5 and 9 are set and the value is 0x220. Positions may coincide, and two names may share
    // bits, so a hit only means "perhaps" while a miss is certain.
    auto const hash = std::hash<std::string_view>{}(name);
    return (std::uint64_t{1} << (hash & 63)) | (std::uint64_t{1} << ((hash >> 6) & 63)) |
           (std::uint64_t{1} << ((hash >> 12) & 63));
}

// The key under which each sealed record keeps the filter of the file names its fields name, so that
// a completion reads a record's fields only when its filter holds the new file's name (the fields of
// ten thousand records cost milliseconds to read; their filters are one word each).
constexpr std::uint64_t NamedFilesKey = 0x9e3779b97f4a7c15ULL;

// Must depend on nothing but the record, since the result is kept with it and used again for later
// files.
[[nodiscard]] std::uint64_t named_files_filter(state::VideoItem const& video)
{
    std::string storage;
    std::uint64_t filter = 0;
    for_each_named_path(video,
                        storage,
                        [&filter](std::string_view, std::string_view compared)
                        {
                            // Returning false keeps the walk going, so the names of all the fields
                            // enter the filter.
                            filter |= name_bits(last_segment(compared));
                            return false;
                        });
    return filter;
}

// Some record already names this file. Candidates are canonicalised only when their file name matches,
// so the check stays cheap in large libraries.
[[nodiscard]] bool video_exists(state::AppState const& state, fs::path const& file)
{
    // The new file is resolved once here; the records' paths are resolved only on demand in
    // same_file.
    auto const key = path_key(file);
    // A file reached through a symbolic link has two names. With link.mp4 pointing to real.mp4 a
    // record may hold either, so both the name as given and the resolved one are looked for.
    auto const typed_name = file.filename().native();
    auto const canonical_name = fs::path(key).filename().native();
    // A field that names the file has one of these as its last segment (the key's own, when it is the key).
    std::uint64_t const wanted[] = {name_bits(typed_name), name_bits(canonical_name), name_bits(last_segment(key))};
    // A name can be present only if all its bits are set. For bits 0110, filter 1110 passes and
    // filter 1010 does not. One of the three wanted names is enough.
    auto const may_name = [&wanted](std::uint64_t filter)
    { return std::any_of(std::begin(wanted), std::end(wanted), [filter](auto bits) { return (filter & bits) == bits; }); };
    // The file system is asked only on a name match.
    auto const same_file = [&](std::string_view text, std::string_view compared)
    {
        // Equal texts settle it without touching the file system.
        if (compared == key)
        {
            return true;
        }
        auto const name = last_segment(compared);
        // Every path that gets past this line costs a resolve on disk, so fields with another file
        // name must be turned away first.
        if (name != typed_name && name != canonical_name)
        {
            return false;
        }
        // Catches other spellings of one file, such as "/lib/a/../clip.mp4" for "/lib/clip.mp4".
        return path_key(fs::path(std::string(text))) == key;
    };
    // The records are only read, so a large library is looked through on a few threads.
    std::atomic<bool> found{false};
    parallel_runs::for_each_run(state.videos.size(),
                                RecordsPerLookupThread,
                                "lib-exists",
                                [&](std::size_t begin, std::size_t end, unsigned)
                                {
                                    // One buffer for each run, because the runs may work at the
                                    // same time and the views point into it.
                                    std::string storage;
                                    // The flag only ends the search early and guards no other
                                    // data, so relaxed order will do; a run that sees it late just
                                    // reads a few more records.
                                    for (std::size_t i = begin; i < end && !found.load(std::memory_order_relaxed); ++i)
                                    {
                                        // The filter is computed by named_files_filter where none
                                        // is kept yet. A skipped record surely names none of the
                                        // wanted files.
                                        if (!may_name(state.videos.derived(i, NamedFilesKey, named_files_filter)))
                                        {
                                            continue;
                                        }
                                        bool named = false;
                                        // The assignment is also the return value: it stops the
                                        // walk at the first field that names the file and leaves
                                        // the answer in `named`.
                                        for_each_named_path(state.videos[i],
                                                            storage,
                                                            [&](std::string_view text, std::string_view compared)
                                                            { return named = same_file(text, compared); });
                                        if (named)
                                        {
                                            found.store(true, std::memory_order_relaxed);
                                        }
                                    }
                                });
    return found.load();
}

// Only absence falls through to `b`; a present but empty text in `a` is kept. The merging of tasks
// and existing records uses prefer_non_empty_download_text instead, which looks at the content.
[[nodiscard]] std::optional<std::string> first_of(std::optional<std::string> const& a,
                                                  std::optional<std::string> const& b)
{
    return a ? a : b;
}

// The new record of a completed download, inserted first in `videos`.
state::VideoItem& add_video_item_record(state::AppState& app,
                                        fs::path const& file,
                                        std::string_view platform,
                                        std::optional<std::string> const& author,
                                        std::string const& link,
                                        downloader::DownloadEnrichment const& enrichment,
                                        state::Clock const& clock)
{
    state::VideoItem video;
    video.id = uuid::new_v4();
    video.sequence_date = state::current_date_text(clock);
    // Counted before the insertion: with 41 records the new one gets 42. The completion replaces
    // this number when the task has one of its own.
    video.sequence_number =
        static_cast<std::uint32_t>(std::min<std::size_t>(app.videos.size() + 1, UINT32_MAX));
    auto const name = file.filename().native();
    // An empty or non-UTF-8 name is replaced by a fixed one. The stem used as the last choice for
    // the titles comes from this chosen name, not from the file's raw name.
    video.file_name = !name.empty() && state::is_valid_utf8(name) ? name : std::string("video.mp4");
    auto const from_text = enrichment.publish_text ? state::first_non_empty_line(*enrichment.publish_text)
                                                   : std::optional<std::string>();
    auto const from_name = state::file_stem_text(std::string_view(video.file_name));
    // The enrichment's title comes first, then the first non-empty line of the post's text, then
    // the file's stem.
    video.title = first_of(enrichment.title, first_of(from_text, from_name));
    video.original_title = first_of(enrichment.original_title, first_of(from_text, from_name));
    video.platform = enrichment.platform.empty() ? std::string(platform) : enrichment.platform;
    video.author_nickname = first_of(enrichment.author_nickname, author);
    // `link` is the task's link after fill_task, so it may itself be the enrichment's share or
    // source link.
    video.source_link = enrichment.source_link.value_or(link);
    video.share_link = enrichment.share_link.value_or(link);
    video.link = link;
    video.author_id = enrichment.author_id;
    video.author_homepage = enrichment.author_homepage;
    video.publish_time = enrichment.publish_time;
    video.publish_text = enrichment.publish_text;
    video.duration_text = enrichment.duration_text;
    video.duration_seconds = enrichment.duration_seconds;
    video.resolution_text = enrichment.resolution_text;
    video.video_first_frame_path = enrichment.video_first_frame_path;
    video.post_cover_path = enrichment.post_cover_path;
    video.post_cover_url = enrichment.post_cover_url;
    video.play_count = enrichment.play_count;
    video.like_count = enrichment.like_count;
    video.comment_count = enrichment.comment_count;
    video.share_count = enrichment.share_count;
    video.favorite_count = enrichment.favorite_count;
    video.tags = enrichment.tags;
    video.file_size_text =
        enrichment.file_size_text ? enrichment.file_size_text : downloader::metadata::file_size_text(file);
    std::error_code ec;
    auto const size = fs::file_size(file, ec);
    // A size that cannot be read leaves the field untouched and does not stop the record from
    // being made.
    if (!ec)
    {
        video.file_size_bytes = static_cast<std::int64_t>(std::min<std::uintmax_t>(size, INT64_MAX));
    }
    video.downloaded_video_path = path_text(file);
    video.download_time = state::now_text(clock);
    video.download_status = std::string(state::task_state::Completed);
    video.transcription_status = "pending";
    video.ocr_status = "pending";
    // The new record goes in front and the others move back. The reference returned is to that
    // front element and must not be used after the list changes again.
    app.videos.insert(app.videos.begin(), std::move(video));
    return app.videos.front();
}


// The caller's change may already have stamped a completion time before the file was judged; a
// failed task must not keep it.
void fail_task(state::DownloadTaskSnapshot& task, std::string text, state::Clock const& clock)
{
    apply_failure(task, std::move(text), clock);
    task.completed_at.reset();
}

// Step 7 of the completion: what the file and the enrichment say goes into the task.
void fill_task(state::DownloadTaskSnapshot& task,
               fs::path const& file,
               downloader::DownloadEnrichment const& e)
{
    task.downloaded_video_path = path_text(file);
    // The enrichment's platform wins, then the one the task already has. Guessing from the link is
    // the last choice and must come before the link is replaced at the end of this function.
    if (!e.platform.empty())
    {
        task.source_platform = e.platform;
    }
    else if (!task.source_platform)
    {
        task.source_platform = std::string(downloader::platform::infer_platform(task.link));
    }
    // A missing or empty text in the enrichment leaves the task's own value in place.
    task.author_nickname =
        downloader::metadata::prefer_non_empty_download_text(e.author_nickname, task.author_nickname);
    task.publish_text =
        downloader::metadata::prefer_non_empty_download_text(e.publish_text, task.publish_text);
    // Three choices in order: the cover's address, its local path, and what the task had before.
    // The field can therefore hold a file path.
    task.post_cover_url = downloader::metadata::prefer_non_empty_download_text(
        e.post_cover_url,
        downloader::metadata::prefer_non_empty_download_text(e.post_cover_path, task.post_cover_url));
    // Unlike the texts above, these are taken over even when absent, so a figure left by an
    // earlier attempt is cleared and not shown for the new file.
    task.video_duration_seconds = e.duration_seconds;
    task.publish_timestamp = e.publish_timestamp;
    task.like_count = e.like_count;
    task.comment_count = e.comment_count;
    task.share_count = e.share_count;
    task.favorite_count = e.favorite_count;
    task.play_count = e.play_count;
    task.resolution_text = e.resolution_text;
    // Share link before source link before the task's own. The record made afterwards takes its
    // plain link from here, so task and record agree.
    task.link = e.share_link ? *e.share_link : (e.source_link ? *e.source_link : task.link);
}

void queue_recognition(Host const& host, state::AppState& app, state::VideoItem const& video)
{
    if (!app.settings.auto_transcribe_after_download)
    {
        return;
    }
    // Exactly "ocrVideo" selects OCR; any other value means transcription.
    bool const ocr = app.settings.automatic_transcript_recognition_method == "ocrVideo";
    auto const& queue = ocr ? host.queue_ocr_after_download : host.queue_transcription_after_download;
    // A host may leave the hook empty, in which case nothing is queued and nothing is logged.
    if (!queue)
    {
        return;
    }
    auto queued = queue(app, video);
    if (queued)
    {
        return;
    }
    // A refusal does not undo the download: task and record stay, and the reason goes to the
    // status text and a warning in the log.
    app.status_text = queued.error().message;
    std::optional<std::string_view> detail;
    if (video.downloaded_video_path)
    {
        detail = *video.downloaded_video_path;
    }
    state::push_runtime_log(app.runtime_logs,
                            "转写",
                            "warning",
                            nullptr,
                            AutoRecognitionNotQueuedTitle,
                            queued.error().message,
                            detail,
                            *host.clock);
}

} // namespace

// A stage change goes to the library file as well as the state; use the transfer form below for
// mere progress figures.
Result<void> update_task(Host const& host,
                         movuna_backend::MovunaBackend const& backend,
                         uuid::Uuid const& task_id,
                         TaskChange const& change)
{
    return report(host, backend, task_id, change, Form::Stage);
}

Result<void> update_task_transfer_progress(Host const& host,
                                           movuna_backend::MovunaBackend const& backend,
                                           uuid::Uuid const& task_id,
                                           TaskChange const& change)
{
    return report(host, backend, task_id, change, Form::Transfer);
}

// Leaves the byte counts, the speed and any completion time alone; callers that need those cleared
// do it themselves.
void apply_failure(state::DownloadTaskSnapshot& task, std::string text, state::Clock const& clock)
{
    task.state_raw = std::string(state::task_state::Failed);
    task.progress = 0.0;
    task.message = std::move(text);
    task.failed_at = state::now_text(clock);
}

// The text is owned by the change and copied at each call, since a change can run twice. The clock
// is held by reference and must outlive the change.
TaskChange failure_change(std::string text, state::Clock const& clock)
{
    return [text = std::move(text), &clock](state::DownloadTaskSnapshot& task)
    { apply_failure(task, text, clock); };
}

// For a failure that ends a running transfer: without the reset the failed task would go on
// showing its last speed.
TaskChange failure_change_without_speed(std::string text, state::Clock const& clock)
{
    return [text = std::move(text), &clock](state::DownloadTaskSnapshot& task)
    {
        apply_failure(task, text, clock);
        task.speed_bytes_per_second.reset();
    };
}

TaskChange stage_change(std::optional<std::string_view> state_raw, double progress, std::string message)
{
    // Copied into a string because the change may be called after the viewed text is gone.
    std::optional<std::string> new_state;
    if (state_raw)
    {
        new_state = std::string(*state_raw);
    }
    return [new_state = std::move(new_state), progress, message = std::move(message)](
               state::DownloadTaskSnapshot& task)
    {
        // Without a new state the task keeps its own, and only progress and message move.
        if (new_state)
        {
            task.state_raw = *new_state;
        }
        task.progress = progress;
        task.message = message;
    };
}

double attempt_start_progress(std::size_t attempt_index) noexcept
{
    // The first attempt starts at 0.22 and each further one 0.05 higher: index 2 gives 0.32, and
    // from index 5 on it stays at 0.47. Capping the index first keeps the product small for any
    // input.
    double const step = 0.05 * static_cast<double>(std::min<std::size_t>(attempt_index, 1000));
    return 0.22 + std::min(step, 0.25);
}

TaskChange attempt_start_change(std::size_t attempt_index, std::string message)
{
    double const value = attempt_start_progress(attempt_index);
    return [value, message = std::move(message)](state::DownloadTaskSnapshot& task)
    {
        // Progress never steps back: a task at 0.60 stays there when attempt 1 would start at
        // 0.27.
        task.progress = task.progress ? std::max(*task.progress, value) : value;
        task.message = message;
        // These figures belong to the attempt before; kept, they would be read as progress of the
        // new one until its first sample.
        task.downloaded_bytes.reset();
        task.total_bytes.reset();
        task.speed_bytes_per_second.reset();
    };
}

TaskChange transfer_change(downloader::progress::TransferProgress sample)
{
    return [sample = std::move(sample)](state::DownloadTaskSnapshot& task)
    {
        // Only the bar is held at its highest value. Bytes, speed and message follow the sample,
        // even where it has none to give.
        task.progress = task.progress ? std::max(*task.progress, sample.progress) : sample.progress;
        task.downloaded_bytes = sample.downloaded_bytes;
        task.total_bytes = sample.total_bytes;
        task.speed_bytes_per_second = sample.speed_bytes_per_second;
        task.message = sample.message;
    };
}

// Byte counts and progress stay as the last sample left them; just the speed loses its meaning
// once nothing is being transferred.
TaskChange transfer_end_change()
{
    return [](state::DownloadTaskSnapshot& task) { task.speed_bytes_per_second.reset(); };
}

double local_recognition_progress(double fraction) noexcept
{
    // NaN has to be caught first, as clamp would hand it through. The fraction is then mapped onto
    // 0.35 to 0.90, so 0.5 gives 0.625.
    double const r = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    return 0.35 + 0.55 * r;
}

TaskChange aliyun_polling_change(std::string dash_scope_task_id)
{
    return [id = std::move(dash_scope_task_id)](state::DownloadTaskSnapshot& task)
    {
        // A fixed value, set outright: repeated polls do not move the bar, and a higher earlier
        // value is lowered to it.
        task.progress = 0.64;
        task.message = "轮询阿里 FunASR 云端结果";
        // Stored with the task, so the cloud job's id is saved along with it; a newer id replaces
        // the older one.
        task.custom_field_values.insert_or_assign("aliyunDashScopeTaskID", id);
    };
}

StateTransferReporter::StateTransferReporter(Host host, movuna_backend::MovunaBackend backend)
    : host_(std::move(host)), backend_(std::move(backend))
{
}

void StateTransferReporter::report_transfer_progress(uuid::Uuid const& task_id,
                                                     downloader::progress::TransferProgress const& progress)
{
    // A failed report must not break the transfer, so neither errors nor standard exceptions leave
    // this method. The latest failure is kept in last_error_, and the next report that succeeds
    // clears it.
    try
    {
        auto done = update_task_transfer_progress(host_, backend_, task_id, transfer_change(progress));
        if (done)
        {
            last_error_.reset();
        }
        else
        {
            last_error_ = std::move(done).error();
        }
    }
    catch (std::exception const&)
    {
        last_error_ = make_error(ErrorKind::Internal, std::string(ChangeFailedText));
    }
}

// ---------------------------------------------------------------------------------------------------

// The same folder and the same database file, by name or under the name automatic naming gave it
// while the download ran.
bool is_same_library(state::ActiveLibrary const& open, DownloadLibrary const& expected)
{
    // Both folder and database must agree; a database of the same name in another folder is a
    // different library.
    if (compare_text(open.root_path) != compare_text(expected.root_path))
    {
        return false;
    }
    std::string current = compare_text(expected.database_path);
    for (auto const& rename : database::automatic_renames())
    {
        // Each rename is applied to the result of the one before, so a chain from a to b to c is
        // followed when listed in that order. Only the expected path is carried forward; the open
        // library is taken under its present name.
        if (compare_text(url::utf8_lossy(rename.from.string())) == current)
        {
            current = compare_text(url::utf8_lossy(rename.to.string()));
        }
    }
    return compare_text(open.database_path) == current;
}

DownloadLibrary download_library_of(state::ActiveLibrary const& library)
{
    // Keeps just the two paths that is_same_library compares.
    return DownloadLibrary{library.root_path, library.database_path};
}

bool is_usable_video_file(std::optional<fs::path> const& file)
{
    // The checks on the name come first because they cost no file access. An extension that is not
    // valid UTF-8 is refused here as well.
    if (!file || file->empty() || !downloader::staging::is_video_path(*file) ||
        !state::is_valid_utf8(file->extension().native()))
    {
        return false;
    }
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec))
    {
        return false;
    }
    auto const size = fs::file_size(*file, ec);
    // An empty file does not count as a download, and neither does one whose size cannot be read.
    return !ec && size > 0;
}

// Serves plain stage changes too: without a file, a change that does not set Completed is simply
// logged and saved. No record is made then.
Result<void> update_task_and_maybe_video(Host const& host,
                                         movuna_backend::MovunaBackend const& backend,
                                         uuid::Uuid const& task_id,
                                         std::optional<fs::path> const& downloaded_file,
                                         std::optional<downloader::DownloadEnrichment> enrichment,
                                         TaskChange const& stage_update,
                                         std::optional<DownloadLibrary> const& download_library)
{
    // Done once, outside the change: the enrichment is moved from here, and a second round would
    // find it empty.
    auto const e = downloader::metadata::normalize_download_enrichment(
        enrichment ? std::move(*enrichment) : downloader::DownloadEnrichment{});
    // A change made again adds the same record: one id, counted toward the backup once.
    std::optional<uuid::Uuid> record_id;
    return change_and_save(
        host,
        backend,
        [&](state::AppState& app) -> Result<Saves>
        {
            if (state::is_background_library_mutation_blocked(app))
            {
                return Saves::Nothing;
            }
            // Judged again in each round, since the file can change while the lock is let go.
            bool usable = is_usable_video_file(downloaded_file);
            auto* task = find_task(app, task_id);
            if (task == nullptr)
            {
                return Saves::LibraryAndState;
            }
            // The user's pause or cancel also beats a finished download: neither the task nor the
            // library is touched.
            if (held_by_user(*task))
            {
                return Saves::Nothing;
            }
            // The change works on the loaded task itself, not on a copy as in a report. That is
            // enough here, because an error return discards the whole loaded state.
            try
            {
                if (stage_update)
                {
                    stage_update(*task);
                }
            }
            catch (std::exception const&)
            {
                return make_error(ErrorKind::Internal, std::string(ChangeFailedText));
            }
            // Only another open library fails the task: with none open (closed during the download) the
            // task completes without a record, as it does for a download begun without a library.
            bool const library_changed = usable && download_library && app.active_library &&
                                         !is_same_library(*app.active_library, *download_library);
            // A change that claims completion without a usable file is turned into a failure. Any
            // other state the change set is left standing.
            if (task->state_raw == state::task_state::Completed && !usable)
            {
                fail_task(*task, std::string(UnusableFileText), *host.clock);
            }
            else if (library_changed)
            {
                // The file stays where it is and the message ends with its path, so the user can
                // still find it.
                fail_task(
                    *task, std::string(LibraryChangedPrefix) + path_text(*downloaded_file), *host.clock);
                // Switches off both steps below: the failed task is not filled from the file, and
                // no record enters the library now open.
                usable = false;
            }
            // Taken before the task is filled, so the log line carries the link and author the
            // task had during the download.
            state::DownloadTaskSnapshot const logged = *task;

            if (usable)
            {
                fill_task(*task, *downloaded_file, e);
            }
            state::push_task_runtime_log(app.runtime_logs, logged, *host.clock);

            // A file that some record already names gets no second record, and with it no new
            // recognition and no backup count.
            if (usable && app.active_library && !video_exists(app, *downloaded_file))
            {
                // The task may move in the list while the record is added; keep what the record needs.
                auto const sequence_date = task->sequence_date;
                auto const sequence_number = task->sequence_number;
                auto const platform = task->source_platform.value_or(std::string());
                auto const author = task->author_nickname;
                auto const link = task->link;
                state::TextMap capture;
                // The mode decides for all the keys together: a task of any other source passes
                // none of them to its record.
                if (auto mode = task->custom_field_values.find(SourceModeKey);
                    mode != task->custom_field_values.end() && mode->second == BrowserCaptureMode)
                {
                    for (auto key : CaptureKeys)
                    {
                        if (auto it = task->custom_field_values.find(key);
                            it != task->custom_field_values.end())
                        {
                            capture.insert_or_assign(it->first, it->second);
                        }
                    }
                }

                auto& video =
                    add_video_item_record(app, *downloaded_file, platform, author, link, e, *host.clock);
                // The first round stores the fresh id and a second round puts it back in place of
                // the newly generated one, so both rounds describe one record.
                bool const again = record_id.has_value();
                video.id = record_id.value_or(video.id);
                record_id = video.id;
                // The task's own date and number replace the generated ones, so task and record
                // share them; a blank date or number 0 means the task has none.
                if (!state::is_blank(sequence_date))
                {
                    video.sequence_date = sequence_date;
                }
                if (sequence_number != 0)
                {
                    video.sequence_number = sequence_number;
                }
                for (auto& [key, value] : capture)
                {
                    video.custom_field_values.insert_or_assign(key, value);
                }
                // A copy, because the calls below are handed `app` and may change the list that
                // `video` refers into.
                state::VideoItem const created = video;
                // Looked up anew, since the earlier pointer may no longer be valid. The id written
                // here is what later ties the task to its record regardless of path or link.
                if (auto* linked = find_task(app, task_id))
                {
                    linked->custom_field_values.insert_or_assign(std::string(state::task_key::VideoId),
                                                                 uuid::to_string(created.id));
                }
                queue_recognition(host, app, created);
                // Counted in the first round only; a repeated round adds the same record, not
                // another new one.
                if (!again)
                {
                    host.store->handle_client_auto_backup_trigger_for_new_videos(backend, app, 1);
                }
            }
            // Reached for failed and merely staged tasks as well, so their new state and log line
            // are saved too.
            return Saves::LibraryAndState;
        });
}

// Only claims completion; update_task_and_maybe_video still turns it into a failure when the file
// proves unusable.
TaskChange completion_change(std::string message, state::Clock const& clock)
{
    return [message = std::move(message), &clock](state::DownloadTaskSnapshot& task)
    {
        task.state_raw = std::string(state::task_state::Completed);
        task.progress = 1.0;
        task.message = message;
        task.completed_at = state::now_text(clock);
    };
}

TaskChange ytdlp_completion_change(std::optional<std::int64_t> file_size_bytes, state::Clock const& clock)
{
    return [file_size_bytes, &clock](state::DownloadTaskSnapshot& task)
    {
        task.state_raw = std::string(state::task_state::Completed);
        task.progress = 1.0;
        task.message = "下载完成";
        task.completed_at = state::now_text(clock);
        // Both counts get the final size, so the task reads as fully transferred. An unknown size
        // clears both, leaving no stale total behind.
        task.downloaded_bytes = file_size_bytes;
        task.total_bytes = file_size_bytes;
        task.speed_bytes_per_second.reset();
    };
}

void apply_enrichment_to_video(state::VideoItem& video, downloader::DownloadEnrichment const& e)
{
    using downloader::metadata::non_empty_download_text;
    using downloader::metadata::prefer_non_empty_download_text;

    // Has to come before the author, whose normalising depends on the video's platform.
    if (auto platform = non_empty_download_text(std::string_view(e.platform)))
    {
        video.platform = std::move(*platform);
    }
    if (auto title = non_empty_download_text(e.title))
    {
        // A new title always replaces the old one but fills the original title only where that is
        // blank. An original title supplied by the enrichment still overrides it right after.
        video.title = *title;
        if (!video.original_title || state::is_blank(*video.original_title))
        {
            video.original_title = *title;
        }
    }
    video.original_title = prefer_non_empty_download_text(e.original_title, video.original_title);
    video.author_nickname = prefer_non_empty_download_text(
        downloader::metadata::normalized_author_nickname(video.platform, e.author_nickname),
        video.author_nickname);
    video.author_id = prefer_non_empty_download_text(e.author_id, video.author_id);
    video.author_homepage = prefer_non_empty_download_text(e.author_homepage, video.author_homepage);
    video.source_link = prefer_non_empty_download_text(e.source_link, video.source_link);
    video.share_link = prefer_non_empty_download_text(e.share_link, video.share_link);
    video.publish_time = prefer_non_empty_download_text(e.publish_time, video.publish_time);
    video.publish_text = prefer_non_empty_download_text(e.publish_text, video.publish_text);
    // Tags are replaced as a whole, never merged. If no tag is left after cleaning, the record
    // keeps the ones it has.
    std::vector<std::string> tags;
    for (auto const& tag : e.tags)
    {
        if (auto cleaned = non_empty_download_text(tag))
        {
            tags.push_back(std::move(*cleaned));
        }
    }
    if (!tags.empty())
    {
        video.tags = std::move(tags);
    }
    video.duration_text = prefer_non_empty_download_text(e.duration_text, video.duration_text);
    // An absent duration means unknown, not zero, so the stored one stays.
    if (e.duration_seconds)
    {
        video.duration_seconds = e.duration_seconds;
    }
    video.resolution_text = prefer_non_empty_download_text(e.resolution_text, video.resolution_text);
    video.file_size_text = prefer_non_empty_download_text(e.file_size_text, video.file_size_text);
    video.video_first_frame_path =
        prefer_non_empty_download_text(e.video_first_frame_path, video.video_first_frame_path);
    video.post_cover_path = prefer_non_empty_download_text(e.post_cover_path, video.post_cover_path);
    video.post_cover_url = prefer_non_empty_download_text(e.post_cover_url, video.post_cover_url);
    // Pairs each count of the record with its source by pointer. A count that is given replaces
    // the old one even when it is 0; one that is absent changes nothing.
    for (auto [target, source] : {std::pair{&video.play_count, &e.play_count},
                                  std::pair{&video.like_count, &e.like_count},
                                  std::pair{&video.comment_count, &e.comment_count},
                                  std::pair{&video.share_count, &e.share_count},
                                  std::pair{&video.favorite_count, &e.favorite_count}})
    {
        if (*source)
        {
            *target = *source;
        }
    }
    // Comes last so that it works on the merged values.
    state::normalize_video_item(video);
}

} // namespace repository::task_update
