/*
 * Reads, builds and writes SRT subtitles. Text enters through parse and recognised speech through
 * from_sensevoice_segments; both yield cues sorted by time, which to_srt_text numbers and formats.
 * Output is staged: new content is written and synced to a hidden sibling file, an old file is
 * renamed aside, and the new one is renamed into place. The transaction object returned then holds
 * the choice: commit deletes the backup, while rollback, or destruction without commit, removes
 * the new file and brings the old one back. The SRT writers call validate_for_write first, because
 * to_srt_text clamps bad times instead of reporting them.
 */
#include "transcription/srt.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/url.hpp"
#include "base/uuid.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace srt
{

namespace
{

namespace fs = std::filesystem;

// The two targets only set how many cues a segment is cut into; a finished cue may exceed either.
// BoundarySearch is how many graphemes a cut may move from its even position to reach a better
// break.
constexpr double CueTargetSeconds = 3.5;
constexpr std::size_t CueTargetGraphemes = 18;
constexpr std::ptrdiff_t BoundarySearch = 6;

std::string os_error(std::error_code const& ec)
{
    return state::display_error(ec);
}

// Must run directly after the failed call, before anything else can overwrite errno. Where a
// descriptor still has to be closed, callers store this text first.
std::string errno_text()
{
    return os_error(std::error_code(errno, std::system_category()));
}

std::string shown(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

bool is_white_space(UChar32 c)
{
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
}

// Trims Unicode White_Space at both ends of UTF-8 text (invalid bytes count as content).
std::string_view trim(std::string_view text)
{
    // ICU's U8 macros work on 32-bit offsets, so the text length has to fit in an int32.
    std::int32_t begin = 0;
    auto const length = static_cast<std::int32_t>(text.size());
    while (begin < length)
    {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(text.data(), next, length, c);
        if (c < 0 || !is_white_space(c))
        {
            break;
        }
        begin = next;
    }
    // The backward scan is bounded by begin. Text made only of white space was already used up by
    // the forward loop, so this loop does not run and the result is empty.
    std::int32_t end = length;
    while (end > begin)
    {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(text.data(), begin, previous, c);
        if (c < 0 || !is_white_space(c))
        {
            break;
        }
        end = previous;
    }
    // The result is a view into the caller's buffer and is valid only as long as that buffer.
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool is_blank(std::string_view text)
{
    return trim(text).empty();
}

// Pieces between white-space runs, joined with one space.
std::string collapse_white_space(std::string_view text)
{
    std::string out;
    std::int32_t i = 0;
    auto const length = static_cast<std::int32_t>(text.size());
    bool pending_space = false;
    while (i < length)
    {
        std::int32_t const start = i;
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c >= 0 && is_white_space(c))
        {
            // A space is only noted here and written before the next content, so leading and
            // trailing runs vanish: "  a \n b " becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
        {
            out.push_back(' ');
            pending_space = false;
        }
        // Copies the original bytes of the code point, so an invalid sequence passes through
        // unchanged.
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

// Splits text into user-perceived characters, so that a cut never separates a base letter from its
// combining marks: "e" followed by a combining acute accent is one element. Empty text gives an
// empty list. Joining the pieces in order gives the text back, with invalid UTF-8 replaced during
// the conversion to UTF-16.
std::vector<std::string> graphemes_of(std::string const& text)
{
    std::vector<std::string> out;
    if (text.empty())
    {
        return out;
    }
    icu::UnicodeString const unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it)
    {
        // Without the segmenter every code point stands alone.
        for (std::int32_t i = 0; i < unicode.length();)
        {
            // Indexes count UTF-16 units. moveIndex32 steps over a whole surrogate pair, where
            // adding 1 would cut a character outside the basic plane in half.
            std::int32_t const next = unicode.moveIndex32(i, 1);
            std::string piece;
            unicode.tempSubStringBetween(i, next).toUTF8String(piece);
            out.push_back(std::move(piece));
            i = next;
        }
        return out;
    }
    // The iterator works on the string it is given, so unicode has to outlive the loop below.
    it->setText(unicode);
    std::int32_t start = it->first();
    for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
    {
        std::string piece;
        unicode.tempSubStringBetween(start, end).toUTF8String(piece);
        out.push_back(std::move(piece));
    }
    return out;
}

enum class Punctuation : std::uint8_t
{
    None,
    Weak,
    Strong,
};

// Matches a whole grapheme against fixed lists. The ASCII full stop is in neither, so "3.5" offers
// no break, and a sentence ending in "." is not counted as a strong stop.
Punctuation punctuation_of(std::string_view grapheme)
{
    for (std::string_view mark : {"!", ";", "?", "。", "！", "？", "；"})
    {
        if (grapheme == mark)
        {
            return Punctuation::Strong;
        }
    }
    for (std::string_view mark : {",", ":", "，", "、", "："})
    {
        if (grapheme == mark)
        {
            return Punctuation::Weak;
        }
    }
    return Punctuation::None;
}

// Cost of cutting right after this grapheme. The classes lie 100 apart while the distance added in
// segment_to_cues is at most BoundarySearch, 6, so a better class wins at any distance within the
// search window and distance only decides between equals.
std::ptrdiff_t boundary_penalty(std::string const& grapheme)
{
    switch (punctuation_of(grapheme))
    {
    case Punctuation::Strong:
        return 0;
    case Punctuation::Weak:
        return 100;
    case Punctuation::None:
        break;
    }
    return is_blank(grapheme) ? 200 : 300;
}

// Orders by start time, then by end time. Plain < on doubles is not a valid sort order once a NaN
// is present, and std::stable_sort requires one, hence the integer keys.
bool cue_less(SubtitleCue const& a, SubtitleCue const& b)
{
    auto const total_less = [](double x, double y)
    {
        // IEEE total order: NaNs sort by sign, the rest numerically with -0 before +0.
        auto key = [](double v)
        {
            std::int64_t bits = 0;
            std::memcpy(&bits, &v, sizeof bits);
            // For a negative value the arithmetic shift gives all ones, and the unsigned shift
            // clears the top bit, so the XOR flips every bit but the sign. That reverses the order
            // among negatives: the raw bits of -2.0 compare above those of -1.0, the keys below.
            // Non-negative values get a zero mask and stay as they are.
            return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
        };
        return key(x) < key(y);
    };
    if (total_less(a.start_time, b.start_time))
    {
        return true;
    }
    if (total_less(b.start_time, a.start_time))
    {
        return false;
    }
    return total_less(a.end_time, b.end_time);
}

// Stable, so cues with equal start and end times keep the order in which they were added.
void sort_cues(std::vector<SubtitleCue>& cues)
{
    std::stable_sort(cues.begin(), cues.end(), cue_less);
}

// A stable sort leaves a sequence with no strictly smaller successor as it is.
bool cues_sorted(std::vector<SubtitleCue> const& cues)
{
    return std::is_sorted(cues.begin(), cues.end(), cue_less);
}

// A decimal floating-point literal: optional sign, digits, optional fraction, optional exponent.
std::optional<double> parse_float_literal(std::string_view text)
{
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    {
        ++i;
    }
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
    {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.')
    {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        {
            ++i;
            ++digits;
        }
    }
    // Digits on either side of the point are enough, so "5." and ".5" pass, while "." and a lone
    // sign do not.
    if (digits == 0)
    {
        return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
    {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        {
            ++i;
        }
        std::size_t exponent_digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        {
            ++i;
            ++exponent_digits;
        }
        if (exponent_digits == 0)
        {
            return std::nullopt;
        }
    }
    // Anything left over refuses the whole text, for example a second point in "1.2.3".
    if (i != text.size())
    {
        return std::nullopt;
    }
    // strtod needs a terminating zero, which a string_view does not promise. A huge exponent comes
    // back as infinity; parse_timestamp filters that out.
    std::string const copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

// The index is one-based, as shown to the user.
std::string cue_error(std::size_t index, std::string_view what)
{
    return "第 " + std::to_string(index) + " 条字幕" + std::string(what);
}

// False for any stat failure, not just a missing name, and so also for a link whose target is
// gone. Code that must tell a dangling link from nothing uses symlink_status.
bool exists_following_links(fs::path const& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

// An existing file at the destination is replaced. The staged names lie in the directory of their
// target, which keeps these renames within one directory.
Result<void> rename_path(fs::path const& from, fs::path const& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
    {
        return make_error(ErrorKind::Io, errno_text());
    }
    return {};
}

// Refuses what exists at `target` and is not a regular file (a dangling link included); nothing
// there: fine.
Result<void> require_regular_or_absent(fs::path const& target)
{
    std::error_code ec;
    auto const status = fs::symlink_status(target, ec);
    // Tested before ec, because for a missing path the error code may be set as well, and a
    // missing target is the normal case for a first write.
    if (status.type() == fs::file_type::not_found)
    {
        return {};
    }
    if (ec)
    {
        return make_error(ErrorKind::Io, "无法检查原文本文件：" + os_error(ec));
    }
    if (status.type() != fs::file_type::regular)
    {
        return make_error(ErrorKind::Invalid, "文本输出目标必须是普通文件，不能是符号链接");
    }
    return {};
}

Result<void> create_parent(fs::path const& path, std::string_view missing_text, std::string_view failed_prefix)
{
    fs::path const parent = path.parent_path();
    // A bare file name such as "a.srt" has no parent part and is refused here, not resolved
    // against the working directory.
    if (parent.empty())
    {
        return make_error(ErrorKind::Invalid, std::string(missing_text));
    }
    std::error_code ec;
    // Directories that already exist are no error, and missing ones are created along the whole
    // chain.
    fs::create_directories(parent, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, std::string(failed_prefix) + os_error(ec));
    }
    return {};
}

} // namespace

namespace
{
// Digits only, at most nine of them, so the value is exact in a double.
std::optional<std::uint64_t> plain_digits(std::string_view text)
{
    // Nine digits also keep the running value far below the 64-bit limit, so the loop needs no
    // overflow check. An empty field is refused, which sends "00:00:01." to the general reader.
    if (text.empty() || text.size() > 9)
    {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char const c : text)
    {
        if (c < '0' || c > '9')
        {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The usual "HH:MM:SS,mmm" without the general reader's allocations. Exact integers and one correctly
// rounded division give the very double the general reader's strtod gives for "SS.mmm".
std::optional<double> plain_timestamp(std::string_view text)
{
    // Strips only blanks and tabs. Other white space makes plain_digits fail, and parse_timestamp
    // then retries with the full Unicode trim.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    {
        text.remove_suffix(1);
    }
    // Only the first two colons are located. A third one stays in the seconds part, where
    // plain_digits refuses it.
    std::size_t const first = text.find(':');
    std::size_t const second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos)
    {
        return std::nullopt;
    }
    std::string_view const seconds_text = text.substr(second + 1);
    std::size_t const mark = seconds_text.find_first_of(",.");
    auto const hours = plain_digits(text.substr(0, first));
    auto const minutes = plain_digits(text.substr(first + 1, second - first - 1));
    auto const whole = plain_digits(seconds_text.substr(0, mark));
    if (!hours || !minutes || !whole)
    {
        return std::nullopt;
    }
    double seconds = static_cast<double>(*whole);
    if (mark != std::string_view::npos)
    {
        std::string_view const fraction_text = seconds_text.substr(mark + 1);
        auto const fraction = plain_digits(fraction_text);
        // Beyond 15 digits in all the scaled integer may not be exact; the general reader takes it.
        if (!fraction || seconds_text.size() > 16)
        {
            return std::nullopt;
        }
        double scale = 1.0;
        for (std::size_t i = 0; i < fraction_text.size(); ++i)
        {
            scale *= 10.0;
        }
        // For "00:01:02,500" the whole part is 2, the fraction 500 and the scale 1000: (2 * 1000 +
        // 500) / 1000 = 2.5, and with the one minute the result is 62.5. The scale is a power of
        // ten up to 10^9, which a double holds exactly, so the cast back to an integer loses
        // nothing.
        seconds = static_cast<double>(*whole * static_cast<std::uint64_t>(scale) + *fraction) / scale;
    }
    return static_cast<double>(*hours) * 3600.0 + static_cast<double>(*minutes) * 60.0 + seconds;
}

// Width is a minimum: 7 at width 2 gives "07", while 100 at width 2 is written in full. The digits
// are collected lowest first and emitted backwards; 24 places hold any 64-bit value, which has at
// most 20 digits.
void append_padded(std::string& out, std::uint64_t value, std::size_t width)
{
    char digits[24];
    std::size_t count = 0;
    // The test comes after the first digit, so zero still produces one "0".
    do
    {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = count; i < width; ++i)
    {
        out.push_back('0');
    }
    while (count != 0)
    {
        out.push_back(digits[--count]);
    }
}

void append_timestamp(std::string& out, double seconds)
{
    // Rounding to whole milliseconds happens before the split into fields, so a carry reaches all
    // of them: 59.9996 becomes 60000 ms and prints as 00:01:00,000, never as 60 seconds.
    double const scaled = std::round(seconds * 1000.0);
    // Negative and NaN inputs never reach here from the writer; they still format as 0.
    std::uint64_t const ms = scaled > 0.0 ? static_cast<std::uint64_t>(scaled) : 0;
    append_padded(out, ms / 3'600'000, 2);
    out.push_back(':');
    append_padded(out, (ms % 3'600'000) / 60'000, 2);
    out.push_back(':');
    append_padded(out, (ms % 60'000) / 1000, 2);
    out.push_back(',');
    append_padded(out, ms % 1000, 3);
}

} // namespace

// Tries the cheap reader first and falls back to the general one, which also takes signs,
// exponents, fractional hours or minutes and Unicode white space at the ends. Exactly three fields
// separated by colons are needed. The result may be negative; SrtDocument::parse clamps it.
std::optional<double> parse_timestamp(std::string_view text)
{
    if (auto const plain = plain_timestamp(text))
    {
        return plain;
    }
    std::string_view const trimmed = trim(text);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The index runs one past the last character so that the end of the text closes the final
    // field like a colon does.
    for (std::size_t i = 0; i <= trimmed.size(); ++i)
    {
        if (i == trimmed.size() || trimmed[i] == ':')
        {
            parts.push_back(trimmed.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() != 3)
    {
        return std::nullopt;
    }
    std::string seconds_text(parts[2]);
    // Both decimal marks are accepted, so "1,5" and "1.5" read alike.
    std::replace(seconds_text.begin(), seconds_text.end(), ',', '.');
    auto const hours = parse_float_literal(parts[0]);
    auto const minutes = parse_float_literal(parts[1]);
    auto const seconds = parse_float_literal(seconds_text);
    // A literal such as 1e999 passes the grammar check but converts to infinity, so finiteness is
    // tested separately.
    if (!hours || !minutes || !seconds || !std::isfinite(*hours) || !std::isfinite(*minutes) ||
        !std::isfinite(*seconds))
    {
        return std::nullopt;
    }
    return *hours * 3600.0 + *minutes * 60.0 + *seconds;
}

std::string format_timestamp(double seconds)
{
    std::string out;
    append_timestamp(out, seconds);
    return out;
}

// Splits the text into blocks of non-blank lines and turns each into a cue. One malformed block
// refuses the whole document, while a block with a valid timing line but no text is dropped. Empty
// input gives a document without cues. The cues come back sorted by time, and index numbers in the
// file are not read.
Result<SrtDocument> SrtDocument::parse(std::string_view text)
{
    std::string normalized;
    // Line ends are unified only if a carriage return occurs: "\r\n" becomes one "\n" and a lone
    // "\r" also becomes "\n". Text without any is parsed in place, without a copy.
    if (text.find('\r') != std::string_view::npos)
    {
        normalized.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] == '\r')
            {
                normalized.push_back('\n');
                if (i + 1 < text.size() && text[i + 1] == '\n')
                {
                    ++i;
                }
            }
            else
            {
                normalized.push_back(text[i]);
            }
        }
        // From here on the views point into normalized, which therefore has to live until the
        // function returns. Cue texts are copied out into their own strings.
        text = normalized;
    }

    SrtDocument document;
    std::string joined;
    // Expects at least one line in the block, since it reads block[0] unchecked; the loop below
    // calls it only with a non-empty list.
    auto const take_block = [&](std::vector<std::string_view> const& block) -> Result<void>
    {
        auto const refuse = [&]
        {
            return make_error(ErrorKind::Invalid,
                              "第 " + std::to_string(document.cues.size() + 1) + " 条 SRT 时间格式无效");
        };
        // The index line is optional, so the timing line is the first or the second one. If
        // neither has an arrow the block is refused, whatever follows.
        std::size_t const timing_index = block[0].find("-->") != std::string_view::npos ? 0 : 1;
        if (timing_index >= block.size() || block[timing_index].find("-->") == std::string_view::npos)
        {
            return refuse();
        }
        std::string_view const timing = block[timing_index];
        std::size_t const arrow = timing.find("-->");
        std::string_view const after = timing.substr(arrow + 3);
        if (after.find("-->") != std::string_view::npos)
        {
            return refuse();
        }
        auto const start = parse_timestamp(timing.substr(0, arrow));
        // Everything after the arrow must be a timestamp; trailing words or coordinates on that
        // line make the block invalid.
        auto const end = parse_timestamp(after);
        if (!start || !end)
        {
            return refuse();
        }
        std::string_view cue_text;
        // A single text line, the common case, is trimmed in place; only several lines are joined
        // in the shared buffer.
        if (block.size() == timing_index + 2)
        {
            cue_text = trim(block[timing_index + 1]);
        }
        else
        {
            joined.clear();
            for (std::size_t i = timing_index + 1; i < block.size(); ++i)
            {
                if (i > timing_index + 1)
                {
                    joined.push_back('\n');
                }
                joined.append(block[i]);
            }
            cue_text = trim(joined);
        }
        if (cue_text.empty())
        {
            return {};
        }
        double const cue_start = std::max(*start, 0.0);
        // An end that is too early is moved, not refused: start 2.0 with end 1.0 yields an end of
        // 2.0 + MinCueSeconds. A negative start was raised to 0 one line earlier, so the minimum
        // counts from the clamped start.
        double const cue_end = std::max(*end, cue_start + MinCueSeconds);
        document.cues.push_back(SubtitleCue{std::string(cue_text), cue_start, cue_end});
        return {};
    };

    std::vector<std::string_view> current;
    std::string_view rest = text;
    while (true)
    {
        std::size_t const end = rest.find('\n');
        std::string_view const line = rest.substr(0, end);
        bool const last = end == std::string_view::npos;
        if (!is_blank(line))
        {
            current.push_back(line);
        }
        // The last line may have no line break after it, so reaching the end closes an open block
        // just as a blank line does.
        if ((is_blank(line) || last) && !current.empty())
        {
            if (auto taken = take_block(current); !taken)
            {
                return taken.error();
            }
            current.clear();
        }
        if (last)
        {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    sort_cues(document.cues);
    return document;
}

// Numbers cues by their sorted position, from 1, and leaves the document itself unchanged. A cue
// "Hi" from 1.0 to 2.5 gives the lines "1", "00:00:01,000 --> 00:00:02,500" and "Hi". One empty
// line separates cues, the text ends with a single line break, and no cues give an empty string.
std::string SrtDocument::to_srt_text() const
{
    if (cues.empty())
    {
        return {};
    }
    // Cues are usually stored in order already; copy and sort only when they are not.
    std::vector<SubtitleCue> reordered;
    // Points either at the member or at the local copy, which is declared outside the branch so
    // that it outlives the pointer's use.
    std::vector<SubtitleCue> const* ordered = &cues;
    if (!cues_sorted(cues))
    {
        reordered = cues;
        sort_cues(reordered);
        ordered = &reordered;
    }
    auto const& sorted = *ordered;
    std::string out;
    std::size_t expected = 0;
    for (auto const& cue : sorted)
    {
        // An estimate to avoid regrowth: the 48 bytes stand for number, timing line and line
        // breaks. A longer cue merely makes the string grow.
        expected += cue.text.size() + 48;
    }
    out.reserve(expected);
    for (std::size_t i = 0; i < sorted.size(); ++i)
    {
        auto const& cue = sorted[i];
        // NaN is tested first because std::max(NaN, 0.0) compares false and would return the NaN.
        double const start = std::isnan(cue.start_time) ? 0.0 : std::max(cue.start_time, 0.0);
        double end = std::isnan(cue.end_time) ? start + MinCueSeconds : std::max(cue.end_time, start + MinCueSeconds);
        end = std::max(end, 0.0);
        if (i > 0)
        {
            out.append("\n\n");
        }
        append_padded(out, i + 1, 1);
        out.push_back('\n');
        append_timestamp(out, start);
        out.append(" --> ");
        append_timestamp(out, end);
        out.push_back('\n');
        out.append(trim(cue.text));
    }
    out.push_back('\n');
    return out;
}

// Reports the first offending cue by its position in the stored list, which differs from its
// number in the written file if the list is unsorted. A document without cues passes.
Result<void> SrtDocument::validate_for_write() const
{
    for (std::size_t i = 0; i < cues.size(); ++i)
    {
        auto const& cue = cues[i];
        std::size_t const n = i + 1;
        if (!std::isfinite(cue.start_time) || !std::isfinite(cue.end_time))
        {
            return make_error(ErrorKind::Invalid, cue_error(n, "时间不是有效数字"));
        }
        if (cue.start_time < 0.0)
        {
            return make_error(ErrorKind::Invalid, cue_error(n, "开始时间不能小于 0"));
        }
        // The small allowance covers rounding in the sum. With a minimum of 0.2, a cue from 0.1 to
        // 0.3 has 0.1 + 0.2 = 0.30000000000000004, just above its end, and would otherwise be
        // refused.
        if (cue.end_time + 2.220446049250313e-16 < cue.start_time + MinCueSeconds)
        {
            return make_error(ErrorKind::Invalid, cue_error(n, "时长不能少于 0.2 秒"));
        }
        if (is_blank(cue.text))
        {
            return make_error(ErrorKind::Invalid, cue_error(n, "内容不能为空"));
        }
    }
    return {};
}

// Each segment is cut into cues on its own, so a cue never spans two segments. Segments may arrive
// in any order, as the sort comes at the end.
SrtDocument SrtDocument::from_sensevoice_segments(std::vector<SpeechSegment> const& segments)
{
    SrtDocument document;
    for (auto const& segment : segments)
    {
        auto cues = segment_to_cues(segment);
        document.cues.insert(document.cues.end(),
                             std::make_move_iterator(cues.begin()),
                             std::make_move_iterator(cues.end()));
    }
    sort_cues(document.cues);
    return document;
}

// Counts graphemes that are not white space: "a b" has three graphemes and counts 2. The floor of
// 1 gives even a blank piece some weight when time is shared out.
std::size_t readable_grapheme_count(std::vector<std::string> const& graphemes)
{
    std::size_t const count = static_cast<std::size_t>(
        std::count_if(graphemes.begin(), graphemes.end(), [](std::string const& g) { return !is_blank(g); }));
    return std::max<std::size_t>(count, 1);
}

// Cuts one segment into cues in three steps: choose how many, place the cuts near good breaks,
// then share out the time by readable length. The cues are contiguous, each starting where the
// previous one ends. Blank text gives none.
std::vector<SubtitleCue> segment_to_cues(SpeechSegment const& segment)
{
    std::vector<std::string> const graphemes = graphemes_of(collapse_white_space(segment.text));
    std::size_t const n = graphemes.size();
    if (n == 0)
    {
        return {};
    }
    double const start = std::max(segment.start, 0.0);
    double const end = std::max(segment.end, start + MinCueSeconds);
    double const duration = end - start;
    std::size_t const strong = static_cast<std::size_t>(std::count_if(
        graphemes.begin(), graphemes.end(), [](auto const& g) { return punctuation_of(g) == Punctuation::Strong; }));
    // The largest demand wins: time, length or the number of strong stops. Ten seconds with 40
    // graphemes and one stop ask for ceil(10 / 3.5) = 3, (40 + 17) / 18 = 3 and 1, so 3 parts.
    std::size_t parts = std::max({static_cast<std::size_t>(std::ceil(duration / CueTargetSeconds)),
                                  (n + CueTargetGraphemes - 1) / CueTargetGraphemes,
                                  strong,
                                  std::size_t{1}});
    // Caps the count so that each cue can last the minimum: with a minimum of 0.2, half a second
    // allows two cues at most. The next cap keeps at least one grapheme per part.
    parts = std::min(parts, std::max(static_cast<std::size_t>(std::floor(duration / MinCueSeconds)), std::size_t{1}));
    parts = std::min(parts, n);

    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::size_t previous = 0;
    for (std::size_t i = 1; i < parts; ++i)
    {
        std::size_t const remaining = parts - i + 1;
        // The step is worked out anew from what is left, so a cut that moved early or late is
        // evened out over the remaining parts.
        auto const step = std::max<std::ptrdiff_t>(
            static_cast<std::ptrdiff_t>(std::round(static_cast<double>(n - previous) / static_cast<double>(remaining))), 1);
        // Leaves one grapheme for each later part. With n = 40 and 3 parts the first cut has a
        // step of round(40 / 3) = 13, a latest position of 38, and a search window from 7 to 19.
        auto const latest = static_cast<std::ptrdiff_t>(n - (parts - i));
        std::ptrdiff_t const target = std::min(static_cast<std::ptrdiff_t>(previous) + step, latest);
        // The lower bound keeps every range non-empty, and it also keeps the index c - 1 below
        // from going under zero.
        std::ptrdiff_t const lo = std::max(std::max<std::ptrdiff_t>(target - BoundarySearch, 0),
                                           static_cast<std::ptrdiff_t>(previous) + 1);
        std::ptrdiff_t const hi = std::min(target + BoundarySearch, latest);
        std::ptrdiff_t best = lo;
        std::ptrdiff_t best_score = -1;
        for (std::ptrdiff_t c = lo; c <= hi; ++c)
        {
            std::ptrdiff_t const score =
                std::abs(c - target) + boundary_penalty(graphemes[static_cast<std::size_t>(c - 1)]);
            // Strictly smaller, so between equal scores the earlier cut stays. In the window 7 to
            // 19 with target 13, a strong stop before cut 16 scores 3 and beats a comma exactly at
            // 13, which scores 100.
            if (best_score < 0 || score < best_score)
            {
                best_score = score;
                best = c;
            }
        }
        ranges.emplace_back(previous, static_cast<std::size_t>(best));
        previous = static_cast<std::size_t>(best);
    }
    ranges.emplace_back(previous, n);

    std::vector<std::size_t> weights;
    std::size_t total_weight = 0;
    for (auto const& [from, to] : ranges)
    {
        std::vector<std::string> const piece(graphemes.begin() + static_cast<std::ptrdiff_t>(from),
                                             graphemes.begin() + static_cast<std::ptrdiff_t>(to));
        weights.push_back(readable_grapheme_count(piece));
        total_weight += weights.back();
    }
    total_weight = std::max<std::size_t>(total_weight, 1);
    // Every cue first receives the minimum, and only the time beyond that is divided by weight.
    // For 5 seconds, a minimum of 0.2 and weights 3 and 1, spare is 4.6 and the first cue lasts
    // 0.2 + 3.45 = 3.65.
    double const spare = std::max(duration - static_cast<double>(ranges.size()) * MinCueSeconds, 0.0);

    std::vector<SubtitleCue> cues;
    double cursor = start;
    for (std::size_t i = 0; i < ranges.size(); ++i)
    {
        double cue_end = 0.0;
        if (i + 1 == ranges.size())
        {
            // The last cue runs to the segment end instead of using its share, so rounding in the
            // earlier shares leaves no gap there.
            cue_end = std::max(end, cursor + MinCueSeconds);
        }
        else
        {
            double const share = spare * static_cast<double>(weights[i]) / static_cast<double>(total_weight);
            // The inner limit keeps a cue from passing the segment end; the outer one comes last
            // because the minimum length takes precedence over it.
            cue_end = std::max(cursor + MinCueSeconds, std::min(cursor + MinCueSeconds + share, end));
        }
        std::string text;
        for (std::size_t g = ranges[i].first; g < ranges[i].second; ++g)
        {
            text += graphemes[g];
        }
        // A cut can fall next to a space, so each piece is trimmed on its own.
        cues.push_back(SubtitleCue{std::string(trim(text)), cursor, cue_end});
        cursor = cue_end;
    }
    return cues;
}

// Reads a whole subtitle file with a size limit. A missing file is an Io error; a link, a
// directory, an oversized file or invalid UTF-8 is an Invalid one.
Result<std::string> read_srt_text_bounded(fs::path const& path)
{
    std::error_code ec;
    auto const status = fs::symlink_status(path, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, "无法读取 SRT 字幕：" + os_error(ec));
    }
    if (status.type() != fs::file_type::regular)
    {
        return make_error(ErrorKind::Invalid, "SRT 字幕必须是普通文件，不能是符号链接");
    }
    std::string const limit_text = "SRT 字幕超过安全读取上限（16 MiB）";
    std::uintmax_t const size = fs::file_size(path, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, "无法读取 SRT 字幕：" + os_error(ec));
    }
    if (size > ReadLimitBytes)
    {
        return make_error(ErrorKind::Invalid, limit_text);
    }
    // O_NOFOLLOW makes the open fail if the name has become a symbolic link since the check above.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        return make_error(ErrorKind::Io, "无法读取 SRT 字幕：" + errno_text());
    }
    // One byte past the limit tells a file that grew after the size check.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t got = 0;
    while (got < ReadLimitBytes + 1)
    {
        // The buffer starts one byte larger than the checked size, so an unchanged 100-byte file
        // leaves room for the read that returns 0 and ends the loop. Only a file that grew makes
        // the buffer double, up to one byte past the limit.
        if (got == text.size())
        {
            text.resize(std::min<std::size_t>(text.size() * 2, ReadLimitBytes + 1));
        }
        ssize_t const n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            // The text is taken before close, which may itself change errno.
            std::string const reason = errno_text();
            ::close(fd);
            return make_error(ErrorKind::Io, "无法读取 SRT 字幕：" + reason);
        }
        if (n == 0)
        {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    if (text.size() > ReadLimitBytes)
    {
        return make_error(ErrorKind::Invalid, limit_text);
    }
    if (!state::is_valid_utf8(text))
    {
        return make_error(ErrorKind::Invalid, "SRT 字幕不是有效的 UTF-8 文本");
    }
    return text;
}

// Maps "dir/clip.mp4" to "dir/clip.srt" and returns that path even if nothing exists there yet, so
// success does not mean there is a file to read. What does exist must be a regular file lying
// directly in the video's real folder.
Result<fs::path> secure_same_stem_srt_path(fs::path const& video_path)
{
    fs::path const folder = video_path.parent_path();
    if (folder.empty() || !video_path.has_filename())
    {
        return make_error(ErrorKind::Invalid, "无法确定视频所在目录");
    }
    fs::path srt_path = video_path;
    srt_path.replace_extension("srt");
    // stat also fails for a dangling link, so absence is confirmed with symlink_status. A dangling
    // link falls through and is refused below as not regular.
    if (!exists_following_links(srt_path))
    {
        std::error_code probe;
        if (fs::symlink_status(srt_path, probe).type() == fs::file_type::not_found)
        {
            return srt_path;
        }
    }
    std::error_code ec;
    auto const status = fs::symlink_status(srt_path, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, "无法检查同名 SRT 字幕：" + os_error(ec));
    }
    if (status.type() != fs::file_type::regular)
    {
        return make_error(ErrorKind::Invalid, "同名 SRT 字幕必须是普通文件，不能是符号链接");
    }
    fs::path const real_folder = fs::canonical(folder, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, "无法验证视频所在目录：" + os_error(ec));
    }
    // Both sides are resolved before comparing, so a video folder that is itself reached through
    // links still matches. The caller gets the path as derived, not the resolved one.
    fs::path const real_srt = fs::canonical(srt_path, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, "无法验证同名 SRT 字幕：" + os_error(ec));
    }
    if (real_srt.parent_path() != real_folder)
    {
        return make_error(ErrorKind::Invalid, "同名 SRT 字幕越过了视频所在目录边界");
    }
    return srt_path;
}

// ---- staged writes ----

fs::path sibling_transaction_path(fs::path const& path, std::string_view id, std::string_view suffix)
{
    std::string name = path.filename().native();
    if (!state::is_valid_utf8(name))
    {
        name = "Movuna-transcript";
    }
    return path.parent_path() / ("." + name + "." + std::string(id) + "." + std::string(suffix));
}

// Returns success only after fsync, so the content has been handed to storage before a rename
// gives it its final name. On failure a partial file may remain; both callers remove it.
Result<void> write_and_sync(fs::path const& path, std::string_view text)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        return make_error(ErrorKind::Io, "无法创建临时文稿 " + shown(path) + "：" + errno_text());
    }
    std::size_t written = 0;
    // A write may take fewer bytes than asked, so the loop continues from what was accepted; an
    // interrupted call is simply repeated.
    while (written < text.size())
    {
        ssize_t const n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            std::string const reason = errno_text();
            ::close(fd);
            return make_error(ErrorKind::Io, "无法写入临时文稿 " + shown(path) + "：" + reason);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
    {
        std::string const reason = errno_text();
        ::close(fd);
        return make_error(ErrorKind::Io, "无法同步临时文稿 " + shown(path) + "：" + reason);
    }
    ::close(fd);
    return {};
}

// The unlink result is dropped on purpose of the signature: cleanup in commit and on error paths
// has nowhere to report it.
void remove_if_exists(fs::path const& path) noexcept
{
    if (exists_following_links(path))
    {
        (void)::unlink(path.c_str());
    }
}

// Expects the new file to be installed at target already; the object only records how to keep or
// undo that.
TextFileTransaction::TextFileTransaction(fs::path target, fs::path backup, bool had_old_file)
    : target_(std::move(target)), backup_(std::move(backup)), had_old_file_(had_old_file)
{
}

TextFileTransaction::TextFileTransaction(TextFileTransaction&& other) noexcept
    : target_(std::move(other.target_)), backup_(std::move(other.backup_)), had_old_file_(other.had_old_file_),
      finished_(other.finished_)
{
    // Disarms the source. Otherwise its destructor would roll back and delete the file the new
    // object now answers for.
    other.finished_ = true;
}

// Leaving scope without commit undoes the write. A failed restore cannot be reported from here, so
// a caller who needs to know calls rollback directly.
TextFileTransaction::~TextFileTransaction()
{
    if (!finished_)
    {
        (void)rollback();
    }
}

// The new file is in place before this is called, so committing only drops the backup. Calling it
// again, or after a rollback, does nothing.
void TextFileTransaction::commit() noexcept
{
    if (finished_)
    {
        return;
    }
    remove_if_exists(backup_);
    finished_ = true;
}

Result<void> TextFileTransaction::rollback()
{
    if (finished_)
    {
        return {};
    }
    // Set before the work, so the destructor does not repeat a failed restore. In that case the
    // old content stays on disk under the backup name.
    finished_ = true;
    remove_if_exists(target_);
    if (had_old_file_ && exists_following_links(backup_))
    {
        if (auto moved = rename_path(backup_, target_); !moved)
        {
            return make_error(ErrorKind::Io, "恢复原文本文件失败：" + moved.error().message);
        }
    }
    return {};
}

// Replaces target with text and returns a transaction that the caller must commit to keep the
// result. The temporary file is complete before the target is touched, so a failed write leaves
// the old file where it was.
Result<TextFileTransaction> begin_text_file_transaction(fs::path const& target, std::string_view text)
{
    if (auto parent = create_parent(target, "无法确定文本输出目录", "无法创建文本目录："); !parent)
    {
        return parent.error();
    }
    if (auto regular = require_regular_or_absent(target); !regular)
    {
        return regular.error();
    }
    std::string const id = uuid::to_string(uuid::new_v4());
    fs::path const temp = sibling_transaction_path(target, id, "tmp");
    fs::path const backup = sibling_transaction_path(target, id, "bak");
    bool moved_old = false;
    // Shared undo for every later step: drops the temporary file and, once the old file has been
    // moved aside, puts it back. The cause is reported, not the outcome of the undo.
    auto const fail = [&](std::string message) -> Error
    {
        remove_if_exists(temp);
        if (moved_old && exists_following_links(backup))
        {
            (void)::rename(backup.c_str(), target.c_str());
        }
        return make_error(ErrorKind::Io, std::move(message));
    };
    if (auto written = write_and_sync(temp, text); !written)
    {
        return fail(written.error().message);
    }
    if (exists_following_links(target))
    {
        if (auto aside = rename_path(target, backup); !aside)
        {
            return fail("无法暂存原文本文件：" + aside.error().message);
        }
        moved_old = true;
    }
    // If this rename fails, moved_old is already set, so fail brings the old file back under its
    // name.
    if (auto installed = rename_path(temp, target); !installed)
    {
        return fail("无法安装新文本文件：" + installed.error().message);
    }
    return TextFileTransaction(target, backup, moved_old);
}

// Validation comes before any directory or file is created, so a bad cue leaves the disk
// unchanged. A document without cues is valid and writes an empty file.
Result<TextFileTransaction> begin_srt_file_transaction(fs::path const& target, SrtDocument const& document)
{
    if (auto valid = document.validate_for_write(); !valid)
    {
        return valid.error();
    }
    return begin_text_file_transaction(target, document.to_srt_text());
}

TranscriptBundleTransaction::TranscriptBundleTransaction(Paths paths, bool had_txt, bool had_srt)
    : paths_(std::move(paths)), had_txt_(had_txt), had_srt_(had_srt)
{
}

TranscriptBundleTransaction::TranscriptBundleTransaction(TranscriptBundleTransaction&& other) noexcept
    : paths_(std::move(other.paths_)), had_txt_(other.had_txt_), had_srt_(other.had_srt_), finished_(other.finished_)
{
    // As with the single-file transaction, the moved-from object must not roll back, or it would
    // remove both new files.
    other.finished_ = true;
}

TranscriptBundleTransaction::~TranscriptBundleTransaction()
{
    if (!finished_)
    {
        (void)rollback();
    }
}

void TranscriptBundleTransaction::commit() noexcept
{
    if (finished_)
    {
        return;
    }
    remove_if_exists(paths_.txt_backup);
    remove_if_exists(paths_.srt_backup);
    finished_ = true;
}

// Attempts both restores even if the first fails and joins the messages, so that a problem with
// the TXT does not keep the old SRT from coming back.
Result<void> TranscriptBundleTransaction::rollback()
{
    if (finished_)
    {
        return {};
    }
    // The new files go first; an old file is then renamed back only if there was one. A name that
    // was unused before the transaction ends up unused again.
    remove_if_exists(paths_.txt);
    remove_if_exists(paths_.srt);
    std::vector<std::string> problems;
    if (had_txt_ && exists_following_links(paths_.txt_backup))
    {
        if (auto moved = rename_path(paths_.txt_backup, paths_.txt); !moved)
        {
            problems.push_back("恢复原 TXT 失败：" + moved.error().message);
        }
    }
    if (had_srt_ && exists_following_links(paths_.srt_backup))
    {
        if (auto moved = rename_path(paths_.srt_backup, paths_.srt); !moved)
        {
            problems.push_back("恢复原 SRT 失败：" + moved.error().message);
        }
    }
    finished_ = true;
    if (problems.empty())
    {
        return {};
    }
    std::string joined;
    for (std::size_t i = 0; i < problems.size(); ++i)
    {
        joined += (i > 0 ? "；" : "") + problems[i];
    }
    return make_error(ErrorKind::Io, std::move(joined));
}

// Installs transcript and subtitles as a pair: on success both are new, on a failed step the
// earlier ones are undone. All content checks run before anything is created, and both temporary
// files are complete before the first rename.
Result<TranscriptBundleTransaction> begin_transcript_bundle_transaction(fs::path const& txt_path,
                                                                        fs::path const& srt_path,
                                                                        std::string_view transcript_text,
                                                                        SrtDocument const& document)
{
    if (is_blank(transcript_text))
    {
        return make_error(ErrorKind::Invalid, "SenseVoice 没有返回可写入的文稿");
    }
    if (auto valid = document.validate_for_write(); !valid)
    {
        return valid.error();
    }
    // Compares component by component, so a doubled separator makes no difference: "a//b" equals
    // "a/b".
    if (std::equal(txt_path.begin(), txt_path.end(), srt_path.begin(), srt_path.end()))
    {
        return make_error(ErrorKind::Invalid, "TXT 与 SRT 输出路径不能相同");
    }
    // Both parents are checked before either directory is created, so an unusable SRT path does
    // not leave a new TXT directory behind.
    if (txt_path.parent_path().empty())
    {
        return make_error(ErrorKind::Invalid, "无法确定 TXT 输出目录");
    }
    if (srt_path.parent_path().empty())
    {
        return make_error(ErrorKind::Invalid, "无法确定 SRT 输出目录");
    }
    if (auto made = create_parent(txt_path, "无法确定 TXT 输出目录", "无法创建文稿目录："); !made)
    {
        return made.error();
    }
    if (auto made = create_parent(srt_path, "无法确定 SRT 输出目录", "无法创建字幕目录："); !made)
    {
        return made.error();
    }
    for (auto const* target : {&txt_path, &srt_path})
    {
        if (auto regular = require_regular_or_absent(*target); !regular)
        {
            return regular.error();
        }
    }
    // One id serves all four staged names, which lets leftovers of the same run be recognised as
    // belonging together.
    std::string const id = uuid::to_string(uuid::new_v4());
    fs::path const txt_temp = sibling_transaction_path(txt_path, id, "tmp");
    fs::path const srt_temp = sibling_transaction_path(srt_path, id, "tmp");
    TranscriptBundleTransaction::Paths const paths{txt_path,
                      srt_path,
                      sibling_transaction_path(txt_path, id, "bak"),
                      sibling_transaction_path(srt_path, id, "bak")};
    auto written = write_and_sync(txt_temp, transcript_text);
    if (written)
    {
        written = write_and_sync(srt_temp, document.to_srt_text());
    }
    if (!written)
    {
        remove_if_exists(txt_temp);
        remove_if_exists(srt_temp);
        return written.error();
    }
    // Recorded before the renames, since afterwards the names no longer tell. The transaction
    // needs the answers again for its rollback.
    bool const had_txt = exists_following_links(txt_path);
    bool const had_srt = exists_following_links(srt_path);
    bool txt_aside = false;
    bool srt_aside = false;
    bool txt_installed = false;
    bool srt_installed = false;
    // Doubles as the stop signal: each step below runs only while it is empty, and the flags
    // record how far the sequence got.
    std::optional<std::string> failure;
    if (had_txt)
    {
        if (auto moved = rename_path(txt_path, paths.txt_backup); !moved)
        {
            failure = "无法暂存原 TXT：" + moved.error().message;
        }
        txt_aside = !failure;
    }
    if (!failure && had_srt)
    {
        if (auto moved = rename_path(srt_path, paths.srt_backup); !moved)
        {
            failure = "无法暂存原 SRT：" + moved.error().message;
        }
        srt_aside = !failure;
    }
    if (!failure)
    {
        if (auto moved = rename_path(txt_temp, txt_path); !moved)
        {
            failure = "无法安装新 TXT：" + moved.error().message;
        }
        txt_installed = !failure;
    }
    if (!failure)
    {
        if (auto moved = rename_path(srt_temp, srt_path); !moved)
        {
            failure = "无法安装新 SRT：" + moved.error().message;
        }
        srt_installed = !failure;
    }
    // Undoes completed steps. If installing the SRT fails, the new TXT is removed first, both
    // backups are renamed back, and the leftover temporary files are deleted. The first failure is
    // what the caller sees; errors during the undo are ignored.
    if (failure)
    {
        if (txt_installed)
        {
            remove_if_exists(txt_path);
        }
        if (srt_installed)
        {
            remove_if_exists(srt_path);
        }
        if (txt_aside && exists_following_links(paths.txt_backup))
        {
            (void)::rename(paths.txt_backup.c_str(), txt_path.c_str());
        }
        if (srt_aside && exists_following_links(paths.srt_backup))
        {
            (void)::rename(paths.srt_backup.c_str(), srt_path.c_str());
        }
        remove_if_exists(txt_temp);
        remove_if_exists(srt_temp);
        return make_error(ErrorKind::Io, std::move(*failure));
    }
    return TranscriptBundleTransaction(paths, had_txt, had_srt);
}

} // namespace srt
