/*
 * Pins down the text helpers: trimming, length limits, file stems, de-duplication, fallback values
 * and the first line with content. Most tests walk a table of inputs and results, with a trace
 * that names the failing row. Characters are given as code points or raw bytes where their
 * encoding matters, so ill-formed UTF-8 is covered as well.
 */
#include "state/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace
{

// Encodes one code point as one to three bytes, enough up to 0xFFFF, which covers the samples
// here. For 0x3000 the top bits give E3 and the two lower groups give 80 80.
std::string utf8(char32_t c)
{
    std::string out;
    if (c < 0x80)
    {
        out += static_cast<char>(c);
    }
    else if (c < 0x800)
    {
        // For 0x85, the shift gives 2 and so C2, and the low six bits give 85.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(StateText, TrimsExactlyTheWhiteSpaceSet)
{
    std::vector<char32_t> const white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                         0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                         0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                         0x3000};
    // Mostly close neighbours of the set, such as 0x08 and 0x0E around the tab to carriage return
    // range, plus zero-width characters that look like spaces but must stay.
    std::vector<char32_t> const not_white = {0x00, 0x08, 0x0E, 0x1F, 0x7F, 0x84, 0x86, 0x9F, 0x180E,
                                             0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x3001, 0x1FFF};
    for (char32_t const c : white)
    {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_TRUE(state::is_white_space(c));
        // One leading and two trailing characters go, while the one between the letters stays.
        EXPECT_EQ("a" + utf8(c) + "b", state::trim(utf8(c) + "a" + utf8(c) + "b" + utf8(c) + utf8(c)));
        EXPECT_TRUE(state::is_blank(utf8(c)));
    }
    for (char32_t const c : not_white)
    {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_FALSE(state::is_white_space(c));
        EXPECT_EQ(utf8(c) + "a" + utf8(c), state::trim(utf8(c) + "a" + utf8(c)));
    }
    EXPECT_EQ("", state::trim(" \t　\n"));
}

TEST(StateText, BoundsTextAndDropsControlCharacters)
{
    struct Row
    {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // The limit counts characters, not bytes: six Chinese characters take 18 bytes yet fit a limit
    // of 6, and a seventh leaves five plus the ellipsis. CR LF becomes one newline, tabs stay,
    // other control characters vanish, and a bad byte turns into U+FFFD. The literals are split so
    // that a hex escape does not swallow the letter after it.
    Row const rows[] = {
        {"abcde", 5, "abcde"},
        {"abcdef", 5, "abcd…"},
        {"转写失败了吗", 6, "转写失败了吗"},
        {"转写失败了吗？", 6, "转写失败了…"},
        {"a\r\nb\tc\x07" "d", 10, "a\nb\tcd"},
        {std::string("x\0y", 3) + "\x7f" "\xC2\x85" "z", 10, "xyz"},
        {"ab", 1, "…"},
        {"bad \xFF byte", 20, "bad \xEF\xBF\xBD byte"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.expected, state::bounded_runtime_text(row.text, row.limit));
    }
}

TEST(StateText, FileStems)
{
    struct Row
    {
        std::optional<std::string> path;
        std::optional<std::string> stem;
    };
    // Only the last extension is removed, and a leading dot does not start one. A trailing slash
    // is ignored, the stem is trimmed, and a blank or non-UTF-8 stem counts as absent.
    Row const rows[] = {
        {"/v/ clip .mp4", "clip"},
        {"/v/.hidden", ".hidden"},
        {"/v/archive.tar.gz", "archive.tar"},
        {"/v/name.", "name"},
        {"/v/   .mp4", std::nullopt},
        {std::nullopt, std::nullopt},
        {"/v/clip.mp4/", "clip"},
        {"/v/..", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/v/视频.mov", "视频"},
        {"/v/bad\xFF.mp4", std::nullopt},
        {"clip", "clip"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.path.value_or("(absent)"));
        // Kept separate so that an absent path reaches the function as absent and not as an empty
        // string. The view points into the row, which outlives the call.
        std::optional<std::string_view> path;
        if (row.path)
        {
            path = *row.path;
        }
        EXPECT_EQ(row.stem, state::file_stem_text(path));
    }
}

TEST(StateText, DedupeKeepsFirstTrimmedOrFallsBack)
{
    // Trimming comes before comparing, so " a" and "a" are one value; the empty one is dropped,
    // and "A" stays because case counts.
    std::vector<std::string> values = {" a", "a", "", "b ", "A"};
    state::dedupe_string_vec(values, {"fallback"});
    EXPECT_EQ((std::vector<std::string>{"a", "b", "A"}), values);

    std::vector<std::string> blanks = {" ", "\t"};
    state::dedupe_string_vec(blanks, {"x", " y"});
    // The fallback is taken as given: " y" keeps its space.
    EXPECT_EQ((std::vector<std::string>{"x", " y"}), blanks);

    std::vector<std::string> empty;
    state::dedupe_string_vec(empty, {});
    EXPECT_TRUE(empty.empty());
}

TEST(StateText, AllowedAndNonBlankValues)
{
    EXPECT_EQ("edge", state::normalize_enum_text(" edge ", {"auto", "edge"}, "auto"));
    EXPECT_EQ("auto", state::normalize_enum_text("Edge", {"auto", "edge"}, "auto"));
    // Blank input returns the fallback untrimmed, and it need not be in the allowed list.
    EXPECT_EQ(" d ", state::normalize_enum_text("  ", {"auto"}, " d "));
    // When the empty string is itself allowed, blank input matches it and the fallback is not
    // used.
    EXPECT_EQ("", state::normalize_enum_text("  ", {"auto", ""}, "auto"));

    EXPECT_EQ(" d ", state::normalize_non_empty_text("   ", " d "));
    EXPECT_EQ("v", state::normalize_non_empty_text(" v ", " d "));
}

TEST(StateText, FirstNonEmptyLine)
{
    EXPECT_EQ(std::optional<std::string>("Title line"), state::first_non_empty_line("  \r\n\t\n  Title line  \nnext"));
    EXPECT_EQ(std::nullopt, state::first_non_empty_line(" \n\t"));
    EXPECT_EQ(std::nullopt, state::first_non_empty_line(""));
    // Only a newline ends a line; a lone carriage return inside the text is kept.
    EXPECT_EQ(std::optional<std::string>("a\rb"), state::first_non_empty_line("a\rb\nc"));
}

} // namespace

TEST(StateText, TrimsUnicodeWhiteSpaceOnly)
{
    struct Row
    {
        std::string text;
        std::string expected;
    };
    // In the row ending E3 80 80 80, the first three bytes would be an ideographic space, but the
    // stray last byte is not white space, so nothing is trimmed. A cut-off sequence such as E3 80
    // is kept while the plain space after it goes.
    std::vector<Row> const rows = {
        {" \t\r\n a b \n", "a b"},
        {"\u3000\u2003中\u00a0\u2028", "中"},
        {"\u200bx\u200b", "\u200bx\u200b"}, // zero-width space is not white space
        {"\u0085x\u202f", "x"},
        {"   ", ""},
        {"x\xe2\x80", "x\xe2\x80"},
        // Ill-formed bytes next to white space: the same characters from either end.
        {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},
        {"\x80 a \xe3\x80\x80", "\x80 a"},
        {" a\xff\u3000", "a\xff"},
        {"\xe3\x80 ", "\xe3\x80"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.expected, state::trim(row.text));
    }
}
