/*
 * Runs whole cloud transcriptions against a local fake HTTP server and checks both ends: the
 * requests that arrive there, and the saved state, transcript file and temporary folder left
 * afterwards. The fixture ties a state store, a credential store and the two host structs to one
 * temporary folder. A run test stores credentials, sets up the server's answers, queues a clip and
 * then calls run_cloud_transcription, which blocks until the job ends, so the answers must be in
 * place first. The state is then read back from the store, and the progress messages come from a
 * callback that the store calls after a save. The last test calls the link and transcript helpers
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "base/base64.hpp"
#include "base/url.hpp"
#include "state/state_store.hpp"
#include "support/fixed_clock.hpp"
#include "support/http_server.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"
#include "transcription/transcription.hpp"
#include "transcription/transcription_cloud.hpp"

namespace
{

namespace fs = std::filesystem;
using credential_store::CloudCredentialKey;
using test_support::HttpRoute;
using test_support::HttpServer;
using test_support::read_file;
using test_support::write_file;

// A writable library with one clip and its queued cloud task, a credential store and a DashScope fake.
class CloudRunTest : public ::testing::Test
{
  protected:
    // Builds the folders first, then the stores, then the hosts that point at them. The callbacks
    // capture this, so they are valid only while the fixture lives.
    CloudRunTest()
    {
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "tmp");
        fs::create_directories(root() / "a");
        // The library file that queue_clip names in the active library; an empty JSON object is
        // enough for these tests.
        write_file(root() / "lib.mvlb", "{}");
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir / "data"; };
        services.clock = &clock;
        // Watches progress from outside: a run reports its stages as task messages, and this
        // callback turns the saved ones into a list that a test can compare.
        services.after_save = [this](state::AppState const& saved)
        {
            std::scoped_lock lock(seen_mutex);
            for (auto const& task : saved.download_task_history)
            {
                // Compares with the last entry only: saves with the messages A, A, B, A are
                // recorded as A, B, A. Saves that change something other than the message thus add
                // nothing.
                if (task.message && (stages.empty() || stages.back() != *task.message))
                {
                    stages.push_back(*task.message);
                }
            }
        };
        // The services are moved into the store, so the callbacks and the clock have to be set
        // before this line.
        store = std::make_unique<state_store::StateStore>(std::move(services));
        host.store = store.get();
        host.backend = backend;
        host.clock = &clock;
        // The update part has its own store and clock pointers. They name the same objects as the
        // host's, so that what goes through either ends up in the one state that saved() reads.
        host.update.store = store.get();
        host.update.clock = &clock;
        host.temp_folder = dir / "tmp";
        // A fixed path instead of a search through the settings. The machine needs a real ffmpeg
        // there, since the tests look at the audio it produces.
        host.find_ffmpeg = [](state::AppSettings const&) -> Result<fs::path> { return fs::path("/usr/bin/ffmpeg"); };
        credential_store::Locations locations;
        locations.credential_file = dir / "data" / "Credentials" / "credentials.json";
        credentials = std::make_unique<credential_store::CredentialStore>(std::move(locations));
        // The hosts hold plain pointers; the fixture keeps ownership of both stores.
        cloud.credentials = credentials.get();
        cloud.temp_folder = dir / "tmp";
        // The origins are those of Volcengine, iFlytek and DashScope, in this order. All name the
        // same fake server, so the tests tell the services apart by path.
        cloud.origins = transcription::CloudOrigins{server.url(""), server.url(""), server.url("")};
        // The fakes answer at once: the jobs' polls need not wait as a real service's would.
        cloud.poll_interval = std::chrono::milliseconds(20);
    }

    [[nodiscard]] fs::path root() const { return dir / "library"; }

    // Queues a cloud task for a fresh clip and returns the run; `adjust` edits the saved state first.
    transcription::CloudRun queue_clip(std::function<void(state::AppState&)> const& adjust = {})
    {
        fs::path const clip = root() / "a" / "clip.mp4";
        // EXPECT_ is used here and below because an ASSERT_ returns without a value and so does
        // not compile in a function that returns one.
        EXPECT_TRUE(test_support::make_test_clip(clip));
        state::AppState state = state::AppState::defaults(clock);
        state.active_library = state::ActiveLibrary{"lib", root().string(), (root() / "lib.mvlb").string(), "已打开", false};
        state.settings.transcription_mode = "cloud";
        state.settings.cloud_provider = "aliyunFunASR";
        state::VideoItem video;
        video.id = uuid::new_v4();
        video.file_name = "clip.mp4";
        video.platform = "localImport";
        video.downloaded_video_path = clip.string();
        // The clip goes to the front because both `adjust` callbacks and the queueing call below
        // find it through videos.front().
        state.videos.insert(state.videos.begin(), video);
        if (adjust)
        {
            // Runs before the task is queued, so the queueing already sees the changed provider,
            // endpoints or duration.
            adjust(state);
        }
        auto queued =
            transcription::queue_transcription_task_for_video_with_policy(state, *state.active_library, state.videos.front(), true, clock);
        // Two checks in one: the call succeeded, and it reports that a task was really queued.
        EXPECT_TRUE(queued && *queued);
        // The lock is held until this function returns, which covers the save below and ends
        // before the run starts. The state loaded with it is ignored, as the one built above
        // replaces it.
        auto locked = state_store::lock_and_load(backend, *store);
        EXPECT_TRUE(locked);
        EXPECT_TRUE(store->save_library_and_state(state));
        // The new task is at the front of the history. The fields are the task id, the video id,
        // the clip's path and the library root.
        return {state.download_task_history.front().id, video.id, clip.string(), root().string()};
    }

    // Loads the state again under the lock, so a test sees what the run committed and not a copy
    // it made earlier. A failed load fails the test and gives an empty state.
    state::AppState saved()
    {
        auto locked = state_store::lock_and_load(backend, *store);
        EXPECT_TRUE(locked);
        return locked ? locked->state : state::AppState{};
    }

    // Declared first and therefore destroyed last: the stores and the server are gone before the
    // folder is removed.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    movuna_backend::MovunaBackend backend;
    std::unique_ptr<state_store::StateStore> store;
    transcription::RecognitionHost host;
    HttpServer server;
    std::unique_ptr<credential_store::CredentialStore> credentials;
    transcription::CloudHost cloud;
    // Guards `stages` while the save callback appends to it.
    std::mutex seen_mutex;
    // Task messages in the order they were saved, without direct repeats.
    std::vector<std::string> stages;
};

// Used both for the endpoint credential and for the fake's route; the two have to agree or the
// submit finds no answer.
constexpr std::string_view SubmitPath = "/api/v1/services/audio/asr/transcription";

// Follows one job through its five requests: a submit, three polls and the download of the result.
// The task id T1 from the submit answer has to turn up in the poll path.
TEST_F(CloudRunTest, AliyunSubmitsInlineAudioPollsAndCommitsTheDownloadedResult)
{
    ASSERT_TRUE(credentials->set_credential_value(CloudCredentialKey::AliyunDashScopeApiKey, "sk-test-key"));
    ASSERT_TRUE(credentials->set_credential_value(CloudCredentialKey::AliyunFunasrEndpoint, server.url(std::string(SubmitPath))));
    server.add(std::string(SubmitPath), HttpRoute{200, "application/json", R"({"output":{"task_id":"T1","task_status":"PENDING"}})"});
    std::string const running = R"({"output":{"task_id":"T1","task_status":"RUNNING"}})";
    // The finished answer holds only a link, not the text. The link names the fake server, so the
    // download is recorded there too.
    std::string const done = R"({"output":{"task_id":"T1","task_status":"SUCCEEDED","results":[{"transcription_url":")" +
                             server.url("/result.json") + R"("}]}})";
    // The answers are given in turn. Two RUNNING answers show that the loop goes on, and the third
    // one ends it.
    server.script("/api/v1/tasks/T1", {HttpRoute{200, "application/json", running},
                                            HttpRoute{200, "application/json", running},
                                            HttpRoute{200, "application/json", done}});
    // Two shapes in one result: the first transcript has its own text, the second only sentences.
    // Sentences are joined with a space and transcripts with a line break, which gives the two
    // lines expected below.
    server.add("/result.json", HttpRoute{200, "application/json",
                                         R"({"transcripts":[{"text":"第一句"},{"sentences":[{"text":"甲"},{"text":"乙"}]}]})"});
    auto const run = queue_clip();

    auto const ran = transcription::run_cloud_transcription(host, cloud, run, "aliyunFunASR");
    ASSERT_TRUE(ran) << ran.error().message;

    auto const state = saved();
    auto const& task = state.download_task_history.front();
    EXPECT_EQ(task.state_raw, "completed");
    EXPECT_EQ(task.message, std::optional<std::string>("阿里 FunASR 云端转写完成"));
    EXPECT_EQ(task.custom_field_values.at("aliyunDashScopeTaskID"), "T1");
    EXPECT_EQ(task.custom_field_values.at("cloudModel"), "fun-asr");
    // The transcript takes the clip's name, clip.mp4 becoming clip.txt, in a folder below the
    // library root.
    fs::path const txt = root() / "视频下载与文稿" / "clip.txt";
    EXPECT_EQ(read_file(txt), "第一句\n甲 乙");
    EXPECT_EQ(state.videos.front().custom_field_values.at("cloudProvider"), "aliyunFunASR");

    auto const received = server.received();
    // One submit, three polls and one download make five. The check stops the test before
    // received[0] is read from a list that is too short.
    ASSERT_GE(received.size(), 5U);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(received[0].header("X-DashScope-Async"), "enable");
    auto const body = json::parse(received[0].body);
    // The body carries the whole audio as base64, so only its first 200 characters go into the
    // failure text.
    ASSERT_TRUE(body) << received[0].body.substr(0, 200);
    std::string const data_url = (*body)["input"]["file_urls"][0].get<std::string>();
    ASSERT_TRUE(data_url.starts_with("data:audio/mp4;base64,"));
    auto const audio = base64::decode(data_url.substr(std::string_view("data:audio/mp4;base64,").size()));
    ASSERT_TRUE(audio);
    // An MPEG-4 box starts with a four-byte size, so its type name is found at bytes 4 to 7.
    EXPECT_EQ(audio->substr(4, 4), "ftyp"); // an MPEG-4 container made by ffmpeg
    EXPECT_EQ((*body)["model"], "fun-asr");
    EXPECT_EQ((*body)["parameters"]["language_hints"][0], "zh");
    // Exactly three: the polling neither stops early at RUNNING nor goes on after SUCCEEDED.
    EXPECT_EQ(std::count_if(received.begin(), received.end(), [](auto const& r) { return r.target == "/api/v1/tasks/T1"; }), 3);

    std::vector<std::string> const expected{"准备云端转写（aliyunFunASR）", "提取 M4A 音频用于阿里 FunASR 云端转写",
                                            "提交阿里 FunASR 云端任务（fun-asr）", "轮询阿里 FunASR 云端结果",
                                            "写入阿里 FunASR 文稿", "阿里 FunASR 云端转写完成"};
    std::vector<std::string> seen;
    // Other messages may come between these stages. Filtering keeps the test open to them, while
    // the comparison still demands each expected stage once and in this order.
    for (auto const& s : stages)
    {
        if (std::find(expected.begin(), expected.end(), s) != expected.end())
        {
            seen.push_back(s);
        }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the M4A and the call files are removed";
}

// The submit succeeds and the refusal comes with the poll, when the audio has already been
// extracted. This covers the cleanup and the error text of a job that fails halfway.
TEST_F(CloudRunTest, AliyunRefusalIsRedactedAndLeavesNoAudioBehind)
{
    ASSERT_TRUE(credentials->set_credential_value(CloudCredentialKey::AliyunDashScopeApiKey, "sk-test-key"));
    ASSERT_TRUE(credentials->set_credential_value(CloudCredentialKey::AliyunFunasrEndpoint, server.url(std::string(SubmitPath))));
    server.add(std::string(SubmitPath), HttpRoute{200, "application/json", R"({"output":{"task_id":"T2"}})"});
    server.add("/api/v1/tasks/T2", HttpRoute{401, "application/json", R"({"message":"key sk-test-key is invalid"})"});
    auto const run = queue_clip();
    auto const ran = transcription::run_cloud_transcription(host, cloud, run, "aliyunFunASR");
    ASSERT_FALSE(ran);
    // The server's answer is quoted in the error, but the key it echoes is replaced. The text
    // would otherwise put the key wherever the error is shown or saved.
    EXPECT_EQ(ran.error().message, R"(阿里云鉴权失败：HTTP 401 {"message":"key [REDACTED] is invalid"})");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// The Volcengine submit answer names the job in one of several places, or not at all (then the query
// goes out under the submit's own request id). The configured pair is refused as not granted, so the
// job also shows the next pair taking over and being remembered.
struct VolcJobRow
{
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    char const* name;
    std::string accepted; // the second submit answer
    std::string job;      // the query's X-Api-Request-Id; empty: the submit's request id
};

// Adds the row parameter to the fixture in a class of its own, so that the TEST_F cases stay
// without parameters.
class CloudRunVolcTest : public CloudRunTest, public ::testing::WithParamInterface<VolcJobRow>
{
};

// Expects four requests: a refused submit with the first resource, an accepted one with the
// second, then two queries. The row decides which id these queries carry.
TEST_P(CloudRunVolcTest, RefusedPairGivesWayAndTheJobIsPolledUnderItsEnvelopeId)
{
    std::string const app = "volc-app-1";
    std::string const token = "volc-token-secret";
    ASSERT_TRUE(credentials->set_credential_value(CloudCredentialKey::VolcAppId, app));
    ASSERT_TRUE(credentials->set_credential_value(CloudCredentialKey::VolcToken, token));
    std::string const submit = server.url("/api/v3/auc/bigmodel/submit");
    // The answers are used in order: the first submit is refused inside an HTTP 200, so the code
    // in the body has to be read and not just the status.
    server.script("/api/v3/auc/bigmodel/submit",
                  {HttpRoute{200, "application/json", R"({"header":{"code":45000030,"message":"requested resource not granted"}})"},
                   HttpRoute{200, "application/json", GetParam().accepted}});
    // Not ready, then a transcript that happens to say "token": only message fields can refuse.
    server.script("/api/v3/auc/bigmodel/query",
                  {HttpRoute{200, "application/json", R"({"header":{"code":20000000,"message":"OK"}})"},
                   HttpRoute{200, "application/json", R"({"result":{"text":"火山识别的文稿，提到 token 也无妨"}})"}});
    auto const run = queue_clip(
        [&](state::AppState& state)
        {
            state.settings.cloud_provider = "volcengine";
            state.settings.managed_volc_resource_id = "volc.seedasr.auc";
            state.settings.managed_volc_endpoint = submit;
            // The default candidate lists name the real service.
            state.settings.managed_volc_resource_id_candidates = {"volc.seedasr.auc", "volc.bigasr.auc"};
            // All resources are tried at one endpoint before the next endpoint. The second attempt
            // is therefore volc.bigasr.auc at `submit`, and as it is accepted the version 1
            // address is not reached.
            state.settings.managed_volc_endpoint_candidates = {submit, server.url("/api/v1/auc/submit")};
        });

    auto const ran = transcription::run_cloud_transcription(host, cloud, run, "volcengine");
    ASSERT_TRUE(ran) << ran.error().message;

    auto const state = saved();
    auto const& task = state.download_task_history.front();
    EXPECT_EQ(task.state_raw, "completed");
    EXPECT_EQ(task.message, std::optional<std::string>("火山云端转写完成"));
    EXPECT_EQ(read_file(root() / "视频下载与文稿" / "clip.txt"), "火山识别的文稿，提到 token 也无妨");
    EXPECT_EQ(state.videos.front().custom_field_values.at("cloudProvider"), "volcengine");
    // The video names the resource that did the work, not the one that was configured.
    EXPECT_EQ(state.videos.front().custom_field_values.at("cloudResourceID"), "volc.bigasr.auc");
    // The pair that worked is also kept in the settings, where volc_candidate_attempts finds it
    // for a later run.
    EXPECT_EQ(state.settings.managed_volc_compat_cached_resource_id, "volc.bigasr.auc");
    EXPECT_EQ(state.settings.managed_volc_compat_cached_endpoint, submit);
    auto const log = std::find_if(state.runtime_logs.begin(), state.runtime_logs.end(),
                                  [](auto const& entry) { return entry.title == "火山托管鉴权详情"; });
    ASSERT_NE(log, state.runtime_logs.end());
    // The log tells that an app id is set without showing it, and names the resource that was
    // refused.
    EXPECT_NE(log->message.find("app_id=configured / resource_id=volc.seedasr.auc"), std::string::npos) << log->message;
    EXPECT_EQ(log->message.find(token), std::string::npos);
    EXPECT_EQ(log->message.find(app), std::string::npos);

    auto const received = server.received();
    std::vector<test_support::HttpRequest> submits;
    std::vector<test_support::HttpRequest> queries;
    // Whatever is not a submit counts as a query, so a stray request to another path breaks the
    // count of two below.
    for (auto const& r : received)
    {
        (r.target.ends_with("/submit") ? submits : queries).push_back(r);
    }
    ASSERT_EQ(submits.size(), 2U);
    ASSERT_EQ(queries.size(), 2U);
    EXPECT_EQ(submits[0].header("X-Api-Resource-Id"), "volc.seedasr.auc");
    EXPECT_EQ(submits[1].header("X-Api-Resource-Id"), "volc.bigasr.auc");
    EXPECT_EQ(submits[1].header("X-Api-App-Key"), app);
    EXPECT_EQ(submits[1].header("X-Api-Access-Key"), token);
    EXPECT_EQ(submits[1].header("X-Api-Sequence"), "-1");
    // The accepted submit's own id: 32 lower-case hex digits without dashes. It is the fallback
    // name of the job.
    std::string const rid = submits[1].header("X-Api-Request-Id");
    EXPECT_EQ(rid.size(), 32U);
    EXPECT_EQ(rid.find_first_not_of("0123456789abcdef"), std::string::npos) << rid;
    // For the rows with an empty job the queries must reuse the submit's id, for example when the
    // answer's id is two blanks.
    std::string const job = std::string(GetParam().job).empty() ? rid : GetParam().job;
    // Every query has to stay with the pair that took the job; the refused resource must not come
    // back here.
    for (auto const& query : queries)
    {
        EXPECT_EQ(query.header("X-Api-Request-Id"), job);
        EXPECT_EQ(query.header("X-Api-Resource-Id"), "volc.bigasr.auc");
    }
    auto const body = json::parse(submits[1].body);
    ASSERT_TRUE(body);
    auto const wav = base64::decode((*body)["audio"]["data"].get<std::string>());
    ASSERT_TRUE(wav);
    // A WAV file starts with RIFF, then a four-byte size, then WAVE at bytes 8 to 11.
    EXPECT_TRUE(wav->starts_with("RIFF") && wav->substr(8, 4) == "WAVE");
    EXPECT_EQ((*body)["user"]["uid"], app);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// The rows cover an id beside the resp object, one inside the header together with a code given as
// text, a blank id, and an answer that is not JSON but is still accepted.
INSTANTIATE_TEST_SUITE_P(
    CloudRunVolcengine, CloudRunVolcTest,
    ::testing::Values(VolcJobRow{"TopLevelIdBesideResp", R"({"resp":{"code":20000000,"message":"OK"},"id":"job-77"})", "job-77"},
                      VolcJobRow{"IdInHeader", R"({"header":{"code":"20000000","task_id":"job-h"}})", "job-h"},
                      VolcJobRow{"BlankIdUsesRequestId", R"({"header":{"code":20000000,"id":"  "}})", ""},
                      VolcJobRow{"NotJsonUsesRequestId", "accepted", ""}),
    [](auto const& info) { return std::string(info.param.name); });

// The iFlytek job: the upload carries the signed query and the WAV, the result is polled with the same
// signature until the lattice arrives; a transcript that says 权限 is no refusal.
TEST_F(CloudRunTest, XfyunUploadsSignedWavAndPollsTheOrderToItsTranscript)
{
    ASSERT_TRUE(credentials->set_credential_value(CloudCredentialKey::XfyunAppId, "xf-app"));
    ASSERT_TRUE(credentials->set_credential_value(CloudCredentialKey::XfyunApiKey, "xf-key"));
    ASSERT_TRUE(credentials->set_credential_value(CloudCredentialKey::XfyunApiSecret, "xf-secret-99"));
    server.add("/v2/api/upload", HttpRoute{200, "application/json", R"({"ok":0,"orderId":"ORD-1"})"});
    // JSON inside JSON: these words are a string in json_1best, and the lattice around them is
    // dumped to a string again for orderResult. The reader has to parse twice to reach the text.
    std::string const words = R"({"st":{"rt":[{"ws":[{"cw":[{"w":"讯飞"}]},{"cw":[{"w":"文稿没有权限问题"}]}]}]}})";
    json::Value lattice = json::Value::object();
    lattice["lattice"] = json::Value::array({json::Value{{"json_1best", words}}});
    json::Value const done = {{"ok", 0}, {"status", 4}, {"orderResult", lattice.dump()}};
    // Status 2 means another poll, status 4 comes with the result.
    server.script("/v2/api/getResult", {HttpRoute{200, "application/json", R"({"ok":0,"status":2})"},
                                        HttpRoute{200, "application/json", done.dump()}});
    auto const run = queue_clip(
        [](state::AppState& state)
        {
            state.settings.cloud_provider = "xfyun";
            // Set by hand so that the upload's duration is known: 2 seconds are sent as 2000
            // milliseconds.
            state.videos.front().duration_seconds = 2;
        });

    auto const ran = transcription::run_cloud_transcription(host, cloud, run, "xfyun");
    ASSERT_TRUE(ran) << ran.error().message;

    auto const state = saved();
    EXPECT_EQ(state.download_task_history.front().state_raw, "completed");
    EXPECT_EQ(state.download_task_history.front().message, std::optional<std::string>("讯飞云端转写完成"));
    EXPECT_EQ(read_file(root() / "视频下载与文稿" / "clip.txt"), "讯飞文稿没有权限问题");
    EXPECT_EQ(state.videos.front().custom_field_values.at("cloudProvider"), "xfyun");

    auto const received = server.received();
    ASSERT_EQ(received.size(), 3U);
    // Splits a request target into its query values. Without a question mark, find gives npos, and
    // npos + 1 is 0, so the whole target would be parsed. A repeated name keeps its last value.
    auto const query_of = [](std::string const& target)
    {
        std::map<std::string, std::string> out;
        for (auto const& [name, value] : url::parse_form(target.substr(target.find('?') + 1)))
        {
            out[name] = value;
        }
        return out;
    };
    auto const upload = query_of(received[0].target);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(upload.at("appId"), "xf-app");
    // The signature is computed again from the time that was sent, so the test does not depend on
    // what the clock said.
    EXPECT_EQ(upload.at("signa"), transcription::xfyun_standard_signa("xf-app", upload.at("ts"), "xf-secret-99").value());
    EXPECT_EQ(upload.at("fileSize"), std::to_string(received[0].body.size()));
    EXPECT_EQ(upload.at("duration"), "2000");
    EXPECT_TRUE(upload.at("fileName").ends_with(".wav")) << upload.at("fileName");
    EXPECT_TRUE(received[0].body.starts_with("RIFF"));
    EXPECT_EQ(received[0].header("Content-Type"), "application/octet-stream");
    // Starts at 1 to leave out the upload. The polls must repeat its time and signature unchanged.
    for (std::size_t i = 1; i < received.size(); ++i)
    {
        SCOPED_TRACE(received[i].target);
        auto const poll = query_of(received[i].target);
        EXPECT_EQ(received[i].method, "GET");
        EXPECT_EQ(poll.at("orderId"), "ORD-1");
        EXPECT_EQ(poll.at("resultType"), "transfer");
        EXPECT_EQ(poll.at("ts"), upload.at("ts"));
        EXPECT_EQ(poll.at("signa"), upload.at("signa"));
    }
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(CloudRunTest, ResultLinksAndTranscriptShapes)
{
    // The second argument is the endpoint the answer came from. It decides whether a link to a
    // local address is acceptable.
    EXPECT_TRUE(transcription::is_fetchable_result_link("https://oss.example.com/r.json", "https://dashscope.test/x"));
    EXPECT_FALSE(transcription::is_fetchable_result_link("file:///etc/passwd", "https://dashscope.test/x"));
    // Link-local, private and loopback addresses are refused when the endpoint is a public name,
    // so an answer cannot steer the download into the local network.
    EXPECT_FALSE(transcription::is_fetchable_result_link("http://169.254.169.254/latest", "https://dashscope.test/x"));
    EXPECT_FALSE(transcription::is_fetchable_result_link("http://10.0.0.5/r", "https://dashscope.test/x"));
    EXPECT_FALSE(transcription::is_fetchable_result_link("http://[::1]:80/r", "https://dashscope.test/x"));
    // With a loopback endpoint a loopback link is fine, even on another port; the run against the
    // fake server has links of this kind.
    EXPECT_TRUE(transcription::is_fetchable_result_link("http://127.0.0.1:9/r", "http://127.0.0.1:8/x"));
    EXPECT_EQ(transcription::extract_aliyun_transcript_from_response_text("plain words "), "plain words");
    EXPECT_EQ(transcription::extract_aliyun_transcript_from_response_text("null"), std::nullopt);
    EXPECT_EQ(transcription::extract_aliyun_transcript_from_value(json::parse(R"({"output":{"text":" hi "}})").value()), "hi");
    // Each kind of line end becomes one line feed, lines are trimmed and blank ones dropped: the
    // four lines here shrink to A, B and C.
    EXPECT_EQ(transcription::normalize_cloud_transcript("A\r\n\r\n  B  \rC"), "A\nB\nC");
    EXPECT_EQ(transcription::normalize_cloud_transcript("NULL"), std::nullopt);
    EXPECT_EQ(transcription::normalize_cloud_transcript("   "), std::nullopt);
}

} // namespace
