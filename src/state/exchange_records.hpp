#pragma once

// Small records that cross a boundary of the process without being part of the application state: the
// pointer file naming the user-data folder, the options of a selected-records export, and four IPC
// answers (library files found in a folder, one tool's status, one work of a creator's homepage, and
// what is known about a library file before it is opened), with the rules that fill the open context.
//
// JSON: answers are written compact, keys in declaration order, every key always written, an absent
// optional value as null. UserDataRootPointer reads from an object (missing path: "missing field
// `userDataRootPath`") or an array of exactly one element. MovunaSelectionExportOptions reads from an
// object or an array of its six values; missing keys take all flags true and both modes "original".
//
// Threading: plain values and pure functions. Errors: readers fail as a whole with json/record.hpp's
// texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "state/active_library.hpp"
#include "state/embedded_content.hpp"
#include "state/recent_repository.hpp"

namespace state
{

struct UserDataRootPointer
{
    std::string user_data_root_path;
};

struct MovunaSelectionExportOptions
{
    bool include_speech_transcripts = true;
    bool include_ocr_transcripts = true;
    bool include_creative_transcripts = true;
    DatabaseImageExportMode cover_mode = DatabaseImageExportMode::Original;
    DatabaseImageExportMode first_frame_mode = DatabaseImageExportMode::Original;
    bool include_task_center_history = true;

    friend bool operator==(MovunaSelectionExportOptions const&, MovunaSelectionExportOptions const&) = default;
};

inline constexpr std::string_view FallbackCandidateFileName = "Movuna 文件.mvlb";

struct MovunaFileCandidate
{
    std::string path;
    std::string file_name;
    std::optional<std::string> modified_time; // "YYYY-MM-DD HH:MM:SS" at UTC+8
    std::optional<std::uint64_t> video_count; // null: the file could not be read
};

struct ToolStatusSnapshot
{
    std::string name;
    std::string status_text;
    std::string version_text;
    std::string source_text;
    std::string path_text;
    std::string detail_text;
    bool can_auto_repair = false;
    bool outdated = false;
    std::vector<std::string> warnings;
};

struct CreatorHomepageCandidateSnapshot
{
    std::string id;
    std::string title;
    std::string publish_time;
    std::string link;
    bool already_exists = false;
    bool downloadable = false;
};

struct MovunaOpenContext
{
    std::string path;
    std::string file_name;
    std::string root_path;
    bool is_database_file = false;
    bool is_inside_known_repository = false;
    std::uint64_t total_count = 0;
    std::uint64_t linked_video_count = 0;
    std::uint64_t missing_video_count = 0;
    std::string database_name;
    std::string suggested_mode;
    std::string message;
    bool recovered_from_last_good = false;
    std::string recovery_path;

    friend bool operator==(MovunaOpenContext const&, MovunaOpenContext const&) = default;
};

// The answer for a path that names no existing library database file.
[[nodiscard]] MovunaOpenContext invalid_open_context();

// What the inspection learnt about the file before deciding how to suggest opening it.
struct OpenContextFacts
{
    bool recovered_from_last_good = false;
    std::string recovery_path;
    bool is_v21_candidate = false;
    bool is_inside_known_repository = false;
    std::uint64_t total_count = 0;
    std::uint64_t linked_video_count = 0;
    std::uint64_t missing_video_count = 0;
};

struct OpenSuggestion
{
    std::string suggested_mode;
    std::string message;
    friend bool operator==(OpenSuggestion const&, OpenSuggestion const&) = default;
};

// First rule that applies: last-good recovery, v2.1 candidate, then "repository" when nothing is
// missing or the file belongs to a known library, else "standaloneNeedsChoice".
[[nodiscard]] OpenSuggestion suggest_open_mode(OpenContextFacts const& facts);

// The file belongs to a library the application knows: the open library's root is `folder` or its
// database file is `path`; `folder_is_standard_root`; or a recent entry has that root or that file.
// Paths compare by their compare forms (path_mapper::normalize_compare_text).
[[nodiscard]] bool is_inside_known_repository(std::optional<ActiveLibrary> const& active,
                                              std::vector<RecentRepository> const& recent,
                                              std::string_view folder,
                                              std::string_view path,
                                              bool folder_is_standard_root);

// The package's name unless blank; else the file name without its extension; else "Movuna文件".
[[nodiscard]] std::string open_context_database_name(std::string_view package_database_name,
                                                     std::optional<std::string> const& file_stem);

} // namespace state

template <>
struct json::RecordTraits<state::UserDataRootPointer>
{
    using R = state::UserDataRootPointer;
    static constexpr std::string_view name = "UserDataRootPointer";
    static constexpr bool sequence_form = true;
    static constexpr auto fields =
        std::make_tuple(json::field("userDataRootPath", &R::user_data_root_path, json::Presence::Required));
};

template <>
struct json::RecordTraits<state::MovunaSelectionExportOptions>
{
    using R = state::MovunaSelectionExportOptions;
    static constexpr std::string_view name = "MovunaSelectionExportOptions";
    static constexpr bool sequence_form = true;
    static constexpr auto fields =
        std::make_tuple(json::field("includeSpeechTranscripts", &R::include_speech_transcripts),
                        json::field("includeOcrTranscripts", &R::include_ocr_transcripts),
                        json::field("includeCreativeTranscripts", &R::include_creative_transcripts),
                        json::field("coverMode", &R::cover_mode),
                        json::field("firstFrameMode", &R::first_frame_mode),
                        json::field("includeTaskCenterHistory", &R::include_task_center_history));
};

template <>
struct json::RecordTraits<state::MovunaFileCandidate>
{
    using R = state::MovunaFileCandidate;
    static constexpr std::string_view name = "MovunaFileCandidate";
    static constexpr auto fields = std::make_tuple(json::field("path", &R::path),
                                                   json::field("fileName", &R::file_name),
                                                   json::field("modifiedTime", &R::modified_time),
                                                   json::field("videoCount", &R::video_count));
};

template <>
struct json::RecordTraits<state::ToolStatusSnapshot>
{
    using R = state::ToolStatusSnapshot;
    static constexpr std::string_view name = "ToolStatusSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("name", &R::name),
                                                   json::field("statusText", &R::status_text),
                                                   json::field("versionText", &R::version_text),
                                                   json::field("sourceText", &R::source_text),
                                                   json::field("pathText", &R::path_text),
                                                   json::field("detailText", &R::detail_text),
                                                   json::field("canAutoRepair", &R::can_auto_repair),
                                                   json::field("outdated", &R::outdated),
                                                   json::field("warnings", &R::warnings));
};

template <>
struct json::RecordTraits<state::CreatorHomepageCandidateSnapshot>
{
    using R = state::CreatorHomepageCandidateSnapshot;
    static constexpr std::string_view name = "CreatorHomepageCandidateSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("id", &R::id),
                                                   json::field("title", &R::title),
                                                   json::field("publishTime", &R::publish_time),
                                                   json::field("link", &R::link),
                                                   json::field("alreadyExists", &R::already_exists),
                                                   json::field("downloadable", &R::downloadable));
};

template <>
struct json::RecordTraits<state::MovunaOpenContext>
{
    using R = state::MovunaOpenContext;
    static constexpr std::string_view name = "MovunaOpenContext";
    static constexpr auto fields =
        std::make_tuple(json::field("path", &R::path),
                        json::field("fileName", &R::file_name),
                        json::field("rootPath", &R::root_path),
                        json::field("isDatabaseFile", &R::is_database_file),
                        json::field("isInsideKnownRepository", &R::is_inside_known_repository),
                        json::field("totalCount", &R::total_count),
                        json::field("linkedVideoCount", &R::linked_video_count),
                        json::field("missingVideoCount", &R::missing_video_count),
                        json::field("databaseName", &R::database_name),
                        json::field("suggestedMode", &R::suggested_mode),
                        json::field("message", &R::message),
                        json::field("recoveredFromLastGood", &R::recovered_from_last_good),
                        json::field("recoveryPath", &R::recovery_path));
};
