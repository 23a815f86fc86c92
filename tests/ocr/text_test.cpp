/*
 * Pins the exact output of the OCR text clean-up: a table feeds single lines through
 * normalisation, then separate tests cover joining several lines, counting characters and building
 * comparison keys. The cases call the functions directly on literals, so they need no fixture and
 * no order among themselves.
 */
#include "ocr/text.hpp"

#include <gtest/gtest.h>

namespace
{

struct OcrTextRow
{
    // Both pointers refer to string literals, so a row owns nothing and neither may be null.
    char const* input;
    char const* expected;
};

TEST(OcrText, NormalisesLines)
{
    OcrTextRow const rows[] = {
        {"", ""},
        {" \t\u3000 ", ""},
        {"“。，”", "。"},
        {"{}'`", ""},
        {"你 好 世 界", "你好世界"},
        {"你好，世界！", "你好世界"},
        {"双系统+MAC/电脑", "双系统+MAC/电脑"},
        {"这是  Lightroom 的 教程", "这是 Lightroom 的教程"},
        {"这是 (Lightroom), 的 「教程」", "这是 Lightroom 的教程"},
        {"Hello,   world!", "Hello, world!"},
        {"“Hello”", "Hello"},
        {"“你好”", "你好"},
        {"05:30", "05:30"},
        {"0你好", "你好"},
        {"0好", "0好"},
        // Rows that work on the output of earlier rows.
        {"办理人职一", "办理入职"},
        {"讠先好闹钟", "调好闹钟"},
        {"然后面我僦网上看到了", "然后呢我就在网上看到了"},
        {"前一瓜天", "前两天"},
        {"比霭切换到一个", "比如说我现在切换到一个"},
        {"比如说过去", "比如说去"},
        {"多的去控制windo界面", "多设备的去控制Windows界面"},
        {"好了这就是", "好这就是"},
        {"你能正常打字", "你才能正常打字"},
        {"它可以定义", "它可以自定义"},
        {"你这里有很多功能", "你看这里有很多功能"},
        // A row with a space or a mark never matches a Chinese line: shaping removed them first.
        {"你是“第一个", "你是第一个"},
        {"《我们看看", "我们看看"},
        {"window$ 很好用 的 系统", "window很好用的系统"},
        // On a mixed or Latin line they do.
        {"然后这个 a 祧 ions ringvÆ", "然后这个 actions ring 呢"},
        {"Y&MX Master 4 的一个测评了", "罗技 MX Master 4 的一个测评了"},
        {"window$ and windos", "Windows and Windows"},
        {"LighttroornPlY", "Lightroom"},
        {"f0w功能", "flow功能"},
        // Whole-line fixes.
        {"金榜题", "金榜题名"},
        {"金榜题 好", "金榜题好"},
        {"同学一", "同学"},
        {"服真的", "舒服真的"},
        {"服真", "舒服真的"},
        {"服真曲", "舒服真的"},
        {"果大家好", "如果大家好"},
        {"果有任何问题", "如果有任何问题"},
        {"一如果有任何问题", "如果有任何问题"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the trace names the input, since
    // every row fails on the same source line.
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(std::string(row.expected), ocr::normalize_ocr_text(row.input));
    }
}

TEST(OcrText, MultilineDropsLinesThatCleanToNothing)
{
    EXPECT_EQ("你好", ocr::normalize_ocr_multiline({"  ", "你 好", "，"}));
    // A lone "。" survives as its own line, whereas the lone "，" above cleans to nothing and leaves
    // no blank line or trailing newline.
    EXPECT_EQ("你好\n。", ocr::normalize_ocr_multiline({"你 好", "。"}));
    EXPECT_EQ("", ocr::normalize_ocr_multiline({}));
}

TEST(OcrText, CountsAndCompactKeys)
{
    // 你, 好, a, b and 1 count; the comma, space and exclamation mark do not.
    EXPECT_EQ(5u, ocr::meaningful_character_count("你好, ab1!"));
    EXPECT_EQ(0u, ocr::meaningful_character_count("。。。"));
    // Numeric characters beyond the decimal digits count too, once per character: these two take
    // five bytes in UTF-8.
    EXPECT_EQ(2u, ocr::meaningful_character_count("Ⅻ²"));
    EXPECT_EQ("helloworld你好", ocr::compact_ocr_key("Hello, World! 你好。"));
    // Lowercasing has to reach past ASCII, or the Greek capitals would stay as they are.
    EXPECT_EQ("αβγ", ocr::compact_ocr_key("ΑΒΓ!"));
    // These bytes can never occur in UTF-8; such input must give an empty key.
    EXPECT_EQ("", ocr::compact_ocr_key("\xff\xfe"));
}

} // namespace
