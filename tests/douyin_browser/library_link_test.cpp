#include "douyin_browser/library_link.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/headless/headless_platform.hpp"
#include "repository/attachments.hpp"
#include "repository/fs_utils.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace douyin_browser;
using platform::headless::HeadlessPlatform;

constexpr std::string_view DouyinBrowserLabel = "movuna-douyin-browser";
constexpr std::string_view LinkVideoPage = "https://www.douyin.com/video/7300000000000000001";
constexpr std::string_view HomePage = "https://www.douyin.com/user/MS4wLjABAAAAtest";
constexpr std::string_view LinkMediaUrl = "https://v26.douyinvod.com/media/clip.mp4?sign=query-secret&t=1";

std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// An open library with its state store, the back end's shared data, and the in-app browser on the
// headless platform with that library behind it.
class LibraryLinkTest : public ::testing::Test
{
protected:
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    int refused_state_writes = 0; // how many writes of state.json fail from now on
    std::unique_ptr<state_store::StateStore> store;
    state::TaskRegistries registries;
    commands::download_tasks::CommandHost host;
    int drains = 0;
    std::optional<std::string> drain_failure;
    HeadlessPlatform desktop;
    browser_state::BrowserStateRuntime browser_state;
    std::unique_ptr<BrowserService> service;

    void SetUp() override
    {
        state_store::Services services;
        services.resolve_user_data_root = [data = dir.path() / "data"]() -> Result<fs::path> { return data; };
        services.clock = &clock;
        services.write_text = [this](fs::path const& path, std::string_view text) -> Result<void>
        {
            if (refused_state_writes > 0 && path.filename() == "state.json")
            {
                --refused_state_writes;
                return make_error(ErrorKind::Io, "磁盘已满");
            }
            return repository::fs_utils::atomic_write_text(path, text, false, repository::fs_utils::FileAccess::Private);
        };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        auto state = state::AppState::defaults(clock);
        state.active_library = test_support::open_test_library(dir.path());
        ASSERT_TRUE(store->save_state(state).has_value());
        host.store = store.get();
        host.registries = &registries;
        host.clock = &clock;
        host.drain_downloads = [this]() -> Result<void>
        {
            ++drains;
            if (drain_failure)
            {
                return make_error(ErrorKind::Invalid, *drain_failure);
            }
            return {};
        };

        platform::WindowOptions main;
        main.label = "main";
        ASSERT_TRUE(desktop.create_window(main));
        browser_state.initialize(dir.path() / "data");
        BrowserServiceOptions options;
        options.user_data_root = [this]() -> Result<fs::path> { return dir.path() / "data"; };
        options.spawn = [](std::function<void()> job) { job(); };
        options.probe_workers = 0;
        options.library = [this] { return host; };
        service = std::make_unique<BrowserService>(desktop, browser_state, std::move(options));
    }

    void TearDown() override { service.reset(); }

    state::AppState loaded()
    {
        auto state = store->load_state();
        EXPECT_TRUE(state.has_value());
        return state ? *state : state::AppState{};
    }

    void change_state(std::function<void(state::AppState&)> const& change)
    {
        auto state = loaded();
        change(state);
        ASSERT_TRUE(store->save_library_and_state(state).has_value());
    }

    std::size_t payload_count()
    {
        auto& payloads = *host.backend.ephemeral_download_payloads;
        auto guard = payloads.mutex.lock();
        return guard ? payloads.value.size() : 0;
    }

    // Opens the browser on the video page, which plays the mp4: the captured resource's id.
    std::string capture_video()
    {
        auto opened = service->open("main", LinkVideoPage);
        EXPECT_TRUE(opened.has_value());
        desktop.report_page_load(DouyinBrowserLabel, true, std::string(LinkVideoPage));
        desktop.report_resource(DouyinBrowserLabel, platform::BrowserResource{std::string(LinkMediaUrl),
                                                                 {{"Referer", std::string(LinkVideoPage)}},
                                                                 "video/mp4",
                                                                 "2400000"});
        auto const status = service->status_snapshot();
        EXPECT_EQ(1U, status.captured_resources.size());
        return status.captured_resources.empty() ? std::string() : status.captured_resources.front().id;
    }

    fs::path library_file() { return fs::path(loaded().active_library->database_path); }

    std::vector<std::string> toolbar_events() const
    {
        std::vector<std::string> out;
        for (auto const& event : desktop.events())
        {
            if (event.name == "douyin-browser-toolbar-action")
            {
                out.push_back(nlohmann::json::parse(event.payload_json).at("action").get<std::string>());
            }
        }
        return out;
    }
};

TEST_F(LibraryLinkTest, EnqueueChecksExitThenCallerThenResource)
{
    auto const id = capture_video();
    struct Row
    {
        std::string name;
        bool exiting;
        std::string caller;
        std::string resource;
        std::string error;
    };
    std::vector<Row> const rows{
        {"exit first", true, "preferences", "unknown", "Movuna 正在安全退出，已停止接收新任务"},
        {"then the caller", false, "preferences", "unknown", "该浏览器操作只允许由 Movuna 主窗口调用"},
        {"then the resource", false, "main", "unknown", "捕获资源已失效，请在内置浏览器中重新播放或刷新页面"},
        {"the caller before a valid resource", false, "movuna-douyin-browser", id, "该浏览器操作只允许由 Movuna 主窗口调用"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        host.backend.exit_requested->store(row.exiting);
        auto answer = enqueue_douyin_browser_capture(*service, row.caller, row.resource);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(row.error, answer.error().message);
    }
    host.backend.exit_requested->store(false);
    EXPECT_TRUE(loaded().download_task_history.empty());
    EXPECT_EQ(0U, payload_count());
    EXPECT_TRUE(desktop.cookie_requests().empty());
}

TEST_F(LibraryLinkTest, EnqueueKeepsTheSecretsInMemoryOnly)
{
    auto const id = capture_video();
    desktop.set_browser_cookies(DouyinBrowserLabel, {{"sessionid", "cookie-secret"}, {"broken", "a\nb"}, {"ttwid", "t1"}});
    // An older task with a later creation time: the answer lists tasks newest first.
    change_state(
        [this](state::AppState& state)
        {
            auto task = state::new_download_task(clock);
            task.link = "https://example.com/v/old";
            task.created_at = "1800000000";
            state.download_task_history.push_back(task);
        });

    auto answer = enqueue_douyin_browser_capture(*service, "main", "  " + id + "  ");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    ASSERT_EQ(2U, answer->download_task_history.size());
    EXPECT_EQ("1800000000", answer->download_task_history[0].created_at);
    auto const& task = answer->download_task_history[1];
    EXPECT_EQ("https://v26.douyinvod.com/media/clip.mp4", task.link);
    EXPECT_EQ(std::optional<std::string>("等待使用内置浏览器临时凭据下载"), task.message);
    EXPECT_EQ("browserCapture", task.custom_field_values.at("__sourceMode"));
    EXPECT_EQ(id, task.custom_field_values.at("__browserCaptureResourceID"));
    EXPECT_EQ("已将浏览器捕获资源加入统一下载队列", answer->status_text);
    EXPECT_EQ(1, drains);
    EXPECT_EQ(std::vector<std::string>{std::string(LinkMediaUrl)}, desktop.cookie_requests());

    {
        auto& payloads = *host.backend.ephemeral_download_payloads;
        auto guard = payloads.mutex.lock();
        ASSERT_TRUE(guard.has_value());
        ASSERT_EQ(1U, payloads.value.size());
        auto const& payload = payloads.value.at(uuid::to_string(task.id));
        EXPECT_EQ(LinkMediaUrl, payload.video_url);
        EXPECT_EQ("sessionid=cookie-secret; ttwid=t1", payload.video_headers.at("Cookie"));
        EXPECT_EQ(LinkVideoPage, payload.video_headers.at("Referer"));
        EXPECT_EQ(std::optional<std::uint64_t>(2400000), payload.estimated_size);
    }
    for (auto const& file : {dir.path() / "data" / "state.json", library_file()})
    {
        SCOPED_TRACE(file.string());
        auto const text = read_text(file);
        EXPECT_NE(std::string::npos, text.find("https://v26.douyinvod.com/media/clip.mp4"));
        EXPECT_EQ(std::string::npos, text.find("query-secret"));
        EXPECT_EQ(std::string::npos, text.find("cookie-secret"));
    }

    // The same media while its task is queued: refused, no second payload.
    auto again = enqueue_douyin_browser_capture(*service, "main", id);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ("该链接已有正在排队、下载或暂停的任务", again.error().message);
    EXPECT_EQ(1U, payload_count());

    // Closing the window forgets every capture.
    ASSERT_TRUE(desktop.close_window(DouyinBrowserLabel));
    auto closed = enqueue_douyin_browser_capture(*service, "main", id);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ("捕获资源已失效，请在内置浏览器中重新播放或刷新页面", closed.error().message);
}

TEST_F(LibraryLinkTest, EnqueueRegistersThePayloadOnlyAfterTheSave)
{
    auto const id = capture_video();
    struct Row
    {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    std::vector<Row> const rows{
        {"no library", [this] { change_state([](state::AppState& s) { s.active_library.reset(); }); },
         "新增浏览器捕获任务不可用：请先创建或打开一个视频库。"},
        {"state.json cannot be written", [this] { refused_state_writes = 1; }, "保存失败，已恢复修改前状态：磁盘已满"},
    };
    auto const original = loaded();
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        row.arrange();
        auto answer = enqueue_douyin_browser_capture(*service, "main", id);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(row.error, answer.error().message);
        EXPECT_EQ(0U, payload_count());
        refused_state_writes = 0;
        EXPECT_TRUE(loaded().download_task_history.empty());
        change_state([&](state::AppState& s) { s.active_library = original.active_library; });
    }
    EXPECT_EQ(0, drains);
}

TEST_F(LibraryLinkTest, AQueueThatCannotStartLeavesTheTaskQueuedWithItsPayload)
{
    auto const id = capture_video();
    drain_failure = "下载队列启动失败";
    auto answer = enqueue_douyin_browser_capture(*service, "main", id);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ("下载队列启动失败", answer.error().message);
    auto const state = loaded();
    ASSERT_EQ(1U, state.download_task_history.size());
    EXPECT_EQ("queued", state.download_task_history[0].state_raw);
    EXPECT_EQ(1U, payload_count());
}

class HomepageSnapshotTest : public LibraryLinkTest
{
protected:
    // The page's answer to the snapshot request, or none (the page never answers).
    std::function<std::optional<nlohmann::json>(std::string const& nonce)> page_answer;
    std::vector<std::string> nonces;

    void SetUp() override
    {
        LibraryLinkTest::SetUp();
        desktop.set_browser_page(
            [this](std::string_view, std::string const& script)
            {
                std::smatch found;
                static std::regex const call(R"re(__movUnaRequestCreatorSnapshot\?\.\("([0-9a-f]+)"\))re");
                if (!std::regex_search(script, found, call))
                {
                    return;
                }
                nonces.push_back(found[1]);
                if (!page_answer)
                {
                    return;
                }
                auto snapshot = page_answer(found[1]);
                if (!snapshot)
                {
                    return;
                }
                nlohmann::json report{{"bridge", "movuna-douyin-browser"},
                                      {"token", *service->runtime()->bridge_token()},
                                      {"kind", "snapshot"},
                                      {"currentUrl", std::string(HomePage)},
                                      {"nonce", std::string(found[1])},
                                      {"snapshot", *snapshot}};
                service->handle_bridge_event(nlohmann::json(report.dump()).dump());
            });
    }

    void open_at(std::string_view page)
    {
        ASSERT_TRUE(service->open("main", page).has_value());
        desktop.report_page_load(DouyinBrowserLabel, true, std::string(page));
    }

    static nlohmann::json twelve_cards()
    {
        nlohmann::json items = nlohmann::json::array();
        for (int i = 0; i < 12; ++i)
        {
            items.push_back({{"id", std::to_string(7'300'000'000'000'000'100LL + i)},
                             {"link", "https://www.douyin.com/video/" + std::to_string(7'300'000'000'000'000'100LL + i) +
                                          "?previous_page=x"},
                             {"title", "作品 " + std::to_string(i + 1)},
                             {"publishTimestamp", 1'699'000'000 + i}});
        }
        return {{"currentUrl", std::string(HomePage)}, {"homepageUrl", std::string(HomePage) + "?from=tab"},
                {"authorName", "测试博主"}, {"items", items}};
    }
};

TEST_F(HomepageSnapshotTest, RefusalsBeforeAnyScriptRuns)
{
    auto other = resolve_douyin_browser_homepage_snapshot(*service, "preferences", 10, 0, false);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ("该浏览器操作只允许由 Movuna 主窗口调用", other.error().message);
    auto closed = resolve_douyin_browser_homepage_snapshot(*service, "main", 10, 0, false);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ("请先打开抖音内置浏览器并进入博主主页", closed.error().message);
    open_at(LinkVideoPage);
    auto video = resolve_douyin_browser_homepage_snapshot(*service, "main", 10, 0, false);
    ASSERT_FALSE(video.has_value());
    EXPECT_EQ("当前页面未识别到博主主页链接，请先进入博主主页", video.error().message);
    EXPECT_TRUE(nonces.empty());
}

TEST_F(HomepageSnapshotTest, ThePagesListBecomesThePreviewAndOneLogEntry)
{
    change_state(
        [this](state::AppState& state)
        {
            auto task = state::new_download_task(clock);
            task.link = "https://www.douyin.com/video/7300000000000000103";
            state.download_task_history.push_back(task);
        });
    open_at(HomePage);
    page_answer = [](std::string const&) { return std::optional<nlohmann::json>(twelve_cards()); };
    auto preview = resolve_douyin_browser_homepage_snapshot(*service, "main", 20, 0, true);
    ASSERT_TRUE(preview.has_value()) << preview.error().message;
    ASSERT_EQ(1U, nonces.size());
    EXPECT_TRUE(std::regex_match(nonces[0], std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(12U, preview->total_found);
    ASSERT_EQ(12U, preview->items.size());
    EXPECT_EQ("主页识别完成：共 12 条，作者：测试博主", preview->status_text);
    EXPECT_EQ("Movuna 内置浏览器", preview->browser_label);
    EXPECT_EQ("https://www.douyin.com/video/7300000000000000100", preview->items[0].link);
    EXPECT_TRUE(preview->items[3].already_exists);
    EXPECT_FALSE(preview->items[3].downloadable);
    EXPECT_EQ(1U, preview->filtered_existing);
    EXPECT_EQ(11U, preview->selected_count);

    auto const state = loaded();
    ASSERT_FALSE(state.runtime_logs.empty());
    auto const& entry = state.runtime_logs.front();
    EXPECT_EQ("主页识别", entry.category);
    EXPECT_EQ("内置浏览器主页识别", entry.title);
    EXPECT_EQ("主页识别完成：共 12 条，作者：测试博主", entry.message);
    ASSERT_TRUE(entry.detail.has_value());
    EXPECT_TRUE(entry.detail->starts_with("https://www.douyin.com/user/")) << *entry.detail;
    EXPECT_EQ(std::string::npos, entry.detail->find("from=tab"));
}

TEST_F(HomepageSnapshotTest, ALibraryThatMayNotChangeKeepsItsFileWhileTheLogIsSaved)
{
    change_state([](state::AppState& state) { state.active_library->read_only = true; });
    auto const file = library_file();
    auto const before = read_text(file);
    open_at(HomePage);
    page_answer = [](std::string const&) { return std::optional<nlohmann::json>(twelve_cards()); };
    auto preview = resolve_douyin_browser_homepage_snapshot(*service, "main", 5, 0, false);
    ASSERT_TRUE(preview.has_value()) << preview.error().message;
    EXPECT_EQ(before, read_text(file));
    auto const state = loaded();
    ASSERT_FALSE(state.runtime_logs.empty());
    EXPECT_EQ("内置浏览器主页识别", state.runtime_logs.front().title);
}

TEST_F(HomepageSnapshotTest, SilentOrRefusedPagesAndLateAnswers)
{
    open_at(HomePage);
    auto silent = resolve_douyin_browser_homepage_snapshot(*service, "main", 5, 0, false, std::chrono::milliseconds(50));
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ("页面快照超时，请等待作品列表加载完成后重试", silent.error().message);
    // The late answer finds no request.
    ASSERT_EQ(1U, nonces.size());
    EXPECT_FALSE(service->runtime()->finish_snapshot_request(
        nonces[0], SnapshotReplyChannel::Reply(make_error(ErrorKind::Invalid, "迟到的回答"))));

    page_answer = [](std::string const&)
    {
        auto answer = twelve_cards();
        answer["currentUrl"] = "https://www.bilibili.com/";
        return std::optional<nlohmann::json>(answer);
    };
    auto refused = resolve_douyin_browser_homepage_snapshot(*service, "main", 5, 0, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ("快照来源不是允许的抖音页面", refused.error().message);
}

class WebAttachmentTest : public LibraryLinkTest
{
protected:
    fs::path attachments_folder() { return dir.path() / "lib" / "附件"; }

    // Library records captured from `page`.
    void add_records(std::string const& page, int count)
    {
        change_state(
            [&](state::AppState& state)
            {
                for (int i = 0; i < count; ++i)
                {
                    state::VideoItem video;
                    video.id = uuid::new_v4();
                    video.title = "记录" + std::to_string(i);
                    video.custom_field_values["__browserCaptureSourcePage"] = page;
                    state.videos.push_back(video);
                }
            });
    }

    // A page download the engine writes and then reports.
    std::optional<std::string> download(std::uint64_t id, std::string const& url, std::string const& name, bool succeeded,
                                        std::string const& body = "附件内容")
    {
        platform::BrowserDownload const started{id, url, name};
        auto destination = desktop.report_download_started(DouyinBrowserLabel, started);
        if (destination)
        {
            std::ofstream(*destination, std::ios::binary) << body;
            desktop.report_download_finished(DouyinBrowserLabel, started, succeeded);
        }
        return destination;
    }
};

TEST_F(WebAttachmentTest, AFinishedDownloadLandsInTheFolderLinkedToTheOneCapturedRecord)
{
    ASSERT_TRUE(service->open("main", LinkVideoPage).has_value());
    desktop.report_page_load(DouyinBrowserLabel, true, std::string(LinkVideoPage));
    add_records(std::string(LinkVideoPage), 1);
    auto const destination = download(1, "https://www.douyin.com/files/报价单.pdf?token=x", "报价单.pdf", true);
    ASSERT_TRUE(destination.has_value());
    EXPECT_EQ(attachments_folder() / "报价单.pdf", fs::path(*destination));
    auto const state = loaded();
    ASSERT_EQ(1U, state.videos.size());
    EXPECT_EQ(std::vector<std::string>{"附件/报价单.pdf"}, attachments::attachment_paths_for_video(state.videos[0]));
    EXPECT_EQ("网页附件已下载并关联：报价单.pdf", state.status_text);
    EXPECT_EQ(std::vector<std::string>{"notice:网页附件已下载并关联：报价单.pdf"}, toolbar_events());
    EXPECT_EQ("网页附件已下载并关联：报价单.pdf", service->status_snapshot().status_text);
}

TEST_F(WebAttachmentTest, OutcomesOfMatchesFailuresAndUnknownDownloads)
{
    ASSERT_TRUE(service->open("main", LinkVideoPage).has_value());
    desktop.report_page_load(DouyinBrowserLabel, true, std::string(LinkVideoPage));
    add_records(std::string(LinkVideoPage), 2);

    // Two records of the page: kept, nothing linked.
    auto const kept = download(1, "https://www.douyin.com/files/a.zip", "资料.zip", true);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(fs::is_regular_file(*kept));
    // The same name again gets a free one; a failed download removes its own partial file.
    auto const failed = download(2, "https://www.douyin.com/files/a.zip?part=2", "资料.zip", false);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(attachments_folder() / "资料-2.zip", fs::path(*failed));
    EXPECT_FALSE(fs::exists(*failed));
    // A finish the handler never saw is ignored.
    desktop.report_download_finished(DouyinBrowserLabel, platform::BrowserDownload{99, "https://www.douyin.com/x", ""}, true);

    EXPECT_EQ((std::vector<std::string>{"notice:附件已保存到视频库“附件”文件夹；当前页面匹配到 2 条视频，请在详情中手动关联",
                                        "error:网页附件下载失败，请重试"}),
              toolbar_events());
    for (auto const& video : loaded().videos)
    {
        EXPECT_TRUE(attachments::attachment_paths_for_video(video).empty());
    }
}

TEST_F(WebAttachmentTest, TwoDownloadsOfOneAddressKeepTheirOwnDestinations)
{
    ASSERT_TRUE(service->open("main", LinkVideoPage).has_value());
    desktop.report_page_load(DouyinBrowserLabel, true, std::string(LinkVideoPage));
    platform::BrowserDownload const first{1, "https://www.douyin.com/files/a.txt?v=1", "a.txt"};
    platform::BrowserDownload const second{2, "https://www.douyin.com/files/a.txt?v=2", "a.txt"};
    auto const first_path = desktop.report_download_started(DouyinBrowserLabel, first);
    auto const second_path = desktop.report_download_started(DouyinBrowserLabel, second);
    ASSERT_TRUE(first_path && second_path);
    // Each name is free when asked for; the engine writes the files only later.
    std::ofstream(*first_path) << "one";
    desktop.report_download_finished(DouyinBrowserLabel, first, false);
    EXPECT_FALSE(fs::exists(*first_path));
    std::ofstream(*second_path) << "two";
    desktop.report_download_finished(DouyinBrowserLabel, second, true);
    EXPECT_TRUE(fs::exists(*second_path));
}

TEST_F(WebAttachmentTest, NoLibraryCancelsAndNamesAreMadeSafe)
{
    ASSERT_TRUE(service->open("main", LinkVideoPage).has_value());
    desktop.report_page_load(DouyinBrowserLabel, true, std::string(LinkVideoPage));
    struct Row
    {
        std::string suggested;
        std::string url;
        std::string name;
    };
    std::string const long_name = std::string(200, 'x') + ".pdf";
    for (auto const& row : std::vector<Row>{{" .. . ", "https://www.douyin.com/files/%E6%8A%A5%E5%91%8A.txt", "%E6%8A%A5%E5%91%8A.txt"},
                                            {"...", "https://www.douyin.com/", "网页附件"},
                                            {"../../etc/passwd", "https://www.douyin.com/x", "passwd"},
                                            {"a:b*c?.txt", "https://www.douyin.com/x", "a_b_c_.txt"},
                                            {long_name, "https://www.douyin.com/x", std::string(180, 'x')}})
    {
        SCOPED_TRACE(row.suggested);
        auto const path = desktop.report_download_started(DouyinBrowserLabel, platform::BrowserDownload{7, row.url, row.suggested});
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(attachments_folder() / row.name, fs::path(*path));
    }

    change_state([](state::AppState& state) { state.active_library.reset(); });
    auto const refused = download(8, "https://www.douyin.com/files/b.pdf", "b.pdf", true);
    EXPECT_EQ(std::nullopt, refused);
    auto const events = toolbar_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ("error:下载网页附件不可用：请先创建或打开一个视频库。", events.back());
}

} // namespace
