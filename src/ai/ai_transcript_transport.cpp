/*
 * Sends JSON requests to the chat-completion service through http_client and turns whatever comes
 * back into a value or one failure kind. Both request paths, DeepSeekTransport::chat and
 * authorized_get, use an address that passed validate_base_url, send through send_capped and read
 * a non-2xx status with map_http_status. They differ in how they fail: chat returns an
 * AiServiceError, authorized_get a sentence. chat hands back the raw reply as JSON;
 * parse_completion is a separate step that takes such a value and digs the answer out of it. A
 * caller needs both steps to get a CallResult.
 */
#include "ai/ai_transcript_transport.hpp"

#include <array>

#include <curl/curl.h>

#include "base/ascii.hpp"
#include "base/http_client.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace ai_transcript
{

namespace
{

// Indexed by the numeric value of AiServiceError, so the order here must match the enum's: entry 4
// is RateLimited, entry 15 Truncated. Adding or moving an enumerator means the same change here.
// Entries 11 and 12 read the same on purpose of the index: ConnectionFailed and NetworkError are
// separate kinds that share one sentence.
constexpr std::array<std::string_view, 16> Messages{{
    "DeepSeek 请求格式错误。",
    "DeepSeek API Key 无效。",
    "DeepSeek 账户余额不足。",
    "DeepSeek 当前模型不可用。",
    "请求过于频繁，请稍后重试。",
    "DeepSeek 服务暂时异常。",
    "DeepSeek 服务繁忙。",
    "文稿过长，DeepSeek 拒绝了本次请求。",
    "当前 DeepSeek 模型不支持本次请求参数。",
    "连接超时，请检查网络后重试。",
    "已取消 DeepSeek 文稿处理。",
    "网络连接失败，请检查网络后重试。",
    "网络连接失败，请检查网络后重试。",
    "DeepSeek 返回内容无法解析，原稿未被覆盖。",
    "DeepSeek 返回了空内容，原稿未被覆盖。",
    "DeepSeek 结果被截断，原稿未被覆盖。",
}};

// The two parts the address rule looks at, both lower-cased for comparison. They are never used to
// rebuild the address.
struct UrlParts
{
    std::string scheme;
    std::string host;
};

// Splits an address with libcurl's own URL parser; nullopt when the handle can't be made, the text
// doesn't parse, or the host is empty. Schemes libcurl can't transfer still parse here, so
// refusing them is left to the scheme check in validate_base_url.
std::optional<UrlParts> parse_url(std::string const& text)
{
    CURLU* handle = curl_url();
    if (handle == nullptr)
    {
        return std::nullopt;
    }
    std::optional<UrlParts> parts;
    // Only absolute addresses: no scheme guessing.
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
    {
        // Both start as null so that the two curl_free calls below are valid whichever
        // curl_url_get fails; the second isn't even tried when the first one does.
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && *host != '\0')
        {
            // Copies the texts into strings before libcurl's buffers are freed.
            parts = UrlParts{ascii::to_lower(scheme), ascii::to_lower(host)};
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    return parts;
}

bool is_loopback_host(std::string_view host)
{
    if (host == "localhost" || host == "[::1]" || host == "::1")
    {
        return true;
    }
    // 127.0.0.0/8 written as four decimal parts.
    if (!host.starts_with("127."))
    {
        return false;
    }
    int parts = 0;
    std::size_t at = 0;
    // The "<=" gives a trailing dot one more round: in "127.0.0.1." the scan reaches the end of
    // the text, finds an empty part and answers false. Without a trailing dot, the last part sets
    // `at` to one past the size and the loop ends.
    while (at <= host.size())
    {
        auto end = host.find('.', at);
        if (end == std::string_view::npos)
        {
            end = host.size();
        }
        auto const part = host.substr(at, end - at);
        // The order matters: std::stoi runs only on one to three decimal digits, so it can neither
        // throw nor overflow.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(part)) > 255)
        {
            return false;
        }
        ++parts;
        at = end + 1;
    }
    return parts == 4;
}

std::string bearer(std::string const& key)
{
    return "Bearer " + key;
}

// The body read under a cap that depends on the status (error bodies are smaller).
struct CappedReply
{
    long status = 0;
    std::string body;
    // Set when the body passed its cap; `body` then holds only the chunks that fitted, while
    // `status` is already known from the head.
    bool too_large = false;
};

// Runs one transfer and collects its body in memory. A reply over the cap comes back as a
// CappedReply with too_large set, not as a TransferError, so callers must check that flag before
// they trust the body to be complete.
std::variant<CappedReply, http_client::TransferError> send_capped(http_client::Request const& request)
{
    CappedReply reply;
    // Starts at the cap for a successful reply; the head callback lowers it to the error cap for a
    // status outside 200 to 299, before the body chunks are counted against it.
    std::uint64_t cap = ReplyCapBytes;
    auto outcome = http_client::stream(
        request,
        [&](http_client::Head const& head) -> Result<void>
        {
            reply.status = head.status;
            if (head.status < 200 || head.status > 299)
            {
                cap = ErrorBodyCapBytes;
            }
            return {};
        },
        [&](std::string_view chunk) -> Result<void>
        {
            // Tested before the append, so the stored body never exceeds the cap; a body of
            // exactly the cap's size is accepted. The chunk that would cross it is dropped whole.
            if (reply.body.size() + chunk.size() > cap)
            {
                reply.too_large = true;
                return make_error(ErrorKind::Invalid, "reply too large");
            }
            reply.body.append(chunk);
            return {};
        });
    if (auto* error = std::get_if<http_client::TransferError>(&outcome))
    {
        // Returning an error from the chunk callback ends the transfer as a failure too. The flag
        // tells that deliberate stop from a real network failure.
        if (reply.too_large)
        {
            return reply;
        }
        return *error;
    }
    reply.status = std::get<http_client::Head>(outcome).status;
    return reply;
}

// Tolerates a value that isn't an object, which parse_completion relies on: the model's content
// may be valid JSON yet an array or a number.
std::string string_or_empty(json::Value const& object, char const* key)
{
    if (!object.is_object())
    {
        return {};
    }
    auto const found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A missing, negative, fractional or textual counter reads as 0, so odd usage data can't fail a
// reply that is otherwise good. Callers check first that `object` is an object.
std::uint64_t counter(json::Value const& object, char const* key)
{
    auto const found = object.find(key);
    // Only a non-negative integer counts: the tree keeps those as unsigned.
    return found != object.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

// Collects the non-blank strings of an array in their order. Items of another type are skipped and
// a missing list is empty, since these lists are secondary to the result text.
std::vector<std::string> trimmed_strings(json::Value const& content, char const* key)
{
    std::vector<std::string> out;
    auto const found = content.find(key);
    if (found == content.end() || !found->is_array())
    {
        return out;
    }
    for (auto const& item : *found)
    {
        if (item.is_string())
        {
            if (auto const t = state::trim(item.get_ref<std::string const&>()); !t.empty())
            {
                out.emplace_back(t);
            }
        }
    }
    return out;
}

} // namespace

std::string_view message(AiServiceError error) noexcept
{
    return Messages[static_cast<std::size_t>(error)];
}

Result<std::string> validate_base_url(std::string_view address)
{
    std::string text(state::trim(address));
    // Callers add their own "/", so a slash left here would double it in the request address.
    while (!text.empty() && text.back() == '/')
    {
        text.pop_back();
    }
    auto const parts = parse_url(text);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
    {
        return make_error(ErrorKind::Invalid, std::string(BaseUrlFormatText));
    }
    // The key goes in a header: never over plain http to another machine.
    if (parts->scheme == "http" && !is_loopback_host(parts->host))
    {
        return make_error(ErrorKind::Invalid, std::string(BaseUrlInsecureText));
    }
    return text;
}

// Sorts a non-2xx status into a failure kind; the body matters only for 400. 500 to 502 are
// ServerError and 503 to 599 ServiceBusy. What remains, such as 403, an unfollowed redirect or the
// 0 that callers pass for an out-of-range status, is InvalidResponse.
AiServiceError map_http_status(std::uint16_t status, std::string_view body)
{
    switch (status)
    {
    case 400:
    {
        json::Value value;
        json::ReadError error;
        if (json::parse(body, value, error) && value.is_object())
        {
            auto const found = value.find("error");
            if (found != value.end() && found->is_object())
            {
                // 400 covers both malformed requests and overlong input, so the service's English
                // message decides: "Maximum context length" gives InputTooLong. An unreadable body
                // or other wording stays BadRequest.
                auto const lower = ascii::to_lower(string_or_empty(*found, "message"));
                if (lower.find("context") != std::string::npos || lower.find("too long") != std::string::npos ||
                    lower.find("maximum") != std::string::npos)
                {
                    return AiServiceError::InputTooLong;
                }
            }
        }
        return AiServiceError::BadRequest;
    }
    case 401:
        return AiServiceError::InvalidApiKey;
    case 402:
        return AiServiceError::InsufficientBalance;
    case 404:
        return AiServiceError::ModelUnavailable;
    case 413:
        return AiServiceError::InputTooLong;
    case 422:
        return AiServiceError::UnsupportedParameters;
    case 429:
        return AiServiceError::RateLimited;
    default:
        break;
    }
    if (status >= 500 && status <= 502)
    {
        return AiServiceError::ServerError;
    }
    if (status >= 503 && status <= 599)
    {
        return AiServiceError::ServiceBusy;
    }
    return AiServiceError::InvalidResponse;
}

// Counts one request even when `usage` is null or not an object, so a call without token figures
// still shows in the request count.
AiUsageTotals parsed_usage(json::Value const* usage)
{
    AiUsageTotals totals;
    totals.request_count = 1;
    if (usage == nullptr || !usage->is_object())
    {
        return totals;
    }
    totals.prompt_tokens = counter(*usage, "prompt_tokens");
    totals.completion_tokens = counter(*usage, "completion_tokens");
    totals.total_tokens = counter(*usage, "total_tokens");
    totals.cache_hit_tokens = counter(*usage, "prompt_cache_hit_tokens");
    totals.cache_miss_tokens = counter(*usage, "prompt_cache_miss_tokens");
    if (auto const details = usage->find("completion_tokens_details");
        details != usage->end() && details->is_object())
    {
        totals.reasoning_tokens = counter(*details, "reasoning_tokens");
    }
    return totals;
}

// Reads the first choice only. The finish reason is judged before the content, so an answer cut
// off at the token limit is reported as Truncated and not as the broken JSON it would probably
// contain.
std::variant<CallResult, AiServiceError> parse_completion(json::Value const& reply)
{
    if (!reply.is_object())
    {
        return AiServiceError::InvalidResponse;
    }
    auto const choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty())
    {
        return AiServiceError::InvalidResponse;
    }
    auto const& choice = choices->front();
    if (!choice.is_object())
    {
        return AiServiceError::InvalidResponse;
    }
    auto const finish = choice.find("finish_reason");
    if (finish == choice.end() || !finish->is_string())
    {
        return AiServiceError::InvalidResponse;
    }
    if (finish->get_ref<std::string const&>() == "length")
    {
        return AiServiceError::Truncated;
    }
    if (finish->get_ref<std::string const&>() != "stop")
    {
        return AiServiceError::InvalidResponse;
    }
    std::string content;
    // A missing message, or content that is null or not a string, leaves the text empty and ends
    // as EmptyResult below.
    if (auto const message_value = choice.find("message"); message_value != choice.end())
    {
        content = string_or_empty(*message_value, "content");
    }
    auto const trimmed_content = state::trim(content);
    if (trimmed_content.empty())
    {
        return AiServiceError::EmptyResult;
    }
    // Second parse: the content is itself a JSON document written by the model, as request_body
    // asks for with response_format.
    json::Value parsed;
    json::ReadError error;
    if (!json::parse(trimmed_content, parsed, error))
    {
        return AiServiceError::InvalidResponse;
    }
    // Content that is valid JSON but no object, or lacks this field, gives "" and so EmptyResult.
    // Past the check below, `parsed` is known to be an object, which trimmed_strings needs.
    auto const markdown_text = string_or_empty(parsed, "result_markdown");
    auto const markdown = state::trim(markdown_text);
    if (markdown.empty())
    {
        return AiServiceError::EmptyResult;
    }
    CallResult result;
    result.result_markdown = std::string(markdown);
    result.change_summary = trimmed_strings(parsed, "change_summary");
    result.warnings = trimmed_strings(parsed, "warnings");
    // The model the service says it used, which may differ from the one requested; "" when the
    // reply doesn't name it.
    result.model = string_or_empty(reply, "model");
    result.finish_reason = "stop";
    auto const usage = reply.find("usage");
    result.usage = parsed_usage(usage == reply.end() ? nullptr : &*usage);
    return result;
}

DeepSeekTransport::DeepSeekTransport(std::string base_url,
                                     std::string api_key,
                                     ChatTimeLimits limits,
                                     std::function<bool()> abandon)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), limits_(limits), abandon_(std::move(abandon))
{
}

// The only way to build a transport, so base_url_ has always passed the address rule by the time
// chat sends the key to it.
Result<std::unique_ptr<DeepSeekTransport>>
DeepSeekTransport::create(std::string_view base_url,
                          std::string api_key,
                          ChatTimeLimits limits,
                          std::function<bool()> abandon)
{
    auto address = validate_base_url(base_url);
    if (!address)
    {
        return std::move(address).error();
    }
    // Plain `new` because the constructor is private and std::make_unique couldn't reach it.
    return std::unique_ptr<DeepSeekTransport>(new DeepSeekTransport(std::move(*address), std::move(api_key), limits, std::move(abandon)));
}

std::string DeepSeekTransport::request_body(std::string const& model,
                                            std::string const& system_prompt,
                                            std::string const& user_prompt,
                                            std::uint64_t max_tokens,
                                            bool thinking)
{
    json::Value body = json::Value::object();
    body["model"] = model;
    body["messages"] = json::Value::array({json::Value{{"role", "system"}, {"content", system_prompt}},
                                           json::Value{{"role", "user"}, {"content", user_prompt}}});
    // The whole answer must arrive as one JSON document, since chat parses the body in one go.
    body["stream"] = false;
    body["max_tokens"] = max_tokens;
    body["response_format"] = json::Value{{"type", "json_object"}};
    body["thinking"] = json::Value{{"type", thinking ? "enabled" : "disabled"}};
    if (thinking)
    {
        // Sent only with thinking on; otherwise the key is absent from the body.
        body["reasoning_effort"] = "high";
    }
    return json::write(body);
}

// Returns the service's reply unexamined beyond being valid JSON; a 2xx reply without a usable
// answer is found only by parse_completion.
std::variant<json::Value, AiServiceError> DeepSeekTransport::chat(std::string const& model,
                                                                  std::string const& system_prompt,
                                                                  std::string const& user_prompt,
                                                                  std::uint64_t max_tokens,
                                                                  bool thinking)
{
    http_client::Request request;
    request.url = base_url_ + "/chat/completions";
    request.method = "POST";
    request.headers = {{"Authorization", bearer(api_key_)},
                       {"Accept", "application/json"},
                       {"Content-Type", "application/json"}};
    request.body = request_body(model, system_prompt, user_prompt, max_tokens, thinking);
    request.user_agent.clear();
    // The address rule was applied to base_url_ alone; a redirect could lead the request, key
    // included, to a host that never passed it. A 3xx answer therefore ends as InvalidResponse.
    request.follow_redirects = false;
    request.connect_timeout = limits_.connect;
    request.idle_timeout = limits_.idle;
    request.minimum_rate = http_client::Request::MinimumRate{limits_.slow_bytes, limits_.slow_span};
    request.stop_requested = abandon_;
    // Large budgets take longer to answer; one fixed limit would fail generations the user pays for.
    auto const total = limits_.total_base + std::chrono::seconds(max_tokens / 100);
    // The division drops the remainder: 4096 tokens with the default limits give 120 + 40 = 160 s.
    // The two-hour cap takes over from 708000 tokens.
    request.total_timeout = std::min(total, limits_.total_cap);
    auto outcome = send_capped(request);
    if (auto* failure = std::get_if<http_client::TransferError>(&outcome))
    {
        // Checked before the cause, so an abandoned call is reported as Cancelled and not as a
        // network failure.
        if (failure->failure == http_client::Failure::Stopped)
        {
            return AiServiceError::Cancelled;
        }
        switch (failure->cause)
        {
        case http_client::Cause::Timeout:
            return AiServiceError::Timeout;
        case http_client::Cause::Connect:
            return AiServiceError::ConnectionFailed;
        default:
            return AiServiceError::NetworkError;
        }
    }
    auto const& reply = std::get<CappedReply>(outcome);
    // Comes before the status check, so an oversized error body is InvalidResponse here whatever
    // its status; authorized_get goes by the status in that case.
    if (reply.too_large)
    {
        return AiServiceError::InvalidResponse;
    }
    if (reply.status < 200 || reply.status > 299)
    {
        // Range-checked before narrowing, because a cast would wrap: 65936 would turn into 400.
        // Out-of-range values become 0, which maps to InvalidResponse.
        auto const status = reply.status < 0 || reply.status > 65535 ? 0 : static_cast<std::uint16_t>(reply.status);
        return map_http_status(status, reply.body);
    }
    json::Value value;
    json::ReadError error;
    if (!json::parse(reply.body, value, error))
    {
        return AiServiceError::InvalidResponse;
    }
    return value;
}

// Checks the address on each call, since it takes one as typed and not a ready transport. `path`
// comes without a leading slash. There is no stop callback, so only the time limits or the size
// cap cut a transfer short.
Result<json::Value> authorized_get(std::string_view base_url,
                                   std::string const& api_key,
                                   std::string_view path,
                                   std::chrono::seconds limit)
{
    auto address = validate_base_url(base_url);
    if (!address)
    {
        return std::move(address).error();
    }
    http_client::Request request;
    request.url = *address + "/" + std::string(path);
    request.headers = {{"Authorization", bearer(api_key)}, {"Accept", "application/json"}};
    request.user_agent = std::string(UserAgent);
    request.follow_redirects = false;
    // Connecting never gets longer than the whole call: a limit of 10 s gives 10 s, one of 60 s
    // still gives 30 s.
    request.connect_timeout = std::min(limit, std::chrono::seconds(30));
    request.total_timeout = limit;
    auto outcome = send_capped(request);
    if (auto* failure = std::get_if<http_client::TransferError>(&outcome))
    {
        switch (failure->cause)
        {
        case http_client::Cause::Timeout:
            return make_error(ErrorKind::Network, "连接 DeepSeek 超时，请检查网络后重试");
        case http_client::Cause::Connect:
            return make_error(ErrorKind::Network, "DeepSeek 网络连接失败，请检查网络、代理或 Base URL 后重试");
        default:
            // libcurl's description names neither the key nor the address.
            return make_error(ErrorKind::Network, "DeepSeek 请求失败：" + failure->message);
        }
    }
    auto const& reply = std::get<CappedReply>(outcome);
    // Only a successful status reports the size. An oversized error reply goes on to the status
    // mapping, where its incomplete body matters only for 400, and there a body that no longer
    // parses gives BadRequest.
    if (reply.too_large && reply.status >= 200 && reply.status <= 299)
    {
        return make_error(ErrorKind::Invalid, state::display_error("响应内容过大，超过 32 MiB"));
    }
    if (reply.status < 200 || reply.status > 299)
    {
        auto const status = reply.status < 0 || reply.status > 65535 ? 0 : static_cast<std::uint16_t>(reply.status);
        // Uses the same sentences as the chat failures, so a refused key reads alike in both
        // places.
        return make_error(ErrorKind::Network, std::string(message(map_http_status(status, reply.body))));
    }
    json::Value value;
    json::ReadError error;
    if (!json::parse(reply.body, value, error))
    {
        // The reader's English position text means nothing to a user; the sentence says what happened.
        return make_error(ErrorKind::Invalid, "DeepSeek 服务返回的内容无法解析，请确认 Base URL 指向 DeepSeek 兼容接口");
    }
    return value;
}

} // namespace ai_transcript
