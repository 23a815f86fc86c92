#pragma once

// The runtime state cache behind the windows' state deltas, and the task overview of the runtime
// monitor.
//
// The windows show parts of state.json, which is large. Instead of sending the whole state after each
// change, one process-wide cache holds the state split into six sections (tasks, log, library, videos,
// cover assets, settings), each with a content token; a delta carries only the sections whose token
// differs from the caller's. The cache is rebuilt from state.json only when the file's stamp changed.
// A process-wide revision counter, advanced by every rebuild and every change notification, and the
// event "movuna-runtime-state-changed" tell the windows when asking is worth it.
//
// Threading: every function may be called from any thread, any number at once. The cache lock is a
// leaf: it is held only to look up, compare a stamp, take or insert an entry; reading state.json,
// serialising and hashing happen without it. Rebuilds run one at a time: a caller that finds the entry
// out of date while another rebuilds waits for that rebuild and uses its entry when it is of the file
// as it is now. The state lock is never taken here (the source reads
// state.json without it; every writer replaces the file by an atomic rename, so a reader sees the old
// or the new file). notify_runtime_state_changed only posts; it may be called under the state lock.
// Errors: a failure is returned as the sentence the window shows ("运行状态缓存锁已损坏",
// "运行状态缓存尚未就绪", "视频列表已更新，请重新加载", or the state source's / the system's text).
// Invariants: a cache entry is immutable once inserted and is replaced as a whole, never changed, so a
// reader holding it needs no lock; revisions are never reused within the process.
//
// The same module builds the runtime monitor's view on top of the cache: the activity rows (tasks,
// recent log events, AI requests in flight), the header line, the overview, the sample of the own
// process and its verdict; the actions on a row; the desktop notification of every task that
// completes or fails; and the redaction that every text shown, announced or copied passes through.
// Locks there: the activity center takes no state lock (cache lock, sampler lock and the AI runtime's
// lock, one at a time, briefly); the notification pass runs on the saving thread under the state lock
// and holds its own map lock only while comparing, then posts the notifications; copy texts are built
// under the state lock; task actions hand over to the task commands, which take it themselves.

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/ai_transcript.hpp"
#include "base/breakable_mutex.hpp"
#include "base/result.hpp"
#include "json/record.hpp"
#include "platform/platform.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"

namespace system_monitor
{

inline constexpr std::string_view RuntimeStateChangedEvent = "movuna-runtime-state-changed";
inline constexpr std::string_view CacheLockBrokenText = "运行状态缓存锁已损坏";
inline constexpr std::string_view CacheNotReadyText = "运行状态缓存尚未就绪";
inline constexpr std::string_view VideoListChangedText = "视频列表已更新，请重新加载";
inline constexpr std::size_t FirstVideoPageSize = 256;
inline constexpr std::size_t MaxVideoPageSize = 1000;
inline constexpr std::size_t LogResetEntries = 200;

// What a window remembers between requests. Read from a request, every key is optional (0 and "").
struct RuntimeStateCursor
{
    std::uint64_t revision = 0;
    std::string tasks_token;
    std::string logs_token;
    std::string library_token;
    std::string videos_token;
    std::string assets_token;
    std::string settings_token;

    friend bool operator==(RuntimeStateCursor const&, RuntimeStateCursor const&) = default;
};

struct RuntimeTaskStateSnapshot
{
    state::TaskList download_task_history;
    state::TaskList deleted_task_history;
    std::string status_text;
};

struct RuntimeLogDelta
{
    bool reset = false;                          // the receiver replaces its list instead of prepending
    std::uint64_t total = 0;                     // entries in the cached log, not the number sent
    std::vector<state::RuntimeLogEntry> entries; // newest first
};

// The library and update fields of AppState (its LibrarySection) and `video_count`, the length of its
// video list.
struct RuntimeLibraryStateSnapshot : state::LibrarySection
{
    std::uint64_t video_count = 0;
};

struct RuntimeVideoPage
{
    std::uint64_t revision = 0;
    std::string token; // the videos token the page was cut from
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    state::VideoList items;
};

// Always built empty: cover images never travel with the state.
struct RuntimeAssetSnapshot
{
    state::CoverAssetMap library_cover_assets_by_task_id;
};

// A null section is unchanged since the caller's token.
struct RuntimeStateDelta
{
    RuntimeStateCursor cursor;
    std::optional<RuntimeTaskStateSnapshot> tasks;
    std::optional<RuntimeLogDelta> logs;
    std::optional<RuntimeLibraryStateSnapshot> library;
    std::optional<RuntimeVideoPage> videos;
    std::optional<RuntimeAssetSnapshot> assets;
    std::optional<state::AppSettings> settings;
};

struct RuntimeRevisionEvent
{
    std::uint64_t revision = 0;
};

struct RuntimeTaskOverview
{
    std::uint64_t downloading = 0;
    std::uint64_t transcribing = 0;
    std::uint64_t ocr = 0;
    std::uint64_t failed = 0;
    std::uint64_t pending = 0;
    std::uint64_t completed_today = 0;
    std::vector<std::string> suggestions;

    friend bool operator==(RuntimeTaskOverview const&, RuntimeTaskOverview const&) = default;
};

// The state file's stamp. Besides the modification time and the length it holds the device and inode:
// every writer replaces state.json by a rename, which gives a new inode, so two saves of equal length
// within one tick of the file system's coarse clock still differ.
struct RuntimeStateFileStamp
{
    std::uint64_t mtime_seconds = 0; // 0 (with 0 nanoseconds) when unreadable or before the epoch
    std::uint32_t mtime_nanoseconds = 0;
    std::uint64_t length = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(RuntimeStateFileStamp const&, RuntimeStateFileStamp const&) = default;
};

// Absent when the file does not exist; any other metadata failure as the system's sentence.
[[nodiscard]] Result<std::optional<RuntimeStateFileStamp>>
runtime_state_file_stamp(std::filesystem::path const& path);

// What the cache needs of the application. Both are called without any lock of this module held.
struct StateSource
{
    // Where state.json is (the state store's app_state_path).
    std::function<Result<std::filesystem::path>()> state_path;
    // The state as a load gives it, read without the state lock.
    std::function<Result<state::AppState>()> load_state;
    // The video list's token (the SHA-256 of its compact text) for a list load_state gave. Default:
    // state::videos_compact_sha256, writing every record anew.
    std::function<std::string(state::VideoList const&)> videos_token;
};

// Makes sure the cache entry for the current state file is fresh; answers the file's path. Called once
// at start-up, off the main thread, so that the first delta finds the entry built.
[[nodiscard]] Result<std::filesystem::path> ensure_cached_runtime_state(StateSource const& source);

// Drops the cache entry for the state file at `path` unless it was built from the file as it is now.
// A request rebuilds a stale entry before answering anyway, but until one comes the stale entry holds
// the records as they were: after a save that replaced every record (the transcript storage switch)
// that is the whole library a second time. A current entry, or none, is left as it is.
void forget_stale_runtime_state(std::filesystem::path const& path);

// The sections that changed since `cursor` (only its tokens count), with the cache's own cursor.
[[nodiscard]] Result<RuntimeStateDelta> cached_runtime_state_delta(StateSource const& source,
                                                                   RuntimeStateCursor const& cursor);

// Videos [offset, offset + limit) of the cached list cut from `token`; a limit of 0 means 1, at most 1000.
[[nodiscard]] Result<RuntimeVideoPage> cached_runtime_video_page(StateSource const& source,
                                                                 std::string const& token,
                                                                 std::uint64_t offset,
                                                                 std::uint64_t limit);

// A default AppState holding only the cached task lists, runtime log and status text.
[[nodiscard]] Result<state::AppState> cached_runtime_activity_state(StateSource const& source);

// Task counters and suggestions; "today" is read from `clock`.
[[nodiscard]] RuntimeTaskOverview runtime_task_overview(state::AppState const& state,
                                                        state::Clock const& clock = state::system_clock());

// Advances the revision and tells every window; a failure to emit is ignored (windows also poll).
void notify_runtime_state_changed(platform::Platform& platform);

// "empty:0" for an empty log, else the newest entry's id, ":" and the number of entries.
[[nodiscard]] std::string runtime_logs_token(std::vector<state::RuntimeLogEntry> const& logs);

// ---------------------------------------------------------------------------------------------------
// Runtime activity center

inline constexpr std::string_view RuntimeNotificationGroup = "movuna-runtime-tasks";
inline constexpr std::size_t ActivityTitleLimit = 160;
inline constexpr std::size_t ActivityMessageLimit = 1000;
inline constexpr std::size_t NotificationBodyLimit = 240;
inline constexpr std::size_t CopyTextLimit = 65536;
inline constexpr std::size_t ActivityLogWalk = 80;   // log entries looked at, newest first
inline constexpr std::size_t ActivityRowLimit = 200; // rows kept unless more are active
inline constexpr std::size_t CopyLogEntries = 80;    // log entries in a task's copy text
inline constexpr std::uint32_t MaxCountedThreads = 4096;

// Wire order of each enumeration is its index order.
enum class RuntimeActivityType : std::uint8_t
{
    Download,
    Transcription,
    Thumbnail,
    HomepageRecognition,
    Database,
    ControlCenter,
    Markdown,
    AiTranscript,
    System,
};

enum class RuntimeActivityStatus : std::uint8_t
{
    Running,
    Queued,
    Paused,
    Completed,
    Failed,
};

enum class RuntimeActivityAction : std::uint8_t
{
    Pause,
    Resume,
    Cancel,
    Retry,
    CopyLog,
};

enum class RuntimeResourceLevel : std::uint8_t
{
    Normal,
    Elevated,
    Critical,
    Unavailable,
};

[[nodiscard]] std::string_view wire_name(RuntimeActivityType type) noexcept;
[[nodiscard]] std::string_view wire_name(RuntimeActivityStatus status) noexcept;
[[nodiscard]] std::string_view wire_name(RuntimeActivityAction action) noexcept;
[[nodiscard]] std::string_view wire_name(RuntimeResourceLevel level) noexcept;
// "下载", "语音转写", … ; "进行中", "等待中", "已暂停", "已完成", "任务失败".
[[nodiscard]] std::string_view label(RuntimeActivityType type) noexcept;
[[nodiscard]] std::string_view label(RuntimeActivityStatus status) noexcept;
// Exactly one of the five wire strings; anything else is nothing.
[[nodiscard]] std::optional<RuntimeActivityAction> parse_runtime_activity_action(std::string_view text) noexcept;

struct RuntimeActivityCapabilities
{
    bool can_pause = false;
    bool can_resume = false;
    bool can_cancel = false;
    bool can_retry = false;
    bool can_copy_log = false;

    friend bool operator==(RuntimeActivityCapabilities const&, RuntimeActivityCapabilities const&) = default;
};

// One row. `id` tells the kind: a task's UUID, "log:" and a log entry's UUID, or "ai:" and a request id.
struct RuntimeActivitySnapshot
{
    std::string id;
    std::optional<std::string> task_id;
    std::optional<std::string> task_label;
    RuntimeActivityType activity_type = RuntimeActivityType::System;
    std::string title;   // redacted, at most 160 characters
    RuntimeActivityStatus status = RuntimeActivityStatus::Queued;
    std::string status_text;
    std::optional<double> progress; // 0..1
    std::string started_at;
    std::string updated_at;         // Unix seconds as text; orders the rows
    std::string message;            // redacted, at most 1000 characters
    RuntimeActivityCapabilities capabilities;

    friend bool operator==(RuntimeActivitySnapshot const&, RuntimeActivitySnapshot const&) = default;
};

// The sample of the own process. A value that could not be taken: CPU null, memory 0, threads 0.
struct RuntimeResourceSnapshot
{
    std::optional<double> cpu_percent; // since the previous sample; may exceed 100; null on the first
    std::uint64_t memory_bytes = 0;    // resident
    std::uint32_t thread_count = 0;
    std::uint64_t uptime_seconds = 0;  // whole seconds since the sampler's first sample
    std::string sampled_at;            // Unix seconds as text
};

struct RuntimeResourceIndicators
{
    RuntimeResourceLevel cpu = RuntimeResourceLevel::Unavailable;
    RuntimeResourceLevel memory = RuntimeResourceLevel::Normal;
    std::string performance_state_text;
    std::string suggestion_text;

    friend bool operator==(RuntimeResourceIndicators const&, RuntimeResourceIndicators const&) = default;
};

struct RuntimeHeaderPresentation
{
    bool is_processing = false;
    std::string status_text;
    std::string action_text;
    std::string detail_text;
    std::uint64_t active_count = 0;
    std::optional<double> progress;

    friend bool operator==(RuntimeHeaderPresentation const&, RuntimeHeaderPresentation const&) = default;
};

struct RuntimeActivityCenterSnapshot
{
    std::string sampled_at;
    std::vector<RuntimeActivitySnapshot> activities;
    RuntimeHeaderPresentation header;
    RuntimeResourceSnapshot resources;
    RuntimeResourceIndicators resource_indicators;
    RuntimeTaskOverview overview;
};

struct RuntimeActivityActionResult
{
    std::string activity_id; // exactly as received
    RuntimeActivityAction action = RuntimeActivityAction::CopyLog;
    std::string message;
    std::optional<std::string> copy_text; // copyLog only
};

// Longer than `limit` characters (Unicode scalar values): the first limit-1 and "…".
[[nodiscard]] std::string bounded_runtime_activity_text(std::string_view text, std::size_t limit);

// The values that stand for the home folder: HOME, then USERPROFILE, as the environment gives them.
struct RedactionHomes
{
    std::optional<std::string> home;
    std::optional<std::string> user_profile;
};
[[nodiscard]] RedactionHomes redaction_homes_from_environment();

// Links summarised and secrets masked, the home folder (also with "\" turned into "/") as "$HOME",
// 11-digit mobile numbers as "1**********". The first form reads the environment at each call.
[[nodiscard]] std::string redact_runtime_diagnostic_text(std::string_view text);
[[nodiscard]] std::string redact_runtime_diagnostic_text(std::string_view text, RedactionHomes const& homes);

[[nodiscard]] RuntimeActivityType runtime_activity_type_for_task(state::DownloadTaskSnapshot const& task);
[[nodiscard]] RuntimeActivityType runtime_activity_type_for_log(state::RuntimeLogEntry const& entry);
// File name, publish text, author, platform or the type's label; redacted, at most 160 characters.
[[nodiscard]] std::string task_display_title(state::DownloadTaskSnapshot const& task, RuntimeActivityType type);
[[nodiscard]] RuntimeActivitySnapshot task_runtime_activity(state::DownloadTaskSnapshot const& task);
[[nodiscard]] RuntimeActivitySnapshot ai_runtime_activity(ai_transcript::AiTranscriptRuntimeActivity const& request);
// Status, then type rank, newer `updatedAt` first, then id bytes.
[[nodiscard]] std::weak_ordering runtime_activity_comes_before(RuntimeActivitySnapshot const& a,
                                                               RuntimeActivitySnapshot const& b);
// The header line from the rows in list order (only running and queued rows count).
[[nodiscard]] RuntimeHeaderPresentation runtime_header_presentation(std::vector<RuntimeActivitySnapshot> const& rows);
// The verdict on a sample, given the number of active rows.
[[nodiscard]] RuntimeResourceIndicators runtime_resource_indicators(RuntimeResourceSnapshot const& sample,
                                                                    std::uint64_t active_rows);

// The whole view from its inputs; pure, takes no lock. "Today" of the overview from `clock`.
[[nodiscard]] RuntimeActivityCenterSnapshot
build_runtime_activity_center_snapshot_with_ai(state::AppState const& state,
                                               RuntimeResourceSnapshot const& sample,
                                               std::vector<ai_transcript::AiTranscriptRuntimeActivity> const& ai,
                                               state::Clock const& clock = state::system_clock());

// The view of the state as the cache holds it, the requests in flight and a fresh sample.
[[nodiscard]] Result<RuntimeActivityCenterSnapshot>
get_runtime_activity_center_snapshot(StateSource const& source,
                                     ai_transcript::AiTranscriptRuntime const& ai,
                                     state::Clock const& clock = state::system_clock());

// One row per request in flight, in row order.
[[nodiscard]] std::vector<RuntimeActivitySnapshot>
get_ephemeral_runtime_activities(ai_transcript::AiTranscriptRuntime const& ai);

// ---------------------------------------------------------------------------------------------------
// Resource sample

// Samples the own process from /proc: CPU time (utime + stime) since the previous sample over the
// elapsed time, resident memory, threads (at most 4096). One object for the life of the process
// (`runtime_resource_snapshot`), because the CPU share is a change between two of its samples.
// Threading: any thread; calls are serialised by the sampler's own lock, held for the reads only.
class ProcessSampler
{
  public:
    using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;
    // `proc_self`: the process folder to read ("/proc/self"); `now` measures uptime and elapsed time.
    explicit ProcessSampler(std::filesystem::path proc_self = "/proc/self", MonotonicNow now = {});

    [[nodiscard]] RuntimeResourceSnapshot sample(state::Clock const& clock = state::system_clock());
    // Breaks the lock as a holder that failed midway would (tests of the fallback).
    void mark_broken();

  private:
    struct History
    {
        std::optional<std::uint64_t> cpu_ticks; // utime + stime of the previous sample
        std::chrono::steady_clock::time_point taken_at;
    };

    std::filesystem::path proc_self_;
    MonotonicNow now_;
    std::once_flag started_once_;
    std::chrono::steady_clock::time_point started_at_; // set once, by the first sample
    breakable_mutex::Mutex mutex_{"资源采样锁已损坏"};
    History history_; // guarded by mutex_
};

// A sample from the process-wide sampler. Never fails.
[[nodiscard]] RuntimeResourceSnapshot runtime_resource_snapshot();

// ---------------------------------------------------------------------------------------------------
// Task notifications

struct RuntimeNotification
{
    std::string title;
    std::string body; // at most 240 characters
    uuid::Uuid task_id;
    bool failed = false;

    friend bool operator==(RuntimeNotification const&, RuntimeNotification const&) = default;
};

// The last status seen of every visible task, compared at each save. Threading: any thread; calls
// are serialised by its own lock, held only while comparing.
class RuntimeNotificationTracker
{
  public:
    // The notifications for the tasks of `saved` that turned "failed" or "completed" since the
    // previous call; records the new statuses. A broken lock: nothing, and nothing recorded.
    [[nodiscard]] std::vector<RuntimeNotification> observe(state::AppState const& saved);
    void mark_broken();

  private:
    struct Seen
    {
        std::string state_raw;
        std::uint64_t pass = 0; // the call that last found the task in the list
    };
    breakable_mutex::Mutex mutex_{"任务通知锁已损坏"};
    std::unordered_map<uuid::Uuid, Seen, uuid::Hash> seen_; // guarded by mutex_
    std::uint64_t pass_ = 0;                            // guarded by mutex_
};

// After every save, on the saving thread (under the state lock): the process-wide tracker's
// notifications, shown through the platform (posted, never waited for) in the runtime group.
void publish_runtime_activity_notifications(platform::Platform& platform, state::AppState const& saved);

// ---------------------------------------------------------------------------------------------------
// Actions on a row

struct ActivityActionHost
{
    // pause, resume, retry or cancel through the task commands: the whole state or their refusal.
    std::function<Result<state::AppState>(RuntimeActivityAction, std::string_view id)> control_task;
    movuna_backend::MovunaBackend backend; // its state lock guards the copy texts
    state_store::StateStore* store = nullptr;
};

// Pause, resume, retry and cancel go to the task commands (their refusal passes unchanged); an AI
// request can be cancelled; copyLog gives a redacted text of the task, log entry or request.
// Errors: "AI 请求不支持暂停、继续或重试", "AI 请求已经结束或不存在", "运行日志标识无效", "未找到运行日志",
// "运行任务标识无效", "未找到运行任务", "状态锁已损坏", the load's sentence. No error changes anything.
// Threading: a command thread not holding the state lock.
[[nodiscard]] Result<RuntimeActivityActionResult>
perform_runtime_activity_action(ActivityActionHost const& host,
                                ai_transcript::AiTranscriptRuntime& ai,
                                std::string_view activity_id,
                                RuntimeActivityAction action);

} // namespace system_monitor

template <>
struct json::RecordTraits<system_monitor::RuntimeStateCursor>
{
    using R = system_monitor::RuntimeStateCursor;
    static constexpr std::string_view name = "RuntimeStateCursor";
    static constexpr bool sequence_form = true;
    static constexpr auto fields = std::make_tuple(json::field("revision", &R::revision),
                                                   json::field("tasksToken", &R::tasks_token),
                                                   json::field("logsToken", &R::logs_token),
                                                   json::field("libraryToken", &R::library_token),
                                                   json::field("videosToken", &R::videos_token),
                                                   json::field("assetsToken", &R::assets_token),
                                                   json::field("settingsToken", &R::settings_token));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeTaskStateSnapshot>
{
    using R = system_monitor::RuntimeTaskStateSnapshot;
    static constexpr std::string_view name = "RuntimeTaskStateSnapshot";
    static constexpr auto fields =
        std::make_tuple(json::field("downloadTaskHistory", &R::download_task_history),
                        json::field("deletedTaskHistory", &R::deleted_task_history),
                        json::field("statusText", &R::status_text));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeLogDelta>
{
    using R = system_monitor::RuntimeLogDelta;
    static constexpr std::string_view name = "RuntimeLogDelta";
    static constexpr auto fields = std::make_tuple(json::field("reset", &R::reset),
                                                   json::field("total", &R::total),
                                                   json::field("entries", &R::entries));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeLibraryStateSnapshot>
{
    using R = system_monitor::RuntimeLibraryStateSnapshot;
    static constexpr std::string_view name = "RuntimeLibraryStateSnapshot";
    static constexpr auto fields =
        std::tuple_cat(json::fields_of_base<R>(state::detail::LibraryOpeningFields),
                       std::make_tuple(json::field("videoCount", &R::video_count)),
                       json::fields_of_base<R>(state::detail::BuildAndUpdateFields),
                       json::fields_of_base<R>(state::detail::LibraryExtraFields));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeVideoPage>
{
    using R = system_monitor::RuntimeVideoPage;
    static constexpr std::string_view name = "RuntimeVideoPage";
    static constexpr auto fields = std::make_tuple(json::field("revision", &R::revision),
                                                   json::field("token", &R::token),
                                                   json::field("offset", &R::offset),
                                                   json::field("total", &R::total),
                                                   json::field("items", &R::items));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeAssetSnapshot>
{
    using R = system_monitor::RuntimeAssetSnapshot;
    static constexpr std::string_view name = "RuntimeAssetSnapshot";
    static constexpr auto fields =
        std::make_tuple(json::field("libraryCoverAssetsByTaskId", &R::library_cover_assets_by_task_id));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeStateDelta>
{
    using R = system_monitor::RuntimeStateDelta;
    static constexpr std::string_view name = "RuntimeStateDelta";
    static constexpr auto fields = std::make_tuple(json::field("cursor", &R::cursor),
                                                   json::field("tasks", &R::tasks),
                                                   json::field("logs", &R::logs),
                                                   json::field("library", &R::library),
                                                   json::field("videos", &R::videos),
                                                   json::field("assets", &R::assets),
                                                   json::field("settings", &R::settings));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeRevisionEvent>
{
    using R = system_monitor::RuntimeRevisionEvent;
    static constexpr std::string_view name = "RuntimeRevisionEvent";
    static constexpr auto fields = std::make_tuple(json::field("revision", &R::revision));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeTaskOverview>
{
    using R = system_monitor::RuntimeTaskOverview;
    static constexpr std::string_view name = "RuntimeTaskOverview";
    static constexpr auto fields = std::make_tuple(json::field("downloading", &R::downloading),
                                                   json::field("transcribing", &R::transcribing),
                                                   json::field("ocr", &R::ocr),
                                                   json::field("failed", &R::failed),
                                                   json::field("pending", &R::pending),
                                                   json::field("completedToday", &R::completed_today),
                                                   json::field("suggestions", &R::suggestions));
};

namespace system_monitor::detail
{

// The enumerations travel as their wire strings; read back only by tests and the tree route.
template <typename E, std::size_t N>
struct WireEnumCodec
{
    static std::string_view expected() { return "a string"; }
    static std::optional<E> from_text(std::string_view text)
    {
        for (std::size_t i = 0; i < N; ++i)
        {
            if (wire_name(static_cast<E>(i)) == text)
            {
                return static_cast<E>(i);
            }
        }
        return std::nullopt;
    }
    static bool read(json::Reader& reader, E& out)
    {
        std::string text;
        if (!reader.read_string(text, expected()))
        {
            return false;
        }
        auto const value = from_text(text);
        if (!value)
        {
            return reader.fail_after_value(json::ReadErrorKind::InvalidValue, "unknown variant `" + text + "`");
        }
        out = *value;
        return true;
    }
    static bool from_tree(json::Value const& value, E& out, std::string& error)
    {
        auto const parsed = value.is_string() ? from_text(value.get_ref<std::string const&>()) : std::nullopt;
        if (!parsed)
        {
            error = "unknown variant";
            return false;
        }
        out = *parsed;
        return true;
    }
    static void write(json::Writer& writer, E value) { writer.string(wire_name(value)); }
    static json::Value to_tree(E value) { return std::string(wire_name(value)); }
};

} // namespace system_monitor::detail

template <>
struct json::Codec<system_monitor::RuntimeActivityType>
    : system_monitor::detail::WireEnumCodec<system_monitor::RuntimeActivityType, 9>
{
};
template <>
struct json::Codec<system_monitor::RuntimeActivityStatus>
    : system_monitor::detail::WireEnumCodec<system_monitor::RuntimeActivityStatus, 5>
{
};
template <>
struct json::Codec<system_monitor::RuntimeActivityAction>
    : system_monitor::detail::WireEnumCodec<system_monitor::RuntimeActivityAction, 5>
{
};
template <>
struct json::Codec<system_monitor::RuntimeResourceLevel>
    : system_monitor::detail::WireEnumCodec<system_monitor::RuntimeResourceLevel, 4>
{
};

template <>
struct json::RecordTraits<system_monitor::RuntimeActivityCapabilities>
{
    using R = system_monitor::RuntimeActivityCapabilities;
    static constexpr std::string_view name = "RuntimeActivityCapabilities";
    static constexpr auto fields = std::make_tuple(json::field("canPause", &R::can_pause),
                                                   json::field("canResume", &R::can_resume),
                                                   json::field("canCancel", &R::can_cancel),
                                                   json::field("canRetry", &R::can_retry),
                                                   json::field("canCopyLog", &R::can_copy_log));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeActivitySnapshot>
{
    using R = system_monitor::RuntimeActivitySnapshot;
    static constexpr std::string_view name = "RuntimeActivitySnapshot";
    static constexpr auto fields = std::make_tuple(json::field("id", &R::id),
                                                   json::field("taskId", &R::task_id),
                                                   json::field("taskLabel", &R::task_label),
                                                   json::field("activityType", &R::activity_type),
                                                   json::field("title", &R::title),
                                                   json::field("status", &R::status),
                                                   json::field("statusText", &R::status_text),
                                                   json::field("progress", &R::progress),
                                                   json::field("startedAt", &R::started_at),
                                                   json::field("updatedAt", &R::updated_at),
                                                   json::field("message", &R::message),
                                                   json::field("capabilities", &R::capabilities));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeResourceSnapshot>
{
    using R = system_monitor::RuntimeResourceSnapshot;
    static constexpr std::string_view name = "RuntimeResourceSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("cpuPercent", &R::cpu_percent),
                                                   json::field("memoryBytes", &R::memory_bytes),
                                                   json::field("threadCount", &R::thread_count),
                                                   json::field("uptimeSeconds", &R::uptime_seconds),
                                                   json::field("sampledAt", &R::sampled_at));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeResourceIndicators>
{
    using R = system_monitor::RuntimeResourceIndicators;
    static constexpr std::string_view name = "RuntimeResourceIndicators";
    static constexpr auto fields = std::make_tuple(json::field("cpu", &R::cpu),
                                                   json::field("memory", &R::memory),
                                                   json::field("performanceStateText", &R::performance_state_text),
                                                   json::field("suggestionText", &R::suggestion_text));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeHeaderPresentation>
{
    using R = system_monitor::RuntimeHeaderPresentation;
    static constexpr std::string_view name = "RuntimeHeaderPresentation";
    static constexpr auto fields = std::make_tuple(json::field("isProcessing", &R::is_processing),
                                                   json::field("statusText", &R::status_text),
                                                   json::field("actionText", &R::action_text),
                                                   json::field("detailText", &R::detail_text),
                                                   json::field("activeCount", &R::active_count),
                                                   json::field("progress", &R::progress));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeActivityCenterSnapshot>
{
    using R = system_monitor::RuntimeActivityCenterSnapshot;
    static constexpr std::string_view name = "RuntimeActivityCenterSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("sampledAt", &R::sampled_at),
                                                   json::field("activities", &R::activities),
                                                   json::field("header", &R::header),
                                                   json::field("resources", &R::resources),
                                                   json::field("resourceIndicators", &R::resource_indicators),
                                                   json::field("overview", &R::overview));
};

template <>
struct json::RecordTraits<system_monitor::RuntimeActivityActionResult>
{
    using R = system_monitor::RuntimeActivityActionResult;
    static constexpr std::string_view name = "RuntimeActivityActionResult";
    static constexpr auto fields = std::make_tuple(json::field("activityId", &R::activity_id),
                                                   json::field("action", &R::action),
                                                   json::field("message", &R::message),
                                                   json::field("copyText", &R::copy_text));
};
