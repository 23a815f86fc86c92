/*
 * Checks how an archive record is read from JSON and written back. An object or a plain array of
 * values is accepted, directly as text or through a parsed tree, and missing keys take defaults.
 * Since a default id is generated and default times come from the clock, tests that compare exact
 * results state those values in the input or take them from the record.
 */
#include "state/archive_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace
{

using state::TaskCenterArchiveRecord;

TEST(ArchiveRecord, EmptyObjectReadsAsANewRecord)
{
    // The time text is taken before and after the read because the clock may move on in between.
    // Each stamp has to match one of the two, and they are checked separately since they may
    // differ from each other.
    std::string const before = state::now_text();
    auto const record = json::read_text<TaskCenterArchiveRecord>("{}");
    std::string const after = state::now_text();
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_FALSE(record->id.is_nil());
    EXPECT_EQ(std::nullopt, record->task_id);
    EXPECT_EQ("completed", record->status);
    EXPECT_EQ(std::nullopt, record->progress);
    EXPECT_EQ("", record->title);
    EXPECT_EQ("", record->type_text);
    EXPECT_EQ("", record->message);
    EXPECT_TRUE(record->updated_at == before || record->updated_at == after);
    EXPECT_TRUE(record->archived_at == before || record->archived_at == after);
}

TEST(ArchiveRecord, ReadsBothShapesAndWritesNineKeys)
{
    struct Row
    {
        std::string text;
        std::string written;
    };
    std::string const id = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
    // The first row turns an upper-case id into lower case, writes progress 1 as 1.0 and drops the
    // unknown key. The second gives nine values by position and an id without hyphens. The third
    // leaves out the keys that have fixed defaults.
    Row const rows[] = {
        {R"({"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","taskId":"t","title":"标题","typeText":"视频下载",)"
         R"("status":"failed","progress":1,"message":"m","updatedAt":"1","archivedAt":"2","extra":true})",
         R"({"id":")" + id +
             R"(","taskId":"t","title":"标题","typeText":"视频下载","status":"failed",)"
             R"("progress":1.0,"message":"m","updatedAt":"1","archivedAt":"2"})"},
        {R"(["6f9619ff8b86d011b42d00cf4fc964ff",null,"t","ty","failed",null,"m","1","2"])",
         R"({"id":")" + id +
             R"(","taskId":null,"title":"t","typeText":"ty","status":"failed",)"
             R"("progress":null,"message":"m","updatedAt":"1","archivedAt":"2"})"},
        {R"({"id":")" + id + R"(","taskId":null,"updatedAt":"1","archivedAt":"2"})",
         R"({"id":")" + id +
             R"(","taskId":null,"title":"","typeText":"","status":"completed",)"
             R"("progress":null,"message":"","updatedAt":"1","archivedAt":"2"})"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const record = json::read_text<TaskCenterArchiveRecord>(row.text);
        ASSERT_TRUE(record) << record.error().message;
        EXPECT_EQ(row.written, json::to_text(*record));
        auto const tree = json::parse(row.text);
        ASSERT_TRUE(tree);
        auto const from_tree = json::read_tree<TaskCenterArchiveRecord>(*tree);
        ASSERT_TRUE(from_tree) << from_tree.error().message;
        // This comparison works because each row states the id and both times; left to defaults,
        // two separate reads would produce different records.
        EXPECT_EQ(*record, *from_tree);
    }
}

TEST(ArchiveRecord, ShortArrayTakesDefaultsForTheRest)
{
    // Two of the nine values are given, so the remaining seven come from defaults, as with an
    // empty object.
    auto const record =
        json::read_text<TaskCenterArchiveRecord>(R"(["6f9619ff-8b86-d011-b42d-00cf4fc964ff",null])");
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ("6f9619ff-8b86-d011-b42d-00cf4fc964ff", uuid::to_string(record->id));
    EXPECT_EQ(std::nullopt, record->task_id);
    EXPECT_EQ("completed", record->status);
    EXPECT_FALSE(record->archived_at.empty());
}

TEST(ArchiveRecord, RefusesWrongValues)
{
    struct Row
    {
        std::string text;
        // The refusal must begin with this text; an empty one accepts whatever message comes.
        std::string message_start;
        // False for the repeated key: the parsed tree no longer shows that the key came twice, so
        // that route has no reason to refuse.
        bool tree_too = true;
    };
    Row const rows[] = {
        {R"({"title":"a","title":"b"})", "duplicate field `title`", false},
        {R"({"title":null})", "invalid type: null, expected a string"},
        {R"({"id":7})", "invalid type: integer `7`, expected a formatted UUID string"},
        {R"({"id":"x"})", "UUID parsing failed: "},
        {R"(["6f9619ff-8b86-d011-b42d-00cf4fc964ff",null,"t","ty","s",null,"m","1","2","extra"])", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const record = json::read_text<TaskCenterArchiveRecord>(row.text);
        ASSERT_FALSE(record);
        EXPECT_EQ(0U, record.error().message.rfind(row.message_start, 0)) << record.error().message;
        if (row.tree_too)
        {
            auto const tree = json::parse(row.text);
            ASSERT_TRUE(tree);
            auto const from_tree = json::read_tree<TaskCenterArchiveRecord>(*tree);
            ASSERT_FALSE(from_tree);
            EXPECT_EQ(0U, from_tree.error().message.rfind(row.message_start, 0)) << from_tree.error().message;
        }
    }
}

TEST(ArchiveRecord, TreeFormListsKeysAlphabetically)
{
    auto const record = json::read_text<TaskCenterArchiveRecord>(R"({"updatedAt":"1","archivedAt":"2"})");
    ASSERT_TRUE(record);
    // The direct text form starts with id and follows the record's own field order, whereas going
    // through a tree sorts the keys, so archivedAt comes first here.
    std::string const text = json::write(json::to_tree(*record));
    // The input has no id, so the generated one is taken from the record to build the expected
    // text.
    std::string const id = uuid::to_string(record->id);
    EXPECT_EQ(
        R"({"archivedAt":"2","id":")" + id +
            R"(","message":"","progress":null,"status":"completed","taskId":null,"title":"","typeText":"","updatedAt":"1"})",
        text);
}

} // namespace
