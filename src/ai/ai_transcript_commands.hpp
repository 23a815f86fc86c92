#pragma once

// The AI service commands: "generate_ai_transcript" (checks, profile, key, address, registration, the
// pipeline, usage), "cancel_ai_transcript", and the account queries "get_deepseek_models" and
// "get_deepseek_balance".
//
// Threading: generate and the two queries block their (command runner) thread for the whole network
// work; the state file's lock is held only to read the address and to add usage, never during a call.
// Several requests may run at once. `AiHost::abandon` is set when the application exits: calls on the
// wire then end at once instead of holding the exit up (a user's cancel still lets them finish).
// Errors: complete Chinese sentences; the key appears in none of them.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_transcript.hpp"
#include "ai/ai_transcript_pipeline.hpp"
#include "ai/ai_transcript_request.hpp"
#include "ai/ai_transcript_state.hpp"
#include "ai/ai_transcript_transport.hpp"
#include "base/result.hpp"
#include "json/record.hpp"

namespace ai_transcript
{

inline constexpr std::string_view EmptyRequestIdText = "AI 请求编号不能为空";
inline constexpr std::string_view SourceTooLongText = "文稿过长，超过本机安全处理上限";

// What the commands need from the shell. `state` and `runtime` outlive every command.
struct AiHost
{
    AiStateFile* state = nullptr;
    AiTranscriptRuntime* runtime = nullptr;
    ChatTimeLimits limits;
    Waiting waiting{.sleep = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }};
    // Set once at exit; the transport polls it while a call is on the wire.
    std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
};

struct DeepSeekBalanceInfo
{
    std::string currency;
    std::string total_balance;
    std::string granted_balance;
    std::string topped_up_balance;
};

struct DeepSeekBalanceSnapshot
{
    bool is_available = false;
    std::vector<DeepSeekBalanceInfo> balances;
};

[[nodiscard]] Result<AiTranscriptCandidateResponse> generate_ai_transcript(AiHost& host,
                                                                           GenerateAiTranscriptRequest request);
void cancel_ai_transcript(AiTranscriptRuntime& runtime, std::string const& request_id);
[[nodiscard]] Result<std::vector<std::string>> get_deepseek_models(AiHost& host);
[[nodiscard]] Result<DeepSeekBalanceSnapshot> get_deepseek_balance(AiHost& host);

// The reply shapes of the two queries.
[[nodiscard]] std::vector<std::string> model_ids(json::Value const& reply);
[[nodiscard]] DeepSeekBalanceSnapshot balance_snapshot(json::Value const& reply);

} // namespace ai_transcript

namespace json
{

template <>
struct RecordTraits<ai_transcript::DeepSeekBalanceInfo>
{
    using R = ai_transcript::DeepSeekBalanceInfo;
    static constexpr std::string_view name = "DeepSeekBalanceInfo";
    static constexpr auto fields = std::make_tuple(field("currency", &R::currency),
                                                   field("totalBalance", &R::total_balance),
                                                   field("grantedBalance", &R::granted_balance),
                                                   field("toppedUpBalance", &R::topped_up_balance));
};

template <>
struct RecordTraits<ai_transcript::DeepSeekBalanceSnapshot>
{
    using R = ai_transcript::DeepSeekBalanceSnapshot;
    static constexpr std::string_view name = "DeepSeekBalanceSnapshot";
    static constexpr auto fields = std::make_tuple(field("isAvailable", &R::is_available), field("balances", &R::balances));
};

} // namespace json
