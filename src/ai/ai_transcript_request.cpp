/*
 * Holds the rules of a request that need no network: operation table, model choice, output
 * budgets, prompts, splitting, merging and the JSON form of an operation. A source is measured in
 * characters, split if needed, wrapped in prompts, and the replies are joined again by
 * response_from_parts. The position of an operation in the table is the link between the parts,
 * since names, budgets and the thinking rule all go by that index. Lengths are counted in UTF-8
 * characters, not bytes, and cuts fall between characters. The functions keep no state between
 * calls.
 */
#include "ai/ai_transcript_request.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "repository/transcript.hpp"
#include "state/text.hpp"

namespace ai_transcript
{

namespace
{

// `name` is the spelling used in JSON, `title` labels the request in the runtime, and
// `instruction` goes into the system prompt.
struct OperationRow
{
    std::string_view name;
    std::string_view title;
    std::string_view instruction;
};

// Rows must stand in the order of the enumerators: index_of reads them by value and
// parse_operation casts the position back. A row inserted in the middle would also shift the
// budgets and the `>= 4` tests below.
constexpr std::array<OperationRow, OperationCount> Operations{{
    {"correction", "AI 纠错", "只修改明确错别字、标点、同音字和明显语病；不得改变事实、数字、人名和原意。"},
    {"formatting", "AI 智能排版", "保留全部信息和原意，只增加合理段落、标题、列表、引用与 Markdown 结构。"},
    {"summary", "AI 摘要", "生成简短摘要和核心要点，不得补充原稿没有的事实。"},
    {"titleIdeas", "AI 标题", "生成多个不同角度的标题候选，使用 Markdown 列表，不改写正文。"},
    {"shortVideoScript", "短视频口播稿", "改写为自然、有节奏、可直接口播的短视频文稿。"},
    {"xiaohongshuPost", "小红书文案", "改写为结构清楚、自然可信的小红书文案，避免夸张和虚假承诺。"},
    {"officialAccountArticle", "公众号文案", "改写为完整、连贯、层次清晰的公众号文章。"},
    {"contentOutline", "内容提纲", "提炼为层级清晰的 Markdown 内容提纲。"},
    {"custom", "自定义要求", "严格按照用户要求处理，同时保持事实与原意安全。"},
}};

// Budget base and factor of indexes 0 to 7; anything above takes the last pair.
struct BudgetRow
{
    std::uint64_t base;
    double factor;
};
// Row i belongs to operation i, so "summary" at index 2 has base 4,096 and factor 0.6. Only
// "custom", index 8, lies beyond the table.
constexpr std::array<BudgetRow, 8> Budgets{{
    {4096, 1.35},
    {4096, 1.35},
    {4096, 0.6},
    {4096, 0.6},
    {8192, 1.8},
    {8192, 1.8},
    {8192, 1.8},
    {4096, 0.6},
}};
constexpr BudgetRow BudgetAbove{8192, 1.8};

// From this many characters on, an oversized paragraph is cut at the next sentence end; ChunkLimit
// is the hard stop if none comes.
constexpr std::size_t SentenceCutThreshold = 12'000;
constexpr std::string_view ParagraphSeparator = "\n\n";

std::size_t index_of(AiTranscriptOperation operation) noexcept
{
    return static_cast<std::size_t>(operation);
}

std::string unknown_variant_text(std::string_view name)
{
    std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < Operations.size(); ++i)
    {
        text += (i == 0 ? "`" : ", `") + std::string(Operations[i].name) + "`";
    }
    return text;
}

// Length in bytes of the UTF-8 sequence led by `lead`; a stray byte counts as one character.
std::size_t sequence_length(unsigned char lead) noexcept
{
    if (lead < 0x80)
    {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0)
    {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0)
    {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0)
    {
        return 4;
    }
    // Continuation bytes (0x80 to 0xBF) and leads from 0xF8 up end here. Returning 1 and never 0
    // keeps each scan moving through malformed text.
    return 1;
}

// `at` must be below text.size(). The minimum handles a sequence cut off at the end: a lone final
// byte 0xE4 announces three bytes, but the result stops at the end of the text.
std::size_t next_char(std::string_view text, std::size_t at) noexcept
{
    return std::min(text.size(), at + sequence_length(static_cast<unsigned char>(text[at])));
}

// The ASCII full stop is not in the set, so "3.14" offers no cut at its point.
bool is_sentence_end(std::string_view character) noexcept
{
    return character == "\n" || character == "!" || character == ";" || character == "?" || character == "！" ||
           character == "；" || character == "？" || character == "。";
}

// The pieces are views into `text` without their separators. There is at least one piece, an empty
// one for empty text; "a\n\n\n\nb" gives "a", "" and "b".
std::vector<std::string_view> split_paragraphs(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true)
    {
        auto const at = text.find(ParagraphSeparator, start);
        if (at == std::string_view::npos)
        {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + ParagraphSeparator.size();
    }
}

// Finds equal paragraphs anywhere in the text, not just neighbours, and compares them trimmed.
// Blank pieces are skipped, or extra empty lines would count as repeats.
bool has_repeated_paragraph(std::string_view merged)
{
    std::set<std::string_view> seen;
    for (auto const piece : split_paragraphs(merged))
    {
        auto const paragraph = state::trim(piece);
        if (!paragraph.empty() && !seen.insert(paragraph).second)
        {
            return true;
        }
    }
    return false;
}

// An odd number means that a code fence was opened and not closed. The search moves on by three,
// so a run of four backticks counts once.
bool has_odd_fences(std::string_view merged)
{
    std::size_t count = 0;
    for (auto at = merged.find("```"); at != std::string_view::npos; at = merged.find("```", at + 3))
    {
        ++count;
    }
    return count % 2 == 1;
}

// True when a heading is more than one level deeper than the one before: "# A" followed by "### B"
// is 3 > 1 + 1. The first heading may have any level, and going back up is always allowed.
bool skips_heading_level(std::string_view merged)
{
    std::size_t previous = 0;
    std::size_t start = 0;
    while (start <= merged.size())
    {
        auto end = merged.find('\n', start);
        if (end == std::string_view::npos)
        {
            end = merged.size();
        }
        auto line = merged.substr(start, end - start);
        if (line.ends_with('\r'))
        {
            line.remove_suffix(1);
        }
        // A line that is empty or all '#' finds nothing; the minimum turns that into the line
        // length, which the next test rejects. White space must follow the marks, so "#tag" is no
        // heading.
        std::size_t const level = std::min(line.find_first_not_of('#'), line.size());
        if (level >= 1 && level < line.size() && state::white_space_length_at(line, level) > 0)
        {
            if (previous > 0 && level > previous + 1)
            {
                return true;
            }
            previous = level;
        }
        // With no newline left, `end` is the text size, so this steps past it and ends the loop.
        start = end + 1;
    }
    return false;
}

} // namespace

// This lookup and the two below do not check the index, so the value has to be a real enumerator.
std::string_view operation_name(AiTranscriptOperation operation) noexcept
{
    return Operations[index_of(operation)].name;
}

std::string_view title(AiTranscriptOperation operation) noexcept
{
    return Operations[index_of(operation)].title;
}

std::string_view instruction(AiTranscriptOperation operation) noexcept
{
    return Operations[index_of(operation)].instruction;
}

// The match is exact and case-sensitive; an unknown name gives nullopt, which the JSON readers
// turn into their error.
std::optional<AiTranscriptOperation> parse_operation(std::string_view name) noexcept
{
    for (std::size_t i = 0; i < Operations.size(); ++i)
    {
        if (Operations[i].name == name)
        {
            return static_cast<AiTranscriptOperation>(i);
        }
    }
    return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept
{
    std::uint64_t const max = std::numeric_limits<std::uint64_t>::max();
    // Compares before adding, because the sum itself would wrap around: with b = 1 and a at the
    // maximum, a > max - 1 holds and the maximum is returned.
    return a > max - b ? max : a + b;
}

AiUsageTotals& AiUsageTotals::operator+=(AiUsageTotals const& other) noexcept
{
    request_count = saturating_add(request_count, other.request_count);
    prompt_tokens = saturating_add(prompt_tokens, other.prompt_tokens);
    completion_tokens = saturating_add(completion_tokens, other.completion_tokens);
    total_tokens = saturating_add(total_tokens, other.total_tokens);
    cache_hit_tokens = saturating_add(cache_hit_tokens, other.cache_hit_tokens);
    cache_miss_tokens = saturating_add(cache_miss_tokens, other.cache_miss_tokens);
    reasoning_tokens = saturating_add(reasoning_tokens, other.reasoning_tokens);
    return *this;
}

// Counts by lead byte, so "a中" has 4 bytes but 2 characters. A stray byte counts as one.
std::size_t char_count(std::string_view text) noexcept
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at = next_char(text, at))
    {
        ++count;
    }
    return count;
}

// Returns a view that never ends inside a well-formed sequence: "中文" with limit 1 gives the first
// three bytes. `text` must outlive the result.
std::string_view cut_chars(std::string_view text, std::size_t limit) noexcept
{
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < limit; ++count)
    {
        at = next_char(text, at);
    }
    return text.substr(0, at);
}

std::string trimmed(std::string_view text)
{
    return std::string(state::trim(text));
}

// Any mode other than "quality" becomes "speed", and the model sent by the caller is replaced.
// ProModel needs both quality mode and an index of 4 or more, from "shortVideoScript" to "custom";
// a quality "summary" still runs on FlashModel.
void normalize_request_profile(GenerateAiTranscriptRequest& request)
{
    request.mode = request.mode == "quality" ? "quality" : "speed";
    bool const pro = request.mode == "quality" && index_of(request.operation) >= 4;
    request.model = std::string(pro ? ProModel : FlashModel);
}

// Has the same condition as `pro` above; the two must change together, or thinking would be asked
// of the other model.
bool thinking_enabled(GenerateAiTranscriptRequest const& request) noexcept
{
    return request.mode == "quality" && index_of(request.operation) >= 4;
}

// Base plus factor times length, with an allowance for thinking, up to BudgetCap. A correction of
// 1,000 characters gets 4,096 + 1,350 = 5,446.
std::uint64_t output_budget(AiTranscriptOperation operation, bool thinking, std::uint64_t characters) noexcept
{
    auto const index = index_of(operation);
    BudgetRow const row = index < Budgets.size() ? Budgets[index] : BudgetAbove;
    double const scaled = row.factor * static_cast<double>(characters);
    // Beyond 2^64 the product cannot be represented; the cap below makes the exact value irrelevant.
    std::uint64_t const extra =
        scaled >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(scaled);
    std::uint64_t budget = saturating_add(row.base, extra);
    if (thinking)
    {
        // The test comes before the multiplication so that a huge count saturates instead of
        // wrapping to a small one.
        std::uint64_t const doubled = characters > std::numeric_limits<std::uint64_t>::max() / 2
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : characters * 2;
        // Twice the length, held between 24,000 and 96,000. At 10,000 characters a short video
        // script gets 8,192 + 18,000 + 24,000 = 50,192 before the cap.
        budget = saturating_add(budget, std::clamp<std::uint64_t>(doubled, 24'000, 96'000));
    }
    return std::min(budget, BudgetCap);
}

// Fixed rules, the reply's JSON shape and the operation's instruction go into the system text; the
// user's extra demand, the chunk context and the source go into the user text.
Prompts prompts(GenerateAiTranscriptRequest const& request, std::string_view source, std::string_view context_line)
{
    Prompts out;
    out.system = "你是 Movuna 的中文 Markdown 文稿助手。必须只输出 JSON：";
    out.system += R"({"result_markdown":"完整 Markdown","change_summary":["修改说明"],"warnings":[]})";
    out.system += "。不得输出代码围栏或额外解释。";
    out.system += instruction(request.operation);
    out.system += request.add_emojis ? "允许少量克制且符合语境的表情符号。" : "禁止主动加入表情符号。";
    out.system += "不得虚构事实、数据、人名、机构或引用。";

    out.user = "请处理下面的完整文稿。";
    if (auto const extra = state::trim(request.custom_instruction); !extra.empty())
    {
        out.user += "\n用户额外要求：";
        out.user += extra;
    }
    // Added without a separator: the context line brings its own leading newline, and it is empty
    // when the whole text is sent.
    out.user += context_line;
    out.user += "\n\n<source_markdown>\n";
    out.user += source;
    out.user += "\n</source_markdown>";
    return out;
}

// `i` counts from 1. An empty outline selects the wording that does not mention one, as for a
// correction in chunks.
std::string chunk_context_line(std::size_t i, std::size_t n, std::string_view outline)
{
    std::string const position = std::to_string(i) + "/" + std::to_string(n);
    if (outline.empty())
    {
        return "\n这是第 " + position + " 段；只处理本段，不补写或重复其他段落。";
    }
    return "\n整篇统一提纲：\n" + std::string(outline) + "\n当前是第 " + position + " 段；只处理本段并服从统一提纲。";
}

// Copies the request and overrides what the outline needs. The user's own instruction is replaced
// here but still reaches the chunk calls, which use the original request. Speed mode also turns
// thinking off.
GenerateAiTranscriptRequest outline_request(GenerateAiTranscriptRequest const& request)
{
    GenerateAiTranscriptRequest outline = request;
    outline.operation = AiTranscriptOperation::ContentOutline;
    outline.model = std::string(FlashModel);
    outline.mode = "speed";
    outline.custom_instruction = "这是长文分段预览。先生成覆盖全部分段的统一提纲。";
    return outline;
}

// Takes at most 900 characters from each chunk under a numbered line. Three long chunks give 3 ×
// (7 + 900) + 2 × 2 = 2,725 characters.
std::string outline_digest(std::vector<std::string> const& chunks)
{
    std::string digest;
    for (std::size_t i = 0; i < chunks.size(); ++i)
    {
        if (i > 0)
        {
            digest += "\n\n";
        }
        digest += "第 " + std::to_string(i + 1) + " 段：\n";
        digest += cut_chars(chunks[i], 900);
    }
    return digest;
}

// Packs whole paragraphs into chunks of at most ChunkLimit characters and cuts inside a paragraph
// only when it is longer than that by itself. The result has at least one element, and text that
// fits comes back untrimmed.
std::vector<std::string> split_markdown(std::string_view text)
{
    if (char_count(text) <= ChunkLimit)
    {
        return {std::string(text)};
    }
    std::vector<std::string> chunks;
    // Chunks are trimmed, and blank ones dropped, so no call is spent on white space.
    auto const emit = [&chunks](std::string_view chunk)
    {
        if (auto const t = state::trim(chunk); !t.empty())
        {
            chunks.emplace_back(t);
        }
    };
    std::string current;
    std::size_t current_chars = 0;
    for (auto const piece : split_paragraphs(text))
    {
        std::size_t const h = char_count(piece);
        if (h <= ChunkLimit)
        {
            // The 2 stands for the separator that joining would add. If `current` is 2 below the
            // limit, even a paragraph of one character would end 1 above it and so starts a new
            // chunk.
            if (!current.empty() && current_chars + 2 + h > ChunkLimit)
            {
                emit(current);
                current.clear();
                current_chars = 0;
            }
            else if (!current.empty())
            {
                current += ParagraphSeparator;
                current_chars += 2;
            }
            current += piece;
            current_chars += h;
            continue;
        }
        // What has been gathered goes out first, or the pieces of the long paragraph would
        // overtake it.
        emit(current);
        current.clear();
        current_chars = 0;
        std::string buffer;
        std::size_t buffer_chars = 0;
        for (std::size_t at = 0; at < piece.size();)
        {
            std::size_t const end = next_char(piece, at);
            auto const character = piece.substr(at, end - at);
            buffer += character;
            ++buffer_chars;
            at = end;
            // The character is already in the buffer, so a sentence keeps its closing mark. The
            // first half of the test bounds a paragraph without sentence ends.
            if (buffer_chars == ChunkLimit || (is_sentence_end(character) && buffer_chars >= SentenceCutThreshold))
            {
                emit(buffer);
                buffer.clear();
                buffer_chars = 0;
            }
        }
        // The rest of a long paragraph becomes a chunk of its own and is not joined with the next
        // paragraph.
        emit(buffer);
    }
    emit(current);
    // Long text made only of white space emits nothing; returning it whole keeps the list from
    // being empty.
    if (chunks.empty())
    {
        return {std::string(text)};
    }
    return chunks;
}

// Joins the parts in order and builds the candidate, or gives nullopt when nothing but white space
// is left. The merge checks only add warnings; they never change or reject the text.
std::optional<AiTranscriptCandidateResponse> response_from_parts(GenerateAiTranscriptRequest const& request,
                                                                 std::vector<std::string> const& parts,
                                                                 std::vector<std::string> change_summary,
                                                                 std::vector<std::string> warnings,
                                                                 AiUsageTotals usage,
                                                                 std::string model,
                                                                 std::string finish_reason,
                                                                 bool chunked)
{
    std::string merged;
    std::optional<std::string_view> previous;
    for (auto const& part : parts)
    {
        auto const kept = state::trim(part);
        // Drops a part equal to the last one kept. `previous` ignores blank parts, so A, blank, A
        // gives a single A. It views into `parts`, which does not change during the loop.
        if (kept.empty() || (previous && *previous == kept))
        {
            continue;
        }
        if (previous)
        {
            merged += ParagraphSeparator;
        }
        merged += kept;
        previous = kept;
    }
    if (state::is_blank(merged))
    {
        return std::nullopt;
    }
    if (chunked)
    {
        if (has_repeated_paragraph(merged))
        {
            warnings.emplace_back(MergeRepeatedWarning);
        }
        if (has_odd_fences(merged))
        {
            warnings.emplace_back(MergeFenceWarning);
        }
        if (skips_heading_level(merged))
        {
            warnings.emplace_back(MergeHeadingWarning);
        }
        // Only a correction should keep roughly its length. For a source of 20,000 characters the
        // bound is 11,000, so 10,999 adds the warning. Multiplying first matters, as 55 / 100
        // would be 0 in integers.
        if (request.operation == AiTranscriptOperation::Correction &&
            char_count(merged) < char_count(request.source_markdown) * 55 / 100)
        {
            warnings.emplace_back(MergeShortWarning);
        }
    }
    AiTranscriptCandidateResponse response;
    response.request_id = request.request_id;
    response.result_markdown = std::move(merged);
    // Each chunk adds its own notes, so the same sentence may occur several times before this.
    response.change_summary = unique_strings(change_summary);
    response.warnings = unique_strings(warnings);
    // The hash is taken from the source, not from the merged result.
    response.source_hash = repository::transcript::working_content_sha256(request.source_markdown);
    response.model = std::move(model);
    response.finish_reason = std::move(finish_reason);
    response.usage = usage;
    return response;
}

// Keeps the first occurrence of each value, in order. The set's views refer to `values`, not to
// `out`, whose strings may move when it grows.
std::vector<std::string> unique_strings(std::vector<std::string> const& values)
{
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    for (auto const& value : values)
    {
        if (seen.insert(value).second)
        {
            out.push_back(value);
        }
    }
    return out;
}

// Keeps the first 32 distinct entries after trimming. An entry above 160 characters is left out,
// not shortened.
std::vector<std::string> normalized_string_list(std::vector<std::string> const& values)
{
    std::vector<std::string> out;
    for (auto const& value : values)
    {
        auto const t = state::trim(value);
        if (t.empty() || char_count(t) > 160 || std::find(out.begin(), out.end(), t) != out.end())
        {
            continue;
        }
        out.emplace_back(t);
        if (out.size() == 32)
        {
            break;
        }
    }
    return out;
}

} // namespace ai_transcript

namespace json
{

using ai_transcript::AiTranscriptOperation;

std::string_view Codec<AiTranscriptOperation>::type_script()
{
    // Built once on first use and kept static, because the function returns a view that must stay
    // valid. The text reads "correction" | "formatting" and so on.
    static std::string const text = []
    {
        std::string out;
        for (std::size_t i = 0; i < ai_transcript::OperationCount; ++i)
        {
            out += (i == 0 ? "\"" : " | \"") +
                   std::string(ai_transcript::operation_name(static_cast<AiTranscriptOperation>(i))) + "\"";
        }
        return out;
    }();
    return text;
}

// Accepts "summary" as well as {"summary": null}. `out` is written only on success.
bool Codec<AiTranscriptOperation>::read(Reader& reader, AiTranscriptOperation& out)
{
    std::string name;
    if (reader.peek_after_blanks() == '{')
    {
        std::string_view key;
        if (!reader.begin_object(expected()))
        {
            return false;
        }
        bool have = false;
        while (reader.next_key(key))
        {
            // A second key fails as soon as it is seen, before its value is read.
            if (have)
            {
                return reader.fail_after_value(ReadErrorKind::InvalidLength, "invalid length 2, expected map with a single key");
            }
            name = std::string(key);
            if (!reader.expect_colon())
            {
                return false;
            }
            if (!reader.take_null())
            {
                // An error the reader already holds is kept; otherwise the value was something
                // other than null.
                return reader.failed() ? false : reader.fail_wrong_type("unit variant");
            }
            have = true;
        }
        // The loop ends on a read error as well as at the closing brace, so this is tested before
        // an object is taken as empty.
        if (reader.failed())
        {
            return false;
        }
        if (!have)
        {
            return reader.fail_after_value(ReadErrorKind::InvalidLength, "invalid length 0, expected map with a single key");
        }
    }
    else if (!reader.read_string(name, expected()))
    {
        return false;
    }
    auto const parsed = ai_transcript::parse_operation(name);
    if (!parsed)
    {
        return reader.fail_after_value(ReadErrorKind::InvalidValue, ai_transcript::unknown_variant_text(name));
    }
    out = *parsed;
    return true;
}

// Takes the same two forms as read, but an object with no key, several keys or a value other than
// null gives the general type error here.
bool Codec<AiTranscriptOperation>::from_tree(Value const& value, AiTranscriptOperation& out, std::string& error)
{
    std::string name;
    if (value.is_string())
    {
        name = value.get<std::string>();
    }
    else if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    {
        name = value.begin().key();
    }
    else
    {
        error = invalid_type_text(value, expected());
        return false;
    }
    auto const parsed = ai_transcript::parse_operation(name);
    if (!parsed)
    {
        error = ai_transcript::unknown_variant_text(name);
        return false;
    }
    out = *parsed;
    return true;
}

// Writes the plain string form only; the object form is accepted but not produced.
void Codec<AiTranscriptOperation>::write(Writer& writer, AiTranscriptOperation value)
{
    writer.string(ai_transcript::operation_name(value));
}

Value Codec<AiTranscriptOperation>::to_tree(AiTranscriptOperation value)
{
    return std::string(ai_transcript::operation_name(value));
}

} // namespace json
