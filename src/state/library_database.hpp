#pragma once

// The library database document and the package that wraps it in a library file:
// - RepositoryMetadata: the library's identity (name, paths, times) plus the keys it does not know;
// - LibraryDatabase: settings, metadata, recent libraries, records, task history, trash, task-center
//   archive and runtime log, plus the keys it does not know, plus nine package facts held in memory
//   only (the library file store moves them between the document and its envelope);
// - MacDatabasePackage: the envelope (format and application versions, name, time, purpose, embedded
//   content, the document under "state", embedded images) plus the keys it does not know.
//
// JSON: every named key always written (never null); as text in declaration order with unknown keys
// after the named ones, in a tree with every object key-sorted. Reading is from a tree (the library file
// reader parses first): a missing key takes the default record's value, a wrong kind fails the whole
// read with the JSON reader's text ("invalid type: …, expected u32", "… expected struct LibraryDatabase",
// "… expected a sequence"). The package reads "coverAssetsByTaskId" and "firstFrameAssetsByVideoId" as
// aliases of their "…ID" keys; both spellings in one object fail with "duplicate field `…ID`".
// After a read every package fact of a LibraryDatabase holds the default's value (the running display
// version, the time of the read); the reader of library files then fills them from the envelope.
//
// Threading: plain values; conversions read the clock and the build information only.
// Errors: readers fail as a whole and return nothing partial; the conversion from the state never fails.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "json/record.hpp"
#include "state/app_state.hpp"

namespace state
{

inline constexpr std::string_view UnnamedDatabaseText = "未命名数据库";
inline constexpr std::string_view WorkingLibraryPurpose = "workingLibrary";
inline constexpr std::string_view PortableExportPurpose = "portableExport";

struct RepositoryMetadata
{
    std::string display_name;
    std::string root_path;
    std::string database_path;
    std::string created_at;
    std::string updated_at;
    json::Object extra_fields; // keys this record does not know; gone at the next conversion

    friend bool operator==(RepositoryMetadata const&, RepositoryMetadata const&) = default;
};

struct LibraryDatabase
{
    std::uint32_t schema_version = 2;
    std::uint32_t compatibility_version = 1;
    RepositoryMetadata repository_metadata;
    std::vector<RecentRepository> recent_repositories;
    AppSettings settings;
    VideoList videos;
    TaskList download_task_history;
    TaskList deleted_task_history;
    std::vector<TaskCenterArchiveRecord> task_center_archived_records;
    std::vector<RuntimeLogEntry> runtime_logs;
    json::Object extra_fields; // top-level keys of the document it does not know

    // Package facts (never JSON keys of the document).
    std::uint32_t package_format_version = 1;
    std::string package_app_version;
    std::string package_exported_at;
    std::string package_database_name{UnnamedDatabaseText};
    std::string package_purpose;
    DatabaseEmbeddedContent package_embedded_content;
    CoverAssetMap package_cover_assets_by_task_id;
    CoverAssetMap package_first_frame_assets_by_video_id;
    json::Object package_extra_fields;

    // Defaults of every key and fact: settings defaults, the running display version, now.
    [[nodiscard]] static LibraryDatabase defaults(Clock const& clock = system_clock());

    // The document a save writes, built from the state; copies everything it takes (the rvalue form
    // moves the lists and settings out of a state copy the caller no longer needs).
    [[nodiscard]] static LibraryDatabase from(AppState const& state, Clock const& clock = system_clock());
    [[nodiscard]] static LibraryDatabase from(AppState&& state, Clock const& clock = system_clock());

    // The larger of the record and download-task counts (what a library file's name counts).
    [[nodiscard]] std::uint64_t record_count() const noexcept;

    friend bool operator==(LibraryDatabase const&, LibraryDatabase const&) = default;
};

struct MacDatabasePackage
{
    std::uint32_t format_version = 1;
    std::string app_version;
    std::string database_name{UnnamedDatabaseText};
    std::string exported_at;
    std::string package_purpose;
    DatabaseEmbeddedContent embedded_content;
    LibraryDatabase state;
    CoverAssetMap cover_assets_by_task_id;
    CoverAssetMap first_frame_assets_by_video_id;
    json::Object extra_fields; // never one of the nine keys or the two aliases

    [[nodiscard]] static MacDatabasePackage defaults(Clock const& clock = system_clock());

    friend bool operator==(MacDatabasePackage const&, MacDatabasePackage const&) = default;
};

// The metadata of the open library: empty without one; otherwise its name and paths, the settings'
// creation date and now as `updatedAt`. Never holds unknown keys.
[[nodiscard]] RepositoryMetadata active_library_metadata(AppState const& state, Clock const& clock = system_clock());

// Embedded content of a working library file: only the task history travels inline.
[[nodiscard]] DatabaseEmbeddedContent working_library_embedded_content();

// Tree readers; the package facts of the result take the defaults of this moment.
[[nodiscard]] Result<LibraryDatabase> library_database_from_json_value(json::Value const& value,
                                                                      Clock const& clock = system_clock());
[[nodiscard]] Result<MacDatabasePackage> mac_database_package_from_json_value(json::Value const& value,
                                                                             Clock const& clock = system_clock());

// Opening a library keeps the file's metadata in the state until the next save: versions, application
// version, export time, embedded covers and the unknown document and package keys. The lists and
// settings are the open command's to merge.
void copy_library_metadata_into_state(AppState& state, LibraryDatabase const& database);

} // namespace state

template <>
struct json::RecordTraits<state::RepositoryMetadata>
{
    using R = state::RepositoryMetadata;
    static constexpr std::string_view name = "RepositoryMetadata";
    static constexpr auto fields = std::make_tuple(json::field("displayName", &R::display_name),
                                                   json::field("rootPath", &R::root_path),
                                                   json::field("databasePath", &R::database_path),
                                                   json::field("createdAt", &R::created_at),
                                                   json::field("updatedAt", &R::updated_at));
    static constexpr auto unknown = &R::extra_fields;
};

template <>
struct json::RecordTraits<state::LibraryDatabase>
{
    using R = state::LibraryDatabase;
    static constexpr std::string_view name = "LibraryDatabase";
    static constexpr auto fields =
        std::make_tuple(json::field("schemaVersion", &R::schema_version),
                        json::field("compatibilityVersion", &R::compatibility_version),
                        json::field("repositoryMetadata", &R::repository_metadata),
                        json::field("recentRepositories", &R::recent_repositories),
                        json::field("settings", &R::settings),
                        json::field("videos", &R::videos),
                        json::field("downloadTaskHistory", &R::download_task_history),
                        json::field("deletedTaskHistory", &R::deleted_task_history),
                        json::field("taskCenterArchivedRecords", &R::task_center_archived_records),
                        json::field("runtimeLogs", &R::runtime_logs));
    static constexpr auto unknown = &R::extra_fields;
    static R make_default() { return R::defaults(); }
};

template <>
struct json::RecordTraits<state::MacDatabasePackage>
{
    using R = state::MacDatabasePackage;
    static constexpr std::string_view name = "MacDatabasePackage";
    static constexpr auto fields = std::make_tuple(
        json::field("formatVersion", &R::format_version),
        json::field("appVersion", &R::app_version),
        json::field("databaseName", &R::database_name),
        json::field("exportedAt", &R::exported_at),
        json::field("packagePurpose", &R::package_purpose),
        json::field("embeddedContent", &R::embedded_content),
        json::field("state", &R::state),
        json::field(
            "coverAssetsByTaskID", &R::cover_assets_by_task_id, json::Presence::Default, "coverAssetsByTaskId"),
        json::field("firstFrameAssetsByVideoID",
                    &R::first_frame_assets_by_video_id,
                    json::Presence::Default,
                    "firstFrameAssetsByVideoId"));
    static constexpr auto unknown = &R::extra_fields;
    static R make_default() { return R::defaults(); }
};
