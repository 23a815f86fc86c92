/*
 * Tests how a task record is read from JSON, written back and hashed, and how its kind,
 * visibility, ids and label are derived. Input takes two routes, straight from text with
 * read_text, or through parse and then read_tree, and the reading tests with explicit values run
 * both so that the routes cannot drift apart. Output is compared as exact text or fragments, which
 * makes key order and number form part of what is tested. The full record below feeds both the
 * round-trip test and the digest test, and the latter needs a sha256sum program it can run.
 */
#include "state/task_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "state/record_digest.hpp"
#include "support/run_program.hpp"

namespace
{

using state::DownloadTaskSnapshot;
using state::TaskList;

// Every one of the 34 keys with a non-default value, then unknown keys out of byte order.
std::string const FullTaskText =
    R"({"zeta":{"list":[1,{"deep":true}]},"id":"{6F9619FF-8B86-D011-B42D-00CF4FC964FF}",)"
    R"("folderId":"6ba7b8119dad11d180b400c04fd430c8","link":"https://v.example.com/a","sourcePlatform":"抖音",)"
    R"("resolutionText":"1080x1920","sequenceDate":"20250101","sequenceNumber":4294967295,)"
    R"("createdAt":"1700000000","stateRaw":"running","progress":1,"downloadedBytes":-3,"totalBytes":100,)"
    R"("speedBytesPerSecond":12.5,"message":"下载中\t","downloadedVideoPath":"/v/a.mp4",)"
    R"("videoFirstFramePath":"/v/a.jpg","postCoverPath":"/v/c.jpg","transcriptText":"文本",)"
    R"("likeCount":1,"commentCount":2,"shareCount":3,"favoriteCount":4,"playCount":5,)"
    R"("authorNickname":"作者","publishTimestamp":1700000000.25,"publishText":"发布",)"
    R"("postCoverUrl":"https://img.example.com/c.jpg","contentType":"video","remark":"备注",)"
    R"("customFieldValues":{"z":"1","__taskKind":"ocr","Z":"2"},"videoDurationSeconds":61,)"
    R"("completedAt":"1700000001","failedAt":null,"deletedAt":"1700000002","Alpha":"A","__deletedVideoItem":{"id":"x"}})";

// The same record in written form. Both ids become lower case with hyphens and without braces, and
// progress 1 becomes 1.0 because the field is a double. The custom keys are sorted by byte value,
// so "Z" (0x5A) comes before "__taskKind" (0x5F) and "z" (0x7A). The null failedAt keeps its key.
std::string const FullTaskWritten =
    R"({"id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","folderId":"6ba7b811-9dad-11d1-80b4-00c04fd430c8",)"
    R"("link":"https://v.example.com/a","sourcePlatform":"抖音","resolutionText":"1080x1920",)"
    R"("sequenceDate":"20250101","sequenceNumber":4294967295,"createdAt":"1700000000","stateRaw":"running",)"
    R"("progress":1.0,"downloadedBytes":-3,"totalBytes":100,"speedBytesPerSecond":12.5,"message":"下载中\t",)"
    R"("downloadedVideoPath":"/v/a.mp4","videoFirstFramePath":"/v/a.jpg","postCoverPath":"/v/c.jpg",)"
    R"("transcriptText":"文本","likeCount":1,"commentCount":2,"shareCount":3,"favoriteCount":4,"playCount":5,)"
    R"("authorNickname":"作者","publishTimestamp":1700000000.25,"publishText":"发布",)"
    R"("postCoverUrl":"https://img.example.com/c.jpg","contentType":"video","remark":"备注",)"
    R"("customFieldValues":{"Z":"2","__taskKind":"ocr","z":"1"},"videoDurationSeconds":61,)"
    R"("completedAt":"1700000001","failedAt":null,"deletedAt":"1700000002",)"
    R"("Alpha":"A","__deletedVideoItem":{"id":"x"},"zeta":{"list":[1,{"deep":true}]}})";

TEST(TaskRecord, FullRecordIsWrittenBackInDeclarationOrderWithUnknownKeysSortedAfter)
{
    auto const task = json::read_text<DownloadTaskSnapshot>(FullTaskText);
    ASSERT_TRUE(task) << task.error().message;
    // The whole text is compared, so a change in field order, number form or spacing fails here
    // even when the values are still right.
    EXPECT_EQ(FullTaskWritten, json::to_text(*task));

    // The tree route reads the same record, and the tree holds every key in byte order.
    auto const tree = json::parse(FullTaskText);
    ASSERT_TRUE(tree);
    auto const from_tree = json::read_tree<DownloadTaskSnapshot>(*tree);
    ASSERT_TRUE(from_tree) << from_tree.error().message;
    // Compares the records themselves, which also covers the unknown keys and their nested values.
    EXPECT_EQ(*task, *from_tree);
    std::vector<std::string> keys;
    json::Value const tree_form = json::to_tree(*task);
    for (auto const& [key, value] : tree_form.items())
    {
        keys.push_back(key);
    }
    // 34 declared keys plus the unknown Alpha, __deletedVideoItem and zeta make 37. Only top-level
    // keys are counted, and failedAt counts although its value is null.
    ASSERT_EQ(37U, keys.size());
    EXPECT_EQ("Alpha", keys.front());
    EXPECT_EQ("zeta", keys.back());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(TaskRecord, EmptyObjectReadsAsANewTask)
{
    // Clock and date are sampled on both sides of the reads, because a missing createdAt or
    // sequenceDate is filled in during the read. The clock may tick, or midnight may pass, in
    // between, so a match with either sample is accepted. A value that lies strictly between the
    // two samples would fail.
    std::string const before = state::now_text();
    std::string const date_before = state::current_date_text();
    auto const first = json::read_text<DownloadTaskSnapshot>("{}");
    auto const second = json::read_text<DownloadTaskSnapshot>("{}");
    std::string const after = state::now_text();
    std::string const date_after = state::current_date_text();
    ASSERT_TRUE(first && second);
    // Missing ids are generated for each read, so two reads of the same empty object must differ,
    // and within one record the id must differ from the folder id.
    EXPECT_NE(first->id, second->id);
    EXPECT_NE(first->id, first->folder_id);
    EXPECT_FALSE(first->id.is_nil());
    EXPECT_EQ("", first->link);
    EXPECT_EQ(0U, first->sequence_number);
    EXPECT_EQ("queued", first->state_raw);
    EXPECT_TRUE(first->created_at == before || first->created_at == after) << first->created_at;
    EXPECT_TRUE(first->sequence_date == date_before || first->sequence_date == date_after);
    EXPECT_FALSE(first->progress);
    EXPECT_TRUE(first->custom_field_values.empty());
    EXPECT_TRUE(first->extra_fields.empty());
}

TEST(TaskRecord, ReadsAcceptedValues)
{
    struct Row
    {
        std::string text;
        // Only a fragment is given, since the rest of the output holds generated ids and the
        // current time and cannot be predicted.
        std::string expected_written_part;
    };
    // The edge cases here are the largest 32-bit value 4294967295, a state that keeps its capital
    // letter, and a negative zero that keeps its sign. A key repeated inside customFieldValues or
    // among the unknown keys is accepted and the last value wins, so "a":"1","a":"2" is written as
    // "a":"2". A repeated declared key is refused instead, as the next test shows.
    Row const rows[] = {
        {R"({"id":"{6F9619FF-8B86-D011-B42D-00CF4FC964FF}"})",
         R"("id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff")"},
        {R"({"id":"urn:uuid:6F9619FF-8B86-D011-B42D-00CF4FC964FF"})",
         R"("id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff")"},
        {R"({"progress":null})", R"("progress":null)"},
        {R"({"progress":1})", R"("progress":1.0)"},
        {R"({"likeCount":-3})", R"("likeCount":-3)"},
        {R"({"message":null})", R"("message":null)"},
        {R"({"sequenceNumber":4294967295})", R"("sequenceNumber":4294967295)"},
        {R"({"stateRaw":"Queued"})", R"("stateRaw":"Queued")"},
        {R"({"stateRaw":"running"})", R"("stateRaw":"running")"},
        {R"({"customFieldValues":{"a":"1","a":"2"}})", R"("customFieldValues":{"a":"2"})"},
        {R"({"x":1,"x":2})", R"("x":2)"},
        {R"({"publishTimestamp":-0.0})", R"("publishTimestamp":-0.0)"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const task = json::read_text<DownloadTaskSnapshot>(row.text);
        ASSERT_TRUE(task) << task.error().message;
        std::string const written = json::to_text(*task);
        EXPECT_NE(std::string::npos, written.find(row.expected_written_part)) << written;
        auto const tree = json::parse(row.text);
        ASSERT_TRUE(tree);
        auto const from_tree = json::read_tree<DownloadTaskSnapshot>(*tree);
        ASSERT_TRUE(from_tree) << from_tree.error().message;
        EXPECT_NE(std::string::npos, json::to_text(*from_tree).find(row.expected_written_part));
    }
}

TEST(TaskRecord, RefusesWrongValuesOnBothRoutes)
{
    struct Row
    {
        std::string text;
        // Compared only as a prefix, so whatever detail follows it in the message is left open.
        std::string message_start;
        bool tree_too = true; // a tree cannot hold a repeated key
    };
    // A wrong kind of value gives "invalid type", while an integer outside the field's range gives
    // "invalid value". For sequenceNumber, -1 and 4294967296 (one above the maximum) are range
    // errors, but 1.0 is a type error although it is a whole number. Null is refused for link and
    // customFieldValues, unlike for message and progress above.
    Row const rows[] = {
        {R"({"id":5})", "invalid type: integer `5`, expected a formatted UUID string"},
        {R"({"id":"abc"})", "UUID parsing failed: "},
        {R"({"link":"a","link":"b"})", "duplicate field `link`", false},
        {R"({"likeCount":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"sequenceNumber":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"sequenceNumber":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"sequenceNumber":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"link":null})", "invalid type: null, expected a string"},
        {R"({"customFieldValues":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"customFieldValues":null})", "invalid type: null, expected a map"},
        {R"([])", "invalid type: sequence, expected struct DownloadTaskSnapshot"},
        {R"("task")", "invalid type: string \"task\", expected struct DownloadTaskSnapshot"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const task = json::read_text<DownloadTaskSnapshot>(row.text);
        ASSERT_FALSE(task);
        // Searching backwards from position 0 can only match at the very start, so the result is 0
        // for a matching prefix and npos otherwise.
        EXPECT_EQ(0U, task.error().message.rfind(row.message_start, 0)) << task.error().message;
        if (row.tree_too)
        {
            auto const tree = json::parse(row.text);
            // The rows that get here are well-formed JSON, so parsing must succeed and the refusal
            // has to come from reading the record.
            ASSERT_TRUE(tree);
            auto const from_tree = json::read_tree<DownloadTaskSnapshot>(*tree);
            ASSERT_FALSE(from_tree);
            EXPECT_EQ(0U, from_tree.error().message.rfind(row.message_start, 0)) << from_tree.error().message;
        }
    }
}

// JSON has no notation for NaN or infinity, so null keeps the output parseable. The number is
// lost: a null progress reads back as an empty optional.
TEST(TaskRecord, NonFiniteFloatsAreWrittenAsNull)
{
    DownloadTaskSnapshot task;
    task.progress = std::numeric_limits<double>::quiet_NaN();
    task.speed_bytes_per_second = std::numeric_limits<double>::infinity();
    std::string const text = json::to_text(task);
    EXPECT_NE(std::string::npos, text.find(R"("progress":null)"));
    EXPECT_NE(std::string::npos, text.find(R"("speedBytesPerSecond":null)"));
}

TEST(TaskRecord, KindPredicates)
{
    struct Row
    {
        // An empty optional leaves the key out, which is a different case from a key with an empty
        // string.
        std::optional<std::string> kind;
        bool download, metadata, transcription, ocr;
    };
    // Only a missing key falls back to download. A key that is present must match exactly,
    // including case, so "", "OCR" and "thumbnail" satisfy none of the four predicates.
    Row const rows[] = {
        {std::nullopt, true, false, false, false},
        {"download", true, false, false, false},
        {"metadata", false, true, false, false},
        {"transcription", false, false, true, false},
        {"ocr", false, false, false, true},
        {"", false, false, false, false},
        {"Download", false, false, false, false},
        {"OCR", false, false, false, false},
        {"thumbnail", false, false, false, false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.kind.value_or("(absent)"));
        DownloadTaskSnapshot task;
        if (row.kind)
        {
            task.custom_field_values["__taskKind"] = *row.kind;
        }
        EXPECT_EQ(row.download, state::is_download_task(task));
        EXPECT_EQ(row.metadata, state::is_metadata_task(task));
        EXPECT_EQ(row.transcription, state::is_transcription_task(task));
        EXPECT_EQ(row.ocr, state::is_ocr_task(task));
    }
    // A kind among the unknown keys does not count.
    DownloadTaskSnapshot task;
    task.extra_fields["__taskKind"] = "ocr";
    EXPECT_TRUE(state::is_download_task(task));
}

TEST(TaskRecord, HiddenFromTaskCenter)
{
    struct Row
    {
        std::optional<std::string> value;
        bool hidden;
    };
    // "1" and "true" hide the task, the latter in whichever of the listed letter cases it is
    // written. Nothing is trimmed, so " 1" and "true " leave the task visible, as does a missing
    // key.
    Row const rows[] = {
        {std::nullopt, false},
        {"1", true},
        {"TRUE", true},
        {"True", true},
        {"true", true},
        {"yes", false},
        {"0", false},
        {" 1", false},
        {"true ", false},
        {"", false},
        {"false", false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.value.value_or("(absent)"));
        DownloadTaskSnapshot task;
        if (row.value)
        {
            task.custom_field_values["__taskCenterHidden"] = *row.value;
        }
        EXPECT_EQ(row.hidden, state::task_hidden_from_center(task));
    }
}

TEST(TaskRecord, HiddenKeyReaders)
{
    DownloadTaskSnapshot task;
    EXPECT_EQ(std::nullopt, state::task_video_id(task));
    EXPECT_EQ("local", state::task_transcription_mode(task));
    EXPECT_EQ("volcengine", state::task_cloud_provider(task));

    // The leading space makes the id unreadable, and the result is the same empty optional as for
    // a missing key. The next value shows that upper case without hyphens is accepted and comes
    // back in the hyphenated lower-case form.
    task.custom_field_values["__taskVideoId"] = " 6f9619ff-8b86-d011-b42d-00cf4fc964ff";
    EXPECT_EQ(std::nullopt, state::task_video_id(task));
    task.custom_field_values["__taskVideoId"] = "6F9619FF8B86D011B42D00CF4FC964FF";
    auto const id = state::task_video_id(task);
    ASSERT_TRUE(id);
    EXPECT_EQ("6f9619ff-8b86-d011-b42d-00cf4fc964ff", uuid::to_string(*id));

    // The defaults checked at the top apply only when the key is absent. An empty or
    // space-prefixed value is returned unchanged, so callers must be ready for both.
    task.custom_field_values["__taskTranscriptionMode"] = "";
    task.custom_field_values["__taskCloudProvider"] = " xfyun";
    EXPECT_EQ("", state::task_transcription_mode(task));
    EXPECT_EQ(" xfyun", state::task_cloud_provider(task));
}

TEST(TaskRecord, SequenceLabel)
{
    // Three digits is a minimum width, not a limit: 7 is padded to 007, while 1234 and the largest
    // 32-bit number appear in full.
    EXPECT_EQ("#007", state::task_sequence_label(7));
    EXPECT_EQ("#000", state::task_sequence_label(0));
    EXPECT_EQ("#1234", state::task_sequence_label(1234));
    EXPECT_EQ("#4294967295", state::task_sequence_label(4294967295U));
}

// The digest is the SHA-256 of the compact text, also for a list long enough to be fed in pieces.
TEST(TaskRecord, DigestMatchesTheCompactText)
{
    auto const task = json::read_text<DownloadTaskSnapshot>(FullTaskText);
    ASSERT_TRUE(task);
    // Two hundred copies give a compact text of well over 100,000 bytes.
    TaskList const list(200, *task);
    struct Row
    {
        std::string name;
        std::string text;
        std::string digest;
    };
    // The expected text for the empty list is spelled out as two brackets, so that row does not
    // depend on to_text.
    Row const rows[] = {
        {"one", json::to_text(*task), state::compact_json_sha256(*task)},
        {"list", json::to_text(list), state::compact_json_sha256(list)},
        {"empty list", "[]", state::compact_json_sha256(TaskList{})},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // With no file argument sha256sum hashes its standard input, which gives a result
        // independent of the code under test. The text must arrive byte for byte, since even an
        // added newline would change the digest.
        auto const oracle = test_support::run_program({"sha256sum"}, row.text);
        ASSERT_EQ(0, oracle.exit_code);
        // The program prints 64 hex digits followed by a file name column, so only the first 64
        // characters are compared.
        EXPECT_EQ(oracle.out.substr(0, 64), row.digest);
    }
}

} // namespace
