/*
 * Turns a raw recognised line into clean subtitle text and provides the character tests and the
 * comparison key used with it. Cleaning settles spacing and line shape on code points, applies the
 * table and the whole-line fixes on UTF-8, then goes back to code points to trim the edges. The
 * order matters: the table is matched against text whose spacing the shape step has settled, and
 * the whole-line fixes see what the table left. Calls share nothing but constants.
 */
#include "ocr/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <utility>

namespace ocr
{

namespace
{

// Recurring misreadings of burned-in subtitles, applied in this order, each on the result of the ones
// before it. Some rows rewrite text that may have been read right; they are kept as they are, since
// users' existing texts were cleaned with exactly this table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 116> Corrections{{
    {"升孕考试", "升学考试"},
    {"升考试要迟到了", "升学考试要迟到了"},
    {"还奉得及", "还来得及"},
    {"现在还得及", "现在还来得及"},
    {"早点一办理", "早点办理"},
    {"办理人职", "办理入职"},
    {"办理入职一", "办理入职"},
    {"元了完了", "完了完了"},
    {"兀了完了", "完了完了"},
    {"证亻牛", "证件"},
    {"讠好闹钟", "调好闹钟"},
    {"讠先好闹钟", "调好闹钟"},
    {"讠处好闹钟", "调好闹钟"},
    {"考试难渡", "考试难度"},
    {"你是“第一个", "你是第一个"},
    {"作足第一个出来的", "你是第一个出来的"},
    {"一不是你怎么", "不是你怎么"},
    {"网咆", "网吧"},
    {"一同学快上车", "同学快上车"},
    {"我送你过井", "我送你过去"},
    {"怎么送我到这里来的", "怎么送我到这里来了"},
    {"迮我们看看", "让我们看看"},
    {"{我们看看", "让我们看看"},
    {"《我们看看", "让我们看看"},
    {"喜用触控板", "喜欢用触控板"},
    {"前一瓜天", "前两天"},
    {"前瓜天", "前两天"},
    {"扎丰", "扎手"},
    {"然就很扎手", "然后就很扎手"},
    {"但了之后", "但贴了之后"},
    {"亠直", "一直"},
    {"痛占", "痛点"},
    {"这群去打字", "这样去打字"},
    {"所以海次", "所以每次"},
    {"所以晦次", "所以每次"},
    {"然叽", "然后呢"},
    {"然铌", "然后呢"},
    {"然怎么神奇呢", "然后怎么神奇呢"},
    {"非常劣便", "非常方便"},
    {"非常钓防便", "非常方便"},
    {"我又很-这个触控板", "我又很喜欢这个触控板"},
    {"我厂直嗯过去换", "我一直想过去换"},
    {"我一直嗯过去换", "我一直想过去换"},
    {"我直嗯过去换", "我一直想过去换"},
    {"换彳一要吠几百", "换了要大几百"},
    {"换刁要几百", "换了要大几百"},
    {"然后面我僦网上看到了", "然后呢我就在网上看到了"},
    {"这么款键鼠", "这么一款键鼠"},
    {"就是这罗技键鼠", "就是这款罗技键鼠"},
    {"看辛下", "看一下"},
    {"你看产下", "你看一下"},
    {"打字曲话", "打字的话"},
    {"服真曲", "舒服真的"},
    {"老感别好", "手感特别好"},
    {"老感醋别好", "手感特别好"},
    {"i别好", "手感特别好"},
    {"不蔭挡", "不遮挡"},
    {"神夺", "神奇"},
    {"现杩换", "现切换"},
    {"比霭切换到一个", "比如说我现在切换到一个"},
    {"剪视频的兯景", "剪视频的场景"},
    {"比如说过", "比如说"},
    {"左滑着滑", "左滑右滑"},
    {"左滑佑滑", "左滑右滑"},
    {"左丰是没得动", "左手是没得动"},
    {"冰平滚纶", "水平滚轮"},
    {"放六缩小", "放大缩小"},
    {"放犬缩小", "放大缩小"},
    {"窗口导僦", "窗口导航"},
    {"这个键哈一", "这个键哈"},
    {"它会0么样", "它会怎么样"},
    {"改为放大缩刁", "改为放大缩小"},
    {"你能正常打字", "你才能正常打字"},
    {"一你就能到我的鼠标", "你就能看到我的鼠标"},
    {"按住这个健", "按住这个键"},
    {"切痪窗竹", "切换窗口"},
    {"艹还可以", "还可以"},
    {"是巴", "是吧"},
    {"拖垂翼的", "拖拽的"},
    {"一很神奇的个东西", "很神奇的一个东西"},
    {"一就是这个东西叫做", "就是这个东西叫做"},
    {"桉一下", "按一下"},
    {"泫它是", "它是"},
    {"反按一下", "再按一下"},
    {"畎后", "然后"},
    {"点乛下", "点一下"},
    {"屏亻", "屏幕"},
    {"屏慕", "屏幕"},
    {"多没备", "多设备"},
    {"windos", "Windows"},
    {"window$", "Windows"},
    {"本期視频", "本期视频"},
    {"欢系统", "双系统"},
    {"M吡电脑", "Mac电脑"},
    {"往君切", "往右切"},
    {"往石忉", "往右切"},
    {"控制两合奄肺邗市", "控制两台电脑啊"},
    {"二般", "一般"},
    {"宅有一个原生的冖个软件", "它有一个原生的一个软件"},
    {"LighttroornPlY", "Lightroom"},
    {"然后这个 a 祧 ions ringvÆ", "然后这个 actions ring 呢"},
    {"你这里有很多功能", "你看这里有很多功能"},
    {"一在比如说", "然后比如说"},
    {"我匍整体弹出的页面", "我刚整体弹出的页面"},
    {"秉下选音乐", "上下选音乐"},
    {"常用件也是", "常用软件也是"},
    {"往往这边左", "往这边左"},
    {"你看看我M上就有了", "你看看我Mac上就有了"},
    {"好了这就是", "好这就是"},
    {"Y&MX Master 4 的一个测评了", "罗技 MX Master 4 的一个测评了"},
    {"windows", "Windows"},
    {"f0w功能", "flow功能"},
    {"windo界面", "Windows界面"},
    {"多的去控制", "多设备的去控制"},
    {"它可以定义", "它可以自定义"},
    {"把哒些功能", "把这些功能"},
}};

// Trimmed from both ends of a cleaned line, not from its middle.
constexpr std::u32string_view EdgeMarks = U"'.`{}\u00B7\u201C\u201D\u3001\u300A\u300B\uFF0C\uFF0E";

// Symbols that survive when punctuation is dropped. The table depends on them: the row starting
// with "我又很-" can match an all-Chinese line only because the hyphen is kept.
bool is_kept_symbol(char32_t c)
{
    return c == U'&' || c == U'+' || c == U'-' || c == U'/';
}

bool is_word_character(char32_t c)
{
    return is_alphanumeric(c) || is_kept_symbol(c);
}

std::vector<std::u32string> split_white_space(std::u32string_view text)
{
    std::vector<std::u32string> words;
    std::u32string current;
    for (char32_t c : text)
    {
        if (is_unicode_white_space(c))
        {
            if (!current.empty())
            {
                words.push_back(std::move(current));
                // A moved-from string has no promised content, so it is emptied before the next
                // word.
                current.clear();
            }
        }
        else
        {
            current.push_back(c);
        }
    }
    if (!current.empty())
    {
        words.push_back(std::move(current));
    }
    return words;
}

bool all_ideographs(std::u32string_view word)
{
    return std::all_of(word.begin(), word.end(), is_cjk_ideograph);
}

// Picks one of three treatments. Ideographs are alphabetic in Unicode and count in both totals, so
// the first test asks whether the other letters and digits are no more than the ideographs. "你好
// ok" has 4 and 2, 4 <= 4, and becomes "你好ok". "你 好 Windows" has 9 and 2 and is handled word by
// word, giving "你好 Windows". "用 Mac" has 4 and 1 and is returned as it is.
std::u32string shape(std::u32string const& collapsed)
{
    std::size_t alphanumeric = 0;
    std::size_t ideographs = 0;
    for (char32_t c : collapsed)
    {
        alphanumeric += is_alphanumeric(c) ? 1 : 0;
        ideographs += is_cjk_ideograph(c) ? 1 : 0;
    }
    if (alphanumeric >= 1 && alphanumeric <= 2 * ideographs)
    {
        std::u32string out;
        std::copy_if(collapsed.begin(), collapsed.end(), std::back_inserter(out), is_word_character);
        return out;
    }
    if (ideographs < 2)
    {
        return collapsed;
    }
    std::vector<std::u32string> words;
    for (auto& word : split_white_space(collapsed))
    {
        // Marks are cut from the ends of a word but stay inside it. In a word of marks alone the
        // forward search stops at the end and the backward one at the beginning, so first < last
        // fails and the word is dropped.
        auto const first = std::find_if(word.begin(), word.end(), is_word_character);
        auto const last = std::find_if(word.rbegin(), word.rend(), is_word_character).base();
        if (first < last)
        {
            words.emplace_back(first, last);
        }
    }
    std::u32string out;
    for (std::size_t i = 0; i < words.size(); ++i)
    {
        // Only two wholly ideographic neighbours are joined; next to a Latin or mixed word the
        // space stays.
        if (i > 0 && !(all_ideographs(words[i - 1]) && all_ideographs(words[i])))
        {
            out.push_back(U' ');
        }
        out += words[i];
    }
    return out;
}

// Replaces left to right without looking again at what it has put in, so a replacement containing
// its own pattern cannot loop. The pattern must not be empty: the search would never move forward.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    std::string out;
    std::size_t start = 0;
    for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, start))
    {
        out.append(text, start, found - start).append(to);
        start = found + from.size();
    }
    if (start == 0)
    {
        return;
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

// Fixes that hold only for a whole line or its beginning. As a table row, "同学一" would also turn
// "同学一起" into "同学起".
std::string whole_line_fixes(std::string text)
{
    if (text == "金榜题")
    {
        text = "金榜题名";
    }
    else if (text == "同学一")
    {
        text = "同学";
    }
    else if (text == "服真的")
    {
        text = "舒服真的";
    }
    if (text == "服真")
    {
        text = "舒服真的";
    }
    if (text.starts_with("果大家"))
    {
        text.insert(0, "如");
    }
    if (text.starts_with("果有任何"))
    {
        text.insert(0, "如");
    }
    if (text.starts_with("一如果有任何"))
    {
        text.erase(0, std::string_view("一").size());
    }
    if (text.starts_with('0'))
    {
        // A leading zero goes only when the line has at least two ideographs: "0你好" becomes "你好",
        // while "007" keeps its digits. Just one zero is removed.
        auto const points = code_points(text);
        if (std::count_if(points.begin(), points.end(), is_cjk_ideograph) >= 2)
        {
            text.erase(0, 1);
        }
    }
    return text;
}

} // namespace

bool is_unicode_white_space(char32_t c)
{
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphabetic(char32_t c)
{
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_alphanumeric(char32_t c)
{
    auto const cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) != 0)
    {
        return true;
    }
    // Numbers that are not alphabetic, such as ② or ½, count as well as the decimal digits.
    auto const type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Kana and Hangul lie outside these ranges, so they count as letters but not as ideographs in
// shape.
bool is_cjk_ideograph(char32_t c)
{
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x2FA1F);
}

std::u32string code_points(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length)
    {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT moves i on even over ill-formed input and reports it as a negative value, so the
        // loop ends whatever the bytes are.
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string to_utf8(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size() * 3);
    for (char32_t c : text)
    {
        std::array<std::uint8_t, 4> buffer{};
        std::int32_t n = 0;
        UBool error = 0;
        // For a value UTF-8 cannot hold, such as a lone surrogate, nothing is written and n stays
        // 0, so it drops out of the result.
        U8_APPEND(buffer.data(), n, 4, static_cast<UChar32>(c), error);
        out.append(reinterpret_cast<char const*>(buffer.data()), static_cast<std::size_t>(n));
    }
    return out;
}

std::string normalize_ocr_text(std::string_view text)
{
    std::u32string collapsed;
    for (auto const& word : split_white_space(code_points(text)))
    {
        if (!collapsed.empty())
        {
            collapsed.push_back(U' ');
        }
        collapsed += word;
    }
    // The table's Chinese rows look for unbroken text, so shape must run first: "升孕 考试" becomes
    // "升孕考试" and only then matches the first row.
    std::string corrected = to_utf8(shape(collapsed));
    for (auto const& [from, to] : Corrections)
    {
        replace_all(corrected, from, to);
    }
    std::u32string points = code_points(whole_line_fixes(std::move(corrected)));
    auto const is_edge = [](char32_t c) { return EdgeMarks.find(c) != std::u32string_view::npos; };
    auto const first = std::find_if_not(points.begin(), points.end(), is_edge);
    auto const last = std::find_if_not(points.rbegin(), points.rend(), is_edge).base();
    // The test also covers an empty line and one made of edge marks alone, where first must not be
    // dereferenced.
    return first < last ? to_utf8(std::u32string_view(&*first, static_cast<std::size_t>(last - first))) : std::string();
}

std::string normalize_ocr_multiline(std::vector<std::string> const& lines)
{
    std::string out;
    for (auto const& line : lines)
    {
        std::string const cleaned = normalize_ocr_text(line);
        if (cleaned.empty())
        {
            continue;
        }
        if (!out.empty())
        {
            out.push_back('\n');
        }
        out += cleaned;
    }
    return out;
}

std::size_t meaningful_character_count(std::string_view text)
{
    auto const points = code_points(text);
    return static_cast<std::size_t>(std::count_if(points.begin(), points.end(), is_alphanumeric));
}

// "Mac 电脑!" and "mac电脑" give the same key. Each code point is lower-cased by itself, so its
// neighbours cannot change the result.
std::string compact_ocr_key(std::string_view text)
{
    std::u32string out;
    for (char32_t c : code_points(text))
    {
        std::array<UChar, 2> source{};
        std::int32_t length = 0;
        UBool error = 0;
        U16_APPEND(source.data(), length, 2, static_cast<UChar32>(c), error);
        std::array<UChar, 8> lowered{};
        UErrorCode status = U_ZERO_ERROR;
        std::int32_t const n = u_strToLower(lowered.data(), lowered.size(), source.data(), length, "", &status);
        // When ICU reports a failure, a mapping too long for the buffer included, the character is
        // not lost: it goes into the key unlowered.
        if (U_FAILURE(status))
        {
            if (is_alphanumeric(c))
            {
                out.push_back(c);
            }
            continue;
        }
        // One code point can lower to several, as İ gives i and a combining dot. Each is tested,
        // so the dot, which is not alphanumeric, falls out.
        for (std::int32_t i = 0; i < n;)
        {
            UChar32 lower = 0;
            U16_NEXT(lowered.data(), i, n, lower);
            if (is_alphanumeric(static_cast<char32_t>(lower)))
            {
                out.push_back(static_cast<char32_t>(lower));
            }
        }
    }
    return to_utf8(out);
}

} // namespace ocr
