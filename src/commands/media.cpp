/*
 * Finds, makes and records the two pictures of a video record: its post cover and its first frame.
 * Commands that start yt-dlp or ffmpeg copy what they need under the state lock, release it while
 * the tools run, then lock and reload, check that the same library is open, and apply the results
 * to the fresh state. The two apply functions at the centre write a picture's path into the record
 * and into the download tasks that match it. Files made in between are removed when the second
 * lock is refused or the record has gone. A batch collects failures per record and saves once at
 * the end.
 */
#include "commands/media.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/url.hpp"
#include "commands/record_edit.hpp"
#include "commands/task_center.hpp"
#include "commands/transcript.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "downloader/ytdlp.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "repository/records.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/task_match.hpp"
#include "repository/task_update.hpp"
#include "state/child_process.hpp"
#include "state/error_text.hpp"
#include "state/runtime_log.hpp"
#include "state/text.hpp"

namespace commands::media
{

namespace
{

namespace fs = std::filesystem;
namespace relink = repository::relink;

// These are folder names on disk directly under the library root. The lookups below search the
// first two by name, so a changed constant would no longer find pictures already stored there.
constexpr std::string_view CoverFolder = "封面图";
constexpr std::string_view FrameFolder = "视频首帧";
constexpr std::string_view MaterialFolder = "视频下载与文稿";

// The cover fields can hold either a web address or a local path, and this prefix test decides
// which way a value is handled.
bool is_web(std::string_view text)
{
    return text.starts_with("http://") || text.starts_with("https://");
}

bool regular_file(fs::path const& path)
{
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Cleanup runs on paths that are already returning an error, so a file that cannot be deleted must
// not throw or replace that error.
void remove_quietly(fs::path const& path)
{
    std::error_code error;
    fs::remove(path, error);
}

// Paths go into the state and into messages as UTF-8 text. Bytes that are not UTF-8 are replaced,
// so such a text no longer spells the file's real name.
std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.string());
}

// Both sides of a path comparison have to go through this, because the normalized form is meant
// for comparing and not for opening files.
std::string compare_text(fs::path const& path)
{
    return repository::paths::normalize_compare_text(std::string_view(path_text(path)));
}

using state::find_video;

// The file stem when it is UTF-8, else `fallback`.
std::string stem_or(fs::path const& path, std::string_view fallback)
{
    // The lossy conversion changes a stem only when it holds invalid UTF-8, so comparing before
    // and after is the validity test. An empty stem also takes the fallback.
    auto const stem = path.stem().string();
    return !stem.empty() && url::utf8_lossy(stem) == stem ? stem : std::string(fallback);
}

// The path that names a record's video for a cover file name.
fs::path video_name_path(state::VideoItem const& record, fs::path const& root)
{
    if (record.downloaded_video_path)
    {
        return relink::normalize_local_path_input(*record.downloaded_video_path);
    }
    // Without a stored path the name is built from the record, for example root/视频下载与文稿/clip.mp4.
    // The file need not exist, since the caller only passes the path on to name a cover.
    return root / fs::path(std::string(MaterialFolder)) / fs::path(record.file_name);
}

// Runs the visitor on matching tasks in both the current and the deleted history, so a task in the
// deleted list gets the same new picture paths as one still shown. The record's facts are taken
// once before the loops, so changes made by the visitor do not affect the matching.
template <typename Visit>
void for_matching_tasks(state::AppState& state, state::VideoItem const& record, Visit const& visit)
{
    auto const video = repository::task_match::video_facts(record);
    for (auto* history : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto& task : *history)
        {
            if (repository::task_match::task_matches_video_for_cover(repository::task_match::task_facts(task), video))
            {
                visit(task);
            }
        }
    }
}

// The locked frame both halves of a command start with: lock, reload, guard. The second half names the
// library its first half read, and must find it still open.
Result<state_store::LockedState> lock_guarded(Host const& host,
                                              std::string_view action,
                                              std::optional<state::ActiveLibrary> const& first_half = std::nullopt)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    // Callers dereference active_library straight after this function returns, so a state with no
    // open library has to be stopped by this guard.
    if (auto allowed = record_edit::guard_editable(locked->state, action); !allowed)
    {
        return std::move(allowed).error();
    }
    // Left out by first halves, which have nothing to compare with yet. Second halves pass the
    // library they read earlier, because the user may have opened another one while the lock was
    // free.
    if (first_half)
    {
        if (auto same = guard_same_library(locked->state, *first_half, action); !same)
        {
            return std::move(same).error();
        }
    }
    // The lock lives as long as the returned object. First halves keep it in an inner block so
    // that it is released before the tools run, and second halves keep it until after the save.
    return locked;
}

// Does nothing when no user data root is set. The result of the deletion is dropped, so a
// thumbnail that cannot be removed does not fail the command.
void clear_thumbnails(Host const& host, uuid::Uuid const& id)
{
    if (host.user_data_root)
    {
        (void)::thumbnail::delete_cached_thumbnails_for_task(host.user_data_root, id);
    }
}

std::string joined(std::vector<std::string> const& texts, std::string_view separator)
{
    std::string out;
    for (auto const& text : texts)
    {
        // The separator depends on the output so far and not on the position, so an empty first
        // text leaves no leading separator.
        if (!out.empty())
        {
            out += separator;
        }
        out += text;
    }
    return out;
}

// The batch ending: status text, one log entry, and (unless `activity` is false) one task-center entry.
void finish_batch(Host const& host,
                  state::AppState& state,
                  std::string_view title,
                  std::string const& summary,
                  std::vector<std::string> const& failures,
                  bool activity = true)
{
    state.status_text = summary;
    std::optional<std::string> detail;
    if (!failures.empty())
    {
        // One failure per line. The summary gives only the number of failures, and this detail
        // names the records.
        detail = joined(failures, "\n");
    }
    state::push_runtime_log(state.runtime_logs,
                            "已完成列表",
                            failures.empty() ? "info" : "warning",
                            nullptr,
                            title,
                            summary,
                            detail ? std::optional<std::string_view>(*detail) : std::nullopt,
                            *host.clock);
    if (activity)
    {
        (void)task_center::record_task_center_activity(state, "thumbnail", title, summary, failures.size(), *host.clock);
    }
}

// The failure part appears only when something failed: ("已识别封面图", 3, 1) gives "已识别封面图 3 条，失败 1 条",
// and with 0 failures it stops after "3 条".
std::string counted(std::string_view head, std::size_t done, std::size_t failed)
{
    std::string text = std::string(head) + " " + std::to_string(done) + " 条";
    if (failed > 0)
    {
        text += "，失败 " + std::to_string(failed) + " 条";
    }
    return text;
}

std::optional<fs::path> find_ffmpeg(Host const& host, state::AppSettings const& settings)
{
    // An unset finder gives the same answer as a finder that found nothing, so callers have one
    // case to refuse.
    return host.find_ffmpeg ? host.find_ffmpeg(settings) : std::nullopt;
}

// Tells the host that the lock is free and the long tool runs are about to begin. Each call has to
// stay outside the blocks that hold the locked state.
void children_start(Host const& host)
{
    if (host.unlocked_for_children)
    {
        host.unlocked_for_children();
    }
}

// True when some record other than `self` names `path` as its cover or first frame.
bool used_by_another_record(state::AppState const& state, uuid::Uuid const& self, fs::path const& root, fs::path const& path)
{
    // Normalizing removes "." and ".." steps first, so root/封面图/x/../a.jpg and root/封面图/a.jpg
    // count as the same file.
    auto const wanted = compare_text(path.lexically_normal());
    auto const same = [&](std::optional<std::string> const& text)
    {
        // A web address names no local file, so it can never be a use of this path.
        if (!text || is_web(state::trim(*text)))
        {
            return false;
        }
        auto const local = relink::normalize_local_path_input(*text);
        // A stored relative path is taken as relative to the library root, not to the process's
        // working directory.
        auto const full = local.is_absolute() ? local : root / local;
        return compare_text(full.lexically_normal()) == wanted;
    };
    return std::any_of(state.videos.cbegin(), state.videos.cend(), [&](state::VideoItem const& video) {
        if (video.id == self)
        {
            return false;
        }
        // The hidden relative path counts as a use as well, because existing_post_cover_path can
        // still find a cover through it when the absolute paths no longer lead to a file.
        auto const relative = relink::video_extra_field(video, hidden_keys::RepositoryRelativeCoverPath);
        auto const relative_path = relative ? relink::portable_relative_path(root, *relative) : std::nullopt;
        return same(video.post_cover_path) || same(video.post_cover_url) || same(video.video_first_frame_path) ||
               (relative_path && same(path_text(*relative_path)));
    });
}

} // namespace

// For the action 识别封面图 this gives "视频库已切换，本次识别封面图未保存".
std::string library_switched_text(std::string_view action)
{
    return "视频库已切换，本次" + std::string(action) + "未保存";
}

// Also refuses when no library is open any more. Results computed for one library hold paths below
// its root, so applying them to another would store pictures from the wrong place.
Result<void> guard_same_library(state::AppState const& state, state::ActiveLibrary const& first_half, std::string_view action)
{
    if (state.active_library &&
        repository::task_update::is_same_library(*state.active_library,
                                                 repository::task_update::download_library_of(first_half)))
    {
        return {};
    }
    return make_error(ErrorKind::Invalid, library_switched_text(action));
}

// Tries the most specific source first: the paths stored in the record, then the path relative to
// the root, then a search of the cover folder by file stem. The first existing file wins, and a
// stored path whose file has gone is passed over without an error. It reads only the record and
// the disk, so it can run without the state lock.
std::optional<fs::path> existing_post_cover_path(state::VideoItem const& record, fs::path const& root)
{
    auto const original = relink::video_extra_field(record, hidden_keys::RepositoryOriginalCoverPath);
    for (auto const* stored : {&record.post_cover_path, &record.post_cover_url, &original})
    {
        if (!*stored)
        {
            continue;
        }
        auto const trimmed = state::trim(**stored);
        if (trimmed.empty() || is_web(trimmed))
        {
            continue;
        }
        if (auto const path = relink::normalize_local_path_input(trimmed); regular_file(path))
        {
            return path;
        }
    }
    // This path is resolved against the current root, so it still works after the whole library
    // folder was moved and the absolute paths above went stale.
    if (auto const relative = relink::video_extra_field(record, hidden_keys::RepositoryRelativeCoverPath))
    {
        if (auto const path = relink::portable_relative_path(root, *relative); path && regular_file(*path))
        {
            return path;
        }
    }
    fs::path const name(record.file_name);
    // A stem that is not valid UTF-8 cannot be compared as text, so the whole file name stands in
    // for it.
    auto const stem = url::utf8_lossy(name.stem().string()) == name.stem().string() ? name.stem().string() : record.file_name;
    std::error_code error;
    fs::directory_iterator entries(root / fs::path(std::string(CoverFolder)), error);
    // A library without a readable cover folder has no cover to find here. That is an ordinary
    // answer and not an error.
    if (error)
    {
        return std::nullopt;
    }
    for (auto const& entry : entries)
    {
        std::error_code status_error;
        // The image check keeps other files with the same stem out of the answer.
        if (!entry.is_regular_file(status_error) || !downloader::media_enrichment::is_image_path(entry.path()))
        {
            continue;
        }
        auto const candidate = entry.path().stem().string();
        if (url::utf8_lossy(candidate) != candidate)
        {
            continue;
        }
        // For clip.mp4 this takes clip.jpg and clip-封面选帧.jpg, the name
        // set_video_frame_at_timestamp gives a chosen cover, but not clip2.jpg. Directory order is
        // unspecified, so with several matches it is not fixed which one is returned.
        if (candidate == stem || candidate.starts_with(stem + "-封面"))
        {
            return entry.path();
        }
    }
    return std::nullopt;
}

// Prefers the path stored in the record, then searches the first frame folder, then the cover
// folder. Like the cover lookup it changes nothing and answers empty when no file fits.
std::optional<fs::path> existing_first_frame_path(state::VideoItem const& record, fs::path const& root)
{
    if (record.video_first_frame_path)
    {
        auto const frame = relink::normalize_local_path_input(*record.video_first_frame_path);
        if (regular_file(frame))
        {
            auto const cover = existing_post_cover_path(record, root);
            // A stored frame that is the same file as the cover does not count as a first frame of
            // its own, so the search goes on in the folders.
            if (!cover || compare_text(frame) !=
                              compare_text(*cover))
            {
                return frame;
            }
        }
    }
    if (auto found = relink::find_repository_first_frame_for_video(root / fs::path(std::string(FrameFolder)), record.file_name))
    {
        return found;
    }
    if (auto found = relink::find_repository_first_frame_for_video(root / fs::path(std::string(CoverFolder)), record.file_name))
    {
        auto const stem = found->stem().string();
        // The cover folder holds covers too, so a match found there is accepted only when its stem
        // marks it as a frame. clip-首帧.jpg passes, while a plain clip.jpg is a cover and is
        // refused.
        if (url::utf8_lossy(stem) == stem && (stem.find("首帧") != std::string::npos || stem.find("-frame") != std::string::npos))
        {
            return found;
        }
    }
    return std::nullopt;
}

// Both checks, the file on disk and the record in the state, come before the first write, so an
// error leaves the state as it was. It changes memory only, and the caller has to save.
Result<void> apply_post_cover_path_to_state(state::AppState& state, uuid::Uuid const& id, fs::path const& root, fs::path const& cover)
{
    if (!regular_file(cover))
    {
        return make_error(ErrorKind::NotFound, "封面图文件不存在：" + path_text(cover));
    }
    auto const text = path_text(cover);
    auto const relative = relink::repository_relative_path(root, cover);
    auto* record = find_video(state, id);
    if (record == nullptr)
    {
        return make_error(ErrorKind::NotFound, std::string(RecordGoneText));
    }
    record->post_cover_path = text;
    // The local path takes the place of any web address. After this, identify_post_covers can get
    // a download address for the record only from yt-dlp, until a web address is stored again.
    record->post_cover_url = text;
    relink::set_video_extra_field(*record, hidden_keys::RepositoryRelativeCoverPath,
                                  relative ? std::optional<std::string_view>(*relative) : std::nullopt);
    // Written only once. After a.jpg and then b.jpg are applied, the cover is b.jpg and the
    // original stays a.jpg, which existing_post_cover_path can fall back to when b.jpg is gone.
    if (!relink::video_extra_field(*record, hidden_keys::RepositoryOriginalCoverPath))
    {
        relink::set_video_extra_field(*record, hidden_keys::RepositoryOriginalCoverPath, text);
    }
    // Taken after the record was changed, so tasks are matched against its new values, and a
    // separate copy stays steady while the visitor writes to the state.
    state::VideoItem const copy = *record;
    for_matching_tasks(state, copy, [&](state::DownloadTaskSnapshot& task) {
        task.post_cover_url = text;
        if (relative)
        {
            task.custom_field_values.insert_or_assign(hidden_keys::RepositoryRelativeCoverPath, *relative);
        }
        // try_emplace leaves an existing value alone, which gives tasks the same first-cover-stays
        // rule as the record.
        task.custom_field_values.try_emplace(hidden_keys::RepositoryOriginalCoverPath, text);
    });
    return {};
}

// Follows the same order as the cover version: check the file and the record, write the record,
// then the matching tasks. No relative path is stored for a first frame.
Result<void> apply_video_first_frame_path_to_state(state::AppState& state, uuid::Uuid const& id, fs::path const& frame)
{
    if (!regular_file(frame))
    {
        return make_error(ErrorKind::NotFound, "视频首帧文件不存在：" + path_text(frame));
    }
    auto* record = find_video(state, id);
    if (record == nullptr)
    {
        return make_error(ErrorKind::NotFound, std::string(RecordGoneText));
    }
    auto const text = path_text(frame);
    record->video_first_frame_path = text;
    state::VideoItem const copy = *record;
    for_matching_tasks(state, copy, [&](state::DownloadTaskSnapshot& task) { task.video_first_frame_path = text; });
    return {};
}

// For each wanted record it looks for a cover address, downloads the cover, and falls back to a
// cover already on disk. Jobs follow the order of the library. Repeated ids collapse in the set,
// and ids with no record in the first load are dropped without a failure line.
Result<state::AppState> identify_post_covers(Host const& host, std::vector<uuid::Uuid> const& ids)
{
    constexpr std::string_view Title = "识别封面图";
    struct Job
    {
        // A full copy, because the lookups and the download run without the lock, when the state's
        // own record may already have changed.
        state::VideoItem record;
        std::optional<fs::path> downloaded; // a file this command wrote
        std::optional<fs::path> cover;
        std::optional<fs::path> own_cover; // the record's cover file that no other record names
    };
    std::vector<Job> jobs;
    state::AppSettings settings;
    fs::path root;
    std::optional<state::ActiveLibrary> library;
    {
        auto locked = lock_guarded(host, Title);
        if (!locked)
        {
            return std::move(locked).error();
        }
        auto const& state = locked->state;
        settings = state.settings;
        library = state.active_library;
        root = fs::path(state.active_library->root_path);
        std::set<uuid::Uuid> const wanted(ids.begin(), ids.end());
        for (auto const& video : std::as_const(state.videos))
        {
            if (wanted.count(video.id) != 0)
            {
                // A file found by the stem alone may be another record's (same stem, other folder): the
                // download refreshes it in place only when no other record names it.
                auto own = existing_post_cover_path(video, root);
                if (own && used_by_another_record(state, video.id, root, *own))
                {
                    own.reset();
                }
                jobs.push_back(Job{video, std::nullopt, std::nullopt, std::move(own)});
            }
        }
    }
    children_start(host);
    auto const ytdlp = host.find_ytdlp ? host.find_ytdlp(settings) : std::nullopt;
    for (auto& job : jobs)
    {
        auto const& record = job.record;
        // The first link that is set wins, in the order source_link, link, share_link. Without
        // one, or without yt-dlp, the metadata read is skipped.
        auto const& link = record.source_link ? record.source_link : record.link ? record.link : record.share_link;
        std::optional<std::string> address;
        if (ytdlp && link)
        {
            downloader::metadata::MetadataReadRequest request;
            request.ytdlp = *ytdlp;
            request.settings = &settings;
            request.link = *link;
            // The list holds a single attempt, so a record whose read fails goes straight on to
            // its stored address or existing file.
            request.attempts = {downloader::ytdlp::YtDlpAttempt::make(downloader::ytdlp::YtDlpCookieAttempt{},
                                                                      downloader::platform::YtDlpFormatFallback::Standard)};
            request.search_directories = host.search_directories;
            request.time_limit = host.ytdlp_time_limit;
            if (auto enrichment = downloader::metadata::read_ytdlp_metadata(request); enrichment && enrichment->post_cover_url)
            {
                address = enrichment->post_cover_url;
            }
        }
        // This has to come before the download. Looked up afterwards, the new file could be found
        // as the existing cover and would then not be marked as written by this command.
        auto const existing = existing_post_cover_path(record, root);
        // The stored address is only the second choice, used when yt-dlp gave none.
        if (!address && record.post_cover_url && is_web(*record.post_cover_url))
        {
            address = record.post_cover_url;
        }
        if (address)
        {
            // Remember whether the target existed: only a file this command created is removed again.
            if (auto downloaded = downloader::media_enrichment::download_cover_url(
                    root, video_name_path(record, root), *address, std::nullopt, host.cover_address_filter, job.own_cover))
            {
                job.cover = fs::path(*downloaded);
                // A download that landed on the existing cover's own path is a refresh. It is not
                // marked, so the cleanup below cannot delete a cover the record had before.
                if (!existing || fs::path(*downloaded).lexically_normal() != existing->lexically_normal())
                {
                    job.downloaded = job.cover;
                }
            }
        }
        if (!job.cover)
        {
            // A failed download is not a failure of the record as long as it still has a usable
            // cover on disk.
            job.cover = existing;
        }
    }
    auto locked = lock_guarded(host, Title, library);
    if (!locked)
    {
        for (auto const& job : jobs)
        {
            if (job.downloaded)
            {
                remove_quietly(*job.downloaded); // a new file under a free name: nobody else's
            }
        }
        return std::move(locked).error();
    }
    // The fresh state replaces the first half's copy, so edits made by other commands during the
    // downloads are kept. Only the results in the jobs carry over.
    auto state = std::move(locked->state);
    std::vector<std::string> failures;
    std::size_t identified = 0;
    for (auto const& job : jobs)
    {
        if (find_video(state, job.record.id) == nullptr)
        {
            failures.push_back(job.record.file_name + "：" + std::string(RecordGoneText));
            // A state is loaded at this point, so other records can be asked: one of them may have
            // come to name this file while the lock was free.
            if (job.downloaded && !used_by_another_record(state, job.record.id, root, *job.downloaded))
            {
                remove_quietly(*job.downloaded);
            }
            continue;
        }
        // The file is checked again because time has passed since it was found or downloaded.
        if (job.cover && regular_file(*job.cover))
        {
            if (auto applied = apply_post_cover_path_to_state(state, job.record.id, root, *job.cover); !applied)
            {
                failures.push_back(job.record.file_name + "：" + applied.error().message);
            }
            else
            {
                ++identified;
            }
            continue;
        }
        failures.push_back(job.record.file_name + "：暂无可用封面图");
    }
    // A single success without failures gets a sentence of its own. Other outcomes are counted, so
    // an empty request ends with "已识别封面图 0 条".
    auto const summary = identified == 1 && failures.empty() ? std::string("封面图识别完成")
                                                              : counted("已识别封面图", identified, failures.size());
    finish_batch(host, state, Title, summary, failures);
    if (auto saved = host.store->save_library_and_state(state); !saved)
    {
        return std::move(saved).error();
    }
    return state;
}

// Keeps one job per given id, in the given order and with repeats. Unlike the cover
// identification, an id without a record is reported as a failure.
Result<state::AppState> regenerate_video_first_frames(Host const& host, std::vector<uuid::Uuid> const& ids)
{
    constexpr std::string_view Guard = "批量重生首帧";
    constexpr std::string_view Title = "批量重新生成首帧";
    struct Job
    {
        uuid::Uuid id;
        std::string file_name;
        std::optional<std::string> failure;
        std::optional<fs::path> video;
        std::optional<fs::path> frame;
        bool known = true;
    };
    std::vector<Job> jobs;
    state::AppSettings settings;
    fs::path root;
    std::optional<state::ActiveLibrary> library;
    {
        auto locked = lock_guarded(host, Guard);
        if (!locked)
        {
            return std::move(locked).error();
        }
        // Resolution may relink a moved file; that repair is redone and saved by the second half.
        auto& state = locked->state;
        settings = state.settings;
        library = state.active_library;
        root = fs::path(state.active_library->root_path);
        for (auto const& id : ids)
        {
            Job job{id, {}, {}, {}, {}, true};
            auto const* record = find_video(state, id);
            if (record == nullptr)
            {
                job.known = false;
                jobs.push_back(std::move(job));
                continue;
            }
            // Copied before the path is resolved, because resolving may change the state that the
            // record pointer points into.
            job.file_name = record->file_name;
            if (auto path = transcript::resolve_video_for_action(state, uuid::to_string(id)); path)
            {
                job.video = fs::path(*path);
            }
            else
            {
                job.failure = path.error().message;
            }
            jobs.push_back(std::move(job));
        }
    }
    auto const ffmpeg = find_ffmpeg(host, settings);
    // A missing ffmpeg refuses the whole batch before anything is written, and no failures are
    // recorded per record.
    if (!ffmpeg)
    {
        return make_error(ErrorKind::NotFound, "未找到 ffmpeg.exe，无法重新生成首帧");
    }
    children_start(host);
    for (auto& job : jobs)
    {
        if (job.video)
        {
            // A failed extraction just leaves the frame empty, and the second half turns that into
            // the record's failure line.
            if (auto frame = downloader::media_enrichment::generate_first_frame(root, *job.video, *ffmpeg))
            {
                job.frame = fs::path(*frame);
            }
        }
    }
    auto locked = lock_guarded(host, Guard, library);
    if (!locked)
    {
        for (auto const& job : jobs)
        {
            if (job.frame)
            {
                remove_quietly(*job.frame);
            }
        }
        return std::move(locked).error();
    }
    auto state = std::move(locked->state);
    std::vector<std::string> failures;
    std::vector<uuid::Uuid> done;
    for (auto const& job : jobs)
    {
        // The order of these checks decides which reason is reported: never found, gone since,
        // path not resolved, then no frame. A record that was never found has no file name, so its
        // line shows the id.
        if (!job.known)
        {
            failures.push_back(uuid::to_string(job.id) + "：没有找到视频记录");
            continue;
        }
        if (find_video(state, job.id) == nullptr)
        {
            failures.push_back(job.file_name + "：" + std::string(RecordGoneText));
            if (job.frame)
            {
                remove_quietly(*job.frame);
            }
            continue;
        }
        if (job.failure)
        {
            failures.push_back(job.file_name + "：" + *job.failure);
            continue;
        }
        if (!job.frame)
        {
            failures.push_back(job.file_name + "：首帧提取失败");
            continue;
        }
        (void)transcript::resolve_video_for_action(state, uuid::to_string(job.id)); // keeps a relinked path
        if (auto applied = apply_video_first_frame_path_to_state(state, job.id, *job.frame); !applied)
        {
            failures.push_back(job.file_name + "：" + applied.error().message);
            continue;
        }
        // Only records that took their new frame are counted and lose their cached thumbnails.
        // Failed ones keep theirs, since their picture did not change.
        done.push_back(job.id);
    }
    for (auto const& id : done)
    {
        clear_thumbnails(host, id);
    }
    finish_batch(host, state, Title, counted("已重新生成首帧", done.size(), failures.size()), failures);
    if (auto saved = host.store->save_library_and_state(state); !saved)
    {
        return std::move(saved).error();
    }
    return state;
}

// Extracts a new first frame for each wanted record, copies it into the cover folder, and applies
// both pictures. The frame and the cover are separate files, so existing_first_frame_path still
// sees the frame as one of its own.
Result<state::AppState> set_video_first_frame_as_post_cover(Host const& host, std::vector<uuid::Uuid> const& ids)
{
    constexpr std::string_view Title = "视频首帧设为封面图";
    struct Job
    {
        state::VideoItem record;
        std::optional<std::string> failure;
        std::optional<fs::path> frame;
        std::optional<fs::path> cover;
        bool cover_is_new = false;
    };
    std::vector<Job> jobs;
    state::AppSettings settings;
    fs::path root;
    state::AppState first;
    {
        auto locked = lock_guarded(host, Title);
        if (!locked)
        {
            return std::move(locked).error();
        }
        // The whole state is kept and not only the wanted records, because the check whether a
        // cover name is taken runs without the lock and has to see the other records.
        first = std::move(locked->state);
        settings = first.settings;
        root = fs::path(first.active_library->root_path);
        std::set<uuid::Uuid> const wanted(ids.begin(), ids.end());
        for (auto const& video : std::as_const(first.videos))
        {
            if (wanted.count(video.id) != 0)
            {
                jobs.push_back(Job{video, std::nullopt, std::nullopt, std::nullopt, false});
            }
        }
    }
    auto const ffmpeg = find_ffmpeg(host, settings);
    if (!ffmpeg)
    {
        return make_error(ErrorKind::NotFound, "未找到 ffmpeg.exe，无法生成首帧封面图");
    }
    children_start(host);
    auto const cover_folder = root / fs::path(std::string(CoverFolder));
    for (auto& job : jobs)
    {
        auto const& record = job.record;
        if (!record.downloaded_video_path)
        {
            job.failure = "当前记录没有本地视频路径";
            continue;
        }
        auto const video = relink::normalize_local_path_input(*record.downloaded_video_path);
        if (!regular_file(video))
        {
            job.failure = "视频文件不存在，无法生成封面图";
            continue;
        }
        auto frame = downloader::media_enrichment::generate_first_frame(root, video, *ffmpeg);
        if (!frame)
        {
            job.failure = "首帧提取失败";
            continue;
        }
        job.frame = fs::path(*frame);
        // The cover takes the video's stem and the frame's extension: a.mp4 with a frame in .png
        // gives a.png. An extension that is empty, a lone dot or not valid UTF-8 becomes jpg.
        auto const name = stem_or(video, "video") + "." + [&] {
            auto ext = job.frame->extension().string();
            return ext.size() > 1 && url::utf8_lossy(ext) == ext ? ext.substr(1) : std::string("jpg");
        }();
        auto target = cover_folder / fs::path(name);
        // Another record's cover is never overwritten: only this record's own, or a name nobody uses.
        if (used_by_another_record(first, record.id, root, target))
        {
            auto free = repository::records::unique_file_path(cover_folder, name);
            if (!free)
            {
                job.failure = "生成首帧封面图失败：" + free.error().message;
                continue;
            }
            target = *free;
        }
        // Has to be asked before the copy, since the file exists in any case afterwards. The
        // cleanup removes only covers that this command created.
        job.cover_is_new = !regular_file(target);
        if (auto folder = repository::fs_utils::prepare_library_folder(root, cover_folder); !folder)
        {
            job.failure = "生成首帧封面图失败：" + folder.error().message;
            continue;
        }
        if (auto copied = repository::fs_utils::library_copy_file(root, *job.frame, target); !copied)
        {
            job.failure = "生成首帧封面图失败：" + copied.error().message;
            continue;
        }
        job.cover = target;
    }
    auto locked = lock_guarded(host, Title, first.active_library);
    if (!locked)
    {
        for (auto const& job : jobs)
        {
            if (job.frame)
            {
                remove_quietly(*job.frame);
            }
            if (job.cover && job.cover_is_new)
            {
                remove_quietly(*job.cover);
            }
        }
        return std::move(locked).error();
    }
    auto state = std::move(locked->state);
    std::vector<std::string> failures;
    std::size_t done = 0;
    for (auto const& job : jobs)
    {
        auto const& name = job.record.file_name;
        if (find_video(state, job.record.id) == nullptr)
        {
            failures.push_back(name + "：" + std::string(RecordGoneText));
            if (job.frame)
            {
                remove_quietly(*job.frame);
            }
            if (job.cover && job.cover_is_new)
            {
                remove_quietly(*job.cover);
            }
            continue;
        }
        // Failures from before the extraction end here. A job with a frame but no cover goes on,
        // so its frame is still used.
        if (!job.frame)
        {
            failures.push_back(name + "：" + job.failure.value_or("首帧提取失败"));
            continue;
        }
        if (auto applied = apply_video_first_frame_path_to_state(state, job.record.id, *job.frame); !applied)
        {
            failures.push_back(name + "：" + applied.error().message);
            continue;
        }
        clear_thumbnails(host, job.record.id);
        // The record has its new first frame by now but still counts as failed, because the cover
        // that was asked for could not be made.
        if (!job.cover)
        {
            failures.push_back(name + "：" + job.failure.value_or("生成首帧封面图失败"));
            continue;
        }
        if (auto applied = apply_post_cover_path_to_state(state, job.record.id, root, *job.cover); !applied)
        {
            failures.push_back(name + "：" + applied.error().message);
            continue;
        }
        ++done;
    }
    std::string summary;
    // Three wordings: one clean success, one lone failure whose reason goes straight into the
    // status text, and counts for the rest. One success with one failure gives "已将视频首帧设为封面图 1 条，失败
    // 1 条".
    if (done == 1 && failures.empty())
    {
        summary = "已将视频首帧设为封面图";
    }
    else if (done == 0 && failures.size() == 1)
    {
        summary = "生成首帧封面图失败：" + failures.front();
    }
    else
    {
        summary = counted("已将视频首帧设为封面图", done, failures.size());
    }
    finish_batch(host, state, Title, summary, failures);
    if (auto saved = host.store->save_library_and_state(state); !saved)
    {
        return std::move(saved).error();
    }
    return state;
}

// Handles one record and answers the frame's path instead of the state. It takes the lock three
// times: for the settings that ffmpeg is looked up with, for resolving the video, and for saving
// the result. The later two holds check that the library is still the one first read.
Result<std::string> generate_video_first_frame_for_optimization(Host const& host, uuid::Uuid const& id)
{
    constexpr std::string_view Guard = "优化视频库首帧";
    state::AppSettings settings;
    fs::path root;
    std::string file_name;
    fs::path video;
    std::optional<state::ActiveLibrary> library;
    {
        auto locked = lock_guarded(host, Guard);
        if (!locked)
        {
            return std::move(locked).error();
        }
        settings = locked->state.settings;
        library = locked->state.active_library;
        root = fs::path(locked->state.active_library->root_path);
    }
    auto const ffmpeg = find_ffmpeg(host, settings);
    if (!ffmpeg)
    {
        return make_error(ErrorKind::NotFound, "未找到 ffmpeg.exe，无法生成首帧");
    }
    {
        auto locked = lock_guarded(host, Guard, library);
        if (!locked)
        {
            return std::move(locked).error();
        }
        auto& state = locked->state;
        auto const* record = find_video(state, id);
        if (record == nullptr)
        {
            return make_error(ErrorKind::NotFound, std::string(SingleRecordGoneText));
        }
        // Copied before resolving, which may change the state under the record pointer. The name
        // is also needed for error texts after the lock is released.
        file_name = record->file_name;
        auto path = transcript::resolve_video_for_action(state, uuid::to_string(id));
        if (!path)
        {
            return make_error(ErrorKind::NotFound, file_name + "：" + path.error().message);
        }
        video = fs::path(*path);
    }
    children_start(host);
    auto frame = downloader::media_enrichment::generate_first_frame(root, video, *ffmpeg);
    if (!frame)
    {
        return make_error(ErrorKind::Io, file_name + "：首帧提取失败");
    }
    auto locked = lock_guarded(host, Guard, library);
    if (!locked)
    {
        remove_quietly(fs::path(*frame));
        return std::move(locked).error();
    }
    auto state = std::move(locked->state);
    if (find_video(state, id) == nullptr)
    {
        remove_quietly(fs::path(*frame));
        return make_error(ErrorKind::NotFound, std::string(SingleRecordGoneText));
    }
    (void)transcript::resolve_video_for_action(state, uuid::to_string(id)); // keeps a relinked path
    if (auto applied = apply_video_first_frame_path_to_state(state, id, fs::path(*frame)); !applied)
    {
        return std::move(applied).error();
    }
    state.status_text = "视频库优化已保存首帧：" + file_name;
    if (auto saved = host.store->save_library_and_state(state); !saved)
    {
        return std::move(saved).error();
    }
    // Cleared only after the save succeeded, so a failed save keeps the thumbnails that belong to
    // the frame still on record.
    clear_thumbnails(host, id);
    return *frame;
}

// Stores frames that already exist, in a single hold of the lock, because no tool has to run. An
// update that fails a check is passed over and the others are still applied.
Result<state::AppState> apply_video_first_frame_optimization(Host const& host,
                                                             std::vector<VideoFirstFramePathUpdate> const& updates,
                                                             std::uint64_t failed_count)
{
    auto locked = lock_guarded(host, "保存视频库优化结果");
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto state = std::move(locked->state);
    fs::path const root(state.active_library->root_path);
    std::vector<uuid::Uuid> applied;
    for (auto const& update : updates)
    {
        auto const text = state::trim(update.video_first_frame_path);
        if (text.empty())
        {
            continue;
        }
        // The page's word only: a regular image file (no link) inside the library, nothing else.
        fs::path const path(text);
        std::error_code error;
        // symlink_status looks at the link itself and not at its target, so a link to a regular
        // file fails the test below.
        auto const status = fs::symlink_status(path, error);
        if (error || !fs::is_regular_file(status) || !downloader::media_enrichment::is_image_path(path))
        {
            continue;
        }
        // Resolving the real path follows linked parent folders and "..", so a path that merely
        // begins with the root's text but leads elsewhere is refused. The root is resolved too,
        // because a library opened through a link would otherwise never match.
        auto const real = fs::weakly_canonical(path, error);
        auto const real_root = fs::weakly_canonical(root, error);
        if (error || !relink::repository_relative_path(real_root, real))
        {
            continue;
        }
        if (apply_video_first_frame_path_to_state(state, update.id, path))
        {
            applied.push_back(update.id);
        }
    }
    // The first number is counted here and the second is the caller's, passed through. Five
    // updates with one passed over and a failed_count of 2 give 4 and 2.
    auto const summary = "视频库优化已补全首帧 " + std::to_string(applied.size()) + " 条，失败 " +
                         std::to_string(failed_count) + " 条";
    state.status_text = summary;
    state::push_runtime_log(state.runtime_logs,
                            "已完成列表",
                            failed_count != 0 ? "warning" : "info",
                            nullptr,
                            "一键优化视频库首帧",
                            summary,
                            std::nullopt,
                            *host.clock);
    if (auto saved = host.store->save_library_and_state(state); !saved)
    {
        return std::move(saved).error();
    }
    for (auto const& id : applied)
    {
        clear_thumbnails(host, id);
    }
    return state;
}

// Limits a requested time to the range from 0 to the duration. With a duration of 60, -3 gives 0,
// 75.5 gives 60 and 12.5 stays. NaN and infinity become 0, a negative duration counts as 0, and
// without a duration there is no upper limit.
double clamp_frame_time(double timestamp_seconds, std::optional<std::int64_t> duration_seconds)
{
    double t = std::isfinite(timestamp_seconds) ? std::max(timestamp_seconds, 0.0) : 0.0;
    if (duration_seconds)
    {
        t = std::min(t, static_cast<double>(std::max<std::int64_t>(*duration_seconds, 0)));
    }
    return t;
}

// Takes one picture from the video at the given time and makes it the cover or the first frame.
// The output gets a free name, so an earlier pick stays on disk and the cleanup can only hit the
// file made here.
Result<state::AppState> set_video_frame_at_timestamp(Host const& host,
                                                     uuid::Uuid const& id,
                                                     double timestamp_seconds,
                                                     std::string_view target_kind)
{
    constexpr std::string_view Guard = "从时间轴选择首帧或封面";
    // Any target kind other than "postCover" means the first frame.
    bool const cover = target_kind == "postCover";
    state::AppSettings settings;
    fs::path root;
    // The reason is kept and not returned at once, so that a missing ffmpeg is reported before a
    // missing record or video.
    std::optional<std::string> refusal;
    fs::path video;
    fs::path output;
    double t = 0;
    std::optional<state::ActiveLibrary> library;
    {
        auto locked = lock_guarded(host, Guard);
        if (!locked)
        {
            return std::move(locked).error();
        }
        auto const& state = locked->state;
        settings = state.settings;
        library = state.active_library;
        root = fs::path(state.active_library->root_path);
        auto const* found = find_video(state, id);
        if (found == nullptr)
        {
            refusal = std::string(SingleRecordGoneText);
        }
        else if (!found->downloaded_video_path ||
                 !regular_file(video = relink::normalize_local_path_input(*found->downloaded_video_path)))
        {
            refusal = "本地视频文件不存在，无法提取画面";
        }
        else
        {
            // Reached only after the condition above has filled in the video path and found the
            // file, so everything below can rely on it.
            t = clamp_frame_time(timestamp_seconds, found->duration_seconds);
        }
    }
    // ffmpeg's version probe is a child too: looked up without the lock, refused first as before.
    auto const ffmpeg = find_ffmpeg(host, settings);
    if (!ffmpeg)
    {
        return make_error(ErrorKind::NotFound, "未找到 ffmpeg.exe，无法提取时间轴画面");
    }
    if (refusal)
    {
        return make_error(ErrorKind::NotFound, *refusal);
    }
    auto const folder = root / fs::path(std::string(cover ? CoverFolder : FrameFolder));
    if (auto prepared = repository::fs_utils::prepare_library_folder(root, folder); !prepared)
    {
        return std::move(prepared).error();
    }
    // For clip.mp4 the names are clip-封面选帧.jpg and clip-首帧.jpg. The lookups recognize these
    // endings, so a chosen picture can be found again by name, and the endings have to change
    // together with those tests.
    auto const name = stem_or(video, "video") + (cover ? "-封面选帧.jpg" : "-首帧.jpg");
    auto unique = repository::records::unique_file_path(folder, name);
    if (!unique)
    {
        return std::move(unique).error();
    }
    output = *unique;
    char seek[64];
    // ffmpeg gets milliseconds and the message gets tenths: 12.3456 becomes "12.346" for the seek
    // and "12.3" in the status text.
    std::snprintf(seek, sizeof seek, "%.3f", t);
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.1f", t);
    children_start(host);
    // With -ss before -i, ffmpeg seeks in the input and does not decode everything up to that
    // time. -y keeps it from waiting for an answer about overwriting.
    child_process::Command command{
        *ffmpeg, {"-y", "-ss", seek, "-i", video.string(), "-frames:v", "1", "-q:v", "2", output.string()}, std::nullopt};
    auto finished = child_process::run(command, host.frame_time_limit);
    if (!finished)
    {
        remove_quietly(output);
        return std::move(finished).error();
    }
    std::error_code error;
    auto const size = fs::is_regular_file(output, error) ? fs::file_size(output, error) : 0;
    // An exit code of 0 is not enough. The output must also be a regular file of more than 1024
    // bytes, so a missing, empty or tiny file counts as a failed extraction.
    if (finished->ending != child_process::Ending::Exited || finished->exit_code != 0 || error || size <= 1024)
    {
        remove_quietly(output);
        return make_error(ErrorKind::Io, "时间轴画面提取失败，请确认视频可播放且 ffmpeg 可用");
    }
    auto locked = lock_guarded(host, Guard, library);
    if (!locked)
    {
        remove_quietly(output);
        return std::move(locked).error();
    }
    auto state = std::move(locked->state);
    if (find_video(state, id) == nullptr)
    {
        remove_quietly(output);
        return make_error(ErrorKind::NotFound, std::string(SingleRecordGoneText));
    }
    std::string status;
    if (cover)
    {
        if (auto applied = apply_post_cover_path_to_state(state, id, root, output); !applied)
        {
            return std::move(applied).error();
        }
        status = "已将 " + std::string(shown) + " 秒画面设为发布封面";
    }
    else
    {
        if (auto applied = apply_video_first_frame_path_to_state(state, id, output); !applied)
        {
            return std::move(applied).error();
        }
        // Done for a first frame only. Choosing a cover leaves the cached thumbnails in place.
        clear_thumbnails(host, id);
        status = "已将 " + std::string(shown) + " 秒画面设为视频首帧";
    }
    state.status_text = status;
    (void)task_center::record_task_center_activity(state, "thumbnail", "从完整时间轴选择画面", status, 0, *host.clock);
    if (auto saved = host.store->save_library_and_state(state); !saved)
    {
        return std::move(saved).error();
    }
    return state;
}

} // namespace commands::media
