/*
 * Turns one request into chat calls, in layers: one call, that call with a retry, and that pair
 * again with a larger budget. execute_request first sends the whole text through these layers and
 * goes over to chunks only when the text or its reply was too long and the operation allows it.
 * Each layer hands failures up as values, and the first one that no layer can mend ends the
 * request. `Run` is the state shared by the layers: answered calls add to its `billed`, while the
 * response's usage is summed separately.
 */
#include "ai/ai_transcript_pipeline.hpp"

#include <algorithm>

#include "state/text.hpp"

namespace ai_transcript
{

namespace
{

using CallOutcome = std::variant<CallResult, AiServiceError>;

// These failures may go away when the same call is repeated. InputTooLong and Truncated are left
// out because the callers answer them with smaller pieces or a larger budget.
bool is_passing(AiServiceError error) noexcept
{
    return error == AiServiceError::RateLimited || error == AiServiceError::ServerError ||
           error == AiServiceError::ServiceBusy || error == AiServiceError::ConnectionFailed;
}

// Null means success; otherwise the pointer refers into `outcome` and is valid only as long as
// that lives.
AiServiceError const* failure_of(CallOutcome const& outcome)
{
    return std::get_if<AiServiceError>(&outcome);
}

void append(std::vector<std::string>& to, std::vector<std::string> const& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

} // namespace

// Correction goes in chunks without an outline. The four operations in neither group return the
// whole-text failure as it is.
bool allows_fallback(AiTranscriptOperation operation) noexcept
{
    return operation == AiTranscriptOperation::Correction || outline_first(operation);
}

bool outline_first(AiTranscriptOperation operation) noexcept
{
    return operation == AiTranscriptOperation::ShortVideoScript || operation == AiTranscriptOperation::XiaohongshuPost ||
           operation == AiTranscriptOperation::OfficialAccountArticle || operation == AiTranscriptOperation::Custom;
}

// Sends a single call with no retry. A transport failure returns before billing; an answered call
// is billed even when its content then proves unusable.
CallOutcome perform_once(Run& run,
                         GenerateAiTranscriptRequest const& request,
                         std::string_view source,
                         std::string_view context_line,
                         std::uint64_t budget)
{
    auto const messages = prompts(request, source, context_line);
    auto reply = run.transport.chat(request.model, messages.system, messages.user, budget, thinking_enabled(request));
    if (auto* failure = std::get_if<AiServiceError>(&reply))
    {
        return *failure;
    }
    auto const& value = std::get<json::Value>(reply);
    // The service bills an answered call whatever its content.
    auto const usage = value.is_object() ? value.find("usage") : value.end();
    // Has to stay ahead of parse_completion, whose result may be a failure that goes straight to
    // the caller. The is_object test comes first, so the iterator is used only for an object; a
    // missing usage member is passed as null.
    run.billed += parsed_usage(value.is_object() && usage != value.end() ? &*usage : nullptr);
    return parse_completion(value);
}

// Makes at most two calls. The second outcome is returned whatever it is, so a second passing
// failure reaches the caller.
CallOutcome perform_with_single_retry(Run& run,
                                      GenerateAiTranscriptRequest const& request,
                                      std::string_view source,
                                      std::string_view context_line,
                                      std::uint64_t budget)
{
    if (run.cancelled())
    {
        return AiServiceError::Cancelled;
    }
    auto first = perform_once(run, request, source, context_line, budget);
    auto const* failure = failure_of(first);
    if (failure == nullptr || !is_passing(*failure))
    {
        return first;
    }
    // The 800 ms are measured on the injected clock and slept in slices of at most 25 ms, about 32
    // of them, so a cancel is noticed within roughly one slice.
    auto const until = run.waiting.now() + RetryWait;
    while (true)
    {
        if (run.cancelled())
        {
            return AiServiceError::Cancelled;
        }
        auto const now = run.waiting.now();
        if (now >= until)
        {
            break;
        }
        run.waiting.sleep(std::min(CancelSlice, std::chrono::duration_cast<std::chrono::milliseconds>(until - now)));
    }
    if (run.cancelled())
    {
        return AiServiceError::Cancelled;
    }
    return perform_once(run, request, source, context_line, budget);
}

// Makes at most two rounds, thus up to four calls when each round also needs its retry. A reply
// still truncated in the second round is returned as Truncated.
CallOutcome perform_with_output_expansion(Run& run,
                                          GenerateAiTranscriptRequest const& request,
                                          std::string_view source,
                                          std::string_view context_line,
                                          std::uint64_t budget)
{
    auto result = perform_with_single_retry(run, request, source, context_line, budget);
    auto const* failure = failure_of(result);
    if (failure == nullptr || *failure != AiServiceError::Truncated)
    {
        return result;
    }
    // The larger of 16,384 more and double, up to the cap. A budget of 5,446 becomes 21,830, since
    // doubling gives only 10,892; from 16,384 upward doubling is at least as large, so 40,000 aims
    // at 80,000.
    std::uint64_t const larger =
        std::min(std::max(saturating_add(budget, 16'384), saturating_add(budget, budget)), BudgetCap);
    // At the cap there is no room to grow, and repeating the same budget would only be billed
    // again.
    if (larger <= budget)
    {
        return AiServiceError::Truncated;
    }
    return perform_with_single_retry(run, request, source, context_line, larger);
}

std::variant<AiTranscriptCandidateResponse, AiServiceError> execute_request(Run& run,
                                                                            GenerateAiTranscriptRequest const& request)
{
    // A blank source ends here without a call, so nothing is billed.
    if (state::is_blank(request.source_markdown))
    {
        return AiServiceError::EmptyResult;
    }
    bool const thinking = thinking_enabled(request);
    auto const whole = perform_with_output_expansion(
        run, request, request.source_markdown, {},
        output_budget(request.operation, thinking, char_count(request.source_markdown)));
    if (auto const* call = std::get_if<CallResult>(&whole))
    {
        // A single part with `chunked` false skips the merge checks; no response comes back when
        // the result is blank.
        auto response = response_from_parts(request, {call->result_markdown}, call->change_summary, call->warnings,
                                            call->usage, call->model, call->finish_reason, false);
        if (!response)
        {
            return AiServiceError::EmptyResult;
        }
        return std::move(*response);
    }
    // Truncated here means that the enlarged budget was not enough either. Only these two kinds
    // can be helped by smaller pieces.
    auto const kind = std::get<AiServiceError>(whole);
    if ((kind != AiServiceError::InputTooLong && kind != AiServiceError::Truncated) || !allows_fallback(request.operation))
    {
        return kind;
    }
    auto const chunks = split_markdown(request.source_markdown);
    // A single chunk would repeat the call that has just failed. The kind becomes InputTooLong
    // even if it was Truncated.
    if (chunks.size() < 2)
    {
        return AiServiceError::InputTooLong;
    }

    std::string outline;
    std::vector<std::string> results;
    std::vector<std::string> change_summary;
    std::vector<std::string> warnings;
    std::string model = request.model;
    std::string finish_reason = "stop";
    // Starts at zero: the failed whole-text calls are in `run.billed` but do not count towards the
    // response.
    AiUsageTotals usage;
    if (outline_first(request.operation))
    {
        // The outline is made from the opening of each chunk, not the full text. The `false` for
        // thinking matches the speed mode that outline_request sets.
        auto const outline_call = outline_request(request);
        auto const digest = outline_digest(chunks);
        auto const made = perform_with_output_expansion(
            run, outline_call, digest, {},
            output_budget(AiTranscriptOperation::ContentOutline, false, char_count(digest)));
        if (auto const* failure = failure_of(made))
        {
            return *failure;
        }
        auto const& call = std::get<CallResult>(made);
        outline = call.result_markdown;
        append(change_summary, call.change_summary);
        append(warnings, call.warnings);
        usage = call.usage;
        warnings.emplace_back(OutlineWarning);
    }
    else
    {
        warnings.emplace_back(ChunkedWarning);
    }
    // Chunks run in order and one at a time. A failure in any of them drops the results gathered
    // so far; there is no partial candidate.
    for (std::size_t i = 0; i < chunks.size(); ++i)
    {
        if (run.cancelled())
        {
            return AiServiceError::Cancelled;
        }
        auto const context = chunk_context_line(i + 1, chunks.size(), outline);
        auto const made = perform_with_output_expansion(run, request, chunks[i], context,
                                                        output_budget(request.operation, thinking, char_count(chunks[i])));
        if (auto const* failure = failure_of(made))
        {
            return *failure;
        }
        auto const& call = std::get<CallResult>(made);
        results.push_back(call.result_markdown);
        append(change_summary, call.change_summary);
        append(warnings, call.warnings);
        // The last chunk decides the reported model and finish reason, while usage adds up over
        // the outline and all chunks.
        model = call.model;
        finish_reason = call.finish_reason;
        usage += call.usage;
    }
    // Covers a cancel during the last chunk's call, which the test at the top of the loop no
    // longer sees.
    if (run.cancelled())
    {
        return AiServiceError::Cancelled;
    }
    auto response = response_from_parts(request, results, std::move(change_summary), std::move(warnings), usage,
                                        std::move(model), std::move(finish_reason), true);
    if (!response)
    {
        return AiServiceError::EmptyResult;
    }
    return std::move(*response);
}

} // namespace ai_transcript
