#pragma once

// The vocabulary of one AI rewrite: the nine operations with their titles and budgets, the request the
// front end sends to "generate_ai_transcript", the profile rule that picks model and thinking switch,
// the output budget of a call, the exact system and user messages, the usage counters, the result of
// one call and the candidate returned to the front end; and the pure text routines of the long-text
// fallback (split into chunks, merge the results) and the list helpers of the module.
//
// Characters are Unicode scalar values and trimming removes Unicode White_Space (state::trim) in every
// function here.
//
// Threading: plain values and pure functions; re-entrant.
// Errors: decoding uses the JSON reader's own texts ("missing field `x`", "duplicate field `x`",
// "unknown variant `x`, expected one of …"); response_from_parts fails only with EmptyResult (returned
// as std::nullopt, the caller names the kind).

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"

namespace ai_transcript
{

// The index is significant: the model rule and the fallback test index ranges.
enum class AiTranscriptOperation : std::uint8_t
{
    Correction,
    Formatting,
    Summary,
    TitleIdeas,
    ShortVideoScript,
    XiaohongshuPost,
    OfficialAccountArticle,
    ContentOutline,
    Custom,
};

inline constexpr std::size_t OperationCount = 9;

[[nodiscard]] std::string_view operation_name(AiTranscriptOperation operation) noexcept;
[[nodiscard]] std::string_view title(AiTranscriptOperation operation) noexcept;
[[nodiscard]] std::string_view instruction(AiTranscriptOperation operation) noexcept;
// Exact, case-sensitive name; none for anything else.
[[nodiscard]] std::optional<AiTranscriptOperation> parse_operation(std::string_view name) noexcept;

inline constexpr std::string_view FlashModel = "deepseek-v4-flash";
inline constexpr std::string_view ProModel = "deepseek-v4-pro";
inline constexpr std::uint64_t BudgetCap = 384'000;
inline constexpr std::size_t SourceCharacterCap = 1'500'000;

struct GenerateAiTranscriptRequest
{
    std::string request_id;
    AiTranscriptOperation operation = AiTranscriptOperation::Correction;
    std::string source_markdown;
    std::string custom_instruction;
    bool add_emojis = false;
    std::string model;
    std::string mode;
};

// The seven counters; every addition saturates at the largest u64.
struct AiUsageTotals
{
    std::uint64_t request_count = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t total_tokens = 0;
    std::uint64_t cache_hit_tokens = 0;
    std::uint64_t cache_miss_tokens = 0;
    std::uint64_t reasoning_tokens = 0;

    AiUsageTotals& operator+=(AiUsageTotals const& other) noexcept;
    friend bool operator==(AiUsageTotals const&, AiUsageTotals const&) = default;
};

[[nodiscard]] std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept;

// The result of one answered chat call.
struct CallResult
{
    std::string result_markdown;
    std::vector<std::string> change_summary;
    std::vector<std::string> warnings;
    std::string model;
    std::string finish_reason;
    AiUsageTotals usage;
};

struct AiTranscriptCandidateResponse
{
    std::string request_id;
    std::string result_markdown;
    std::vector<std::string> change_summary;
    std::vector<std::string> warnings;
    std::string source_hash;
    std::string model;
    std::string finish_reason;
    AiUsageTotals usage;
};

// Text helpers (one rule for the whole module).
[[nodiscard]] std::size_t char_count(std::string_view text) noexcept;
// The first `limit` characters of `text`.
[[nodiscard]] std::string_view cut_chars(std::string_view text, std::size_t limit) noexcept;
[[nodiscard]] std::string trimmed(std::string_view text);

// mode becomes "quality" (exactly) or "speed"; model becomes the pro model for quality with an index
// of 4 or more, else the flash model.
void normalize_request_profile(GenerateAiTranscriptRequest& request);
[[nodiscard]] bool thinking_enabled(GenerateAiTranscriptRequest const& request) noexcept;
// max_tokens of one call on a text of `characters` characters.
[[nodiscard]] std::uint64_t output_budget(AiTranscriptOperation operation, bool thinking, std::uint64_t characters) noexcept;

struct Prompts
{
    std::string system;
    std::string user;
};
[[nodiscard]] Prompts prompts(GenerateAiTranscriptRequest const& request,
                              std::string_view source,
                              std::string_view context_line);

// Context lines of chunk i (1-based) of n, without or with the shared outline.
[[nodiscard]] std::string chunk_context_line(std::size_t i, std::size_t n, std::string_view outline);
// The outline call's request and source (the digest of the chunks).
[[nodiscard]] GenerateAiTranscriptRequest outline_request(GenerateAiTranscriptRequest const& request);
[[nodiscard]] std::string outline_digest(std::vector<std::string> const& chunks);

// Long texts: chunks of at most 24,000 characters along paragraphs, then sentence ends.
inline constexpr std::size_t ChunkLimit = 24'000;
[[nodiscard]] std::vector<std::string> split_markdown(std::string_view text);

inline constexpr std::string_view MergeRepeatedWarning = "合并结果中可能存在重复段落，请应用前检查。";
inline constexpr std::string_view MergeFenceWarning = "Markdown 代码围栏可能不完整，请应用前检查。";
inline constexpr std::string_view MergeHeadingWarning = "Markdown 标题层级存在跳级，请应用前检查。";
inline constexpr std::string_view MergeShortWarning = "纠错结果明显短于原稿，可能存在内容缺失，请谨慎应用。";

// Joins the parts (consecutive repeats dropped) and, for a chunked run, appends the merge warnings.
// None when the merged text is blank (EmptyResult).
[[nodiscard]] std::optional<AiTranscriptCandidateResponse>
response_from_parts(GenerateAiTranscriptRequest const& request,
                    std::vector<std::string> const& parts,
                    std::vector<std::string> change_summary,
                    std::vector<std::string> warnings,
                    AiUsageTotals usage,
                    std::string model,
                    std::string finish_reason,
                    bool chunked);

// First occurrence of each value, exact comparison, order kept; no trimming, no limit.
[[nodiscard]] std::vector<std::string> unique_strings(std::vector<std::string> const& values);
// Trimmed, non-empty values of at most 160 characters, without repeats, at most 32.
[[nodiscard]] std::vector<std::string> normalized_string_list(std::vector<std::string> const& values);

} // namespace ai_transcript

namespace json
{

// A name, or an object whose single key is the name and whose value is null.
template <>
struct Codec<ai_transcript::AiTranscriptOperation>
{
    static std::string_view expected() { return "enum AiTranscriptOperation"; }
    static std::string_view type_script();
    static bool read(Reader& reader, ai_transcript::AiTranscriptOperation& out);
    static bool from_tree(Value const& value, ai_transcript::AiTranscriptOperation& out, std::string& error);
    static void write(Writer& writer, ai_transcript::AiTranscriptOperation value);
    static Value to_tree(ai_transcript::AiTranscriptOperation value);
};

template <>
struct RecordTraits<ai_transcript::GenerateAiTranscriptRequest>
{
    using R = ai_transcript::GenerateAiTranscriptRequest;
    static constexpr std::string_view name = "GenerateAiTranscriptRequest";
    static constexpr bool sequence_form = true;
    static constexpr auto fields = std::make_tuple(field("requestId", &R::request_id, Presence::Required),
                                                   field("operation", &R::operation, Presence::Required),
                                                   field("sourceMarkdown", &R::source_markdown, Presence::Required),
                                                   field("customInstruction", &R::custom_instruction, Presence::Required),
                                                   field("addEmojis", &R::add_emojis, Presence::Required),
                                                   field("model", &R::model, Presence::Required),
                                                   field("mode", &R::mode, Presence::Required));
};

template <>
struct RecordTraits<ai_transcript::AiUsageTotals>
{
    using R = ai_transcript::AiUsageTotals;
    static constexpr std::string_view name = "AiUsageTotals";
    static constexpr auto fields = std::make_tuple(field("requestCount", &R::request_count),
                                                   field("promptTokens", &R::prompt_tokens),
                                                   field("completionTokens", &R::completion_tokens),
                                                   field("totalTokens", &R::total_tokens),
                                                   field("cacheHitTokens", &R::cache_hit_tokens),
                                                   field("cacheMissTokens", &R::cache_miss_tokens),
                                                   field("reasoningTokens", &R::reasoning_tokens));
};

template <>
struct RecordTraits<ai_transcript::AiTranscriptCandidateResponse>
{
    using R = ai_transcript::AiTranscriptCandidateResponse;
    static constexpr std::string_view name = "AiTranscriptCandidateResponse";
    static constexpr auto fields = std::make_tuple(field("requestId", &R::request_id),
                                                   field("resultMarkdown", &R::result_markdown),
                                                   field("changeSummary", &R::change_summary),
                                                   field("warnings", &R::warnings),
                                                   field("sourceHash", &R::source_hash),
                                                   field("model", &R::model),
                                                   field("finishReason", &R::finish_reason),
                                                   field("usage", &R::usage));
};

} // namespace json
