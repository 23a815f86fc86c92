/*
 * Checks the JSON forms of the image export mode, the embedded-content switches and the cover
 * asset. Cases go in as raw text through json::read_text or as a parsed tree, and the results are
 * compared as values, refusal messages or JSON written back. Since the strings are compared
 * exactly, a change in key order, a default or the wording of an error fails here.
 */
#include "state/embedded_content.hpp"

#include <gtest/gtest.h>

namespace
{

using state::DatabaseImageExportMode;

// A mode is either a bare name or a one-key object whose value is null. Names are matched exactly,
// so a capital letter or a leading space is refused, and an empty object gets the same message as
// one with two keys.
TEST(EmbeddedContentTest, ImageExportModeForms)
{
    struct Row
    {
        std::string json;
        std::string outcome; // the mode's name, or the refusal
    };
    std::vector<Row> const rows = {
        {R"("none")", "none"},
        {R"("compressed")", "compressed"},
        {R"({"compressed":null})", "compressed"},
        {R"("Original")", "unknown variant `Original`, expected one of `none`, `original`, `compressed`"},
        {R"(" original")", "unknown variant ` original`, expected one of `none`, `original`, `compressed`"},
        {R"({"compressed":1})", "invalid type: integer `1`, expected unit"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"none":null,"original":null})", "invalid value: map, expected map with a single key"},
        {"2", "invalid type: integer `2`, expected string or map"},
        {"true", "invalid type: boolean `true`, expected string or map"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.json);
        auto const mode = state::image_export_mode_from_tree(json::parse(row.json).value());
        EXPECT_EQ(row.outcome, mode ? std::string(state::image_export_mode_name(*mode)) : mode.error().message);
        // The text reader must accept and refuse the same inputs as the tree route; only success
        // is compared, not its value or message.
        auto const by_text = json::read_text<DatabaseImageExportMode>(row.json);
        EXPECT_EQ(mode.has_value(), by_text.has_value());
    }
}

TEST(EmbeddedContentTest, ObjectArrayAndTreeOrder)
{
    // An array fills the fields by position, starting with speech_transcripts, and fields it does
    // not reach keep their defaults.
    auto const from_array = json::read_tree<state::DatabaseEmbeddedContent>(json::parse("[true]").value());
    ASSERT_TRUE(from_array.has_value());
    state::DatabaseEmbeddedContent expected;
    expected.speech_transcripts = true;
    EXPECT_EQ(expected, *from_array);

    auto const too_long =
        json::read_tree<state::DatabaseEmbeddedContent>(json::parse("[1,2,3,4,5,6,7,8]").value());
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ("invalid length 8, expected fewer elements in array", too_long.error().message);

    auto const unknown = json::read_tree<state::DatabaseEmbeddedContent>(
        json::parse(R"({"videoFiles":true,"extra":1,"coverImages":"original"})").value());
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(
        R"({"speechTranscripts":false,"ocrTranscripts":false,"creativeTranscripts":false,"coverImages":"original","firstFrameImages":"none","taskCenterHistory":false,"videoFiles":true})",
        json::to_text(*unknown));
    // Writing through a tree sorts the keys by name, while to_text above keeps the record's own
    // order. The unknown key extra is gone from both.
    EXPECT_EQ(
        R"({"coverImages":"original","creativeTranscripts":false,"firstFrameImages":"none","ocrTranscripts":false,"speechTranscripts":false,"taskCenterHistory":false,"videoFiles":true})",
        json::write(json::to_tree(*unknown)));
    EXPECT_FALSE(json::read_tree<state::DatabaseEmbeddedContent>(json::parse(R"({"ocrTranscripts":null})").value()));
}

TEST(EmbeddedContentTest, CoverAsset)
{
    auto const empty = json::read_text<state::DatabaseCoverAsset>("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(state::DatabaseCoverAsset{}, *empty);

    // Here an unknown key is kept: zz is written after the three known keys although it stood
    // first in the input.
    auto const extra = json::read_text<state::DatabaseCoverAsset>(R"({"zz":[1],"fileExtension":"png"})");
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(R"({"fileExtension":"png","mimeType":"","base64Data":"","zz":[1]})", json::to_text(*extra));

    // A missing mimeType becomes an empty string, but an explicit null is refused.
    auto const null_mime = json::read_tree<state::DatabaseCoverAsset>(json::parse(R"({"mimeType":null})").value());
    ASSERT_FALSE(null_mime.has_value());
    EXPECT_EQ("invalid type: null, expected a string", null_mime.error().message);
    EXPECT_FALSE(json::read_text<state::DatabaseCoverAsset>(R"({"mimeType":"a","mimeType":"b"})").has_value());
}

} // namespace
