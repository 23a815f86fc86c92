#pragma once

// Runs one AI request: the whole text in one chat call, each call with one retry for passing failures
// and one enlargement of its budget for a truncated reply; for long texts of the operations that allow
// it, the text in chunks (after a shared outline for the rewriting operations), merged into one
// candidate. Cancellation is tested before every call, every 25 ms of the retry wait, before every
// chunk and at the end; a call on the wire is never interrupted.
//
// Every answered call is billed by the service, also a truncated one and the calls of a request that
// later fails or is cancelled: `Run::billed` sums them for the usage record, while the response's own
// usage counts only the calls that produced it.
//
// Threading: runs on the calling (blocking) thread; the clock and the sleeper come in so that tests
// run the 800 ms wait without sleeping. Nothing is shared between runs.
// Errors: an AiServiceError kind; the command turns it into its sentence.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/ai_transcript_request.hpp"
#include "ai/ai_transcript_transport.hpp"

namespace ai_transcript
{

inline constexpr std::string_view ChunkedWarning = "原文过长，已按段落逐块处理并安全合并。";
inline constexpr std::string_view OutlineWarning = "原文过长，已先生成统一提纲，再逐块处理并安全合并。";
inline constexpr std::chrono::milliseconds RetryWait{800};
inline constexpr std::chrono::milliseconds CancelSlice{25};

// The steady clock and the sleep of the retry wait.
struct Waiting
{
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;
};

// One request's run: what it talks to and what it has been billed so far.
struct Run
{
    AiTransport& transport;
    std::function<bool()> cancelled;
    Waiting waiting;
    AiUsageTotals billed; // every answered call, whatever became of the request
};

// The request must have been through normalize_request_profile.
[[nodiscard]] std::variant<AiTranscriptCandidateResponse, AiServiceError>
execute_request(Run& run, GenerateAiTranscriptRequest const& request);

[[nodiscard]] std::variant<CallResult, AiServiceError> perform_with_output_expansion(Run& run,
                                                                                    GenerateAiTranscriptRequest const& request,
                                                                                    std::string_view source,
                                                                                    std::string_view context_line,
                                                                                    std::uint64_t budget);
[[nodiscard]] std::variant<CallResult, AiServiceError> perform_with_single_retry(Run& run,
                                                                                GenerateAiTranscriptRequest const& request,
                                                                                std::string_view source,
                                                                                std::string_view context_line,
                                                                                std::uint64_t budget);
[[nodiscard]] std::variant<CallResult, AiServiceError> perform_once(Run& run,
                                                                   GenerateAiTranscriptRequest const& request,
                                                                   std::string_view source,
                                                                   std::string_view context_line,
                                                                   std::uint64_t budget);

// The operations whose long texts go in chunks, and those that make an outline first.
[[nodiscard]] bool allows_fallback(AiTranscriptOperation operation) noexcept;
[[nodiscard]] bool outline_first(AiTranscriptOperation operation) noexcept;

} // namespace ai_transcript
