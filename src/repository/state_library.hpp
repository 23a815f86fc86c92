#pragma once

// The open library's file as the application state sees it: the state side of saving the library (the
// LibrarySaveSubject over AppState), the path of the open file (update, repair when it went missing,
// automatic renaming applied to the state), and the services of the library-records subsystem that a
// save calls (path normalisation, transcript storage, document sidecars, the all-transcripts file).
//
// The recent-list merge is state::merge_recent_repositories (state/recent_libraries.hpp).
//
// Threading: every function runs on the caller's thread while the caller holds the state lock; no lock
// of its own (the atomic write takes its revision lock). Services are called on the same thread.
// Errors: refusals and failures are complete sentences (library_save's, the writer's, a service's);
// path updates and repairs never fail (a problem is logged and shown in `statusText`).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "repository/export.hpp"
#include "repository/library_save.hpp"
#include "repository/record_prints.hpp"
#include "state/app_state.hpp"


namespace repository::transcript
{
class StorageMemo;
}

namespace repository::relink
{
class NormalisationMemo;
}

namespace repository::all_transcripts
{
class SummaryMemo;
}

namespace repository::state_library
{

inline constexpr std::string_view SeveralFilesStatusText =
    "当前 Movuna 文件已丢失，视频库内存在多个 Movuna 文件，请重新选择要打开的文件。";

// What a library save needs of the library-records subsystem. Unset members take the stated defaults;
// tests replace them to count calls or to fail on purpose.
struct LibraryServices
{
    // Stored paths of every record against the root. Default: relink::normalize_repository_paths, through
    // normalisation_memo when there is one.
    std::function<void(state::AppState&, std::filesystem::path const& root)> normalize_repository_paths;
    // Transcript storage to the current layout. Default: transcript::migrate_dual_transcript_storage.
    std::function<Result<void>(state::AppState&)> migrate_dual_transcript_storage;
    // Writes the transcript files and per-record document sidecars. Default:
    // transcript::persist_working_library_document_sidecars. The working file leaves the texts and
    // document bodies out only after this succeeded in the same save.
    std::function<Result<void>(state::AppState&, std::filesystem::path const& root)> persist_document_sidecars;
    // Refreshes the all-transcripts file. Default: all_transcripts::refresh_all_transcripts_summary.
    std::function<Result<void>(state::AppState&, std::filesystem::path const& root)> refresh_all_transcripts_summary;
    // Whether a record's transcript layout is one the program understands. Default:
    // rich_text::transcript_rich_html_normalization_is_supported.
    std::function<bool(state::TextMap const&, json::Object const&)> rich_html_supported;
    state::Clock const* clock = &state::system_clock();
    // While it answers true, a save leaves the transcript layout as it is: no migration, no transcript
    // or document file written, and the texts kept in the library file, so that nothing is lost. The
    // storage job (storage_job.hpp) holds it while it writes those files itself. None: never held.
    std::function<bool()> layout_switch_held;
    // Record texts kept between saves of the open library (export_::RecordTexts), so that a save writes
    // only the records that changed; none: every save writes every record. The state store's services
    // hold one.
    std::shared_ptr<export_::RecordTexts> record_texts;
    // What the default migration and sidecar pass learnt in earlier saves (transcript::StorageMemo), so
    // that they redo only the records that changed; none: every save works through every record. The
    // state store's services hold one.
    std::shared_ptr<transcript::StorageMemo> storage_memo;
    // What path normalisation learnt in earlier saves (relink::NormalisationMemo), so that a save
    // re-examines only what changed; none: every save examines everything. The state store's services
    // hold one.
    std::shared_ptr<relink::NormalisationMemo> normalisation_memo;
    // What the all-transcripts refresh wrote last (all_transcripts::SummaryMemo), so that a save whose
    // summary would be the same writes it no more; none: every save rebuilds and writes it. The state
    // store's services hold one.
    std::shared_ptr<all_transcripts::SummaryMemo> summary_memo;
};

// The settings' activeRepositoryDatabasePath and the open library's databasePath become `path` (as
// text, invalid UTF-8 replaced); the open library goes first in the recent list.
void update_active_database_path(state::AppState& state,
                                 std::filesystem::path const& path,
                                 state::Clock const& clock = state::system_clock());

// Renames the open file to its automatic name when naming follows it, and applies the outcome: the new
// path, or paused naming with a warning in the runtime log.
void auto_rename_active_database_if_needed(state::AppState& state,
                                           std::string_view reason,
                                           state::Clock const& clock = state::system_clock());

// The open library's file is missing: with exactly one library file in its root, and only when that
// file cannot lose another library's records (it holds a record or task of the open library, or none
// at all; never a v2.1 candidate), the library now names that file; with several, automatic naming pauses and the state says so. An existing
// file only has its naming state refreshed (switches kept).
void repair_active_database_path_if_needed(state::AppState& state, state::Clock const& clock = state::system_clock());

// Path normalisation as a save runs it: the service put in its place, else the memo (which leaves
// `prints` holding the records' prints for the passes after it), else the plain pass.
void normalize_repository_paths(state::AppState& state,
                                std::filesystem::path const& root,
                                LibraryServices const& services,
                                RecordPrints* prints = nullptr);

// LibrarySaveSubject over one AppState (which it changes in place).
class AppStateSaveSubject final : public library_save::LibrarySaveSubject
{
  public:
    AppStateSaveSubject(state::AppState& state, LibraryServices const& services);

    [[nodiscard]] std::optional<library_save::ActiveLibrary> active_library() const override;
    [[nodiscard]] bool is_background_library_mutation_blocked() const override;
    void set_active_library_status_text(std::string text) override;
    void set_status_text(std::string text) override;
    void push_runtime_log(std::string_view category,
                          std::string_view level,
                          std::string_view title,
                          std::string message) override;
    void repair_active_database_path_if_needed() override;
    void auto_rename_active_database_if_needed(std::string_view reason) override;
    void normalize_repository_paths(std::filesystem::path const& root) override;
    [[nodiscard]] Result<void> migrate_dual_transcript_storage() override;
    [[nodiscard]] Result<void> persist_working_library_document_sidecars(std::filesystem::path const& root) override;
    [[nodiscard]] Result<void> refresh_all_transcripts_summary(std::filesystem::path const& root) override;
    [[nodiscard]] Result<PiecedText> library_database_text() const override;
    [[nodiscard]] std::optional<std::string> library_database_text_digest() const override;
    [[nodiscard]] std::function<void(std::filesystem::path const&)> library_database_text_written() const override;

  private:
    state::AppState& state_;           // the caller's, under the caller's state lock
    LibraryServices const& services_; // outlives the subject
    bool sidecars_written_ = false;   // set by a successful sidecar write of this save
    RecordPrints prints_;             // of the state's records, handed from pass to pass in this save
    // This save's own library text among the kept texts' (the storage job makes others meanwhile).
    mutable export_::KeptTextMark made_;
    std::optional<bool> layout_held_; // services_.layout_switch_held as this save found it

    [[nodiscard]] bool layout_held();
};

// save_active_library / save_active_library_before_switch over the state (the file's write left in
// `deferred` when given, as library_save::save_active_library leaves it).
[[nodiscard]] Result<void> save_active_library(state::AppState& state,
                                               LibraryServices const& services = {},
                                               library_save::LibraryWrite* deferred = nullptr);

// The gate of user commands over the state: "{action}不可用：…" unless an editable library is open and
// present (library_save::guard_editable_repository).
[[nodiscard]] Result<void> guard_editable(state::AppState const& state, std::string_view action);
[[nodiscard]] Result<void> save_active_library_before_switch(state::AppState& state,
                                                             LibraryServices const& services = {});

} // namespace repository::state_library

// These functions under the names the rest of the subsystem knows them by.
namespace repository::database
{
using repository::state_library::update_active_database_path;
using repository::state_library::auto_rename_active_database_if_needed;
} // namespace repository::database

// These functions under the names the rest of the subsystem knows them by.
namespace repository::relink
{
using repository::state_library::repair_active_database_path_if_needed;
} // namespace repository::relink

// These functions under the names the rest of the subsystem knows them by.
namespace repository
{
using repository::state_library::save_active_library;
using repository::state_library::save_active_library_before_switch;
} // namespace repository
