/*
 * Runs the cloud transcription path end to end against a local HTTP fake and checks what is left
 * in the saved state, on disk and in the requests received. The fixture points the store, hosts
 * and credentials at one temporary folder and the provider origins at the fake. A run test first
 * stores credentials and registers replies, then queues a clip, then calls run_cloud_transcription
 * with the returned run. Progress is observed through the store's after_save hook, which collects
 * task messages in stages. The last test needs no server and checks the link filter and transcript
 * parsing directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base64.hpp"
#include "state_store.hpp"
#include "support/fixed_clock.hpp"
#include "support/http_server.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"
#include "transcription.hpp"
#include "transcription_cloud.hpp"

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
    CloudRunTest()
    {
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "tmp");
        // Creating this subfolder also creates the library root, which must exist before lib.mvlb
        // is written into it.
        fs::create_directories(root() / "a");
        write_file(root() / "lib.mvlb", "{}");
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir / "data"; };
        services.clock = &clock;
        // Runs on saves of the store, so stages records the messages that were persisted rather
        // than those held in memory.
        services.after_save = [this](state::AppState const& saved)
        {
            std::scoped_lock lock(seen_mutex);
            for (auto const& task : saved.download_task_history)
            {
                // Only a repeat of the last recorded message is dropped: saves carrying A, A, B, A
                // leave A, B, A. A stage that comes back later therefore stays visible.
                if (task.message && (stages.empty() || stages.back() != *task.message))
                {
                    stages.push_back(*task.message);
                }
            }
        };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        host.store = store.get();
        host.backend = backend;
        host.clock = &clock;
        // Both hosts point at one store, so a save made through either one passes through the same
        // after_save hook.
        host.update.store = store.get();
        host.update.clock = &clock;
        host.temp_folder = dir / "tmp";
        // The path is fixed instead of searched for, so a machine running the end-to-end tests
        // needs a working ffmpeg there.
        host.find_ffmpeg = [](state::AppSettings const&) -> Result<fs::path> { return fs::path("/usr/bin/ffmpeg"); };
        credential_store::Locations locations;
        locations.credential_file = dir / "data" / "Credentials" / "credentials.json";
        credentials = std::make_unique<credential_store::CredentialStore>(std::move(locations));
        cloud.credentials = credentials.get();
        // This is the same folder as host.temp_folder, which lets a single emptiness check on it
        // cover the files of both hosts.
        cloud.temp_folder = dir / "tmp";
        cloud.origins = transcription::CloudOrigins{server.url(""), server.url(""), server.url("")};
    }

    [[nodiscard]] fs::path root() const { return dir / "library"; }

    // Queues a cloud task for a fresh clip and returns the run.
    transcription::CloudRun queue_clip()
    {
        fs::path const clip = root() / "a" / "clip.mp4";
        // GoogleTest's ASSERT macros return void and cannot be used in a function that returns a
        // value, so the helpers here use EXPECT and carry on after a failure.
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
        // Placed at the front because the test reads the clip back with videos.front().
        state.videos.insert(state.videos.begin(), video);
        auto queued = transcription::queue_transcription_task_for_video_with_policy(state, *state.active_library, video, true, clock);
        // Two conditions are checked: the call succeeded, and it reported true for the queued
        // task.
        EXPECT_TRUE(queued && *queued);
        // The loaded state is not used, since the freshly built one replaces it. The named local
        // stays alive across the save and is destroyed on return, before the caller starts the
        // run.
        auto locked = state_store::lock_and_load(backend, *store);
        EXPECT_TRUE(locked);
        EXPECT_TRUE(store->save_library_and_state(state));
        return {state.download_task_history.front().id, video.id, clip.string(), root().string()};
    }

    // Loads the state again through the store, so assertions see what the run persisted. A failed
    // load records a test failure and yields an empty state.
    state::AppState saved()
    {
        auto locked = state_store::lock_and_load(backend, *store);
        EXPECT_TRUE(locked);
        return locked ? locked->state : state::AppState{};
    }

    // Declared first and so destroyed last, after the members that hold paths into it. In the same
    // way, store and credentials outlive host and cloud, which keep raw pointers to them.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    movuna_backend::MovunaBackend backend;
    std::unique_ptr<state_store::StateStore> store;
    transcription::RecognitionHost host;
    HttpServer server;
    std::unique_ptr<credential_store::CredentialStore> credentials;
    transcription::CloudHost cloud;
    std::mutex seen_mutex;
    std::vector<std::string> stages;
};

constexpr std::string_view SubmitPath = "/api/v1/services/audio/asr/transcription";

TEST_F(CloudRunTest, AliyunSubmitsInlineAudioPollsAndCommitsTheDownloadedResult)
{
    ASSERT_TRUE(credentials->set_credential_value(CloudCredentialKey::AliyunDashScopeApiKey, "sk-test-key"));
    // The stored endpoint is the full submit URL, path included, and it sends the submission to
    // the fake.
    ASSERT_TRUE(credentials->set_credential_value(CloudCredentialKey::AliyunFunasrEndpoint, server.url(std::string(SubmitPath))));
    server.add(std::string(SubmitPath), HttpRoute{200, "application/json", R"({"output":{"task_id":"T1","task_status":"PENDING"}})"});
    std::string const running = R"({"output":{"task_id":"T1","task_status":"RUNNING"}})";
    std::string const done = R"({"output":{"task_id":"T1","task_status":"SUCCEEDED","results":[{"transcription_url":")" +
                             server.url("/result.json") + R"("}]}})";
    // Replies are given in order, one per poll: two RUNNING, then SUCCEEDED with the result link.
    // This is why exactly three requests for the task are expected below.
    server.script("/api/v1/tasks/T1", {HttpRoute{200, "application/json", running},
                                            HttpRoute{200, "application/json", running},
                                            HttpRoute{200, "application/json", done}});
    // The two transcript shapes are mixed on purpose. The first entry has its own text; the second
    // has only sentences, which are joined with a space. Entries are joined with a newline, giving
    // "第一句\n甲 乙".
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
    fs::path const txt = root() / "视频下载与文稿" / "clip.txt";
    EXPECT_EQ(read_file(txt), "第一句\n甲 乙");
    EXPECT_EQ(state.videos.front().custom_field_values.at("cloudProvider"), "aliyunFunASR");

    auto const received = server.received();
    // One submission, three polls and one result download make five. This must be an ASSERT
    // because received[0] is indexed next.
    ASSERT_GE(received.size(), 5U);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(received[0].header("X-DashScope-Async"), "enable");
    auto const body = json::parse(received[0].body);
    // The body carries the whole clip's audio as base64, so a failure prints only its first 200
    // characters.
    ASSERT_TRUE(body) << received[0].body.substr(0, 200);
    std::string const data_url = (*body)["input"]["file_urls"][0].get<std::string>();
    ASSERT_TRUE(data_url.starts_with("data:audio/mp4;base64,"));
    auto const audio = base64::decode(data_url.substr(std::string_view("data:audio/mp4;base64,").size()));
    ASSERT_TRUE(audio);
    // An MPEG-4 file starts with a box whose first four bytes are its size and whose next four are
    // its type, hence offset 4.
    EXPECT_EQ(audio->substr(4, 4), "ftyp"); // an MPEG-4 container made by ffmpeg
    EXPECT_EQ((*body)["model"], "fun-asr");
    EXPECT_EQ((*body)["parameters"]["language_hints"][0], "zh");
    EXPECT_EQ(std::count_if(received.begin(), received.end(), [](auto const& r) { return r.target == "/api/v1/tasks/T1"; }), 3);

    std::vector<std::string> const expected{"准备云端转写（aliyunFunASR）", "提取 M4A 音频用于阿里 FunASR 云端转写",
                                            "提交阿里 FunASR 云端任务（fun-asr）", "轮询阿里 FunASR 云端结果",
                                            "写入阿里 FunASR 文稿", "阿里 FunASR 云端转写完成"};
    std::vector<std::string> seen;
    for (auto const& s : stages)
    {
        // Messages outside the list are ignored, so extra progress texts do not break the test.
        // The listed ones must still appear once each and in order: a stage that returns after
        // another message would be counted twice and fail the comparison.
        if (std::find(expected.begin(), expected.end(), s) != expected.end())
        {
            seen.push_back(s);
        }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the M4A and the call files are removed";
}

TEST_F(CloudRunTest, AliyunRefusalIsRedactedAndLeavesNoAudioBehind)
{
    ASSERT_TRUE(credentials->set_credential_value(CloudCredentialKey::AliyunDashScopeApiKey, "sk-test-key"));
    ASSERT_TRUE(credentials->set_credential_value(CloudCredentialKey::AliyunFunasrEndpoint, server.url(std::string(SubmitPath))));
    server.add(std::string(SubmitPath), HttpRoute{200, "application/json", R"({"output":{"task_id":"T2"}})"});
    // The submission succeeds and the refusal comes at the first poll, after the audio has been
    // extracted, so the empty folder below proves clean-up on the failure path. The reply echoes
    // the stored key to show that it is replaced in the error text while the status and the rest
    // of the body are kept.
    server.add("/api/v1/tasks/T2", HttpRoute{401, "application/json", R"({"message":"key sk-test-key is invalid"})"});
    auto const run = queue_clip();
    auto const ran = transcription::run_cloud_transcription(host, cloud, run, "aliyunFunASR");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, R"(阿里云鉴权失败：HTTP 401 {"message":"key [REDACTED] is invalid"})");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(CloudRunTest, ResultLinksAndTranscriptShapes)
{
    // The second argument is the service endpoint the link is judged against. With a public
    // endpoint, an https link to another host passes, while a file link and link-local, private or
    // loopback addresses are refused.
    EXPECT_TRUE(transcription::is_fetchable_result_link("https://oss.example.com/r.json", "https://dashscope.test/x"));
    EXPECT_FALSE(transcription::is_fetchable_result_link("file:///etc/passwd", "https://dashscope.test/x"));
    EXPECT_FALSE(transcription::is_fetchable_result_link("http://169.254.169.254/latest", "https://dashscope.test/x"));
    EXPECT_FALSE(transcription::is_fetchable_result_link("http://10.0.0.5/r", "https://dashscope.test/x"));
    EXPECT_FALSE(transcription::is_fetchable_result_link("http://[::1]:80/r", "https://dashscope.test/x"));
    // A loopback link is accepted when the endpoint is itself on loopback, even on another port.
    EXPECT_TRUE(transcription::is_fetchable_result_link("http://127.0.0.1:9/r", "http://127.0.0.1:8/x"));
    // Text that is not JSON is taken as the transcript and trimmed, whereas a bare null means
    // there is none.
    EXPECT_EQ(transcription::extract_aliyun_transcript_from_response_text("plain words "), "plain words");
    EXPECT_EQ(transcription::extract_aliyun_transcript_from_response_text("null"), std::nullopt);
    EXPECT_EQ(transcription::extract_aliyun_transcript_from_value(json::parse(R"({"output":{"text":" hi "}})").value()), "hi");
    // CRLF and a lone CR both end a line, lines are trimmed and blank ones dropped: "A", "", "  B
    // ", "C" becomes three lines. Input with nothing left, or just the word NULL, gives nullopt
    // rather than an empty string.
    EXPECT_EQ(transcription::normalize_cloud_transcript("A\r\n\r\n  B  \rC"), "A\nB\nC");
    EXPECT_EQ(transcription::normalize_cloud_transcript("NULL"), std::nullopt);
    EXPECT_EQ(transcription::normalize_cloud_transcript("   "), std::nullopt);
}

} // namespace
