/*
 * Turns an HTML transcript into Markdown and keeps the result only when its visible characters
 * agree with a plain-text fallback. The input is scanned into a tree, the tree is rendered from
 * the leaves up, and line ends and blank lines are then tidied. The final comparison ignores white
 * space on both sides, and Markdown marks and link targets in the rendering, so a conversion that
 * loses or adds readable text gives way to the fallback. Entities are decoded while the tree is
 * built, after tags and attribute values have been cut out, so a decoded character is not taken
 * for HTML syntax.
 */
#include "repository/legacy_transcript_html.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <unicode/utf8.h>

#include "base/ascii.hpp"
#include "state/text.hpp"

namespace legacy_transcript_html
{

namespace
{

constexpr std::size_t Root = 0;

// A text node uses only `text`; an element uses the other fields and keeps its text in child
// nodes.
struct Node
{
    bool is_text = false;
    std::string text; // a text node's text, already decoded
    std::string name; // an element's lower-case name
    // The transparent comparator lets render_element look up "href" without building a
    // std::string.
    std::map<std::string, std::string, std::less<>> attributes;
    std::vector<std::size_t> children; // indices into the tree
};

// The whole tree in one vector: node 0 is the "#document" root.
struct Tree
{
    // Nodes are referred to by index because growing this vector may move them, which would leave
    // pointers or references dangling.
    std::vector<Node> nodes;
    std::vector<std::size_t> open{Root}; // the open-element stack; the root is never popped

    Tree() { nodes.push_back(Node{false, {}, "#document", {}, {}}); }

    // Stores the node without linking it to a parent; it stays out of the rendering until
    // push_node is called with the returned index.
    std::size_t add(Node node)
    {
        nodes.push_back(std::move(node));
        return nodes.size() - 1;
    }

    void push_node(std::size_t index) { nodes[open.back()].children.push_back(index); }

    // Links an element to its parent at the moment it closes. The index must leave the stack
    // first, because push_node takes whatever is then on top as the parent; in the other order the
    // element would become its own child.
    void pop()
    {
        auto const top = open.back();
        open.pop_back();
        push_node(top);
    }

    // Pops down to and including the topmost open element named `name`; nothing when none is open.
    void close_if_open(std::string_view name)
    {
        // The test compares before decrementing, so i runs from the top of the stack down to 1 and
        // the root at 0 is not considered. With the root, a "p" and a "b" open, closing "p" pops
        // "b" first, making it a child of "p", and then "p" itself.
        for (std::size_t i = open.size(); i-- > 1;)
        {
            if (nodes[open[i]].name == name)
            {
                while (open.size() > i)
                {
                    pop();
                }
                return;
            }
        }
    }

    // Text goes straight under the innermost open element and is not put on the open stack. Empty
    // text, as between two adjacent tags, creates no node.
    void add_text(std::string text)
    {
        if (!text.empty())
        {
            push_node(add(Node{true, std::move(text), {}, {}, {}}));
        }
    }
};

[[nodiscard]] bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii::is_digit(c) || c == '-' || c == ':' ||
           c == '_';
}

[[nodiscard]] bool one_of(std::string_view value, std::initializer_list<std::string_view> list)
{
    for (auto const item : list)
    {
        if (value == item)
        {
            return true;
        }
    }
    return false;
}

// Accepts exactly h1 to h6, which is what lets render_element read the level from the second
// character.
[[nodiscard]] bool is_heading(std::string_view name)
{
    return one_of(name, {"h1", "h2", "h3", "h4", "h5", "h6"});
}

// Elements that have no content and no end tag. build_tree must not leave them open, or the text
// that follows would become their children.
[[nodiscard]] bool is_void(std::string_view name)
{
    return one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
                         "source", "track", "wbr"});
}

// The macro does no checking, so the caller must pass a valid, non-surrogate code point. Values up
// to 0x10FFFF need at most four bytes, the size of the buffer.
void append_code_point(std::string& out, UChar32 c)
{
    char buffer[4];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);
    out.append(buffer, static_cast<std::size_t>(length));
}

// Finds "</name" (name in ASCII lower case) from `from`, comparing without regard to ASCII case.
[[nodiscard]] std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name)
{
    for (auto pos = html.find("</", from); pos != std::string_view::npos; pos = html.find("</", pos + 2))
    {
        // substr shortens itself at the end of the input, so a cut-off end tag compares unequal
        // instead of reading past the end.
        if (ascii::to_lower(html.substr(pos + 2, name.size())) == name)
        {
            return pos;
        }
    }
    return std::string_view::npos;
}

[[nodiscard]] std::size_t skip_white_space(std::string_view text, std::size_t i)
{
    while (i < text.size())
    {
        auto const length = state::white_space_length_at(text, i);
        if (length == 0)
        {
            break;
        }
        i += length;
    }
    return i;
}

// Reads name and value pairs from the part of a tag after its name. A name without "=" gets an
// empty value, and bytes that cannot start a name are skipped one at a time, so the loop always
// moves forward.
void read_attributes(std::string_view text, Node& element)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        if (auto const ws = state::white_space_length_at(text, i); ws > 0)
        {
            i += ws;
            continue;
        }
        if (text[i] == '/' || !is_name_char(text[i]))
        {
            ++i;
            continue;
        }
        std::size_t const start = i;
        while (i < text.size() && is_name_char(text[i]))
        {
            ++i;
        }
        auto name = ascii::to_lower(text.substr(start, i - start));
        std::string value;
        std::size_t j = skip_white_space(text, i);
        if (j < text.size() && text[j] == '=')
        {
            j = skip_white_space(text, j + 1);
            if (j < text.size() && (text[j] == '"' || text[j] == '\''))
            {
                // The closing quote must be the same character as the opening one, so the other
                // kind may appear inside the value. If it is missing, the value takes the rest of
                // the tag.
                auto const close = text.find(text[j], j + 1);
                auto const end = close == std::string_view::npos ? text.size() : close;
                // Decoding comes after the closing quote is found, so a quotation mark written as
                // an entity does not end the value.
                value = decode_html_entities(text.substr(j + 1, end - j - 1));
                i = close == std::string_view::npos ? text.size() : close + 1;
            }
            else
            {
                std::size_t end = j;
                while (end < text.size() && text[end] != '/' && state::white_space_length_at(text, end) == 0)
                {
                    ++end;
                }
                value = decode_html_entities(text.substr(j, end - j));
                i = end;
            }
        }
        // When a name is repeated, the last value wins.
        element.attributes[std::move(name)] = std::move(value);
    }
}

// Scans from one "<" to the next, adding the text between them and then handling the tag, with
// `pos` moved past what was used. Elements are linked to their parents only as they close, so the
// open stack has to be emptied before the tree is returned.
[[nodiscard]] Tree build_tree(std::string_view html)
{
    Tree tree;
    std::size_t pos = 0;
    while (pos < html.size())
    {
        auto const lt = html.find('<', pos);
        if (lt == std::string_view::npos)
        {
            tree.add_text(decode_html_entities(html.substr(pos)));
            break;
        }
        tree.add_text(decode_html_entities(html.substr(pos, lt - pos)));
        if (html.substr(lt).starts_with("<!--"))
        {
            // The search starts after the four characters of the opening mark. A comment that is
            // never closed swallows the rest of the input.
            auto const end = html.find("-->", lt + 4);
            pos = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        auto const gt = html.find('>', lt + 1);
        if (gt == std::string_view::npos)
        {
            // With no ">" left, the "<" is ordinary text. Only that one character is consumed, so
            // what follows is still scanned: "a < b" becomes the pieces "a ", "<" and " b".
            tree.add_text("<");
            pos = lt + 1;
            continue;
        }
        pos = gt + 1;
        auto const tag_text = state::trim(html.substr(lt + 1, gt - lt - 1));
        if (tag_text.empty() || tag_text.front() == '!' || tag_text.front() == '?')
        {
            continue;
        }
        if (tag_text.front() == '/')
        {
            auto const name = tag_name(tag_text.substr(1));
            if (!name.empty())
            {
                // An end tag that matches no open element is ignored.
                tree.close_if_open(name);
            }
            continue;
        }
        bool const self_closing = tag_text.back() == '/';
        auto const name = tag_name(tag_text);
        if (name.empty())
        {
            // The brackets do not enclose a tag name, as in "<= b>", so they are put back as text
            // around their trimmed content.
            tree.add_text("<");
            tree.add_text(decode_html_entities(tag_text));
            tree.add_text(">");
            continue;
        }
        if (name == "li")
        {
            // A list item's end tag may be left out, so a new item ends the one before it and the
            // two become siblings.
            tree.close_if_open("li");
        }
        if (one_of(name, {"p", "div", "nav", "pre", "main", "aside", "table", "footer", "header", "address",
                          "article", "section", "blockquote", "hr", "ol", "ul"}) ||
            is_heading(name))
        {
            // These elements cannot sit inside a paragraph, so they end an open one, together with
            // anything still open within it.
            tree.close_if_open("p");
        }
        if (is_heading(name))
        {
            for (std::string_view const h : {"h1", "h2", "h3", "h4", "h5", "h6"})
            {
                tree.close_if_open(h);
            }
        }
        if (name == "head" || name == "style" || name == "script")
        {
            // The content is skipped as raw text, because a "<" in a script or style is not
            // markup. Without an end tag, the rest of the input is dropped.
            auto const end_tag = find_end_tag(html, pos, name);
            auto const close = end_tag == std::string_view::npos ? end_tag : html.find('>', end_tag);
            pos = close == std::string_view::npos ? html.size() : close + 1;
            continue;
        }
        Node element;
        element.name = name;
        auto const name_start = skip_white_space(tag_text, 0);
        // The offset is valid because tag_name skips the same leading white space and lower-casing
        // ASCII keeps the length. Attributes therefore start right after the name as it was
        // written.
        read_attributes(tag_text.substr(name_start + name.size()), element);
        auto const index = tree.add(std::move(element));
        if (self_closing || is_void(name))
        {
            tree.push_node(index);
        }
        else
        {
            tree.open.push_back(index);
        }
    }
    // Elements still open at the end of the input have no parent link yet, so leaving them on the
    // stack would lose them and their text.
    while (tree.open.size() > 1)
    {
        tree.pop();
    }
    return tree;
}

// Decodes UTF-8 instead of testing bytes, since the bytes 0x80 to 0x9F also occur inside ordinary
// multi-byte characters. U8_NEXT gives a negative value for an ill-formed sequence, which is not
// counted as a control character. The length must fit in 32 bits.
[[nodiscard]] bool has_control_character(std::string_view text)
{
    auto const* s = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;)
    {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if ((c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F))
        {
            return true;
        }
    }
    return false;
}

// Wraps the finished rendering of an element's children in the Markdown for its name; unknown
// names pass the content through. Block forms add newlines generously, because tidy_lines later
// reduces runs of blank lines to one.
[[nodiscard]] std::string render_element(Node const& element, std::string content)
{
    auto const& name = element.name;
    if (name == "br")
    {
        return "\n";
    }
    if (name == "hr")
    {
        return "\n---\n";
    }
    if (name == "head" || name == "style" || name == "script")
    {
        return {};
    }
    std::string const trimmed(state::trim(content));
    if (name == "li")
    {
        return "- " + trimmed + "\n";
    }
    if (is_heading(name))
    {
        // The digit in the name gives the number of marks: for "h3", '3' - '0' is 3, so the line
        // starts with "###".
        return "\n" + std::string(static_cast<std::size_t>(name[1] - '0'), '#') + " " + trimmed + "\n\n";
    }
    if (name == "code")
    {
        // Inline backticks suit a single line only, so content holding a newline becomes a fenced
        // block.
        if (content.find('\n') != std::string::npos)
        {
            return "\n```\n" + trimmed + "\n```\n";
        }
        return trimmed.empty() ? content : "`" + trimmed + "`";
    }
    if (one_of(name, {"p", "div", "section", "article", "ul", "ol"}))
    {
        return trimmed.empty() ? std::string("\n\n\n") : "\n" + trimmed + "\n\n";
    }
    // From here on, empty content gets no marks, since a pair of marks around nothing would show
    // up as stray characters. The content is returned untrimmed to keep the space between
    // neighbouring words.
    if (trimmed.empty())
    {
        return content;
    }
    if (name == "a")
    {
        if (auto const href = element.attributes.find("href"); href != element.attributes.end())
        {
            auto const target = state::trim(href->second);
            // The target was entity-decoded, so it may hold a newline or another control character
            // that would break the link syntax. In that case, or when it is empty, only the link
            // text is kept.
            if (!target.empty() && !has_control_character(target))
            {
                return "[" + trimmed + "](" + std::string(target) + ")";
            }
        }
        return content;
    }
    if (name == "b" || name == "strong")
    {
        // Emphasis marks must touch the text to work in Markdown, so the trimmed form is used here
        // and in the next two cases.
        return "**" + trimmed + "**";
    }
    if (name == "i" || name == "em")
    {
        return "*" + trimmed + "*";
    }
    if (name == "s" || name == "del" || name == "strike")
    {
        return "~~" + trimmed + "~~";
    }
    if (name == "blockquote")
    {
        std::string out = "\n";
        std::size_t start = 0;
        // Prefixes every line, including empty ones, so the quote stays in one piece: "a", an
        // empty line and "b" become three lines that each start with ">".
        while (true)
        {
            auto const end = trimmed.find('\n', start);
            out += "> ";
            out += trimmed.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (end == std::string::npos)
            {
                break;
            }
            out += '\n';
            start = end + 1;
        }
        return out + "\n\n";
    }
    return content;
}

// Post-order rendering with an explicit stack: each frame gathers its children's renderings.
[[nodiscard]] std::string render_children_of_root(Tree const& tree)
{
    struct Frame
    {
        std::size_t node;
        std::size_t next = 0;
        std::string content;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{Root});
    while (true)
    {
        Frame& frame = stack.back();
        Node const& node = tree.nodes[frame.node];
        if (frame.next < node.children.size())
        {
            // The child counter advances before the child is visited, so the frame resumes at the
            // next child when it is on top again.
            Node const& child = tree.nodes[node.children[frame.next++]];
            if (child.is_text)
            {
                frame.content += child.text;
            }
            else
            {
                // Pushing may move the stack's storage and invalidate `frame`, so nothing may use
                // that reference before the loop fetches it again.
                stack.push_back(Frame{node.children[frame.next - 1]});
            }
            continue;
        }
        // Only the root's frame is left, and its content is the result; the root itself gets no
        // rendering.
        if (stack.size() == 1)
        {
            return std::move(frame.content);
        }
        // The rendering must be made before pop_back, which destroys the frame that holds the
        // content.
        std::string rendered = render_element(node, std::move(frame.content));
        stack.pop_back();
        stack.back().content += rendered;
    }
}

// Turns CR and CRLF into LF, strips trailing spaces and tabs from lines and keeps at most one
// blank line in a row. For example, "A", three blank lines and "B" become "A", one blank line and
// "B".
[[nodiscard]] std::string tidy_lines(std::string text)
{
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\r')
        {
            unified += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
            {
                ++i;
            }
        }
        else
        {
            unified += text[i];
        }
    }
    // These views point into `unified`, which must stay unchanged until the lines are joined.
    std::vector<std::string_view> lines;
    std::string_view rest = unified;
    while (true)
    {
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        {
            line.remove_suffix(1);
        }
        bool const blank = state::is_blank(line);
        bool const previous_blank = !lines.empty() && state::is_blank(lines.back());
        // A blank line is kept only after a line with content, which also removes blank lines at
        // the start.
        if (!(blank && (lines.empty() || previous_blank)))
        {
            lines.push_back(line);
        }
        if (end == std::string_view::npos)
        {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    while (!lines.empty() && state::is_blank(lines.back()))
    {
        lines.pop_back();
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        if (i > 0)
        {
            out += '\n';
        }
        out += lines[i];
    }
    return std::string(state::trim(out));
}

[[nodiscard]] std::string without_white_space(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();)
    {
        if (auto const ws = state::white_space_length_at(text, i); ws > 0)
        {
            i += ws;
            continue;
        }
        out += text[i++];
    }
    return out;
}

void append_visible(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        if (auto const ws = state::white_space_length_at(text, i); ws > 0)
        {
            i += ws;
            continue;
        }
        char const c = text[i++];
        // The string is a set of single characters, covering the marks that render_element writes.
        // The parentheses of links are missing from it because visible_markdown_text removes them
        // along with the target.
        if (std::string_view("#*->[]_`~").find(c) == std::string_view::npos)
        {
            out += c;
        }
    }
}

// "[text](target)" starting at `open` ("[" at that position): the positions of "]" and of the closing
// ")", or nothing when the shape does not follow.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> bracket_link(std::string_view text,
                                                                              std::size_t open)
{
    // Takes the first "]" and then the first ")", without matching nested pairs. For "[ab](cd)"
    // with `open` at 0, the result is 3 and 7.
    auto const close = text.find(']', open + 1);
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '(')
    {
        return std::nullopt;
    }
    auto const paren = text.find(')', close + 2);
    if (paren == std::string_view::npos)
    {
        return std::nullopt;
    }
    return std::pair{close, paren};
}

// Reduces Markdown to what a reader would see, without white space: image syntax vanishes
// entirely, links keep their text, and marks are dropped. "**Hi** [there](u)" becomes "Hithere".
[[nodiscard]] std::string visible_markdown_text(std::string_view markdown)
{
    std::string out;
    std::size_t i = 0;
    while (i < markdown.size())
    {
        if (markdown[i] == '!' && i + 1 < markdown.size() && markdown[i + 1] == '[')
        {
            if (auto const link = bracket_link(markdown, i + 1))
            {
                i = link->second + 1;
                continue;
            }
        }
        if (markdown[i] == '[')
        {
            if (auto const link = bracket_link(markdown, i))
            {
                append_visible(out, markdown.substr(i + 1, link->first - i - 1));
                i = link->second + 1;
                continue;
            }
        }
        auto const ws = state::white_space_length_at(markdown, i);
        auto const length = ws > 0 ? ws : 1;
        // A white-space character is passed on with its full byte length, so that append_visible
        // can recognise one that takes several bytes.
        append_visible(out, markdown.substr(i, length));
        i += length;
    }
    return out;
}

// Returns nothing for a missing or malformed number, a value above 0x10FFFF or a surrogate, and
// the caller then leaves the reference as written. Zero is accepted.
[[nodiscard]] std::optional<UChar32> numeric_reference(std::string_view name)
{
    // `name` is lower-cased and starts with "#".
    int base = 10;
    name.remove_prefix(1);
    if (!name.empty() && name.front() == 'x')
    {
        base = 16;
        name.remove_prefix(1);
    }
    if (!name.empty() && name.front() == '+')
    {
        name.remove_prefix(1);
    }
    if (name.empty())
    {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char const c : name)
    {
        int const digit = base == 16 ? ascii::hex_value(c) : (ascii::is_digit(c) ? c - '0' : -1);
        if (digit < 0)
        {
            return std::nullopt;
        }
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        // Checking after each digit keeps `value` small enough that the next multiplication cannot
        // overflow, however many digits follow.
        if (value > 0x10FFFF)
        {
            return std::nullopt;
        }
    }
    if (value >= 0xD800 && value <= 0xDFFF)
    {
        return std::nullopt;
    }
    return static_cast<UChar32>(value);
}

} // namespace

// Replaces numeric references and the names listed below, ignoring ASCII case; others are copied
// unchanged. The output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
std::string decode_html_entities(std::string_view text)
{
    static constexpr std::pair<std::string_view, UChar32> Named[] = {
        {"lt", 0x3C},      {"gt", 0x3E},      {"amp", 0x26},     {"quot", 0x22},   {"apos", 0x27},
        {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"ndash", 0x2013}, {"mdash", 0x2014},
        {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"hellip", 0x2026},
    };
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size())
    {
        auto const amp = text.find('&', pos);
        if (amp == std::string_view::npos)
        {
            break;
        }
        auto const semicolon = text.find(';', amp + 1);
        // A reference must end in a semicolon. Without one ahead, nothing more can be decoded, and
        // the final append copies the remainder.
        if (semicolon == std::string_view::npos)
        {
            break;
        }
        out.append(text.substr(pos, amp - pos));
        auto const name = ascii::to_lower(text.substr(amp + 1, semicolon - amp - 1));
        std::optional<UChar32> decoded;
        if (name.starts_with('#'))
        {
            decoded = numeric_reference(name);
        }
        else
        {
            for (auto const& [entity, code_point] : Named)
            {
                if (name == entity)
                {
                    decoded = code_point;
                }
            }
        }
        if (decoded)
        {
            append_code_point(out, *decoded);
        }
        else
        {
            out.append(text.substr(amp, semicolon - amp + 1));
        }
        pos = semicolon + 1;
    }
    out.append(text.substr(pos));
    return out;
}

// Returns the lower-cased name after any leading white space, or an empty string when no name
// character comes first, which build_tree uses to tell tags from plain text.
std::string tag_name(std::string_view text)
{
    auto const start = skip_white_space(text, 0);
    auto end = start;
    while (end < text.size() && is_name_char(text[end]))
    {
        ++end;
    }
    return ascii::to_lower(text.substr(start, end - start));
}

std::string render_markdown(std::string_view html)
{
    return tidy_lines(render_children_of_root(build_tree(html)));
}

std::string legacy_transcript_html_to_markdown(std::string_view html, std::string_view fallback)
{
    if (state::is_blank(html))
    {
        return std::string(fallback);
    }
    auto markdown = render_markdown(html);
    // Markup without any text, such as an empty paragraph, ends up here.
    if (markdown.empty())
    {
        return std::string(fallback);
    }
    auto const expected = without_white_space(fallback);
    // A blank fallback offers nothing to compare with, so the rendering is accepted as it is.
    // Otherwise the characters must match exactly: "**Hi** you" and the fallback "Hi you" both
    // reduce to "Hiyou", so the Markdown is returned.
    if (expected.empty() || visible_markdown_text(markdown) == expected)
    {
        return markdown;
    }
    return std::string(fallback);
}

} // namespace legacy_transcript_html
