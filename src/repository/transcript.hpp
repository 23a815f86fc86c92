#pragma once

// Where a record's long texts live on disk. The speech transcript and the OCR text are plain-text files
// (next to the video in the library's material folder "视频下载与文稿", or "{id}.{kind}.txt" in the
// documents folder ".movuna-documents" inside it), and the record's document content keys (rich HTML,
// AI backups, creative documents, the OCR text key) go into one JSON sidecar "{id}.json" in the documents
// folder. Each save writes only what changed (SHA-256 hash keys on the record); opening a library reads
// them back.
//
// Safety rules that go beyond the stored paths:
// - A recorded text path is resolved (".." and symbolic links) and used for writing only when it lies
//   inside the library's material folder; otherwise the text goes to the path the rules choose.
// - Two records never share a text file within one save: when the chosen file is already taken by another
//   record, the text goes to "{id}.speech.txt" / "{id}.ocr.txt" in the documents folder.
//
// Threading: callers hold the state lock; file writes go through the atomic-write routine.
// Errors: persisting stops at the first failing record with the sentences below (records handled before
// keep their changes); hydration never fails and leaves a record as it was when a file cannot be used.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "json/record.hpp"
#include "json/record_fingerprint.hpp"
#include "repository/record_prints.hpp"
#include "state/app_state.hpp"
#include "state/task_record.hpp"
#include "state/video_record.hpp"

namespace repository::transcript
{

inline constexpr std::string_view DocumentsFolderName = ".movuna-documents";
inline constexpr std::string_view SpeechLabel = "语音文稿";
inline constexpr std::string_view OcrLabel = "OCR 文稿";
inline constexpr std::uint64_t MaxDocumentSidecarBytes = 64ULL * 1024 * 1024;

// Sidecar name suffixes of older versions, also as they read after their UTF-8 bytes were wrongly
// decoded as GBK/GB18030 (files whose names went through that decoding still match).
inline constexpr std::string_view LegacyTranscriptSuffix = "-转写";
inline constexpr std::string_view MisdecodedTranscriptSuffix = "-杞\uE100啓";
inline constexpr std::string_view LegacyCoverSuffix = "-封面";
inline constexpr std::string_view MisdecodedCoverSuffix = "-灏侀潰";
inline constexpr std::string_view LegacyFirstFrameSuffix = "-首帧";
inline constexpr std::string_view MisdecodedFirstFrameSuffix = "-棣栧抚";

enum class TextKind : unsigned char
{
    Speech,
    Ocr,
};

// The per-record document sidecar "{id}.json".
struct WorkingDocumentSidecar
{
    std::uint32_t schema_version = 0;
    std::string video_id;
    std::string updated_at;
    std::map<std::string, std::string, std::less<>> custom_field_values;
    json::Object extra_fields;

    friend bool operator==(WorkingDocumentSidecar const&, WorkingDocumentSidecar const&) = default;
};

// Path rules. {stem} is the video's name without its last extension, "video" when that is not UTF-8.
[[nodiscard]] std::filesystem::path ocr_sidecar_path(std::filesystem::path const& video);
[[nodiscard]] std::filesystem::path legacy_transcript_sidecar_path(std::filesystem::path const& video);
[[nodiscard]] std::filesystem::path preferred_transcript_sidecar_path(std::filesystem::path const& root,
                                                                      std::filesystem::path const& video);
[[nodiscard]] std::filesystem::path preferred_ocr_sidecar_path(std::filesystem::path const& root,
                                                               std::filesystem::path const& video);
[[nodiscard]] std::filesystem::path preferred_subtitle_sidecar_path(std::filesystem::path const& root,
                                                                    std::filesystem::path const& video);
[[nodiscard]] std::filesystem::path working_document_sidecar_dir(std::filesystem::path const& root);
[[nodiscard]] std::filesystem::path working_document_sidecar_path(std::filesystem::path const& root,
                                                                  uuid::Uuid const& id);

// The file a save writes the text of `kind` to: the recorded path when it resolves inside the material
// folder; else the preferred sidecar of a video inside the root; else "{id}.{kind}.txt" in the documents
// folder.
[[nodiscard]] std::filesystem::path preferred_working_text_path(std::filesystem::path const& root,
                                                                state::VideoItem const& record,
                                                                std::optional<std::string_view> recorded,
                                                                TextKind kind);

// True when `path`, resolved (".." and symbolic links of its existing part), lies inside `folder`
// (resolved the same way).
[[nodiscard]] bool resolves_inside(std::filesystem::path const& folder, std::filesystem::path const& path);

// Lower-case hexadecimal SHA-256 of the text's bytes.
[[nodiscard]] std::string working_content_sha256(std::string_view text);
// SHA-256 of the compact JSON of [customFieldValues, extraFields].
[[nodiscard]] Result<std::string> working_document_sha256(WorkingDocumentSidecar const& sidecar);
// The pretty file text of a sidecar.
[[nodiscard]] std::string working_document_sidecar_text(WorkingDocumentSidecar const& sidecar);

// True for the keys that live only in the document sidecar.
[[nodiscard]] bool is_known_document_content_field(std::string_view key);

// Writes `text` unless the file already holds it, then reads it back. Failures:
// "保存{label}外链文件失败（{path}）：{error}", "回读{label}外链文件失败（{path}）：{error}",
// "{label}外链文件回读校验失败：{path}". The write stays inside the library `root`
// (fs_utils::library_write_text).
[[nodiscard]] Result<void> verified_write_working_text(std::filesystem::path const& root,
                                                       std::filesystem::path const& path,
                                                       std::string_view text,
                                                       std::string_view label);

// What the migration and the sidecar pass learnt about each record in earlier saves of one open
// library, so that a save redoes only the records that changed. A record is passed over only when the
// pass left it exactly as it found it last time (a fixpoint), it still has that value (its 64-bit
// fingerprint, json/record_fingerprint.hpp, with a seed of this memo's own), everything the pass took
// from the other records is as it was, and every file fact the pass read then (whether a file exists,
// is a regular file, what a folder resolves to) still holds, checked again in this save. Records whose
// pass read a file's content or wrote a file are never passed over the next time.
//
// The open library's save services hold one (state_library::LibraryServices); its own lock serialises
// the passes that use it.
class StorageMemo
{
  public:
    // Long lists are fingerprinted on a few threads, each with at least this many records or tasks.
    static constexpr std::size_t DefaultRecordsPerThread = 640;
    // `seed`: of its fingerprints; the passes take the save's record prints made under the same seed
    // (RecordPrints) instead of printing every record again.
    explicit StorageMemo(std::size_t records_per_thread = DefaultRecordsPerThread,
                         std::uint64_t seed = json::random_seed());
    ~StorageMemo();
    StorageMemo(StorageMemo const&) = delete;
    StorageMemo& operator=(StorageMemo const&) = delete;

    // Records and tasks the last migration and the last sidecar pass worked through (not passed over).
    [[nodiscard]] std::size_t last_migrated() const noexcept;
    [[nodiscard]] std::size_t last_persisted() const noexcept;
    // Whether the last migration claimed every record's files again (its layout not made from the last).
    [[nodiscard]] bool last_claimed_all() const noexcept;

    struct Kept;
    [[nodiscard]] Kept& kept() noexcept { return *kept_; }

  private:
    std::unique_ptr<Kept> kept_;
};

// Writes the texts and document sidecars of every record whose transcript layout is understood. With a
// memo, records unchanged since an earlier pass with it are passed over (the result is the same).
// `prints`: the save's prints of `videos`, used under the memo's seed and left describing the records
// as the pass leaves them (or nothing known).
[[nodiscard]] Result<void> persist_working_library_document_sidecars(state::VideoList& videos,
                                                                     std::filesystem::path const& root,
                                                                     StorageMemo* memo = nullptr,
                                                                     RecordPrints* prints = nullptr);

// Reads texts and document sidecars back into records whose texts are blank.
void hydrate_video_document_sidecars(state::VideoList& videos,
                                     std::filesystem::path const& root);

// Every file hydrating this record may look at (a superset is fine, nothing may be missing): with the
// record unchanged and these files unchanged, hydration does the same again.
[[nodiscard]] std::vector<std::filesystem::path> hydration_sources(state::VideoItem const& record,
                                                                   std::filesystem::path const& root);

// ---------------------------------------------------------------------------------------------------
// Transcript storage migration: records of the two older layouts (no schema, "dualPlainTextV1") move to
// "markdownTripleV2": HTML copies become Markdown, the texts go to "{stem}.txt" / "{stem}.ocr.txt" beside
// the video, older OCR path keys are dropped. Records of an unknown layout or source are never touched.
//
// Beyond the stored paths: a migration writes or deletes a file only when it resolves inside the
// library's material folder (a text whose file would lie elsewhere stays in the record, and the sidecar
// pass stores it); and within one pass a file beside a video that another record already holds (two
// videos "a.mp4" and "a.mov" beside one "a.txt") is not shared: the record uses "{id}.speech.txt" /
// "{id}.ocr.txt" in the documents folder instead.

inline constexpr std::string_view CurrentStorageSchema = "markdownTripleV2";
inline constexpr std::string_view DualPlainTextSchema = "dualPlainTextV1";
inline constexpr std::string_view MigrationSpeechLabel = "语音文稿";
inline constexpr std::string_view MigrationOcrLabel = " OCR 文稿";

// The working copy a migration reads and changes.
struct TranscriptStorageMigrationRecord
{
    std::optional<std::string> video_path;
    std::optional<std::string> transcript_text;
    std::optional<std::string> ocr_text;
    std::optional<std::string> transcript_path;
    std::optional<std::string> ocr_transcript_path;
    std::optional<std::string> transcript_source;
    std::map<std::string, std::string, std::less<>> custom_field_values;
    json::Object extra_fields;

    friend bool operator==(TranscriptStorageMigrationRecord const&,
                           TranscriptStorageMigrationRecord const&) = default;
};

[[nodiscard]] TranscriptStorageMigrationRecord video_migration_record(state::VideoItem const& video);
[[nodiscard]] TranscriptStorageMigrationRecord task_migration_record(state::DownloadTaskSnapshot const& task);

[[nodiscard]] bool supported_transcript_source(std::string_view source);

// `custom_field_values` first (a blank value there gives nothing), else a non-blank string of
// `extra_fields`; untrimmed.
[[nodiscard]] std::optional<std::string> migration_field(TranscriptStorageMigrationRecord const& record,
                                                         std::string_view key);
[[nodiscard]] std::filesystem::path resolve_migration_path(std::filesystem::path const& root,
                                                           std::string_view text);
// The trimmed text; empty when the file cannot be read as UTF-8.
[[nodiscard]] std::string read_migration_text(std::filesystem::path const& path);
// Writes unless the file already holds the trimmed text; true when written. Failure:
// "迁移{label}失败（{path}）：{error}". The write stays inside the library `root`.
[[nodiscard]] Result<bool> write_migration_sidecar(std::filesystem::path const& root,
                                                   std::filesystem::path const& path,
                                                   std::string_view text,
                                                   std::string_view label);

[[nodiscard]] bool transcript_record_is_migratable(TranscriptStorageMigrationRecord const& record);

// Which record holds which file beside a video within one migration pass.
class MigrationClaims
{
  public:
    // True when the file is free or already `owner`'s; `owner` then holds it.
    [[nodiscard]] bool take(std::filesystem::path const& path, std::string_view owner);
    // The same by the file's key (key_of), made beforehand.
    [[nodiscard]] bool take_key(std::string key, std::string_view owner);
    [[nodiscard]] static std::string key_of(std::filesystem::path const& path);
    void reserve(std::size_t files) { owners_.reserve(files); }
    [[nodiscard]] bool holds(std::string const& key) const { return owners_.contains(key); }
    [[nodiscard]] bool held_by(std::string const& key, std::string_view owner) const
    {
        auto const it = owners_.find(key);
        return it != owners_.end() && it->second == owner;
    }
    // From now on, the key of every file newly taken is added to `log` (none: not noted). While keys
    // are noted (takes to be undone), a refused take is not kept as one either.
    void note_added(std::vector<std::string>* log) { added_ = log; }
    // Frees those files again.
    void forget(std::vector<std::string> const& keys);
    // Frees every file held by one of `owners`, unless one of those files was refused to another taker
    // (who would hold it had the owner never been there): false then, and nothing is freed.
    [[nodiscard]] bool release_owners(std::unordered_set<std::string> const& owners);

  private:
    std::unordered_map<std::string, std::string> owners_;
    // Keys whose take by another owner was refused while they were held (outside noting).
    std::unordered_set<std::string> refused_;
    std::vector<std::string>* added_ = nullptr;
};

// Migrates one record in place; true when a file or the record changed. With `claims`, `owner` (the
// record's id) names the record for the sharing rule above.
[[nodiscard]] Result<bool> migrate_transcript_record(std::filesystem::path const& root,
                                                     TranscriptStorageMigrationRecord& record,
                                                     MigrationClaims* claims = nullptr,
                                                     std::string_view owner = {});

// Every record and task of the open, writable library; the number changed. Stops at the first write
// failure (records before it keep their changes in memory).
// With a memo, records and tasks unchanged since an earlier pass with it are passed over (the result is
// the same).
// `prints` as for the sidecar pass, of the state's records and tasks.
[[nodiscard]] Result<std::uint64_t> migrate_dual_transcript_storage(state::AppState& state,
                                                                   StorageMemo* memo = nullptr,
                                                                   RecordPrints* prints = nullptr);

// What the migration copies from each record into its tasks (step 3 of the pass), alone: for a state whose
// records were changed after the pass copied them (by the sidecar pass), the tasks as the next pass
// leaves them. Tasks it leaves as they were are not reached for writing. The number of tasks changed.
std::size_t mirror_records_into_tasks(state::AppState& state);

// Read-only views: blank texts filled from their HTML copies in memory; no file, no key changed. The
// number of texts filled.
[[nodiscard]] std::uint64_t project_legacy_transcripts_for_read_only_view(state::AppState& state);

} // namespace repository::transcript

template <>
struct json::RecordTraits<repository::transcript::WorkingDocumentSidecar>
{
    using T = repository::transcript::WorkingDocumentSidecar;
    static constexpr std::string_view name = "WorkingDocumentSidecar";
    static constexpr auto fields = std::make_tuple(json::field("schemaVersion", &T::schema_version),
                                                   json::field("videoId", &T::video_id),
                                                   json::field("updatedAt", &T::updated_at),
                                                   json::field("customFieldValues", &T::custom_field_values),
                                                   json::field("extraFields", &T::extra_fields));
};
