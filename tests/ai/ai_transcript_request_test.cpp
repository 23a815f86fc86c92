/*
 * Pins the text side of an AI transcript call with no network involved: decoding a request, fixing
 * its mode and model, sizing the token budget, building the prompts, splitting long text, and
 * merging the answers to the pieces into one response. Prompts, error texts and piece sizes are
 * compared literally, so a change of wording or of a limit has to be made here too. The table
 * tests name the failing row through SCOPED_TRACE. Lengths count characters rather than bytes,
 * which is why many fixtures repeat a Chinese character that takes three bytes in UTF-8.
 */
#include "ai/ai_transcript_request.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace
{

using namespace ai_transcript;

// Top of the counter range. Adding to it, or computing a budget from it, would wrap to a small
// number if the arithmetic did not saturate.
constexpr std::uint64_t Max = std::numeric_limits<std::uint64_t>::max();

std::string repeat_unit(std::string_view unit, std::size_t n)
{
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i)
    {
        out += unit;
    }
    return out;
}

// Leaves the source, the instruction, the model and the emoji flag at their defaults, so each test
// sets just what it is about. The fixed id is what the merge test expects back in its response.
GenerateAiTranscriptRequest operation_request(AiTranscriptOperation operation, std::string mode = "speed")
{
    GenerateAiTranscriptRequest request;
    request.request_id = "r1";
    request.operation = operation;
    request.mode = std::move(mode);
    return request;
}

TEST(AiTranscriptRequest, DecodesObjectsArraysAndRefusesBadInputWithTheReaderTexts)
{
    struct Row
    {
        std::string text;
        std::string error; // empty: decodes
    };
    // The braces are left off so that a row can append a member before closing the object: an
    // unknown key is ignored, while a second `mode` is refused.
    std::string const full =
        R"("requestId":"a","operation":"custom","sourceMarkdown":"正文","customInstruction":"","addEmojis":true,"model":"x","mode":"quality")";
    // The second row is the array form, with the values in field order and the operation written
    // as an object that maps the variant name to null. Variant names are case-sensitive, and
    // neither null for a string nor a string for a boolean is converted.
    std::vector<Row> const rows{
        {"{" + full + "}", ""},
        {R"(["a",{"custom":null},"正文","",true,"x","quality"])", ""},
        {"{" + full + R"(,"extra":1})", ""},
        {R"({"requestId":"a","operation":"Custom","sourceMarkdown":"","customInstruction":"","addEmojis":true,"model":"","mode":""})",
         "unknown variant `Custom`, expected one of `correction`, `formatting`, `summary`, `titleIdeas`, "
         "`shortVideoScript`, `xiaohongshuPost`, `officialAccountArticle`, `contentOutline`, `custom`"},
        {R"({"requestId":"a","operation":"custom","sourceMarkdown":"","customInstruction":"","addEmojis":true,"model":""})",
         "missing field `mode`"},
        {"{" + full + R"(,"mode":"speed"})", "duplicate field `mode`"},
        {R"({"requestId":"a","operation":"custom","sourceMarkdown":null,"customInstruction":"","addEmojis":true,"model":"","mode":""})",
         "invalid type: null, expected a string"},
        {R"({"requestId":"a","operation":"custom","sourceMarkdown":"","customInstruction":"","addEmojis":"yes","model":"","mode":""})",
         "invalid type: string \"yes\", expected a boolean"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto decoded = json::read_text<GenerateAiTranscriptRequest>(row.text);
        if (row.error.empty())
        {
            // ASSERT leaves the test here, before the checks below read through a result that
            // holds an error.
            ASSERT_TRUE(decoded) << decoded.error().message;
            EXPECT_EQ(AiTranscriptOperation::Custom, decoded->operation);
            EXPECT_EQ("正文", decoded->source_markdown);
            EXPECT_TRUE(decoded->add_emojis);
        }
        else
        {
            ASSERT_FALSE(decoded);
            // A search from position 0 can match at index 0 alone, so this is a prefix check: the
            // message must start with the row's text, and whatever follows it is left open.
            EXPECT_EQ(0U, decoded.error().message.rfind(row.error, 0)) << decoded.error().message;
        }
    }
}

TEST(AiTranscriptRequest, ProfileRuleFixesModeAndModel)
{
    struct Row
    {
        AiTranscriptOperation operation;
        std::string mode;
        std::string want_mode;
        std::string want_model;
        bool thinking;
    };
    // Just the exact text `quality` selects quality mode; another case or a leading space falls
    // back to speed. Quality does not imply the larger model: Summary keeps the mode but stays on
    // the flash model without thinking, so mode, model and thinking are checked separately.
    std::vector<Row> const rows{
        {AiTranscriptOperation::ShortVideoScript, "quality", "quality", "deepseek-v4-pro", true},
        {AiTranscriptOperation::ShortVideoScript, "Quality", "speed", "deepseek-v4-flash", false},
        {AiTranscriptOperation::ShortVideoScript, " quality", "speed", "deepseek-v4-flash", false},
        {AiTranscriptOperation::Summary, "quality", "quality", "deepseek-v4-flash", false},
        {AiTranscriptOperation::ContentOutline, "quality", "quality", "deepseek-v4-pro", true},
        {AiTranscriptOperation::Custom, "whatever", "speed", "deepseek-v4-flash", false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(operation_name(row.operation)) + "/" + row.mode);
        auto request = operation_request(row.operation, row.mode);
        // No row expects this name back, which shows that normalising overwrites whatever model
        // the caller sent.
        request.model = "deepseek-v4-pro-max";
        normalize_request_profile(request);
        EXPECT_EQ(row.want_mode, request.mode);
        EXPECT_EQ(row.want_model, request.model);
        EXPECT_EQ(row.thinking, thinking_enabled(request));
    }
}

TEST(AiTranscriptRequest, OutputBudgetFollowsTheExamples)
{
    struct Row
    {
        AiTranscriptOperation operation;
        bool thinking;
        std::uint64_t characters;
        std::uint64_t budget;
    };
    // Correction grows by 1.35 tokens per character over a base of 4,096: 4,096 + 13,500 = 17,596
    // for 10,000 characters and 4,096 + 32,400 = 36,496 for 24,000. The script row with thinking
    // is 8,192 + 18,000 + 24,000 = 50,192. The total stops at 384,000, and the last row shows that
    // even the largest count reaches that ceiling instead of wrapping round.
    std::vector<Row> const rows{
        {AiTranscriptOperation::Correction, false, 10'000, 17'596},
        {AiTranscriptOperation::ShortVideoScript, true, 10'000, 50'192},
        {AiTranscriptOperation::OfficialAccountArticle, true, 200'000, 384'000},
        {AiTranscriptOperation::Correction, false, 24'000, 36'496},
        {AiTranscriptOperation::ContentOutline, false, 24'000, 18'496},
        // The thinking addition stops at 96,000: 8,192 + 108,000 + 96,000.
        {AiTranscriptOperation::ShortVideoScript, true, 60'000, 212'192},
        {AiTranscriptOperation::Custom, false, 0, 8'192},
        {AiTranscriptOperation::Custom, true, Max, 384'000},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(operation_name(row.operation)) + " " + std::to_string(row.characters));
        EXPECT_EQ(row.budget, output_budget(row.operation, row.thinking, row.characters));
    }
}

TEST(AiTranscriptRequest, MessagesAreExactBytes)
{
    auto request = operation_request(AiTranscriptOperation::Correction);
    request.custom_instruction = " \n 保留口语 \n";
    // The instruction is trimmed but the source is passed on untouched, so its own final newline
    // plus the one before the closing tag leaves an empty line in the expected user text.
    auto const with_extra = prompts(request, "  原文\n", "");
    EXPECT_EQ("你是 Movuna 的中文 Markdown 文稿助手。必须只输出 JSON："
              R"({"result_markdown":"完整 Markdown","change_summary":["修改说明"],"warnings":[]})"
              "。不得输出代码围栏或额外解释。"
              "只修改明确错别字、标点、同音字和明显语病；不得改变事实、数字、人名和原意。"
              "禁止主动加入表情符号。不得虚构事实、数据、人名、机构或引用。",
              with_extra.system);
    EXPECT_EQ("请处理下面的完整文稿。\n用户额外要求：保留口语\n\n<source_markdown>\n  原文\n\n</source_markdown>",
              with_extra.user);

    auto custom = operation_request(AiTranscriptOperation::Custom);
    // An instruction of nothing but whitespace counts as absent: the user text below has no line
    // for extra requirements.
    custom.custom_instruction = " \n\t ";
    custom.add_emojis = true;
    // The third argument is placed between the opening sentence and the source. With an outline
    // the line carries the outline first and then the piece number; without one, as in the last
    // check, it uses a different sentence and still begins with its own newline.
    auto const chunk = prompts(custom, "第二段", chunk_context_line(2, 3, "# 提纲"));
    EXPECT_TRUE(chunk.system.ends_with("严格按照用户要求处理，同时保持事实与原意安全。"
                                       "允许少量克制且符合语境的表情符号。不得虚构事实、数据、人名、机构或引用。"));
    EXPECT_EQ("请处理下面的完整文稿。\n整篇统一提纲：\n# 提纲\n当前是第 2/3 段；只处理本段并服从统一提纲。"
              "\n\n<source_markdown>\n第二段\n</source_markdown>",
              chunk.user);
    EXPECT_EQ("\n这是第 1/4 段；只处理本段，不补写或重复其他段落。", chunk_context_line(1, 4, ""));
}

TEST(AiTranscriptRequest, OutlineCallAndDigest)
{
    // Starts from quality on purpose. A content outline in quality mode would get the pro model
    // with thinking, so the outline call has to drop to speed itself; the emoji choice is carried
    // over.
    auto request = operation_request(AiTranscriptOperation::Custom, "quality");
    request.add_emojis = true;
    normalize_request_profile(request);
    auto const outline = outline_request(request);
    EXPECT_EQ(AiTranscriptOperation::ContentOutline, outline.operation);
    EXPECT_EQ("deepseek-v4-flash", outline.model);
    EXPECT_EQ("speed", outline.mode);
    EXPECT_FALSE(thinking_enabled(outline));
    EXPECT_TRUE(outline.add_emojis);
    EXPECT_EQ("这是长文分段预览。先生成覆盖全部分段的统一提纲。", outline.custom_instruction);
    // Each piece is cut to its first 900 characters and numbered from 1, so 1,000 characters lose
    // their last 100 while the short piece passes whole.
    auto const digest = outline_digest({repeat_unit("字", 1000), "短"});
    EXPECT_EQ("第 1 段：\n" + repeat_unit("字", 900) + "\n\n第 2 段：\n短", digest);
}

TEST(AiTranscriptRequest, UsageAdditionSaturatesAndReadsStrictly)
{
    AiUsageTotals a;
    a.total_tokens = Max;
    AiUsageTotals b;
    // Max + 5 has to stay at Max, while the request count next to it still adds up normally, 0 + 1
    // = 1.
    b.total_tokens = 5;
    b.request_count = 1;
    a += b;
    EXPECT_EQ(Max, a.total_tokens);
    EXPECT_EQ(1U, a.request_count);

    // Absent counters read as zero and unknown keys are skipped, but a counter that is present
    // must be a whole non-negative number given once, as the refused texts below show.
    auto only_count = json::read_text<AiUsageTotals>(R"({"requestCount":2,"other":true})");
    ASSERT_TRUE(only_count);
    AiUsageTotals want;
    want.request_count = 2;
    EXPECT_EQ(want, *only_count);
    for (auto const* bad : {R"({"promptTokens":1.5})", R"({"promptTokens":-1})", R"({"promptTokens":null})",
                            R"({"promptTokens":1,"promptTokens":2})"})
    {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(json::read_text<AiUsageTotals>(bad));
    }
}

TEST(AiTranscriptRequest, SplitMarkdownTable)
{
    struct Row
    {
        std::string name;
        std::string text;
        std::vector<std::size_t> sizes; // characters of each chunk
    };
    std::string const a12000 = repeat_unit("甲", 12'000);
    // The limit is 24,000 characters, and the blank line between paragraphs counts: 12,000 + 2 +
    // 11,998 fits exactly, while one character more moves the second paragraph into the next
    // piece, 11,999 + 2 + 100 = 12,101. An overlong paragraph is cut after a sentence end when
    // that lies late enough, at 15,000 here but not at 11,000. The rest of a cut paragraph is
    // closed off, so the last row gives 1,000 and 10, not 1,012.
    std::vector<Row> const rows{
        {"exactly the limit stays whole with its spaces", " " + repeat_unit("a", 23'998) + " ", {24'000}},
        {"packed paragraphs", a12000 + "\n\n" + repeat_unit("乙", 11'998) + "\n\n" + repeat_unit("丙", 100), {24'000, 100}},
        {"one too many", a12000 + "\n\n" + repeat_unit("乙", 11'999) + "\n\n" + repeat_unit("丙", 100), {12'000, 12'101}},
        {"cut at the limit", repeat_unit("字", 30'000), {24'000, 6'000}},
        {"cut after a sentence end", repeat_unit("字", 14'999) + "。" + repeat_unit("字", 15'000), {15'000, 15'000}},
        {"early sentence end causes no cut", repeat_unit("字", 10'999) + "。" + repeat_unit("字", 19'000), {24'000, 6'000}},
        {"a cut paragraph does not carry on", repeat_unit("字", 25'000) + "\n\n" + repeat_unit("尾", 10), {24'000, 1'000, 10}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const chunks = split_markdown(row.text);
        std::vector<std::size_t> sizes;
        for (auto const& chunk : chunks)
        {
            sizes.push_back(char_count(chunk));
        }
        EXPECT_EQ(row.sizes, sizes);
    }
    // Text that fits in one piece comes back unchanged, including its outer spaces.
    EXPECT_EQ(std::vector<std::string>{" x "}, split_markdown(" x "));
}

TEST(AiTranscriptRequest, ResponseFromPartsMergesAndWarns)
{
    auto request = operation_request(AiTranscriptOperation::Custom);
    request.source_markdown = " 原文 ";
    AiUsageTotals usage;
    usage.request_count = 3;
    // Parts are compared after trimming, and one equal to its predecessor is dropped with a
    // warning. The final A stays because B stands between. Summaries and warnings lose repeats
    // wherever they occur.
    auto const merged = response_from_parts(request, {"A", " A ", "B", "A"}, {"改", "改", "调"}, {"w", "w"}, usage,
                                            "m", "stop", true);
    ASSERT_TRUE(merged);
    EXPECT_EQ("A\n\nB\n\nA", merged->result_markdown);
    EXPECT_EQ((std::vector<std::string>{"改", "调"}), merged->change_summary);
    EXPECT_EQ((std::vector<std::string>{"w", std::string(MergeRepeatedWarning)}), merged->warnings);
    EXPECT_EQ("r1", merged->request_id);
    EXPECT_EQ(usage, merged->usage);
    // SHA-256 of " 原文 " exactly as received.
    EXPECT_EQ("880a69f80263fa873294171fc1fb9d4690af224cfa25c06f93c13db394810537", merged->source_hash);

    struct Row
    {
        std::string name;
        AiTranscriptOperation operation;
        std::size_t source_chars;
        std::string merged;
        bool chunked;
        std::vector<std::string> warnings;
    };
    // An odd number of fence lines means one was left open, so five warn and four do not. Going
    // from level 2 to level 4 warns, while starting at level 3 or climbing back up does not, and
    // marks without a following space are no heading. A correction warns below 55% of its source:
    // 54,999 of 100,000 does, 55,000 does not. With the chunked flag off, these checks are
    // skipped.
    std::vector<Row> const rows{
        {"five fences", AiTranscriptOperation::Custom, 10, repeat_unit("```\n", 5), true, {std::string(MergeFenceWarning)}},
        {"four fences", AiTranscriptOperation::Custom, 10, repeat_unit("```\n", 4), true, {}},
        {"heading skip", AiTranscriptOperation::Custom, 10, "# a\n## b\n#### c", true, {std::string(MergeHeadingWarning)}},
        {"headings up and down", AiTranscriptOperation::Custom, 10, "### a\n#### b\n## c\n### d\n#x", true, {}},
        {"not a heading", AiTranscriptOperation::Custom, 10, "# a\n###b", true, {}},
        {"short correction", AiTranscriptOperation::Correction, 100'000, repeat_unit("字", 54'999), true,
         {std::string(MergeShortWarning)}},
        {"long enough correction", AiTranscriptOperation::Correction, 100'000, repeat_unit("字", 55'000), true, {}},
        {"whole-text call never checks", AiTranscriptOperation::Correction, 100'000, repeat_unit("```", 1), false, {}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto r = operation_request(row.operation);
        r.source_markdown = repeat_unit("原", row.source_chars);
        auto const response = response_from_parts(r, {row.merged}, {}, {}, {}, "m", "stop", row.chunked);
        ASSERT_TRUE(response);
        EXPECT_EQ(row.warnings, response->warnings);
    }
    // When each part is blank after trimming there is nothing to return, so the merge fails
    // instead of giving an empty document.
    EXPECT_FALSE(response_from_parts(request, {" ", "\n", ""}, {}, {}, {}, "m", "stop", true));
}

TEST(AiTranscriptRequest, StringListHelpers)
{
    std::vector<std::string> forty;
    for (int i = 0; i < 40; ++i)
    {
        forty.push_back("id" + std::to_string(i));
    }
    // The first 32 entries are kept and the rest dropped, so the last one left is number 31.
    auto const kept = normalized_string_list(forty);
    ASSERT_EQ(32U, kept.size());
    EXPECT_EQ("id31", kept.back());
    // Entries are trimmed before repeats and blanks are removed. One of 161 characters is dropped
    // whole, not shortened, while 160 characters pass although they take 480 bytes.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}),
              normalized_string_list({" a ", "a", "", repeat_unit("长", 161), "b", "  "}));
    EXPECT_EQ((std::vector<std::string>{repeat_unit("长", 160)}), normalized_string_list({repeat_unit("长", 160)}));
    // Repeats are removed without trimming, so the entry with a leading space and the one without
    // both stay, in order of first appearance.
    EXPECT_EQ((std::vector<std::string>{" a", "a", "b"}), unique_strings({" a", "a", " a", "b", "a"}));
}

} // namespace
