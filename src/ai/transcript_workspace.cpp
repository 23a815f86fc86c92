/*
 * Edits the creative transcripts of one video, which live as numbered text entries in the record's
 * custom fields, and keeps the bookkeeping needed to undo an AI result. The save, apply and undo
 * commands share one path: lock and load the state, run the refusal checks, edit a copy, mirror
 * the fields into the task histories, then persist with rollback to the loaded state. Saving goes
 * through apply_documents_to_fields, which rewrites the slots and renumbers whatever refers to
 * them after a deletion. Applying and undoing rely on SHA-256 checks, so a result or undo based on
 * outdated text is refused and nothing is written.
 */
#include "ai/transcript_workspace.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "base/uuid.hpp"
#include "commands/srt_subtitles.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "repository/document_sidecar.hpp"
#include "repository/paths.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/transcript.hpp"
#include "state/state_store.hpp"
#include "state/text.hpp"
#include "transcription/srt.hpp"

namespace transcript_workspace
{

namespace
{

namespace fs = std::filesystem;
namespace re = commands::record_edit;

constexpr std::string_view TextKeyBase = hidden_keys::CreativeTranscriptMarkdown;
constexpr std::string_view NameKeyBase = hidden_keys::CreativeTranscriptNamePrefix;
constexpr std::string_view FormatBackupBase = hidden_keys::TranscriptFormatBackupCreativePrefix;
constexpr std::string_view ApplyBackupBase = hidden_keys::AiTranscriptApplyBackup;
// Document ids are this prefix plus the slot number, so "creative.2" names slot 2; the other ids
// rebuild_source accepts are fixed words.
constexpr std::string_view CreativeIdPrefix = "creative.";

constexpr std::string_view SaveAction = "保存 Markdown 创作文稿";
constexpr std::string_view ApplyAction = "应用 AI 文稿";
constexpr std::string_view UndoAction = "撤销 AI 文稿应用";

constexpr std::string_view InvalidSourcesText = "AI 来源列表无效，结果未写入；请重新生成";
constexpr std::string_view SourceHashMismatchText = "AI 原稿校验值不一致，结果未写入；请重新生成";
constexpr std::string_view NoApplyVideoText = "没有找到 AI 应用目标视频";
constexpr std::string_view NoUndoVideoText = "没有找到 AI 撤销目标视频";

Error refusal(std::string_view text)
{
    return make_error(ErrorKind::Invalid, std::string(text));
}

std::string numbered(std::string_view base, std::uint64_t n)
{
    return std::string(base) + std::to_string(n);
}

// Unicode scalar values (an invalid byte counts as one).
std::size_t scalar_count(std::string_view text) noexcept
{
    std::size_t count = 0;
    for (unsigned char const c : text)
    {
        count += (c & 0xC0U) != 0x80U ? 1 : 0;
    }
    return count;
}

// Returns a copy, so callers may erase or overwrite the key afterwards and still hold the old
// value. An absent key gives nullopt, which stays distinct from a stored empty text.
std::optional<std::string> value_of(TextMap const& fields, std::string_view key)
{
    auto const found = fields.find(key);
    return found == fields.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// An unparsable number reads the same as an absent one, so callers treat damaged bookkeeping as if
// it were not there.
std::optional<std::uint64_t> number_at(TextMap const& fields, std::string_view key)
{
    auto const found = fields.find(key);
    return found == fields.end() ? std::nullopt : parse_key_number(found->second);
}

void erase_key(TextMap& fields, std::string_view key)
{
    if (auto found = fields.find(key); found != fields.end())
    {
        fields.erase(found);
    }
}

void put(TextMap& fields, std::string_view key, std::string value)
{
    fields.insert_or_assign(std::string(key), std::move(value));
}

// The list of ids a comparison key holds, or nothing when it is not a JSON array of texts.
std::optional<std::vector<std::string>> id_list(std::string_view text)
{
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array())
    {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (auto const& item : *parsed)
    {
        if (!item.is_string())
        {
            return std::nullopt;
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string compact_id_list(std::vector<std::string> const& ids)
{
    json::Array array;
    for (auto const& id : ids)
    {
        array.emplace_back(id);
    }
    return json::write(json::Value(std::move(array)));
}

// An id that is not a valid UUID gives nullptr, just like an unknown video, so callers need one
// check. The pointer refers into the given state, so a lookup in the loaded state cannot be used
// to edit the copy.
state::VideoItem* find_record(state::AppState& state, std::string_view video_id)
{
    auto const id = uuid::parse(video_id);
    return id ? state::find_video(state, *id) : nullptr;
}

state::VideoItem const* find_record(state::AppState const& state, std::string_view video_id)
{
    auto const id = uuid::parse(video_id);
    return id ? state::find_video(state, *id) : nullptr;
}

// Reads the slot number from an id such as "creative.3". It checks the spelling but not the range:
// "creative.0" yields 0, and rebuild_source rejects that.
std::optional<std::uint64_t> creative_number(std::string_view id)
{
    if (!id.starts_with(CreativeIdPrefix))
    {
        return std::nullopt;
    }
    auto const rest = id.substr(CreativeIdPrefix.size());
    auto const n = parse_key_number(rest);
    // Plain digits only: "creative.01" or "creative.+1" name no document.
    if (!n || std::to_string(*n) != rest)
    {
        return std::nullopt;
    }
    return n;
}

// A blank stored name falls back to the default name. The label becomes part of the combined text
// when there are several sources, so renaming a document then changes the text an AI result is
// checked against.
std::string creative_label(TextMap const& fields, std::uint64_t n)
{
    if (auto name = value_of(fields, creative_transcript_name_key(n)))
    {
        auto const trimmed = state::trim(*name);
        if (!trimmed.empty())
        {
            return std::string(trimmed);
        }
    }
    return default_document_name(n);
}

Result<std::string> srt_source_text(state::AppState const& state, state::VideoItem const& record)
{
    // Keeps the original error kind and adds the context in front of the message, so callers can
    // still branch on the kind.
    auto const fail = [](Error const& error)
    { return make_error(error.kind, "无法重建当前 SRT 来源：" + error.message); };
    auto video_path = repository::relink::resolve_video_for_read_only_view(state, record.id);
    if (!video_path)
    {
        return fail(video_path.error());
    }
    auto path = commands::transcript::record_subtitle_path(state, record, *video_path);
    if (!path)
    {
        return fail(path.error());
    }
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link is not taken for an absent file and
    // goes on to the reader. A file that really is absent counts as an empty subtitle source, not
    // as an error.
    if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found)
    {
        return std::string();
    }
    // The reader refuses links, other file kinds and files over its limit.
    auto text = srt::read_srt_text_bounded(*path);
    if (!text)
    {
        return fail(text.error());
    }
    return std::move(text).value();
}

// Reads the current text behind a source id, together with the label shown for it. The speech, OCR
// and SRT sources give an empty text when nothing is stored, so the hash comparison in the caller
// decides whether that is still what was sent.
Result<LabelledSource> rebuild_source(state::AppState const& state, state::VideoItem const& record, std::string_view id)
{
    TextMap const& fields = record.custom_field_values;
    if (id == "speech")
    {
        return LabelledSource{"语音文稿", record.transcript_text.value_or("")};
    }
    if (id == "ocrSubtitle")
    {
        // An empty ocr_text counts as absent, so the text kept in the custom fields is used
        // instead.
        if (record.ocr_text && !record.ocr_text->empty())
        {
            return LabelledSource{"OCR 文稿", *record.ocr_text};
        }
        return LabelledSource{"OCR 文稿", value_of(fields, OcrSubtitleTextKey).value_or("")};
    }
    if (id == "srtSubtitle")
    {
        auto text = srt_source_text(state, record);
        if (!text)
        {
            return std::move(text).error();
        }
        return LabelledSource{"SRT 字幕", std::move(text).value()};
    }
    auto const n = creative_number(id);
    if (!n || *n < 1 || *n > MaxDocuments)
    {
        return refusal("AI 来源标识无效：" + std::string(id));
    }
    // A well-formed id can still point past the stored documents, for example "creative.4" after a
    // deletion left three. That gets its own message, apart from the one for an invalid id.
    if (*n > stored_creative_transcript_count(fields))
    {
        return refusal("AI 来源文稿已不存在：" + std::string(id));
    }
    return LabelledSource{creative_label(fields, *n), value_of(fields, creative_transcript_text_key(*n)).value_or("")};
}

// Saves the changed copy: library file, then state.json. A failure puts the record's document sidecar
// and both files back as they were before and answers the save's sentence (with any rollback trouble).
Result<void> persist_change(re::Host const& host,
                            state::AppState const& before,
                            state::AppState& changed,
                            uuid::Uuid const& id)
{
    // The sidecar transaction is opened before anything is written, so a failure here leaves
    // nothing to undo. The handle may be empty, which is why it is tested before commit and
    // rollback.
    auto document = re::begin_working_document_state_transaction(before, id);
    if (!document)
    {
        return std::move(document).error();
    }
    auto persisted = re::persist_repository_and_app_state(*host.store, changed);
    if (persisted)
    {
        if (*document)
        {
            (*document)->commit();
        }
        return {};
    }
    // A failed sidecar rollback is remembered rather than returned, so that the library and state
    // files are still restored below. The final error keeps the kind of the save failure and
    // carries both rollback messages.
    std::optional<std::string> file_rollback;
    if (*document)
    {
        if (auto undone = (*document)->rollback(); !undone)
        {
            file_rollback = undone.error().message;
        }
    }
    auto const state_rollback = re::restore_repository_and_app_state(*host.store, before);
    return make_error(persisted.error().kind,
                      re::transaction_failure_message(
                          persisted.error().message,
                          file_rollback ? std::optional<std::string_view>(*file_rollback) : std::nullopt,
                          state_rollback ? std::optional<std::string_view>(*state_rollback) : std::nullopt));
}

// Paths and links as the task matching compares them (trimmed, trailing "/" dropped).
std::string compare_text(std::string_view text)
{
    return repository::paths::normalize_compare_text(text);
}

// Takes the record's address, so the record has to be the element inside state.videos and not a
// copy of it.
std::size_t position_of(state::AppState const& state, state::VideoItem const& record)
{
    return state.videos.index_of(&record);
}

} // namespace

// ---- the key contract ----

std::string creative_transcript_text_key(std::uint64_t n)
{
    return n == 1 ? std::string(TextKeyBase) : std::string(TextKeyBase) + "." + std::to_string(n);
}

std::string creative_transcript_name_key(std::uint64_t n)
{
    return numbered(NameKeyBase, n);
}

std::string format_backup_key(std::uint64_t n)
{
    return numbered(FormatBackupBase, n);
}

// Same numbering as the text keys: slot 1 has no suffix. Name keys and format backup keys differ,
// as they carry the number for slot 1 too.
std::string ai_transcript_apply_backup_key(std::uint64_t n)
{
    return n == 1 ? std::string(ApplyBackupBase) : std::string(ApplyBackupBase) + "." + std::to_string(n);
}

// An index outside 1 to MaxDocuments gives an empty string, which also keeps numerals[n - 1]
// within the array. Slot 2 gives "文稿二".
std::string default_document_name(std::uint64_t n)
{
    static constexpr std::array<std::string_view, MaxDocuments> numerals{"一", "二", "三", "四", "五"};
    return n >= 1 && n <= MaxDocuments ? "文稿" + std::string(numerals[n - 1]) : std::string();
}

std::string markdown_sha256(std::string_view text)
{
    return repository::transcript::working_content_sha256(text);
}

std::optional<std::uint64_t> parse_key_number(std::string_view text) noexcept
{
    // std::from_chars does not accept a leading plus, so one is removed first. "+3" gives 3, while
    // "+" alone leaves an empty text and is refused.
    if (text.starts_with('+'))
    {
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits were checked above, so what can still fail here is a number too large for 64
    // bits; it is reported as no number instead of being cut down.
    if (error != std::errc() || end != text.data() + text.size())
    {
        return std::nullopt;
    }
    return value;
}

// Returns the hash in lower case so that later comparisons are plain string comparisons. Anything
// but exactly 64 hex digits gives nullopt, including a value with surrounding spaces.
std::optional<std::string> well_formed_sha256(std::string_view text)
{
    if (text.size() != 64)
    {
        return std::nullopt;
    }
    std::string out;
    out.reserve(64);
    for (char const c : text)
    {
        if (c >= '0' && c <= '9')
        {
            out.push_back(c);
        }
        else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
        {
            // Setting bit 0x20 turns 'A' to 'F' into 'a' to 'f' and leaves lower-case letters
            // unchanged: 0x41 becomes 0x61.
            out.push_back(static_cast<char>(c | 0x20));
        }
        else
        {
            return std::nullopt;
        }
    }
    return out;
}

// Takes the larger of the stored count and the highest slot that has a text or a name. With a
// stored count of 2 and a text in slot 4 the answer is 4, so an outdated count does not hide
// documents; slot 3 then appears as an empty one.
std::size_t stored_creative_transcript_count(TextMap const& fields)
{
    // The minimum is taken while the value is still 64 bits wide, so a huge stored number is
    // capped before it is converted to size_t.
    std::size_t const counted = static_cast<std::size_t>(std::min<std::uint64_t>(number_at(fields, CountKey).value_or(0), MaxDocuments));
    std::size_t highest = 0;
    // The index is unsigned, so the loop tests n >= 1 and stops on reaching 0 without wrapping
    // round.
    for (std::size_t n = MaxDocuments; n >= 1; --n)
    {
        if (fields.contains(creative_transcript_text_key(n)) || fields.contains(creative_transcript_name_key(n)))
        {
            highest = n;
            break;
        }
    }
    return std::max(counted, highest);
}

// Maps a document id to its number after slot `deleted` is gone; nullopt means the id should be
// dropped. With slot 2 deleted and 3 documents left, "creative.1" stays, "creative.2" is dropped,
// "creative.4" becomes "creative.3" and "creative.5" is dropped as it named no document. Ids
// without the prefix or without a readable number pass through unchanged.
std::optional<std::string> adjusted_ai_document_id(std::string_view id, std::uint64_t deleted, std::uint64_t new_count)
{
    if (!id.starts_with(CreativeIdPrefix))
    {
        return std::string(id);
    }
    auto const n = parse_key_number(id.substr(CreativeIdPrefix.size()));
    if (!n)
    {
        return std::string(id);
    }
    // new_count + 1 is the number of documents before the deletion, so higher numbers were already
    // dangling.
    if (*n == deleted || *n > new_count + 1)
    {
        return std::nullopt;
    }
    return numbered(CreativeIdPrefix, *n > deleted ? *n - 1 : *n);
}

// Rewrites the workspace fields so that they describe exactly `documents`. The caller must have
// checked that the indexes run 1, 2, 3 without gaps and stay within MaxDocuments, because they
// index fixed-size arrays here; when `deleted` is set, `documents` must already lack that entry.
// References and backups are renumbered first, then old slots are cleared, then new ones are
// written.
void apply_documents_to_fields(TextMap& fields,
                               std::vector<CreativeTranscriptDraft> const& documents,
                               std::optional<std::uint64_t> selected,
                               std::optional<std::uint64_t> deleted)
{
    std::uint64_t const count = documents.size();
    if (deleted)
    {
        std::uint64_t const d = *deleted;
        for (std::string_view const key : {ComparisonOrderKey, HiddenDocumentsKey})
        {
            auto const stored = value_of(fields, key);
            if (!stored)
            {
                continue;
            }
            auto ids = id_list(*stored);
            // A stored value that is not a list of texts is left as it is, since its ids cannot be
            // renumbered.
            if (!ids)
            {
                continue;
            }
            std::vector<std::string> kept;
            for (auto const& id : *ids)
            {
                auto adjusted = adjusted_ai_document_id(id, d, count);
                // Renumbering can make two entries equal, for example when the list held one id in
                // two spellings, so just the first is kept and the order is preserved.
                if (adjusted && std::find(kept.begin(), kept.end(), *adjusted) == kept.end())
                {
                    kept.push_back(std::move(*adjusted));
                }
            }
            // An empty hidden list is removed, while an empty comparison order is still written as
            // an empty array.
            if (key == HiddenDocumentsKey && kept.empty())
            {
                erase_key(fields, key);
            }
            else
            {
                put(fields, key, compact_id_list(kept));
            }
        }
        // The backups are lifted out of the fields before any is put back, so moving one down a
        // slot cannot overwrite another that has yet to move. With slot 2 deleted and 3 documents
        // left, 3 moves to 2, 4 moves to 3, 1 stays and the old 2 is lost with its document.
        std::array<std::optional<std::string>, MaxDocuments + 1> backups;
        for (std::uint64_t k = 1; k <= MaxDocuments; ++k)
        {
            backups[k] = value_of(fields, ai_transcript_apply_backup_key(k));
            erase_key(fields, ai_transcript_apply_backup_key(k));
        }
        for (std::uint64_t k = 1; k <= MaxDocuments; ++k)
        {
            if (!backups[k] || k == d)
            {
                continue;
            }
            std::uint64_t const moved = k > d ? k - 1 : k;
            if (moved <= count)
            {
                put(fields, ai_transcript_apply_backup_key(moved), std::move(*backups[k]));
            }
        }
        if (auto const v = number_at(fields, LastAppliedIndexKey))
        {
            // The undo record follows its document: with slot 1 deleted, a last applied index of 3
            // becomes 2. If the deleted document held the AI result, or the index was already
            // dangling, index and hash go together, as undo needs both.
            if (*v == d || *v > count + 1)
            {
                erase_key(fields, LastAppliedIndexKey);
                erase_key(fields, AppliedSha256Key);
            }
            else if (*v > d)
            {
                put(fields, LastAppliedIndexKey, std::to_string(*v - 1));
            }
        }
    }

    // Indexed by slot number, so element 0 stays unused. The extra element at the end stays empty
    // and lets the shift below read m + 1 even when m equals MaxDocuments.
    std::array<std::optional<std::string>, MaxDocuments + 2> texts;
    std::array<std::optional<std::string>, MaxDocuments + 2> format_backups;
    for (std::uint64_t k = 1; k <= MaxDocuments; ++k)
    {
        // The old texts have to be read before the erasing loop below, because the write loop
        // compares them with the new ones to decide on format backups.
        texts[k] = value_of(fields, creative_transcript_text_key(k));
        format_backups[k] = value_of(fields, format_backup_key(k));
    }
    for (std::uint64_t k = 1; k <= MaxDocuments; ++k)
    {
        erase_key(fields, creative_transcript_text_key(k));
        erase_key(fields, creative_transcript_name_key(k));
        // Format backups of surviving slots are kept here; those above the new count would belong
        // to no document.
        if (k > count)
        {
            erase_key(fields, format_backup_key(k));
        }
    }
    erase_key(fields, CountKey);
    erase_key(fields, SelectedIndexKey);

    // With no documents left, undo data has nothing to refer to. The source marker is removed only
    // when it says creative, so a marker for another source survives.
    if (count == 0)
    {
        for (std::uint64_t k = 1; k <= MaxDocuments; ++k)
        {
            erase_key(fields, ai_transcript_apply_backup_key(k));
        }
        erase_key(fields, LastAppliedIndexKey);
        erase_key(fields, AppliedSha256Key);
        if (value_of(fields, TranscriptSourceKey) == CreativeSource)
        {
            erase_key(fields, TranscriptSourceKey);
        }
        return;
    }

    if (deleted && *deleted <= count)
    {
        // Moves the format backups down by one from the deleted slot. With slot 2 deleted and 3
        // documents left, slot 2 takes the old backup of 3 and slot 3 that of 4. A slot whose
        // successor had none is cleared, or it would keep the backup of a different document.
        for (std::uint64_t m = *deleted; m <= count; ++m)
        {
            if (format_backups[m + 1])
            {
                put(fields, format_backup_key(m), *format_backups[m + 1]);
            }
            else
            {
                erase_key(fields, format_backup_key(m));
            }
        }
    }

    for (auto const& document : documents)
    {
        std::uint64_t const k = document.index;
        // From the deleted slot upwards, texts[k] belonged to another document, so a difference
        // there is no edit and must not replace the backup that was just moved into place.
        bool const renumbered = deleted && k >= *deleted;
        // The backup holds the text just before the latest change; saving an unchanged text leaves
        // the earlier backup alone.
        if (!renumbered && texts[k] && *texts[k] != document.markdown)
        {
            put(fields, format_backup_key(k), *texts[k]);
        }
        put(fields, creative_transcript_text_key(k), document.markdown);
        auto const name = state::trim(document.name);
        // A name is stored only when it differs from the slot's default. The old name keys were
        // erased above, so a blank name returns the document to its default name.
        if (!name.empty() && name != default_document_name(k))
        {
            put(fields, creative_transcript_name_key(k), std::string(name));
        }
    }

    put(fields, CountKey, std::to_string(count));
    put(fields, SelectedIndexKey, std::to_string(selected.value_or(1)));
    put(fields, TranscriptSourceKey, std::string(CreativeSource));
    put(fields, StorageSchemaKey, std::string(StorageSchema));

    // The texts are now in place, so this checks whether the last AI result is still there
    // unedited. Without a readable index the hash is meaningless and is dropped.
    auto const v = number_at(fields, LastAppliedIndexKey);
    if (!v)
    {
        erase_key(fields, AppliedSha256Key);
        return;
    }
    auto const stored_hash = value_of(fields, AppliedSha256Key);
    // Without a usable hash nothing can be compared, so the index and backup stay;
    // undo_ai_transcript_application refuses to run in that state.
    if (!stored_hash || !well_formed_sha256(*stored_hash))
    {
        return;
    }
    if (auto const text = value_of(fields, creative_transcript_text_key(*v)); text && markdown_sha256(*text) == *stored_hash)
    {
        return;
    }
    // The document was edited after the AI result went in: that undo no longer applies.
    erase_key(fields, ai_transcript_apply_backup_key(*v));
    erase_key(fields, LastAppliedIndexKey);
    erase_key(fields, AppliedSha256Key);
}

// Tells which custom fields belong to the workspace and are therefore mirrored into the task
// histories. A new workspace key has to be covered here, or the histories would not receive it.
bool is_workspace_contract_key(std::string_view key) noexcept
{
    static constexpr std::array<std::string_view, 10> exact{
        CountKey, TextKeyBase, SelectedIndexKey, ComparisonOrderKey, HiddenDocumentsKey,
        ApplyBackupBase, LastAppliedIndexKey, AppliedSha256Key, TranscriptSourceKey, StorageSchemaKey};
    static constexpr std::array<std::string_view, 4> prefixes{
        hidden_keys::CreativeTranscriptMarkdownPrefix, NameKeyBase, hidden_keys::AiTranscriptApplyBackupPrefix, FormatBackupBase};
    return std::find(exact.begin(), exact.end(), key) != exact.end() ||
           std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return key.starts_with(p); });
}

// Copies the workspace fields of one video into its matching tasks in the current and the deleted
// history. Call it after the last edit to the record's fields, as it takes their values at that
// moment. A position past the end does nothing.
void sync_workspace_contract_to_task_histories(state::AppState& state, std::size_t position)
{
    if (position >= state.videos.size())
    {
        return;
    }
    state::VideoItem const record = state.videos[position];
    std::string const record_path = compare_text(record.downloaded_video_path.value_or(""));
    // A source_link that is set takes precedence over link, even if it is empty; an empty result
    // switches off matching by link.
    std::string const record_link =
        compare_text(record.source_link ? *record.source_link : record.link.value_or(""));
    // A task belongs to the video if the id, the file path or the link matches. Empty paths and
    // links are excluded, since otherwise tasks without either would match any video that lacks
    // them too.
    auto const belongs = [&](state::DownloadTaskSnapshot const& task)
    {
        if (task.id == record.id)
        {
            return true;
        }
        auto const task_path = compare_text(task.downloaded_video_path.value_or(""));
        if (!task_path.empty() && task_path == record_path)
        {
            return true;
        }
        return !record_link.empty() && record_link == compare_text(task.link);
    };
    for (auto* list : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto& task : *list)
        {
            if (!belongs(task))
            {
                continue;
            }
            // The task's old workspace keys are removed first, so a key that was deleted from the
            // record also disappears from the task. Its other custom fields are left untouched.
            std::erase_if(task.custom_field_values, [](auto const& entry) { return is_workspace_contract_key(entry.first); });
            for (auto const& [key, value] : record.custom_field_values)
            {
                if (is_workspace_contract_key(key))
                {
                    task.custom_field_values.insert_or_assign(key, value);
                }
            }
        }
    }
}

// Builds the reply from the given state, filling gaps so that the documents run from 1 to the
// count: an unnamed slot gets its default name and a slot without text an empty one.
Result<TranscriptWorkspaceMutationResponse> workspace_response(state::AppState const& state,
                                                               std::string_view video_id,
                                                               std::optional<AiTranscriptApplicationSnapshot> snapshot)
{
    auto const* record = find_record(state, video_id);
    if (record == nullptr)
    {
        return make_error(ErrorKind::NotFound, "没有找到文稿视频");
    }
    TextMap const& fields = record->custom_field_values;
    std::size_t const count = stored_creative_transcript_count(fields);
    TranscriptWorkspaceMutationResponse out;
    out.video_id = uuid::to_string(record->id);
    for (std::size_t n = 1; n <= count; ++n)
    {
        out.documents.push_back({n,
                                 value_of(fields, creative_transcript_name_key(n)).value_or(default_document_name(n)),
                                 value_of(fields, creative_transcript_text_key(n)).value_or("")});
    }
    // A stored selection outside the existing documents is left out of the reply instead of being
    // corrected.
    if (auto const selected = number_at(fields, SelectedIndexKey); selected && *selected >= 1 && *selected <= count)
    {
        out.selected_index = selected;
    }
    out.application_snapshot = std::move(snapshot);
    return out;
}

// One source gives its trimmed text with no label around it. Several are each wrapped in a block
// numbered from 1 that contains the label, and the blocks are separated by a blank line. The apply
// command compares the result with the request character for character, so a change to spacing or
// labels here makes existing requests fail.
std::string combined_source_text(std::vector<LabelledSource> const& sources)
{
    if (sources.size() == 1)
    {
        return std::string(state::trim(sources.front().text));
    }
    std::string out;
    for (std::size_t i = 0; i < sources.size(); ++i)
    {
        auto const k = std::to_string(i + 1);
        if (i > 0)
        {
            out += "\n\n";
        }
        out += "<movuna_source_" + k + ">\n来源名称：" + sources[i].label + "\n\n";
        out += state::trim(sources[i].text);
        out += "\n</movuna_source_" + k + ">";
    }
    return out;
}

// Builds the AI input again from the stored data, so that a result is accepted only if its sources
// are unchanged. The references keep their order, which decides the block numbers in the combined
// text.
Result<std::string> rebuild_persisted_ai_source(state::AppState const& state,
                                                state::VideoItem const& record,
                                                std::vector<AiTranscriptSourceReference> const& references)
{
    if (references.empty() || references.size() > MaxSourceReferences)
    {
        return refusal(InvalidSourcesText);
    }
    std::vector<LabelledSource> sources;
    // The views point into `references`, which outlives this list. Listing a document twice is
    // refused.
    std::vector<std::string_view> seen;
    for (auto const& reference : references)
    {
        auto const expected = well_formed_sha256(reference.expected_sha256);
        if (!expected || std::find(seen.begin(), seen.end(), reference.document_id) != seen.end())
        {
            return refusal(InvalidSourcesText);
        }
        seen.push_back(reference.document_id);
        auto source = rebuild_source(state, record, reference.document_id);
        if (!source)
        {
            return std::move(source).error();
        }
        // The hash covers the text before trimming, so even a change in surrounding white space
        // counts as a change, although the combined text would come out the same.
        if (markdown_sha256(source->text) != *expected)
        {
            return refusal("AI 来源 " + reference.document_id + " 在请求期间已变化，结果未写入；请重新生成");
        }
        sources.push_back(std::move(source).value());
    }
    return combined_source_text(sources);
}

// ---- the commands ----

Result<state::AppState> save_transcript_workspace(re::Host const& host, SaveTranscriptWorkspaceRequest const& request)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    state::AppState const& loaded = locked->state;
    if (auto allowed = re::guard_editable(loaded, SaveAction); !allowed)
    {
        return allowed.error();
    }
    std::size_t const count = request.documents.size();
    if (count > MaxDocuments)
    {
        return refusal("每条视频最多支持五份文稿");
    }
    // The slot number is bounded here; whether it matches the stored documents can be judged only
    // once the record has been found.
    if (request.deleted_index && (*request.deleted_index < 1 || *request.deleted_index > MaxDocuments))
    {
        return refusal("要删除的创作文稿编号超出范围");
    }
    if (count > 0)
    {
        if (!request.selected_index)
        {
            return refusal("请选择当前创作文稿");
        }
        if (*request.selected_index < 1 || *request.selected_index > count)
        {
            return refusal("当前创作文稿编号超出范围");
        }
        for (std::size_t i = 1; i <= count; ++i)
        {
            auto const& document = request.documents[i - 1];
            // Requires indexes 1, 2, 3 in list order. apply_documents_to_fields uses them as array
            // positions and slot numbers without checking them again.
            if (document.index != i)
            {
                return refusal("创作文稿编号必须从一开始连续排列");
            }
            if (scalar_count(state::trim(document.name)) > MaxNameCharacters)
            {
                return refusal("文稿" + std::to_string(i) + "名称最多 30 个字符");
            }
        }
    }
    else if (request.selected_index)
    {
        return refusal("零份文稿时不能保存当前文稿编号");
    }

    // The edits go to a copy, because persist_change needs the loaded state unchanged to restore
    // from.
    state::AppState changed = loaded;
    auto* record = find_record(changed, request.video_id);
    if (record == nullptr)
    {
        return make_error(ErrorKind::NotFound, "没有找到要保存文稿的视频");
    }
    if (request.deleted_index)
    {
        std::size_t const stored = stored_creative_transcript_count(record->custom_field_values);
        // A deletion must fit the stored state: exactly one document more than was sent. With 3
        // stored, deleting one sends 2 and passes; sending the same request again finds 2 stored
        // where 3 are expected and is refused, so no second document is lost.
        if (stored != count + 1 || stored < *request.deleted_index)
        {
            return refusal("文稿已变化，未执行过期的删除操作，请重新打开后再试");
        }
    }
    apply_documents_to_fields(record->custom_field_values, request.documents, request.selected_index, request.deleted_index);
    // The record's own source field is kept in step with the marker that apply_documents_to_fields
    // writes into the custom fields. With no documents left it is cleared only if it said
    // creative.
    if (count > 0)
    {
        record->transcript_source = std::string(CreativeSource);
    }
    else if (record->transcript_source == CreativeSource)
    {
        record->transcript_source.reset();
    }
    repository::transcript::forget_document_sidecar(*record);
    uuid::Uuid const id = record->id;
    sync_workspace_contract_to_task_histories(changed, position_of(changed, *record));
    changed.status_text = count > 0 ? "已保存 " + std::to_string(count) + " 份 Markdown 创作文稿" : "创作文稿状态已保存";
    if (auto saved = persist_change(host, loaded, changed, id); !saved)
    {
        return saved.error();
    }
    return changed;
}

// Writes an AI result over one document, provided that neither the sources nor the target have
// changed since the request was made. The replaced text is kept as the undo backup, and the reply
// carries the snapshot whose hash the undo command asks for.
Result<TranscriptWorkspaceMutationResponse> apply_ai_transcript_candidate(re::Host const& host,
                                                                          ApplyAiTranscriptCandidateRequest const& request)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    state::AppState const& loaded = locked->state;
    if (auto allowed = re::guard_editable(loaded, ApplyAction); !allowed)
    {
        return allowed.error();
    }
    std::uint64_t const t = request.target_index;
    if (t < 1 || t > MaxDocuments)
    {
        return refusal("AI 应用目标文稿编号超出范围");
    }
    auto const expected_target = well_formed_sha256(request.expected_target_sha256);
    if (!expected_target)
    {
        return refusal("AI 应用目标校验值无效");
    }
    auto const expected_source = well_formed_sha256(request.expected_source_sha256);
    auto const response_source = well_formed_sha256(request.response_source_sha256);
    // The source text must match its own expected hash, and the response must name the same hash,
    // which ties the result to this very source text.
    if (!expected_source || !response_source || markdown_sha256(request.source_markdown) != *expected_source ||
        *expected_source != *response_source)
    {
        return refusal(SourceHashMismatchText);
    }
    auto const* stored_record = find_record(loaded, request.video_id);
    if (stored_record == nullptr)
    {
        return make_error(ErrorKind::NotFound, std::string(NoApplyVideoText));
    }
    auto rebuilt = rebuild_persisted_ai_source(loaded, *stored_record, request.source_references);
    if (!rebuilt)
    {
        return std::move(rebuilt).error();
    }
    // Hashes in the request show only that it agrees with itself; this comparison ties it to what
    // is stored now, including labels and the order of the sources.
    if (*rebuilt != request.source_markdown)
    {
        return refusal("AI 原稿在请求期间已变化，结果未写入；请重新生成");
    }
    // The trimmed text is what gets stored and hashed. Undo hashes the stored text again, so both
    // have to use the same form.
    std::string const result(state::trim(request.result_markdown));
    if (result.empty())
    {
        return refusal("AI 候选稿为空，未覆盖目标文稿");
    }
    state::AppState changed = loaded;
    auto* record = find_record(changed, request.video_id);
    if (record == nullptr)
    {
        return make_error(ErrorKind::NotFound, std::string(NoApplyVideoText));
    }
    TextMap& fields = record->custom_field_values;
    // Apply overwrites an existing document and does not create one, so with 2 stored a target of
    // 3 is refused.
    if (stored_creative_transcript_count(fields) < t)
    {
        return refusal("没有找到 AI 应用目标文稿");
    }
    std::string const current = value_of(fields, creative_transcript_text_key(t)).value_or("");
    // A slot with no stored text is compared as an empty text, matching the empty text
    // workspace_response reports for it.
    if (markdown_sha256(current) != *expected_target)
    {
        return refusal("目标文稿在 AI 请求期间已被编辑，结果未写入；请重新生成");
    }
    // Just one application can be undone at a time, so a backup left on another document is
    // removed when the index moves to this one.
    if (auto const previous = number_at(fields, LastAppliedIndexKey); previous && *previous != t)
    {
        erase_key(fields, ai_transcript_apply_backup_key(*previous));
    }
    std::string const applied_hash = markdown_sha256(result);
    // Overwrites an earlier backup of the same slot. If A was replaced by B and now B by C, the
    // backup is B, so undo goes back one step and A is no longer reachable.
    put(fields, ai_transcript_apply_backup_key(t), current);
    put(fields, creative_transcript_text_key(t), result);
    put(fields, LastAppliedIndexKey, std::to_string(t));
    put(fields, AppliedSha256Key, applied_hash);
    put(fields, TranscriptSourceKey, std::string(CreativeSource));
    put(fields, StorageSchemaKey, std::string(StorageSchema));
    record->transcript_source = std::string(CreativeSource);
    repository::transcript::forget_document_sidecar(*record);
    uuid::Uuid const id = record->id;
    sync_workspace_contract_to_task_histories(changed, position_of(changed, *record));
    changed.status_text = "AI 结果已原子写入文稿" + std::to_string(t);
    if (auto saved = persist_change(host, loaded, changed, id); !saved)
    {
        return saved.error();
    }
    return workspace_response(changed, request.video_id, AiTranscriptApplicationSnapshot{t, current, result, applied_hash});
}

// Restores the text that the last AI application replaced. It runs only if slot, hash and current
// text still agree with the stored undo record, so later edits are not overwritten.
Result<TranscriptWorkspaceMutationResponse> undo_ai_transcript_application(re::Host const& host,
                                                                           UndoAiTranscriptApplicationRequest const& request)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    state::AppState const& loaded = locked->state;
    if (auto allowed = re::guard_editable(loaded, UndoAction); !allowed)
    {
        return allowed.error();
    }
    std::uint64_t const t = request.target_index;
    auto const expected = well_formed_sha256(request.expected_applied_sha256);
    if (t < 1 || t > MaxDocuments || !expected)
    {
        return refusal("AI 撤销快照校验值无效");
    }
    state::AppState changed = loaded;
    auto* record = find_record(changed, request.video_id);
    if (record == nullptr)
    {
        return make_error(ErrorKind::NotFound, std::string(NoUndoVideoText));
    }
    TextMap& fields = record->custom_field_values;
    auto const last = number_at(fields, LastAppliedIndexKey);
    if (!last)
    {
        return refusal("没有可撤销的 AI 应用快照");
    }
    auto const stored_hash = value_of(fields, AppliedSha256Key);
    if (!stored_hash || !well_formed_sha256(*stored_hash))
    {
        return refusal("AI 撤销快照缺少完整性校验，已拒绝覆盖");
    }
    // The request must name the latest application. After a newer one, the slot or the hash
    // differs and the old undo is refused.
    if (*last != t || *expected != *stored_hash)
    {
        return refusal("AI 撤销快照已变化，未执行过期的撤销");
    }
    // The stored text is hashed again because matching bookkeeping alone does not show that the
    // text itself is still the AI result.
    if (markdown_sha256(value_of(fields, creative_transcript_text_key(t)).value_or("")) != *stored_hash)
    {
        return refusal("目标文稿已在 AI 应用后被编辑，未执行过期的撤销");
    }
    auto backup = value_of(fields, ai_transcript_apply_backup_key(t));
    if (!backup)
    {
        return refusal("AI 撤销备份不存在，已拒绝覆盖");
    }
    put(fields, creative_transcript_text_key(t), std::move(*backup));
    // The backup, index and hash are cleared together, so an undo works once: a repeated request
    // stops at the missing index.
    erase_key(fields, ai_transcript_apply_backup_key(t));
    erase_key(fields, LastAppliedIndexKey);
    erase_key(fields, AppliedSha256Key);
    repository::transcript::forget_document_sidecar(*record);
    uuid::Uuid const id = record->id;
    sync_workspace_contract_to_task_histories(changed, position_of(changed, *record));
    changed.status_text = "已原子恢复文稿" + std::to_string(t) + "的 AI 应用前快照";
    if (auto saved = persist_change(host, loaded, changed, id); !saved)
    {
        return saved.error();
    }
    // The reply carries no snapshot, as nothing is left to undo.
    return workspace_response(changed, request.video_id, std::nullopt);
}

} // namespace transcript_workspace
