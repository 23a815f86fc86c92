#pragma once

// The back end's only client of the chat-completion service: one chat call with the user's key, the
// reply parsed into one call's result or one of sixteen failure kinds, the authorised GET behind the
// model list and the balance, and the rule every service address passes.
//
// The key travels only in the Authorization header: the address must be https (plain http only to a
// loopback host), redirects are never followed, and no failure text, log line or result holds the key.
// Every call has time limits (connection, silence, total) and a cap on the reply's size.
//
// Threading: every call blocks its thread for up to its time limits; no state is shared between calls,
// so several may run at once on different threads. Nothing here retries, waits or splits.
// Errors: chat and parse_completion return an AiServiceError kind; create, authorized_get and
// validate_base_url return a complete Chinese sentence.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "ai/ai_transcript_request.hpp"
#include "base/result.hpp"
#include "json/value.hpp"

namespace ai_transcript
{

enum class AiServiceError : std::uint8_t
{
    BadRequest,
    InvalidApiKey,
    InsufficientBalance,
    ModelUnavailable,
    RateLimited,
    ServerError,
    ServiceBusy,
    InputTooLong,
    UnsupportedParameters,
    Timeout,
    Cancelled,
    ConnectionFailed,
    NetworkError,
    InvalidResponse,
    EmptyResult,
    Truncated,
};

[[nodiscard]] std::string_view message(AiServiceError error) noexcept;

inline constexpr std::string_view BaseUrlFormatText = "DeepSeek Base URL 格式不正确";
inline constexpr std::string_view BaseUrlInsecureText = "DeepSeek Base URL 必须使用 HTTPS（本机地址除外）";
inline constexpr std::string_view ClientCreationText = "无法创建 DeepSeek 网络客户端";
// The product token of the authorised GET: our platform layer in the framework slot.
inline constexpr std::string_view UserAgent = "Movuna-movuna-platform/7.35.0";

// Trimmed, trailing "/" removed, an absolute http(s) URL with a host, and https unless the host is a
// loopback one (127.0.0.0/8, ::1, "localhost"). The text as typed (not re-serialised) on success.
[[nodiscard]] Result<std::string> validate_base_url(std::string_view address);

[[nodiscard]] AiServiceError map_http_status(std::uint16_t status, std::string_view body);
[[nodiscard]] AiUsageTotals parsed_usage(json::Value const* usage);
[[nodiscard]] std::variant<CallResult, AiServiceError> parse_completion(json::Value const& reply);

// The service as the pipeline sees it.
class AiTransport
{
  public:
    virtual ~AiTransport() = default;
    // The reply as JSON, or the failure kind.
    [[nodiscard]] virtual std::variant<json::Value, AiServiceError> chat(std::string const& model,
                                                                       std::string const& system_prompt,
                                                                       std::string const& user_prompt,
                                                                       std::uint64_t max_tokens,
                                                                       bool thinking) = 0;
};

// Time limits of one chat call. A large budget gets more time: base + 1 s per 100 tokens, at most cap.
struct ChatTimeLimits
{
    std::chrono::seconds connect{30};
    std::chrono::seconds idle{120};
    std::chrono::seconds total_base{120};
    std::chrono::seconds total_cap{2 * 3600};
    // Once the answer's content has begun, fewer bytes than this in `slow_span` end the call as a
    // time-out: a service that drips its answer would otherwise hold a generation for hours.
    std::uint64_t slow_bytes = 1024;
    std::chrono::seconds slow_span{30};
};

inline constexpr std::uint64_t ReplyCapBytes = 32ULL * 1024 * 1024;
inline constexpr std::uint64_t ErrorBodyCapBytes = 1024ULL * 1024;

class DeepSeekTransport final : public AiTransport
{
  public:
    // The address after validate_base_url; the key is kept unchanged. `abandon`, polled while a call
    // is on the wire, ends it as Cancelled (the application's exit; a user's cancel never sets it).
    [[nodiscard]] static Result<std::unique_ptr<DeepSeekTransport>> create(std::string_view base_url,
                                                                          std::string api_key,
                                                                          ChatTimeLimits limits = {},
                                                                          std::function<bool()> abandon = {});

    [[nodiscard]] std::variant<json::Value, AiServiceError> chat(std::string const& model,
                                                               std::string const& system_prompt,
                                                               std::string const& user_prompt,
                                                               std::uint64_t max_tokens,
                                                               bool thinking) override;

    // The request body of a chat call (keys in ascending byte order).
    [[nodiscard]] static std::string request_body(std::string const& model,
                                                  std::string const& system_prompt,
                                                  std::string const& user_prompt,
                                                  std::uint64_t max_tokens,
                                                  bool thinking);

  private:
    DeepSeekTransport(std::string base_url, std::string api_key, ChatTimeLimits limits, std::function<bool()> abandon);

    std::string base_url_;
    std::string api_key_;
    ChatTimeLimits limits_;
    std::function<bool()> abandon_;
};

// GET base + "/" + path with the key; the reply as JSON or a sentence. 30 s in all.
[[nodiscard]] Result<json::Value> authorized_get(std::string_view base_url,
                                                 std::string const& api_key,
                                                 std::string_view path,
                                                 std::chrono::seconds limit = std::chrono::seconds(30));

} // namespace ai_transcript
