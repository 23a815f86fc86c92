#define MOVUNA_SYSTEM_MONITOR_INTERNAL
#include "runtime/system_monitor.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/breakable_mutex.hpp"
#include "base/uuid.hpp"
#include "runtime/system_monitor_p.hpp"
#include "state/error_text.hpp"
#include "state/record_digest.hpp"
#include "state/task_record.hpp"

namespace system_monitor
{
namespace fs = std::filesystem;

namespace
{

// One entry of the cache; never changed after it is built.
struct CachedRuntimeState
{
    std::optional<RuntimeStateFileStamp> stamp;
    RuntimeStateCursor cursor;
    RuntimeTaskStateSnapshot tasks;
    RuntimeLibraryStateSnapshot library;
    std::vector<state::RuntimeLogEntry> logs;
    state::VideoList videos;
    RuntimeAssetSnapshot assets;
    state::AppSettings settings;
};

using EntryPtr = std::shared_ptr<CachedRuntimeState const>;

// Process-wide, because every window of the process asks about the same state.json and one rebuild
// per file version serves them all. Keyed by the state file's path; an entry is replaced, never
// removed. `entries` is guarded by `mutex`, a leaf lock held only for look-ups and inserts.
// `rebuilding` is held across a whole rebuild (read, copy, hashing) and taken before `mutex`: a
// request arriving during the start-up warm-up, or several windows asking after one save, wait for
// the one rebuild of that file version instead of each reading and hashing tens of megabytes again.
// A rebuild takes no state lock, so its waiters never wait on a state lock holder.
struct RuntimeStateCache
{
    breakable_mutex::Mutex mutex{std::string(CacheLockBrokenText)};
    std::map<fs::path, EntryPtr> entries;
    std::mutex rebuilding;
};

RuntimeStateCache& runtime_state_cache()
{
    static RuntimeStateCache cache;
    return cache;
}

// Shared by rebuilds and change notifications, so that every cursor and every event carries a value
// never used before in this process: a window that applied a delta never mistakes an older event for
// a newer change. Starts at 1.
std::atomic<std::uint64_t>& runtime_state_revision()
{
    static std::atomic<std::uint64_t> revision{1};
    return revision;
}

std::uint64_t next_revision()
{
    return runtime_state_revision().fetch_add(1) + 1;
}

// The entry for `path`, or the sentence why there is none.
Result<EntryPtr> find_entry(fs::path const& path)
{
    auto& cache = runtime_state_cache();
    auto guard = cache.mutex.lock();
    if (!guard)
    {
        return std::move(guard).error();
    }
    auto const found = cache.entries.find(path);
    if (found == cache.entries.end())
    {
        return make_error(ErrorKind::NotFound, std::string(CacheNotReadyText));
    }
    return found->second;
}

RuntimeLibraryStateSnapshot library_section(state::AppState& s)
{
    RuntimeLibraryStateSnapshot l;
    static_cast<state::LibrarySection&>(l) = std::move(static_cast<state::LibrarySection&>(s));
    l.video_count = s.videos.size();
    return l;
}

// The digest of the tasks section's compact text, fed list element by list element: the task history
// can be long, and its text is never held whole.
std::string tasks_token(RuntimeTaskStateSnapshot const& tasks)
{
    state::Sha256 hash;
    hash.update("{\"downloadTaskHistory\":");
    state::feed_compact_json(hash, tasks.download_task_history);
    hash.update(",\"deletedTaskHistory\":");
    state::feed_compact_json(hash, tasks.deleted_task_history);
    hash.update(",\"statusText\":");
    state::feed_compact_json(hash, tasks.status_text);
    hash.update("}");
    return hash.hex_digest();
}

EntryPtr
build_entry(state::AppState loaded,
            std::optional<RuntimeStateFileStamp> stamp,
            std::uint64_t revision,
            StateSource const& source)
{
    auto entry = std::make_shared<CachedRuntimeState>();
    entry->stamp = stamp;
    entry->tasks.download_task_history = std::move(loaded.download_task_history);
    entry->tasks.deleted_task_history = std::move(loaded.deleted_task_history);
    entry->tasks.status_text = std::move(loaded.status_text);
    entry->library = library_section(loaded);
    entry->logs = std::move(loaded.runtime_logs);
    entry->videos = std::move(loaded.videos);
    entry->settings = std::move(loaded.settings);

    auto& c = entry->cursor;
    c.revision = revision;
    c.tasks_token = tasks_token(entry->tasks);
    c.logs_token = runtime_logs_token(entry->logs);
    c.library_token = state::compact_json_sha256(entry->library);
    c.videos_token =
        source.videos_token ? source.videos_token(entry->videos) : state::videos_compact_sha256(entry->videos);
    c.assets_token = state::compact_json_sha256(entry->assets);
    c.settings_token = state::compact_json_sha256(entry->settings);
    return entry;
}

std::string_view log_token_id(std::string_view token)
{
    auto const colon = token.find(':');
    return colon == std::string_view::npos ? token : token.substr(0, colon);
}

RuntimeLogDelta log_delta(std::vector<state::RuntimeLogEntry> const& logs, std::string_view caller_token)
{
    RuntimeLogDelta delta;
    delta.total = logs.size();
    auto const known = log_token_id(caller_token);
    if (!known.empty() && known != "empty")
    {
        for (std::size_t j = 0; j < logs.size(); ++j)
        {
            if (uuid::to_string(logs[j].id) == known)
            {
                delta.entries.assign(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(j));
                return delta;
            }
        }
    }
    delta.reset = true;
    auto const n = std::min(logs.size(), LogResetEntries);
    delta.entries.assign(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(n));
    return delta;
}

RuntimeVideoPage video_page(CachedRuntimeState const& entry, std::uint64_t offset, std::uint64_t limit)
{
    std::uint64_t const total = entry.videos.size();
    std::uint64_t const start = std::min(offset, total);
    std::uint64_t const end = total - start < limit ? total : start + limit;
    RuntimeVideoPage page;
    page.revision = entry.cursor.revision;
    page.token = entry.cursor.videos_token;
    page.offset = start;
    page.total = total;
    page.items.assign(entry.videos.begin() + static_cast<std::ptrdiff_t>(start),
                      entry.videos.begin() + static_cast<std::ptrdiff_t>(end));
    return page;
}

std::string_view task_kind_of(state::DownloadTaskSnapshot const& task)
{
    auto const found = task.custom_field_values.find(state::task_key::Kind);
    return found == task.custom_field_values.end() ? std::string_view() : std::string_view(found->second);
}

} // namespace

Result<std::optional<RuntimeStateFileStamp>> runtime_state_file_stamp(fs::path const& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0)
    {
        int const error = errno;
        if (error == ENOENT)
        {
            return std::optional<RuntimeStateFileStamp>();
        }
        return make_error(ErrorKind::Io,
                          state::display_error(std::error_code(error, std::system_category())));
    }
    RuntimeStateFileStamp stamp;
    if (info.st_mtim.tv_sec >= 0)
    {
        stamp.mtime_seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
        stamp.mtime_nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
    }
    stamp.length = static_cast<std::uint64_t>(info.st_size);
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    return std::optional<RuntimeStateFileStamp>(stamp);
}

namespace
{

// True when the entry for `path` was built from the file as it is now; an error for a broken cache
// lock or an unreadable stamp.
Result<bool> entry_is_current(fs::path const& path)
{
    auto stamp = runtime_state_file_stamp(path);
    if (!stamp)
    {
        return std::move(stamp).error();
    }
    auto& cache = runtime_state_cache();
    auto guard = cache.mutex.lock();
    if (!guard)
    {
        return std::move(guard).error();
    }
    auto const found = cache.entries.find(path);
    return found != cache.entries.end() && found->second->stamp == *stamp;
}

} // namespace

Result<fs::path> ensure_cached_runtime_state(StateSource const& source)
{
    auto path = source.state_path();
    if (!path)
    {
        return std::move(path).error();
    }
    auto current = entry_is_current(*path);
    if (!current)
    {
        return std::move(current).error();
    }
    if (*current)
    {
        return std::move(*path);
    }
    std::scoped_lock const rebuilding(runtime_state_cache().rebuilding);
    // Looked at again: the rebuild this call waited for may have been of the file as it is now.
    current = entry_is_current(*path);
    if (!current)
    {
        return std::move(current).error();
    }
    if (*current)
    {
        return std::move(*path);
    }
    // Taken before the read: a save landing during the read then leaves the entry with an older stamp,
    // so the next request reads again. A stamp taken after the read would mark content older than the
    // file as current until yet another save.
    auto recorded = runtime_state_file_stamp(*path);
    if (!recorded)
    {
        return std::move(recorded).error();
    }
    // The revision too: a save landing during the read announces a newer one, so a window that holds
    // this entry's older content still asks again on that event. Taken after the read, the entry would
    // outrank the save's event, and the window would keep the older content until its next poll.
    auto const revision = next_revision();
    auto loaded = source.load_state();
    if (!loaded)
    {
        return std::move(loaded).error();
    }
    auto entry = build_entry(std::move(*loaded), *recorded, revision, source);
    auto& cache = runtime_state_cache();
    auto guard = cache.mutex.lock();
    if (!guard)
    {
        return std::move(guard).error();
    }
    cache.entries.insert_or_assign(*path, std::move(entry));
    return std::move(*path);
}

void forget_stale_runtime_state(fs::path const& path)
{
    auto stamp = runtime_state_file_stamp(path);
    EntryPtr stale; // freed after the cache lock is let go
    auto& cache = runtime_state_cache();
    auto guard = cache.mutex.lock();
    if (!guard)
    {
        return; // a broken cache lock is every request's answer; nothing to drop
    }
    auto const found = cache.entries.find(path);
    if (found == cache.entries.end() || (stamp && found->second->stamp == *stamp))
    {
        return;
    }
    stale = std::move(found->second);
    cache.entries.erase(found);
}

namespace
{

// The entry of the state file as it is now, rebuilt first when the file changed.
Result<EntryPtr> current_entry(StateSource const& source)
{
    auto path = ensure_cached_runtime_state(source);
    if (!path)
    {
        return std::move(path).error();
    }
    return find_entry(*path);
}

} // namespace

Result<RuntimeStateDelta> cached_runtime_state_delta(StateSource const& source,
                                                     RuntimeStateCursor const& cursor)
{
    auto found = current_entry(source);
    if (!found)
    {
        return std::move(found).error();
    }
    // The entry is immutable, so the sections are copied from it without the cache lock.
    auto const& entry = **found;
    auto const& now = entry.cursor;
    RuntimeStateDelta delta;
    delta.cursor = now;
    if (cursor.tasks_token != now.tasks_token)
    {
        delta.tasks = entry.tasks;
    }
    if (cursor.logs_token != now.logs_token)
    {
        delta.logs = log_delta(entry.logs, cursor.logs_token);
    }
    if (cursor.library_token != now.library_token)
    {
        delta.library = entry.library;
    }
    if (cursor.videos_token != now.videos_token)
    {
        delta.videos = video_page(entry, 0, FirstVideoPageSize);
    }
    if (cursor.assets_token != now.assets_token)
    {
        delta.assets = entry.assets;
    }
    if (cursor.settings_token != now.settings_token)
    {
        delta.settings = entry.settings;
    }
    return delta;
}

Result<RuntimeVideoPage> cached_runtime_video_page(StateSource const& source,
                                                   std::string const& token,
                                                   std::uint64_t offset,
                                                   std::uint64_t limit)
{
    auto found = current_entry(source);
    if (!found)
    {
        return std::move(found).error();
    }
    auto const& entry = **found;
    if (token != entry.cursor.videos_token)
    {
        return make_error(ErrorKind::Invalid, std::string(VideoListChangedText));
    }
    std::uint64_t const n = limit == 0 ? 1 : std::min<std::uint64_t>(limit, MaxVideoPageSize);
    return video_page(entry, offset, n);
}

Result<state::AppState> cached_runtime_activity_state(StateSource const& source)
{
    auto found = current_entry(source);
    if (!found)
    {
        return std::move(found).error();
    }
    auto const& entry = **found;
    state::AppState s;
    s.download_task_history = entry.tasks.download_task_history;
    s.deleted_task_history = entry.tasks.deleted_task_history;
    s.status_text = entry.tasks.status_text;
    s.runtime_logs = entry.logs;
    return s;
}

Result<RuntimeActivityCenterSnapshot> get_runtime_activity_center_snapshot(StateSource const& source,
                                                                           ai_transcript::AiTranscriptRuntime const& ai,
                                                                           state::Clock const& clock)
{
    auto const sample = runtime_resource_snapshot();
    auto found = current_entry(source);
    if (!found)
    {
        return std::move(found).error();
    }
    // The entry never changes once built, so the view reads its lists in place instead of copying
    // them into a state first.
    auto const& entry = **found;
    return internal::build_activity_center(entry.tasks.download_task_history, entry.logs, sample,
                                           ai.active_activities(), clock);
}

RuntimeTaskOverview runtime_task_overview(state::AppState const& state, state::Clock const& clock)
{
    return internal::task_overview(state.download_task_history, clock);
}

RuntimeTaskOverview internal::task_overview(state::TaskList const& tasks,
                                            state::Clock const& clock)
{
    RuntimeTaskOverview o;
    auto const today = state::current_date_text(clock);
    for (auto const& task : tasks)
    {
        if (state::task_hidden_from_center(task))
        {
            continue;
        }
        auto const& raw = task.state_raw;
        if (raw == "running" || raw == "downloading")
        {
            auto const kind = task_kind_of(task);
            if (kind == state::task_kind::Ocr)
            {
                ++o.ocr;
            }
            else if (kind == state::task_kind::Transcription)
            {
                ++o.transcribing;
            }
            else if (kind != state::task_kind::Metadata)
            {
                ++o.downloading;
            }
        }
        else if (raw == "queued" || raw == "paused" || raw == "pending")
        {
            ++o.pending;
        }
        else if (raw == "failed")
        {
            ++o.failed;
        }
        else if (raw == "completed" && task.sequence_date == today)
        {
            ++o.completed_today;
        }
    }
    if (o.failed > 0)
    {
        o.suggestions.emplace_back("有失败任务，可在任务中心查看错误并重试。");
    }
    if (o.pending > 20)
    {
        o.suggestions.emplace_back("等待中的任务较多，建议分批处理或检查并发设置。");
    }
    if (o.ocr > 0 && o.transcribing > 0)
    {
        o.suggestions.emplace_back("转写与 OCR 正在并行运行，留意 CPU 和磁盘占用。");
    }
    return o;
}

void notify_runtime_state_changed(platform::Platform& platform)
{
    RuntimeRevisionEvent const event{next_revision()};
    // Posting only: the saving thread holds the state lock. A lost event is caught up by the windows'
    // 15-second poll.
    try
    {
        platform.emit(RuntimeStateChangedEvent, json::to_text(event), std::nullopt);
    }
    catch (...)
    {
    }
}

std::string runtime_logs_token(std::vector<state::RuntimeLogEntry> const& logs)
{
    if (logs.empty())
    {
        return "empty:0";
    }
    return uuid::to_string(logs.front().id) + ":" + std::to_string(logs.size());
}

} // namespace system_monitor
