/*
 * Runs the transcript pipeline without network or real waiting: scripted outcomes answer the chat
 * calls, and sleeps only advance a counter of time. A PipelineFixture owns the transport, the
 * clock and the cancel flag, and its run() hands them to the function under test. The tests work
 * outwards from the single retry through the output expansion to execute_request with its fallback
 * to chunks. They check the recorded calls, the result or error, and run.billed, which counts
 * answered calls. Hooks in the transport and the clock set the cancel flag at a chosen call or
 * sleep.
 */
#include "ai/ai_transcript_pipeline.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "json/writer.hpp"

namespace
{

using namespace ai_transcript;

using Outcome = std::variant<json::Value, AiServiceError>;

// Holds copies of the arguments, since the transport receives references that may be gone by the
// time a test looks at them.
struct Call
{
    std::string model;
    std::string system;
    std::string user;
    std::uint64_t max_tokens;
    bool thinking;
};

// Answers each chat call with the next scripted outcome (the last repeats) and records the calls.
class ScriptedTransport final : public AiTransport
{
  public:
    explicit ScriptedTransport(std::deque<Outcome> script) : script_(std::move(script)) {}

    // The call is recorded before on_call runs, so the hook gets the current call's number,
    // counted from 1, and can act while that call is still unanswered. The script must hold at
    // least one outcome, because front() on an empty deque is undefined.
    Outcome chat(std::string const& model,
                 std::string const& system,
                 std::string const& user,
                 std::uint64_t max_tokens,
                 bool thinking) override
    {
        calls.push_back(Call{model, system, user, max_tokens, thinking});
        if (on_call)
        {
            on_call(calls.size());
        }
        Outcome next = script_.front();
        // The last outcome is never popped, which keeps front() valid however many calls come. A
        // script of one truncated reply therefore truncates each call.
        if (script_.size() > 1)
        {
            script_.pop_front();
        }
        return next;
    }

    std::vector<Call> calls;
    std::function<void(std::size_t)> on_call;

  private:
    std::deque<Outcome> script_;
};

// Builds an answered call. The content is JSON written to a string inside the reply, and a finish
// of "length" marks an answer cut off at its token budget.
json::Value reply(std::string const& markdown,
                  std::vector<std::string> warnings = {},
                  std::string const& finish = "stop",
                  std::uint64_t tokens = 10)
{
    json::Value content{{"result_markdown", markdown}, {"change_summary", json::Value::array()}, {"warnings", warnings}};
    return json::Value{
        {"model", "deepseek-v4-flash"},
        {"choices",
         json::Value::array({json::Value{{"finish_reason", finish}, {"message", json::Value{{"content", json::write(content)}}}}})},
        {"usage", json::Value{{"prompt_tokens", tokens}, {"completion_tokens", 1}, {"total_tokens", tokens + 1}}}};
}

// A steady clock that moves only when the pipeline sleeps.
struct FakeTime
{
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(std::size_t)> on_sleep;

    // The lambdas capture this, so the FakeTime must outlive the Waiting and stay in place.
    // on_sleep runs after the span has been recorded and added, with the number of sleeps so far:
    // a hook that waits for 5 fires at the end of the fifth sleep.
    Waiting waiting()
    {
        return Waiting{[this] { return now; },
                       [this](std::chrono::milliseconds span)
                       {
                           sleeps.push_back(span);
                           now += span;
                           if (on_sleep)
                           {
                               on_sleep(sleeps.size());
                           }
                       }};
    }
};

GenerateAiTranscriptRequest request_of(AiTranscriptOperation operation, std::string source)
{
    GenerateAiTranscriptRequest request;
    request.request_id = "r";
    request.operation = operation;
    request.source_markdown = std::move(source);
    request.mode = "speed";
    // Has to follow the assignment of mode, from which it sets up the request's profile. A test
    // that changes the mode afterwards must call it again, as the custom test does for quality.
    normalize_request_profile(request);
    return request;
}

// The count is in units, not bytes: a Chinese character takes three bytes in UTF-8, so 20,000 of
// them fill 60,000 bytes.
std::string repeat(std::string_view unit, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
    {
        out += unit;
    }
    return out;
}

// Three paragraphs that need two chunks.
std::string long_text()
{
    // This gives 20,000 + 2 + 20,000 = 40,002 characters, and the split falls at the blank line,
    // so each chunk has 20,000.
    return repeat("甲", 20'000) + "\n\n" + repeat("乙", 20'000);
}

struct PipelineFixture
{
    explicit PipelineFixture(std::deque<Outcome> script) : transport(std::move(script)) {}
    ScriptedTransport transport;
    FakeTime time;
    bool cancelled = false;
    // The Run works on this fixture's transport, clock and flag and must not outlive it. The flag
    // is read through a lambda at each check, so a hook that sets it in mid-run is noticed at the
    // next one. Billing starts from zero in each Run.
    Run run() { return Run{transport, [this] { return cancelled; }, time.waiting(), {}}; }
};

TEST(AiTranscriptPipeline, SingleRetryTable)
{
    struct Row
    {
        std::string name;
        std::deque<Outcome> script;
        std::optional<AiServiceError> kind; // none: success
        std::size_t calls;
    };
    // Rate limit, failed connection and busy service are tried a second time; a network error and
    // a time-out are not. Those two rows still have a good reply waiting, so a wrong retry would
    // show as a success. When both attempts fail, the second error is the one returned.
    std::vector<Row> const rows{
        {"rate limited then success", {AiServiceError::RateLimited, reply("好")}, std::nullopt, 2},
        {"twice rate limited", {AiServiceError::RateLimited, AiServiceError::RateLimited}, AiServiceError::RateLimited, 2},
        {"connection failed retried", {AiServiceError::ConnectionFailed, reply("好")}, std::nullopt, 2},
        {"busy then server error", {AiServiceError::ServiceBusy, AiServiceError::ServerError}, AiServiceError::ServerError, 2},
        {"network error at once", {AiServiceError::NetworkError, reply("好")}, AiServiceError::NetworkError, 1},
        {"time-out at once", {AiServiceError::Timeout, reply("好")}, AiServiceError::Timeout, 1},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        PipelineFixture f(row.script);
        auto run = f.run();
        auto const request = request_of(AiTranscriptOperation::Summary, "原文");
        auto const result = perform_with_single_retry(run, request, request.source_markdown, "", 100);
        EXPECT_EQ(row.calls, f.transport.calls.size());
        if (row.kind)
        {
            ASSERT_TRUE(std::holds_alternative<AiServiceError>(result));
            EXPECT_EQ(*row.kind, std::get<AiServiceError>(result));
        }
        else
        {
            ASSERT_TRUE(std::holds_alternative<CallResult>(result));
        }
        if (row.calls == 2)
        {
            // 800 ms in 25 ms slices, no more.
            EXPECT_EQ(32U, f.time.sleeps.size());
        }
    }
}

TEST(AiTranscriptPipeline, CancelInsideTheRetryWaitEndsWithinOneSlice)
{
    PipelineFixture f({AiServiceError::RateLimited, reply("好")});
    // The flag goes up at the end of the fifth slice, after 5 × 25 = 125 ms of the wait. It must
    // be seen before a sixth slice starts, and the good reply that is next in the script must
    // never be asked for.
    f.time.on_sleep = [&f](std::size_t n)
    {
        if (n == 5)
        {
            f.cancelled = true;
        }
    };
    auto run = f.run();
    auto const request = request_of(AiTranscriptOperation::Summary, "原文");
    auto const result = perform_with_single_retry(run, request, request.source_markdown, "", 100);
    ASSERT_TRUE(std::holds_alternative<AiServiceError>(result));
    EXPECT_EQ(AiServiceError::Cancelled, std::get<AiServiceError>(result));
    EXPECT_EQ(5U, f.time.sleeps.size());
    EXPECT_EQ(1U, f.transport.calls.size());

    // With the flag set from the start, the check before the first attempt has to stop the run, so
    // not even one call goes out.
    PipelineFixture before({reply("好")});
    before.cancelled = true;
    auto early = before.run();
    EXPECT_EQ(AiServiceError::Cancelled,
              std::get<AiServiceError>(perform_with_single_retry(early, request, "原文", "", 100)));
    EXPECT_TRUE(before.transport.calls.empty());
}

TEST(AiTranscriptPipeline, OutputExpansionAtAndNearItsCap)
{
    struct Row
    {
        std::uint64_t budget;
        std::vector<std::uint64_t> sent;
    };
    // In these rows the second budget is the larger of double the first and the first plus 16,384,
    // held to 384,000. 17,596 doubles to 35,192, which beats 33,980; 10,000 becomes 26,384, which
    // beats 20,000; 300,000 would double to 600,000 and stops at the cap. A first budget already
    // at the cap leaves no room, so there is no second call.
    std::vector<Row> const rows{
        {17'596, {17'596, 35'192}},
        {10'000, {10'000, 26'384}},
        {300'000, {300'000, 384'000}},
        {384'000, {384'000}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.budget);
        PipelineFixture f({reply("x", {}, "length")});
        auto run = f.run();
        auto const request = request_of(AiTranscriptOperation::Correction, "原文");
        auto const result = perform_with_output_expansion(run, request, "原文", "", row.budget);
        ASSERT_TRUE(std::holds_alternative<AiServiceError>(result));
        EXPECT_EQ(AiServiceError::Truncated, std::get<AiServiceError>(result));
        std::vector<std::uint64_t> sent;
        for (auto const& call : f.transport.calls)
        {
            sent.push_back(call.max_tokens);
        }
        EXPECT_EQ(row.sent, sent);
        // Every answered call is billed, truncated ones too.
        EXPECT_EQ(row.sent.size(), run.billed.request_count);
    }
}

TEST(AiTranscriptPipeline, WholeTextSuccessAndBlankSource)
{
    PipelineFixture f({reply("  结果  ", {"注意"})});
    auto run = f.run();
    auto const request = request_of(AiTranscriptOperation::Formatting, "原文");
    auto const result = execute_request(run, request);
    ASSERT_TRUE(std::holds_alternative<AiTranscriptCandidateResponse>(result));
    auto const& response = std::get<AiTranscriptCandidateResponse>(result);
    // The blanks around the model's markdown are trimmed.
    EXPECT_EQ("结果", response.result_markdown);
    EXPECT_EQ(std::vector<std::string>{"注意"}, response.warnings);
    EXPECT_EQ(1U, response.usage.request_count);
    ASSERT_EQ(1U, f.transport.calls.size());
    // The 2 is the length of the source in characters; in UTF-8 bytes it would be 6.
    EXPECT_EQ(output_budget(AiTranscriptOperation::Formatting, false, 2), f.transport.calls[0].max_tokens);

    PipelineFixture blank({reply("x")});
    auto blank_run = blank.run();
    // A source of blanks and line breaks ends as an empty result before anything is sent, although
    // the script has a reply ready.
    EXPECT_EQ(AiServiceError::EmptyResult,
              std::get<AiServiceError>(execute_request(blank_run, request_of(AiTranscriptOperation::Custom, " \n "))));
    EXPECT_TRUE(blank.transport.calls.empty());
}

TEST(AiTranscriptPipeline, WhichOperationsFallBack)
{
    struct Row
    {
        AiTranscriptOperation operation;
        AiServiceError first;
        std::string source;
        std::optional<AiServiceError> kind;
        std::size_t calls;
    };
    // The call counts show the path taken. Correction makes 3 calls: the refused whole text and
    // two chunks. XiaohongshuPost makes 4, as an outline comes before its chunks. Formatting,
    // summary and outline stop after the refusal even though the text could be split, and a bad
    // request does not lead to chunks for correction either.
    std::vector<Row> const rows{
        {AiTranscriptOperation::Formatting, AiServiceError::InputTooLong, long_text(), AiServiceError::InputTooLong, 1},
        {AiTranscriptOperation::Summary, AiServiceError::InputTooLong, long_text(), AiServiceError::InputTooLong, 1},
        {AiTranscriptOperation::ContentOutline, AiServiceError::InputTooLong, long_text(), AiServiceError::InputTooLong, 1},
        {AiTranscriptOperation::Correction, AiServiceError::InputTooLong, long_text(), std::nullopt, 3},
        {AiTranscriptOperation::XiaohongshuPost, AiServiceError::InputTooLong, long_text(), std::nullopt, 4},
        // One chunk cannot be chunked: a truncated short text ends as too long.
        {AiTranscriptOperation::Correction, AiServiceError::InputTooLong, "短文", AiServiceError::InputTooLong, 1},
        {AiTranscriptOperation::Correction, AiServiceError::BadRequest, long_text(), AiServiceError::BadRequest, 1},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(operation_name(row.operation)) + " " + std::string(message(row.first)));
        PipelineFixture f({row.first, reply("段")});
        auto run = f.run();
        auto const result = execute_request(run, request_of(row.operation, row.source));
        EXPECT_EQ(row.calls, f.transport.calls.size());
        if (row.kind)
        {
            ASSERT_TRUE(std::holds_alternative<AiServiceError>(result));
            EXPECT_EQ(*row.kind, std::get<AiServiceError>(result));
        }
        else
        {
            ASSERT_TRUE(std::holds_alternative<AiTranscriptCandidateResponse>(result));
        }
    }

    // Truncated at both budgets and still one chunk: too long.
    PipelineFixture truncated({reply("x", {}, "length")});
    auto run = truncated.run();
    // 24,000 characters still fit one chunk. The two calls are the first budget and the expanded
    // one; after them the truncation is reported as input that is too long, because there is
    // nothing to split.
    auto const result = execute_request(run, request_of(AiTranscriptOperation::Correction, repeat("字", 24'000)));
    EXPECT_EQ(AiServiceError::InputTooLong, std::get<AiServiceError>(result));
    EXPECT_EQ(2U, truncated.transport.calls.size());
}

TEST(AiTranscriptPipeline, CorrectionChunksWithoutOutline)
{
    // The refusal sends the text into chunks, and both chunk replies carry the same warning to
    // show that duplicates are merged.
    PipelineFixture f({AiServiceError::InputTooLong, reply("一", {"c"}), reply("二", {"c"})});
    auto run = f.run();
    auto const result = execute_request(run, request_of(AiTranscriptOperation::Correction, long_text()));
    ASSERT_TRUE(std::holds_alternative<AiTranscriptCandidateResponse>(result));
    auto const& response = std::get<AiTranscriptCandidateResponse>(result);
    EXPECT_EQ("一\n\n二", response.result_markdown);
    // W1 first, the chunks' warning once, then the short-result check (2 characters of 40,002).
    EXPECT_EQ((std::vector<std::string>{std::string(ChunkedWarning), "c", std::string(MergeShortWarning)}), response.warnings);
    // Two and not three: the refused whole-text call was sent but not answered, so it is not
    // billed.
    EXPECT_EQ(2U, response.usage.request_count);
    ASSERT_EQ(3U, f.transport.calls.size());
    EXPECT_NE(std::string::npos, f.transport.calls[1].user.find("\n这是第 1/2 段；只处理本段，不补写或重复其他段落。"));
    EXPECT_NE(std::string::npos, f.transport.calls[2].user.find("这是第 2/2 段"));
    // A chunk's budget follows its own 20,000 characters, not the 40,002 of the whole text.
    EXPECT_EQ(output_budget(AiTranscriptOperation::Correction, false, 20'000), f.transport.calls[1].max_tokens);
}

TEST(AiTranscriptPipeline, CustomMakesTheOutlineFirstAndCountsEveryCall)
{
    PipelineFixture f({AiServiceError::InputTooLong, reply("# 提纲", {"o"}), reply("一", {"a"}), reply("二", {"b"})});
    auto run = f.run();
    auto request = request_of(AiTranscriptOperation::Custom, long_text());
    request.mode = "quality";
    // Repeated because request_of already set the profile for speed; without it the chunk calls
    // would not get the model and thinking of quality mode.
    normalize_request_profile(request);
    auto const result = execute_request(run, request);
    ASSERT_TRUE(std::holds_alternative<AiTranscriptCandidateResponse>(result));
    auto const& response = std::get<AiTranscriptCandidateResponse>(result);
    // The outline's own warning comes first, then the notice about the outline, then the chunks'
    // warnings in their order. Unlike correction, this operation gets no short-result warning,
    // though its merged text is just as short.
    EXPECT_EQ((std::vector<std::string>{"o", std::string(OutlineWarning), "a", "b"}), response.warnings);
    EXPECT_EQ(3U, response.usage.request_count);
    EXPECT_EQ(3U, run.billed.request_count); // the refused whole-text call was not answered
    ASSERT_EQ(4U, f.transport.calls.size());
    // The outline keeps to the fast model without thinking even in quality mode, while the chunk
    // calls after it use the request's own profile.
    auto const& outline = f.transport.calls[1];
    EXPECT_EQ("deepseek-v4-flash", outline.model);
    EXPECT_FALSE(outline.thinking);
    EXPECT_NE(std::string::npos, outline.system.find("提炼为层级清晰的 Markdown 内容提纲。"));
    // The outline is made from a digest of the chunks instead of the full text, which was just
    // refused for its length. Its budget is therefore derived from the digest's character count.
    auto const digest = outline_digest(split_markdown(long_text()));
    EXPECT_EQ(output_budget(AiTranscriptOperation::ContentOutline, false, char_count(digest)), outline.max_tokens);
    EXPECT_TRUE(outline.user.ends_with("<source_markdown>\n" + digest + "\n</source_markdown>"));
    EXPECT_EQ("deepseek-v4-pro", f.transport.calls[2].model);
    EXPECT_TRUE(f.transport.calls[2].thinking);
    // The finished outline is put into the prompt of the chunk calls, so that separately written
    // parts follow one structure. The last chunk is checked here, at index 3 after the refusal,
    // the outline and the first chunk.
    EXPECT_NE(std::string::npos,
              f.transport.calls[3].user.find("\n整篇统一提纲：\n# 提纲\n当前是第 2/2 段；只处理本段并服从统一提纲。"));
}

TEST(AiTranscriptPipeline, ChunkFailuresAndCancellation)
{
    // One failed chunk fails the whole request with that chunk's error; the text of the first
    // chunk is not returned as a partial result.
    PipelineFixture failing({AiServiceError::InputTooLong, reply("一"), AiServiceError::InsufficientBalance});
    auto run = failing.run();
    auto const failed = execute_request(run, request_of(AiTranscriptOperation::Correction, long_text()));
    EXPECT_EQ(AiServiceError::InsufficientBalance, std::get<AiServiceError>(failed));
    EXPECT_EQ(1U, run.billed.request_count); // the answered first chunk

    // Cancelled while the last chunk is on the wire: the call finishes, the result is dropped.
    PipelineFixture last({AiServiceError::InputTooLong, reply("一"), reply("二")});
    // Call 3 is the second chunk, as call 1 is the refused whole text. No further call follows it,
    // so the cancel is noticed only if the flag is checked again after the last answer.
    last.transport.on_call = [&last](std::size_t n)
    {
        if (n == 3)
        {
            last.cancelled = true;
        }
    };
    auto last_run = last.run();
    auto const cancelled = execute_request(last_run, request_of(AiTranscriptOperation::Correction, long_text()));
    EXPECT_EQ(AiServiceError::Cancelled, std::get<AiServiceError>(cancelled));
    EXPECT_EQ(3U, last.transport.calls.size());
    // Both chunks were answered, so both stay billed although their text is thrown away.
    EXPECT_EQ(2U, last_run.billed.request_count);
}

} // namespace
