/*
 * Checks a transcript request, runs it through the pipeline and records what it cost, and answers
 * two account queries. A request passes its checks, gets its profile, key, address and transport,
 * and only then is registered in the runtime. From there the path runs straight to the matching
 * finish, so no early return can leave an entry behind. The account queries share one credentials
 * step and one authorized GET, then read the reply leniently: members of the wrong shape become
 * empty values, not errors.
 */
#include "ai/ai_transcript_commands.hpp"

#include <thread>

#include "state/text.hpp"

namespace ai_transcript
{

namespace
{

// Gives an empty string for a non-object, a missing key or a value that is not a string;
// {"currency": 5} yields "" rather than "5".
std::string text_member(json::Value const& object, char const* key)
{
    if (!object.is_object())
    {
        return {};
    }
    auto const found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Address and key for the account queries, in the order their failures are reported.
Result<std::pair<std::string, std::string>> query_credentials(AiHost& host)
{
    auto address = host.state->base_url();
    if (!address)
    {
        return std::move(address).error();
    }
    auto key = host.state->keys().deepseek_api_key();
    if (!key)
    {
        return std::move(key).error();
    }
    // A key that is present but blank counts as missing, so the query ends before any network
    // call.
    if (state::is_blank(*key))
    {
        return make_error(ErrorKind::Invalid, std::string(MissingKeyText));
    }
    return std::pair{std::move(*address), std::move(*key)};
}

} // namespace

Result<AiTranscriptCandidateResponse> generate_ai_transcript(AiHost& host, GenerateAiTranscriptRequest request)
{
    // The checks that need only the request come first, so a bad request fails without touching
    // the key store or the state file.
    if (state::is_blank(request.request_id))
    {
        return make_error(ErrorKind::Invalid, std::string(EmptyRequestIdText));
    }
    if (char_count(request.source_markdown) > SourceCharacterCap)
    {
        return make_error(ErrorKind::Invalid, std::string(SourceTooLongText));
    }
    // Must run before execute_request, which takes `model` and `mode` as already matched; the
    // usage record below also falls back to this model.
    normalize_request_profile(request);
    auto key = host.state->keys().deepseek_api_key();
    if (!key)
    {
        return std::move(key).error();
    }
    if (state::is_blank(*key))
    {
        return make_error(ErrorKind::Invalid, std::string(MissingKeyText));
    }
    auto address = host.state->base_url();
    if (!address)
    {
        return std::move(address).error();
    }
    // The callback owns its copies of the `abandon` pointer and the id but only refers to the
    // runtime, which outlives the command.
    auto& runtime = *host.runtime;
    // The address is checked again here: a file from an older version may hold a plain-http one. The
    // call on the wire ends at exit and also when this request is cancelled, not only between calls.
    auto transport = DeepSeekTransport::create(*address, std::move(*key), host.limits,
                                               [abandon = host.abandon, &runtime, id = request.request_id]
                                               { return abandon->load() || runtime.is_cancelled(id); });
    if (!transport)
    {
        return std::move(transport).error();
    }

    // Registration waits until the transport exists, so none of the returns above needs a finish.
    runtime.begin(request.request_id, std::string(title(request.operation)));
    Run run{**transport, [&runtime, id = request.request_id] { return runtime.is_cancelled(id); }, host.waiting, {}};
    auto outcome = execute_request(run, request);
    // Read while the request is still registered, that is, before finish.
    bool const cancelled = runtime.is_cancelled(request.request_id);
    // Every answered call is billed, also those of a request that failed or was cancelled; a failed
    // recording never fails the request.
    if (run.billed.request_count > 0)
    {
        // A failed request has no response to name a model, so its calls are booked under the
        // requested one.
        auto const* response = std::get_if<AiTranscriptCandidateResponse>(&outcome);
        (void)host.state->record_usage(run.billed, response ? response->model : request.model, request.operation);
    }
    runtime.finish(request.request_id);
    // Cancellation keeps its own kind; every other service failure becomes Network and differs
    // only in its sentence.
    if (auto* failure = std::get_if<AiServiceError>(&outcome))
    {
        return make_error(*failure == AiServiceError::Cancelled ? ErrorKind::Cancelled : ErrorKind::Network,
                          std::string(message(*failure)));
    }
    // Catches a cancel that came after the pipeline's last test: the finished candidate is
    // dropped, though its usage is already recorded.
    if (cancelled)
    {
        return make_error(ErrorKind::Cancelled, std::string(message(AiServiceError::Cancelled)));
    }
    return std::move(std::get<AiTranscriptCandidateResponse>(outcome));
}

// What the runtime answers is dropped, so the caller does not learn whether the id matched a
// request.
void cancel_ai_transcript(AiTranscriptRuntime& runtime, std::string const& request_id)
{
    (void)runtime.cancel(std::string(state::trim(request_id)));
}

// Keeps the reply's order and skips entries without a string id: {"data":[{"id":"a"},{"id":7},3]}
// gives just "a". A reply of another shape gives an empty list.
std::vector<std::string> model_ids(json::Value const& reply)
{
    std::vector<std::string> ids;
    if (!reply.is_object())
    {
        return ids;
    }
    auto const data = reply.find("data");
    if (data == reply.end() || !data->is_array())
    {
        return ids;
    }
    for (auto const& item : *data)
    {
        if (item.is_object())
        {
            if (auto const id = item.find("id"); id != item.end() && id->is_string())
            {
                ids.push_back(id->get<std::string>());
            }
        }
    }
    return ids;
}

// Members that are missing or of the wrong type leave the defaults, false and no balances. Amounts
// stay text, so nothing is rounded.
DeepSeekBalanceSnapshot balance_snapshot(json::Value const& reply)
{
    DeepSeekBalanceSnapshot snapshot;
    if (!reply.is_object())
    {
        return snapshot;
    }
    if (auto const available = reply.find("is_available"); available != reply.end() && available->is_boolean())
    {
        snapshot.is_available = available->get<bool>();
    }
    if (auto const infos = reply.find("balance_infos"); infos != reply.end() && infos->is_array())
    {
        // Each array entry makes one row; an entry that is not an object makes a row of four empty
        // strings.
        for (auto const& info : *infos)
        {
            snapshot.balances.push_back(DeepSeekBalanceInfo{text_member(info, "currency"),
                                                            text_member(info, "total_balance"),
                                                            text_member(info, "granted_balance"),
                                                            text_member(info, "topped_up_balance")});
        }
    }
    return snapshot;
}

Result<std::vector<std::string>> get_deepseek_models(AiHost& host)
{
    auto credentials = query_credentials(host);
    if (!credentials)
    {
        return std::move(credentials).error();
    }
    auto reply = authorized_get(credentials->first, credentials->second, "models");
    if (!reply)
    {
        return std::move(reply).error();
    }
    return model_ids(*reply);
}

Result<DeepSeekBalanceSnapshot> get_deepseek_balance(AiHost& host)
{
    auto credentials = query_credentials(host);
    if (!credentials)
    {
        return std::move(credentials).error();
    }
    auto reply = authorized_get(credentials->first, credentials->second, "user/balance");
    if (!reply)
    {
        return std::move(reply).error();
    }
    return balance_snapshot(*reply);
}

} // namespace ai_transcript
