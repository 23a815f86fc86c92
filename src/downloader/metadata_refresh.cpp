/*
 * Refreshes authors, covers and counts in the background: chosen videos become queued tasks in the
 * saved state, and workers merge what the sources report and write it back. A drain picks queued
 * tasks and starts a worker for each; a worker that ends releases its claim and drains again,
 * which keeps the queue moving. A worker loads the state once to copy its inputs and once more to
 * apply the result, so the slow reads run on copies and the second load judges again what changed
 * meanwhile. Stops and mutation blocks end a worker quietly, while errors mark its task failed.
 */
#include "downloader/metadata_refresh.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include "commands/download_tasks.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "downloader/wechat.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/task_match.hpp"
#include "runtime/toolchain.hpp"
#include "state/runtime_log.hpp"
#include "state/task_record.hpp"
#include "state/text.hpp"

namespace metadata_refresh
{

namespace
{

namespace fs = std::filesystem;
namespace ts = state::task_state;
namespace tu = repository::task_update;
using downloader::DownloadEnrichment;

// Shared by the tasks that one enqueue call creates; the batch summary groups by it.
constexpr std::string_view BatchIdKey = hidden_keys::MetadataBatchId;
constexpr std::string_view TriggerKey = hidden_keys::MetadataTrigger;
// Holds the number of tasks really created, not the number of ids asked for.
constexpr std::string_view BatchTotalKey = hidden_keys::MetadataBatchTotal;
// Sits on the finished download task, not on the metadata task, and keeps a second automatic
// refresh from being queued for it.
constexpr std::string_view AutoQueuedKey = hidden_keys::MetadataAutoQueued;
constexpr std::string_view CoverPathKey = hidden_keys::RepositoryRelativeCoverPath;

// Every other state counts as finished here. Enqueueing, applying, failing and the batch summary
// all rest on this test, so a new unfinished state would have to be added to it.
bool is_active(state::DownloadTaskSnapshot const& task)
{
    return task.state_raw == ts::Queued || task.state_raw == ts::Downloading;
}

bool is_blank(std::optional<std::string> const& text)
{
    return !text || state::trim(*text).empty();
}

// The overload with an error code makes a missing or unreadable path false instead of throwing.
// Links are followed, so a link to a regular file passes.
bool is_regular_file(std::optional<std::string> const& path)
{
    if (!path || path->empty())
    {
        return false;
    }
    std::error_code error;
    return fs::is_regular_file(fs::path(*path), error);
}

bool is_web_link(std::string_view text)
{
    auto const trimmed = state::trim(text);
    return trimmed.starts_with("http://") || trimmed.starts_with("https://");
}

std::optional<std::string> custom_value(state::DownloadTaskSnapshot const& task, std::string_view key)
{
    auto const found = task.custom_field_values.find(key);
    return found == task.custom_field_values.end() ? std::nullopt : std::optional<std::string>(found->second);
}

commands::download_tasks::CommandHost command_host(Host const& host)
{
    commands::download_tasks::CommandHost command;
    command.store = host.store;
    command.backend = host.backend;
    command.registries = host.registries;
    command.clock = host.clock;
    return command;
}

// Either flag is enough. Both pointers are used without a check, so the host must have them set.
bool exiting(Host const& host)
{
    return host.backend.exit_requested->load() || host.registries->exit_requested();
}

bool stop_requested(Host const& host, uuid::Uuid const& task_id)
{
    return state::download_stop_requested(*host.registries, task_id);
}

// With no `state_raw` only a progress and a message are handed over, as the later worker steps do.
// The change goes through the shared task update, so callers must not hold a loaded state that
// they mean to save afterwards, or they would overwrite it.
Result<void> stage(Host const& host,
                   uuid::Uuid const& task_id,
                   std::optional<std::string_view> state_raw,
                   double progress,
                   std::string message)
{
    return tu::update_task(
        host.update, host.backend, task_id, tu::stage_change(state_raw, progress, std::move(message)));
}

// Whether the refresh found anything the record does not have yet. Local facts alone do not count.
bool brings_something_new(state::VideoItem const& video, DownloadEnrichment const& enrichment)
{
    // Both sides go through the same normalisation, so a difference in white space alone is no
    // news, and neither is a Douyin name made only of digits, which becomes absent.
    auto const nickname =
        downloader::metadata::normalized_author_nickname(enrichment.platform, enrichment.author_nickname);
    if (nickname)
    {
        auto const current =
            downloader::metadata::normalized_author_nickname(video.platform, video.author_nickname);
        if (!current || *current != *nickname)
        {
            return true;
        }
    }
    if (enrichment.publish_time && (!video.publish_time || *video.publish_time != *enrichment.publish_time))
    {
        return true;
    }
    // Pairs of references to the optionals: nothing is copied, and the array must not outlive the
    // two arguments.
    std::pair<std::optional<std::int64_t> const&, std::optional<std::int64_t> const&> const counts[] = {
        {enrichment.like_count, video.like_count},
        {enrichment.comment_count, video.comment_count},
        {enrichment.share_count, video.share_count},
        {enrichment.favorite_count, video.favorite_count},
        {enrichment.play_count, video.play_count},
    };
    for (auto const& [found, stored] : counts)
    {
        // A found 0 is a value: stored absent and found 0 is new, stored 100 and found 100 is not.
        // A count that was not found never counts as a change. A lower number does, since only
        // equality is tested.
        if (found && (!stored || *stored != *found))
        {
            return true;
        }
    }
    // A cover counts only once its file exists on disk; a cover address without a file does not
    // make the refresh a success.
    if (is_regular_file(enrichment.post_cover_path))
    {
        if (!video.post_cover_path || *video.post_cover_path != *enrichment.post_cover_path)
        {
            return true;
        }
        if (enrichment.post_cover_url != video.post_cover_url)
        {
            return true;
        }
    }
    return false;
}

// Changes the task only. The callers add the log entry, update the batch summary and save, in that
// order.
void mark_failed(state::DownloadTaskSnapshot& task, std::string message, state::Clock const& clock)
{
    task.state_raw = std::string(ts::Failed);
    task.progress = 0.0;
    task.message = std::move(message);
    task.failed_at = state::now_text(clock);
}

std::optional<fs::path> find_ytdlp(Host const& host, state::AppSettings const& settings)
{
    toolchain::ToolSearch search;
    if (!settings.user_data_root_path.empty())
    {
        search.user_data_bin = fs::path(settings.user_data_root_path) / "bin";
    }
    search.search_directories = host.tool_directories;
    // Directories given by the host replace the PATH lookup completely; PATH is read only when the
    // host gives none, and an unset PATH is passed on as absent rather than as an empty text.
    if (search.search_directories.empty())
    {
        char const* path = std::getenv("PATH");
        search.search_directories =
            toolchain::tool_search_directories(path ? std::optional<std::string_view>(path) : std::nullopt);
    }
    return toolchain::find_ytdlp(search);
}

// The state after the outcome of one network step: new data replaces the note.
struct Gathered
{
    // Starts as the seed from the record. Each source that answers is merged as the preferred
    // side, so a later source wins over an earlier one and the seed only fills gaps.
    DownloadEnrichment enrichment;
    // Why some network data is lacking. It becomes the failure text when nothing new was found,
    // and otherwise only switches the success message to the partial one.
    std::optional<std::string> note;
};

// Step 5 of the worker: the network sources for a record with a web link. Returns false when a stop
// ended the yt-dlp run (the worker then ends quietly).
bool gather_from_network(Host const& host,
                         uuid::Uuid const& task_id,
                         state::VideoItem const& video,
                         state::AppSettings const& settings,
                         std::string const& link,
                         Gathered& gathered)
{
    auto const& sources = host.sources;
    // The parser, when enabled and present, takes these links alone: if it fails, yt-dlp is not
    // tried, and its masked error becomes the note.
    if (settings.wechat_sph_parser_enabled && sources.wechat_channels &&
        downloader::wechat::is_wechat_sph_share_link(link))
    {
        if (auto resolved = sources.wechat_channels(settings, link))
        {
            gathered.enrichment = downloader::metadata::merge_download_enrichment(
                std::move(resolved).value(), std::move(gathered.enrichment));
        }
        else
        {
            gathered.note = downloader::wechat::sanitize_sensitive_text(resolved.error().message);
        }
    }
    else if (auto const ytdlp = find_ytdlp(host, settings); !ytdlp)
    {
        // A missing yt-dlp does not end the step, because the platform page readers below can
        // still deliver data and clear this note.
        gathered.note = std::string(MissingYtDlpNote);
    }
    else
    {
        bool const douyin = downloader::platform::is_douyin_link(link);
        // Stays the original link when no canonical one can be resolved, so a failed resolution
        // costs nothing but the better address.
        std::string ytdlp_link = link;
        if (douyin && sources.douyin_canonical_link)
        {
            if (auto canonical = sources.douyin_canonical_link(link, task_id))
            {
                ytdlp_link = std::move(*canonical);
            }
        }
        // Attempts are planned for the link yt-dlp will really get, which is why this comes after
        // the canonical lookup.
        auto plan = downloader::ytdlp::ytdlp_download_attempts(settings, ytdlp_link, host.home);
        // An unset reader counts as a successful read of nothing: the enrichment stays as it was
        // and the note is the plan's.
        Result<DownloadEnrichment> read =
            sources.read_ytdlp ? sources.read_ytdlp(*ytdlp, settings, ytdlp_link, plan.attempts, task_id)
                               : Result<DownloadEnrichment>(DownloadEnrichment{});
        if (!read)
        {
            // The marker text is the only sign that tells a stop from a failure. Any other error
            // becomes a note and the remaining sources still run.
            if (read.error().message == StopMarker)
            {
                return false;
            }
            gathered.note = read.error().message;
        }
        else
        {
            auto found = std::move(read).value();
            if (douyin)
            {
                // The canonical form is only for yt-dlp; the record keeps the link it has.
                found.source_link = video_metadata_link(video);
                // Both links are set because the merge prefers this side; otherwise the canonical
                // address would replace the links taken from the record.
                found.share_link = found.source_link;
            }
            gathered.enrichment = downloader::metadata::merge_download_enrichment(
                std::move(found), std::move(gathered.enrichment));
            // The plan can carry a note even when the read succeeds; it is kept unless a platform
            // page below answers.
            gathered.note = plan.note;
        }
    }
    if (downloader::platform::is_xiaohongshu_link(link))
    {
        std::optional<DownloadEnrichment> page;
        if (sources.xiaohongshu_page)
        {
            page = sources.xiaohongshu_page(link, task_id);
        }
        if (page)
        {
            gathered.enrichment = downloader::metadata::merge_download_enrichment(
                std::move(*page), std::move(gathered.enrichment));
            // The page is the better source for this platform, so its answer also cancels an
            // earlier yt-dlp failure. The task then ends with the plain success text instead of
            // the partial one.
            gathered.note.reset();
        }
        else if (!gathered.note)
        {
            gathered.note = std::string(XiaohongshuNoDataNote);
        }
    }
    if (downloader::platform::is_douyin_link(link) && sources.douyin_pages)
    {
        // Same rule as above, except that this reader gives a reason: its error is masked and used
        // only when no note exists yet. Example: yt-dlp succeeds without a note and the pages
        // fail, so the note is the pages' error.
        if (auto pages = sources.douyin_pages(link, task_id))
        {
            gathered.enrichment = downloader::metadata::merge_download_enrichment(
                std::move(pages).value(), std::move(gathered.enrichment));
            gathered.note.reset();
        }
        else if (!gathered.note)
        {
            gathered.note = downloader::wechat::sanitize_sensitive_text(pages.error().message);
        }
    }
    return true;
}

} // namespace

// The trimmed name must match exactly, including case, and an empty platform is not supported.
// Only the automatic refresh after a download asks this; a refresh requested by hand does not.
bool platform_supports_metadata_refresh(std::string_view platform)
{
    static constexpr std::string_view Supported[] = {
        "抖音", "快手", "B站", "小红书", "视频号", "YouTube", "未知", "其他视频"};
    auto const trimmed = state::trim(platform);
    return std::find(std::begin(Supported), std::end(Supported), trimmed) != std::end(Supported);
}

// Complete means a nickname, a cover whose file still exists and at least one count. A stored 0
// counts as present, and a cover deleted from disk makes the record incomplete again.
bool post_download_metadata_is_complete(state::VideoItem const& video)
{
    bool const counted = video.play_count || video.like_count || video.comment_count || video.share_count ||
                         video.favorite_count;
    return !is_blank(video.author_nickname) && !is_blank(video.post_cover_path) &&
           is_regular_file(video.post_cover_path) && counted;
}

// The first link that is present decides, in the order source, link, share link. If that one is no
// web link the result is absent and the later ones are not tried. The text is returned as stored,
// not trimmed.
std::optional<std::string> video_metadata_link(state::VideoItem const& video)
{
    for (auto const* candidate : {&video.source_link, &video.link, &video.share_link})
    {
        if (*candidate)
        {
            if (is_web_link(**candidate))
            {
                return **candidate;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Author, publish time and counts are left out on purpose of comparison: any of these in the final
// enrichment then comes from a source, and `brings_something_new` does not compare the record with
// itself.
DownloadEnrichment existing_metadata_seed(state::VideoItem const& video)
{
    DownloadEnrichment seed;
    seed.platform = video.platform;
    seed.source_link = video.source_link;
    seed.share_link = video.share_link;
    // Paths whose file is gone are not seeded, so a dead path cannot survive the merge as the
    // fallback.
    if (is_regular_file(video.video_first_frame_path))
    {
        seed.video_first_frame_path = video.video_first_frame_path;
    }
    if (is_regular_file(video.post_cover_path))
    {
        seed.post_cover_path = video.post_cover_path;
    }
    if (video.post_cover_url &&
        (video.post_cover_url->starts_with("http://") || video.post_cover_url->starts_with("https://")))
    {
        seed.post_cover_url = video.post_cover_url;
    }
    return seed;
}

EnqueueOutcome enqueue_metadata_tasks_in_state(state::AppState& state,
                                               std::vector<uuid::Uuid> const& ids,
                                               std::string_view trigger,
                                               state::Clock const& clock)
{
    EnqueueOutcome outcome;
    // Without an open library nothing is queued, and every id counts as skipped, repeats included.
    if (!state.active_library)
    {
        outcome.skipped = ids.size();
        return outcome;
    }
    auto const batch_id = uuid::to_string(uuid::new_v4());
    // A version 5 id is computed from its input, so the same root path gives the same folder id
    // each time.
    auto const folder_id = uuid::v5_url(state.active_library->root_path);
    std::set<uuid::Uuid> seen;
    state::TaskList created;
    for (auto const& id : ids)
    {
        // A repeat is dropped without counting as skipped. The check is needed because new tasks
        // wait in `created` and are not yet visible to the search of the history below. Ids A, A,
        // B with B unknown give one task and one skipped.
        if (!seen.insert(id).second)
        {
            continue;
        }
        auto const* video = find_video(state, id);
        // An unfinished metadata task for the same video blocks a second one; finished, failed or
        // cancelled ones do not, so a refresh can be repeated.
        bool const running = std::any_of(state.download_task_history.cbegin(),
                                         state.download_task_history.cend(),
                                         [&id](auto const& task) {
                                             return state::is_metadata_task(task) &&
                                                    state::task_video_id(task) == id && is_active(task);
                                         });
        if (video == nullptr || running)
        {
            ++outcome.skipped;
            continue;
        }
        std::string const shown = !is_blank(video->title) ? *video->title : video->file_name;
        state::DownloadTaskSnapshot task;
        task.id = uuid::new_v4();
        task.folder_id = folder_id;
        // Without a web link the title or file name stands here for display. The worker takes its
        // link from the video record and not from this field.
        task.link = video_metadata_link(*video).value_or(shown);
        if (!state::trim(video->platform).empty())
        {
            task.source_platform = video->platform;
        }
        task.sequence_date = state::trim(video->sequence_date).empty() ? state::current_date_text(clock)
                                                                       : video->sequence_date;
        task.sequence_number = video->sequence_number;
        task.created_at = state::now_text(clock);
        task.state_raw = std::string(ts::Queued);
        task.progress = 0.0;
        task.message = "等待识别封面图和用户数据";
        task.downloaded_video_path = video->downloaded_video_path;
        task.author_nickname = video->author_nickname;
        task.publish_text = shown;
        task.custom_field_values[std::string(state::task_key::Kind)] = std::string(TaskKind);
        task.custom_field_values[std::string(state::task_key::VideoId)] = uuid::to_string(id);
        task.custom_field_values[std::string(BatchIdKey)] = batch_id;
        task.custom_field_values[std::string(TriggerKey)] = std::string(trigger);
        created.push_back(std::move(task));
    }
    // A second pass, because the batch total is known only now that all ids have been looked at.
    for (auto& task : created)
    {
        task.custom_field_values[std::string(BatchTotalKey)] = std::to_string(created.size());
        // Log entry and returned id are taken before the task is moved into the history.
        state::push_task_runtime_log(state.runtime_logs, task, clock);
        outcome.created.push_back(task.id);
        // Each insert goes to the front, so tasks created for A and then B end up as B, A.
        state.download_task_history.insert(state.download_task_history.begin(), std::move(task));
    }
    return outcome;
}

void refresh_metadata_batch_summary(state::AppState& state, uuid::Uuid const& task_id)
{
    auto const* task = find_task(state, task_id);
    if (task == nullptr)
    {
        return;
    }
    // Tasks without a batch id have no summary; the status text then stays as it is.
    auto const batch = custom_value(*task, BatchIdKey);
    if (!batch)
    {
        return;
    }
    std::size_t completed = 0;
    std::size_t failed = 0;
    std::size_t cancelled = 0;
    for (auto const& other : std::as_const(state.download_task_history))
    {
        if (!state::is_metadata_task(other) || custom_value(other, BatchIdKey) != batch)
        {
            continue;
        }
        // One unfinished member is enough to leave the status text alone, so the summary appears
        // only when the last task of the batch ends. Three tasks with two completed and one failed
        // give 成功 2，失败 1，取消 0.
        if (is_active(other))
        {
            return;
        }
        completed += other.state_raw == ts::Completed ? 1 : 0;
        failed += other.state_raw == ts::Failed ? 1 : 0;
        cancelled += other.state_raw == ts::Cancelled ? 1 : 0;
    }
    state.status_text = "封面图和用户数据识别完成：成功 " + std::to_string(completed) + "，失败 " +
                        std::to_string(failed) + "，取消 " + std::to_string(cancelled);
}

void sync_video_metadata_to_tasks(state::AppState& state,
                                  uuid::Uuid const& record_id,
                                  fs::path const& library_root)
{
    auto const* video = find_video(state, record_id);
    if (video == nullptr)
    {
        return;
    }
    // A cover file on disk wins over the web address; the chosen one goes into the tasks'
    // `post_cover_url`, which can therefore hold a local path.
    auto const cover =
        is_regular_file(video->post_cover_path) ? video->post_cover_path : video->post_cover_url;
    std::optional<std::string> relative;
    if (cover)
    {
        relative = repository::relink::repository_relative_path(library_root, fs::path(*cover));
    }
    auto const facts = repository::task_match::video_facts(*video);
    // Deleted tasks are updated too, so both lists show the same facts about the video.
    for (auto* list : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto& task : *list)
        {
            if (!repository::task_match::task_matches_video_for_cover(
                    repository::task_match::task_facts(task), facts))
            {
                continue;
            }
            // These fields are copied even when absent, which clears old values: afterwards a
            // matching task mirrors the record.
            task.source_platform = state::trim(video->platform).empty()
                                       ? std::nullopt
                                       : std::optional<std::string>(video->platform);
            task.resolution_text = video->resolution_text;
            task.author_nickname = video->author_nickname;
            task.publish_text = video->publish_text;
            task.post_cover_url = cover;
            task.video_duration_seconds = video->duration_seconds;
            task.play_count = video->play_count;
            task.like_count = video->like_count;
            task.comment_count = video->comment_count;
            task.share_count = video->share_count;
            task.favorite_count = video->favorite_count;
            // Without a relative path an existing value under this key is left in place, unlike
            // the fields above.
            if (relative)
            {
                task.custom_field_values[std::string(CoverPathKey)] = *relative;
            }
        }
    }
}

void apply_metadata_result_to_state(state::AppState& state,
                                    uuid::Uuid const& task_id,
                                    uuid::Uuid const& record_id,
                                    DownloadEnrichment const& enrichment,
                                    std::optional<std::string> const& note,
                                    fs::path const& library_root,
                                    state::Clock const& clock)
{
    // The task may have been removed, cancelled or finished while the sources were read. In that
    // case the result is dropped whole and the video is not touched either.
    auto* task = find_task(state, task_id);
    if (task == nullptr || !state::is_metadata_task(*task) || !is_active(*task))
    {
        return;
    }
    auto* video = find_video(state, record_id);
    if (video == nullptr)
    {
        mark_failed(*task, "元数据识别完成时视频记录已不存在", clock);
    }
    else if (!brings_something_new(*video, enrichment))
    {
        // The general text is the fallback; a note that is still not blank after masking replaces
        // it, as it tells the user why nothing came.
        std::string message(NothingNewText);
        if (note)
        {
            auto masked = downloader::wechat::sanitize_sensitive_text(*note);
            if (!state::trim(masked).empty())
            {
                message = std::move(masked);
            }
        }
        mark_failed(*task, std::move(message), clock);
    }
    else
    {
        // The order matters: the sync reads the updated record, so the enrichment must be written
        // to the video first.
        tu::apply_enrichment_to_video(*video, enrichment);
        sync_video_metadata_to_tasks(state, record_id, library_root);
        // The sync went through the task lists with write access, so the pointer is looked up
        // again instead of being reused.
        task = find_task(state, task_id);
        task->state_raw = std::string(ts::Completed);
        task->progress = 1.0;
        task->completed_at = state::now_text(clock);
        task->failed_at.reset();
        // A note here means that something new was found although a source failed, hence the hint
        // that a retry may bring more.
        task->message =
            note ? "已更新本地及现有元数据；部分网络数据未获取，可稍后重试" : "封面图和用户数据识别完成";
    }
    state::push_task_runtime_log(state.runtime_logs, *task, clock);
    // Runs after the task has its final state; before that, the task itself would still count as
    // unfinished and hold back the summary.
    refresh_metadata_batch_summary(state, task_id);
}

Result<state::AppState> queue_video_metadata_refresh(Host const& host, std::vector<uuid::Uuid> const& ids)
{
    if (exiting(host))
    {
        return make_error(ErrorKind::Cancelled, std::string(commands::download_tasks::ExitingText));
    }
    auto saved = commands::download_tasks::locked_change(
        command_host(host),
        BatchAction,
        [&](state::AppState& state) -> Result<void>
        {
            // An empty selection is an error and thus not the same as a selection in which every
            // video was skipped, which only sets a status text.
            if (ids.empty())
            {
                return make_error(ErrorKind::Invalid, std::string(EmptySelectionText));
            }
            auto const outcome = enqueue_metadata_tasks_in_state(state, ids, TriggerManual, *host.clock);
            auto const created = std::to_string(outcome.created.size());
            if (!outcome.created.empty() && outcome.skipped == 0)
            {
                state.status_text = "已加入 " + created + " 个元数据识别任务";
            }
            else if (!outcome.created.empty())
            {
                state.status_text = "已加入 " + created + " 个元数据识别任务，跳过 " +
                                    std::to_string(outcome.skipped) + " 个重复或无效项目";
            }
            else if (outcome.skipped > 0)
            {
                state.status_text = "所选视频不存在，或已有元数据识别任务正在运行";
            }
            else
            {
                state.status_text = "没有可识别的视频";
            }
            return {};
        });
    if (!saved)
    {
        return saved;
    }
    // The tasks are already saved at this point, so a failing drain returns an error but leaves
    // them queued for a later drain.
    if (auto drained = drain_metadata_queue(host); !drained)
    {
        return std::move(drained).error();
    }
    // This is the state from the enqueue step, taken before the drain. Sorting affects only the
    // value returned to the caller.
    auto state = std::move(saved).value();
    commands::download_tasks::sort_tasks_newest_first(state);
    return state;
}

Result<bool> enqueue_post_download_metadata_if_needed(Host const& host, uuid::Uuid const& task_id)
{
    // Kept outside the block because the drain must wait until the block has ended and the loaded
    // state is released; the drain loads the state itself.
    bool created = false;
    {
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        auto state = std::move(locked->state);
        if (state::is_background_library_mutation_blocked(state))
        {
            return false;
        }
        auto const* task = find_task(state, task_id);
        // Only a completed download task that has not been handled before goes on. The mark makes
        // repeated calls for the same task harmless.
        if (task == nullptr || task->state_raw != ts::Completed || !state::is_download_task(*task) ||
            custom_value(*task, AutoQueuedKey) == "1")
        {
            return false;
        }
        state::VideoItem const* video = nullptr;
        // The record is looked for by id, then by file path, then by link. The weaker keys are
        // used only when the stronger one finds nothing.
        if (auto const id = state::task_video_id(*task))
        {
            video = find_video(state, *id);
        }
        // The path must be present: two absent paths would compare equal and match an unrelated
        // record.
        if (video == nullptr && task->downloaded_video_path)
        {
            auto const found = state.videos.find_if([&task](auto const& v) { return v.downloaded_video_path == task->downloaded_video_path; });
            video = found == state.videos.end() ? nullptr : &*found;
        }
        if (video == nullptr)
        {
            auto const found = state.videos.find_if([&task](auto const& v) {
                                                return v.source_link == task->link || v.link == task->link ||
                                                       v.share_link == task->link;
                                            });
            video = found == state.videos.end() ? nullptr : &*found;
        }
        if (video == nullptr || !platform_supports_metadata_refresh(video->platform))
        {
            return false;
        }
        if (!post_download_metadata_is_complete(*video))
        {
            // Nothing is created when a metadata task for this video is already unfinished; the
            // result is then false, but the mark below is still set.
            auto const outcome =
                enqueue_metadata_tasks_in_state(state, {video->id}, TriggerDownload, *host.clock);
            created = !outcome.created.empty();
            if (created)
            {
                state.status_text = "下载完成，已自动开始识别封面图和用户数据";
            }
        }
        // Found again: a new task was inserted in front of it.
        find_task(state, task_id)->custom_field_values[std::string(AutoQueuedKey)] = "1";
        // Saved even when no task was created, because the mark has to last: a record that is
        // already complete is not examined again for this download.
        if (auto saved = host.store->save_library_and_state(state); !saved)
        {
            return std::move(saved).error();
        }
    }
    if (created)
    {
        if (auto drained = drain_metadata_queue(host); !drained)
        {
            return std::move(drained).error();
        }
    }
    return created;
}

Result<void> drain_metadata_queue(Host const& host)
{
    state_store::QueueDrain drain;
    // Its own limit (the download setting, at most 4), and a save only when a task is picked.
    drain.pick = [](state::AppState& state,
                    std::set<uuid::Uuid> const& running) -> std::optional<std::vector<uuid::Uuid>>
    {
        // Filled by the change function and read by the condition, so the limit holds only if a
        // task is changed before the next one is tested.
        std::vector<uuid::Uuid> picked;
        // A setting of 0 gives 1 slot, 3 gives 3 and 10 gives 4.
        std::size_t const slots =
            std::min<std::size_t>(std::max<std::size_t>(state.settings.max_concurrent_download_tasks, 1), 4);
        // The running set can hold tasks of other kinds, so only the metadata tasks found in the
        // history use up slots.
        std::size_t const busy = static_cast<std::size_t>(
            std::count_if(state.download_task_history.cbegin(),
                          state.download_task_history.cend(),
                          [&running](auto const& task)
                          { return state::is_metadata_task(task) && running.contains(task.id); }));
        // Guards the unsigned subtraction: if the setting drops to 1 while 3 workers run, the
        // result is 0 and not a huge number.
        std::size_t const free = slots > busy ? slots - busy : 0;
        state.download_task_history.change_where(
            [&](state::DownloadTaskSnapshot const& task)
            {
                // A picked task stays queued until its worker reports the first stage, so the
                // running set is what keeps it from being picked twice in between.
                return picked.size() < free && task.state_raw == ts::Queued && state::is_metadata_task(task) &&
                       !running.contains(task.id);
            },
            [&picked](state::DownloadTaskSnapshot& task)
            {
                task.message = "等待后台识别器启动";
                picked.push_back(task.id);
            });
        if (picked.empty())
        {
            return std::nullopt;
        }
        return picked;
    };
    drain.start = [&](uuid::Uuid const& id) { spawn_metadata_worker(host, id); };
    drain.registries = host.registries;
    drain.running_lock_broken_text = state::RunningLockBrokenText;
    return state_store::drain_queue(host.backend, *host.store, drain);
}

void spawn_metadata_worker(Host const& host, uuid::Uuid const& task_id)
{
    // Host and id are captured by value, since the body can run after this call has returned.
    auto body = [host, task_id]
    {
        // The failure is recorded before the claim is released, so the task is no longer queued
        // when the next drain looks for work.
        if (auto ran = run_metadata_worker(host, task_id); !ran)
        {
            (void)fail_metadata_task(host, task_id, ran.error().message);
        }
        // Must come before the drain; otherwise this task would still occupy a slot and the next
        // one might not start.
        state::finish_running_task(*host.registries, task_id);
        (void)drain_metadata_queue(host);
    };
    if (!host.spawn || !host.spawn(body))
    {
        // Claimed but never started: release the claim and say so on the task, or it would wait for
        // a thread that does not exist.
        state::finish_running_task(*host.registries, task_id);
        (void)fail_metadata_task(host, task_id, "无法启动元数据识别线程");
    }
}

Result<void> run_metadata_worker(Host const& host, uuid::Uuid const& task_id)
{
    // A stop is checked here, after the network step and after the local step. Each time the
    // worker returns success, so no failure is written over the stopped task.
    if (stop_requested(host, task_id))
    {
        return {};
    }
    // This first report also moves the task from queued to downloading; the later ones pass no
    // state. An error returned from here on is put on the task by the worker body.
    if (auto reported = stage(host, task_id, ts::Downloading, 0.08, "正在准备封面图和用户数据识别");
        !reported)
    {
        return reported;
    }
    // Copies that outlive the block, so neither the network nor the local step needs the loaded
    // state or its lock.
    state::VideoItem video;
    state::AppSettings settings;
    fs::path root;
    {
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        auto state = std::move(locked->state);
        if (state::is_background_library_mutation_blocked(state))
        {
            return {};
        }
        auto const* task = find_task(state, task_id);
        if (task == nullptr || !state::is_metadata_task(*task))
        {
            return make_error(ErrorKind::NotFound, "未找到元数据识别任务");
        }
        auto const video_id = state::task_video_id(*task);
        if (!video_id)
        {
            return make_error(ErrorKind::Invalid, "元数据任务缺少视频标识");
        }
        auto const* found = find_video(state, *video_id);
        if (found == nullptr)
        {
            return make_error(ErrorKind::NotFound, "未找到需要识别的视频");
        }
        if (!state.active_library)
        {
            return make_error(ErrorKind::Invalid, "请先打开视频库");
        }
        video = *found;
        settings = state.settings;
        root = fs::path(state.active_library->root_path);
    }

    // A record without a web link skips the network and goes on with this seed, so local facts can
    // still be added.
    Gathered gathered{existing_metadata_seed(video), std::nullopt};
    if (auto const link = video_metadata_link(video))
    {
        if (auto reported = stage(host, task_id, std::nullopt, 0.24, "正在读取平台作者、封面和互动数据");
            !reported)
        {
            return reported;
        }
        // False means that a stop ended yt-dlp. What was gathered so far is thrown away.
        if (!gather_from_network(host, task_id, video, settings, *link, gathered))
        {
            return {};
        }
    }

    if (stop_requested(host, task_id))
    {
        return {};
    }
    if (auto reported = stage(host, task_id, std::nullopt, 0.62, "正在补全本地时长、分辨率和封面文件");
        !reported)
    {
        return reported;
    }
    // Needs the video file on disk. The enrichment is moved in and replaced by the result, so the
    // step must hand back what it was given along with its additions.
    if (is_regular_file(video.downloaded_video_path) && host.sources.enrich_local)
    {
        gathered.enrichment = host.sources.enrich_local(
            root, fs::path(*video.downloaded_video_path), std::move(gathered.enrichment), task_id);
    }

    if (stop_requested(host, task_id))
    {
        return {};
    }
    // The state is loaded afresh, since saving the first copy would undo changes made during the
    // reads. The video may be gone by now, which the apply step turns into a failed task.
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto state = std::move(locked->state);
    if (state::is_background_library_mutation_blocked(state))
    {
        return {};
    }
    apply_metadata_result_to_state(
        state, task_id, video.id, gathered.enrichment, gathered.note, root, *host.clock);
    return host.store->save_library_and_state(state);
}

Result<void> fail_metadata_task(Host const& host, uuid::Uuid const& task_id, std::string_view text)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto state = std::move(locked->state);
    if (state::is_background_library_mutation_blocked(state))
    {
        return {};
    }
    auto* task = find_task(state, task_id);
    // A task that already ended keeps its state and message, so a late error cannot overwrite a
    // cancel.
    if (task == nullptr || !state::is_metadata_task(*task) || !is_active(*task))
    {
        return {};
    }
    // The text can be the raw error of a failed step, so it is masked before it reaches the task
    // and the log.
    mark_failed(*task, downloader::wechat::sanitize_sensitive_text(text), *host.clock);
    state::push_task_runtime_log(state.runtime_logs, *task, *host.clock);
    refresh_metadata_batch_summary(state, task_id);
    return host.store->save_library_and_state(state);
}

} // namespace metadata_refresh
