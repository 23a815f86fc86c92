/*
 * Reduces the OCR lines of successive video frames to a list of distinct subtitle readings in
 * order of appearance. Frames pass through stabilize_ocr_frames, which drops lines that stay on
 * screen, groups neighbouring frames that read alike, takes one reading per group and then removes
 * repeats and partial readings. Likeness is judged on compacted keys by edit distance, with a
 * looser threshold for grouping than for repeats. The plausibility check for a single line stands
 * apart and is not called by that path. Nothing is kept between calls.
 */
#include "ocr/grouping.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "ocr/text.hpp"

namespace ocr
{

namespace
{

// Marks that do not count as noise. ASCII commas, full stops and exclamation marks are not among
// them, so they do.
constexpr std::u32string_view AllowedMarks = U"\uFF01\uFF08\uFF09\uFF0C\uFF1A\uFF1B\uFF1F\u3001\u3002\u300A\u300B"
                                              U"\uFF5E\u2014\u201C\u201D\u2026-~";
constexpr std::u32string_view RadicalFragments = U"\u4EA0\u4EBB\u5B80\u5F73\u72AD\u8279\u8BA0\u9485\u8FB6";

// The tallies overlap, as a Latin letter adds to both `meaningful` and `latin`, so they do not sum
// to the text's length.
struct Counts
{
    std::size_t meaningful = 0;
    std::size_t ideographs = 0;
    std::size_t latin = 0;
    std::size_t other_letters = 0;
    std::size_t digits = 0;
    std::size_t noise = 0;
    std::size_t radicals = 0;
};

// `line_rule`: the ampersand and the apostrophe are allowed (the plausibility rule), not noise.
Counts count(std::string_view text, bool line_rule)
{
    Counts out;
    for (char32_t c : code_points(text))
    {
        bool const alnum = is_alphanumeric(c);
        bool const ideograph = is_cjk_ideograph(c);
        out.meaningful += alnum ? 1 : 0;
        out.ideographs += ideograph ? 1 : 0;
        out.latin += ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) ? 1 : 0;
        out.digits += (c >= U'0' && c <= U'9') ? 1 : 0;
        out.radicals += RadicalFragments.find(c) != std::u32string_view::npos ? 1 : 0;
        // The lower bound keeps ASCII letters out, since `latin` has them already; a letter such
        // as é lands here.
        if (c >= 0xAA && alnum && !ideograph && is_alphabetic(c))
        {
            ++out.other_letters;
        }
        bool const allowed = AllowedMarks.find(c) != std::u32string_view::npos ||
                             (line_rule && (c == U'&' || c == U'\''));
        if (!is_unicode_white_space(c) && !alnum && !allowed)
        {
            ++out.noise;
        }
    }
    return out;
}

// Keeps two rows of the distance table instead of all of it: `previous[j]` is the cost of turning
// the characters of `a` handled so far into the first `j` of `b`.
std::size_t edit_distance(std::u32string const& a, std::u32string const& b)
{
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
    {
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i)
    {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            std::size_t const substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    // The swap has moved the finished row into `previous`; with an empty `a` it is still the first
    // row, which gives the length of `b`.
    return previous[b.size()];
}

// The lines of a frame text (see normalize_ocr_multiline).
std::vector<std::string_view> text_lines(std::string_view text)
{
    // The views point into the caller's text and must not outlive it. An empty text gives one
    // empty line, never an empty list.
    std::vector<std::string_view> lines;
    while (true)
    {
        auto const end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
        {
            return lines;
        }
        text.remove_prefix(end + 1);
    }
}

// True when `part` has fewer lines than `whole` and each of them reads alike (as the repeat check
// judges) to another line of `whole`, in the same order: `part` is `whole` with lines lost.
bool lines_within(std::string_view part, std::string_view whole)
{
    auto const some = text_lines(part);
    auto const all = text_lines(whole);
    if (some.size() >= all.size())
    {
        return false;
    }
    // `next` only moves forward and steps past each match, so a line of `whole` serves once. For
    // lines A, C within A, B, C: A matches at 0, B is skipped, C matches at 2.
    std::size_t next = 0;
    for (auto const line : some)
    {
        while (next < all.size() && levenshtein_similarity(line, all[next]) < 0.7)
        {
            ++next;
        }
        if (next == all.size())
        {
            return false;
        }
        ++next;
    }
    return true;
}

} // namespace

// One minus the edit distance over the longer key's length: one character lost out of five gives
// 0.8. An empty key scores 0 even against another empty one, so a text without a key is like
// nothing.
double levenshtein_similarity(std::string_view a, std::string_view b)
{
    auto const left = code_points(compact_ocr_key(a));
    auto const right = code_points(compact_ocr_key(b));
    if (left.empty() || right.empty())
    {
        return 0.0;
    }
    if (left == right)
    {
        return 1.0;
    }
    double const longer = static_cast<double>(std::max(left.size(), right.size()));
    return 1.0 - static_cast<double>(edit_distance(left, right)) / longer;
}

bool is_plausible_ocr_line(std::string_view text)
{
    Counts const n = count(text, true);
    if (n.meaningful <= 1)
    {
        return false;
    }
    // A line with exactly one ideograph always fails here. Without ideographs it needs at least
    // four Latin letters and no more digits than letters: "abcd12" passes, "abc" does not.
    if (n.ideographs <= 1)
    {
        return n.latin > 3 && n.ideographs == 0 && n.digits <= n.latin;
    }
    // Ideographs must make up half of the meaningful characters, unless four of them stand beside
    // three Latin letters. The allowances grow with the line but start at 2: eight ideographs
    // permit two digits, nine permit three. A single radical is forgiven only from nine ideographs
    // on.
    return (2 * n.ideographs >= n.meaningful || (n.ideographs >= 4 && n.latin >= 3)) &&
           n.digits <= std::max<std::size_t>(n.ideographs / 3, 2) && n.other_letters == 0 &&
           n.noise <= std::max<std::size_t>(n.ideographs / 2, 2) &&
           (n.radicals == 0 || (n.radicals == 1 && n.ideographs > 8));
}

// The group must hold at least one text, because the best score is read without a test.
std::string best_ocr_cluster_text(std::vector<std::string> const& group)
{
    std::vector<std::string> keys;
    keys.reserve(group.size());
    for (auto const& text : group)
    {
        keys.push_back(compact_ocr_key(text));
    }
    std::optional<std::tuple<double, double, std::size_t>> best;
    for (std::size_t p = 0; p < group.size(); ++p)
    {
        double agreement = 0.0;
        for (std::size_t u = 0; u < group.size(); ++u)
        {
            // An identical key adds 3 in total, a merely similar one at most 1, so repeated
            // readings outvote odd ones. With keys X, X, Y and a similarity of 0.8, X gets 6.8 and
            // Y 4.6.
            agreement += (keys[u] == keys[p] ? 2.0 : 0.0) + levenshtein_similarity(group[p], group[u]);
        }
        Counts const n = count(group[p], false);
        double const quality = static_cast<double>(n.meaningful) + 0.25 * static_cast<double>(n.ideographs) -
                               1.5 * static_cast<double>(n.noise);
        // Tuples compare left to right: quality matters only when agreement is equal, as for texts
        // sharing a key, and the later text wins a full tie.
        std::tuple<double, double, std::size_t> const score{agreement, quality, p};
        if (!best || score >= *best)
        {
            best = score;
        }
    }
    return group.at(std::get<2>(*best));
}

std::vector<std::string> stabilize_ocr_frames(std::vector<std::vector<std::string>> const& frames)
{
    std::size_t const frame_count = frames.size();
    std::vector<std::vector<std::string>> entries = frames;
    std::size_t const non_empty =
        static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](auto const& e) { return !e.empty(); }));
    if (non_empty >= 3)
    {
        std::unordered_map<std::string, std::size_t> seen;
        for (auto const& entry : entries)
        {
            // A set per frame, so a line read twice in one frame counts once.
            std::unordered_set<std::string> keys;
            for (auto const& line : entry)
            {
                if (auto key = compact_ocr_key(line); !key.empty())
                {
                    keys.insert(std::move(key));
                }
            }
            for (auto const& key : keys)
            {
                ++seen[key];
            }
        }
        // Nine non-empty frames give 6.3, rounded up to 7; three or four give 3. Any line found in
        // that many frames is removed, whatever it says.
        std::size_t const limit =
            std::max<std::size_t>(static_cast<std::size_t>(std::ceil(0.7 * static_cast<double>(non_empty))), 3);
        for (auto& entry : entries)
        {
            std::erase_if(entry,
                          [&](std::string const& line)
                          {
                              auto const found = seen.find(compact_ocr_key(line));
                              return found != seen.end() && found->second >= limit;
                          });
        }
    }
    std::vector<std::vector<std::string>> groups;
    for (auto const& entry : entries)
    {
        std::string text = normalize_ocr_multiline(entry);
        // A nearly empty frame is skipped without closing the current group, so a gap does not by
        // itself split a subtitle.
        if (meaningful_character_count(text) < 2)
        {
            continue;
        }
        if (!groups.empty())
        {
            auto& current = groups.back();
            // Comparing with the last four members, not just the newest, lets a group survive a
            // few misread frames.
            std::size_t const oldest = current.size() > 4 ? current.size() - 4 : 0;
            bool joined = false;
            for (std::size_t i = current.size(); i > oldest; --i)
            {
                if (levenshtein_similarity(text, current[i - 1]) >= 0.55)
                {
                    joined = true;
                    break;
                }
            }
            if (joined)
            {
                current.push_back(std::move(text));
                continue;
            }
        }
        groups.push_back({std::move(text)});
    }
    std::vector<std::string> kept;
    for (auto const& group : groups)
    {
        // In a run of 20 or more frames, empty ones included, a text seen in one frame alone is
        // dropped as a misreading.
        if (frame_count >= 20 && group.size() == 1)
        {
            continue;
        }
        std::string reading = best_ocr_cluster_text(group);
        // Only the last eight kept readings are searched, so a line spoken again much later is
        // kept again.
        std::size_t const oldest = kept.size() > 8 ? kept.size() - 8 : 0;
        bool repeated = false;
        for (std::size_t i = kept.size(); i > oldest; --i)
        {
            if (levenshtein_similarity(reading, kept[i - 1]) >= 0.7)
            {
                repeated = true;
                break;
            }
        }
        // A subtitle's last frames often lose some of its lines (the picture behind them changed), and
        // what is left reads alike to nothing kept; it is the end of the subtitle before it, not a new one.
        std::string const key = compact_ocr_key(reading);
        // The `min` stops the unsigned subtraction from wrapping when fewer than two readings are
        // kept.
        for (std::size_t i = kept.size(); !repeated && i > kept.size() - std::min<std::size_t>(kept.size(), 2); --i)
        {
            std::string const earlier = compact_ocr_key(kept[i - 1]);
            // The key search finds a piece of a line or of joined lines; the line comparison also
            // finds whole lines that were read slightly differently.
            repeated = (earlier.size() > key.size() && earlier.find(key) != std::string::npos) ||
                       lines_within(reading, kept[i - 1]);
        }
        if (!repeated)
        {
            kept.push_back(std::move(reading));
        }
    }
    std::vector<std::string> result;
    for (std::size_t i = 0; i < kept.size(); ++i)
    {
        // A subtitle's first frames may lose lines as well: a line read as noise until the picture behind
        // it changed leaves the subtitle's other lines as a reading of their own just before the whole one.
        bool fragment = false;
        // Looks in `kept`, not `result`, so a later reading can absorb this one even if it is
        // itself dropped afterwards.
        for (std::size_t j = i + 1; !fragment && j <= i + 2 && j < kept.size(); ++j)
        {
            fragment = lines_within(kept[i], kept[j]);
        }
        if (!fragment && meaningful_character_count(kept[i]) <= 6)
        {
            std::string const key = compact_ocr_key(kept[i]);
            for (std::size_t j = i + 1; j <= i + 2 && j < kept.size(); ++j)
            {
                std::string const other = compact_ocr_key(kept[j]);
                // Sizes are in bytes. The later key must be at least two longer: "ab" is a
                // fragment of "abcd" but not of "abc".
                if (other.size() >= key.size() + 2 && other.find(key) != std::string::npos)
                {
                    fragment = true;
                    break;
                }
            }
        }
        if (!fragment)
        {
            result.push_back(kept[i]);
        }
    }
    return result;
}

} // namespace ocr
