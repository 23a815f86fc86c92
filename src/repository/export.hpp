#pragma once

// What leaves the application's private state for a library file or an export:
// - the export text sanitiser (export_redaction.cpp): removes secrets from free text (library files,
//   exported notes, and, after link shortening, every log line and error);
// - preparing library contents for writing: private, machine-bound data cleared from a state copy,
//   stored paths inside the library made relative to its root, values under secret-like keys emptied
//   and free texts sanitised in the written tree, and the set of hidden keys that hold document bodies
//   (export_scrub.cpp);
// - the working writer of the library file (`library_database_text`, export.cpp), which saving the open
//   library calls and stores through the atomic write.
//
// Stage one rewrites each web link at its own place so that the values of secret-looking query
// parameters become "[REDACTED]" (form-encoded inside the link); stage two replaces the value after
// each of 21 key markers ("token=", "authorization:", ...) anywhere in the text by "[REDACTED]".
//
// The namespace is `export_` because `export` is a C++ keyword; the module is still "export".
//
// Threading: pure functions on values the caller owns; any thread (the working writer's caller holds the
// state lock because the state is shared). The working writer with kept texts looks a large library's
// records up on up to four short-lived threads of its own, all joined before it returns.
// Errors: the sanitiser and the scrubs never fail (a link that does not parse is left to stage two);
// the working writer refuses with the sentences below; nothing touches the disk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/pieced_text.hpp"
#include "base/result.hpp"
#include "json/record_fingerprint.hpp"
#include "repository/record_prints.hpp"
#include "state/library_database.hpp"

namespace repository::export_
{

inline constexpr std::string_view RedactedMarker = "[REDACTED]";

[[nodiscard]] std::string sanitize_export_text(std::string_view text);

inline constexpr std::string_view V21CandidateSaveRefusedText =
    ".mvlb v2.1 candidate 当前仅支持独立只读查看；为避免未知字段丢失，已拒绝保存或另存。";
inline constexpr std::string_view NoOpenLibraryText = "当前没有打开的视频库";

// A library mapped from a v2.1 candidate file: format version 2 and "__v21CandidateReadOnly": true.
[[nodiscard]] bool is_v21_candidate_state(state::AppState const& state);

// Settings paths, tool paths, recent lists and the runtime log cleared; task messages sanitised.
void scrub_export_private_state(state::AppState& state);

// The text to store for one stored path: web, file ("://") and data links unchanged; a local path
// inside `root` relative to it; any other relative path trimmed with "\\" turned into "/".
[[nodiscard]] std::string package_local_locator(std::filesystem::path const& root, std::string_view value);

// The hidden path keys of one record's two maps through package_local_locator (texts only).
void normalize_known_package_path_fields(std::filesystem::path const& root,
                                         state::TextMap& custom_field_values,
                                         json::Object& extra_fields);

// Metadata paths and recent list emptied; every path field of records and tasks made package-local.
void prepare_library_package_paths(state::LibraryDatabase& database, std::filesystem::path const& root);

// The hidden keys that hold document bodies (transcript rich HTML, OCR text, creative documents and
// their backups), which the per-record document sidecar keeps instead of the working file.
[[nodiscard]] bool is_known_document_content_field(std::string_view key);

// Values under secret-like keys emptied (same JSON kind), free texts under link/message keys sanitised.
void scrub_sensitive_json_value(json::Value& value);
// The above, then log lists emptied and message texts sanitised.
void scrub_export_sensitive_json_value(json::Value& value);

// The package as a key-sorted tree, export-scrubbed, two-space pretty, no final newline.
[[nodiscard]] Result<std::string> sanitized_export_package_text(state::MacDatabasePackage const& package);

// Each record's and task's text as an earlier working text wrote it, keyed by the record's id and a
// fingerprint of its value (json/record_fingerprint.hpp), so that the next working text writes only the
// records that changed and copies the kept text of the others. A record's text depends on nothing but
// the record, the library root, whether bodies are dropped and the layout test, which must be a plain
// function for texts to be kept (the texts start over when any of these changes). It keeps no copy of
// any record: one text per record, and what the last text did not use is let go.
//
// It also knows the digest of the last working text it made (SHA-256 over the text between the records
// and each record text's own SHA-256), which tells an unchanged text without keeping the text itself.
//
// The open library's save services hold one (state_library::LibraryServices); its own lock serialises
// the texts that use it.
class RecordTexts
{
  public:
    // Large libraries look their records up on a few threads, one per this many records (tests pass a
    // small number to have threads at a few records).
    static constexpr std::size_t DefaultRecordsPerThread = 1'024;
    // `seed`: of the records' fingerprints; a save that hands prints under the same seed
    // (WorkingTextOptions::record_prints) spares printing every record again.
    explicit RecordTexts(std::size_t records_per_thread = DefaultRecordsPerThread,
                         std::uint64_t seed = json::random_seed());
    ~RecordTexts();
    RecordTexts(RecordTexts const&) = delete;
    RecordTexts& operator=(RecordTexts const&) = delete;

    // Records and tasks the last working text wrote afresh.
    [[nodiscard]] std::size_t last_rendered() const noexcept;
    // The digest of the last working text made with these texts; nothing before one succeeded.
    [[nodiscard]] std::optional<std::string> last_digest() const;
    // The number of the last working text made (0: none yet).
    [[nodiscard]] std::uint64_t last_text() const;
    // Working text `text` is what `file` holds now (written, or found there unchanged): when it is still
    // the last one made with these texts and the file is a regular one of its size, the file is held open
    // and the texts let their copies go; the next working text reads each unchanged record's text back
    // from the held file (checked against a hash of its bytes, written anew when someone changed them).
    // Any thread; takes the texts' lock.
    void written(std::uint64_t text, std::filesystem::path const& file);
    // Kept texts held in memory (the others lie in the held file).
    [[nodiscard]] std::size_t texts_in_memory() const;

    struct Kept;
    [[nodiscard]] Kept& kept() noexcept { return *kept_; }

  private:
    std::unique_ptr<Kept> kept_;
};

// The number and digest of a working text made with kept texts, taken as it was made: a text made
// on another thread before this one is written has its own (none made so: both left empty).
struct KeptTextMark
{
    std::uint64_t text = 0;
    std::optional<std::string> digest;
};

struct WorkingTextOptions
{
    // Drop document bodies from records whose layout rich_html_supported accepts. Only a caller that
    // has just written the per-record document sidecars may set it: otherwise the bodies would exist
    // nowhere after the save.
    bool drop_document_bodies = false;
    std::function<bool(state::TextMap const&, json::Object const&)> rich_html_supported;
    state::Clock const* clock = &state::system_clock();
    // Texts kept from earlier working texts of the same library (library_database_text_in_place only);
    // none: every record is written.
    RecordTexts* record_texts = nullptr;
    // The state's record prints as the save's passes left them (used when under the kept texts' seed).
    repository::RecordPrints const* record_prints = nullptr;
    // Filled with the mark of the text made with `record_texts`, when set.
    KeptTextMark* made = nullptr;
};

// The text of the working library file ("workingLibrary" package), or V21CandidateSaveRefusedText /
// NoOpenLibraryText. Does not change the state.
[[nodiscard]] Result<std::string> library_database_text(state::AppState const& state,
                                                        WorkingTextOptions const& options = {});

// The same text without copying what it leaves out: the document bodies it drops and the runtime log
// are set aside from `state` while the copy is made and put back before it returns, so `state` ends
// as it began.
[[nodiscard]] Result<std::string> library_database_text_in_place(state::AppState& state,
                                                                 WorkingTextOptions const& options = {});
// The same text in pieces: with kept record texts, those texts are its pieces, shared, not copied.
[[nodiscard]] Result<PiecedText> library_database_pieces_in_place(state::AppState& state,
                                                                 WorkingTextOptions const& options = {});

} // namespace repository::export_
