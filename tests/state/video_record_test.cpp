/*
 * Checks the JSON form of a video record in both directions. Literal JSON goes in through
 * json::read_text, and the result is compared as a value, as written text or as the start of an
 * error message. Some tests also go through a parsed or built tree and json::read_tree, which has
 * to agree with the text route. The last test compares the list digest with an outside program's.
 */
#include "state/video_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/record_digest.hpp"
#include "support/run_program.hpp"

namespace
{

using state::VideoItem;
using state::VideoList;

// The literals join with nothing between them, and the comparison is byte for byte, so adding,
// renaming or moving a key of the record means changing this text too. Absent optional values are
// written as null, while tags is [] and the three maps are {}.
std::string const EmptyVideoWritten =
    R"({"id":"00000000-0000-0000-0000-000000000000","sequenceDate":"","sequenceNumber":0,"title":null,)"
    R"("originalTitle":null,"fileName":"","platform":"","authorNickname":null,"authorId":null,)"
    R"("authorHomepage":null,"sourceLink":null,"shareLink":null,"publishTime":null,"downloadTime":null,)"
    R"("durationText":null,"durationSeconds":null,"resolutionText":null,"fileSizeText":null,)"
    R"("fileSizeBytes":null,"videoFirstFramePath":null,"postCoverPath":null,"postCoverUrl":null,)"
    R"("downloadedVideoPath":null,"transcriptPath":null,"ocrTranscriptPath":null,"link":null,)"
    R"("publishText":null,"transcriptText":null,"ocrText":null,"transcriptSource":null,"tags":[],)"
    R"("downloadStatus":null,"transcriptionStatus":null,"ocrStatus":null,"ocrRecognizedAt":null,)"
    R"("deleted":false,"deletedAt":null,"contentType":null,"playCount":null,"likeCount":null,)"
    R"("commentCount":null,"shareCount":null,"favoriteCount":null,"customFieldValues":{},)"
    R"("fieldSources":{},"parseConfidence":{},"remark":null})";

TEST(VideoRecord, EmptyObjectReadsAsEmptyValuesAndWritesAll47Keys)
{
    auto const video = json::read_text<VideoItem>("{}");
    ASSERT_TRUE(video) << video.error().message;
    EXPECT_EQ(VideoItem{}, *video);
    EXPECT_EQ(EmptyVideoWritten, json::to_text(*video));
    // A missing id is the nil UUID every time, never a fresh one.
    EXPECT_TRUE(video->id.is_nil());
}

TEST(VideoRecord, ReadsAcceptedValues)
{
    struct Row
    {
        std::string text;
        std::string expected_written_part;
    };
    // The three id spellings must come out as one lower-case hyphenated form. A repeated unknown
    // key keeps its last value, so zeta is 2. Unknown keys follow remark in byte order, T (0x54)
    // before z (0x7a). In the Chinese title the tab stays escaped, while U+007F is written as the
    // raw byte.
    Row const rows[] = {
        {R"({"id":"6F9619FF8B86D011B42D00CF4FC964FF"})", R"("id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff")"},
        {R"({"id":"{6f9619ff-8b86-d011-b42d-00cf4fc964ff}"})",
         R"("id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff")"},
        {R"({"id":"urn:uuid:6F9619FF-8B86-D011-B42D-00CF4FC964FF"})",
         R"("id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff")"},
        {R"({"title":null})", R"("title":null,)"},
        {R"({"fieldSources":{"title":0.8}})", R"("fieldSources":{"title":0.8})"},
        {R"({"sequenceNumber":4294967295})", R"("sequenceNumber":4294967295)"},
        {R"({"playCount":null})", R"("playCount":null)"},
        {R"({"playCount":-3})", R"("playCount":-3)"},
        {R"({"zeta":1,"zeta":2})", R"("zeta":2})"},
        {R"({"title":"中文\t标题\u007f"})", "\"title\":\"中文\\t标题\x7f\""},
        {R"({"customFieldValues":{"custom2":"b","__transcriptSource":"x","Zeta":"z"}})",
         R"("customFieldValues":{"Zeta":"z","__transcriptSource":"x","custom2":"b"})"},
        {R"({"zeta":1,"Title":"t"})", R"("remark":null,"Title":"t","zeta":1})"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const video = json::read_text<VideoItem>(row.text);
        ASSERT_TRUE(video) << video.error().message;
        std::string const written = json::to_text(*video);
        EXPECT_NE(std::string::npos, written.find(row.expected_written_part)) << written;
    }
}

TEST(VideoRecord, RefusesWrongValues)
{
    struct Row
    {
        std::string text;
        std::string message_start;
        // False skips the second pass through a parsed tree; the duplicate title row sets it, so
        // that refusal is expected of the text reader alone.
        bool tree_too = true;
    };
    // u32 ends at 4294967295, so 4294967296 is the first value too large. 1.0 and 12.0 are refused
    // for integer keys although they are whole: the decimal point makes them floating point.
    Row const rows[] = {
        {R"({"id":"abc"})", "UUID parsing failed: "},
        {R"({"title":5})", "invalid type: integer `5`, expected a string"},
        {R"({"fileName":null})", "invalid type: null, expected a string"},
        {R"({"deleted":null})", "invalid type: null, expected a boolean"},
        {R"({"tags":null})", "invalid type: null"},
        {R"({"customFieldValues":null})", "invalid type: null, expected a map"},
        {R"({"customFieldValues":{"custom1":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"sequenceNumber":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"sequenceNumber":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"sequenceNumber":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"sequenceNumber":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"playCount":12.0})", "invalid type: floating point `12.0`, expected i64"},
        {R"({"title":"a","title":"b"})", "duplicate field `title`", false},
        {R"([1])", "invalid type: sequence, expected struct VideoItem"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const video = json::read_text<VideoItem>(row.text);
        ASSERT_FALSE(video);
        // rfind with position 0 can match only at the very start, so this is a prefix test; the
        // rest of the message is not compared.
        EXPECT_EQ(0U, video.error().message.rfind(row.message_start, 0)) << video.error().message;
        if (row.tree_too)
        {
            auto const tree = json::parse(row.text);
            ASSERT_TRUE(tree);
            auto const from_tree = json::read_tree<VideoItem>(*tree);
            ASSERT_FALSE(from_tree);
            EXPECT_EQ(0U, from_tree.error().message.rfind(row.message_start, 0)) << from_tree.error().message;
        }
    }
}

TEST(VideoRecord, TreeFormHoldsEveryKeyInByteOrder)
{
    // Neither key is among the 47, Title differing from title by case, so both are kept as extras
    // and the count below is 47 + 2 = 49.
    auto const video = json::read_text<VideoItem>(R"({"aaa":true,"Title":"x"})");
    ASSERT_TRUE(video);
    json::Value const tree = json::to_tree(*video);
    std::vector<std::string> keys;
    for (auto const& [key, value] : tree.items())
    {
        keys.push_back(key);
    }
    ASSERT_EQ(49U, keys.size());
    EXPECT_EQ("Title", keys[0]);
    EXPECT_EQ("aaa", keys[1]);
    auto const position = [&](std::string const& key) { return std::find(keys.begin(), keys.end(), key); };
    // The written text puts id first; in the tree, byte order puts it after authorHomepage.
    EXPECT_LT(position("authorHomepage"), position("id"));
    // Read back from the tree, the record is the same.
    auto const again = json::read_tree<VideoItem>(tree);
    ASSERT_TRUE(again);
    EXPECT_EQ(*video, *again);
    // And from the tree's text: the library file's route.
    auto const from_text = json::read_text<VideoItem>(json::write(tree, json::Style::Pretty));
    ASSERT_TRUE(from_text);
    EXPECT_EQ(*video, *from_text);
}

TEST(VideoRecord, DigestMatchesTheCompactText)
{
    auto video = json::read_text<VideoItem>(R"({"title":"标题","tags":["a","b"],"zeta":[1.5]})");
    ASSERT_TRUE(video);
    // Three records make the digest cover the array's brackets and commas as well as the objects.
    VideoList const videos(3, *video);
    auto const oracle = test_support::run_program({"sha256sum"}, json::to_text(videos));
    ASSERT_EQ(0, oracle.exit_code);
    // sha256sum prints 64 hex digits (32 bytes) and then a file name, hence the cut.
    EXPECT_EQ(oracle.out.substr(0, 64), state::compact_json_sha256(videos));
}

} // namespace
