/*
 * Checks the behaviour of transcript_workspace at two levels. The first tests call its key, field,
 * sync, decoding and source-text functions directly on in-memory values; the later ones run save,
 * apply and undo through a StateStore over a temporary directory and read the stored state back. A
 * map of string fields is the state they share: a record holds it, and its tasks carry a copy of
 * the workspace keys. The command tests mostly save a set of documents, build a request from what
 * was stored, run the command, and then compare fields or whole files. Refusal tables compare the
 * files around each attempt, which lets their rows share one stored state.
 */
#include "ai/transcript_workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "json/reader.hpp"
#include "repository/document_sidecar.hpp"
#include "repository/transcript.hpp"
#include "state/state_store.hpp"
#include "state/text.hpp"
#include "support/build_paths.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
namespace tw = transcript_workspace;
using test_support::write_file;
using Fields = tw::TextMap;

// Folder below the library root that holds the clip and its subtitle file; the fixture must create
// it before writing the video into it.
constexpr std::string_view Material = "视频下载与文稿";

// Used on hex hashes to show where a hash in capitals counts as equal and where it does not.
std::string upper(std::string text)
{
    for (auto& c : text)
    {
        // The cast to unsigned char comes first because std::toupper is undefined for negative
        // values, which a plain char may hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Numbers the texts from 1 in list order and leaves the names empty, so {"一", "三"} becomes
// documents 1 and 2. This is the consecutive numbering that a save demands.
std::vector<tw::CreativeTranscriptDraft> drafts(std::vector<std::string> const& texts)
{
    std::vector<tw::CreativeTranscriptDraft> out;
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        out.push_back({i + 1, "", texts[i]});
    }
    return out;
}

// ---- the key contract, without a store ----

TEST(TranscriptWorkspaceKeys, NumbersReadOnlyAsPlainDigitsWithAnOptionalPlus)
{
    struct Row
    {
        std::string_view text;
        std::optional<std::uint64_t> number;
    };
    // 18446744073709551615 is the largest 64-bit value; one more has to give no number instead of
    // wrapping round to 0. Leading zeros are accepted, so "007" reads as 7, while spaces, signs
    // other than plus and trailing letters spoil the whole text. The last row is a full-width
    // digit, several bytes in UTF-8, which is not an ASCII digit.
    for (auto const& row : std::vector<Row>{{"3", 3},
                                            {"+7", 7},
                                            {"007", 7},
                                            {"18446744073709551615", UINT64_MAX},
                                            {"18446744073709551616", std::nullopt},
                                            {"", std::nullopt},
                                            {"+", std::nullopt},
                                            {"-1", std::nullopt},
                                            {" 2", std::nullopt},
                                            {"2 ", std::nullopt},
                                            {"2a", std::nullopt},
                                            {"１", std::nullopt}})
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.number, tw::parse_key_number(row.text));
    }
}

TEST(TranscriptWorkspaceKeys, StoredCountIsTheLargerOfTheCountKeyAndTheHighestKeyPresent)
{
    struct Row
    {
        std::string_view name;
        Fields fields;
        std::size_t count;
    };
    // The rows separate the count key from the numbered keys. A count of 7 beats the highest text
    // number 2 but is held at 5; a count of 3 beats a single text; the unreadable "two" is
    // ignored, leaving the text of document 1 to decide. A key counts by being present, even with
    // an empty value. Number 6 is skipped rather than lowered to 5, so that row gives 0.
    std::vector<Row> const rows{
        {"nothing", {}, 0},
        {"count 7 with two texts", {{"__creativeTranscriptCount", "7"}, {"__creativeTranscriptMarkdown", "a"}, {"__creativeTranscriptMarkdown.2", "b"}}, 5},
        {"name key of 4 without a count", {{"__creativeTranscriptName.4", ""}}, 4},
        {"unreadable count", {{"__creativeTranscriptCount", "two"}, {"__creativeTranscriptMarkdown", ""}}, 1},
        {"count above the texts", {{"__creativeTranscriptCount", "3"}, {"__creativeTranscriptMarkdown", "a"}}, 3},
        {"text key of 6 is not a document", {{"__creativeTranscriptMarkdown.6", "x"}}, 0},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.count, tw::stored_creative_transcript_count(row.fields));
    }
}

TEST(TranscriptWorkspaceKeys, DocumentIdsFollowADeletion)
{
    struct Row
    {
        std::string_view id;
        std::uint64_t deleted;
        std::uint64_t count;
        std::optional<std::string> out;
    };
    // The arguments are the id, the deleted number and the count left after the deletion. With 2
    // deleted and 2 left, creative.3 moves down to creative.2, and creative.1 stays. creative.5
    // would become 4, above the count, so it is dropped like the deleted id itself. A readable
    // number is written back plainly, which turns "+3" into "2"; ids without a readable number
    // pass through unchanged, even when the count is 0.
    for (auto const& row : std::vector<Row>{{"creative.2", 2, 2, std::nullopt},
                                            {"creative.3", 2, 2, "creative.2"},
                                            {"creative.1", 2, 2, "creative.1"},
                                            {"creative.5", 2, 2, std::nullopt},
                                            {"creative.+3", 2, 2, "creative.2"},
                                            {"creative.x", 2, 2, "creative.x"},
                                            {"speech", 1, 0, "speech"}})
    {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(row.out, tw::adjusted_ai_document_id(row.id, row.deleted, row.count));
    }
}

TEST(TranscriptWorkspaceKeys, ContractKeysAreExactOrDottedPrefixes)
{
    // These keys are the ones a sync replaces on tasks, so the boundary matters. A dotted prefix
    // matches whatever follows the dot, including nothing at all ("__creativeTranscriptName.") or
    // something that is not a number (".x").
    for (std::string_view const key : {"__creativeTranscriptCount", "__creativeTranscriptMarkdown",
                                       "__creativeTranscriptMarkdown.2", "__creativeTranscriptName.", "__creativeTranscriptName.x",
                                       "__selectedCreativeTranscriptIndex", "__aiTranscriptComparisonOrder",
                                       "__aiTranscriptHiddenSystemDocuments", "__aiTranscriptApplyBackup",
                                       "__aiTranscriptApplyBackup.3", "__aiTranscriptLastAppliedIndex",
                                       "__aiTranscriptAppliedSHA256", "__transcriptSource", "__transcriptStorageSchema",
                                       "__transcriptFormatBackup.creative.1"})
    {
        SCOPED_TRACE(key);
        EXPECT_TRUE(tw::is_workspace_contract_key(key));
    }
    // Near misses: the name prefix without its dot, a digit in place of the dot, a format backup
    // of "speech" instead of a creative document, and two spellings that differ just in letter
    // case. Matching any of them would make a sync overwrite or erase fields that belong to
    // something else.
    for (std::string_view const key : {"__creativeTranscriptName", "__creativeTranscriptName2", "__creativeTranscriptMarkdown2",
                                       "__transcriptFormatBackup.speech", "__CreativeTranscriptCount", "__ocrSubtitleText",
                                       "__taskVideoId", "__aiTranscriptAppliedSha256"})
    {
        SCOPED_TRACE(key);
        EXPECT_FALSE(tw::is_workspace_contract_key(key));
    }
}

TEST(TranscriptWorkspaceKeys, ShaValuesAreWellFormedOnlyAsSixtyFourHexDigits)
{
    std::string const hash = tw::markdown_sha256("文稿");
    // The value comes back in the lower-case form that markdown_sha256 produces, so callers can
    // compare the result directly.
    EXPECT_EQ(hash, tw::well_formed_sha256(upper(hash)));
    EXPECT_EQ(std::nullopt, tw::well_formed_sha256(hash.substr(1)));
    EXPECT_EQ(std::nullopt, tw::well_formed_sha256(hash + "0"));
    // Still 64 characters long, so the refusal can come from the "g" alone and not from the length
    // check covered by the two lines above.
    EXPECT_EQ(std::nullopt, tw::well_formed_sha256(std::string(63, 'a') + "g"));
    // Also 64 characters: the first digit is swapped for a space. A reader that trimmed its input
    // would see 63 digits, and one that checked just the length would accept it.
    EXPECT_EQ(std::nullopt, tw::well_formed_sha256(" " + hash.substr(1)));
}

TEST(TranscriptWorkspaceFields, DeletingTheMiddleDocumentRenumbersEverythingAfterIt)
{
    // Each kind of stored reference to a document number appears here, for the deleted document as
    // well as the one after it, so a kind that is not renumbered shows up in the final comparison.
    // The comparison order also lists creative.3 twice.
    Fields fields{
        {"__creativeTranscriptCount", "3"},
        {"__creativeTranscriptMarkdown", "一"},
        {"__creativeTranscriptMarkdown.2", "二"},
        {"__creativeTranscriptMarkdown.3", "三"},
        {"__creativeTranscriptName.3", "第三稿"},
        {"__transcriptFormatBackup.creative.2", "二旧"},
        {"__transcriptFormatBackup.creative.3", "三旧"},
        {"__aiTranscriptApplyBackup.2", "二前"},
        {"__aiTranscriptApplyBackup.3", "三前"},
        {"__aiTranscriptLastAppliedIndex", "3"},
        {"__aiTranscriptAppliedSHA256", tw::markdown_sha256("三")},
        {"__aiTranscriptComparisonOrder", R"(["speech","creative.3","creative.2","creative.1","creative.3"])"},
        {"__aiTranscriptHiddenSystemDocuments", R"(["creative.2"])"},
        {"other", "kept"},
    };
    // The documents passed in are already renumbered: old document 3 arrives as number 2. The last
    // argument names the deleted number, and this is what tells the function to shift backups,
    // snapshot and id lists instead of treating document 2 as an edited text.
    tw::apply_documents_to_fields(fields, {{1, "", "一"}, {2, "第三稿", "三"}}, 2, 2);
    // The whole map is compared, so a leftover key fails as surely as a wrong value. The order
    // list becomes speech, 2, 1: old 3 turns into 2, old 2 is dropped, and the second old 3 is
    // dropped as a duplicate. The hidden list held just the deleted id, and its key disappears
    // once it is empty. The applied hash stays valid because the text moved without changing.
    Fields const expected{
        {"__creativeTranscriptCount", "2"},
        {"__creativeTranscriptMarkdown", "一"},
        {"__creativeTranscriptMarkdown.2", "三"},
        {"__creativeTranscriptName.2", "第三稿"},
        {"__transcriptFormatBackup.creative.2", "三旧"},
        {"__aiTranscriptApplyBackup.2", "三前"},
        {"__aiTranscriptLastAppliedIndex", "2"},
        {"__aiTranscriptAppliedSHA256", tw::markdown_sha256("三")},
        {"__aiTranscriptComparisonOrder", R"(["speech","creative.2","creative.1"])"},
        {"__selectedCreativeTranscriptIndex", "2"},
        {"__transcriptSource", "creative"},
        {"__transcriptStorageSchema", "markdownTripleV2"},
        {"other", "kept"},
    };
    EXPECT_EQ(expected, fields);
}

TEST(TranscriptWorkspaceFields, DeletingTheOnlyDocumentKeepsTheComparisonOrder)
{
    Fields fields{
        {"__creativeTranscriptCount", "1"},
        {"__creativeTranscriptMarkdown", "一"},
        {"__transcriptFormatBackup.creative.1", "旧"},
        {"__aiTranscriptApplyBackup", "前"},
        {"__aiTranscriptLastAppliedIndex", "1"},
        {"__aiTranscriptAppliedSHA256", tw::markdown_sha256("一")},
        {"__aiTranscriptComparisonOrder", R"(["creative.1"])"},
        {"__aiTranscriptHiddenSystemDocuments", R"(["creative.1"])"},
        {"__transcriptSource", "creative"},
        {"__transcriptStorageSchema", "markdownTripleV2"},
    };
    // An empty set has no current document, hence no selection. The deletion still has to be named
    // so that the id lists are adjusted.
    tw::apply_documents_to_fields(fields, {}, std::nullopt, 1);
    // The two id lists end differently when they become empty: the comparison order stays as "[]",
    // while the hidden list loses its key. The storage schema also stays, but the source goes,
    // since "creative" would point at documents that no longer exist.
    Fields const expected{{"__aiTranscriptComparisonOrder", "[]"}, {"__transcriptStorageSchema", "markdownTripleV2"}};
    EXPECT_EQ(expected, fields);
}

TEST(TranscriptWorkspaceFields, AnUnreadableComparisonListSurvivesADeletion)
{
    // Three ways of not being a list of strings: no JSON at all, an array with a number in it, and
    // an object. Each is kept exactly as stored. Dropping the unreadable members would lose data,
    // and rewriting ["creative.1",2] would be a guess.
    for (std::string const stored : {"not json", R"(["creative.1",2])", R"({"a":1})"})
    {
        SCOPED_TRACE(stored);
        Fields fields{{"__creativeTranscriptCount", "2"}, {"__aiTranscriptComparisonOrder", stored}};
        tw::apply_documents_to_fields(fields, drafts({"a"}), 1, 1);
        EXPECT_EQ(stored, fields.at("__aiTranscriptComparisonOrder"));
    }
}

TEST(TranscriptWorkspaceFields, ChangedTextsKeepTheirEarlierTextAsFormatBackup)
{
    Fields fields{{"__creativeTranscriptCount", "2"},
                  {"__creativeTranscriptMarkdown", "旧一"},
                  {"__creativeTranscriptMarkdown.2", "二"},
                  {"__transcriptFormatBackup.creative.2", "更早的二"}};
    // Document 1 changes, so its stored text "旧一" becomes its format backup. Document 2 keeps its
    // text, so the older backup it already has must not be replaced by the current text. The texts
    // are stored with their surrounding newlines; trimming applies to the names.
    tw::apply_documents_to_fields(fields, {{1, "  文稿一 ", "\n新一\n\n"}, {2, " ", "二"}}, std::nullopt, std::nullopt);
    EXPECT_EQ("旧一", fields.at("__transcriptFormatBackup.creative.1"));
    EXPECT_EQ("更早的二", fields.at("__transcriptFormatBackup.creative.2"));
    EXPECT_EQ("\n新一\n\n", fields.at("__creativeTranscriptMarkdown"));
    // "  文稿一 " trims to the default name of document 1, and the other name is blank. Neither is
    // stored, because the default can be derived from the number again.
    EXPECT_FALSE(fields.contains("__creativeTranscriptName.1"));
    EXPECT_FALSE(fields.contains("__creativeTranscriptName.2"));
    // No selection was passed, yet documents exist, so the first one becomes the current document.
    EXPECT_EQ("1", fields.at("__selectedCreativeTranscriptIndex"));
}

TEST(TranscriptWorkspaceFields, TheUndoSnapshotEndsWhenItsDocumentIsEdited)
{
    std::string const applied = "AI 稿";
    // A snapshot as an apply leaves it: the index of the target, the text it had before, and the
    // hash of the text written. The last two rows below alter the hash to separate the hash rules
    // from the text rules.
    Fields const start{{"__creativeTranscriptCount", "2"},
                       {"__creativeTranscriptMarkdown", "一"},
                       {"__creativeTranscriptMarkdown.2", applied},
                       {"__aiTranscriptApplyBackup.2", "前"},
                       {"__aiTranscriptLastAppliedIndex", "2"},
                       {"__aiTranscriptAppliedSHA256", tw::markdown_sha256(applied)}};
    struct Row
    {
        std::string_view name;
        std::vector<std::string> texts;
        std::optional<std::string> stored_hash; // replaces the stored hash when set
        bool kept;
    };
    // The snapshot belongs to document 2, so editing document 1 keeps it, while changing document
    // 2 or shrinking the set to one document ends it. The stored hash is compared exactly as it
    // stands: in capitals it no longer matches the unchanged text, and the snapshot ends. A value
    // that is not a hash at all cannot be compared, and the snapshot stays even though the text
    // became "x".
    for (auto const& row : std::vector<Row>{{"same text", {"一改", applied}, std::nullopt, true},
                                            {"edited", {"一", applied + "!"}, std::nullopt, false},
                                            {"count below it", {"一"}, std::nullopt, false},
                                            {"upper-case stored hash", {"一", applied}, upper(tw::markdown_sha256(applied)), false},
                                            {"malformed stored hash", {"一", "x"}, "abc", true}})
    {
        SCOPED_TRACE(row.name);
        Fields fields = start;
        if (row.stored_hash)
        {
            fields["__aiTranscriptAppliedSHA256"] = *row.stored_hash;
        }
        tw::apply_documents_to_fields(fields, drafts(row.texts), 1, std::nullopt);
        // The three snapshot keys must stay or go together; a remaining index without its backup
        // or hash would describe an apply that cannot be undone.
        EXPECT_EQ(row.kept, fields.contains("__aiTranscriptLastAppliedIndex"));
        EXPECT_EQ(row.kept, fields.contains("__aiTranscriptApplyBackup.2"));
        EXPECT_EQ(row.kept, fields.contains("__aiTranscriptAppliedSHA256"));
    }
}

TEST(TranscriptWorkspaceSync, TasksOfTheRecordGetExactlyItsWorkspaceKeys)
{
    state::AppState state;
    state::VideoItem record;
    record.id = uuid::new_v4();
    record.downloaded_video_path = "/lib/clip.mp4";
    // Spaces around the link and a slash at its end, so that the tasks below, which spell it
    // differently, match after both sides are normalised.
    record.source_link = " https://v.example/1/ ";
    record.link = "https://v.example/other";
    // Four workspace keys and one foreign key. "__recordOnly" must not reach any task.
    record.custom_field_values = {{"__creativeTranscriptCount", "1"},
                                  {"__creativeTranscriptMarkdown", "正文"},
                                  {"__creativeTranscriptName.1", "名"},
                                  {"__transcriptStorageSchema", "markdownTripleV2"},
                                  {"__recordOnly", "r"}};
    // The blank item in front puts the record at index 1, so a sync that ignored its index
    // argument would copy an empty set.
    state.videos = {state::VideoItem{}, record};
    auto task = [](std::string link, std::optional<std::string> path)
    {
        state::DownloadTaskSnapshot t;
        t.id = uuid::new_v4();
        t.link = std::move(link);
        t.downloaded_video_path = std::move(path);
        // Each task starts with an outdated workspace key and a key of its own. A matching task
        // has to lose the first, which a plain merge of the record's fields would leave behind,
        // and keep the second.
        t.custom_field_values = {{"__creativeTranscriptMarkdown.4", "stale"}, {"__taskOnly", "t"}};
        return t;
    };
    auto same_id = task("", std::nullopt);
    // With neither link nor path, this task can match through its id alone.
    same_id.id = record.id;
    // One way of matching per task, the other values being empty or different. The fourth carries
    // the record's plain link, which does not count while the record has a source link. The fifth
    // differs from the path just in letter case and must not match.
    state.download_task_history = {same_id,
                                   task("", " /lib/clip.mp4/ "),
                                   task("https://v.example/1", std::nullopt),
                                   task("https://v.example/other", std::nullopt),
                                   task("", "/lib/CLIP.mp4")};
    // One matching value is enough: the link agrees once its three slashes are removed, although
    // the path points elsewhere. It also shows that the deleted history is synchronised along with
    // the normal one.
    state.deleted_task_history = {task("https://v.example/1///", "/elsewhere.mp4")};

    tw::sync_workspace_contract_to_task_histories(state, 1);

    Fields const synced{{"__creativeTranscriptCount", "1"},
                        {"__creativeTranscriptMarkdown", "正文"},
                        {"__creativeTranscriptName.1", "名"},
                        {"__transcriptStorageSchema", "markdownTripleV2"},
                        {"__taskOnly", "t"}};
    // A task that does not belong keeps even its outdated workspace key; the sync leaves it alone
    // entirely.
    Fields const untouched{{"__creativeTranscriptMarkdown.4", "stale"}, {"__taskOnly", "t"}};
    struct Row
    {
        std::string_view name;
        state::DownloadTaskSnapshot const& task;
        bool belongs;
    };
    for (auto const& row : std::vector<Row>{{"same id", state.download_task_history[0], true},
                                            {"path with spaces and slash", state.download_task_history[1], true},
                                            {"source link", state.download_task_history[2], true},
                                            {"link ignored beside a source link", state.download_task_history[3], false},
                                            {"path differing in case", state.download_task_history[4], false},
                                            {"deleted task by link", state.deleted_task_history[0], true}})
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.belongs ? synced : untouched, row.task.custom_field_values);
    }
}

TEST(TranscriptWorkspaceSync, ARecordWithoutSourceLinkMatchesByLinkAndEmptyValuesMatchNothing)
{
    state::AppState state;
    state::VideoItem record;
    // A fresh id keeps the tasks below, whose ids are left at their default, from matching by id.
    record.id = uuid::new_v4();
    record.link = "https://v.example/2";
    record.custom_field_values = {{"__transcriptSource", "speech"}};
    state.videos = {record};
    state::DownloadTaskSnapshot by_link;
    by_link.link = "https://v.example/2/";
    state::DownloadTaskSnapshot blank;
    // Two spaces trim to nothing, and the record has no path either. If two empty values counted
    // as equal, this task would lose its own "creative" source to the record's "speech".
    blank.downloaded_video_path = "  ";
    blank.custom_field_values = {{"__transcriptSource", "creative"}};
    state.download_task_history = {by_link, blank};
    tw::sync_workspace_contract_to_task_histories(state, 0);
    EXPECT_EQ((Fields{{"__transcriptSource", "speech"}}), state.download_task_history[0].custom_field_values);
    EXPECT_EQ((Fields{{"__transcriptSource", "creative"}}), state.download_task_history[1].custom_field_values);
}

TEST(TranscriptWorkspaceRequests, DecodeStrictlyAndAcceptThePositionalForm)
{
    // The parse result is dereferenced without a check, so each text given to this helper must be
    // valid JSON. The faults under test lie in the shape of the request, not in its syntax.
    auto const read = [](std::string_view text) { return json::read_tree<tw::SaveTranscriptWorkspaceRequest>(*json::parse(text)); };
    // In the array form the members go by position: video id, documents, selected index, deleted
    // index. A nested document may still be an object, and null stands for an index that is not
    // given.
    auto positional = read(R"(["id", [{"index": 1, "name": "名", "markdown": "正文"}], 1, null])");
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ("id", positional->video_id);
    ASSERT_EQ(1U, positional->documents.size());
    EXPECT_EQ("正文", positional->documents[0].markdown);
    EXPECT_EQ(1U, positional->selected_index);
    EXPECT_EQ(std::nullopt, positional->deleted_index);
    // The optional indexes may be left out and an unknown member is ignored; neither is a decoding
    // error.
    auto absent = read(R"({"videoId": "id", "documents": [], "extra": 1})");
    ASSERT_TRUE(absent) << absent.error().message;
    EXPECT_EQ(std::nullopt, absent->selected_index);

    struct Row
    {
        std::string_view text;
        std::string_view error;
    };
    // A negative index is a number of the wrong range ("invalid value"), whereas a number in place
    // of the id has the wrong type. The messages are searched for these parts rather than compared
    // whole, so the decoder may add the position of the fault.
    for (auto const& row : std::vector<Row>{{R"({"documents": []})", "missing field `videoId`"},
                                            {R"({"videoId": "id", "documents": [{"index": 1, "name": ""}]})", "missing field `markdown`"},
                                            {R"({"videoId": "id", "documents": [], "selectedIndex": -1})", "invalid value"},
                                            {R"({"videoId": 5, "documents": []})", "invalid type"}})
    {
        SCOPED_TRACE(row.text);
        auto refused = read(row.text);
        ASSERT_FALSE(refused);
        EXPECT_NE(std::string::npos, refused.error().message.find(row.error)) << refused.error().message;
    }
    auto undo = json::read_tree<tw::UndoAiTranscriptApplicationRequest>(*json::parse(R"(["id", 2, "h"])"));
    ASSERT_TRUE(undo) << undo.error().message;
    EXPECT_EQ(2U, undo->target_index);
}

// The page mirrors the trim rule and the combined source; both sides read this one table.
json::Value source_text_cases()
{
    // Binary mode keeps line endings as the file has them, which matters for a table about
    // trimming text. If the file cannot be opened, the stream yields an empty text, and the parse
    // check below reports it.
    std::ifstream in(test_support::fixtures_dir() + "/ai_source_text_cases.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str());
    EXPECT_TRUE(parsed.has_value());
    // The empty object lets the caller stop at its own check for "trim" and "combine" instead of
    // dereferencing a failed parse.
    return parsed ? std::move(*parsed) : json::Value::object();
}

TEST(TranscriptWorkspaceSourceText, TrimAndCombineFollowTheSharedTable)
{
    auto const cases = source_text_cases();
    // Fatal, because the loops below look both lists up with at() and have nothing to work on
    // without them.
    ASSERT_TRUE(cases.contains("trim") && cases.contains("combine"));
    for (auto const& row : cases.at("trim"))
    {
        SCOPED_TRACE(row.at("name").get<std::string>());
        EXPECT_EQ(row.at("trimmed").get<std::string>(), state::trim(row.at("text").get<std::string>()));
    }
    for (auto const& row : cases.at("combine"))
    {
        SCOPED_TRACE(row.at("name").get<std::string>());
        std::vector<tw::LabelledSource> sources;
        for (auto const& source : row.at("sources"))
        {
            sources.push_back({source.at("label").get<std::string>(), source.at("text").get<std::string>()});
        }
        EXPECT_EQ(row.at("combined").get<std::string>(), tw::combined_source_text(sources));
    }
}

// ---- the commands, over a real store ----

// An open library with one record over a clip in the material folder, a task of it, and a store whose
// state.json writes can be refused.
class TranscriptWorkspaceCommandsTest : public ::testing::Test
{
  protected:
    TranscriptWorkspaceCommandsTest()
    {
        // The user data and the library live in separate folders of one temporary directory, so
        // state.json and the library file can be read, and compared, independently.
        fs::create_directories(dir.path() / "data");
        fs::create_directories(root() / Material);
        write_file(root() / "lib.mvlb", "{}");
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir.path() / "data"; };
        services.clock = &clock;
        services.write_text = [this](fs::path const& path, std::string_view text) -> Result<void>
        {
            // Refuses by file name, so other files are still written while the flag is set. The
            // flag is read at each write, which lets a test turn the refusal on after a successful
            // save and off again before reading back.
            if (refuse_state_writes && path.filename() == "state.json")
            {
                return make_error(ErrorKind::Io, "磁盘已满");
            }
            write_file(path, text);
            return {};
        };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        host.store = store.get();
        host.backend = backend;
        write_file(video(), "video bytes");
        state::AppState state = state::AppState::defaults(clock);
        state.active_library = state::ActiveLibrary{"lib", root().string(), (root() / "lib.mvlb").string(), "已打开", false};
        state::VideoItem record;
        record.id = uuid::new_v4();
        record.file_name = "clip.mp4";
        record.platform = "localImport";
        record.downloaded_video_path = video().string();
        // The spaces in front and the newline at the end make the stored speech text differ from
        // its trimmed form, so a hash taken over the wrong one of the two does not match.
        record.transcript_text = "  语音原文\n";
        state.videos.push_back(record);
        state::DownloadTaskSnapshot task;
        task.id = uuid::new_v4();
        // The task has its own id and shares just the video path with the record; this path is
        // what makes the commands' changes reach it.
        task.downloaded_video_path = video().string();
        state.download_task_history.push_back(task);
        id = uuid::to_string(record.id);
        // The result stays in scope until the save is done. Direct store saves in these tests
        // follow the same pattern: load first, keep the handle, then save.
        auto locked = state_store::lock_and_load(backend, *store);
        // EXPECT rather than ASSERT, because the fatal macros return from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(locked);
        EXPECT_TRUE(store->save_library_and_state(state));
    }

    [[nodiscard]] fs::path root() const { return dir.path() / "library"; }
    [[nodiscard]] fs::path video() const { return root() / Material / "clip.mp4"; }
    [[nodiscard]] fs::path srt() const { return root() / Material / "clip.srt"; }

    // Goes through the store again instead of keeping a copy, so tests see what was stored. If
    // loading fails, the empty state makes a following videos.at(0) throw, which ends the test
    // with an error instead of reading past the end.
    [[nodiscard]] state::AppState saved_state()
    {
        auto locked = state_store::lock_and_load(backend, *store);
        EXPECT_TRUE(locked);
        return locked ? locked->state : state::AppState{};
    }
    [[nodiscard]] Fields saved_fields() { return saved_state().videos.at(0).custom_field_values; }
    // Joins the contents of the state file and the library file, so one string comparison shows
    // whether a refused command touched either of them.
    [[nodiscard]] std::string saved_files()
    {
        return test_support::read_file(dir.path() / "data" / "state.json") + test_support::read_file(root() / "lib.mvlb");
    }

    // The defaults fit an ordinary save: document 1 selected, nothing deleted. An empty set needs
    // std::nullopt passed explicitly, since zero documents with a selection are refused.
    Result<state::AppState> save(std::vector<std::string> const& texts,
                                 std::optional<std::uint64_t> selected = 1,
                                 std::optional<std::uint64_t> deleted = std::nullopt)
    {
        return tw::save_transcript_workspace(host, {id, drafts(texts), selected, deleted});
    }

    // An apply of `result` into document `target` made from `sources` as the record holds them now.
    tw::ApplyAiTranscriptCandidateRequest apply_request(std::vector<std::string> const& sources,
                                                        std::uint64_t target,
                                                        std::string result)
    {
        // Builds a request that should be accepted, working from the stored state. Call it after
        // the last change to the record: an edit made afterwards leaves its hashes stale, and the
        // apply is refused.
        auto const state = saved_state();
        tw::ApplyAiTranscriptCandidateRequest request;
        request.video_id = id;
        request.target_index = target;
        for (auto const& source : sources)
        {
            request.source_references.push_back({source, ""});
        }
        // The page hashes each source exactly as the record holds it.
        for (auto& reference : request.source_references)
        {
            reference.expected_sha256 = tw::markdown_sha256(source_text(state, reference.document_id));
        }
        // The references go in with their hashes already set, so the loop above must run first.
        // The combined text comes from the function under test itself; its layout is checked
        // literally in the apply test.
        auto combined = tw::rebuild_persisted_ai_source(state, state.videos[0], request.source_references);
        EXPECT_TRUE(combined) << combined.error().message;
        request.source_markdown = combined ? *combined : "";
        request.expected_source_sha256 = tw::markdown_sha256(request.source_markdown);
        // Stands for a service that answered exactly the text it was sent. The refusal table
        // changes this value alone to imitate an answer to some other text.
        request.response_source_sha256 = request.expected_source_sha256;
        auto const& fields = state.videos[0].custom_field_values;
        auto const text = fields.find(tw::creative_transcript_text_key(target));
        // A target without a stored text is hashed as the empty text, which is what lets an apply
        // fill a document that exists by the count key alone.
        request.expected_target_sha256 = tw::markdown_sha256(text == fields.end() ? "" : text->second);
        request.result_markdown = std::move(result);
        return request;
    }

    // Reads a source without using the rebuild function, so the reference hashes are an
    // independent check on it. A subtitle file or a document text that does not exist counts as
    // the empty text.
    [[nodiscard]] std::string source_text(state::AppState const& state, std::string const& document_id) const
    {
        auto const& record = state.videos[0];
        if (document_id == "speech")
        {
            return record.transcript_text.value_or("");
        }
        if (document_id == "srtSubtitle")
        {
            return fs::exists(srt()) ? test_support::read_file(srt()) : "";
        }
        // Takes the number after the nine characters of "creative.", so "creative.2" gives 2.
        // Other ids are not supported here: one shorter than the prefix makes substr throw.
        auto const n = tw::parse_key_number(document_id.substr(std::string_view("creative.").size()));
        auto const found = record.custom_field_values.find(tw::creative_transcript_text_key(n.value_or(0)));
        return found == record.custom_field_values.end() ? "" : found->second;
    }

    // Declaration order matters: members are destroyed in reverse, so the store goes before the
    // clock it points to and before the directory its callbacks use.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    movuna_backend::MovunaBackend backend;
    std::unique_ptr<state_store::StateStore> store;
    commands::record_edit::Host host;
    bool refuse_state_writes = false;
    std::string id;
};

TEST_F(TranscriptWorkspaceCommandsTest, SaveRefusesInTheStatedOrderAndWritesNothing)
{
    // Two stored documents are the base for the deletion rows below, whose outcome depends on how
    // many are stored.
    ASSERT_TRUE(save({"一", "二"}, 1));
    std::string const before = saved_files();
    auto named = [](std::string name) { return std::vector<tw::CreativeTranscriptDraft>{{1, "", "一"}, {2, std::move(name), "二"}}; };
    std::string thirty;
    // Thirty characters of three UTF-8 bytes each, 90 bytes in all. A limit that counted bytes
    // would already refuse the accepted name at the end.
    for (int i = 0; i < 30; ++i)
    {
        thirty += "名";
    }
    struct Row
    {
        std::string_view name;
        tw::SaveTranscriptWorkspaceRequest request;
        std::string_view error;
    };
    // Several rows break two rules at once to fix which message wins: six documents without a
    // selection report the number of documents, and an overlong first name is reported before the
    // wrong number of the second document. Deleted index 3 lies within 1 to 5 and passes the plain
    // range check; it fails against the two stored documents. The "stale deletion" row sends two
    // texts, although deleting one of two would leave one.
    std::vector<Row> const rows{
        {"six documents before the selection", {id, drafts({"1", "2", "3", "4", "5", "6"}), std::nullopt, 9}, "每条视频最多支持五份文稿"},
        {"deleted index 6", {id, drafts({"1"}), 1, 6}, "要删除的创作文稿编号超出范围"},
        {"deleted index 0", {id, drafts({"1"}), 1, 0}, "要删除的创作文稿编号超出范围"},
        {"no selection", {id, drafts({"1"}), std::nullopt, std::nullopt}, "请选择当前创作文稿"},
        {"selection beyond", {id, drafts({"1", "2"}), 3, std::nullopt}, "当前创作文稿编号超出范围"},
        {"numbered 1, 3", {id, {{1, "", "a"}, {3, "", "b"}}, 1, std::nullopt}, "创作文稿编号必须从一开始连续排列"},
        {"31 characters", {id, named(" " + thirty + "名 "), 1, std::nullopt}, "文稿2名称最多 30 个字符"},
        {"first failing document decides", {id, {{1, thirty + "名", "a"}, {3, "", "b"}}, 1, std::nullopt}, "文稿1名称最多 30 个字符"},
        {"zero documents with a selection", {id, {}, 1, std::nullopt}, "零份文稿时不能保存当前文稿编号"},
        {"unknown video", {uuid::to_string(uuid::new_v4()), drafts({"1"}), 1, std::nullopt}, "没有找到要保存文稿的视频"},
        {"not a uuid", {"x", drafts({"1"}), 1, std::nullopt}, "没有找到要保存文稿的视频"},
        {"stale deletion", {id, drafts({"1", "2"}), 1, 1}, "文稿已变化，未执行过期的删除操作，请重新打开后再试"},
        {"deletion beyond the count", {id, drafts({}), std::nullopt, 3}, "文稿已变化，未执行过期的删除操作，请重新打开后再试"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto refused = tw::save_transcript_workspace(host, row.request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(row.error, refused.error().message);
        EXPECT_EQ(before, saved_files());
    }
    // The name has 32 characters with its spaces and 30 without them. Its acceptance shows that
    // trimming comes before counting, and the stored value is the trimmed one.
    auto accepted = tw::save_transcript_workspace(host, {id, named(" " + thirty + " "), 2, std::nullopt});
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(thirty, saved_fields().at("__creativeTranscriptName.2"));
}

TEST_F(TranscriptWorkspaceCommandsTest, SaveStoresTheSetOnTheRecordAndItsTasks)
{
    auto saved = tw::save_transcript_workspace(host, {id, {{1, "文稿一", "\n\n正文\n"}, {2, "  ", "二"}}, 2, std::nullopt});
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ("已保存 2 份 Markdown 创作文稿", saved->status_text);
    auto const state = saved_state();
    auto const& fields = state.videos[0].custom_field_values;
    EXPECT_EQ("\n\n正文\n", fields.at("__creativeTranscriptMarkdown"));
    EXPECT_FALSE(fields.contains("__creativeTranscriptName.1"));
    EXPECT_FALSE(fields.contains("__creativeTranscriptName.2"));
    EXPECT_EQ("2", fields.at("__selectedCreativeTranscriptIndex"));
    EXPECT_EQ("creative", state.videos[0].transcript_source);
    EXPECT_EQ("二", state.download_task_history[0].custom_field_values.at("__creativeTranscriptMarkdown.2"));

    auto const response = tw::workspace_response(state, id, std::nullopt);
    ASSERT_TRUE(response);
    ASSERT_EQ(2U, response->documents.size());
    // The name was blank and no name key exists, so the response supplies the default derived from
    // the number.
    EXPECT_EQ("文稿二", response->documents[1].name);
    EXPECT_EQ(2U, response->selected_index);
    EXPECT_EQ("没有找到文稿视频", tw::workspace_response(state, "x", std::nullopt).error().message);

    // Saving an empty set without naming a deletion is allowed and gets a different status text,
    // as there is no number of documents to report.
    auto ended = save({}, std::nullopt);
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_EQ("创作文稿状态已保存", ended->status_text);
    auto const after = saved_state();
    EXPECT_NE("creative", after.videos[0].transcript_source);
    // Narrows a field map to the workspace keys, because the record and the task may each hold
    // other fields that would spoil a direct comparison.
    auto const contract = [](Fields const& fields)
    {
        Fields out;
        std::copy_if(fields.begin(), fields.end(), std::inserter(out, out.end()),
                     [](auto const& entry) { return tw::is_workspace_contract_key(entry.first); });
        return out;
    };
    // Only the storage schema and the record's own source remain; the task holds exactly the same.
    auto const left = contract(after.videos[0].custom_field_values);
    EXPECT_EQ("markdownTripleV2", left.at("__transcriptStorageSchema"));
    EXPECT_NE("creative", left.contains("__transcriptSource") ? left.at("__transcriptSource") : "");
    // The source key may be present or absent after the set is gone. The expected size follows
    // from that, 2 or 1, so any further workspace key left behind fails here.
    EXPECT_EQ(left.size(), left.contains("__transcriptSource") ? 2U : 1U);
    EXPECT_EQ(left, contract(after.download_task_history[0].custom_field_values));
}

TEST_F(TranscriptWorkspaceCommandsTest, TheSameDeletionSentTwiceIsRefusedTheSecondTime)
{
    ASSERT_TRUE(save({"一", "二", "三"}, 1));
    ASSERT_TRUE(save({"一", "三"}, 1, 2));
    // The first deletion fitted: three stored, one deleted, two sent. Now two are stored, so
    // deleting number 2 would leave one, but two are sent. Without this check the repeat would
    // drop the backups and list entries of "三", which now has number 2.
    auto again = save({"一", "三"}, 1, 2);
    ASSERT_FALSE(again);
    EXPECT_EQ("文稿已变化，未执行过期的删除操作，请重新打开后再试", again.error().message);
    EXPECT_EQ("三", saved_fields().at("__creativeTranscriptMarkdown.2"));
}

TEST_F(TranscriptWorkspaceCommandsTest, AFailedStateSaveLeavesBothFilesAsTheyWere)
{
    ASSERT_TRUE(save({"一"}, 1));
    // Taken after the successful save, so the comparison below shows that the library file did not
    // move ahead of a state file that could not be written.
    std::string const library = test_support::read_file(root() / "lib.mvlb");
    refuse_state_writes = true;
    auto failed = save({"改"}, 1);
    ASSERT_FALSE(failed);
    // Searches for the text of the refused write inside the message, so the command may add its
    // own wording around it.
    EXPECT_NE(std::string::npos, failed.error().message.find("磁盘已满")) << failed.error().message;
    refuse_state_writes = false;
    EXPECT_EQ(library, test_support::read_file(root() / "lib.mvlb"));
    EXPECT_EQ("一", saved_fields().at("__creativeTranscriptMarkdown"));
}

TEST_F(TranscriptWorkspaceCommandsTest, ApplyWritesTheTrimmedResultAndUndoBringsTheTextBack)
{
    // Windows line endings: the combined source below keeps them inside the subtitle but loses the
    // last one, which the trimming of each source takes off.
    write_file(srt(), "1\r\n00:00:01,000 --> 00:00:02,000\r\n字幕\r\n");
    ASSERT_TRUE(save({"一", "二"}, 1));
    // The sources are listed with the subtitle first, and the combined text follows this order.
    // The result carries blank lines and spaces around it, so the stored "AI 结果" shows that it is
    // trimmed before it is written and hashed.
    auto request = apply_request({"srtSubtitle", "creative.1"}, 2, "\n\n  AI 结果\n");
    EXPECT_EQ("<movuna_source_1>\n来源名称：SRT 字幕\n\n1\r\n00:00:01,000 --> 00:00:02,000\r\n字幕\n</movuna_source_1>\n\n"
              "<movuna_source_2>\n来源名称：文稿一\n\n一\n</movuna_source_2>",
              request.source_markdown);
    // These hashes are sent in capitals while the response hash stays in lower case, so the apply
    // has to compare hashes without regard to case, both with the texts and with each other.
    request.expected_target_sha256 = upper(request.expected_target_sha256);
    request.expected_source_sha256 = upper(request.expected_source_sha256);
    for (auto& reference : request.source_references)
    {
        reference.expected_sha256 = upper(reference.expected_sha256);
    }
    auto applied = tw::apply_ai_transcript_candidate(host, request);
    ASSERT_TRUE(applied) << applied.error().message;
    ASSERT_TRUE(applied->application_snapshot);
    EXPECT_EQ(2U, applied->application_snapshot->target_index);
    EXPECT_EQ("二", applied->application_snapshot->previous_markdown);
    EXPECT_EQ("AI 结果", applied->application_snapshot->applied_markdown);
    EXPECT_EQ(tw::markdown_sha256("AI 结果"), applied->application_snapshot->applied_sha256);
    EXPECT_EQ("AI 结果", applied->documents.at(1).markdown);
    auto const state = saved_state();
    EXPECT_EQ("AI 结果已原子写入文稿2", state.status_text);
    auto const& fields = state.videos[0].custom_field_values;
    EXPECT_EQ("二", fields.at("__aiTranscriptApplyBackup.2"));
    EXPECT_EQ("2", fields.at("__aiTranscriptLastAppliedIndex"));
    // The task holds the new text as well, so an apply synchronises the histories just as a save
    // does.
    EXPECT_EQ("AI 结果", state.download_task_history[0].custom_field_values.at("__creativeTranscriptMarkdown.2"));

    auto undone = tw::undo_ai_transcript_application(host, {id, 2, upper(applied->application_snapshot->applied_sha256)});
    ASSERT_TRUE(undone) << undone.error().message;
    EXPECT_EQ(std::nullopt, undone->application_snapshot);
    EXPECT_EQ("二", undone->documents.at(1).markdown);
    auto const after = saved_state();
    EXPECT_EQ("已原子恢复文稿2的 AI 应用前快照", after.status_text);
    EXPECT_FALSE(after.videos[0].custom_field_values.contains("__aiTranscriptApplyBackup.2"));
    EXPECT_FALSE(after.videos[0].custom_field_values.contains("__aiTranscriptLastAppliedIndex"));
    // The first undo removed the snapshot keys. Repeating it finds nothing to undo, and the
    // restored text cannot be overwritten by a second run.
    auto twice = tw::undo_ai_transcript_application(host, {id, 2, applied->application_snapshot->applied_sha256});
    ASSERT_FALSE(twice);
    EXPECT_EQ("没有可撤销的 AI 应用快照", twice.error().message);
}

TEST_F(TranscriptWorkspaceCommandsTest, ApplyRefusesEveryStaleOrMalformedRequestAndWritesNothing)
{
    write_file(srt(), "1\n00:00:01,000 --> 00:00:02,000\n字幕\n");
    ASSERT_TRUE(save({"一", "二", "三"}, 1));
    // Each row changes its own copy of this request, so the changes do not add up and a refusal
    // can be traced to one cause.
    auto const good = apply_request({"speech", "creative.1"}, 2, "结果");
    std::string const before = saved_files();
    // A well-formed hash that fits none of the texts. It passes the format check, so the rows
    // using it reach the comparison behind that check.
    std::string const some_hash = tw::markdown_sha256("别的");
    using Change = std::function<void(tw::ApplyAiTranscriptCandidateRequest&)>;
    struct Row
    {
        std::string_view name;
        Change change;
        std::string error;
    };
    // The returned function outlives this call, so it captures the ids and the hash by value; a
    // reference to the parameter would dangle by the time a row runs.
    auto references = [&](std::vector<std::string> ids)
    {
        return [ids, some_hash](tw::ApplyAiTranscriptCandidateRequest& r)
        {
            r.source_references.clear();
            for (auto const& i : ids)
            {
                r.source_references.push_back({i, some_hash});
            }
        };
    };
    // Two rows are easy to misread. "creative.01" would parse as 1, but a source id has to be in
    // its plain spelling. "reordered sources" leaves both reference hashes correct, so it is
    // caught by the combined text alone. Target 4 and "creative.4" are within the allowed five but
    // beyond the three stored documents, so they get other messages than 6. The blank result
    // includes an ideographic space, which trimming removes too.
    std::vector<Row> const rows{
        {"target 0", [](auto& r) { r.target_index = 0; }, "AI 应用目标文稿编号超出范围"},
        {"target 6", [](auto& r) { r.target_index = 6; }, "AI 应用目标文稿编号超出范围"},
        {"target hash short", [](auto& r) { r.expected_target_sha256.pop_back(); }, "AI 应用目标校验值无效"},
        {"source hash of another text", [&](auto& r) { r.expected_source_sha256 = some_hash; r.response_source_sha256 = some_hash; },
         "AI 原稿校验值不一致，结果未写入；请重新生成"},
        {"service answered another text", [&](auto& r) { r.response_source_sha256 = some_hash; }, "AI 原稿校验值不一致，结果未写入；请重新生成"},
        {"response hash malformed", [](auto& r) { r.response_source_sha256 = "zz"; }, "AI 原稿校验值不一致，结果未写入；请重新生成"},
        {"unknown video", [](auto& r) { r.video_id = uuid::to_string(uuid::new_v4()); }, "没有找到 AI 应用目标视频"},
        {"no references", references({}), "AI 来源列表无效，结果未写入；请重新生成"},
        {"nine references", references({"speech", "srtSubtitle", "ocrSubtitle", "creative.1", "creative.2", "creative.3", "creative.4", "creative.5", "x"}),
         "AI 来源列表无效，结果未写入；请重新生成"},
        {"repeated id", [&](auto& r) { r.source_references.push_back(r.source_references[0]); }, "AI 来源列表无效，结果未写入；请重新生成"},
        {"malformed reference hash", [](auto& r) { r.source_references[0].expected_sha256 = "abc"; }, "AI 来源列表无效，结果未写入；请重新生成"},
        {"creative.01", references({"creative.01"}), "AI 来源标识无效：creative.01"},
        {"creative.6", references({"creative.6"}), "AI 来源标识无效：creative.6"},
        {"transcript", references({"transcript"}), "AI 来源标识无效：transcript"},
        {"creative.4 of three", references({"creative.4"}), "AI 来源文稿已不存在：creative.4"},
        {"changed speech", references({"speech"}), "AI 来源 speech 在请求期间已变化，结果未写入；请重新生成"},
        {"reordered sources", [](auto& r) { std::swap(r.source_references[0], r.source_references[1]); },
         "AI 原稿在请求期间已变化，结果未写入；请重新生成"},
        {"blank result", [](auto& r) { r.result_markdown = " \n\u3000"; }, "AI 候选稿为空，未覆盖目标文稿"},
        {"target beyond the count", [](auto& r) { r.target_index = 4; }, "没有找到 AI 应用目标文稿"},
        {"edited target", [&](auto& r) { r.expected_target_sha256 = some_hash; }, "目标文稿在 AI 请求期间已被编辑，结果未写入；请重新生成"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto request = good;
        row.change(request);
        auto refused = tw::apply_ai_transcript_candidate(host, request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(row.error, refused.error().message);
        EXPECT_EQ(before, saved_files());
    }
    // The unchanged request still succeeds after all the refusals, which shows that the rows
    // failed through their changes and not through a flaw in the base request.
    auto applied = tw::apply_ai_transcript_candidate(host, good);
    ASSERT_TRUE(applied) << applied.error().message;
}

TEST_F(TranscriptWorkspaceCommandsTest, SrtSourcesAreRebuiltSafely)
{
    ASSERT_TRUE(save({"一"}, 1));
    auto missing = apply_request({"srtSubtitle"}, 1, "结果");
    // A subtitle file that does not exist is an empty source rather than an error, and a single
    // empty source gives an empty combined text without the surrounding markers.
    EXPECT_EQ("", missing.source_markdown);
    EXPECT_EQ(tw::markdown_sha256(""), missing.source_references[0].expected_sha256);

    write_file(root() / Material / "elsewhere.srt", "1\n00:00:01,000 --> 00:00:02,000\n字幕\n");
    // The link leads to a well-formed subtitle in the same folder, so the refusal is about the
    // link itself and not about its content or location.
    fs::create_symlink(root() / Material / "elsewhere.srt", srt());
    auto const state = saved_state();
    // The reference carries the hash of the empty text. If a link were treated like an absent
    // file, this hash would match and the call would succeed.
    auto linked = tw::rebuild_persisted_ai_source(state, state.videos[0], {{"srtSubtitle", tw::markdown_sha256("")}});
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().message.starts_with("无法重建当前 SRT 来源：")) << linked.error().message;
    // Removes the link, not the file it leads to. Otherwise the next write would follow the link
    // and the subtitle path would still be refused for being one.
    fs::remove(srt());

    // 16 * 1024 * 1024 + 1 is 16,777,217 bytes, one more than 16 MiB. As above, the hash of the
    // empty text would match if such a file were quietly read as empty.
    write_file(srt(), std::string(16 * 1024 * 1024 + 1, 'a'));
    auto oversized = tw::rebuild_persisted_ai_source(state, state.videos[0], {{"srtSubtitle", tw::markdown_sha256("")}});
    ASSERT_FALSE(oversized);
    EXPECT_TRUE(oversized.error().message.starts_with("无法重建当前 SRT 来源：")) << oversized.error().message;
}

TEST_F(TranscriptWorkspaceCommandsTest, UndoRefusesStaleSnapshots)
{
    ASSERT_TRUE(save({"一", "二"}, 1));
    auto first = tw::apply_ai_transcript_candidate(host, apply_request({"speech"}, 1, "甲"));
    ASSERT_TRUE(first) << first.error().message;
    std::string const first_hash = first->application_snapshot->applied_sha256;
    auto second = tw::apply_ai_transcript_candidate(host, apply_request({"speech"}, 2, "乙"));
    ASSERT_TRUE(second) << second.error().message;
    // The later apply to document 2 gave up document 1's backup.
    EXPECT_FALSE(saved_fields().contains("__aiTranscriptApplyBackup"));
    std::string const second_hash = second->application_snapshot->applied_sha256;
    std::string const before = saved_files();

    struct Row
    {
        std::string_view name;
        tw::UndoAiTranscriptApplicationRequest request;
        std::string_view error;
    };
    // The "older document" row was a correct undo until the second apply replaced the snapshot.
    // "other hash" names the right document with the hash of the earlier result, so both the index
    // and the hash have to match the current snapshot.
    for (auto const& row : std::vector<Row>{{"target 0", {id, 0, second_hash}, "AI 撤销快照校验值无效"},
                                            {"malformed hash", {id, 2, "abc"}, "AI 撤销快照校验值无效"},
                                            {"unknown video", {uuid::to_string(uuid::new_v4()), 2, second_hash}, "没有找到 AI 撤销目标视频"},
                                            {"older document", {id, 1, first_hash}, "AI 撤销快照已变化，未执行过期的撤销"},
                                            {"other hash", {id, 2, first_hash}, "AI 撤销快照已变化，未执行过期的撤销"}})
    {
        SCOPED_TRACE(row.name);
        auto refused = tw::undo_ai_transcript_application(host, row.request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(row.error, refused.error().message);
        EXPECT_EQ(before, saved_files());
    }

    // An edit after the apply ends the snapshot through the workspace save.
    ASSERT_TRUE(save({"甲", "乙改"}, 2));
    auto edited = tw::undo_ai_transcript_application(host, {id, 2, second_hash});
    ASSERT_FALSE(edited);
    EXPECT_EQ("没有可撤销的 AI 应用快照", edited.error().message);
}

TEST_F(TranscriptWorkspaceCommandsTest, UndoChecksTheTargetTextAndTheBackupItself)
{
    ASSERT_TRUE(save({"一"}, 1));
    auto applied = tw::apply_ai_transcript_candidate(host, apply_request({"speech"}, 1, "甲"));
    ASSERT_TRUE(applied) << applied.error().message;
    std::string const hash = applied->application_snapshot->applied_sha256;
    struct Row
    {
        std::string_view name;
        Fields patch;
        std::vector<std::string> removed;
        std::string_view error;
    };
    // The request is the same in each row and correct for the untouched record, so the refusals
    // come from the stored fields. "edited elsewhere" changes the text but leaves index and hash
    // in place, a state that a workspace save would have cleared. The index "one" cannot be read
    // as a number and counts as no snapshot.
    for (auto const& row : std::vector<Row>{
             {"edited elsewhere", {{"__creativeTranscriptMarkdown", "甲改"}}, {}, "目标文稿已在 AI 应用后被编辑，未执行过期的撤销"},
             {"no backup", {}, {"__aiTranscriptApplyBackup"}, "AI 撤销备份不存在，已拒绝覆盖"},
             {"no stored hash", {}, {"__aiTranscriptAppliedSHA256"}, "AI 撤销快照缺少完整性校验，已拒绝覆盖"},
             {"unreadable index", {{"__aiTranscriptLastAppliedIndex", "one"}}, {}, "没有可撤销的 AI 应用快照"}})
    {
        SCOPED_TRACE(row.name);
        auto state = saved_state();
        // Kept to restore the record at the end of the row, so each row starts from an intact
        // snapshot and patches do not pile up.
        auto original = state;
        for (auto const& [key, value] : row.patch)
        {
            state.videos[0].custom_field_values[key] = value;
        }
        for (auto const& key : row.removed)
        {
            state.videos[0].custom_field_values.erase(key);
        }
        // As another editor does: the changed members are written as they are, not merged from the sidecar.
        repository::transcript::forget_document_sidecar(state.videos[0]);
        {
            // The inner block lets go of this handle before the undo command runs.
            auto locked = state_store::lock_and_load(backend, *store);
            ASSERT_TRUE(locked);
            ASSERT_TRUE(store->save_library_and_state(state));
        }
        auto refused = tw::undo_ai_transcript_application(host, {id, 1, hash});
        ASSERT_FALSE(refused);
        EXPECT_EQ(row.error, refused.error().message);
        auto locked = state_store::lock_and_load(backend, *store);
        ASSERT_TRUE(locked);
        ASSERT_TRUE(store->save_library_and_state(original));
    }
}

TEST_F(TranscriptWorkspaceCommandsTest, ApplyIntoAnAbsentTextWithinTheCountBacksUpTheEmptyText)
{
    auto state = saved_state();
    // The count says two documents while just the first has a text, so document 2 exists without a
    // text key of its own.
    state.videos[0].custom_field_values["__creativeTranscriptCount"] = "2";
    state.videos[0].custom_field_values["__creativeTranscriptMarkdown"] = "一";
    {
        auto locked = state_store::lock_and_load(backend, *store);
        ASSERT_TRUE(locked);
        ASSERT_TRUE(store->save_library_and_state(state));
    }
    auto applied = tw::apply_ai_transcript_candidate(host, apply_request({"creative.1"}, 2, "新"));
    ASSERT_TRUE(applied) << applied.error().message;
    // The backup key is present with an empty value. The difference matters, since an undo refuses
    // when the key is absent but can restore an empty text.
    EXPECT_EQ("", saved_fields().at("__aiTranscriptApplyBackup.2"));
    EXPECT_EQ("", applied->application_snapshot->previous_markdown);
}

TEST_F(TranscriptWorkspaceCommandsTest, AReadOnlyLibraryRefusesEveryCommand)
{
    ASSERT_TRUE(save({"一"}, 1));
    // Built while the library is still writable, so its hashes are correct and the library's
    // read-only flag is what remains to refuse it.
    auto const request = apply_request({"speech"}, 1, "甲");
    auto state = saved_state();
    state.active_library->read_only = true;
    {
        auto locked = state_store::lock_and_load(backend, *store);
        ASSERT_TRUE(locked);
        ASSERT_TRUE(store->save_state(state));
    }
    auto saved = save({"二"}, 1);
    ASSERT_FALSE(saved);
    // Each message begins with the name of the attempted action; the checks cover this beginning
    // and leave the rest of the wording open.
    EXPECT_TRUE(saved.error().message.starts_with("保存 Markdown 创作文稿")) << saved.error().message;
    auto applied = tw::apply_ai_transcript_candidate(host, request);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().message.starts_with("应用 AI 文稿")) << applied.error().message;
    // No apply has succeeded, so there is no snapshot to restore. That the message names the
    // action instead of reporting an absent snapshot shows that the read-only check comes first.
    auto undone = tw::undo_ai_transcript_application(host, {id, 1, tw::markdown_sha256("甲")});
    ASSERT_FALSE(undone);
    EXPECT_TRUE(undone.error().message.starts_with("撤销 AI 文稿应用")) << undone.error().message;
}

} // namespace
