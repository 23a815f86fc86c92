/*
 * Checks that the application state keeps its content on the way from record to JSON text and
 * back. Readers are run twice, straight from text and through a parsed tree, and both results go
 * through the same checks. Shortcuts such as reading long lists in parts, hashing them in batches,
 * reusing cached records and joining ready-made record texts are compared with the plain result
 * they must equal. The last test follows a task's status into the one record it names and checks
 * by identity that the neighbours stay shared.
 */
#include "state/app_state.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "state/record_digest.hpp"
#include "support/fixed_clock.hpp"
#include "support/rich_records.hpp"

namespace
{

// One row: a state text, whether each route reads it, and what the record must then hold.
struct NormaliseRow
{
    // Shown through SCOPED_TRACE, so a failing check names its row.
    std::string name;
    std::string text;
    bool text_reads;
    bool tree_reads;
    // Runs once for each route that reads the text. The empty default lets rows that both routes
    // refuse leave it out.
    std::function<void(state::AppState const&)> check = [](state::AppState const&) {};
};

// The reading defaults stamp firstLaunchAt with the time of reading, so a read and the expected value
// made a moment later may fall in different seconds: compare with the read record's own stamp.
void expect_reading_defaults(state::AppState const& s)
{
    // Checked first because the stamp is copied into the expected value below, after which the
    // comparison can no longer notice an empty one.
    EXPECT_FALSE(s.settings.first_launch_at.empty());
    auto expected = state::AppState::reading_defaults();
    expected.settings.first_launch_at = s.settings.first_launch_at;
    EXPECT_EQ(expected, s);
}

} // namespace

// The two routes agree on each row except the repeated key: the text reader sees both occurrences
// and refuses, while the parsed tree holds just the last one, so its reader has nothing left to
// refuse.
TEST(AppStateReaders, EdgeCasesOfBothRoutes)
{
    std::string const dup = R"({"statusText": "a", "statusText": "b"})";
    std::vector<NormaliseRow> const rows = {
        {"empty object gives the reading defaults",
         "{}",
         true,
         true,
         [](state::AppState const& s)
         {
             expect_reading_defaults(s);
             EXPECT_EQ("", s.open_mode);
             EXPECT_EQ("请打开或新建一个视频库", s.status_text);
             EXPECT_EQ("", s.update_status);
             EXPECT_EQ(0u, s.library_schema_version);
             EXPECT_EQ(std::nullopt, s.update_total_bytes);
         }},
        {"repeated key: text refuses, tree keeps the last",
         dup,
         false,
         true,
         [](state::AppState const& s) { EXPECT_EQ("b", s.status_text); }},
        {"unknown top-level key is skipped",
         R"({"mine": [1, {"x": 2}], "statusText": "s"})",
         true,
         true,
         [](state::AppState const& s)
         {
             EXPECT_EQ("s", s.status_text);
             // Reading past the key is not enough: writing the state again must not bring it back,
             // so an unknown top-level key is dropped and does not land among the extra fields.
             EXPECT_EQ(std::string::npos, state::app_state_file_text(s).find("mine"));
         }},
        {"openMode null fails", R"({"openMode": null})", false, false},
        {"activeLibrary null is no library",
         R"({"activeLibrary": null})",
         true,
         true,
         [](state::AppState const& s) { EXPECT_EQ(std::nullopt, s.active_library); }},
        {"updateTotalBytes null is unknown",
         R"({"updateTotalBytes": null})",
         true,
         true,
         [](state::AppState const& s) { EXPECT_EQ(std::nullopt, s.update_total_bytes); }},
        {"u32 out of range", R"({"librarySchemaVersion": 4294967296})", false, false},
        {"negative u32", R"({"librarySchemaVersion": -1})", false, false},
        {"fraction for u32", R"({"librarySchemaVersion": 2.5})", false, false},
        {"integer reads as float",
         R"({"updateProgress": 50})",
         true,
         true,
         [](state::AppState const& s) { EXPECT_EQ(50.0, s.update_progress); }},
        {"extra fields come back in key order",
         R"({"libraryExtraFields": {"b": 1, "a": 2}})",
         true,
         true,
         [](state::AppState const& s)
         {
             // The input has b before a, and the written text must have a before b. The compact
             // form is searched because it has no blanks between key, colon and value, which lets
             // the expected piece be matched literally.
             auto const text = state::app_state_ipc_text(s);
             EXPECT_NE(std::string::npos, text.find(R"("libraryExtraFields":{"a":2,"b":1})")) << text;
         }},
        {"array of 3 values fills the first three keys",
         R"([{}, null, "standaloneReadOnlyDatabase"])",
         true,
         true,
         [](state::AppState const& s)
         {
             // Array values are matched to keys by position, so the third one lands in openMode.
             // Keys beyond the end of the array keep the reading defaults, which is why statusText
             // and updateStatus hold the same values here as for the empty object.
             EXPECT_EQ("standaloneReadOnlyDatabase", s.open_mode);
             EXPECT_EQ("请打开或新建一个视频库", s.status_text);
             EXPECT_EQ("", s.update_status);
         }},
        {"empty array is the empty object",
         "[]",
         true,
         true,
         [](state::AppState const& s) { expect_reading_defaults(s); }},
        {"a string fails", R"("x")", false, false},
        {"a number fails", "1", false, false},
        {"a boolean fails", "true", false, false},
        {"null fails", "null", false, false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const by_text = state::app_state_from_text(row.text);
        // The error is streamed just when there is one; for a text that was read, an empty string
        // takes its place.
        EXPECT_EQ(row.text_reads, static_cast<bool>(by_text)) << (by_text ? "" : by_text.error().message);
        if (by_text)
        {
            row.check(*by_text);
        }
        auto const tree = json::parse(row.text);
        // Each row is well-formed JSON, even the repeated key and the bare scalars. A refusal
        // expected from the tree route must therefore come from turning the value into a state,
        // not from the parser.
        ASSERT_TRUE(tree);
        auto const by_tree = state::app_state_from_json_value(*tree);
        EXPECT_EQ(row.tree_reads, static_cast<bool>(by_tree)) << (by_tree ? "" : by_tree.error().message);
        if (by_tree)
        {
            row.check(*by_tree);
        }
    }
}

TEST(AppStateReaders, ALongRecordListReadsBackAsWrittenAndAFaultKeepsItsPlaceInTheFile)
{
    // Long enough for the records to be read on several threads, with texts that look like the
    // structure around them.
    auto s = state::AppState::reading_defaults();
    for (int i = 0; i < 1500; ++i)
    {
        state::VideoItem video;
        video.id = uuid::v5_url("record-" + std::to_string(i));
        // The quote, brackets and comma inside the title imitate the end of one record and the
        // start of another. Code that splits the list by counting brackets without following
        // strings and escapes would cut the text here.
        video.title = "标题 \"],{\"x\":[" + std::to_string(i);
        video.file_name = std::to_string(i) + ".mp4";
        // Gives runs of 0 to 6 backslashes, each of them doubled in the JSON text. A scanner must
        // pair them correctly to know whether a following quote ends the string.
        video.transcript_text = std::string(i % 7, '\\') + "文稿,}]";
        // Records 0, 3, 6 and so on have a remark made of a backslash and a quote; the others have
        // none, so both forms of the optional field are read back.
        video.remark = i % 3 == 0 ? std::optional<std::string>("\\\"") : std::nullopt;
        // Puts real nested brackets next to a string that merely looks like some, inside a field
        // the record type does not know and has to carry along.
        video.extra_fields["future"] = json::Value::array({1, json::Value::object({{"k", "[,]"}})});
        s.videos.push_back(std::move(video));
    }
    auto const text = state::app_state_file_text(s);
    auto const read = state::app_state_from_text(text);
    ASSERT_TRUE(read) << read.error().message;
    // Compares the whole list, so records joined in the wrong order fail as well as records with a
    // wrong value.
    EXPECT_EQ(s.videos, read->videos);

    struct Row
    {
        char const* what;
        std::string find;    // in record 1000's text
        std::string replace; // the fault
        std::string message; // before " at line"
    };
    // The file name with its quotes occurs once in the text, in the record with i = 1000. The
    // fault thus sits far from the start, where a position counted from the beginning of a part
    // would differ from the one in the file.
    Row const rows[] = {
        {"a wrong type", "\"fileName\": \"1000.mp4\"", "\"fileName\": 5", "invalid type: integer `5`, expected a string"},
        {"a key twice", "\"fileName\": \"1000.mp4\"", "\"fileName\": \"a\", \"fileName\": \"b\"", "duplicate field `fileName`"},
        {"a missing comma", "\"fileName\": \"1000.mp4\",", "\"fileName\": \"1000.mp4\" 5,", "expected `,` or `}`"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.what);
        auto broken = text;
        auto const at = broken.find(row.find);
        ASSERT_NE(std::string::npos, at);
        broken.replace(at, row.find.size(), row.replace);
        auto const refused = state::app_state_from_text(broken);
        ASSERT_FALSE(refused);
        // The expected line is one more than the number of line breaks before the fault. No
        // replacement contains a line break, so the faulty token stays on the line where the
        // searched text began.
        auto const line = 1 + std::count(broken.begin(), broken.begin() + static_cast<std::ptrdiff_t>(at), '\n');
        // rfind with start position 0 can match at the very beginning only, so a result of 0 means
        // "starts with". The column number after this prefix is left open.
        EXPECT_EQ(0U, refused.error().message.rfind(row.message + " at line " + std::to_string(line) + " column ", 0))
            << refused.error().message;
    }
}

TEST(AppStateVideosToken, IsTheDigestOfTheWholeListsCompactText)
{
    // Long lists are written a batch of runs at a time: sizes around one run, one batch and several.
    for (std::size_t const count : {0U, 1U, 127U, 129U, 1800U, 4100U})
    {
        SCOPED_TRACE(count);
        state::VideoList videos;
        for (std::size_t i = 0; i < count; ++i)
        {
            state::VideoItem video;
            video.id = uuid::v5_url("token-" + std::to_string(i));
            video.title = "标题" + std::to_string(i);
            // Records 0, 5, 10 and so on get a remark whose quotes must be escaped, so the hashed
            // bytes include escapes, absent values and non-ASCII titles.
            video.remark = i % 5 == 0 ? std::optional<std::string>("\"备注\"") : std::nullopt;
            videos.push_back(std::move(video));
        }
        state::Sha256 whole;
        // The reference is the simplest possible way: the complete text built in memory and hashed
        // in one update. The batched digest must not depend on where the batches were cut.
        whole.update(json::to_text(videos));
        EXPECT_EQ(whole.hex_digest(), state::videos_compact_sha256(videos));
    }
}

TEST(AppStateReaders, SequenceFormOfFortyAndFortyOne)
{
    auto s = state::AppState::defaults();
    s.status_text = "序列";
    s.library_extra_fields = {{"k", 1u}};
    // The object written compactly, its values taken in writing order, is the sequence form.
    auto const object = json::parse(state::app_state_ipc_text(s));
    ASSERT_TRUE(object);
    json::Value sequence = json::Value::array();
    // The comma fold runs from left to right, so the values are pushed in the order of the field
    // list in RecordTraits. A sequence carries no keys, and this order is all that tells the
    // reader which value belongs where.
    std::apply([&](auto const&... f) { (sequence.push_back((*object)[std::string(f.key)]), ...); },
               json::RecordTraits<state::AppState>::fields);
    ASSERT_EQ(state::AppStateKeyCount, sequence.size());
    auto expected = s;
    // Both readers are expected to return this map empty, whatever defaults() put in it, so the
    // expected state is cleared before the comparison.
    expected.library_cover_assets_by_task_id.clear();
    auto const by_tree = state::app_state_from_json_value(sequence);
    ASSERT_TRUE(by_tree) << by_tree.error().message;
    EXPECT_EQ(expected, *by_tree);
    auto const by_text = state::app_state_from_text(json::write(sequence));
    ASSERT_TRUE(by_text) << by_text.error().message;
    EXPECT_EQ(expected, *by_text);

    // A sequence may be shorter than the key count, as the three-value row above shows, but one
    // value more has no key to go to and both routes must refuse it.
    sequence.push_back(1);
    EXPECT_FALSE(state::app_state_from_json_value(sequence));
    EXPECT_FALSE(state::app_state_from_text(json::write(sequence)));
}

TEST(AppStateReaders, EveryWrittenFormHoldsAllFortyKeys)
{
    auto const object = json::parse(state::app_state_file_text(state::AppState::reading_defaults()));
    ASSERT_TRUE(object);
    // The count together with the checks below shows that absent values are written as null and an
    // empty map as an empty object, instead of the keys being left out.
    EXPECT_EQ(state::AppStateKeyCount, object->size());
    EXPECT_EQ(nullptr, (*object)["activeLibrary"]);
    EXPECT_EQ(nullptr, (*object)["updateTotalBytes"]);
    EXPECT_EQ(json::Value::object(), (*object)["libraryCoverAssetsByTaskId"]);
}

namespace
{

// The copy a save keeps must equal the saved record whatever it reuses: a member the copy missed or a
// record taken from the wrong place would be written to disk.
TEST(AppStateCopy, ReusingRecordsGivesTheSameRecord)
{
    test_support::FixedClock const clock{1'700'000'000};
    auto const rich = test_support::rich_app_state(clock);
    ASSERT_GE(rich.videos.size(), 2u);
    // Four records, each told apart by its id and title.
    auto source = rich;
    // Brings the list to exactly four records; places beyond the original length are filled with
    // copies of the first record. Those would be equal to each other, hence the new ids and titles
    // below.
    source.videos.resize(4, rich.videos[0]);
    for (std::size_t i = 0; i < source.videos.size(); ++i)
    {
        source.videos[i].id = uuid::new_v4();
        source.videos[i].title = "第 " + std::to_string(i) + " 条";
    }
    constexpr std::size_t None = state::NoEqualItem;
    struct CopyRow
    {
        char const* name;
        std::function<state::VideoList()> reusable;
        // Entry i is the index in the cached list of the record used for saved record i, or None
        // where no cached record was taken.
        std::vector<std::size_t> taken_from;
    };
    auto const& v = source.videos;
    std::vector<CopyRow> const rows = {
        {"nothing to reuse", [] { return state::VideoList{}; }, {None, None, None, None}},
        {"every record equal", [&] { return v; }, {0, 1, 2, 3}},
        {"the second record changed",
         [&]
         {
             auto c = v;
             // The id stays the same while the title differs. Equality of the whole record
             // decides, so index 1 must be None and the records after it are still found at their
             // own places.
             c[1].title = "改过的标题";
             return c;
         },
         {0, None, 2, 3}},
        {"more cached than saved",
         [&]
         {
             auto c = v;
             // The surplus record at the end is a second copy of the first one; it must not
             // disturb the four matches before it.
             c.push_back(v[0]);
             return c;
         },
         {0, 1, 2, 3}},
        // The saved list has the first record new: the cached ones are found one place further on.
        {"a record put in front", [&] { return state::VideoList{v[1], v[2], v[3]}; }, {None, 0, 1, 2}},
        {"the first record removed since",
         [&]
         {
             auto extra = v[0];
             // With a new id this record equals none of the saved ones. The cached list then has
             // one stranger in front, and saved record i is found at i + 1.
             extra.id = uuid::new_v4();
             return state::VideoList{extra, v[0], v[1], v[2], v[3]};
         },
         {1, 2, 3, 4}},
        {"two records swapped", [&] { return state::VideoList{v[0], v[2], v[1], v[3]}; }, {0, 2, 1, 3}},
        // A record moved further up than its neighbour counts as new where it is put in front of the
        // record expected there: its text is written anew, the others are still found.
        {"a record moved up two places", [&] { return state::VideoList{v[0], v[2], v[3], v[1]}; }, {0, None, 1, 2}},
        {"one record cached twice", [&] { return state::VideoList{v[0], v[0], v[1]}; }, {0, 2, None, None}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto cached = source;
        cached.videos = row.reusable();
        state::seal_lists(cached);
        std::vector<std::size_t> taken_from;
        std::vector<std::size_t> tasks_from;
        auto const copy = state::copy_reusing_items(source, cached, taken_from, tasks_from);
        EXPECT_TRUE(copy == source);
        // Example with a record cached twice: the cached list is v0, v0, v1. Saved record 0 takes
        // index 0, record 1 passes over the second v0 and takes index 2, and records 2 and 3 find
        // nothing, which gives 0, 2, None, None.
        EXPECT_EQ(row.taken_from, taken_from);
        // A record taken is the cached one itself, not a copy of it.
        for (std::size_t i = 0; i < taken_from.size(); ++i)
        {
            // The None test comes first on the right-hand side too, so same_item is never called
            // with None as an index. For a reused record the line demands identity; for a new one
            // both sides are false.
            EXPECT_EQ(taken_from[i] != None, taken_from[i] != None && copy.videos.same_item(i, cached.videos, taken_from[i]))
                << "record " << i;
        }
        // The cached state is a copy of the source in which just the videos were replaced, so each
        // task must be found at its own index: 0, 1, 2 up to the last.
        std::vector<std::size_t> every_task(source.download_task_history.size());
        std::iota(every_task.begin(), every_task.end(), std::size_t{0});
        EXPECT_EQ(every_task, tasks_from);
    }
}

} // namespace

namespace
{

// The file text joined from record texts must be the very bytes the writer gives for the whole state,
// whatever the records hold and whatever else in the state looks like the record list.
TEST(AppStateFileText, JoinedFromRecordTextsIsTheWholeText)
{
    test_support::FixedClock const clock{1'700'000'000};
    auto const rich = test_support::rich_app_state(clock);
    struct Row
    {
        char const* name;
        std::function<state::AppState()> state;
    };
    std::vector<Row> const rows = {
        {"rich records", [&] { return rich; }},
        {"no records", [&] { auto s = rich; s.videos.clear(); return s; }},
        {"one record", [&] { auto s = rich; s.videos.resize(1); return s; }},
        {"no tasks", [&] { auto s = rich; s.download_task_history.clear(); return s; }},
        {"many tasks",
         [&]
         {
             auto s = rich;
             for (int i = 0; i < 3; ++i)
             {
                 s.download_task_history.push_back(state::new_download_task(clock));
             }
             // The message imitates a list key with its line break and indentation. A search for
             // the place of the task list must not stop inside this string.
             s.download_task_history.back().message = "\n  \"downloadTaskHistory\": []";
             return s;
         }},
        {"a trash, one entry's text like the trash list",
         [&]
         {
             auto s = rich;
             for (int i = 0; i < 3; ++i)
             {
                 s.deleted_task_history.push_back(state::new_download_task(clock));
             }
             s.deleted_task_history.back().message = "\n  \"deletedTaskHistory\": []";
             // Stores a complete video record inside a trash entry, so record content also appears
             // in the file text outside the record list.
             s.deleted_task_history.front().extra_fields["__deletedVideoItem"] = json::to_tree(s.videos[0]);
             return s;
         }},
        {"a long trash, no records, no tasks",
         [&]
         {
             // With both other lists empty, the 300 trash entries are the one long list left, and
             // the joined text must still be right when there are no ready-made texts to insert.
             auto s = rich;
             s.videos.clear();
             s.download_task_history.clear();
             for (int i = 0; i < 300; ++i)
             {
                 auto entry = state::new_download_task(clock);
                 entry.message = "条目 " + std::to_string(i);
                 s.deleted_task_history.push_back(std::move(entry));
             }
             return s;
         }},
        {"texts that look like the record list",
         [&]
         {
             auto s = rich;
             // One imitation stands in a plain field of the state and the next one inside a
             // record, so look-alikes occur both outside and within the record list.
             s.status_text = "\n  \"videos\": []";
             s.videos[0].title = "\"videos\": [],\n    {";
             return s;
         }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const expected = row.state();
        // The function receives this copy as a modifiable state, while the expected one stays
        // untouched for the comparison after each call.
        auto state = expected;
        std::vector<state::RecordFileText> texts;
        for (auto const& record : state.videos)
        {
            // One text per record in list order; the join relies on text i belonging to record i.
            texts.push_back(state::app_state_file_record_text(record));
        }
        std::vector<state::RecordFileText> tasks;
        for (auto const& task : state.download_task_history)
        {
            tasks.push_back(state::app_state_file_task_text(task));
        }
        // Both lists from texts, and each alone (the other written in full).
        for (auto const& [with_records, with_tasks] :
             {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}, std::pair{false, false}})
        {
            // The buffer already holds some text, so the call must append to it and must not treat
            // position 0 as the start of the state's own text.
            PiecedText joined(std::string("前文"));
            state::append_app_state_file_text(joined, state, with_records ? texts : std::vector<state::RecordFileText>{},
                                              with_tasks ? tasks : std::vector<state::RecordFileText>{});
            EXPECT_EQ("前文" + state::app_state_file_text(state), joined.joined()) << with_records << with_tasks;
            // Checked after each of the four combinations because the same state object is used
            // again for the next one; a list left out of it would spoil the following round.
            EXPECT_TRUE(state == expected) << "the lists are back in the state";
        }
    }
}

} // namespace

// A recognition task's status reaches its own record only: the other records stay the ones the store's
// cache shares (each one reached for writing would be copied, and compared again at the next save).
TEST(RecognitionVideoStatus, OnlyTheTasksRecordIsReachedForWriting)
{
    state::AppState kept;
    for (int i = 0; i < 4; ++i)
    {
        state::VideoItem video;
        video.id = uuid::v5_url("status-" + std::to_string(i));
        kept.videos.push_back(std::move(video));
    }
    state::seal_lists(kept);
    struct Row
    {
        std::string_view kind;
        // A pointer to member lets one loop body check either status field: transcription_status
        // for the first row and ocr_status for the second.
        std::optional<std::string> state::VideoItem::*status;
    };
    for (auto const& row : {Row{state::task_kind::Transcription, &state::VideoItem::transcription_status},
                            Row{state::task_kind::Ocr, &state::VideoItem::ocr_status}})
    {
        SCOPED_TRACE(std::string(row.kind));
        state::DownloadTaskSnapshot task;
        task.custom_field_values[std::string(state::task_key::Kind)] = std::string(row.kind);
        task.custom_field_values[std::string(state::task_key::VideoId)] = uuid::to_string(kept.videos[2].id);
        // Each row starts from a fresh copy, so the status written for transcription is not there
        // when the OCR row runs.
        auto state = kept;
        state::sync_recognition_video_status(state, task, state::task_state::Queued);
        // Going through as_const selects read access; plain indexing of a modifiable list could
        // count as reaching the record for writing.
        EXPECT_EQ(std::optional<std::string>(state::task_state::Queued), std::as_const(state.videos)[2].*row.status);
        // Index 2 is left out because its record was changed and can no longer be the shared one.
        for (std::size_t i : {0U, 1U, 3U})
        {
            // Equality would not do here: a neighbour that was needlessly copied still has equal
            // content, and identity alone reveals it.
            EXPECT_TRUE(state.videos.same_item(i, kept.videos, i)) << i;
        }
        // A task whose record is gone changes nothing.
        task.custom_field_values[std::string(state::task_key::VideoId)] = uuid::to_string(uuid::v5_url("gone"));
        auto untouched = kept;
        state::sync_recognition_video_status(untouched, task, state::task_state::Queued);
        EXPECT_TRUE(untouched == kept);
    }
}
