/*
 * Drives the AI transcript commands end to end against a local HTTP server that plays the DeepSeek
 * service, with the state file in a temporary directory and the API key in memory. Each test
 * builds a Fixture, sets up what the server answers where it needs to, calls commands and checks
 * results, received requests or the usage read back from the state file. Retry waits run on a fake
 * clock, while network time is real. Two tests cancel from a second thread, which first waits
 * until the server has the request that is to be cut off.
 */
#include "ai/ai_transcript_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "json/reader.hpp"
#include "support/fixed_clock.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace
{

using namespace ai_transcript;
using test_support::HttpRoute;
using test_support::HttpServer;
namespace fs = std::filesystem;

// Sent as the bearer token and also planted in the 401 body, so a key that leaked into the error
// sentence would fail the comparison there.
constexpr char const* Key = "sk-secret-key-42";

// Holds the key in a public field, so a test can blank it between calls. Reads are counted and
// writes are not: a refusal that comes before the key is needed must leave the count unchanged.
class MemoryKeys final : public ApiKeyStore
{
  public:
    Result<std::string> deepseek_api_key() override
    {
        ++reads;
        return key;
    }
    Result<void> set_deepseek_api_key(std::string_view value) override
    {
        key = std::string(value);
        return {};
    }
    std::string key;
    int reads = 0;
};

// The markdown travels as JSON text inside the JSON reply, so the content is written to a string
// first and the whole reply after it. The total is tokens plus one: the default 7 gives the 8 that
// the usage test expects.
std::string completion(std::string const& markdown, std::uint64_t tokens = 7)
{
    json::Value content{{"result_markdown", markdown}, {"change_summary", json::Value::array({"改"})},
                        {"warnings", json::Value::array()}};
    json::Value reply{{"model", "deepseek-v4-flash"},
                      {"choices", json::Value::array({json::Value{{"finish_reason", "stop"},
                                                                  {"message", json::Value{{"content", json::write(content)}}}}})},
                      {"usage", json::Value{{"prompt_tokens", tokens}, {"completion_tokens", 1}, {"total_tokens", tokens + 1}}}};
    return json::write(reply);
}

HttpRoute json_route(int status, std::string body)
{
    HttpRoute route;
    route.status = status;
    route.content_type = "application/json";
    route.body = std::move(body);
    return route;
}

// The members refer to each other: file uses dir, keys and clock, and host points at file and
// runtime. The declaration order puts what is used before its user. The lambdas capture this, so a
// Fixture must stay where it was built and must not be copied.
struct Fixture
{
    Fixture()
    {
        keys.key = Key;
        host.state = &file;
        host.runtime = &runtime;
        host.limits.idle = std::chrono::seconds(5);
        // A wait only moves now forward, so the pause before a retry costs no real time.
        host.waiting.sleep = [this](std::chrono::milliseconds span) { now += span; };
        host.waiting.now = [this] { return now; };
        SaveAiPreferencesRequest preferences;
        preferences.base_url = server.url("/");
        preferences.mode = "speed";
        // An ASSERT macro returns from its function and does not compile in a constructor; with
        // EXPECT a failed save is reported and the test goes on.
        EXPECT_TRUE(save_ai_assistant_preferences(file, preferences));
    }

    GenerateAiTranscriptRequest request(AiTranscriptOperation operation, std::string source)
    {
        GenerateAiTranscriptRequest r;
        r.request_id = "req-1";
        r.operation = operation;
        r.source_markdown = std::move(source);
        r.mode = "speed";
        r.model = "whatever";
        return r;
    }

    // Reads the totals back from the state file, so it shows what a command saved rather than what
    // it returned. A failed load is reported and yields an empty summary instead of a dereferenced
    // error.
    AiUsageSummary usage()
    {
        auto snapshot = load_ai_assistant_state(file);
        EXPECT_TRUE(snapshot);
        return snapshot ? snapshot->usage : AiUsageSummary{};
    }

    HttpServer server;
    test_support::TempDir dir;
    MemoryKeys keys;
    test_support::FixedClock clock{1'728'000'000};
    AiStateFile file{[this]() -> Result<fs::path> { return dir.path(); }, keys, clock};
    AiTranscriptRuntime runtime;
    std::chrono::steady_clock::time_point now{};
    AiHost host;
};

TEST(AiTranscriptCommands, WholeTextGenerationRecordsUsage)
{
    Fixture f;
    // The 429 is retried and not billed: two requests reach the server, while the response and the
    // saved usage both count one.
    f.server.script("/chat/completions", {json_route(429, "{}"), json_route(200, completion("结果"))});
    auto const response = generate_ai_transcript(f.host, f.request(AiTranscriptOperation::Summary, "原文"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ("req-1", response->request_id);
    EXPECT_EQ("结果", response->result_markdown);
    EXPECT_EQ(std::vector<std::string>{"改"}, response->change_summary);
    EXPECT_EQ(1U, response->usage.request_count);
    auto const received = f.server.received();
    ASSERT_EQ(2U, received.size());
    EXPECT_EQ(std::string("Bearer ") + Key, received[1].header("Authorization"));
    auto const usage = f.usage();
    EXPECT_EQ(1U, usage.today.request_count);
    EXPECT_EQ(8U, usage.today.total_tokens);
    EXPECT_EQ("AI 摘要", usage.last_operation);
    EXPECT_TRUE(f.runtime.active_activities().empty());
}

TEST(AiTranscriptCommands, LongCustomGoesOutlineFirst)
{
    Fixture f;
    // Paragraphs of 20,000 and 20,001 characters make two parts. Four requests go out: the whole
    // text, refused for its length, then the outline, then one for each part. The three answered
    // ones count as usage.
    std::string const paragraph(20'000, 'a');
    f.server.script("/chat/completions",
                    {json_route(400, R"({"error":{"message":"This model's maximum context length is 131072"}})"),
                     json_route(200, completion("# 提纲")), json_route(200, completion("一")),
                     json_route(200, completion("二"))});
    auto const response =
        generate_ai_transcript(f.host, f.request(AiTranscriptOperation::Custom, paragraph + "\n\n" + paragraph + "b"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ("一\n\n二", response->result_markdown);
    EXPECT_EQ(3U, response->usage.request_count);
    EXPECT_EQ(3U, f.usage().today.request_count);
    EXPECT_EQ(4U, f.server.received().size());
}

TEST(AiTranscriptCommands, RefusalsBeforeAnyTraffic)
{
    Fixture f;
    auto blank_id = f.request(AiTranscriptOperation::Summary, "x");
    blank_id.request_id = "  ";
    EXPECT_EQ("AI 请求编号不能为空", generate_ai_transcript(f.host, blank_id).error().message);

    // The baseline is taken here rather than assumed to be zero, because the fixture has already
    // used the state file that holds this key store.
    auto const reads = f.keys.reads;
    EXPECT_EQ("文稿过长，超过本机安全处理上限",
              generate_ai_transcript(f.host, f.request(AiTranscriptOperation::Summary, std::string(1'500'001, 'x')))
                  .error()
                  .message);
    EXPECT_EQ(reads, f.keys.reads); // refused before the key was read

    // A key of blanks counts as no key for all three commands, and none of them may contact the
    // server.
    f.keys.key = "  ";
    EXPECT_EQ("请先保存 DeepSeek API Key",
              generate_ai_transcript(f.host, f.request(AiTranscriptOperation::Summary, "x")).error().message);
    EXPECT_EQ("请先保存 DeepSeek API Key", get_deepseek_models(f.host).error().message);
    EXPECT_EQ("请先保存 DeepSeek API Key", get_deepseek_balance(f.host).error().message);
    EXPECT_TRUE(f.server.requests().empty());

    // An address kept from an older version is checked again before the key is sent.
    f.keys.key = Key;
    // Written directly, not through save_ai_assistant_preferences. The stream is a temporary, so
    // it is flushed and closed at the end of this statement, before the next command reads the
    // file. The ai directory must already exist, since ofstream creates none.
    std::ofstream(f.dir.path() / "ai" / "assistant-state-v1.json") << R"({"baseUrl":"http://api.example.com"})";
    EXPECT_EQ("DeepSeek Base URL 必须使用 HTTPS（本机地址除外）",
              generate_ai_transcript(f.host, f.request(AiTranscriptOperation::Summary, "x")).error().message);
    EXPECT_EQ("DeepSeek Base URL 必须使用 HTTPS（本机地址除外）", get_deepseek_models(f.host).error().message);
}

TEST(AiTranscriptCommands, FailureSentencesHoldNoKey)
{
    Fixture f;
    // The service's own error text carries the key here, yet the user gets the fixed sentence for
    // a 401. The refused call adds nothing to the usage.
    f.server.add("/chat/completions", json_route(401, std::string(R"({"error":{"message":"bad key )") + Key + "\"}}"));
    auto const refused = generate_ai_transcript(f.host, f.request(AiTranscriptOperation::Summary, "x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ("DeepSeek API Key 无效。", refused.error().message);
    EXPECT_EQ(0U, f.usage().all_time.request_count);
}

TEST(AiTranscriptCommands, CancelWhileTheCallDribblesCountsTheAnsweredCall)
{
    // A long text goes outline first; the outline is answered, the first part's call dribbles and is
    // cancelled on the wire: the outline's call is still billed, the cut one is not answered.
    Fixture f;
    std::string const paragraph(20'000, 'a');
    HttpRoute dribble = json_route(200, completion("迟到的结果", 5));
    dribble.chunked = true;
    dribble.blank_lines = 60;
    dribble.pause = std::chrono::milliseconds(100);
    f.server.script("/chat/completions",
                    {json_route(400, R"({"error":{"message":"This model's maximum context length is 131072"}})"),
                     json_route(200, completion("# 提纲")), dribble});
    std::thread canceller(
        [&f]
        {
            // Request 3 is the first part; 1 is the refused whole text and 2 the outline. A failed
            // ASSERT leaves only this lambda, so the test still reaches the join.
            ASSERT_TRUE(f.server.wait_for_requests(3, std::chrono::seconds(20)));
            // The blanks around the id must not keep it from matching the running req-1.
            cancel_ai_transcript(f.runtime, "  req-1 ");
        });
    auto const result =
        generate_ai_transcript(f.host, f.request(AiTranscriptOperation::Custom, paragraph + "\n\n" + paragraph + "b"));
    // The join comes before the first ASSERT: an early return would destroy a joinable thread,
    // which terminates the process.
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ("已取消 DeepSeek 文稿处理。", result.error().message);
    EXPECT_EQ(1U, f.usage().today.request_count);
    EXPECT_FALSE(f.runtime.is_cancelled("req-1")); // finish cleared the mark
}

// A service that drips its answer a byte a second: the cancel ends the call on the wire, not the
// answer's end or the time limits minutes later.
TEST(AiTranscriptCommands, CancelAbortsTheCallInFlight)
{
    Fixture f;
    HttpRoute drip = json_route(200, completion("迟到的结果"));
    // The one-second gaps stay below the five seconds of limits.idle, so a steady drip is not
    // taken for a dead connection.
    drip.chunk = 1;
    drip.pause = std::chrono::seconds(1);
    f.server.add("/chat/completions", drip);
    std::thread canceller(
        [&f]
        {
            ASSERT_TRUE(f.server.wait_for_requests(1, std::chrono::seconds(20)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            cancel_ai_transcript(f.runtime, "req-1");
        });
    // Taken from the real steady clock, because the fixture's now moves only in retry waits and
    // would show no network time.
    auto const started = std::chrono::steady_clock::now();
    auto const result = generate_ai_transcript(f.host, f.request(AiTranscriptOperation::Summary, "原文"));
    auto const took = std::chrono::steady_clock::now() - started;
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(ErrorKind::Cancelled, result.error().kind);
    EXPECT_EQ("已取消 DeepSeek 文稿处理。", result.error().message);
    // The whole answer would take minutes; the cancel must not wait for it.
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_TRUE(f.runtime.active_activities().empty());
}

TEST(AiTranscriptCommands, ModelsAndBalanceShapes)
{
    Fixture f;
    f.server.add("/models", json_route(200, R"({"data":[{"id":"deepseek-v4-flash"},{"id":7},{"id":"deepseek-v4-pro"}]})"));
    // The numeric total_balance becomes an empty string, as only text is taken over. The entry
    // that is no object still yields a balance with four empty fields, whereas the model entry
    // with a numeric id is dropped.
    f.server.add("/user/balance",
                 json_route(200, R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":12,
                     "granted_balance":"1.00","topped_up_balance":"9.00"},"odd"]})"));
    auto const models = get_deepseek_models(f.host);
    ASSERT_TRUE(models) << models.error().message;
    EXPECT_EQ((std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro"}), *models);
    auto const balance = get_deepseek_balance(f.host);
    ASSERT_TRUE(balance) << balance.error().message;
    EXPECT_EQ(R"({"isAvailable":true,"balances":[{"currency":"CNY","totalBalance":"","grantedBalance":"1.00",)"
              R"("toppedUpBalance":"9.00"},{"currency":"","totalBalance":"","grantedBalance":"","toppedUpBalance":""}]})",
              json::to_text(*balance));
    // Missing fields are no error: without data there are no models, and without balance_infos no
    // balances. The number 1 in is_available reads as false, not as true.
    EXPECT_EQ(std::vector<std::string>{}, model_ids(json::Value::object()));
    EXPECT_EQ(R"({"isAvailable":false,"balances":[]})", json::to_text(balance_snapshot(json::Value{{"is_available", 1}})));
    auto const received = f.server.received();
    ASSERT_EQ(2U, received.size());
    EXPECT_EQ("/models", received[0].target);
    EXPECT_EQ("/user/balance", received[1].target);
}

} // namespace
