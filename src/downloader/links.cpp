/*
 * Pulls web links out of pasted text, compares and replaces them, and answers questions about them
 * from the application state. Extraction cuts a run of URL characters and passes it through the
 * same cleaning that canonicalisation starts with, so a link compares the same whether it was
 * pasted with its punctuation or not. The duplicate check rests on that canonical comparison,
 * while bulk replacement runs its own matcher over the raw bytes. Nothing is kept between calls:
 * the state is read through const references, and only the task normalisation at the end changes
 * what it is given.
 */
#include "downloader/links.hpp"
#include "downloader/platform.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "downloader/platform.hpp"
#include "state/app_state.hpp"
#include "state/task_record.hpp"
#include "state/text.hpp"

namespace downloader::links
{

namespace
{

// One decoding step. `length` is at least 1 even for an invalid byte, so a loop that advances by
// it always ends.
struct Decoded
{
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// One character at `i`; a byte that does not start a valid sequence is a character of its own.
[[nodiscard]] Decoded decode_at(std::string_view text, std::size_t i)
{
    auto const b = static_cast<unsigned char>(text[i]);
    if (b < 0x80)
    {
        return {b, 1, true};
    }
    std::size_t length = 0;
    char32_t cp = 0;
    // Lead bytes C0 and C1 could only start overlong two-byte forms, and those above F4 would pass
    // U+10FFFF, so both fall to the invalid branch.
    if (b >= 0xC2 && b <= 0xDF)
    {
        length = 2;
        cp = b & 0x1F;
    }
    else if (b >= 0xE0 && b <= 0xEF)
    {
        length = 3;
        cp = b & 0x0F;
    }
    else if (b >= 0xF0 && b <= 0xF4)
    {
        length = 4;
        cp = b & 0x07;
    }
    else
    {
        return {0xFFFD, 1, false};
    }
    // A sequence cut off by the end of the text counts as one invalid byte; without this check the
    // loop below would read past the view.
    if (i + length > text.size())
    {
        return {0xFFFD, 1, false};
    }
    for (std::size_t k = 1; k < length; ++k)
    {
        auto const cont = static_cast<unsigned char>(text[i + k]);
        if ((cont & 0xC0) != 0x80)
        {
            return {0xFFFD, 1, false};
        }
        // Each continuation byte adds six bits: E4 B8 AD gives 4, then 0x138, then 0x4E2D.
        cp = (cp << 6) | (cont & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 AF decodes to 0x2F in three bytes and is
    // refused as overlong, and ED A0 80 gives the surrogate 0xD800.
    bool const overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    {
        return {0xFFFD, 1, false};
    }
    return {cp, length, true};
}

// Decides where a link in running text ends. Spaces, quotes, angle and square brackets and every
// non-ASCII byte stop it, so Chinese text or punctuation directly after a link is not swallowed.
// Round brackets and commas are let through and, at the end of a link, are removed later by
// clean_extracted_url.
[[nodiscard]] bool is_url_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    {
        return true;
    }
    return std::string_view("!#$%&'()*+,-./:;=?@_~").find(c) != std::string_view::npos;
}

// Aho-Corasick automaton over the links, so that every occurrence of every link is found in one pass
// however many links a text holds. Children are kept as sibling lists in one flat vector, so building
// costs one allocation however long the links are.
class LinkMatcher
{
  public:
    static constexpr std::uint32_t None = UINT32_MAX;

    explicit LinkMatcher(std::vector<LinkReplacement> const& patterns)
    {
        // Upper bound on the node count: the root plus one node for each byte, reached when no two
        // links share a prefix.
        std::size_t total = 1;
        for (auto const& pattern : patterns)
        {
            total += pattern.link.size();
        }
        nodes_.reserve(total);
        nodes_.emplace_back();
        for (std::size_t index = 0; index < patterns.size(); ++index)
        {
            auto const& link = patterns[index].link;
            // An empty link would mark the root as a match of depth 0, and the search would then
            // write to best[i + 1], past the end at the last byte.
            if (link.empty())
            {
                continue;
            }
            std::uint32_t node = 0;
            for (char ch : link)
            {
                auto const c = static_cast<unsigned char>(ch);
                auto next = child(node, c);
                if (next == None)
                {
                    next = static_cast<std::uint32_t>(nodes_.size());
                    Node added;
                    added.label = c;
                    added.depth = nodes_[node].depth + 1;
                    // The new node goes to the head of its parent's child list, so adding needs no
                    // walk to the tail; the order of siblings has no effect on the result.
                    added.next_sibling = nodes_[node].first_child;
                    nodes_.push_back(added);
                    nodes_[node].first_child = next;
                }
                node = next;
            }
            // When the same link is listed twice, the first entry keeps the node and its
            // replacement is the one used.
            if (nodes_[node].pattern == None)
            {
                nodes_[node].pattern = static_cast<std::uint32_t>(index);
            }
        }
        // Must come after the last insertion, because the fail and output links are worked out
        // from the complete trie.
        build_links();
    }

    // For each start position, the node of the longest link that begins there (None when none does).
    void longest_at_each_start(std::string_view text, std::vector<std::uint32_t>& best) const
    {
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            auto const c = static_cast<unsigned char>(text[i]);
            auto next = child(state, c);
            // On a mismatch, falls back to the longest suffix of what was read that is still a
            // prefix of some link. The text position never moves back, which is what keeps this to
            // one pass.
            while (next == None && state != 0)
            {
                state = nodes_[state].fail;
                next = child(state, c);
            }
            state = next == None ? 0 : next;
            // Visits every link ending at byte i, longest first: the state itself if it ends a
            // link, then the chain of output nodes.
            for (auto node = nodes_[state].pattern != None ? state : nodes_[state].output; node != None;
                 node = nodes_[node].output)
            {
                auto const length = nodes_[node].depth;
                // The start is the end minus the length. With the links "ab" and "abc" in the text
                // "abc", i = 1 puts "ab" in slot 0, then i = 2 gives 2 + 1 - 3 = 0 and the longer
                // "abc" takes the slot over.
                auto& slot = best[i + 1 - length];
                if (slot == None || nodes_[slot].depth < length)
                {
                    slot = node;
                }
            }
        }
    }

    [[nodiscard]] std::uint32_t pattern_of(std::uint32_t node) const { return nodes_[node].pattern; }
    [[nodiscard]] std::uint32_t depth_of(std::uint32_t node) const { return nodes_[node].depth; }

  private:
    // Nodes refer to each other by index, not by pointer, so the vector may grow while the trie is
    // built. Index 0 is the root, and `depth` equals the byte length of the prefix the node stands
    // for.
    struct Node
    {
        std::uint32_t first_child = None;
        std::uint32_t next_sibling = None;
        std::uint32_t fail = 0;
        std::uint32_t pattern = None;
        std::uint32_t output = None; // nearest proper suffix node that ends a link
        std::uint32_t depth = 0;
        unsigned char label = 0;
    };

    // Walks the sibling list, so a step costs at most the number of distinct bytes that follow
    // this prefix.
    [[nodiscard]] std::uint32_t child(std::uint32_t node, unsigned char c) const
    {
        for (auto next = nodes_[node].first_child; next != None; next = nodes_[next].next_sibling)
        {
            if (nodes_[next].label == c)
            {
                return next;
            }
        }
        return None;
    }

    // Works breadth first: the fail node of a child is always shallower than the child, so its own
    // links are final by the time they are read.
    void build_links()
    {
        std::vector<std::uint32_t> queue;
        queue.reserve(nodes_.size());
        // Children of the root keep the defaults, fail 0 and no output, since a single byte has no
        // shorter non-empty suffix.
        for (auto next = nodes_[0].first_child; next != None; next = nodes_[next].next_sibling)
        {
            queue.push_back(next);
        }
        for (std::size_t head = 0; head < queue.size(); ++head)
        {
            auto const node = queue[head];
            for (auto next = nodes_[node].first_child; next != None; next = nodes_[next].next_sibling)
            {
                auto const label = nodes_[next].label;
                auto f = nodes_[node].fail;
                auto target = child(f, label);
                while (target == None && f != 0)
                {
                    f = nodes_[f].fail;
                    target = child(f, label);
                }
                auto const fail = (target != None && target != next) ? target : 0;
                nodes_[next].fail = fail;
                // Takes the fail node if it ends a link, otherwise the nearest one further down
                // its chain. The search can then jump from match to match without visiting
                // suffixes that end nothing.
                nodes_[next].output = nodes_[fail].pattern != None ? fail : nodes_[fail].output;
                queue.push_back(next);
            }
        }
    }

    std::vector<Node> nodes_;
};

} // namespace


// Counts code points, not bytes, and never cuts through a valid UTF-8 sequence; an invalid byte
// counts as one character and is kept as it is.
std::string truncate_text(std::string_view text, std::size_t max_chars)
{
    std::size_t i = 0;
    for (std::size_t count = 0; count < max_chars && i < text.size(); ++count)
    {
        i += decode_at(text, i).length;
    }
    return std::string(text.substr(0, i));
}

std::string clean_extracted_url(std::string_view text)
{
    auto cleaned = state::trim(text);
    constexpr std::string_view Wrappers = "\"'()<>[]";
    while (!cleaned.empty() && Wrappers.find(cleaned.front()) != std::string_view::npos)
    {
        cleaned.remove_prefix(1);
    }
    while (!cleaned.empty() && Wrappers.find(cleaned.back()) != std::string_view::npos)
    {
        cleaned.remove_suffix(1);
    }
    constexpr std::string_view Trailing = "!),.:;?]}";
    while (!cleaned.empty() && Trailing.find(cleaned.back()) != std::string_view::npos)
    {
        cleaned.remove_suffix(1);
    }
    return std::string(cleaned);
}

namespace
{

// `https_first`: the pasted-text rule, where "http://" links count only after the last "https://" one;
// without it every http(s) link counts, in order.
[[nodiscard]] std::vector<std::string> extract_links(std::string_view input, bool https_first)
{
    // "](" of a Markdown link becomes a blank, so the link is not glued to the bracketed label.
    std::string replaced;
    replaced.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i)
    {
        if (input[i] == ']' && i + 1 < input.size() && input[i + 1] == '(')
        {
            replaced += ' ';
            ++i;
        }
        else
        {
            replaced += input[i];
        }
    }
    // A view into `replaced`, which therefore has to stay alive and unchanged until the loop ends.
    auto const text = state::trim(replaced);

    std::vector<std::string> links;
    std::unordered_set<std::string> seen;
    std::size_t position = 0;
    // The next "https://" at or after the position, found again only once the position has passed
    // it; so a text full of "http://" links is not searched again and again.
    bool https_searched = false;
    auto next_https = std::string_view::npos;
    while (position < text.size())
    {
        if (!https_searched || (next_https != std::string_view::npos && next_https < position))
        {
            next_https = text.find("https://", position);
            https_searched = true;
        }
        auto match = next_https;
        if (!https_first)
        {
            // No "https://" starts before next_https, so an earlier "http://" comes first.
            match = std::min(match, text.substr(0, next_https).find("http://", position));
        }
        else if (match == std::string_view::npos)
        {
            match = text.find("http://", position);
        }
        if (match == std::string_view::npos)
        {
            break;
        }
        auto end = match;
        while (end < text.size() && is_url_char(text[end]))
        {
            ++end;
        }
        auto candidate = clean_extracted_url(text.substr(match, end - match));
        bool const acceptable = (candidate.size() >= 7 && candidate.starts_with("http://")) ||
                                (candidate.size() >= 8 && candidate.starts_with("https://"));
        // A repeat of the exact same text is dropped, and the list keeps the order of first
        // appearance.
        if (acceptable && seen.insert(candidate).second)
        {
            links.push_back(std::move(candidate));
        }
        position = std::max(end, match + 1);
    }
    return links;
}

} // namespace

std::vector<std::string> extract_video_links(std::string_view input)
{
    return extract_links(input, true);
}

std::vector<std::string> extract_every_link(std::string_view input)
{
    return extract_links(input, false);
}

Result<std::string> canonical_download_link(std::string_view link)
{
    auto parsed = url::parse(clean_extracted_url(link));
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host)
    {
        return make_error(ErrorKind::Invalid, std::string(InvalidLinkMessage));
    }
    parsed->fragment.reset();
    return parsed->href();
}

bool download_links_equal(std::string_view a, std::string_view b)
{
    auto const canonical_a = canonical_download_link(a);
    auto const canonical_b = canonical_download_link(b);
    if (canonical_a && canonical_b)
    {
        return *canonical_a == *canonical_b;
    }
    // Reached when either side is not a usable web address; the trimmed texts are then compared
    // without regard to ASCII case.
    return ascii::to_lower(state::trim(a)) == ascii::to_lower(state::trim(b));
}

// Two separate refusals: a link that is queued, downloading or paused is always refused, while one
// already downloaded is refused only if the caller does not allow duplicates and the repeat prompt
// is switched on.
Result<void> ensure_download_link_can_enqueue(state::AppState const& state, std::string_view link, bool allow_duplicate)
{
    bool downloaded = false;
    for (auto const& task : std::as_const(state.download_task_history))
    {
        bool const live = task.state_raw == state::task_state::Queued || task.state_raw == state::task_state::Downloading ||
                          task.state_raw == state::task_state::Paused;
        if (live && !task.deleted_at && download_links_equal(task.link, link))
        {
            return make_error(ErrorKind::Invalid, std::string(ActiveDuplicateMessage));
        }
        // The loop goes on after this match, since a later task may still be live and that refusal
        // takes precedence. A completed task counts here even when it is marked deleted.
        if (!downloaded && task.state_raw == state::task_state::Completed && download_links_equal(task.link, link))
        {
            downloaded = true;
        }
    }
    for (auto const& video : std::as_const(state.videos))
    {
        if (downloaded)
        {
            break;
        }
        for (auto const* candidate : {&video.source_link, &video.share_link, &video.link})
        {
            if (*candidate && download_links_equal(**candidate, link))
            {
                downloaded = true;
                break;
            }
        }
    }
    if (downloaded && !allow_duplicate && state.settings.repeat_link_prompt_enabled)
    {
        return make_error(ErrorKind::Invalid, std::string(RepeatDownloadMessage));
    }
    return {};
}

// One more than the highest number used on that date, 1 for a fresh day. Gaps are not filled: 1, 2
// and 5 give 6. After 999 the call fails instead of going on to a fourth digit.
Result<std::uint32_t> next_daily_download_sequence(state::AppState const& state, std::string_view date)
{
    std::optional<std::uint32_t> highest;
    auto const consider = [&](std::string const& sequence_date, std::uint32_t number) {
        if (sequence_date == date)
        {
            highest = std::max(highest.value_or(0), number);
        }
    };
    for (auto const& task : std::as_const(state.download_task_history))
    {
        consider(task.sequence_date, task.sequence_number);
    }
    // Deleted tasks count too, so a number once given out that day is not handed to another
    // download.
    for (auto const& task : std::as_const(state.deleted_task_history))
    {
        consider(task.sequence_date, task.sequence_number);
    }
    for (auto const& video : std::as_const(state.videos))
    {
        consider(video.sequence_date, video.sequence_number);
    }
    // Saturating: a stored 4294967295 must not wrap to 0 and reopen the day.
    std::uint32_t const next =
        !highest ? 1 : (*highest == std::numeric_limits<std::uint32_t>::max() ? *highest : *highest + 1);
    if (next > 999)
    {
        return make_error(ErrorKind::Invalid, std::string(date) + " 当天序号已用尽（001-999）");
    }
    return next;
}

// Links are only lower-cased here, not canonicalised, so a lookup has to use the lower-cased text
// of the link as stored.
std::set<std::string> existing_task_and_video_links(state::AppState const& state)
{
    std::set<std::string> links;
    for (auto const& task : std::as_const(state.download_task_history))
    {
        links.insert(ascii::to_lower(task.link));
    }
    for (auto const& video : std::as_const(state.videos))
    {
        for (auto const* candidate : {&video.link, &video.share_link, &video.source_link})
        {
            if (*candidate)
            {
                links.insert(ascii::to_lower(**candidate));
            }
        }
        auto const aweme = video.extra_fields.find("awemeId");
        if (aweme != video.extra_fields.end() && aweme->second.is_string())
        {
            auto const id = state::trim(aweme->second.get_ref<std::string const&>());
            if (!id.empty())
            {
                // The prefix keeps ids apart from links in the one set; the id itself is trimmed
                // but keeps its case.
                links.insert("aweme:" + std::string(id));
            }
        }
    }
    return links;
}

// A Douyin homepage link wins wherever it stands in the text; otherwise the first link found is
// returned, and nothing if there is none.
std::optional<std::string> extract_creator_homepage_link(std::string_view text)
{
    auto const links = extract_video_links(text);
    for (auto const& link : links)
    {
        if (platform::is_douyin_homepage_link(link))
        {
            return link;
        }
    }
    if (links.empty())
    {
        return std::nullopt;
    }
    return links.front();
}

std::string replace_links(std::string_view text, std::vector<LinkReplacement> const& replacements)
{
    if (replacements.empty() || text.empty())
    {
        return std::string(text);
    }
    LinkMatcher const matcher(replacements);
    // One slot for each byte of the text, all None at the start, as the matcher indexes it by
    // start position and only fills in matches.
    std::vector<std::uint32_t> best(text.size(), LinkMatcher::None);
    matcher.longest_at_each_start(text, best);

    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size())
    {
        if (best[i] == LinkMatcher::None)
        {
            // Copies the whole stretch up to the next match in one go; `next` is always beyond `i`
            // because the slot at `i` is empty.
            auto const next = static_cast<std::size_t>(
                std::find_if(best.begin() + static_cast<std::ptrdiff_t>(i),
                             best.end(),
                             [](std::uint32_t node) { return node != LinkMatcher::None; }) -
                best.begin());
            out.append(text.substr(i, next - i));
            i = next;
            continue;
        }
        auto const node = best[i];
        out += replacements[matcher.pattern_of(node)].replacement;
        // Skips the matched link, and with it any match that starts inside it. The depth is at
        // least 1, so the loop moves on.
        i += matcher.depth_of(node);
    }
    return out;
}

// Reduces each task's link to the first link found in it, or to the trimmed text when there is
// none, and fills in a missing platform. A platform that is already set is kept, even if the link
// text changes.
void normalize_download_task_links(state::TaskList& tasks)
{
    // Tasks are written only when something changes, so that the unchanged ones stay shared.
    for (std::size_t i = 0; i < tasks.size(); ++i)
    {
        auto const& task = std::as_const(tasks)[i];
        auto found = extract_video_links(task.link);
        std::string link = found.empty() ? std::string(state::trim(task.link)) : std::move(found.front());
        std::optional<std::string> inferred;
        // The platform is inferred from the reduced link, not the stored text, and only when that
        // is a web address.
        if ((!task.source_platform || state::is_blank(*task.source_platform)) &&
            (link.starts_with("http://") || link.starts_with("https://")))
        {
            inferred = std::string(platform::infer_platform(link));
        }
        if (link != task.link || (inferred && inferred != task.source_platform))
        {
            auto& changed = tasks[i];
            changed.link = std::move(link);
            if (inferred)
            {
                changed.source_platform = std::move(inferred);
            }
        }
    }
}

} // namespace downloader::links
