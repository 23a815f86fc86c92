/*
 * Exercises the transcript HTML sanitiser and the helpers around it: the CSS, attribute and
 * plain-text filters and the clean-up of stored transcript fields. Most tests walk a table of
 * inputs with exact expected results. The corpus test instead checks properties of whatever comes
 * out, through expect_safe, and then sanitises the result again, because stored HTML passes
 * through the same code repeatedly and must not drift. The field tests change two maps in place,
 * so they compare the whole maps afterwards, not just the key of interest.
 */
#include "repository/rich_text.hpp"

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.hpp"

namespace
{

using rich_text::TextMap;

TEST(RichText, SanitisesTheDocumentedCases)
{
    struct Row
    {
        std::string input;
        std::string expected;
    };
    // Three kinds of removal are told apart here: script and video go with everything inside them,
    // table tags go but their text stays, and a bad attribute or style declaration goes while its
    // element stays. When no declaration survives, the style attribute itself disappears, so a
    // weight of 450 leaves a bare span. The no-break space literal is split in two because a hex
    // escape takes every hex digit that follows, and the e of the word would otherwise join it.
    std::vector<Row> const rows = {
        {R"h(<p onclick="alert(1)">Hi<script>alert(2)</script></p>)h", "<p>Hi</p>"},
        {R"h(<img src="x.png"><b>t</b>)h", "<b>t</b>"},
        {"<table><tr><td>x</td></tr></table>", "x"},
        {R"h(<span style="color: red; position: fixed; font-size: 500px">a</span>)h",
         R"h(<span style="color: red">a</span>)h"},
        {R"h(<span style="background-color: url(x)">a</span>)h", "<span>a</span>"},
        {R"h(<span style="font-weight: 450">a</span>)h", "<span>a</span>"},
        {R"h(<span style="font-weight: 400; font-size: 1.5rem">a</span>)h",
         R"h(<span style="font-weight: 400; font-size: 1.5rem">a</span>)h"},
        {R"h(<font size="+3">a</font>)h", R"h(<font size="+3">a</font>)h"},
        {R"h(<font size="8">a</font>)h", "<font>a</font>"},
        {R"h(<font size="0">a</font>)h", "<font>a</font>"},
        {R"h(<a href="JaVaScRiPt:alert(1)">a</a>)h", "<a>a</a>"},
        {R"h(<a href="data:text/html,x">a</a>)h", "<a>a</a>"},
        {R"h(<a href="#part">a</a>)h", R"h(<a href="#part">a</a>)h"},
        {R"h(<a href="https://example.com/a?b=1&amp;c=2">a</a>)h", R"h(<a href="https://example.com/a?b=1&amp;c=2">a</a>)h"},
        {R"h(<a href="ftp2://x">a</a>)h", "<a>a</a>"},
        {R"h(<font face="微软雅黑, 'Noto Sans'" color=" #abc ">a</font>)h",
         R"h(<font face="微软雅黑, 'Noto Sans'" color="#abc">a</font>)h"},
        {"<!-- note --><p>a &lt;b&gt; &amp; c</p>", "<p>a &lt;b&gt; &amp; c</p>"},
        {"<p>a<br>b</p><hr>", "<p>a<br>b</p><hr>"},
        {R"h(<div><video src="x"><source src="y">inner</video>after</div>)h", "<div>after</div>"},
        {R"h(<span style="text-decoration: underline line-through; text-align: CENTER">a</span>)h",
         R"h(<span style="text-decoration: underline line-through; text-align: CENTER">a</span>)h"},
        {R"h(<span style="color: red !important; margin-left: 2em; text-indent: 0">a</span>)h",
         R"h(<span style="margin-left: 2em; text-indent: 0">a</span>)h"},
        {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
        {"<p>caf\xC2\xA0" "e</p>", "<p>caf&nbsp;e</p>"},
    };
    for (auto const& row : rows)
    {
        // All rows share one EXPECT line, so the trace is what tells which input failed.
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.expected, rich_text::sanitize_transcript_html(row.input));
    }
}

TEST(RichText, ColoursAndFontFamilies)
{
    // The last entry has spaces around it and one inside after each comma: outer white space does
    // not make a colour invalid.
    for (std::string_view const good : {"#abc", "#aabbcc80", "rebeccapurple", "rgb(1, 2, 3)", "currentColor",
                                        " hsla(1, 2%, 3%, .5) "})
    {
        SCOPED_TRACE(good);
        EXPECT_TRUE(rich_text::safe_css_color(good));
    }
    // Five hex digits match no CSS colour form. The entry with x:) starts like a function and ends
    // with a parenthesis, so looking at both ends is not enough: its semicolon would end the
    // declaration and begin another one.
    for (std::string_view const bad : {"#abcd1", "rgb(1,2,3", "", "red;", "rgb(1,2,3);x:)", "#ggg"})
    {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(rich_text::safe_css_color(bad));
    }
    EXPECT_TRUE(rich_text::safe_font_family("PingFang SC, \"微软雅黑\", sans-serif"));
    EXPECT_FALSE(rich_text::safe_font_family("a;b"));
    EXPECT_FALSE(rich_text::safe_font_family("x(y)"));
    // Every character here is a plain letter, so only the length can cause the refusal.
    EXPECT_FALSE(rich_text::safe_font_family(std::string(161, 'a')));
}

TEST(RichText, LengthsAndWeights)
{
    struct Row
    {
        std::string style;
        // Empty when no declaration survives, which is a different result from an empty string.
        std::optional<std::string> expected;
    };
    // The pixel limit is inclusive: 400px passes and 400.5px does not. A bare 12 is refused as a
    // font size for want of a unit, although the earlier table accepts a bare 0 for text-indent.
    // Property names come back in lower case while values keep their case. Empty pieces and pieces
    // without a colon are skipped without losing the good declaration beside them. In the last
    // row, \65 is the CSS escape for the letter e, so a browser would read red, yet the escaped
    // value is still refused.
    std::vector<Row> const rows = {
        {"font-size: 400px", "font-size: 400px"},
        {"font-size: 400.5px", std::nullopt},
        {"font-size: -200%", "font-size: -200%"},
        {"font-size: 12", std::nullopt},
        {"font-size: 12vh", std::nullopt},
        {"font-size: x-large", "font-size: x-large"},
        {"font-weight: +700", "font-weight: +700"},
        {"font-weight: 1000", std::nullopt},
        {"FONT-STYLE: Italic", "font-style: Italic"},
        {"white-space: nowrap", std::nullopt},
        {"color: red; ; nothing; color: expression(x)", "color: red"},
        {"color: r\\65 d", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.style);
        EXPECT_EQ(row.expected, rich_text::sanitize_style_attribute(row.style));
    }
}

TEST(RichText, PlainTextLineEnds)
{
    // A CR LF pair must become one line feed, not two, while a lone CR also becomes one. The final
    // line end is kept.
    EXPECT_EQ(std::optional<std::string>("a\nb\nc\n"), rich_text::normalize_transcript_plain_text("a\r\nb\rc\n"));
    // Text of white space alone gives no value at all, so a caller can tell it from real text.
    EXPECT_EQ(std::nullopt, rich_text::normalize_transcript_plain_text(" \r\n\t"));
}

TEST(RichText, FieldNormalisationRemovesInvisibleHtmlFromBothMaps)
{
    // Neither value is an empty string: one holds a no-break space, the other a zero-width space.
    // Both count as invisible, and the comparison with empty maps requires the keys themselves to
    // be erased, not set to blank.
    TextMap custom{{"__transcriptRichHTML", "<p>&nbsp;</p>"}};
    json::Object extra{{"__ocrTranscriptRichHTML", "<div>\u200B</div>"}};
    rich_text::normalize_transcript_rich_html_fields(custom, extra);
    EXPECT_EQ(TextMap{}, custom);
    EXPECT_EQ(json::Object{}, extra);
}

TEST(RichText, FieldNormalisationMovesHtmlFromUnknownKeys)
{
    TextMap custom{{"custom1", "x"}};
    // The HTML sits in the second map under a key that belongs in the first. It has to arrive
    // there sanitised and without its outer spaces, while the unrelated entries of both maps stay
    // where they are.
    json::Object extra{{"__transcriptRichHTML", " <p onclick=x>Hi</p> "}, {"other", 3}};
    rich_text::normalize_transcript_rich_html_fields(custom, extra);
    EXPECT_EQ((TextMap{{"__transcriptRichHTML", "<p>Hi</p>"}, {"custom1", "x"}}), custom);
    EXPECT_EQ((json::Object{{"other", 3}}), extra);
}

TEST(RichText, UnknownLayoutIsLeftAlone)
{
    // Both maps hold content that would be cleaned or erased under a known schema. With an unknown
    // schema name even the script must survive, since rewriting data of an unknown layout could
    // destroy it.
    TextMap custom{{"__transcriptStorageSchema", "futureV9"}, {"__transcriptRichHTML", "<script>x</script>"}};
    json::Object extra{{"__ocrTranscriptRichHTML", "<p>&nbsp;</p>"}};
    // The call works in place, so the copies have to be taken first.
    auto const before_custom = custom;
    auto const before_extra = extra;
    rich_text::normalize_transcript_rich_html_fields(custom, extra);
    EXPECT_EQ(before_custom, custom);
    EXPECT_EQ(before_extra, extra);

    // The schema marker is looked for in the second map too, and one that is a number instead of a
    // string blocks normalisation.
    EXPECT_FALSE(rich_text::transcript_rich_html_normalization_is_supported({}, {{"__transcriptStorageSchema", 2}}));
    // Spaces around a known schema name are ignored, and a blank marker in the other map does not
    // count as an unknown schema.
    EXPECT_TRUE(rich_text::transcript_rich_html_normalization_is_supported(
        {{"__transcriptStorageSchema", " dualPlainTextV1 "}}, {{"__transcriptStorageSchema", ""}}));
}

// Classic cross-site scripting vectors. Whatever comes out must hold no script, no event handler, no
// executable link, only allowed tags, and must not change when sanitised again.
std::vector<std::string> xss_corpus()
{
    // Entries carry no expected output, so a new case needs only a line here. Some spell a link
    // scheme with character references or control characters (&#x09; is a tab, &colon; a colon),
    // which shows only once the value is decoded. Others are unclosed or wrongly nested, such as a
    // b element closed inside a p; HTML parsing rearranges those, which makes them the harder test
    // of a stable second pass.
    return {
        "<script>alert(1)</script>",
        "<SCRIPT SRC=//x.js></SCRIPT>",
        "<img src=x onerror=alert(1)>",
        "<svg onload=alert(1)><script>alert(2)</script></svg>",
        "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
        "<math><mi><mglyph><style><img src=x onerror=alert(1)></style></mglyph></mi></math>",
        "<a href=\"javascript:alert(1)\">x</a>",
        "<a href=\" javascript:alert(1)\">x</a>",
        "<a href=\"java&#x09;script:alert(1)\">x</a>",
        "<a href=\"javascript&colon;alert(1)\">x</a>",
        "<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)\">x</a>",
        "<a href=\"vbscript:msgbox(1)\">x</a>",
        "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
        "<a href=\"\x01javascript:alert(1)\">x</a>",
        "<a href=\"jav\nascript:alert(1)\">x</a>",
        "<p style=\"background:url(javascript:alert(1))\">x</p>",
        "<p style=\"color: expression(alert(1))\">x</p>",
        "<p style=\"-moz-binding: url(x.xml#xss)\">x</p>",
        "<p style=\"color: re\\64\">x</p>",
        "<div onmouseover=\"alert(1)\" ONCLICK=alert(2) onfocus\n=alert(3)>x</div>",
        "<body onload=alert(1)>x</body>",
        "<iframe src=\"javascript:alert(1)\"></iframe>after",
        "<object data=\"x.swf\"></object><embed src=x.swf>",
        "<form action=javascript:alert(1)><button>go</button><input value=x></form>",
        "<textarea><script>alert(1)</script></textarea>",
        "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
        "<template><script>alert(1)</script></template>",
        "<xmp><script>alert(1)</script></xmp>",
        "<plaintext><script>alert(1)</script>",
        "<title><script>alert(1)</script></title>",
        "<style>@import 'x';</style><p>y</p>",
        "<!--<script>alert(1)</script>-->",
        "<![CDATA[<script>alert(1)</script>]]>",
        "<p>a</p><!-- --><script>/*",
        "<a href=\"https://ok.example\" onclick=\"alert(1)\">ok</a>",
        "<font color=\"red\" onmouseover=alert(1) face=\"x;y\">t</font>",
        "<scr<script>ipt>alert(1)</scr</script>ipt>",
        "<<script>script>alert(1)<</script>/script>",
        "<p><applet><div>x</div></applet></p>",
        "<p><marquee><div>y</div></marquee></p>",
        "<li><applet><li>z</applet>",
        "<a href=x><applet><a href=y>w</a></applet></a>",
        "<b><p>x</b>y</p>",
        "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
        "<link rel=stylesheet href=javascript:alert(1)>",
        "<base href=\"javascript:alert(1)//\">",
        "<isindex action=javascript:alert(1) type=image>",
        "<details open ontoggle=alert(1)>",
        "<video><source onerror=\"alert(1)\"></video>",
        "<a href=\"&#0000106avascript:alert(1)\">x</a>",
        "<a href='x' style='color:red'onclick=alert(1)>q</a>",
        "<div style=\"width: expression(alert(1));\">x</div>",
        "<span style=\"font-family: 'a'; color:red\" >s</span>",
    };
}

void expect_safe(std::string const& output)
{
    // Must stay in step with the tags the sanitiser lets through: a tag newly allowed there fails
    // here until it is added.
    std::set<std::string> const allowed = {"p",  "div", "span", "br", "strong", "b",  "u",  "s",       "strike",
                                           "del", "em", "i",    "blockquote",   "pre", "code", "ul", "ol",
                                           "li", "font", "h1",  "h2", "h3",     "h4", "h5", "h6",      "a",
                                           "hr", "section", "article"};
    // Lower case lets the tag pattern and the scheme comparisons below ignore case. It needs a
    // name of its own because the regex iterators point into it.
    auto const lower = ascii::to_lower(output);
    EXPECT_EQ(std::string::npos, lower.find("<script"));
    // Closing tags are checked as well: </b> gives a slash, then b, then no attributes. Escaped
    // text such as &lt;script does not match, since it has no literal angle bracket.
    std::regex const tag(R"h(<(/?)([a-z0-9]+)([^>]*)>)h");
    for (auto it = std::sregex_iterator(lower.begin(), lower.end(), tag); it != std::sregex_iterator(); ++it)
    {
        EXPECT_TRUE(allowed.contains((*it)[2].str())) << (*it)[0].str();
        auto const attributes = (*it)[3].str();
        // The raw string needs a delimiter because the pattern itself contains a parenthesis
        // followed by a quote, which would end a plain one.
        std::regex const attribute(R"attr(\s([^\s=]+)="([^"]*)")attr");
        for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
             a != std::sregex_iterator();
             ++a)
        {
            auto const name = (*a)[1].str();
            EXPECT_FALSE(name.starts_with("on")) << name;
            EXPECT_TRUE(name == "style" || name == "href" || name == "color" || name == "face" || name == "size")
                << name;
            if (name == "href")
            {
                auto value = (*a)[2].str();
                // The filter keeps spaces around a link, as AttributeFilterTable shows, and
                // browsers ignore them, so the scheme has to be compared without them. If the
                // value is all white space, the search returns npos and the whole value is erased.
                value.erase(0, value.find_first_not_of(" \t\n"));
                EXPECT_FALSE(value.starts_with("javascript:") || value.starts_with("vbscript:") ||
                             value.starts_with("data:"))
                    << value;
            }
        }
    }
}

TEST(RichText, XssCorpusLeavesNothingThatRunsAndIsStable)
{
    for (auto const& input : xss_corpus())
    {
        SCOPED_TRACE(input);
        auto const once = rich_text::sanitize_transcript_html(input);
        expect_safe(once);
        EXPECT_EQ(once, rich_text::sanitize_transcript_html(once));

        // The same input goes through the field clean-up twice. The first pass may change the
        // value or erase the key; the second must find nothing left to do.
        TextMap custom{{"__transcriptRichHTML", input}};
        json::Object extra;
        rich_text::normalize_transcript_rich_html_fields(custom, extra);
        auto const after_first = custom;
        rich_text::normalize_transcript_rich_html_fields(custom, extra);
        EXPECT_EQ(after_first, custom);
    }
}

TEST(RichText, DeepNestingIsBoundedWithoutOverflow)
{
    // Each round opens two elements that are never closed, 200,000 levels in all, enough to
    // exhaust the stack of code that recursed once per level.
    constexpr int Depth = 100000;
    std::string html;
    for (int i = 0; i < Depth; ++i)
    {
        html += "<div><b>";
    }
    html += "deep";
    auto const out = rich_text::sanitize_transcript_html(html);
    std::size_t open = 0;
    std::size_t max_open = 0;
    std::regex const tag(R"h(<(/?)(div|b)>)h");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), tag); it != std::sregex_iterator(); ++it)
    {
        // An empty first group means an opening tag. For <div><b>x</b></div> the count runs 1, 2,
        // 1, 0 and the maximum is 2. A closing tag with nothing open would wrap the unsigned count
        // to a huge number and fail the comparison below.
        open = (*it)[1].length() == 0 ? open + 1 : open - 1;
        max_open = std::max(max_open, open);
    }
    // Equality, not an upper bound: the output must use the full permitted depth, and the text
    // from far below it must still be present.
    EXPECT_EQ(rich_text::MaxHtmlNestingDepth, max_open);
    EXPECT_NE(std::string::npos, out.find("deep"));
    EXPECT_EQ(out, rich_text::sanitize_transcript_html(out));
    EXPECT_TRUE(rich_text::has_visible_text(out));
}

TEST(RichText, AttributeFilterTable)
{
    struct Row
    {
        std::string element;
        std::string attribute;
        std::string value;
        std::optional<std::string> expected;
    };
    // Spaces around an href are kept, but face and size come back trimmed. An href is refused when
    // blank, at 4097 characters, or with a control character, including the two-byte U+0085. The
    // verdict depends on the element too: color is refused on span although the first table keeps
    // it on font. The U+0085 literal is split because b is a hex digit.
    std::vector<Row> const rows = {
        {"a", "href", " https://x ", " https://x "},
        {"a", "href", "   ", std::nullopt},
        {"a", "href", std::string(4097, 'a'), std::nullopt},
        {"a", "href", "a\x7f", std::nullopt},
        {"a", "href", "a\xC2\x85" "b", std::nullopt},
        {"font", "face", " Arial ", "Arial"},
        {"font", "size", " -2 ", "-2"},
        {"font", "size", "+-+7", "+-+7"},
        {"font", "size", "256", std::nullopt},
        {"span", "title", "x", std::nullopt},
        {"span", "color", "red", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.element + " " + row.attribute + " " + row.value);
        EXPECT_EQ(row.expected, rich_text::transcript_attribute_filter(row.element, row.attribute, row.value));
    }
}

} // namespace
