/*
 * Covers the HTTP side of the service calls: the rule for base addresses, the mapping from status
 * codes and replies to error kinds, the exact request sent, and the time and size limits. The
 * tables at the start call pure functions. The rest runs against a local fake server whose routes
 * can stall, drip, redirect or send too much, so the timing tests really wait and need limits far
 * enough apart to hold on a slow machine. Chat failures come back as error kinds, while the plain
 * GET returns finished sentences for the user.
 */
#include "ai/ai_transcript_transport.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "support/http_server.hpp"

namespace
{

using namespace ai_transcript;
using test_support::HttpRoute;
using test_support::HttpServer;

constexpr char const* TransportKey = "sk-test-0123456789";

json::Value parse(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

// A chat reply whose content is `content` (JSON text of the content string).
std::string reply_with(std::string const& content, std::string const& finish = "stop")
{
    json::Value reply{{"model", "deepseek-v4-flash"},
                      {"choices", json::Value::array({json::Value{{"finish_reason", finish},
                                                                  {"message", json::Value{{"content", content}}}}})},
                      {"usage", json::Value{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
    return json::write(reply);
}

HttpRoute transport_json_route(int status, std::string body)
{
    HttpRoute route;
    route.status = status;
    route.content_type = "application/json";
    route.body = std::move(body);
    return route;
}

// Short enough for a test run, with idle below total, so that a silent server is ended by the idle
// limit well before the total one.
ChatTimeLimits short_limits()
{
    ChatTimeLimits limits;
    limits.connect = std::chrono::seconds(2);
    limits.idle = std::chrono::seconds(1);
    limits.total_base = std::chrono::seconds(3);
    return limits;
}

// Creates a new transport for each call. The server's address is plain HTTP, which passes the
// address rule because it is local.
std::variant<json::Value, AiServiceError> chat_with(HttpServer& server, ChatTimeLimits limits = short_limits(),
                                                   bool thinking = false)
{
    auto transport = DeepSeekTransport::create(server.url(""), TransportKey, limits);
    EXPECT_TRUE(transport);
    return (*transport)->chat("deepseek-v4-flash", "系统", "用户", 100, thinking);
}

TEST(AiTranscriptTransport, BaseUrlRule)
{
    struct Row
    {
        std::string input;
        std::string result; // normalised address, or the sentence
        bool ok;
    };
    std::vector<Row> const rows{
        {"  https://api.example.com//  ", "https://api.example.com", true},
        {"https://api.example.com/v1///", "https://api.example.com/v1", true},
        {"HTTPS://API.example.com", "HTTPS://API.example.com", true},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true},
        {"http://127.9.3.1", "http://127.9.3.1", true},
        {"http://localhost:3000", "http://localhost:3000", true},
        {"http://[::1]:9/", "http://[::1]:9", true},
        {"ftp://api.example.com", std::string(BaseUrlFormatText), false},
        {"api.example.com", std::string(BaseUrlFormatText), false},
        {"https://", std::string(BaseUrlFormatText), false},
        {"", std::string(BaseUrlFormatText), false},
        {"http://api.example.com", std::string(BaseUrlInsecureText), false},
        {"http://127.0.0.1.example.com", std::string(BaseUrlInsecureText), false},
        {"http://10.0.0.1", std::string(BaseUrlInsecureText), false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        auto const result = validate_base_url(row.input);
        ASSERT_EQ(row.ok, static_cast<bool>(result));
        // On success the normalised address is compared, otherwise the sentence, so both kinds of
        // row share one column.
        EXPECT_EQ(row.result, row.ok ? *result : result.error().message);
    }
}

TEST(AiTranscriptTransport, StatusTable)
{
    struct Row
    {
        std::uint16_t status;
        std::string body;
        AiServiceError kind;
    };
    // For 400 the body decides: the text under error.message is searched without regard to case
    // for signs of an overlong input. A body that is not JSON, or whose error is a bare string,
    // stays a bad request even if it contains such words. The other codes are judged by number:
    // 500 and 502 are server errors, 503 and 599 count as busy, and codes outside the known
    // ranges, such as 600 or 302, are invalid responses.
    std::vector<Row> const rows{
        {400, R"({"error":{"message":"This model's MAXIMUM context length is 65536 tokens"}})", AiServiceError::InputTooLong},
        {400, R"({"error":{"message":"Input Context too large"}})", AiServiceError::InputTooLong},
        {400, R"({"error":{"message":"prompt too long"}})", AiServiceError::InputTooLong},
        {400, R"({"error":{"message":"bad json"}})", AiServiceError::BadRequest},
        {400, "maximum context length", AiServiceError::BadRequest},
        {400, R"({"error":"maximum"})", AiServiceError::BadRequest},
        {401, "", AiServiceError::InvalidApiKey},
        {402, "", AiServiceError::InsufficientBalance},
        {403, "", AiServiceError::InvalidResponse},
        {404, "", AiServiceError::ModelUnavailable},
        {413, "", AiServiceError::InputTooLong},
        {422, "", AiServiceError::UnsupportedParameters},
        {429, "", AiServiceError::RateLimited},
        {500, "", AiServiceError::ServerError},
        {502, "", AiServiceError::ServerError},
        {503, "", AiServiceError::ServiceBusy},
        {599, "", AiServiceError::ServiceBusy},
        {600, "", AiServiceError::InvalidResponse},
        {302, "", AiServiceError::InvalidResponse},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
        EXPECT_EQ(row.kind, map_http_status(row.status, row.body));
    }
}

TEST(AiTranscriptTransport, ReplyParsingTable)
{
    struct Row
    {
        std::string name;
        std::string reply;
        std::optional<AiServiceError> kind;
    };
    // The finish reason is judged before the content, so a reply cut off for length is reported as
    // truncated even when its JSON happens to be complete. Content must be one JSON value with
    // nothing but whitespace around it; fences or prose make it invalid. Content that parses but
    // yields no usable text, such as an array or blank markdown, is an empty result instead.
    std::vector<Row> const rows{
        {"length wins over content", reply_with(R"({"result_markdown":"x"})", "length"), AiServiceError::Truncated},
        {"other finish", reply_with(R"({"result_markdown":"x"})", "content_filter"), AiServiceError::InvalidResponse},
        {"no choices", R"({"choices":[]})", AiServiceError::InvalidResponse},
        {"missing finish", R"({"choices":[{"message":{"content":"{}"}}]})", AiServiceError::InvalidResponse},
        {"blank content", reply_with(" \n "), AiServiceError::EmptyResult},
        {"content not a string", R"({"choices":[{"finish_reason":"stop","message":{"content":5}}]})",
         AiServiceError::EmptyResult},
        {"fenced content", reply_with("```json\n{\"result_markdown\":\"x\"}\n```"), AiServiceError::InvalidResponse},
        {"prose after", reply_with(R"({"result_markdown":"x"} 完成)"), AiServiceError::InvalidResponse},
        {"array content", reply_with(R"(["x"])"), AiServiceError::EmptyResult},
        {"blank markdown", reply_with(R"({"result_markdown":"   "})"), AiServiceError::EmptyResult},
        {"good", reply_with(R"( {"result_markdown":"  正文  ","change_summary":["  改了  ",3,""],"warnings":"w"} )"),
         std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const parsed = parse_completion(parse(row.reply));
        if (row.kind)
        {
            ASSERT_TRUE(std::holds_alternative<AiServiceError>(parsed));
            EXPECT_EQ(*row.kind, std::get<AiServiceError>(parsed));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<CallResult>(parsed));
        auto const& call = std::get<CallResult>(parsed);
        // The markdown is trimmed. Of the three summary entries, the number and the empty string
        // are dropped and the first is trimmed; warnings given as a bare string instead of an
        // array read as an empty list.
        EXPECT_EQ("正文", call.result_markdown);
        EXPECT_EQ(std::vector<std::string>{"改了"}, call.change_summary);
        EXPECT_EQ(std::vector<std::string>{}, call.warnings);
        EXPECT_EQ("deepseek-v4-flash", call.model);
        EXPECT_EQ("stop", call.finish_reason);
        EXPECT_EQ(15U, call.usage.total_tokens);
        EXPECT_EQ(1U, call.usage.request_count);
    }
}

TEST(AiTranscriptTransport, UsageTable)
{
    // The request count comes first and is 1 even without a usage object, since the call itself
    // took place.
    EXPECT_EQ((AiUsageTotals{1, 0, 0, 0, 0, 0, 0}), parsed_usage(nullptr));
    auto const full = parse(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_cache_hit_tokens":4,
        "prompt_cache_miss_tokens":5,"completion_tokens_details":{"reasoning_tokens":6}})");
    EXPECT_EQ((AiUsageTotals{1, 1, 2, 3, 4, 5, 6}), parsed_usage(&full));
    // Unlike the reader for the stored state, this one does not refuse odd values: a negative, a
    // fraction, a string and a number in place of the details object each become zero, so bad
    // figures cannot cost the user a good answer.
    auto const odd = parse(R"({"prompt_tokens":-1,"completion_tokens":1.5,"total_tokens":"3","completion_tokens_details":7})");
    EXPECT_EQ((AiUsageTotals{1, 0, 0, 0, 0, 0, 0}), parsed_usage(&odd));
}

TEST(AiTranscriptTransport, ChatSendsTheBodyAndHeaders)
{
    HttpServer server;
    server.add("/chat/completions", transport_json_route(200, reply_with(R"({"result_markdown":"好"})")));
    // The same call runs twice, without and then with thinking, and the received requests are
    // compared in that order.
    for (bool const thinking : {false, true})
    {
        SCOPED_TRACE(thinking);
        auto const reply = chat_with(server, short_limits(), thinking);
        ASSERT_TRUE(std::holds_alternative<json::Value>(reply));
    }
    auto const received = server.received();
    ASSERT_EQ(2U, received.size());
    EXPECT_EQ("POST", received[0].method);
    EXPECT_EQ("/chat/completions", received[0].target);
    EXPECT_EQ(std::string("Bearer ") + TransportKey, received[0].header("Authorization"));
    EXPECT_EQ("application/json", received[0].header("Accept"));
    EXPECT_EQ("application/json", received[0].header("Content-Type"));
    // Compared as one string, so the sorted key order and the absence of spaces are pinned as
    // well. Turning thinking on changes the type to enabled and adds the reasoning effort, which
    // is left out entirely otherwise.
    EXPECT_EQ(R"({"max_tokens":100,"messages":[{"content":"系统","role":"system"},{"content":"用户","role":"user"}],)"
              R"("model":"deepseek-v4-flash","response_format":{"type":"json_object"},"stream":false,)"
              R"("thinking":{"type":"disabled"}})",
              received[0].body);
    EXPECT_EQ(R"({"max_tokens":100,"messages":[{"content":"系统","role":"system"},{"content":"用户","role":"user"}],)"
              R"("model":"deepseek-v4-flash","reasoning_effort":"high","response_format":{"type":"json_object"},)"
              R"("stream":false,"thinking":{"type":"enabled"}})",
              received[1].body);
}

TEST(AiTranscriptTransport, ChatFailuresAgainstTheFake)
{
    // A second server as the redirect's target; it has to exist first because its address goes
    // into the Location header. Status 307 asks a client to repeat the POST unchanged, so
    // following it would show up as a request here.
    HttpServer other;
    HttpRoute redirect;
    redirect.status = 307;
    redirect.location = other.url("/chat/completions");
    // Ten bytes over the cap. The error body below has status 400, which would normally be a bad
    // request; being too large makes it an invalid response instead.
    HttpRoute oversized = transport_json_route(200, std::string(ReplyCapBytes + 10, ' '));
    HttpRoute big_error = transport_json_route(400, std::string(ErrorBodyCapBytes + 10, ' '));
    struct Row
    {
        std::string name;
        HttpRoute route;
        AiServiceError kind;
    };
    // The busy row sends a body that is not JSON to show that the status settles the matter before
    // the body is parsed. With status 200 the same kind of body is an invalid response.
    std::vector<Row> const rows{
        {"too long", transport_json_route(400, R"({"error":{"message":"maximum context length exceeded"}})"),
         AiServiceError::InputTooLong},
        {"bad key", transport_json_route(401, "{}"), AiServiceError::InvalidApiKey},
        {"busy", transport_json_route(503, "<html>"), AiServiceError::ServiceBusy},
        {"not json", transport_json_route(200, "OK"), AiServiceError::InvalidResponse},
        {"redirect not followed", redirect, AiServiceError::InvalidResponse},
        {"oversized reply", oversized, AiServiceError::InvalidResponse},
        {"oversized error body", big_error, AiServiceError::InvalidResponse},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        HttpServer server;
        server.add("/chat/completions", row.route);
        // Time enough to send 32 MiB on a loaded machine: the cap, not a limit, must end it.
        auto limits = short_limits();
        // The short limits could run out while the large body is still being sent, and the row
        // would then end as a timeout instead of testing the cap.
        limits.idle = std::chrono::seconds(10);
        limits.total_base = std::chrono::seconds(60);
        auto const reply = chat_with(server, limits);
        ASSERT_TRUE(std::holds_alternative<AiServiceError>(reply));
        EXPECT_EQ(row.kind, std::get<AiServiceError>(reply));
    }
    EXPECT_EQ(std::vector<std::string>{}, other.requests()); // the key never went to the redirect's host

    // Creating the transport checks the address without connecting, so it succeeds even though
    // nothing is expected to listen on port 1; the failure appears when chat is called.
    auto refused = DeepSeekTransport::create("http://127.0.0.1:1", TransportKey, short_limits());
    ASSERT_TRUE(refused);
    auto const outcome = (*refused)->chat("m", "s", "u", 1, false);
    ASSERT_TRUE(std::holds_alternative<AiServiceError>(outcome));
    EXPECT_EQ(AiServiceError::ConnectionFailed, std::get<AiServiceError>(outcome));
    auto const insecure = DeepSeekTransport::create("http://api.example.com", TransportKey);
    ASSERT_FALSE(insecure);
    EXPECT_EQ(BaseUrlInsecureText, insecure.error().message);
}

TEST(AiTranscriptTransport, TimeLimitsAllowADribbleAndEndASilence)
{
    HttpRoute dribble = transport_json_route(200, reply_with(R"({"result_markdown":"慢"})"));
    dribble.chunked = true;
    // Blank lines are sent ahead of the JSON. They must keep the connection alive and still leave
    // a reply that parses, as whitespace before a JSON value is allowed.
    dribble.blank_lines = 5;
    dribble.pause = std::chrono::milliseconds(300); // 1.5 s in all, never 1 s without a byte
    HttpServer slow;
    slow.add("/chat/completions", dribble);
    auto const answered = chat_with(slow);
    ASSERT_TRUE(std::holds_alternative<json::Value>(answered));

    HttpRoute silent = transport_json_route(200, reply_with(R"({"result_markdown":"x"})"));
    // Four seconds of silence against an idle limit of one second.
    silent.silence = std::chrono::seconds(4);
    HttpServer quiet;
    quiet.add("/chat/completions", silent);
    auto const idle = chat_with(quiet);
    ASSERT_TRUE(std::holds_alternative<AiServiceError>(idle));
    EXPECT_EQ(AiServiceError::Timeout, std::get<AiServiceError>(idle));

    // Bytes keep coming but the whole call takes longer than its total limit.
    auto limits = short_limits();
    limits.total_base = std::chrono::seconds(1);
    HttpServer long_one;
    // Eight pauses of 300 ms make 2.4 s, past the total of 1 s, while each gap stays below the
    // idle limit. So the total limit has to end this call.
    dribble.blank_lines = 8;
    long_one.add("/chat/completions", dribble);
    auto const total = chat_with(long_one, limits);
    ASSERT_TRUE(std::holds_alternative<AiServiceError>(total));
    EXPECT_EQ(AiServiceError::Timeout, std::get<AiServiceError>(total));

    // Content that drips far below the minimum rate ends as a time-out long before its end, although
    // a byte comes often enough for the idle limit; keep-alive blanks before it never count.
    HttpRoute drip = json_route(200, reply_with(R"({"result_markdown":"慢"})"));
    // Six blanks at 250 ms fill 1.5 s before the content starts.
    drip.blank_lines = 6;
    // One byte every 250 ms is 4 bytes a second, so about 8 bytes in the 2 s span, against the
    // 1,024 required below.
    drip.chunk = 1;
    drip.pause = std::chrono::milliseconds(250);
    HttpServer dripping;
    dripping.add("/chat/completions", drip);
    auto drip_limits = short_limits();
    // Raised far beyond the length of the drip, so that neither this limit nor the idle limit can
    // be the one that ends the call.
    drip_limits.total_base = std::chrono::seconds(600);
    drip_limits.slow_bytes = 1024;
    drip_limits.slow_span = std::chrono::seconds(2);
    auto const dripped = chat_with(dripping, drip_limits);
    ASSERT_TRUE(std::holds_alternative<AiServiceError>(dripped));
    EXPECT_EQ(AiServiceError::Timeout, std::get<AiServiceError>(dripped));
}

TEST(AiTranscriptTransport, AuthorizedGet)
{
    HttpServer server;
    server.add("/models", transport_json_route(200, R"({"data":[{"id":"a"}]})"));
    server.add("/user/balance", transport_json_route(401, "{}"));
    server.add("/broken", transport_json_route(200, "{"));
    // The base ends in a slash here and has none in the later calls; both must reach the route
    // without a doubled or missing slash.
    auto const models = authorized_get(server.url("/"), TransportKey, "models");
    ASSERT_TRUE(models) << models.error().message;
    EXPECT_EQ(parse(R"({"data":[{"id":"a"}]})"), *models);
    // Taken before the other calls, so the count of one belongs to this GET alone.
    auto const received = server.received();
    ASSERT_EQ(1U, received.size());
    EXPECT_EQ("GET", received[0].method);
    EXPECT_EQ(std::string("Bearer ") + TransportKey, received[0].header("Authorization"));
    EXPECT_EQ("application/json", received[0].header("Accept"));
    // The version is part of the literal, so a change to it in the program has to be repeated
    // here.
    EXPECT_EQ("Movuna-movuna-platform/7.35.0", received[0].header("User-Agent"));

    auto const balance = authorized_get(server.url(""), TransportKey, "user/balance");
    ASSERT_FALSE(balance);
    EXPECT_EQ("DeepSeek API Key 无效。", balance.error().message);
    // Status 200 with a body that stops after the opening brace: the sentence points to the base
    // address, since a reply that does not parse suggests a different kind of server.
    auto const broken = authorized_get(server.url(""), TransportKey, "broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ("DeepSeek 服务返回的内容无法解析，请确认 Base URL 指向 DeepSeek 兼容接口", broken.error().message);
    auto const refused = authorized_get("http://127.0.0.1:1", TransportKey, "models");
    ASSERT_FALSE(refused);
    EXPECT_EQ("DeepSeek 网络连接失败，请检查网络、代理或 Base URL 后重试", refused.error().message);

    HttpRoute silent = transport_json_route(200, "{}");
    silent.silence = std::chrono::seconds(4);
    server.add("/slow", silent);
    // The last argument is this call's time limit, 1 s against 4 s of silence.
    auto const slow = authorized_get(server.url(""), TransportKey, "slow", std::chrono::seconds(1));
    ASSERT_FALSE(slow);
    EXPECT_EQ("连接 DeepSeek 超时，请检查网络后重试", slow.error().message);
    for (auto const* text : {balance.error().message.c_str(), broken.error().message.c_str()})
    {
        // These sentences are shown to the user, so the key sent with the request must not turn up
        // in them.
        EXPECT_EQ(std::string::npos, std::string(text).find(TransportKey));
    }
}

} // namespace
