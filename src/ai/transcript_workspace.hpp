#pragma once

// A record's creative documents (up to five named Markdown texts) and the writing of AI results into
// them. The documents have no fields of their own: they live as hidden "__" keys of the record's
// `customFieldValues`, next to the assistant's comparison layout and the bookkeeping of the last applied
// AI result (its backup, index and SHA-256). This module owns that key contract:
//
// - `save_transcript_workspace` writes the complete set of documents of one record (renumbering on a
//   deletion, keeping the earlier text of a changed document as its format backup);
// - `apply_ai_transcript_candidate` writes an AI result into one document only when every text it was
//   made from (the sources, the source text the service answered, the target) still hashes to what the
//   page saw, and keeps a one-step undo backup; `undo_ai_transcript_application` puts that back;
// - after each change the record's workspace keys are copied to the task records that belong to it.
//
// Each command is all or nothing: the change is made on a copy of the state, the library file and
// state.json are saved, and a failed save puts the record's document sidecar and both files back.
//
// Threading: command threads. The three commands take the state lock for their whole run (the caller
// must not hold it); the other functions are pure or need the caller to hold it.
// Errors: complete Chinese sentences, listed with each step; every refusal writes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commands/record_edit.hpp"
#include "json/record.hpp"
#include "repository/relink_keys.hpp"
#include "state/app_state.hpp"

namespace transcript_workspace
{

inline constexpr std::size_t MaxDocuments = 5;
inline constexpr std::size_t MaxNameCharacters = 30;
inline constexpr std::size_t MaxSourceReferences = 8;

inline constexpr std::string_view CountKey = hidden_keys::CreativeTranscriptCount;
inline constexpr std::string_view SelectedIndexKey = hidden_keys::SelectedCreativeTranscriptIndex;
inline constexpr std::string_view ComparisonOrderKey = hidden_keys::AiTranscriptComparisonOrder;
inline constexpr std::string_view HiddenDocumentsKey = hidden_keys::AiTranscriptHiddenSystemDocuments;
inline constexpr std::string_view LastAppliedIndexKey = hidden_keys::AiTranscriptLastAppliedIndex;
inline constexpr std::string_view AppliedSha256Key = hidden_keys::AiTranscriptAppliedSha256;
inline constexpr std::string_view TranscriptSourceKey = hidden_keys::TranscriptSource;
inline constexpr std::string_view StorageSchemaKey = hidden_keys::TranscriptStorageSchema;
inline constexpr std::string_view OcrSubtitleTextKey = hidden_keys::OcrSubtitleText;
inline constexpr std::string_view CreativeSource = "creative";
inline constexpr std::string_view StorageSchema = "markdownTripleV2";

struct CreativeTranscriptDraft
{
    std::uint64_t index = 0;
    std::string name;
    std::string markdown;
};

struct SaveTranscriptWorkspaceRequest
{
    std::string video_id;
    std::vector<CreativeTranscriptDraft> documents;
    std::optional<std::uint64_t> selected_index;
    std::optional<std::uint64_t> deleted_index;
};

struct AiTranscriptApplicationSnapshot
{
    std::uint64_t target_index = 0;
    std::string previous_markdown;
    std::string applied_markdown;
    std::string applied_sha256;
};

struct TranscriptWorkspaceMutationResponse
{
    std::string video_id;
    std::vector<CreativeTranscriptDraft> documents;
    std::optional<std::uint64_t> selected_index;
    std::optional<AiTranscriptApplicationSnapshot> application_snapshot;
};

struct AiTranscriptSourceReference
{
    std::string document_id;
    std::string expected_sha256;
};

struct ApplyAiTranscriptCandidateRequest
{
    std::string video_id;
    std::uint64_t target_index = 0;
    std::string expected_target_sha256;
    std::vector<AiTranscriptSourceReference> source_references;
    std::string source_markdown;
    std::string expected_source_sha256;
    std::string response_source_sha256;
    std::string result_markdown;
};

struct UndoAiTranscriptApplicationRequest
{
    std::string video_id;
    std::uint64_t target_index = 0;
    std::string expected_applied_sha256;
};

using TextMap = decltype(state::VideoItem::custom_field_values);

// ---- the key contract ----

// "__creativeTranscriptMarkdown" for 1, else "__creativeTranscriptMarkdown.{n}".
[[nodiscard]] std::string creative_transcript_text_key(std::uint64_t n);
// "__creativeTranscriptName.{n}".
[[nodiscard]] std::string creative_transcript_name_key(std::uint64_t n);
// "__transcriptFormatBackup.creative.{n}".
[[nodiscard]] std::string format_backup_key(std::uint64_t n);
// "__aiTranscriptApplyBackup" for 1, else "__aiTranscriptApplyBackup.{n}".
[[nodiscard]] std::string ai_transcript_apply_backup_key(std::uint64_t n);
// "文稿一" … "文稿五"; "" outside 1..5.
[[nodiscard]] std::string default_document_name(std::uint64_t n);

// Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes.
[[nodiscard]] std::string markdown_sha256(std::string_view text);
// An optional "+" and ASCII digits only, within 64 bits; anything else is not a number.
[[nodiscard]] std::optional<std::uint64_t> parse_key_number(std::string_view text) noexcept;
// Exactly 64 hexadecimal digits (either case), lowered; nothing otherwise.
[[nodiscard]] std::optional<std::string> well_formed_sha256(std::string_view text);

// The larger of the count key (capped at 5) and the highest n whose text or name key exists.
[[nodiscard]] std::size_t stored_creative_transcript_count(TextMap const& fields);
// The id after document `deleted` was removed, leaving `new_count`; nothing when its document is gone.
[[nodiscard]] std::optional<std::string> adjusted_ai_document_id(std::string_view id,
                                                                 std::uint64_t deleted,
                                                                 std::uint64_t new_count);
// Writes a validated document set into a record's fields (renumbering after a deletion).
void apply_documents_to_fields(TextMap& fields,
                               std::vector<CreativeTranscriptDraft> const& documents,
                               std::optional<std::uint64_t> selected,
                               std::optional<std::uint64_t> deleted);

// Whether `key` belongs to the workspace and is copied to the record's task records.
[[nodiscard]] bool is_workspace_contract_key(std::string_view key) noexcept;
// Replaces the workspace keys of every task (active and deleted) that belongs to the record at
// `position` with the record's own.
void sync_workspace_contract_to_task_histories(state::AppState& state, std::size_t position);

// The record's documents, selection and the given snapshot, or "没有找到文稿视频".
[[nodiscard]] Result<TranscriptWorkspaceMutationResponse>
workspace_response(state::AppState const& state,
                   std::string_view video_id,
                   std::optional<AiTranscriptApplicationSnapshot> snapshot);

// One source document: its label ("语音文稿", a document's name…) and its text as stored.
struct LabelledSource
{
    std::string label;
    std::string text;
};
// One source: its text trimmed. Several: numbered blocks "<movuna_source_{k}>", "来源名称：{label}", a
// blank line, the trimmed text and "</movuna_source_{k}>", joined by a blank line. The page builds the
// same text for the request; the two must match byte for byte.
[[nodiscard]] std::string combined_source_text(std::vector<LabelledSource> const& sources);

// The combined source text rebuilt from the record as it is stored now, or the first refusal.
[[nodiscard]] Result<std::string> rebuild_persisted_ai_source(state::AppState const& state,
                                                              state::VideoItem const& record,
                                                              std::vector<AiTranscriptSourceReference> const& references);

// ---- the commands ----

[[nodiscard]] Result<state::AppState> save_transcript_workspace(commands::record_edit::Host const& host,
                                                                SaveTranscriptWorkspaceRequest const& request);
[[nodiscard]] Result<TranscriptWorkspaceMutationResponse>
apply_ai_transcript_candidate(commands::record_edit::Host const& host, ApplyAiTranscriptCandidateRequest const& request);
[[nodiscard]] Result<TranscriptWorkspaceMutationResponse>
undo_ai_transcript_application(commands::record_edit::Host const& host, UndoAiTranscriptApplicationRequest const& request);

} // namespace transcript_workspace

namespace json
{

template <>
struct RecordTraits<transcript_workspace::CreativeTranscriptDraft>
{
    using R = transcript_workspace::CreativeTranscriptDraft;
    static constexpr std::string_view name = "CreativeTranscriptDraft";
    static constexpr auto fields = std::make_tuple(field("index", &R::index, Presence::Required),
                                                   field("name", &R::name, Presence::Required),
                                                   field("markdown", &R::markdown, Presence::Required));
};

template <>
struct RecordTraits<transcript_workspace::SaveTranscriptWorkspaceRequest>
{
    using R = transcript_workspace::SaveTranscriptWorkspaceRequest;
    static constexpr std::string_view name = "SaveTranscriptWorkspaceRequest";
    static constexpr bool sequence_form = true;
    static constexpr auto fields = std::make_tuple(field("videoId", &R::video_id, Presence::Required),
                                                   field("documents", &R::documents, Presence::Required),
                                                   field("selectedIndex", &R::selected_index),
                                                   field("deletedIndex", &R::deleted_index));
};

template <>
struct RecordTraits<transcript_workspace::AiTranscriptApplicationSnapshot>
{
    using R = transcript_workspace::AiTranscriptApplicationSnapshot;
    static constexpr std::string_view name = "AiTranscriptApplicationSnapshot";
    static constexpr auto fields = std::make_tuple(field("targetIndex", &R::target_index, Presence::Required),
                                                   field("previousMarkdown", &R::previous_markdown, Presence::Required),
                                                   field("appliedMarkdown", &R::applied_markdown, Presence::Required),
                                                   field("appliedSha256", &R::applied_sha256, Presence::Required));
};

template <>
struct RecordTraits<transcript_workspace::TranscriptWorkspaceMutationResponse>
{
    using R = transcript_workspace::TranscriptWorkspaceMutationResponse;
    static constexpr std::string_view name = "TranscriptWorkspaceMutationResponse";
    static constexpr auto fields = std::make_tuple(field("videoId", &R::video_id, Presence::Required),
                                                   field("documents", &R::documents, Presence::Required),
                                                   field("selectedIndex", &R::selected_index, Presence::Required),
                                                   field("applicationSnapshot", &R::application_snapshot, Presence::Required));
};

template <>
struct RecordTraits<transcript_workspace::AiTranscriptSourceReference>
{
    using R = transcript_workspace::AiTranscriptSourceReference;
    static constexpr std::string_view name = "AiTranscriptSourceReference";
    static constexpr auto fields = std::make_tuple(field("documentId", &R::document_id, Presence::Required),
                                                   field("expectedSha256", &R::expected_sha256, Presence::Required));
};

template <>
struct RecordTraits<transcript_workspace::ApplyAiTranscriptCandidateRequest>
{
    using R = transcript_workspace::ApplyAiTranscriptCandidateRequest;
    static constexpr std::string_view name = "ApplyAiTranscriptCandidateRequest";
    static constexpr bool sequence_form = true;
    static constexpr auto fields =
        std::make_tuple(field("videoId", &R::video_id, Presence::Required),
                        field("targetIndex", &R::target_index, Presence::Required),
                        field("expectedTargetSha256", &R::expected_target_sha256, Presence::Required),
                        field("sourceReferences", &R::source_references, Presence::Required),
                        field("sourceMarkdown", &R::source_markdown, Presence::Required),
                        field("expectedSourceSha256", &R::expected_source_sha256, Presence::Required),
                        field("responseSourceSha256", &R::response_source_sha256, Presence::Required),
                        field("resultMarkdown", &R::result_markdown, Presence::Required));
};

template <>
struct RecordTraits<transcript_workspace::UndoAiTranscriptApplicationRequest>
{
    using R = transcript_workspace::UndoAiTranscriptApplicationRequest;
    static constexpr std::string_view name = "UndoAiTranscriptApplicationRequest";
    static constexpr bool sequence_form = true;
    static constexpr auto fields =
        std::make_tuple(field("videoId", &R::video_id, Presence::Required),
                        field("targetIndex", &R::target_index, Presence::Required),
                        field("expectedAppliedSha256", &R::expected_applied_sha256, Presence::Required));
};

} // namespace json
