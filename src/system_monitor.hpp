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
// serialising and hashing happen without it. The state lock is never taken here (the source reads
// state.json without it; every writer replaces the file by an atomic rename, so a reader sees the old
// or the new file). notify_runtime_state_changed only posts; it may be called under the state lock.
// Errors: a failure is returned as the sentence the window shows ("运行状态缓存锁已损坏",
// "运行状态缓存尚未就绪", "视频列表已更新，请重新加载", or the state source's / the system's text).
// Invariants: a cache entry is immutable once inserted and is replaced as a whole, never changed, so a
// reader holding it needs no lock; revisions are never reused within the process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "result.hpp"
#include "state/app_state.hpp"
#include "json/record.hpp"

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
    std::vector<state::DownloadTaskSnapshot> download_task_history;
    std::vector<state::DownloadTaskSnapshot> deleted_task_history;
    std::string status_text;
};

struct RuntimeLogDelta
{
    bool reset = false;                          // the receiver replaces its list instead of prepending
    std::uint64_t total = 0;                     // entries in the cached log, not the number sent
    std::vector<state::RuntimeLogEntry> entries; // newest first
};

// The library and update fields of AppState; `video_count` is the length of its video list.
struct RuntimeLibraryStateSnapshot
{
    std::optional<state::ActiveLibrary> active_library;
    std::string open_mode;
    std::string standalone_database_path;
    std::string standalone_database_name;
    std::string standalone_database_summary_text;
    std::uint64_t standalone_database_linked_video_count = 0;
    std::uint64_t standalone_database_missing_video_count = 0;
    std::vector<state::RecentRepository> recent_repositories;
    std::uint64_t video_count = 0;
    std::string app_version;
    std::uint64_t app_build_number = 0;
    std::string build_date;
    std::string update_status;
    std::string latest_version;
    std::string update_notes_path;
    std::string update_phase;
    double update_progress = 0.0;
    std::string update_release_notes;
    std::string update_error;
    std::uint64_t update_downloaded_bytes = 0;
    std::optional<std::uint64_t> update_total_bytes;
    bool update_can_install = false;
    std::uint64_t update_target_build_number = 0;
    std::string update_previous_version;
    std::string update_skipped_version;
    std::uint32_t library_schema_version = 0;
    std::uint32_t library_compatibility_version = 0;
    std::uint32_t library_format_version = 0;
    std::string library_app_version;
    std::string library_exported_at;
    json::Object library_extra_fields;
    json::Object library_package_extra_fields;
};

struct RuntimeVideoPage
{
    std::uint64_t revision = 0;
    std::string token; // the videos token the page was cut from
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    std::vector<state::VideoItem> items;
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
};

// Makes sure the cache entry for the current state file is fresh; answers the file's path.
[[nodiscard]] Result<std::filesystem::path> ensure_cached_runtime_state(StateSource const& source);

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
    static constexpr auto fields = std::make_tuple(
        json::field("activeLibrary", &R::active_library),
        json::field("openMode", &R::open_mode),
        json::field("standaloneDatabasePath", &R::standalone_database_path),
        json::field("standaloneDatabaseName", &R::standalone_database_name),
        json::field("standaloneDatabaseSummaryText", &R::standalone_database_summary_text),
        json::field("standaloneDatabaseLinkedVideoCount", &R::standalone_database_linked_video_count),
        json::field("standaloneDatabaseMissingVideoCount", &R::standalone_database_missing_video_count),
        json::field("recentRepositories", &R::recent_repositories),
        json::field("videoCount", &R::video_count),
        json::field("appVersion", &R::app_version),
        json::field("appBuildNumber", &R::app_build_number),
        json::field("buildDate", &R::build_date),
        json::field("updateStatus", &R::update_status),
        json::field("latestVersion", &R::latest_version),
        json::field("updateNotesPath", &R::update_notes_path),
        json::field("updatePhase", &R::update_phase),
        json::field_with<state::detail::FiniteF64Codec>("updateProgress", &R::update_progress),
        json::field("updateReleaseNotes", &R::update_release_notes),
        json::field("updateError", &R::update_error),
        json::field("updateDownloadedBytes", &R::update_downloaded_bytes),
        json::field("updateTotalBytes", &R::update_total_bytes),
        json::field("updateCanInstall", &R::update_can_install),
        json::field("updateTargetBuildNumber", &R::update_target_build_number),
        json::field("updatePreviousVersion", &R::update_previous_version),
        json::field("updateSkippedVersion", &R::update_skipped_version),
        json::field("librarySchemaVersion", &R::library_schema_version),
        json::field("libraryCompatibilityVersion", &R::library_compatibility_version),
        json::field("libraryFormatVersion", &R::library_format_version),
        json::field("libraryAppVersion", &R::library_app_version),
        json::field("libraryExportedAt", &R::library_exported_at),
        json::field("libraryExtraFields", &R::library_extra_fields),
        json::field("libraryPackageExtraFields", &R::library_package_extra_fields));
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
