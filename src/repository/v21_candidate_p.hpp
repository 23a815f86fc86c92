/*
 * Gives a 2.1 document its typed form: plain structs for its parts, then field tables that bind
 * struct members to JSON keys for the decoder. Decoding a tree into CandidateDocument fills its
 * members, except that CandidateTaskListCodec keeps task lists as pointers into that tree. Tasks
 * are then decoded singly and handed to map_document_task, between begin_map_document and
 * end_map_document. The tree must therefore stay alive and in place until the last task is mapped.
 * A source file has to define MOVUNA_V21_CANDIDATE_INTERNAL before including this, and the table
 * macros are undefined again at the end.
 */
#pragma once

// Shared between the source files of the v21_candidate module only: the records of a 2.1 document as
// they are decoded, and the mapping that the opening calls once the document has passed its checks.

#ifndef MOVUNA_V21_CANDIDATE_INTERNAL
#error "v21_candidate_p.hpp belongs to the v21_candidate module"
#endif

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "repository/v21_candidate.hpp"

namespace repository::v21_candidate
{

// Optional values are std::optional (missing or null: absent); defaulted lists and maps start empty
// and refuse null; every other field is required.
using TextObject = std::map<std::string, std::string, std::less<>>;

// Stored in a list, not a map, so the file's order is kept and the type itself allows two
// definitions with the same id.
struct CandidateCustomFieldDefinition
{
    std::string id;
    std::string title;
};

struct CandidatePreferences
{
    std::vector<std::string> type_options;
    // A sorted map: iteration follows the keys, not the file's order. Its std::less<> comparator
    // lets find() take a string_view or a literal without building a std::string.
    TextObject column_title_overrides;
    std::vector<std::string> preview_field_order;
    std::vector<CandidateCustomFieldDefinition> custom_field_definitions;
    // Not marked required in this record's table, so a file may leave it out and get an empty
    // object. CandidateLibrary, by contrast, insists on its own extensions.
    json::Object extensions;
};

struct CandidateLibrary
{
    std::string video_folder;
    std::string cover_folder;
    std::string attachment_folder;
    CandidatePreferences preferences;
    json::Object extensions;
};

struct CandidateSequence
{
    std::string date;
    // The initializer only gives a defined value before decoding. The field is required, so a 0
    // found after a successful decode was written in the file.
    std::uint32_t number = 0;
};

// Only extensions is required, so {"extensions": {}} is a complete media object. Code that reads
// the other members has to test each one first.
struct CandidateMedia
{
    std::optional<std::string> file_name;
    std::optional<std::string> relative_path;
    std::optional<std::string> original_path_hint;
    std::optional<std::uint64_t> file_size_bytes;
    std::optional<double> duration_seconds;
    std::optional<std::string> resolution_text;
    // Width and height are two separate optionals: either can be present without the other, so a
    // size needs both tests.
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    std::optional<std::string> sha256;
    std::optional<std::string> availability_hint;
    json::Object extensions;
};

// Start and end are decoded as two independent numbers. The type does not enforce that the end
// follows the start; a rule of that kind has to be checked after decoding.
struct CandidateTimelineSegment
{
    double start_seconds = 0;
    double end_seconds = 0;
    std::string text;
    std::optional<std::string> language;
    std::optional<std::string> emotion;
    std::optional<std::string> event;
    std::vector<std::string> tokens;
};

struct CandidateRecognition
{
    std::string engine;
    std::optional<std::string> model_name;
    std::optional<std::string> model_variant;
    std::optional<std::string> model_source;
    std::optional<double> elapsed_seconds;
    std::optional<double> media_duration_seconds;
    std::optional<double> realtime_multiple;
    std::optional<std::uint64_t> peak_memory_bytes;
    // Defaulted, so a missing list and an empty one look the same here. The cues of
    // CandidateSrtSubtitle are required instead, and a file without that key is refused.
    std::vector<CandidateTimelineSegment> segments;
    json::Object extensions;
};

struct CandidateSpeechTranscript
{
    std::string text;
    std::optional<std::string> relative_path;
    std::optional<std::string> rich_html;
    std::optional<std::string> updated_at;
    // Absent when the text carries no recognition details. When it is present, its engine and
    // extensions must be there too, or the decoding of the whole transcript fails.
    std::optional<CandidateRecognition> recognition;
    json::Object extensions;
};

struct CandidateSubtitleCue
{
    double start_seconds = 0;
    double end_seconds = 0;
    std::string text;
};

struct CandidateSubtitleStyle
{
    std::string preset_id;
    std::optional<std::string> font_family;
    std::optional<double> font_size;
    std::optional<std::string> foreground_color;
    std::optional<std::string> background_color;
    // Each coordinate is optional on its own, unlike CandidateNormalizedRegion, where the four
    // numbers come together or not at all.
    std::optional<double> normalized_x;
    std::optional<double> normalized_y;
    json::Object extensions;
};

// Needs a path, an encoding, cues and a style, though the cue list itself may be empty. Code must
// not take the first cue for granted.
struct CandidateSrtSubtitle
{
    std::string relative_path;
    std::string encoding;
    std::vector<CandidateSubtitleCue> cues;
    CandidateSubtitleStyle style;
    std::optional<std::string> updated_at;
    json::Object extensions;
};

// Optional only as a whole: CandidateOcrTranscript may lack a region, but a region with x, y and
// width and no height is an error, not a region of height 0.
struct CandidateNormalizedRegion
{
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct CandidateOcrTranscript
{
    std::string text;
    std::optional<std::string> relative_path;
    std::optional<std::string> rich_html;
    std::optional<std::string> updated_at;
    std::optional<std::string> srt_relative_path;
    std::optional<CandidateNormalizedRegion> region;
    json::Object extensions;
};

struct CandidateCreativeTranscript
{
    // A value from the file, not the position in creative_transcripts. The first element may hold
    // index 3, so look entries up by comparing this member, not by subscripting the list.
    std::uint64_t index = 0;
    std::string name;
    std::string markdown;
    std::optional<std::string> relative_path;
    std::optional<std::string> updated_at;
    json::Object extensions;
};

struct CandidateAiWorkspace
{
    // Optional because 0 is a value an index can hold: absent means none was recorded, while a
    // present 0 refers to index 0. Test has_value(), not the number.
    std::optional<std::uint64_t> last_applied_creative_index;
    std::vector<std::string> comparison_order;
    std::vector<std::string> hidden_system_documents;
    json::Object extensions;
};

// The three single transcripts are optional records, so an absent one differs from a present one
// with empty text. The creative list is required but may be empty.
struct CandidateTranscripts
{
    std::string schema;
    std::optional<std::string> selected_source;
    std::optional<CandidateSpeechTranscript> speech;
    std::optional<CandidateSrtSubtitle> srt_subtitle;
    std::optional<CandidateOcrTranscript> ocr_subtitle;
    std::vector<CandidateCreativeTranscript> creative_transcripts;
    std::optional<CandidateAiWorkspace> ai_workspace;
    json::Object extensions;
};

// An absent count means the file gave none, which is not the same as 0. Replacing it with 0 would
// turn an unknown figure into a stated one.
struct CandidateMetadata
{
    std::optional<std::string> author_nickname;
    std::optional<std::string> published_at;
    std::optional<std::string> publish_text;
    std::optional<std::uint64_t> like_count;
    std::optional<std::uint64_t> comment_count;
    std::optional<std::uint64_t> share_count;
    std::optional<std::uint64_t> favorite_count;
    std::optional<std::uint64_t> play_count;
    json::Object extensions;
};

struct CandidateCoverReference
{
    std::optional<std::string> relative_path;
    std::optional<std::string> remote_url;
    // A plain string with no link to CandidateAssets::covers in the type: decoding one task does
    // not look at the assets, so finding the id there is a separate step.
    std::optional<std::string> embedded_asset_id;
    json::Object extensions;
};

struct CandidateClassification
{
    std::optional<std::string> content_type;
    std::optional<std::string> remark;
    TextObject custom_fields;
    json::Object extensions;
};

// The members are independent. A share worked out from downloaded_bytes and total_bytes needs both
// present and a total other than 0; for instance, a file may give 500 downloaded bytes and no
// total at all.
struct CandidateRuntime
{
    std::optional<double> progress;
    std::optional<std::uint64_t> downloaded_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::optional<double> speed_bytes_per_second;
    std::optional<std::string> message;
    json::Object extensions;
};

struct CandidateAttachment
{
    uuid::Uuid id;
    std::string display_name;
    std::string relative_path;
    std::string role;
    std::optional<std::string> mime_type;
    std::optional<std::uint64_t> byte_length;
    std::optional<std::string> sha256;
    std::optional<std::string> linked_at;
    std::optional<std::string> source_page;
    json::Object extensions;
};

struct CandidateTask
{
    uuid::Uuid id;
    // Held as text, so a word the program does not know still decodes. Telling known states from
    // unknown ones is left to the validation that precedes mapping.
    std::string state;
    CandidateSequence sequence;
    std::string created_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> failed_at;
    std::optional<std::string> deleted_at;
    std::optional<std::string> link;
    std::optional<std::string> source_platform;
    // This and the other nested records are required, unlike the optional dates above them. A task
    // with nothing to say about its media still has to carry the object.
    CandidateMedia media;
    CandidateTranscripts transcripts;
    CandidateMetadata metadata;
    CandidateCoverReference cover;
    CandidateClassification classification;
    CandidateRuntime runtime;
    std::vector<CandidateAttachment> attachments;
    json::Object extensions;
};

// Has no id of its own: the key in CandidateAssets::covers is its only identity, so pass the key
// along whenever an asset is taken out of the map.
struct CandidateCoverAsset
{
    std::string mime_type;
    std::string file_extension;
    std::uint64_t byte_length = 0;
    std::string sha256;
    // Still base64 text at this point, four characters for every three bytes: 300,000 bytes of
    // image take 400,000 characters. Its size() is therefore not the length of the image.
    std::string base64_data;
};

struct CandidateAssets
{
    std::string cover_policy;
    std::map<std::string, CandidateCoverAsset, std::less<>> covers;
    json::Object extensions;
};

// The totals as the file states them. They are independent of CandidateTaskList::size(), which
// counts the elements really present; decoding this record alone cannot show whether the two
// agree.
struct CandidateStatistics
{
    std::uint64_t task_count = 0;
    std::uint64_t completed_count = 0;
    std::uint64_t failed_count = 0;
    std::uint64_t deleted_count = 0;
};

// A list of tasks as the tree holds it. Decoding checks every element; the opening then decodes one
// task at a time, validates and maps it, so the file's texts are never all held a second time.
struct CandidateTaskList
{
    // Borrowed, not owned: copying the list copies the pointer and no tasks. It stays null until
    // the codec succeeds, and it dangles if the array it points to is destroyed.
    json::Array const* elements = nullptr; // inside the document's tree, which outlives the opening
    // Set before decoding when the caller decodes every element itself later: only the list's kind is
    // checked then.
    bool deferred = false;

    // Gives 0 for a list that was never decoded as well as for an empty one. After a deferred
    // decode it already gives the full count, although no element has been checked.
    [[nodiscard]] std::size_t size() const { return elements ? elements->size() : 0; }
};

// Owns its strings and nested records but borrows its two task lists, so a copy of it still
// depends on the same tree.
struct CandidateDocument
{
    std::string schema;
    // Major and minor are separate integers and must be compared as a pair. 2 and 10 rank above 2
    // and 9, whereas the decimal 2.10 would fall below 2.9.
    std::uint32_t format_version = 0;
    std::uint32_t format_minor_version = 0;
    std::uint32_t minimum_reader_version = 0;
    std::uint32_t minimum_reader_minor_version = 0;
    std::string contract_status;
    std::string writer_intent;
    std::uint64_t revision = 0;
    std::string app_version;
    std::string writer_platform;
    uuid::Uuid database_id;
    std::string database_name;
    std::string created_at;
    std::string updated_at;
    std::string save_mode;
    CandidateLibrary library;
    // Each list has its own deferred flag. Setting it on this one alone leaves the elements of
    // deleted_tasks decoded and checked as usual.
    CandidateTaskList tasks;
    CandidateTaskList deleted_tasks;
    CandidateAssets assets;
    CandidateStatistics statistics;
    json::Object extensions;
};

// Plain decimal, shortest round-trip, whole numbers without a fraction: 3, 12.5, 0.0000001.
[[nodiscard]] inline std::string plain_number(double value)
{
    std::string text = json::float_display_text(value);
    // Only a text ending in exactly ".0" is cut: "20.0" becomes "20", while "12.5" and "20.05"
    // stay as they are. The match also guarantees two characters, so the subtraction below cannot
    // wrap around.
    if (text.ends_with(".0"))
    {
        text.resize(text.size() - 2);
    }
    return text;
}

// Where the mapping of one task goes: its snapshot (new, in the place it keeps), its record when it has
// a video, and its embedded cover under its id.
struct TaskTargets
{
    // References, so the three targets must outlive this struct, and a new one is built for
    // another snapshot. They can be written through even when the struct itself is passed as
    // const.
    state::DownloadTaskSnapshot& snapshot;
    state::VideoList& videos;
    state::CoverAssetMap& covers;
};

// The mapping of a validated document into the read-only library the workspace shows, in three steps:
// `begin_map_document` takes the library-wide facts and the opened file's path; `map_document_task`
// maps one task (live tasks first, then deleted ones, each in file order), and fails only on a number
// the library's types cannot hold; `end_map_document` adds the package keys with the tree moved in.
[[nodiscard]] state::LibraryDatabase begin_map_document(CandidateDocument const& document,
                                                        std::filesystem::path const& file);
// Takes the task by rvalue so its texts can be moved out; treat it as spent after the call. The
// deleted argument tells which list the task came from, since the task record does not name its
// list. The result must be looked at, because a failure here has to stop the opening.
[[nodiscard]] Result<void> map_document_task(TaskTargets const& out,
                                             CandidateDocument const& document,
                                             CandidateTask&& task,
                                             bool deleted);
// Comes last because it takes the tree over: the element pointers in the document's task lists
// refer into that tree and must not be used after this call.
void end_map_document(state::LibraryDatabase& out, json::Value&& tree);

} // namespace repository::v21_candidate

namespace json::v21_detail
{
// A short name for the tables below. A field listed without it falls back to the default presence:
// absent for an optional, empty for a list or map.
inline constexpr auto Req = json::Presence::Required;
} // namespace json::v21_detail

// Opens a specialization of json::RecordTraits and leaves the make_tuple call unfinished, so the
// field list follows as ordinary code up to MOVUNA_V21_END. It must be used at global scope, which
// is why the repository namespace is closed before the tables. The alias R lets the rows name
// members as &R::id. A nested record's table must stand before the table of the record that holds
// it, since a specialization has to be declared before its first use.
#define MOVUNA_V21_RECORD(Type, Name)                                                                          \
    template <>                                                                                                \
    struct json::RecordTraits<repository::v21_candidate::Type>                                                 \
    {                                                                                                          \
        using R = repository::v21_candidate::Type;                                                             \
        static constexpr std::string_view name = Name;                                                         \
        static constexpr bool sequence_form = true;                                                            \
        static constexpr bool sequence_keeps_optionals = true;                                                 \
        static constexpr auto fields = std::make_tuple(

// Closes the make_tuple call and the struct but leaves out the final semicolon, which the use
// supplies. The last row before it must have no trailing comma, or the tuple call would not
// compile.
#define MOVUNA_V21_END                                                                                         \
        );                                                                                                     \
    }

// clang-format off
MOVUNA_V21_RECORD(CandidateCustomFieldDefinition, "CandidateCustomFieldDefinition")
    json::field("id", &R::id, json::v21_detail::Req),
    json::field("title", &R::title, json::v21_detail::Req)
MOVUNA_V21_END;

// The keys are the file's own spelling and the members are the program's. A member can be renamed
// freely with its row, but a changed key string makes existing files fail or, for an optional
// field, lose the value unnoticed.
MOVUNA_V21_RECORD(CandidatePreferences, "CandidatePreferences")
    json::field("typeOptions", &R::type_options, json::v21_detail::Req),
    json::field("columnTitleOverrides", &R::column_title_overrides, json::v21_detail::Req),
    json::field("previewFieldOrder", &R::preview_field_order, json::v21_detail::Req),
    json::field("customFieldDefinitions", &R::custom_field_definitions, json::v21_detail::Req),
    json::field("extensions", &R::extensions)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateLibrary, "CandidateLibrary")
    json::field("videoFolder", &R::video_folder, json::v21_detail::Req),
    json::field("coverFolder", &R::cover_folder, json::v21_detail::Req),
    json::field("attachmentFolder", &R::attachment_folder, json::v21_detail::Req),
    json::field("preferences", &R::preferences, json::v21_detail::Req),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateSequence, "CandidateSequence")
    json::field("date", &R::date, json::v21_detail::Req),
    json::field("number", &R::number, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateMedia, "CandidateMedia")
    json::field("fileName", &R::file_name),
    json::field("relativePath", &R::relative_path),
    json::field("originalPathHint", &R::original_path_hint),
    json::field("fileSizeBytes", &R::file_size_bytes),
    json::field("durationSeconds", &R::duration_seconds),
    json::field("resolutionText", &R::resolution_text),
    json::field("width", &R::width),
    json::field("height", &R::height),
    json::field("sha256", &R::sha256),
    json::field("availabilityHint", &R::availability_hint),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateTimelineSegment, "CandidateTimelineSegment")
    json::field("startSeconds", &R::start_seconds, json::v21_detail::Req),
    json::field("endSeconds", &R::end_seconds, json::v21_detail::Req),
    json::field("text", &R::text, json::v21_detail::Req),
    json::field("language", &R::language),
    json::field("emotion", &R::emotion),
    json::field("event", &R::event),
    json::field("tokens", &R::tokens)
MOVUNA_V21_END;

// Of the rows here only engine and extensions are required. Whether a row carries Req has to agree
// with its member: a std::optional member is listed without it, so that a missing key or null can
// become absent.
MOVUNA_V21_RECORD(CandidateRecognition, "CandidateRecognition")
    json::field("engine", &R::engine, json::v21_detail::Req),
    json::field("modelName", &R::model_name),
    json::field("modelVariant", &R::model_variant),
    json::field("modelSource", &R::model_source),
    json::field("elapsedSeconds", &R::elapsed_seconds),
    json::field("mediaDurationSeconds", &R::media_duration_seconds),
    json::field("realtimeMultiple", &R::realtime_multiple),
    json::field("peakMemoryBytes", &R::peak_memory_bytes),
    json::field("segments", &R::segments),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

// Some keys keep an acronym in capitals, such as richHTML here and presetID, remoteURL and
// databaseID further down. They cannot be derived from the member names by a plain camel-case
// rule.
MOVUNA_V21_RECORD(CandidateSpeechTranscript, "CandidateSpeechTranscript")
    json::field("text", &R::text, json::v21_detail::Req),
    json::field("relativePath", &R::relative_path),
    json::field("richHTML", &R::rich_html),
    json::field("updatedAt", &R::updated_at),
    json::field("recognition", &R::recognition),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateSubtitleCue, "CandidateSubtitleCue")
    json::field("startSeconds", &R::start_seconds, json::v21_detail::Req),
    json::field("endSeconds", &R::end_seconds, json::v21_detail::Req),
    json::field("text", &R::text, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateSubtitleStyle, "CandidateSubtitleStyle")
    json::field("presetID", &R::preset_id, json::v21_detail::Req),
    json::field("fontFamily", &R::font_family),
    json::field("fontSize", &R::font_size),
    json::field("foregroundColor", &R::foreground_color),
    json::field("backgroundColor", &R::background_color),
    json::field("normalizedX", &R::normalized_x),
    json::field("normalizedY", &R::normalized_y),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateSrtSubtitle, "CandidateSrtSubtitle")
    json::field("relativePath", &R::relative_path, json::v21_detail::Req),
    json::field("encoding", &R::encoding, json::v21_detail::Req),
    json::field("cues", &R::cues, json::v21_detail::Req),
    json::field("style", &R::style, json::v21_detail::Req),
    json::field("updatedAt", &R::updated_at),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateNormalizedRegion, "CandidateNormalizedRegion")
    json::field("x", &R::x, json::v21_detail::Req),
    json::field("y", &R::y, json::v21_detail::Req),
    json::field("width", &R::width, json::v21_detail::Req),
    json::field("height", &R::height, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateOcrTranscript, "CandidateOcrTranscript")
    json::field("text", &R::text, json::v21_detail::Req),
    json::field("relativePath", &R::relative_path),
    json::field("richHTML", &R::rich_html),
    json::field("updatedAt", &R::updated_at),
    json::field("srtRelativePath", &R::srt_relative_path),
    json::field("region", &R::region),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateCreativeTranscript, "CandidateCreativeTranscript")
    json::field("index", &R::index, json::v21_detail::Req),
    json::field("name", &R::name, json::v21_detail::Req),
    json::field("markdown", &R::markdown, json::v21_detail::Req),
    json::field("relativePath", &R::relative_path),
    json::field("updatedAt", &R::updated_at),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

// The one table besides CandidatePreferences whose extensions row is not required. With its lists
// defaulted as well, an empty object {} decodes to a valid workspace.
MOVUNA_V21_RECORD(CandidateAiWorkspace, "CandidateAiWorkspace")
    json::field("lastAppliedCreativeIndex", &R::last_applied_creative_index),
    json::field("comparisonOrder", &R::comparison_order),
    json::field("hiddenSystemDocuments", &R::hidden_system_documents),
    json::field("extensions", &R::extensions)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateTranscripts, "CandidateTranscripts")
    json::field("schema", &R::schema, json::v21_detail::Req),
    json::field("selectedSource", &R::selected_source),
    json::field("speech", &R::speech),
    json::field("srtSubtitle", &R::srt_subtitle),
    json::field("ocrSubtitle", &R::ocr_subtitle),
    json::field("creativeTranscripts", &R::creative_transcripts, json::v21_detail::Req),
    json::field("aiWorkspace", &R::ai_workspace),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateMetadata, "CandidateMetadata")
    json::field("authorNickname", &R::author_nickname),
    json::field("publishedAt", &R::published_at),
    json::field("publishText", &R::publish_text),
    json::field("likeCount", &R::like_count),
    json::field("commentCount", &R::comment_count),
    json::field("shareCount", &R::share_count),
    json::field("favoriteCount", &R::favorite_count),
    json::field("playCount", &R::play_count),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateCoverReference, "CandidateCoverReference")
    json::field("relativePath", &R::relative_path),
    json::field("remoteURL", &R::remote_url),
    json::field("embeddedAssetID", &R::embedded_asset_id),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateClassification, "CandidateClassification")
    json::field("contentType", &R::content_type),
    json::field("remark", &R::remark),
    json::field("customFields", &R::custom_fields, json::v21_detail::Req),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateRuntime, "CandidateRuntime")
    json::field("progress", &R::progress),
    json::field("downloadedBytes", &R::downloaded_bytes),
    json::field("totalBytes", &R::total_bytes),
    json::field("speedBytesPerSecond", &R::speed_bytes_per_second),
    json::field("message", &R::message),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateAttachment, "CandidateAttachment")
    json::field("id", &R::id, json::v21_detail::Req),
    json::field("displayName", &R::display_name, json::v21_detail::Req),
    json::field("relativePath", &R::relative_path, json::v21_detail::Req),
    json::field("role", &R::role, json::v21_detail::Req),
    json::field("mimeType", &R::mime_type),
    json::field("byteLength", &R::byte_length),
    json::field("sha256", &R::sha256),
    json::field("linkedAt", &R::linked_at),
    json::field("sourcePage", &R::source_page),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

// Stands before CandidateTaskListCodec because the codec decodes CandidateTask and needs this
// specialization to be visible by then.
MOVUNA_V21_RECORD(CandidateTask, "CandidateTask")
    json::field("id", &R::id, json::v21_detail::Req),
    json::field("state", &R::state, json::v21_detail::Req),
    json::field("sequence", &R::sequence, json::v21_detail::Req),
    json::field("createdAt", &R::created_at, json::v21_detail::Req),
    json::field("completedAt", &R::completed_at),
    json::field("failedAt", &R::failed_at),
    json::field("deletedAt", &R::deleted_at),
    json::field("link", &R::link),
    json::field("sourcePlatform", &R::source_platform),
    json::field("media", &R::media, json::v21_detail::Req),
    json::field("transcripts", &R::transcripts, json::v21_detail::Req),
    json::field("metadata", &R::metadata, json::v21_detail::Req),
    json::field("cover", &R::cover, json::v21_detail::Req),
    json::field("classification", &R::classification, json::v21_detail::Req),
    json::field("runtime", &R::runtime, json::v21_detail::Req),
    json::field("attachments", &R::attachments, json::v21_detail::Req),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

namespace repository::v21_candidate
{
// Reads a task list as a list of `CandidateTask` would be read, with the same messages, keeping only
// where the elements are.
struct CandidateTaskListCodec
{
    // Borrowed from the codec for a real vector of tasks, so the wrong-type message names the same
    // expected type although no vector is ever built.
    static std::string_view expected() { return json::Codec<std::vector<CandidateTask>>::expected(); }
    // Checks the kind, then the elements unless deferred, and stores the pointer last. On failure
    // it returns false with the error set and leaves elements untouched, so a fresh list keeps its
    // null pointer and a size of 0.
    static bool from_tree(json::Value const& value, CandidateTaskList& out, std::string& error)
    {
        if (!value.is_array())
        {
            error = json::invalid_type_text(value, expected());
            return false;
        }
        // Read from the output object itself, so the caller must set the flag on the document
        // before decoding begins. Setting it afterwards changes nothing.
        if (!out.deferred)
        {
            for (auto const& element : value.get_ref<json::Array const&>())
            {
                // Created anew in each round and dropped at its end: the decode serves only as a
                // check, and at most one task's texts are held as a copy. The first bad element
                // ends the loop with its own error text.
                CandidateTask task{};
                if (!json::Codec<CandidateTask>::from_tree(element, task, error))
                {
                    return false;
                }
            }
        }
        // Takes the address of the array inside the tree, not of a copy. The const reference in
        // get_ref is what keeps this from duplicating the whole list.
        out.elements = &value.get_ref<json::Array const&>();
        return true;
    }
    // The elements live in a tree, so a document is only ever decoded from one.
    static bool read(json::Reader& reader, CandidateTaskList&) { return reader.fail_wrong_type("a parsed task list"); }
};
} // namespace repository::v21_candidate

MOVUNA_V21_RECORD(CandidateCoverAsset, "CandidateCoverAsset")
    json::field("mimeType", &R::mime_type, json::v21_detail::Req),
    json::field("fileExtension", &R::file_extension, json::v21_detail::Req),
    json::field("byteLength", &R::byte_length, json::v21_detail::Req),
    json::field("sha256", &R::sha256, json::v21_detail::Req),
    json::field("base64Data", &R::base64_data, json::v21_detail::Req)
MOVUNA_V21_END;

// The covers row needs the CandidateCoverAsset table above it, because each map value is decoded
// through that table. A file without covers still has to write an empty object.
MOVUNA_V21_RECORD(CandidateAssets, "CandidateAssets")
    json::field("coverPolicy", &R::cover_policy, json::v21_detail::Req),
    json::field("covers", &R::covers, json::v21_detail::Req),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;

MOVUNA_V21_RECORD(CandidateStatistics, "CandidateStatistics")
    json::field("taskCount", &R::task_count, json::v21_detail::Req),
    json::field("completedCount", &R::completed_count, json::v21_detail::Req),
    json::field("failedCount", &R::failed_count, json::v21_detail::Req),
    json::field("deletedCount", &R::deleted_count, json::v21_detail::Req)
MOVUNA_V21_END;

// Every field is required, so a document that lacks any one of these keys is refused. The two task
// lists use field_with to name their codec, because CandidateTaskList has no table of its own and
// would otherwise have no way to be decoded.
MOVUNA_V21_RECORD(CandidateDocument, "CandidateDocument")
    json::field("schema", &R::schema, json::v21_detail::Req),
    json::field("formatVersion", &R::format_version, json::v21_detail::Req),
    json::field("formatMinorVersion", &R::format_minor_version, json::v21_detail::Req),
    json::field("minimumReaderVersion", &R::minimum_reader_version, json::v21_detail::Req),
    json::field("minimumReaderMinorVersion", &R::minimum_reader_minor_version, json::v21_detail::Req),
    json::field("contractStatus", &R::contract_status, json::v21_detail::Req),
    json::field("writerIntent", &R::writer_intent, json::v21_detail::Req),
    json::field("revision", &R::revision, json::v21_detail::Req),
    json::field("appVersion", &R::app_version, json::v21_detail::Req),
    json::field("writerPlatform", &R::writer_platform, json::v21_detail::Req),
    json::field("databaseID", &R::database_id, json::v21_detail::Req),
    json::field("databaseName", &R::database_name, json::v21_detail::Req),
    json::field("createdAt", &R::created_at, json::v21_detail::Req),
    json::field("updatedAt", &R::updated_at, json::v21_detail::Req),
    json::field("saveMode", &R::save_mode, json::v21_detail::Req),
    json::field("library", &R::library, json::v21_detail::Req),
    json::field_with<repository::v21_candidate::CandidateTaskListCodec>("tasks", &R::tasks, json::v21_detail::Req),
    json::field_with<repository::v21_candidate::CandidateTaskListCodec>("deletedTasks", &R::deleted_tasks,
                                                                         json::v21_detail::Req),
    json::field("assets", &R::assets, json::v21_detail::Req),
    json::field("statistics", &R::statistics, json::v21_detail::Req),
    json::field("extensions", &R::extensions, json::v21_detail::Req)
MOVUNA_V21_END;
// clang-format on

#undef MOVUNA_V21_RECORD
#undef MOVUNA_V21_END
