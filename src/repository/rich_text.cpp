/*
 * Reduces transcript HTML to a fixed set of tags, attributes, CSS properties and URL schemes, and
 * extracts its text. Each pass limits the nesting of the source, parses it with Gumbo and walks
 * the tree with an explicit stack, writing new markup instead of editing the old. Attributes go
 * through transcript_attribute_filter, which hands styles, colours, fonts and links to their own
 * checks. normalize_transcript_rich_html_fields applies this to stored records, but only when
 * their schema marker is one this code understands. What is not recognised is dropped, while the
 * text inside an unknown tag is kept.
 */
#include "repository/rich_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gumbo.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/ascii.hpp"
#include "state/text.hpp"

namespace rich_text
{

namespace
{

// Schema markers under which stored rich HTML may be rewritten; any other non-blank marker leaves
// a record untouched.
constexpr std::string_view SchemaMarkdownTriple = "markdownTripleV2";
constexpr std::string_view SchemaDualPlainText = "dualPlainTextV1";

// A blank marker counts as understood. The comparison is case-sensitive once the outer whitespace
// is gone.
[[nodiscard]] bool is_understood_schema(std::string_view value)
{
    auto const trimmed = state::trim(value);
    return trimmed.empty() || trimmed == SchemaMarkdownTriple || trimmed == SchemaDualPlainText;
}

// ---------------------------------------------------------------------------------------------------
// Sanitiser configuration, written out in full so that a review sees every tag and scheme that passes.

constexpr std::array AllowedTags = {
    GUMBO_TAG_P,      GUMBO_TAG_DIV,        GUMBO_TAG_SPAN,   GUMBO_TAG_BR,      GUMBO_TAG_STRONG,
    GUMBO_TAG_B,      GUMBO_TAG_U,          GUMBO_TAG_S,      GUMBO_TAG_STRIKE,  GUMBO_TAG_DEL,
    GUMBO_TAG_EM,     GUMBO_TAG_I,          GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_PRE, GUMBO_TAG_CODE,
    GUMBO_TAG_UL,     GUMBO_TAG_OL,         GUMBO_TAG_LI,     GUMBO_TAG_FONT,    GUMBO_TAG_H1,
    GUMBO_TAG_H2,     GUMBO_TAG_H3,         GUMBO_TAG_H4,     GUMBO_TAG_H5,      GUMBO_TAG_H6,
    GUMBO_TAG_A,      GUMBO_TAG_HR,         GUMBO_TAG_SECTION, GUMBO_TAG_ARTICLE,
};
// The count is pinned so that a tag cannot be added or removed without also changing this number.
static_assert(AllowedTags.size() == 29);

// Removed together with everything inside them.
constexpr std::array TranscriptCleanContentTags = {
    GUMBO_TAG_SCRIPT,   GUMBO_TAG_STYLE,  GUMBO_TAG_IFRAME, GUMBO_TAG_OBJECT,   GUMBO_TAG_EMBED,
    GUMBO_TAG_SVG,      GUMBO_TAG_MATH,   GUMBO_TAG_TEMPLATE, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_FORM,
    GUMBO_TAG_BUTTON,   GUMBO_TAG_INPUT,  GUMBO_TAG_TEXTAREA, GUMBO_TAG_SELECT, GUMBO_TAG_OPTION,
    GUMBO_TAG_VIDEO,    GUMBO_TAG_AUDIO,  GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK,    GUMBO_TAG_CANVAS,
};
static_assert(TranscriptCleanContentTags.size() == 20);

// Text extraction drops only these two with their content; the text inside a form, button or table
// is kept.
constexpr std::array TextOnlyCleanContentTags = {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE};

// Compared with the lower-cased scheme from url_scheme, so entries have to be lower case.
constexpr std::array<std::string_view, 25> AllowedUrlSchemes = {
    "bitcoin", "ftp",  "ftps", "geo",  "http",        "https", "im",   "irc",   "ircs",
    "magnet",  "mailto", "mms", "mx",  "news",        "nntp",  "openpgp4fpr", "sip", "sms",
    "smsto",   "ssh",  "tel",  "url",  "webcal",      "wtai",  "xmpp",
};

// Searched for anywhere in the lower-cased value, whatever the property. The backslash is listed
// because a CSS escape could spell any of the other fragments in a form that this search does not
// see.
constexpr std::array<std::string_view, 11> ForbiddenCssFragments = {
    "url(", "expression", "javascript:", "vbscript:", "data:", "@import",
    "var(", "behavior",   "-moz-binding", "!important", "\\",
};

template <std::size_t N>
[[nodiscard]] bool contains_tag(std::array<GumboTag, N> const& tags, GumboTag tag)
{
    for (auto const t : tags)
    {
        if (t == tag)
        {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Small text helpers.

template <typename F>
[[nodiscard]] bool all_code_points(std::string_view text, F&& accept)
{
    // U8_NEXT works on unsigned bytes with a signed 32-bit index, hence the two conversions.
    auto const* s = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length)
    {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // U8_NEXT yields a negative value for a malformed sequence, so text that is not valid
        // UTF-8 fails whatever `accept` says.
        if (c < 0 || !accept(c))
        {
            return false;
        }
    }
    // Empty text is accepted; has_visible_text relies on that to treat it as invisible.
    return true;
}

// Wider than the digits 0 to 9: it also covers letter numbers such as Roman numeral characters and
// others such as fractions.
[[nodiscard]] bool is_unicode_numeric(UChar32 c)
{
    auto const type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A finite decimal number: optional sign, digits with an optional fraction, optional exponent.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text)
{
    if (text.empty())
    {
        return std::nullopt;
    }
    // The sign is taken off by hand because std::from_chars does not accept a leading plus.
    bool negative = false;
    if (text.front() == '+' || text.front() == '-')
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Refuses a second sign, which from_chars would take when it is a minus, and the words "inf"
    // and "nan".
    if (text.empty() || !(ascii::is_digit(text.front()) || text.front() == '.'))
    {
        return std::nullopt;
    }
    double value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text, so "12abc" fails although from_chars reads 12 from
    // it.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Digits only; absent when empty, not all digits or above `limit`.
[[nodiscard]] std::optional<unsigned> parse_digits(std::string_view text, unsigned limit)
{
    if (text.empty())
    {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char const c : text)
    {
        if (!ascii::is_digit(c))
        {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so for the small limits used here the value cannot overflow
        // however long the text is. Leading zeros are harmless: "007" gives 7.
        if (value > limit)
        {
            return std::nullopt;
        }
    }
    return value;
}

// Exact comparison; callers lower-case the value first.
[[nodiscard]] bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed)
{
    for (auto const a : allowed)
    {
        if (value == a)
        {
            return true;
        }
    }
    return false;
}

// Accepts a size keyword, a bare "0", or a number with a listed unit. "-1.5em" passes, "12" fails
// for lack of a unit and "500%" is out of range.
[[nodiscard]] bool safe_css_length(std::string_view value)
{
    auto const lower = ascii::to_lower(state::trim(value));
    if (one_of(lower,
               {"small", "medium", "large", "larger", "smaller", "x-small", "x-large", "xx-small", "xx-large"}) ||
        lower == "0")
    {
        return true;
    }
    // "rem" has to come before "em": "2rem" ends with both, and taking off "em" would leave "2r",
    // which is no number.
    for (std::string_view const unit : {"px", "pt", "rem", "em", "%"})
    {
        if (std::string_view(lower).ends_with(unit))
        {
            auto const number = parse_decimal(state::trim(std::string_view(lower).substr(0, lower.size() - unit.size())));
            // The same bounds hold for each unit, so 400 is the largest number for px and for em
            // alike.
            return number && *number >= -200.0 && *number <= 400.0;
        }
    }
    return false;
}

// Besides the keywords, only the hundreds from 100 to 900 pass, with an optional plus: "+700"
// passes, "650" does not. The argument has to be lower case already.
[[nodiscard]] bool safe_font_weight(std::string_view lower)
{
    if (one_of(lower, {"normal", "bold", "bolder", "lighter"}))
    {
        return true;
    }
    if (lower.starts_with('+'))
    {
        lower.remove_prefix(1);
    }
    auto const weight = parse_digits(lower, 65535);
    return weight && *weight >= 100 && *weight <= 900 && *weight % 100 == 0;
}

// Each word has to be on the list: "underline line-through" passes, "underline red" fails as a
// whole. A value without any word fails too.
[[nodiscard]] bool safe_text_decoration(std::string_view lower)
{
    bool any = false;
    std::size_t i = 0;
    while (i < lower.size())
    {
        if (auto const ws = state::white_space_length_at(lower, i); ws > 0)
        {
            // A whitespace character may take several bytes, so the step is its length and not
            // one.
            i += ws;
            continue;
        }
        std::size_t end = i;
        while (end < lower.size() && state::white_space_length_at(lower, end) == 0)
        {
            ++end;
        }
        if (!one_of(lower.substr(i, end - i), {"none", "solid", "double", "overline", "underline", "line-through"}))
        {
            return false;
        }
        any = true;
        i = end;
    }
    return any;
}

// Expects a lower-case property and a trimmed value, as sanitize_style_attribute passes them. A
// property not named here is refused, so supporting a new one means adding a branch with its own
// value check.
[[nodiscard]] bool safe_css_declaration(std::string_view property, std::string_view value)
{
    auto const lower = ascii::to_lower(value);
    if (property == "color" || property == "background-color")
    {
        return safe_css_color(value);
    }
    if (property == "font-family")
    {
        return safe_font_family(value);
    }
    if (property == "font-size" || property == "margin-left" || property == "text-indent")
    {
        return safe_css_length(value);
    }
    if (property == "font-style")
    {
        return one_of(lower, {"normal", "italic", "oblique"});
    }
    if (property == "font-weight")
    {
        return safe_font_weight(lower);
    }
    if (property == "text-align")
    {
        return one_of(lower, {"left", "right", "center", "justify", "start", "end"});
    }
    if (property == "white-space")
    {
        return one_of(lower, {"normal", "pre", "pre-wrap", "pre-line"});
    }
    if (property == "text-decoration" || property == "text-decoration-line")
    {
        return safe_text_decoration(lower);
    }
    return false;
}

// The scheme of an absolute URL (lower case), absent for a relative reference. Leading and trailing C0
// controls and spaces are ignored as URL parsers do.
[[nodiscard]] std::optional<std::string> url_scheme(std::string_view href)
{
    while (!href.empty() && static_cast<unsigned char>(href.front()) <= 0x20)
    {
        href.remove_prefix(1);
    }
    auto const is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (href.empty() || !is_letter(href.front()))
    {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < href.size(); ++i)
    {
        char const c = href[i];
        // Reached only while all characters before the colon were valid in a scheme: "MailTo:x"
        // gives "mailto", whereas "a/b:c" stops at the slash and counts as relative.
        if (c == ':')
        {
            return ascii::to_lower(href.substr(0, i));
        }
        if (!(is_letter(c) || ascii::is_digit(c) || c == '+' || c == '-' || c == '.'))
        {
            return std::nullopt;
        }
    }
    // No colon at all, as in "page.html": a relative reference.
    return std::nullopt;
}

// Decides by the scheme alone. Text that url_scheme takes for relative passes, so characters that
// could hide a scheme must be refused earlier, which transcript_attribute_filter does.
[[nodiscard]] bool allowed_url(std::string_view href)
{
    auto const scheme = url_scheme(href);
    if (!scheme)
    {
        return true; // relative references stay as they are
    }
    for (auto const s : AllowedUrlSchemes)
    {
        if (*scheme == s)
        {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// The walker.

// Gumbo frees its tree recursively, which a deeply nested page could overflow. Its memory therefore
// comes from this arena, released in one piece, and gumbo_destroy_output is never called.
class Arena
{
  public:
    // Static because Gumbo takes plain function pointers; `self` is the userdata pointer set in
    // sanitize_once.
    static void* allocate(void* self, std::size_t size) { return static_cast<Arena*>(self)->take(size); }
    // Does nothing: memory that Gumbo gives back stays in its block until the arena is destroyed.
    static void release(void*, void*) {}

  private:
    static constexpr std::size_t BlockSize = 64 * 1024;

    void* take(std::size_t size)
    {
        // Rounds up to a multiple of 16 so that the next slice starts aligned as well: 20 becomes
        // 32, and 32 stays 32.
        size = (size + 15) & ~std::size_t{15};
        // Requests above 16 KiB get a block of their own and leave the current one as it is, so
        // its remaining space stays usable.
        if (size > BlockSize / 4)
        {
            auto& block = blocks_.emplace_back(std::make_unique<std::byte[]>(size));
            return block.get();
        }
        // Also taken by the first small request, as left_ starts at 0. The tail of the previous
        // block is given up, which wastes less than 16 KiB.
        if (size > left_)
        {
            current_ = blocks_.emplace_back(std::make_unique<std::byte[]>(BlockSize)).get();
            left_ = BlockSize;
        }
        void* result = current_;
        current_ += size;
        left_ -= size;
        return result;
    }

    // Growing this vector moves only the owning pointers, not the blocks, so addresses already
    // handed to Gumbo stay valid.
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* current_ = nullptr;
    std::size_t left_ = 0;
};

// The parser has decoded entities, so they must be encoded again on output. In text "a<b" becomes
// "a&lt;b"; in an attribute, which is written between double quotes, the quote is escaped and the
// angle brackets stay.
void append_escaped(std::string& out, std::string_view text, bool attribute)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char const c = text[i];
        if (c == '&')
        {
            out += "&amp;";
        }
        else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0')
        {
            out += "&nbsp;";
            // Skips the second byte of the no-break space, which would be broken UTF-8 on its own.
            ++i;
        }
        else if (attribute && c == '"')
        {
            out += "&quot;";
        }
        else if (!attribute && c == '<')
        {
            out += "&lt;";
        }
        else if (!attribute && c == '>')
        {
            out += "&gt;";
        }
        else
        {
            out += c;
        }
    }
}

enum class Mode : unsigned char
{
    Transcript, // the transcript configuration
    TextOnly,   // no tags at all; text kept
};

// One level of the walk in sanitize_once. An explicit stack replaces recursion, so a deep tree
// uses heap memory and not the call stack.
struct Frame
{
    GumboVector const* children;
    unsigned next = 0;
    // Null for the root and for unwrapped elements, which write no end tag and do not count
    // towards the depth.
    char const* emitted_name = nullptr; // the end tag to write when the frame closes
};

// Writes the attributes that pass, with the value the filter returns, which may differ from the
// source. `name` has to be the lower-case tag name, because the filter compares it exactly.
void append_attributes(std::string& out, GumboElement const& element, std::string_view name)
{
    for (unsigned i = 0; i < element.attributes.length; ++i)
    {
        auto const* attribute = static_cast<GumboAttribute const*>(element.attributes.data[i]);
        // Attributes in a foreign namespace, such as xlink ones, are dropped without looking at
        // their name.
        if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE)
        {
            continue;
        }
        std::string_view const attribute_name = attribute->name;
        auto value = transcript_attribute_filter(name, attribute_name, attribute->value);
        // A link has to pass twice: the filter checks its characters and length, allowed_url its
        // scheme.
        if (!value || (attribute_name == "href" && !allowed_url(*value)))
        {
            continue;
        }
        out += ' ';
        out += attribute_name;
        out += "=\"";
        append_escaped(out, *value, true);
        out += '"';
    }
}

// The HTML parser checks its stack of open elements for every tag, so a page that opens elements without
// closing them costs time quadratic in its depth. Before parsing, tags that would open elements beyond
// PreParseDepthLimit are taken out (their text stays; the output unwraps far earlier anyway). Elements
// that close themselves or their siblings implicitly are not counted, so ordinary markup never gets here.
constexpr std::size_t PreParseDepthLimit = 4 * MaxHtmlNestingDepth;

[[nodiscard]] bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii::is_digit(c) || c == '-' || c == ':' ||
           c == '_';
}

// Names not listed count as nesting, so unknown and custom elements are limited too.
[[nodiscard]] bool opens_nesting(std::string_view name)
{
    return !one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
                          "source", "track", "wbr", "keygen", "p", "li", "dd", "dt", "tr", "td", "th", "option",
                          "optgroup", "rb", "rt", "rp", "tbody", "thead", "tfoot", "colgroup", "caption"});
}

// Elements in whose content the scan below must not look for tags.
[[nodiscard]] bool is_raw_text_element(std::string_view name)
{
    return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

// Scans the source once without building a tree. `open` holds the kept elements that are still
// open, and `stripped` counts by name the start tags taken out whose end tags have yet to come.
// Input that needs no change is returned as a plain copy.
[[nodiscard]] std::string bound_nesting(std::string_view html)
{
    std::string out;
    std::vector<std::string> open;
    std::map<std::string, std::size_t, std::less<>> stripped;
    bool changed = false;
    std::size_t copied = 0; // html[copied, i) is still to be copied
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos)
    {
        if (html.substr(i).starts_with("<!--"))
        {
            // Tags inside a comment do not count; an unterminated comment ends the scan.
            auto const end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        bool const closing = i + 1 < html.size() && html[i + 1] == '/';
        std::size_t name_start = i + (closing ? 2 : 1);
        std::size_t name_end = name_start;
        while (name_end < html.size() && is_name_char(html[name_end]))
        {
            ++name_end;
        }
        auto const letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        // A "<" with no tag name after it, as in "a < b" or "<3", is text.
        if (name_end == name_start || !letter(html[name_start]))
        {
            ++i;
            continue;
        }
        std::size_t end = name_end;
        while (end < html.size() && html[end] != '>')
        {
            // A ">" inside a quoted value does not end the tag, as in title="a>b".
            if (html[end] == '"' || html[end] == '\'')
            {
                auto const quote = html.find(html[end], end + 1);
                end = quote == std::string_view::npos ? html.size() : quote;
            }
            ++end;
        }
        // An unfinished tag ends the scan, also when a quote is never closed. The rest is copied
        // unchanged at the end.
        if (end >= html.size())
        {
            break;
        }
        ++end;
        auto const name = ascii::to_lower(html.substr(name_start, name_end - name_start));
        bool strip = false;
        if (closing)
        {
            // Kept elements are matched before stripped ones. With one "div" too many, the last
            // start tag goes; the end tags then close the kept ones first, and the surplus end tag
            // is the one removed.
            auto const found = std::find(open.rbegin(), open.rend(), name);
            if (found != open.rend())
            {
                // Closes the element and whatever was opened inside it: with div, b, i open,
                // "</b>" leaves only div. The reverse iterator needs the extra step because base()
                // points one past its element.
                open.erase(std::next(found).base(), open.end());
            }
            else if (auto const s = stripped.find(name); s != stripped.end() && s->second > 0)
            {
                --s->second;
                strip = true;
            }
        }
        else if (is_raw_text_element(name))
        {
            // Their content is text, not markup: skip it as the parser will.
            auto close = html.find("</", end);
            while (close != std::string_view::npos &&
                   ascii::to_lower(html.substr(close + 2, name.size())) != name)
            {
                close = html.find("</", close + 2);
            }
            // Stops at the end tag, not after it. The next round reads it as a closing tag and
            // leaves it in place, since these names enter neither `open` nor `stripped`.
            end = close == std::string_view::npos ? html.size() : close;
        }
        else if (name == "plaintext")
        {
            // All that follows this tag is text for the parser, so no more nesting can open.
            break;
        }
        else if (opens_nesting(name))
        {
            if (open.size() >= PreParseDepthLimit)
            {
                ++stripped[name];
                strip = true;
            }
            else
            {
                open.push_back(name);
            }
        }
        if (strip)
        {
            // Copies up to the tag and resumes after it, so only the tag is lost and not the text
            // around it.
            out.append(html.substr(copied, i - copied));
            copied = end;
            changed = true;
        }
        i = end;
    }
    if (!changed)
    {
        return std::string(html);
    }
    out.append(html.substr(copied));
    return out;
}

// One pass from source to new markup. The result may still change when parsed again, which is why
// sanitize_transcript_html repeats it. Empty input and a failed parse both give an empty string.
[[nodiscard]] std::string sanitize_once(std::string_view html, Mode mode)
{
    std::string const bounded = bound_nesting(html);
    // From here on the view refers to `bounded`, which has to live as long as the parse tree,
    // because Gumbo nodes point into their source.
    html = bounded;
    // Owns the whole tree, so it must outlive each use of `output`.
    Arena arena;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::release;
    options.userdata = &arena;
    // Parse errors are not collected, as nothing reads them.
    options.max_errors = 0;
    // Parses the text as the content of a div, not as a whole page.
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput const* output = gumbo_parse_with_options(&options, html.data(), html.size());
    if (output == nullptr || output->root == nullptr || output->root->type != GUMBO_NODE_ELEMENT)
    {
        return {};
    }

    std::string out;
    out.reserve(html.size());
    bool after_pre_start = false; // the parser drops one newline right after <pre>; keep it round-tripping
    std::size_t depth = 0;
    std::vector<Frame> stack;
    // Starts with the children of the root, so the element the parser puts around a fragment is
    // never written.
    stack.push_back(Frame{&output->root->v.element.children});
    while (!stack.empty())
    {
        // This reference dies when a frame is pushed. The child index is therefore advanced before
        // the switch, and `frame` is not used after a push.
        Frame& frame = stack.back();
        if (frame.next >= frame.children->length)
        {
            if (frame.emitted_name != nullptr)
            {
                out += "</";
                out += frame.emitted_name;
                out += '>';
                after_pre_start = false;
                // Pairs with the increment for an emitted element; unwrapped ones change neither
                // side.
                --depth;
            }
            stack.pop_back();
            continue;
        }
        auto const* node = static_cast<GumboNode const*>(frame.children->data[frame.next++]);
        switch (node->type)
        {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: {
            std::string_view const text = node->v.text.text;
            if (text.empty())
            {
                break;
            }
            // A newline still in front means the source had two, as the parser dropped the first.
            // "<pre>", two newlines and "x" are thus written with two newlines again, and the next
            // pass sees the same text.
            if (after_pre_start && text.front() == '\n')
            {
                out += '\n';
            }
            after_pre_start = false;
            append_escaped(out, text, false);
            break;
        }
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            GumboElement const& element = node->v.element;
            // The two modes differ in which elements vanish with their content. Such an element
            // gets no frame, so nothing below it is visited.
            bool const clean = mode == Mode::Transcript ? contains_tag(TranscriptCleanContentTags, element.tag)
                                                        : contains_tag(TextOnlyCleanContentTags, element.tag);
            if (clean)
            {
                break;
            }
            // The namespace is checked too, as a foreign element can share its tag with an HTML
            // one.
            bool const allowed = mode == Mode::Transcript && element.tag_namespace == GUMBO_NAMESPACE_HTML &&
                                 contains_tag(AllowedTags, element.tag);
            bool const is_void = element.tag == GUMBO_TAG_BR || element.tag == GUMBO_TAG_HR;
            // br and hr add no nesting, so they are written even at the depth limit.
            if (allowed && (is_void || depth < MaxHtmlNestingDepth))
            {
                // Taken from Gumbo's own table and not from the source, so the name is lower case
                // and the pointer in the frame stays valid.
                char const* name = gumbo_normalized_tagname(element.tag);
                out += '<';
                out += name;
                append_attributes(out, element, name);
                out += '>';
                after_pre_start = element.tag == GUMBO_TAG_PRE;
                if (!is_void)
                {
                    ++depth;
                    stack.push_back(Frame{&element.children, 0, name});
                }
            }
            else
            {
                // Not allowed (or nested too deep): the tag goes, its content stays.
                stack.push_back(Frame{&element.children});
            }
            break;
        }
        default: // comments and anything else
            break;
        }
    }
    return out;
}

} // namespace

// Both CRLF and a lone CR become LF: "a\r\nb\rc" gives "a\nb\nc". Blank text is reported as
// absent; other text keeps its outer whitespace.
std::optional<std::string> normalize_transcript_plain_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\r')
        {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
            {
                ++i;
            }
        }
        else
        {
            out += text[i];
        }
    }
    if (state::is_blank(out))
    {
        return std::nullopt;
    }
    return out;
}

// Both maps are checked, and one unknown marker in either is enough to refuse. A missing marker is
// fine, but an extra value that is not a string is refused.
bool transcript_rich_html_normalization_is_supported(TextMap const& custom_field_values,
                                                     json::Object const& extra_fields)
{
    if (auto const it = custom_field_values.find(TranscriptStorageSchemaKey);
        it != custom_field_values.end() && !is_understood_schema(it->second))
    {
        return false;
    }
    if (auto const it = extra_fields.find(TranscriptStorageSchemaKey); it != extra_fields.end())
    {
        if (!it->second.is_string() || !is_understood_schema(it->second.get_ref<std::string const&>()))
        {
            return false;
        }
    }
    return true;
}

std::string sanitize_transcript_html(std::string_view html)
{
    // Unwrapping a tag can leave a nesting that the parser rebuilds differently (a block inside a "p"
    // that a now-removed scope element protected); repeat until the text is stable.
    std::string current(state::trim(sanitize_once(html, Mode::Transcript)));
    // Most input needs only one extra pass to confirm that nothing changes. The limit keeps the
    // work bounded at nine parses.
    for (int pass = 0; pass < 8; ++pass)
    {
        std::string next(state::trim(sanitize_once(current, Mode::Transcript)));
        if (next == current)
        {
            break;
        }
        current = std::move(next);
    }
    return current;
}

// The result is still escaped: "<b>a &amp; b</b>" gives "a &amp; b", not a bare ampersand.
std::string html_text_content(std::string_view html)
{
    return sanitize_once(html, Mode::TextOnly);
}

bool has_visible_text(std::string_view sanitized_html)
{
    // The text arrives escaped, so a no-break space shows up as "&nbsp;" and has to be removed by
    // name before characters are tested.
    std::string text = html_text_content(sanitized_html);
    for (std::string_view const entity :
         {"&nbsp;", "&#160;", "&#xa0;", "&#xA0;", "&ZeroWidthSpace;", "&#8203;", "&#x200b;", "&#x200B;"})
    {
        // Searches again from the same position, since the erase moved the rest of the text there.
        for (auto pos = text.find(entity); pos != std::string::npos; pos = text.find(entity, pos))
        {
            text.erase(pos, entity.size());
        }
    }
    // Zero-width characters and the byte order mark are not whitespace in Unicode but show nothing
    // either. Empty text counts as invisible; malformed UTF-8 counts as visible.
    bool const invisible = all_code_points(text,
                                           [](UChar32 c)
                                           {
                                               return u_isUWhiteSpace(c) || c == 0x200B || c == 0x200C ||
                                                      c == 0x200D || c == 0xFEFF;
                                           });
    return !invisible;
}

// Works in place. Afterwards each key is found in custom_field_values with sanitized content or in
// neither map. With an unknown schema both maps stay as they are.
void normalize_transcript_rich_html_fields(TextMap& custom_field_values, json::Object& extra_fields)
{
    if (!transcript_rich_html_normalization_is_supported(custom_field_values, extra_fields))
    {
        return;
    }
    for (std::string_view const key : {TranscriptRichHtmlKey, OcrTranscriptRichHtmlKey})
    {
        auto it = custom_field_values.find(key);
        if (it == custom_field_values.end())
        {
            // The extra value is used only when there is no custom one; a blank custom value still
            // wins and is then removed.
            if (auto const extra = extra_fields.find(key); extra != extra_fields.end() && extra->second.is_string())
            {
                it = custom_field_values.emplace(std::string(key), extra->second.get<std::string>()).first;
            }
        }
        if (it != custom_field_values.end())
        {
            auto const trimmed = state::trim(it->second);
            std::string sanitized = trimmed.empty() ? std::string() : sanitize_transcript_html(trimmed);
            // Markup without visible text, such as "<p>&nbsp;</p>", is removed like an empty
            // value.
            if (sanitized.empty() || !has_visible_text(sanitized))
            {
                custom_field_values.erase(it);
            }
            else
            {
                it->second = std::move(sanitized);
            }
        }
        // Removed whatever its type, so an old copy cannot come back once the custom value is
        // gone.
        if (auto const extra = extra_fields.find(key); extra != extra_fields.end())
        {
            extra_fields.erase(extra);
        }
    }
}

// Accepts a hex colour, a word made only of letters, or an rgb or hsl function. Outer whitespace
// is ignored here, so callers trim before they store the value.
bool safe_css_color(std::string_view value)
{
    auto const trimmed = state::trim(value);
    if (trimmed.empty() || trimmed.size() > 80)
    {
        return false;
    }
    auto const lower = ascii::to_lower(trimmed);
    if (lower == "currentcolor" || lower == "transparent")
    {
        return true;
    }
    if (lower.front() == '#')
    {
        // The lengths include the "#": 3 or 4 digits in the short form, 6 or 8 in the long one.
        if (lower.size() != 4 && lower.size() != 5 && lower.size() != 7 && lower.size() != 9)
        {
            return false;
        }
        for (std::size_t i = 1; i < lower.size(); ++i)
        {
            if (ascii::hex_value(lower[i]) < 0)
            {
                return false;
            }
        }
        return true;
    }
    auto const is_letter = [](char c) { return c >= 'a' && c <= 'z'; };
    bool letters_only = true;
    for (char const c : lower)
    {
        letters_only = letters_only && is_letter(c);
    }
    // Names are not looked up, so an unknown word passes too; a browser ignores it.
    if (letters_only)
    {
        return true;
    }
    std::string_view const view = lower;
    if (view.size() < 4 ||
        !(view.starts_with("rgb(") || view.starts_with("rgba(") || view.starts_with("hsl(") ||
          view.starts_with("hsla(")) ||
        !view.ends_with(')'))
    {
        return false;
    }
    for (char const c : view)
    {
        // Arguments are checked by character only, not by count or range. "rgb(1 2 3 / 50%)"
        // passes; a quote, semicolon or colon is refused.
        if (!(ascii::is_digit(c) || is_letter(c) || std::string_view(" %()+,-./").find(c) != std::string_view::npos))
        {
            return false;
        }
    }
    return true;
}

// Letters of any script pass, so localized font names work, while parentheses, colons, semicolons
// and backslashes do not. The limit is in bytes: names in a script with three bytes per character
// reach it after 53 characters.
bool safe_font_family(std::string_view value)
{
    auto const trimmed = state::trim(value);
    if (trimmed.empty() || trimmed.size() > 160)
    {
        return false;
    }
    return all_code_points(trimmed,
                           [](UChar32 c)
                           {
                               return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || is_unicode_numeric(c) ||
                                      u_isUWhiteSpace(c) || c == '"' || c == '\'' || c == ',' || c == '-' ||
                                      c == '.' || c == '_';
                           });
}

// Only trims. The value must have passed safe_font_family or safe_css_color first.
std::string sanitize_font_attribute(std::string_view value)
{
    return std::string(state::trim(value));
}

// Rebuilds the list from the declarations that pass; one bad entry does not cost the others.
// "color: red; position: fixed; FONT-WEIGHT:bold" gives "color: red; font-weight: bold".
std::optional<std::string> sanitize_style_attribute(std::string_view value)
{
    std::string out;
    std::size_t start = 0;
    while (start <= value.size())
    {
        auto end = value.find(';', start);
        if (end == std::string_view::npos)
        {
            end = value.size();
        }
        auto const piece = value.substr(start, end - start);
        start = end + 1;
        // Only the first colon separates, so a later one belongs to the value and is judged with
        // it.
        auto const colon = piece.find(':');
        if (colon == std::string_view::npos)
        {
            continue;
        }
        auto const property = ascii::to_lower(state::trim(piece.substr(0, colon)));
        auto const declared = state::trim(piece.substr(colon + 1));
        if (declared.empty() || declared.size() > 200)
        {
            continue;
        }
        // Lower-cased for the search only; the output keeps the case of the value, as in font
        // names.
        auto const lower = ascii::to_lower(declared);
        bool forbidden = false;
        for (auto const fragment : ForbiddenCssFragments)
        {
            forbidden = forbidden || lower.find(fragment) != std::string::npos;
        }
        if (forbidden || !safe_css_declaration(property, declared))
        {
            continue;
        }
        if (!out.empty())
        {
            out += "; ";
        }
        out += property;
        out += ": ";
        out += declared;
    }
    // Absent and not empty, so that append_attributes writes no empty style attribute.
    if (out.empty())
    {
        return std::nullopt;
    }
    return out;
}

// Returns the value to write, or nothing when the attribute must go. Names are compared exactly
// and have to be lower case. Style is allowed on each element, the rest only on font or a.
std::optional<std::string>
transcript_attribute_filter(std::string_view element, std::string_view attribute, std::string_view value)
{
    if (attribute == "style")
    {
        return sanitize_style_attribute(value);
    }
    if (element == "font" && attribute == "face")
    {
        return safe_font_family(value) ? std::optional(sanitize_font_attribute(value)) : std::nullopt;
    }
    if (element == "font" && attribute == "color")
    {
        return safe_css_color(value) ? std::optional(sanitize_font_attribute(value)) : std::nullopt;
    }
    if (element == "font" && attribute == "size")
    {
        auto const trimmed = state::trim(value);
        auto digits = trimmed;
        while (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        {
            digits.remove_prefix(1);
        }
        auto const size = parse_digits(digits, 255);
        // The sign is skipped for the range check but kept in the result: "+2" stays "+2", while
        // "0" and "8" are dropped.
        return size && *size >= 1 && *size <= 7 ? std::optional(std::string(trimmed)) : std::nullopt;
    }
    if (element == "a" && attribute == "href")
    {
        auto const trimmed = state::trim(value);
        if (trimmed.empty() || trimmed.size() > 4096)
        {
            return std::nullopt;
        }
        // URL parsers drop tabs and line breaks, so "java", a tab and "script:" would act as one
        // scheme while url_scheme takes it for a relative reference.
        bool const has_control = !all_code_points(trimmed,
                                                  [](UChar32 c)
                                                  { return !(c < 0x20 || (c >= 0x7F && c <= 0x9F)); });
        // Bytes that are not UTF-8 make all_code_points fail too; such a link is removed as well.
        auto const lower = ascii::to_lower(trimmed);
        // These schemes are refused here as well, so the filter does not depend on a later
        // allowed_url for them.
        if (has_control || lower.starts_with("javascript:") || lower.starts_with("vbscript:") ||
            lower.starts_with("data:"))
        {
            return std::nullopt;
        }
        // The link goes back as it came; trimming served only the checks.
        return std::string(value);
    }
    return std::nullopt;
}

} // namespace rich_text
