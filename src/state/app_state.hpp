#pragma once

// AppState: the whole persisted state of the application in one record (settings, open library and its
// mode, recent libraries, records, task history, task-center archive, runtime log, status text, the
// running build, the update's state, and the metadata of the open library's file). It is not kept
// between operations: every operation loads it from state.json under the state lock, changes it and
// saves it (state_store).
//
// JSON: exactly 40 keys, always all written, in the order of the field list at the end of this header
// (its own members and the library section's, interleaved as the list puts them; file form: two-space
// pretty; IPC answer: compact; same keys and values). `libraryCoverAssetsByTaskId` is always written as
// {} so that images never reach state.json, backups or answers. A non-finite `updateProgress` is
// written as 0.0: null would make both readers refuse the file at the next load.
// Readers (text and tree) accept the same keys, types and defaults, and the sequence form (an array of
// up to 40 values in key order). A missing key takes the value of the reading defaults: the default
// settings, no open library, empty lists and the default `statusText` for nine keys, and the empty value
// of its type for the other 31 (so a missing `openMode` is "", not "repository"). The text route refuses
// a key written twice; the tree route keeps the last. A key the record does not know is dropped.
//
// Threading: plain value type. Errors: readers fail as a whole with the JSON reader's text (the text
// route adds the line and column); writers cannot fail.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/pieced_text.hpp"
#include "base/result.hpp"
#include "json/list_in_runs.hpp"
#include "json/record.hpp"
#include "state/active_library.hpp"
#include "state/archive_record.hpp"
#include "state/embedded_content.hpp"
#include "state/recent_repository.hpp"
#include "state/runtime_log.hpp"
#include "state/settings.hpp"
#include "state/task_record.hpp"
#include "state/time_text.hpp"
#include "state/video_record.hpp"

namespace state
{

inline constexpr std::size_t AppStateKeyCount = 40;
inline constexpr std::string_view DefaultStatusText = "请打开或新建一个视频库";
inline constexpr std::string_view OpenModeRepository = "repository";
inline constexpr std::string_view OpenModeStandaloneReadOnly = "standaloneReadOnlyDatabase";

// The built-in build information of the running program.
struct BuildInfo
{
    std::string display_version;
    std::uint64_t build_number = 0;
    std::string build_date;
};
[[nodiscard]] BuildInfo const& running_build_info();

// The part of AppState that the runtime monitor sends as its library section: the open library and
// its mode, the recent list, the running build, the update's state and the open library file's
// metadata. Kept once here so that both records carry the same members and write them from one field
// list (see LibraryOpeningFields and the lists after it below).
struct LibrarySection
{
    std::optional<ActiveLibrary> active_library;
    std::string open_mode;
    std::string standalone_database_path;
    std::string standalone_database_name;
    std::string standalone_database_summary_text;
    std::uint64_t standalone_database_linked_video_count = 0;
    std::uint64_t standalone_database_missing_video_count = 0;
    std::vector<RecentRepository> recent_repositories;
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

    friend bool operator==(LibrarySection const&, LibrarySection const&) = default;
};

// The library section's members are AppState's own: `state.update_phase` and the rest read as before.
struct AppState : LibrarySection
{
    AppSettings settings;
    VideoList videos;
    TaskList download_task_history;
    TaskList deleted_task_history;
    std::vector<TaskCenterArchiveRecord> task_center_archived_records;
    std::vector<RuntimeLogEntry> runtime_logs;
    std::string status_text;
    std::uint32_t client_auto_backup_pending_new_tasks = 0;
    CoverAssetMap library_cover_assets_by_task_id; // memory only: written as {}

    // The default record: default settings, openMode "repository", the default status text, "尚未检查更新",
    // "idle", the running build, library versions 2/1/1, libraryExportedAt now.
    [[nodiscard]] static AppState defaults(Clock const& clock = system_clock());
    // What a reader puts in for missing keys (see above).
    [[nodiscard]] static AppState reading_defaults();

    friend bool operator==(AppState const&, AppState const&) = default;
};

// The video record or task with `id`, or null. The pointer stays valid until the list changes.
[[nodiscard]] VideoItem* find_video(AppState& state, uuid::Uuid const& id);
[[nodiscard]] VideoItem const* find_video(AppState const& state, uuid::Uuid const& id);
[[nodiscard]] DownloadTaskSnapshot* find_task(AppState& state, uuid::Uuid const& id);
[[nodiscard]] DownloadTaskSnapshot const* find_task(AppState const& state, uuid::Uuid const& id);

// Readers.
[[nodiscard]] Result<AppState> app_state_from_text(std::string_view text);
[[nodiscard]] Result<AppState> app_state_from_json_value(json::Value const& value);

// Writers: file form (pretty) and IPC answer (compact).
[[nodiscard]] std::string app_state_file_text(AppState const& state);
[[nodiscard]] std::string app_state_ipc_text(AppState const& state);
// The file form appended to `out` (callers that know the size reserve it first).
void append_app_state_file_text(std::string& out, AppState const& state);

// One record's text as it stands in the file form's record list (indented for its place there), so
// that a save can keep the texts of the records that did not change.
// It is held on its own, or is a stretch of a larger block (a state file read back at once), which
// it keeps alive.
class RecordFileText
{
  public:
    RecordFileText() noexcept = default;
    RecordFileText(std::nullptr_t) noexcept {}
    RecordFileText(std::shared_ptr<std::string const> text) noexcept
        : view_(text != nullptr ? std::string_view(*text) : std::string_view()), owner_(std::move(text))
    {
    }
    // `view` lies in what `owner` keeps alive.
    RecordFileText(std::shared_ptr<void const> owner, std::string_view view) noexcept
        : view_(owner != nullptr ? view : std::string_view()), owner_(std::move(owner))
    {
    }
    explicit operator bool() const noexcept { return owner_ != nullptr; }
    friend bool operator==(RecordFileText const& text, std::nullptr_t) noexcept
    {
        return text.owner_ == nullptr;
    }
    [[nodiscard]] std::string_view operator*() const noexcept { return view_; }
    [[nodiscard]] std::string_view const* operator->() const noexcept { return &view_; }
    [[nodiscard]] std::shared_ptr<void const> const& owner() const noexcept { return owner_; }
    void reset() noexcept
    {
        owner_.reset();
        view_ = {};
    }

  private:
    std::string_view view_;
    std::shared_ptr<void const> owner_;
};
[[nodiscard]] RecordFileText app_state_file_record_text(VideoItem const& record);
// The same for a task of the download task list.
[[nodiscard]] RecordFileText app_state_file_task_text(DownloadTaskSnapshot const& task);
// Where each record's and download task's text begins in a file form made from their texts (empty for
// a list written in full).
struct FileTextPlaces
{
    std::vector<std::size_t> records;
    std::vector<std::size_t> tasks;
};
// The file form with each record's text taken from `record_texts` and each download task's from
// `task_texts` (one per item of `state.videos` and of `state.download_task_history`, in order, as the
// two functions above give them; a list whose texts do not match it in number is written in full), the
// texts shared as pieces of `out`: the same bytes as append_app_state_file_text. The trash entries' texts
// are taken from `deleted_texts` where it holds one (one slot per entry of `state.deleted_task_history`,
// in order; slots of another number count as none) and the others written here, on a few threads for a
// long trash; `deleted_texts` then holds every entry's text. The lists are lent out while the rest is
// written and are back in `state` when this returns. `places`, when given, is told where the texts went.
void append_app_state_file_text(PiecedText& out,
                                AppState& state,
                                std::span<RecordFileText const> record_texts,
                                std::span<RecordFileText const> task_texts = {},
                                FileTextPlaces* places = nullptr,
                                std::vector<RecordFileText>* deleted_texts = nullptr);

// The IPC answer with each record's and download task's text made from its file text (`record_texts`,
// `task_texts`: one per item in order, or empty; a null text is written anew): the same bytes as
// app_state_ipc_text, for the cost of copying the kept texts. The lists are lent out while the rest is
// written and are back in `state` when this returns.
[[nodiscard]] std::string app_state_ipc_text(AppState& state,
                                             std::span<RecordFileText const> record_texts,
                                             std::span<RecordFileText const> task_texts);
// A file-form text as the IPC answer writes it: without the line breaks, the indents and the space
// after each colon, which the file form puts only outside strings.
void append_compact_of_file_text(std::string& out, std::string_view file_text);
// The SHA-256 of the compact text of `videos` (the list as the IPC answers write it) as 64 lower-case
// hexadecimal digits, each record's text made from its file text in `texts` where one is given, as
// app_state_ipc_text makes it; the text goes to the hash 64 KB at a time and is never held whole.
[[nodiscard]] std::string videos_compact_sha256(VideoList const& videos, std::span<RecordFileText const> texts = {});

// Marks an item with no equal item in the other list.
inline constexpr std::size_t NoEqualItem = static_cast<std::size_t>(-1);

// For each item of `now`, the index of an equal item of `before` (each taken once), else NoEqualItem.
// Items are looked for where the last match leaves off, then by id, so that a record put in front of
// the list or removed from it does not make every record after it look changed. An item put in just
// before the one expected where the last match left off counts as new without being looked for (unless
// the two swapped places).
template <typename Item>
[[nodiscard]] std::vector<std::size_t> equal_items(SharedList<Item> const& now, SharedList<Item> const& before);

// A copy of `source` in which each record and live task equal to one of `cached` (as equal_items finds
// them) is that one, shared, so that the copy holds anew only what changed. `videos_from[i]` and
// `tasks_from[i]` say where record and task i were found in `cached`, or NoEqualItem.
[[nodiscard]] AppState copy_reusing_items(AppState const& source,
                                          AppState const& cached,
                                          std::vector<std::size_t>& videos_from,
                                          std::vector<std::size_t>& tasks_from);
// The same for a `source` that gives its record and live task lists up: the items not found in
// `cached` move into the copy instead of being copied, and `source` is left without them.
[[nodiscard]] AppState move_reusing_items(AppState& source,
                                          AppState const& cached,
                                          std::vector<std::size_t>& videos_from,
                                          std::vector<std::size_t>& tasks_from);

// A task of the state's live or deleted list, read without being reached for writing (so that it stays
// shared with the state store's cache) and opened for writing only where it changes. Read it again
// after opening it: a reference read before shows the shared value.
struct TaskPlace
{
    TaskList* list = nullptr;
    std::size_t index = 0;
    [[nodiscard]] DownloadTaskSnapshot const& read() const { return std::as_const(*list)[index]; }
    [[nodiscard]] DownloadTaskSnapshot& open() const { return (*list)[index]; }
    [[nodiscard]] DownloadTaskSnapshot const& operator*() const { return read(); }
    [[nodiscard]] DownloadTaskSnapshot const* operator->() const { return &read(); }
};
// Every task of the state, the live list first, then the deleted one.
[[nodiscard]] std::vector<TaskPlace> every_task(AppState& state);

// Copies `status`, the new state of a transcription or OCR task, into the task's video record; only
// that record is reached for writing. Any other task, or one whose record is gone, changes nothing.
void sync_recognition_video_status(AppState& state,
                                   DownloadTaskSnapshot const& task,
                                   std::string_view status);

// Seals the state's records and task lists (see SharedList): the state store does it for the state
// it keeps, which nobody changes in place any more.
void seal_lists(AppState& state) noexcept;

// The running build's version, number and date; "idle" update phase when blank.
void refresh_app_metadata(AppState& state);

// Puts the open library first in the state's recent list and copies the list into the settings.
void upsert_recent(AppState& state, Clock const& clock = system_clock());

// The library is read only for background work: a standalone view, a read-only open library, or a v2.1
// candidate file (format version 2 with "__v21CandidateReadOnly": true in the package keys).
[[nodiscard]] bool is_background_library_mutation_blocked(AppState const& state);

} // namespace state

namespace state::detail
{
// Writes a cover map as {} whatever it holds; reads it normally.
struct MemoryOnlyCoverMapCodec
{
    static std::string_view expected() { return json::Codec<CoverAssetMap>::expected(); }
    static bool read(json::Reader& reader, CoverAssetMap& out) { return json::Codec<CoverAssetMap>::read(reader, out); }
    static bool from_tree(json::Value const& value, CoverAssetMap& out, std::string& error)
    {
        return json::Codec<CoverAssetMap>::from_tree(value, out, error);
    }
    static void write(json::Writer& writer, CoverAssetMap const&)
    {
        writer.begin_object();
        writer.end_object();
    }
    static json::Value to_tree(CoverAssetMap const&) { return json::Value::object(); }
};

// A float that is written as 0.0 when it is not finite.
struct FiniteF64Codec
{
    static std::string_view expected() { return json::Codec<double>::expected(); }
    static bool read(json::Reader& reader, double& out) { return json::Codec<double>::read(reader, out); }
    static bool from_tree(json::Value const& value, double& out, std::string& error)
    {
        return json::Codec<double>::from_tree(value, out, error);
    }
    static void write(json::Writer& writer, double value);
    static json::Value to_tree(double value);
};
} // namespace state::detail

namespace state::detail
{
// The library section's keys in three runs, each written once: AppState and the runtime monitor's
// section put the same runs in the same order, with their own keys between them.
using Section = LibrarySection;
inline constexpr auto LibraryOpeningFields = std::make_tuple(
    json::field("activeLibrary", &Section::active_library),
    json::field("openMode", &Section::open_mode),
    json::field("standaloneDatabasePath", &Section::standalone_database_path),
    json::field("standaloneDatabaseName", &Section::standalone_database_name),
    json::field("standaloneDatabaseSummaryText", &Section::standalone_database_summary_text),
    json::field("standaloneDatabaseLinkedVideoCount", &Section::standalone_database_linked_video_count),
    json::field("standaloneDatabaseMissingVideoCount", &Section::standalone_database_missing_video_count),
    json::field("recentRepositories", &Section::recent_repositories));
inline constexpr auto BuildAndUpdateFields = std::make_tuple(
    json::field("appVersion", &Section::app_version),
    json::field("appBuildNumber", &Section::app_build_number),
    json::field("buildDate", &Section::build_date),
    json::field("updateStatus", &Section::update_status),
    json::field("latestVersion", &Section::latest_version),
    json::field("updateNotesPath", &Section::update_notes_path),
    json::field("updatePhase", &Section::update_phase),
    json::field_with<FiniteF64Codec>("updateProgress", &Section::update_progress),
    json::field("updateReleaseNotes", &Section::update_release_notes),
    json::field("updateError", &Section::update_error),
    json::field("updateDownloadedBytes", &Section::update_downloaded_bytes),
    json::field("updateTotalBytes", &Section::update_total_bytes),
    json::field("updateCanInstall", &Section::update_can_install),
    json::field("updateTargetBuildNumber", &Section::update_target_build_number),
    json::field("updatePreviousVersion", &Section::update_previous_version),
    json::field("updateSkippedVersion", &Section::update_skipped_version),
    json::field("librarySchemaVersion", &Section::library_schema_version),
    json::field("libraryCompatibilityVersion", &Section::library_compatibility_version),
    json::field("libraryFormatVersion", &Section::library_format_version),
    json::field("libraryAppVersion", &Section::library_app_version),
    json::field("libraryExportedAt", &Section::library_exported_at));
inline constexpr auto LibraryExtraFields =
    std::make_tuple(json::field("libraryExtraFields", &Section::library_extra_fields),
                    json::field("libraryPackageExtraFields", &Section::library_package_extra_fields));
// The records of a large library are most of its state file: read side by side, a few hundred a thread
// (one takes tens of microseconds), so that the window's first answer after a start waits less for them.
using VideosCodec = json::ListInRuns<VideoList, 256>;
} // namespace state::detail

template <>
struct json::RecordTraits<state::AppState>
{
    using R = state::AppState;
    static constexpr std::string_view name = "AppState";
    static constexpr bool sequence_form = true;
    static constexpr auto fields = std::tuple_cat(
        std::make_tuple(json::field("settings", &R::settings)),
        json::fields_of_base<R>(state::detail::LibraryOpeningFields),
        std::make_tuple(json::field_with<state::detail::VideosCodec>("videos", &R::videos),
                        json::field("downloadTaskHistory", &R::download_task_history),
                        json::field("deletedTaskHistory", &R::deleted_task_history),
                        json::field("taskCenterArchivedRecords", &R::task_center_archived_records),
                        json::field("runtimeLogs", &R::runtime_logs),
                        json::field("statusText", &R::status_text),
                        json::field("clientAutoBackupPendingNewTasks", &R::client_auto_backup_pending_new_tasks)),
        json::fields_of_base<R>(state::detail::BuildAndUpdateFields),
        std::make_tuple(json::field_with<state::detail::MemoryOnlyCoverMapCodec>(
            "libraryCoverAssetsByTaskId", &R::library_cover_assets_by_task_id)),
        json::fields_of_base<R>(state::detail::LibraryExtraFields));
    static R make_default() { return R::reading_defaults(); }
};
