/*
 * Tests the building blocks of cloud transcription one by one: the curl transport, the readers for
 * service answers, the rules for endpoints and candidates, and the readiness and connection
 * checks. CloudFixture gives a test its own credential store and a curl wrapper that logs its
 * arguments before running the real curl. Its origins are names that do not resolve, so a test
 * that needs an answer points an endpoint or origin at an HttpServer first. The transcript
 * searches are compared with slow reference versions kept here, on random trees, and their visits
 * are counted on deep ones.
 */
#include "transcription/transcription_cloud.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "state/task_registries.hpp"
#include "state/text.hpp"
#include "support/http_server.hpp"
#include "support/json_walks.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using credential_store::CloudCredentialKey;
using test_support::HttpRoute;
using test_support::HttpServer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using namespace transcription;

// A credential store in a temporary folder, a curl that records its argv, and loopback origins.
struct CloudFixture
{
    // Has to come first: the paths below are initialised from it in the order of declaration, and
    // it is destroyed after them.
    TempDir dir;
    std::unique_ptr<credential_store::CredentialStore> store;
    // One argument per line, appended over all calls of the fixture. The file does not exist until
    // curl has run once.
    fs::path argv_log = dir / "argv.log";
    fs::path temp = dir / "tmp";
    CloudHost host;

    // The map takes the place of environment variables as a source of credentials; by default it
    // is empty.
    explicit CloudFixture(std::map<std::string, std::string, std::less<>> environment = {})
    {
        credential_store::Locations l;
        l.credential_file = dir / "root" / "Credentials" / "credentials.json";
        // The submit address that an empty endpoint entry resolves to.
        l.default_aliyun_endpoint = "https://dashscope.test/api/v1/services/audio/asr/transcription";
        l.environment = std::move(environment);
        store = std::make_unique<credential_store::CredentialStore>(std::move(l));
        fs::create_directories(temp);
        fs::path const wrapper = dir / "curl";
        // The wrapper writes each argument on its own line and then replaces itself with the real
        // curl, so input, output and exit code are curl's own. The path stands in single quotes,
        // so the folder's name must not contain one.
        write_file(wrapper, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + argv_log.native() +
                                "'; done\nexec /usr/bin/curl \"$@\"\n");
        // Without the execute permission the wrapper could not be started.
        fs::permissions(wrapper, fs::perms::owner_all);
        host.credentials = store.get();
        host.curl = wrapper;
        host.temp_folder = temp;
        // The .test ending is reserved and belongs to no real host, so a call that misses the fake
        // server cannot reach a real service.
        host.origins = CloudOrigins{"https://volc.test", "https://xfyun.test", "https://dashscope.test"};
    }
    // A failed ASSERT_ leaves only this helper, not the test that called it; the failure is still
    // recorded.
    void set(CloudCredentialKey key, std::string const& value) { ASSERT_TRUE(store->set_credential_value(key, value)); }
    std::string argv() const { return fs::exists(argv_log) ? read_file(argv_log) : std::string(); }
    bool temp_empty() const { return fs::is_empty(temp); }
};

// Only the submit address is set. The connection check derives the query address from it, so a
// fake needs its route at /query and not at /submit.
state::AppSettings volc_settings(HttpServer const& server)
{
    state::AppSettings s;
    s.cloud_provider = "volcengine";
    s.transcription_mode = "cloud";
    s.managed_volc_resource_id = "volc.seedasr.auc";
    s.managed_volc_endpoint = server.url("/api/v3/auc/bigmodel/submit");
    return s;
}

// Arguments of a running process can be read in the process list, so the address, headers and body
// must reach curl in another way. The test shows that they arrive at the server and are missing
// from the log.
TEST(CloudTransport, SecretsAndUrlStayOffArgvAndCallFilesAreGone)
{
    HttpServer server;
    server.add("/api/v3/auc/bigmodel/query", HttpRoute{200, "application/json", R"({"result":{"text":"ok"}})"});
    CloudFixture f;
    HeaderList const headers{{"X-Api-App-Key", "app-secret-1"}, {"X-Api-Access-Key", "token-secret-2"}, {"X-Third", "3"}};
    // The query string carries a made-up signature because the address itself can hold secrets.
    // The limit of 3 seconds is below the minimum, which the --max-time check makes use of.
    auto const response = curl_post_json_for_service(f.host, server.url("/api/v3/auc/bigmodel/query?signa=abc"), headers,
                                                     json::Value{{"k", "body-secret"}}, 3, CloudTaskContext{}, "火山");
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"({"result":{"text":"ok"}})");
    auto const received = server.received();
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].method, "POST");
    // The secrets did arrive, so their absence from the arguments is not simply because they were
    // dropped.
    EXPECT_EQ(received[0].header("X-Api-Access-Key"), "token-secret-2");
    EXPECT_EQ(received[0].header("X-Third"), "3");
    EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    std::string const argv = f.argv();
    // The last two entries stand for the address: its query and its host.
    for (std::string_view secret : {"app-secret-1", "token-secret-2", "body-secret", "signa", "127.0.0.1"})
    {
        SCOPED_TRACE(std::string(secret));
        EXPECT_EQ(argv.find(secret), std::string::npos);
    }
    // The line breaks make this match whole arguments: the option followed by exactly 5, raised
    // from the 3 passed in.
    EXPECT_NE(argv.find("--max-time\n5\n"), std::string::npos);
    // Both the first request and any redirect are limited to HTTP and HTTPS, so a redirect cannot
    // lead curl to a file or another protocol.
    EXPECT_NE(argv.find("--proto\n=http,https\n--proto-redir\n=http,https\n"), std::string::npos);
    EXPECT_TRUE(f.temp_empty());

    // A failed call (nothing listens) leaves nothing behind either.
    auto const failed = curl_get_text(f.host, "http://127.0.0.1:1/x", headers, 3, CloudTaskContext{}, "阿里云");
    ASSERT_FALSE(failed);
    // Only the start is compared, since the rest is curl's own wording and may differ between
    // installations.
    EXPECT_TRUE(failed.error().message.starts_with("curl.exe 调用阿里云接口失败")) << failed.error().message;
    EXPECT_TRUE(f.temp_empty());
}

// The status is appended to the body behind a marker, and a body may contain the same marker. Only
// the last one counts.
TEST(CloudTransport, ParsesStatusAtTheLastMarker)
{
    struct Row
    {
        CurlOutput output;
        std::optional<std::uint16_t> status;
        // One field for both outcomes: the row's status tells whether it is the body or the error
        // text.
        std::string text; // body, or the error
    };
    // In the first row the body itself contains the marker with 999; the result is still 201 and
    // the earlier text stays in the body. A plus sign is accepted, 70000 does not fit into 16
    // bits, and exit code 7 gives an error with curl's trimmed message, if there is one.
    Row const rows[] = {
        {{0, " body __MOVUNA_HTTP_STATUS__:999 x\n__MOVUNA_HTTP_STATUS__:201", ""}, 201,
         "body __MOVUNA_HTTP_STATUS__:999 x"},
        {{0, "abc__MOVUNA_HTTP_STATUS__:+204", ""}, 204, "abc"},
        {{0, "no marker", ""}, std::nullopt, "火山接口响应缺少 HTTP 状态码"},
        {{0, "x\n__MOVUNA_HTTP_STATUS__:70000", ""}, std::nullopt,
         "火山接口 HTTP 状态码解析失败：number too large to fit in target type"},
        {{0, "x\n__MOVUNA_HTTP_STATUS__:", ""}, std::nullopt, "火山接口 HTTP 状态码解析失败：cannot parse integer from empty string"},
        {{7, "", " refused \n"}, std::nullopt, "curl.exe 调用火山接口失败：refused"},
        {{7, "", "  "}, std::nullopt, "curl.exe 调用火山接口失败"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.output.standard_output + "|" + row.output.standard_error);
        auto const parsed = parse_curl_text_output(row.output, "火山");
        // Has to stop the test on a mismatch, because the branches below read either the value or
        // the error.
        ASSERT_EQ(parsed.has_value(), row.status.has_value());
        if (row.status)
        {
            EXPECT_EQ(parsed->status, *row.status);
            EXPECT_EQ(parsed->body, row.text);
        }
        else
        {
            EXPECT_EQ(parsed.error().message, row.text);
        }
    }
    // Limits below five seconds are raised to five; larger ones pass unchanged.
    for (std::uint64_t t : {0, 1, 5})
    {
        EXPECT_EQ(max_time_argument(t), "5");
    }
    EXPECT_EQ(max_time_argument(180), "180");
}

// A wait between polls must not delay a cancel until the whole interval is over, so it has to look
// for the stop request in short steps.
TEST(CloudTransport, AStopBetweenPollsEndsTheWaitWithin250Ms)
{
    movuna_backend::MovunaBackend backend;
    uuid::Uuid const task = uuid::new_v4();
    CloudTaskContext const context{backend, task};
    std::thread stopper(
        [&]
        {
            // Late enough for the wait to have begun, so that the stop meets it in the middle and
            // not before its start.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            state::request_download_stop(*backend.registries, task);
        });
    auto const started = std::chrono::steady_clock::now();
    auto const waited = wait_cloud_poll_interval(context);
    auto const elapsed = std::chrono::steady_clock::now() - started;
    // Joined before the first ASSERT_: leaving the test with a thread still joinable would end the
    // whole program.
    stopper.join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message, "语音识别已取消");
    // The stop comes at 300 ms, noticing it may take 250 ms, and 200 ms are left for a busy
    // machine: 750 ms in all.
    EXPECT_LT(elapsed, std::chrono::milliseconds(300 + 250 + 200));
}

// The secret is stored with blanks around it, but the text shows it without them, so it is trimmed
// before the search. An empty secret has to be skipped, as an empty string matches at every
// position.
TEST(CloudTransport, RedactsTrimmedSecretsAndIgnoresEmptyOnes)
{
    EXPECT_EQ(redact_known_cloud_secrets("bad tok123 here tok123", {"  tok123 ", ""}), "bad [REDACTED] here [REDACTED]");
    EXPECT_EQ(redact_known_cloud_secrets("nothing", {"", "  "}), "nothing");
}

TEST(CloudJson, HelpersFollowTheirLookupRules)
{
    auto const v = [](std::string_view text) { return json::parse(text).value(); };
    // The first key that is present decides, even when it is null: the 0 in err_no is not read.
    EXPECT_EQ(first_json_text(v(R"({"code":null,"err_no":0})"), {"code", "err_no"}), "");
    EXPECT_EQ(first_json_text(v(R"({"code":" 000000 "})"), {"code"}), "000000");
    // A number 0 and a false are values like others and become text; they do not count as missing.
    EXPECT_EQ(first_json_text(v(R"({"ok":0})"), {"ok", "code"}), "0");
    EXPECT_EQ(first_json_text(v(R"({"ok":false})"), {"ok", "code"}), "false");
    // Text made of blanks only counts as no value.
    EXPECT_EQ(json_value_to_text(v(R"("   ")")), std::nullopt);
    EXPECT_EQ(json_value_to_text(v("12.5")), "12.5");
    auto const nested = v(R"({"content":{"orderId":"A"}})");
    // An object's own members are checked against all keys before the search goes deeper. The
    // outer object has content, so that wins over the orderId inside it.
    EXPECT_EQ(*find_json_value_by_key(nested, {"orderId", "order_id", "content"}), nested["content"]);
    EXPECT_EQ(*find_json_value_by_key(nested, {"orderId", "order_id"}), "A");
    // Objects keep their members sorted by key, so "a" is searched before "b" although it comes
    // later in the text.
    EXPECT_EQ(*find_json_value_by_key(v(R"({"b":{"id":1},"a":{"id":2}})"), {"id"}), 2);
    // A status that is no integer does not end the search: "x" is passed over and the "4" further
    // down is found.
    EXPECT_EQ(first_json_i64_deep(v(R"({"status":"x","data":{"status":"4"}})")), 4);
    // A floating-point number is not taken as an integer, even when it has no fraction.
    EXPECT_EQ(first_json_i64_deep(v(R"({"status":2.0})")), std::nullopt);
    EXPECT_EQ(first_json_i64_deep(v(R"({"status":"-1"})")), -1);
    EXPECT_EQ(first_json_i64_deep(v(R"({"status":"+"})")), std::nullopt);
    // The code is not taken for a transcript although it is a string and comes first; the same
    // holds for the message in the next check.
    EXPECT_EQ(extract_transcript_from_any_value(v(R"({"code":"0","data":{"text":"  word  "}})")), "word");
    EXPECT_EQ(extract_transcript_from_any_value(v(R"({"message":"hello"})")), std::nullopt);
    // The texts of an array are joined by line breaks, and empty ones leave no blank line.
    EXPECT_EQ(extract_transcript_from_any_value(v(R"(["a","",{"text":"b"}])")), "a\nb");
    EXPECT_EQ(extract_transcript_from_any_value(v(R"("NULL")")), std::nullopt);
    // An empty text does not block the search; the next key gets its turn.
    EXPECT_EQ(extract_transcript_from_any_value(v(R"({"text":"","result":"x"})")), "x");
    int runs = 0;
    EXPECT_EQ(or_else_non_empty("   ", [&] { ++runs; return std::string("f"); }), "f");
    // A text that is not blank comes back untrimmed and without running the fallback, which the
    // count of one run proves.
    EXPECT_EQ(or_else_non_empty(" a ", [&] { ++runs; return std::string("f"); }), " a ");
    EXPECT_EQ(runs, 1);
    // Answers nested past the reader's limit are no JSON at all.
    EXPECT_FALSE(parse_service_json(std::string(200, '[') + std::string(200, ']')));
}

// The two transcript searches as they were first written, each member searched a second time after the
// priority ones; the linear ones must answer exactly as these do.
std::optional<std::string> first_transcript_search(json::Value const& value)
{
    // Strings that only stand for an empty value, such as {} or null in any case, are no
    // transcript. The comparison uses a lowered copy, and the trimmed text is returned as it was
    // written.
    if (value.is_string())
    {
        std::string text(state::trim(value.get_ref<std::string const&>()));
        std::string lowered = text;
        for (auto& c : lowered)
        {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (text.empty() || text == "{}" || text == "[]" || lowered == "null")
        {
            return std::nullopt;
        }
        return text;
    }
    if (value.is_array())
    {
        std::string out;
        // Needed apart from `out` so that the separator goes between texts only, and so that an
        // array without text gives no value instead of an empty string.
        bool any = false;
        for (auto const& element : value)
        {
            if (auto text = first_transcript_search(element); text && !state::trim(*text).empty())
            {
                out += (any ? "\n" : "") + *text;
                any = true;
            }
        }
        return any ? std::optional<std::string>(out) : std::nullopt;
    }
    if (value.is_object())
    {
        // These keys come first, in this order, whatever the order in the object: a text wins over
        // a result.
        for (std::string_view const key :
             {"text", "transcript", "result", "recognized_text", "onebest", "best", "sentence", "utterances", "sentences"})
        {
            if (auto const found = value.find(std::string(key)); found != value.end())
            {
                if (auto text = first_transcript_search(*found))
                {
                    return text;
                }
            }
        }
        // Codes, ids and messages are strings as well and would pass for a transcript, so they are
        // left out of the general search.
        std::vector<std::string_view> const skipped{"id",      "msg",     "code",       "desc",       "error",
                                                    "err_no",  "failed",  "taskID",     "message",    "task_id",
                                                    "statusCode", "error_code", "status_code"};
        // Members tried above are not left out here and so are searched again. When nothing is
        // found, each level doubles the work, which makes this version usable on small trees only.
        for (auto const& member : value.items())
        {
            if (std::find(skipped.begin(), skipped.end(), member.key()) != skipped.end())
            {
                continue;
            }
            if (auto text = first_transcript_search(member.value()))
            {
                return text;
            }
        }
    }
    // Numbers, booleans, null, and containers in which nothing was found.
    return std::nullopt;
}

// Collects the "w" strings of a tree in the order of the walk, an object's own before those below
// it. They are kept untrimmed because blanks may belong between words; entries with nothing but
// blanks are dropped.
void first_collect_words(json::Value const& value, std::vector<std::string>& out)
{
    if (value.is_array())
    {
        for (auto const& element : value)
        {
            first_collect_words(element, out);
        }
        return;
    }
    if (!value.is_object())
    {
        return;
    }
    if (auto const w = value.find("w"); w != value.end() && w->is_string() && !state::trim(w->get_ref<std::string const&>()).empty())
    {
        out.push_back(w->get<std::string>());
    }
    for (auto const& member : value.items())
    {
        first_collect_words(member.value(), out);
    }
}

// Puts the separator between the parts only; an empty list gives an empty string.
std::string joined(std::vector<std::string> const& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        out += (i == 0 ? "" : std::string(separator)) + parts[i];
    }
    return out;
}

// The reference for the iFlytek reader. Strings may hold further JSON, so it parses as it goes,
// and it falls back to the general search where its own rules find nothing.
std::optional<std::string> first_xfyun_search(json::Value const& value)
{
    if (value.is_string())
    {
        std::string const& text = value.get_ref<std::string const&>();
        auto parsed = parse_service_json(text);
        // A string that is no JSON is itself the transcript. One that parses is judged by its
        // content: "123" is a number and gives nothing.
        if (!parsed)
        {
            return normalize_cloud_transcript(text);
        }
        auto inner = first_xfyun_search(*parsed);
        if (!inner)
        {
            // Tried only when the special search found nothing, so the lattice rules come before
            // the general ones.
            inner = first_transcript_search(*parsed);
        }
        return inner ? normalize_cloud_transcript(*inner) : std::nullopt;
    }
    if (value.is_array())
    {
        std::vector<std::string> parts;
        for (auto const& element : value)
        {
            if (auto text = first_xfyun_search(element))
            {
                parts.push_back(*text);
            }
        }
        return normalize_cloud_transcript(joined(parts, "\n"));
    }
    if (!value.is_object())
    {
        return std::nullopt;
    }
    // A shorter list than in the general search: utterances and sentences are left to the fallback
    // at the end.
    for (char const* key : {"text", "transcript", "result", "recognized_text", "onebest", "best", "sentence"})
    {
        if (auto const found = value.find(key); found != value.end())
        {
            if (auto text = first_xfyun_search(*found))
            {
                if (auto normal = normalize_cloud_transcript(*text))
                {
                    return normal;
                }
            }
        }
    }
    // Reached only when none of the keys above gave a text. Each lattice entry adds one piece, and
    // a lattice that is not an array is left to the fallback.
    if (auto const lattice = value.find("lattice"); lattice != value.end() && lattice->is_array())
    {
        std::string all;
        for (auto const& element : *lattice)
        {
            std::optional<std::string> piece;
            if (element.is_object())
            {
                // Three sources in turn: the words inside json_1best, then the onebest text, then
                // a search of the whole entry. A json_1best that parses but holds no words leads
                // on to the next source.
                if (auto const best = element.find("json_1best"); best != element.end() && best->is_string())
                {
                    if (auto parsed = parse_service_json(best->get_ref<std::string const&>()))
                    {
                        std::vector<std::string> words;
                        first_collect_words(*parsed, words);
                        piece = normalize_cloud_transcript(joined(words, ""));
                    }
                }
                if (!piece)
                {
                    if (auto const one = element.find("onebest"); one != element.end() && one->is_string())
                    {
                        piece = normalize_cloud_transcript(one->get_ref<std::string const&>());
                    }
                }
            }
            if (!piece)
            {
                piece = first_xfyun_search(element);
            }
            if (piece)
            {
                // Pieces follow each other without a separator, since they are parts of one
                // running text.
                all += *piece;
            }
        }
        // A lattice without any text does not end the search; the whole object is searched once
        // more below.
        if (auto normal = normalize_cloud_transcript(all))
        {
            return normal;
        }
    }
    if (auto text = first_transcript_search(value))
    {
        return normalize_cloud_transcript(*text);
    }
    return std::nullopt;
}

// Makes string leaves that reach the different branches of the searches: 6 gives a blank, 7 gives
// {"text":"j7"}, 8 gives null, 9 gives {"w":"w9"}, and 10 or 11 gives plain text with a line end
// to normalise. The number keeps texts apart, so a wrong choice or order shows.
std::string answer_text(int n)
{
    switch (n % 6)
    {
    case 0:
        return " ";
    case 1:
        return R"({"text":"j)" + std::to_string(n) + R"("})";
    case 2:
        return "null";
    case 3:
        return R"({"w":"w)" + std::to_string(n) + R"("})";
    default:
        return "t" + std::to_string(n) + "\r\n";
    }
}

// Compares the searches under test with the references above on 3000 random trees. The trees stay
// small because the references may take exponential time.
TEST(CloudJson, TranscriptSearchesAnswerAsTheyDidOnSmallTrees)
{
    // A fixed seed, so that a tree that fails comes back in the next run.
    std::mt19937 random(20240613);
    // A mixture of keys with priority, lattice keys, one that is skipped and two without a
    // meaning.
    std::vector<std::string> const keys = {"text", "result", "sentence", "utterances", "lattice", "json_1best",
                                           "onebest", "w",    "msg",      "a",          "z"};
    int answered = 0;
    for (int round = 0; round < 3000; ++round)
    {
        int counter = 0;
        auto const tree = test_support::random_json_tree(random, keys, answer_text, 5, counter);
        SCOPED_TRACE(tree.dump());
        std::size_t any_visits = 0;
        EXPECT_EQ(first_transcript_search(tree), extract_transcript_from_any_value(tree, &any_visits));
        // No value is looked at twice: the visits may not exceed the number of values in the tree.
        EXPECT_LE(any_visits, test_support::count_json_values(tree));
        auto const expected = first_xfyun_search(tree);
        EXPECT_EQ(expected, extract_xfyun_payload_transcript(tree));
        answered += expected ? 1 : 0;
    }
    // Two searches that find nothing also agree. At least 301 trees must give a text, or the
    // comparison would prove little.
    EXPECT_GT(answered, 300);
}

// Counts visits instead of measuring time. A search that doubles its work at each level would need
// about a million steps at depth 20 and a million times that at depth 40.
TEST(CloudJson, TranscriptSearchesOfDeepChainsStayLinear)
{
    struct Case
    {
        std::string key;
        bool in_array;
    };
    // The chains run through keys with priority, through lattice arrays and through a plain key,
    // because each takes a different way through the search.
    std::vector<Case> const rows = {
        {"text", false}, {"result", false}, {"sentence", true}, {"utterances", false}, {"lattice", true}, {"x", false},
    };
    for (std::size_t depth : {20U, 40U})
    {
        for (auto const& row : rows)
        {
            // The case without a text is the harder one, as every fallback is tried before the
            // search gives up.
            for (bool found : {true, false})
            {
                SCOPED_TRACE(row.key + (row.in_array ? " in arrays, " : ", ") + std::to_string(depth) +
                             (found ? " deep, found" : " deep, not found"));
                json::Value bottom = json::Value::object();
                // This key is skipped by the searches, so its text must not come back even when
                // there is nothing else.
                bottom["msg"] = found ? "skipped" : "也跳过";
                if (found)
                {
                    bottom["a"] = " 深处的文字 ";
                }
                auto const tree = test_support::json_chain(row.key, row.in_array, depth, bottom);
                auto const values = test_support::count_json_values(tree);
                std::size_t any_visits = 0;
                // The text has blanks around it at the bottom of the chain and is expected
                // trimmed.
                EXPECT_EQ(found ? std::optional<std::string>("深处的文字") : std::nullopt,
                          extract_transcript_from_any_value(tree, &any_visits));
                EXPECT_LE(any_visits, values);
                // The Xfyun reader looks at a value at most twice: once itself, once through the search.
                std::size_t xfyun_visits = 0;
                EXPECT_EQ(found ? std::optional<std::string>("深处的文字") : std::nullopt,
                          extract_xfyun_payload_transcript(tree, &xfyun_visits));
                EXPECT_LE(xfyun_visits, 2 * values);
            }
        }
    }
}

// The signature is the base64 form of an HMAC-SHA1, keyed with the secret, over the hex MD5 of app
// id and time written one after the other. Python computes the same value independently.
TEST(CloudXfyun, SignatureMatchesPythonHmacAndValuesAreEncoded)
{
    auto const signa = xfyun_standard_signa("app9", "1700000000", "secret-key");
    ASSERT_TRUE(signa);
    // SHA-1 gives 20 bytes. Base64 turns each started group of 3 into 4 characters, so 7 groups
    // make 28, and the last group of 2 bytes needs one equals sign.
    EXPECT_EQ(signa->size(), 28U);
    EXPECT_EQ(signa->back(), '=');
    // The argument end='' leaves out the final line break, which would spoil the comparison.
    auto const python = test_support::run_program(
        {"/usr/bin/python3", "-c",
         "import hmac,hashlib,base64;m=hashlib.md5(b'app91700000000').hexdigest().encode();"
         "print(base64.b64encode(hmac.new(b'secret-key',m,hashlib.sha1).digest()).decode(),end='')"});
    EXPECT_EQ(*signa, python.out);
    struct Row
    {
        std::string_view in;
        std::string_view out;
    };
    // Letters, digits and the four marks - . _ ~ stay; everything else is escaped byte by byte, so
    // one Chinese character becomes three escapes. A space is %20 and not a plus sign.
    Row const rows[] = {{"a b", "a%20b"}, {"a+b", "a%2Bb"}, {"中", "%E4%B8%AD"}, {"Az09-._~", "Az09-._~"}, {"=&/", "%3D%26%2F"}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.in));
        EXPECT_EQ(xfyun_encode(row.in), row.out);
    }
    CloudFixture f;
    // The parameters keep the order in which they are given, and their values are encoded here, so
    // callers pass them raw.
    EXPECT_EQ(xfyun_standard_url(f.host, "getResult", {{"appId", "a b"}, {"ts", "1"}}),
              "https://xfyun.test/v2/api/getResult?appId=a%20b&ts=1");
}

TEST(CloudAliyun, EndpointModelAndSizeRules)
{
    CloudFixture f;
    struct Row
    {
        std::string_view in;
        std::string_view out; // the URL or the error
        bool ok;
    };
    // An empty entry gives the default and a bare host gets https. An address that is accepted
    // with its scheme is left as typed, including upper case, query and fragment. Plain http is
    // accepted for the local machine only, since the key travels with the request.
    Row const rows[] = {
        {"", "https://dashscope.test/api/v1/services/audio/asr/transcription", true},
        {"example.test", "https://example.test", true},
        {"HTTPS://Example.test/Path?q#f", "HTTPS://Example.test/Path?q#f", true},
        {"ftp://example.test", "阿里云 Endpoint 无效：只支持 http/https 地址", false},
        {"https://exa mple.test/x", "阿里云 Endpoint 无效", false},
        {"https:///path", "阿里云 Endpoint 无效", false},
        {"https://example.test/a\nb", "阿里云 Endpoint 无效", false},
        {"http://example.test/x", "阿里云 Endpoint 无效：非本机地址只支持 https", false},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x", true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.in));
        auto const got = normalize_aliyun_submit_endpoint(f.host, row.in);
        ASSERT_EQ(got.has_value(), row.ok);
        EXPECT_EQ(row.ok ? *got : got.error().message, row.out);
    }
    // The origin keeps scheme, host and port and drops path and query.
    EXPECT_EQ(aliyun_endpoint_origin(f.host, "http://127.0.0.1:8080/api?x").value(), "http://127.0.0.1:8080");
    // A custom model without a name and an unknown choice both fall back to fun-asr; a given name
    // is trimmed.
    EXPECT_EQ(aliyun_model_for("custom", "  "), "fun-asr");
    EXPECT_EQ(aliyun_model_for("custom", " mine "), "mine");
    EXPECT_EQ(aliyun_model_for("fun-asr-flash", ""), "fun-asr-flash-2026-06-15");
    EXPECT_EQ(aliyun_model_for("other", ""), "fun-asr");

    state::AppSettings settings;
    settings.cloud_provider = "aliyunFunASR";
    // Checked without any credential first: the missing key has to be reported before the other
    // entries matter.
    auto missing = test_aliyun_funasr_configuration(f.host, settings);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "请填写阿里云 DashScope API Key");
    f.set(CloudCredentialKey::AliyunDashScopeApiKey, "sk-1");
    // A limit of 0 MB would refuse every file, so it is raised to 1, as the text below shows.
    f.set(CloudCredentialKey::AliyunFunasrMaxFileSizeMb, "0");
    EXPECT_EQ(test_aliyun_funasr_configuration(f.host, settings).value(),
              "阿里云配置已保存（模型：fun-asr，文件上限：1 MB），实际可用性将在转写小文件时验证。");
}

// The fixture has two of the three iFlytek credentials and none of the others, so each custom row
// fails for a reason of its own.
TEST(CloudReadiness, SnapshotTextsForModesAndProviders)
{
    CloudFixture f;
    f.set(CloudCredentialKey::XfyunAppId, "x-app");
    f.set(CloudCredentialKey::XfyunApiKey, "x-key");
    struct Row
    {
        std::string_view mode;
        std::string_view provider;
        std::string_view snapshot_mode;
        bool ready;
        std::string_view text;
    };
    // Blanks around mode and provider are ignored, and customAPI is another word for custom. The
    // case of a provider does matter: XFYUN is reported as unknown.
    Row const rows[] = {
        {" customAPI ", "volcengine", "custom", false, "自备火山 API 缺少 App ID 或 Access Token。"},
        {"custom", " xfyun ", "custom", false, "自备讯飞 API 缺少 App ID、API Key 或 API Secret。"},
        {"custom", "XFYUN", "custom", false, "未知云端转写厂商：XFYUN"},
        {"custom", "aliyun", "custom", false, "请填写阿里云 DashScope API Key"},
        {"managed", "volcengine", "managed", false, NotCustomModeText},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.mode) + "/" + std::string(row.provider));
        state::AppSettings s;
        s.cloud_provider = std::string(row.provider);
        auto const snapshot = inspect_speech_cloud_preflight(f.host, s, row.mode);
        EXPECT_EQ(snapshot.mode, row.snapshot_mode);
        EXPECT_EQ(snapshot.ready, row.ready);
        EXPECT_EQ(snapshot.status_text, row.text);
    }
    // These credentials come from the environment map alone; nothing is stored in this fixture.
    CloudFixture g({{"XFYUN_APP_ID", "e-app"}, {"XFYUN_API_KEY", "e-key"}, {"XFYUN_API_SECRET", " e-secret "}});
    state::AppSettings s;
    s.cloud_provider = "xfyun";
    auto const ready = inspect_speech_cloud_preflight(g.host, s, "custom");
    EXPECT_TRUE(ready.ready);
    EXPECT_EQ(ready.status_text, ReadyText);
    // The field names and their order are compared as exact text, because readers of this JSON
    // depend on statusText being spelled this way.
    EXPECT_EQ(json::to_text(ready), R"({"mode":"custom","provider":"xfyun","ready":true,"statusText":")" +
                                        std::string(ReadyText) + "\"}");
    s.transcription_mode = "local";
    // Local transcription needs no cloud credentials, so the incomplete set in f does not matter.
    EXPECT_TRUE(ensure_active_speech_cloud_preflight(f.host, s));
    // The word is compared exactly: with a capital letter the mode is not local, and the cloud
    // check runs and fails.
    s.transcription_mode = "Local";
    s.cloud_provider = "volcengine";
    EXPECT_EQ(ensure_active_speech_cloud_preflight(f.host, s).error().message, "自备火山 API 缺少 App ID 或 Access Token。");
}

// The probe asks for a task that does not exist. An answer that the task is missing shows that the
// credentials were accepted, and no transcription is started for it.
TEST(CloudConnectionTest, VolcengineProbePassesOnMissingTaskAndReportsRefusals)
{
    HttpServer server;
    CloudFixture f;
    f.set(CloudCredentialKey::VolcAppId, "volc-app-7");
    f.set(CloudCredentialKey::VolcToken, "volc-token-8");
    server.add("/api/v3/auc/bigmodel/query",
               HttpRoute{200, "application/json", R"({"header":{"code":45000001,"message":"task not found"}})"});
    auto const passed = test_speech_cloud_connection(f.host, volc_settings(server), "custom");
    ASSERT_TRUE(passed) << passed.error().message;
    EXPECT_EQ(*passed, "自备火山 API 连接测试通过（未提交转写任务）。");
    auto const first = server.received().at(0);
    EXPECT_EQ(first.header("X-Api-App-Key"), "volc-app-7");
    EXPECT_EQ(first.header("X-Api-Access-Key"), "volc-token-8");
    EXPECT_EQ(first.header("X-Api-Resource-Id"), "volc.seedasr.auc");
    EXPECT_EQ(first.header("X-Api-Sequence"), "-1");
    EXPECT_EQ(f.argv().find("volc-token-8"), std::string::npos);

    // A second server, so that the same path can answer with a refusal and the requests recorded
    // above stay separate.
    HttpServer refusing;
    refusing.add("/api/v3/auc/bigmodel/query", HttpRoute{401, "application/json", R"({"message":"bad volc-token-8"})"});
    auto const refused = test_speech_cloud_connection(f.host, volc_settings(refusing), "custom");
    ASSERT_FALSE(refused);
    // The answer repeats the token, and the error quotes the answer with the token replaced.
    EXPECT_EQ(refused.error().message, R"(火山 API 鉴权失败：HTTP 401 {"message":"bad [REDACTED]"})");
    EXPECT_TRUE(f.temp_empty());

    // A cleartext endpoint on another host is never a candidate: the keys would travel unprotected.
    state::AppSettings remote = volc_settings(refusing);
    remote.managed_volc_endpoint = "http://example.test/api/v3/auc/bigmodel/submit";
    // The candidate list is replaced as well. Otherwise another address could still be tried, and
    // the error about a missing endpoint would not appear.
    remote.managed_volc_endpoint_candidates = {"http://example.test/x/submit"};
    EXPECT_EQ(test_speech_cloud_connection(f.host, remote, "custom").error().message, "火山 API 缺少 resource_id / endpoint。");
}

// As with Volcengine, the probe asks for something unknown: the complaint about the order id comes
// only after the signature was accepted, so it counts as a pass.
TEST(CloudConnectionTest, XfyunProbeTreatsAnUnknownOrderAsSuccess)
{
    HttpServer server;
    CloudFixture f;
    // The iFlytek address is built from the origin and not from a setting, so the origin has to
    // name the fake server.
    f.host.origins.xfyun = server.url("");
    f.set(CloudCredentialKey::XfyunAppId, "xa");
    f.set(CloudCredentialKey::XfyunApiKey, "xk");
    f.set(CloudCredentialKey::XfyunApiSecret, "xs");
    server.add("/v2/api/getResult", HttpRoute{200, "application/json", R"({"ok":-1,"failed":"OrderId invalid"})"});
    state::AppSettings s;
    s.cloud_provider = "xfyun";
    auto const passed = test_speech_cloud_connection(f.host, s, "custom");
    ASSERT_TRUE(passed) << passed.error().message;
    EXPECT_EQ(*passed, "自备讯飞 API 连接测试通过（仅查询不存在的测试任务）。");
    auto const target = server.received().at(0).target;
    // The time after ts= changes with each run, so only the part before it is compared.
    EXPECT_TRUE(target.starts_with("/v2/api/getResult?appId=xa&ts=")) << target;
    EXPECT_NE(target.find("&orderId=movuna-preflight-"), std::string::npos);
    // The comma between the two result types is sent encoded.
    EXPECT_NE(target.find("&resultType=transfer%2Cpredict"), std::string::npos);
    // The signature is part of the address, which must not appear among curl's arguments.
    EXPECT_EQ(f.argv().find("signa"), std::string::npos);
}

} // namespace

namespace
{

TEST(CloudVolcengine, CandidatesVariantsHeadersAndAnswers)
{
    CloudFixture f;
    state::AppSettings s;
    s.managed_volc_resource_id = "volc.seedasr.auc";
    s.managed_volc_endpoint = "https://volc.test/api/v3/auc/bigmodel/submit";
    // With empty lists the built-in candidates are used: two resources and two endpoints make four
    // pairs.
    s.managed_volc_resource_id_candidates = {};
    s.managed_volc_endpoint_candidates = {};
    auto const attempts = volc_candidate_attempts(f.host, s);
    std::vector<std::string> seen;
    for (auto const& a : attempts)
    {
        // Each pair is written as resource@endpoint#variants, so one comparison covers the order
        // and the number of header variants.
        seen.push_back(a.resource_id + "@" + a.endpoint + "#" + std::to_string(volc_auth_variants(VolcCloudConfig{"a", "t"}, a).size()));
    }
    // The configured pair comes first and has a single variant; the others have four each. The
    // resource changes faster than the endpoint.
    EXPECT_EQ(seen, (std::vector<std::string>{"volc.seedasr.auc@https://volc.test/api/v3/auc/bigmodel/submit#1",
                                              "volc.bigasr.auc@https://volc.test/api/v3/auc/bigmodel/submit#4",
                                              "volc.seedasr.auc@https://volc.test/api/v1/auc/submit#4",
                                              "volc.bigasr.auc@https://volc.test/api/v1/auc/submit#4"}));
    // No endpoint is configured here, so the first pair gets the version 3 address of the host's
    // origin. The remembered pair comes after the configured resource, not before it.
    state::AppSettings only_resource;
    only_resource.managed_volc_resource_id = "r1";
    only_resource.managed_volc_compat_cached_resource_id = "r2";
    only_resource.managed_volc_compat_cached_endpoint = "https://volc.test/x/submit";
    auto const two = volc_candidate_attempts(f.host, only_resource);
    ASSERT_EQ(two.size(), 2U);
    EXPECT_EQ(two[0].endpoint, "https://volc.test/api/v3/auc/bigmodel/submit");
    EXPECT_EQ(two[1].resource_id, "r2");

    // The path is in upper case to show that the version is recognised in any case.
    VolcAttempt const v1{"c1", "https://volc.test/API/V1/AUC/submit", true, false};
    auto const headers = volc_headers(volc_auth_variants(VolcCloudConfig{"a", "t"}, v1)[0], v1, "rid");
    EXPECT_EQ(headers.size(), 3U); // no request id or sequence for version 1
    // The last part of the path is recognised in any case too, while the rest of the address keeps
    // its spelling.
    EXPECT_EQ(volc_query_endpoint_from_submit(f.host, "https://X.test/bigmodel/SUBMIT"), "https://X.test/bigmodel/query");
    // The same answer is judged twice. With true a pending job is no error, with false it is
    // reported with its code and message.
    EXPECT_EQ(volc_service_error_from_text(R"({"resp":{"code":2000,"message":"pending"}})", true), std::nullopt);
    EXPECT_EQ(volc_service_error_from_text(R"({"resp":{"code":2000,"message":"pending"}})", false), "code=2000, message=pending");
    EXPECT_EQ(volc_service_error_from_text("not json", false), std::nullopt);
    // Cut after 240 characters, with three dots added, so the result has 243.
    EXPECT_EQ(brief_volc_message(std::string(300, 'x')), std::string(240, 'x') + "...");
    // A transcript that says "token" or 权限 is no refusal; the message fields decide.
    EXPECT_FALSE(volc_answer_reports_credential_error(R"({"result":{"text":"这个 token 没有权限"}})"));
    EXPECT_TRUE(volc_answer_reports_credential_error(R"({"header":{"message":"invalid token"}})"));
}

// Code, message and id may stand in resp, in header or in the answer itself. The rows show which
// place wins and when the id is looked up once more in the whole answer.
TEST(CloudVolcengine, EnvelopeReadsCodeMessageAndIdFromTheRightScope)
{
    struct Row
    {
        char const* answer;
        // The expected values are text because a code may arrive as a number or as a string; an
        // empty string means that nothing was found.
        char const* code;
        char const* message;
        char const* id;
    };
    Row const rows[] = {
        // "resp" wins over "header" and over the answer's own members.
        {R"({"resp":{"code":0,"message":"ok","id":"R1"},"header":{"code":9,"id":"H"},"id":"TOP"})", "0", "ok", "R1"},
        // No id in the scope: the whole answer is asked again.
        {R"({"resp":{"code":20000000},"id":"TOP"})", "20000000", "", "TOP"},
        {R"({"resp":{"id":"   "},"task_id":"T2"})", "", "", "T2"},
        // "resp" that is no object gives way to "header".
        {R"({"resp":"busy","header":{"status_code":"45000001","msg":"task not found","taskID":"H3"}})", "45000001", "task not found", "H3"},
        // Neither: the answer itself is the scope.
        {R"({"error_code":7,"desc":"bad","task_id":12345})", "7", "bad", "12345"},
        // The first id key present decides, even when null; the fallback then finds nothing either.
        {R"({"id":null,"task_id":"never"})", "", "", ""},
        {R"({"header":{"code":0},"id":{"nested":"x"},"taskID":"never"})", "0", "", ""},
        {R"(["id","x"])", "", "", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.answer);
        auto const value = parse_service_json(row.answer);
        ASSERT_TRUE(value);
        auto const envelope = volc_response_envelope(*value);
        EXPECT_EQ(envelope.code, row.code);
        EXPECT_EQ(envelope.message, row.message);
        EXPECT_EQ(envelope.id, row.id);
    }
}

// The answer holds JSON in a string within JSON in a string, two levels below the outer text. The
// words of both lattice entries are joined without a separator.
TEST(CloudXfyun, PayloadExtractionJoinsLatticeWords)
{
    json::Value const answer = json::parse(
        R"({"content":{"orderResult":"{\"lattice\":[{\"json_1best\":\"{\\\"st\\\":{\\\"rt\\\":[{\\\"ws\\\":[{\\\"cw\\\":[{\\\"w\\\":\\\"你好\\\"}]},{\\\"cw\\\":[{\\\"w\\\":\\\"世界\\\"}]}]}]}}\"},{\"json_1best\":\"{\\\"st\\\":{\\\"rt\\\":[{\\\"ws\\\":[{\\\"cw\\\":[{\\\"w\\\":\\\"再见\\\"}]}]}]}}\"}]}"}})")
                                   .value();
    // The pointer leads into `answer`, which therefore has to stay alive until the extraction is
    // done.
    auto const* order = find_json_value_by_key(answer, {"orderResult"});
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(extract_xfyun_payload_transcript(*order), "你好世界再见");
    // This string parses as a number, so it is not taken for a transcript.
    EXPECT_EQ(extract_xfyun_payload_transcript(json::Value("123")), std::nullopt);
}

} // namespace
