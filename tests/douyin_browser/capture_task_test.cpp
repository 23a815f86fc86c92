/*
 * Checks how data captured in the browser becomes download tasks and creator page previews. A
 * capture comes in two parts, a public record and a secret with the full address and headers. The
 * task kept in the application state may hold only the public part, while the returned payload
 * carries the secret for the download itself. The preview tests turn a page's list of works into
 * candidates and compare them with tasks already in the state. A fixed clock makes day filters and
 * times repeatable, and two small tests at the end cover the time text and the cookie header.
 */
#include "douyin_browser/capture_task.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/text.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{

using namespace douyin_browser;

constexpr std::string_view VideoPage = "https://www.douyin.com/video/7300000000000000001";
// The same media address as in resource(), plus a query. The query is the part that must not turn
// up in the state.
constexpr std::string_view MediaUrl = "https://v.douyinvod.com/media/clip.mp4?sign=secret-sign&expires=99";

class CaptureTaskTest : public ::testing::Test
{
protected:
    test_support::TempDir dir;
    // This instant is 2023-11-14 22:13:20 UTC, or 06:13:20 the next morning in Beijing.
    test_support::FixedClock clock{1'700'000'000};
    // The initialiser uses clock and dir, so both have to be declared above it. It opens a library
    // because captures are refused without one.
    state::AppState state = [this]
    {
        auto made = state::AppState::defaults(clock);
        made.active_library = test_support::open_test_library(dir.path());
        return made;
    }();

    static DouyinBrowserCapturedResourceSnapshot resource()
    {
        DouyinBrowserCapturedResourceSnapshot made;
        made.id = "res-1";
        made.url = "https://v.douyinvod.com/media/clip.mp4";
        made.page_url = std::string(VideoPage);
        made.page_title = "测试作品标题";
        made.author_nickname = "测试作者";
        made.host = "v.douyinvod.com";
        made.media_type = "MP4";
        made.content_type = "video/mp4";
        made.estimated_size_bytes = 1234567;
        return made;
    }

    // Gives the confidential half of a capture. A test that adds several tasks passes its own
    // address, since the same media cannot be queued twice.
    static BrowserResourceSecret secret(std::string url = std::string(MediaUrl))
    {
        return BrowserResourceSecret{std::move(url), {{"Cookie", "sid=cookie-value"}, {"Referer", std::string(VideoPage)}}, 0};
    }
};

TEST_F(CaptureTaskTest, TaskCarriesStorageLinkAndHiddenKeysWhilePayloadKeepsTheSecrets)
{
    auto added = add_browser_capture_to_state(state, resource(), secret(), std::nullopt, clock);
    ASSERT_TRUE(added.has_value()) << added.error().message;
    ASSERT_EQ(1U, state.download_task_history.size());
    auto const& task = state.download_task_history.front();
    // The first half of the result is the id of the new task as text, the second the payload for
    // the download.
    EXPECT_EQ(uuid::to_string(task.id), added->first);
    EXPECT_EQ("https://v.douyinvod.com/media/clip.mp4", task.link);
    EXPECT_EQ("queued", task.state_raw);
    EXPECT_EQ(std::optional<std::string>("等待使用内置浏览器临时凭据下载"), task.message);
    EXPECT_EQ(std::optional<std::string>("内置浏览器捕获：v.douyinvod.com"), task.remark);
    EXPECT_EQ(std::optional<std::string>("MP4"), task.content_type);
    EXPECT_EQ(std::optional<std::string>("抖音"), task.source_platform);
    EXPECT_EQ(std::optional<std::string>("测试作品标题"), task.publish_text);
    EXPECT_EQ(std::optional<std::string>("测试作者"), task.author_nickname);
    // Only the listed keys are checked, so an extra key in the task would not fail this test.
    state::TextMap const expected_keys{{"__browserCaptureContentType", "video/mp4"},
                                       {"__browserCaptureMediaType", "MP4"},
                                       {"__browserCapturePageTitle", "测试作品标题"},
                                       {"__browserCaptureResourceID", "res-1"},
                                       {"__browserCaptureSourcePage", std::string(VideoPage)},
                                       {"__sourceMode", "browserCapture"}};
    for (auto const& [key, value] : expected_keys)
    {
        SCOPED_TRACE(key);
        ASSERT_TRUE(task.custom_field_values.contains(key));
        EXPECT_EQ(value, task.custom_field_values.at(key));
    }
    EXPECT_TRUE(is_browser_capture_task(task));

    auto const& payload = added->second;
    // Here the full address with its signature is wanted, since the download needs it. The task's
    // link above has lost the query.
    EXPECT_EQ(MediaUrl, payload.video_url);
    EXPECT_EQ("sid=cookie-value", payload.video_headers.at("Cookie"));
    EXPECT_EQ(std::nullopt, payload.audio_url);
    EXPECT_TRUE(payload.audio_headers.empty());
    EXPECT_EQ(std::optional<std::uint64_t>(1234567), payload.estimated_size);
    EXPECT_EQ("抖音", payload.platform);
    EXPECT_EQ(VideoPage, payload.page_link);

    // Nothing of the query or the cookie reaches the state.
    auto const text = state::app_state_ipc_text(state);
    // Searching the whole text of the state also covers fields that the checks above do not name.
    EXPECT_EQ(std::string::npos, text.find("secret-sign"));
    EXPECT_EQ(std::string::npos, text.find("cookie-value"));
}

TEST_F(CaptureTaskTest, EdgeCasesOfTheCapturedPage)
{
    struct Row
    {
        std::string name;
        std::string page_url;
        std::string title;
        std::string publish_date;
        std::string content_type;
        std::string platform;
        std::optional<std::string> publish_text;
        std::optional<std::string> content_key;
        std::string log_message;
    };
    std::string const long_type(200, 'x');
    // Each row changes one property of the record and lists its effects. A page outside the
    // allowed sites loses its link and gets a generic platform name. A blank title leaves no
    // publish text, which also changes the log message. A publish date takes the title's place as
    // publish text, but the title key stays.
    std::vector<Row> const rows{
        {"page not allowed", "https://www.example.org/v", "外站页面", "", "video/mp4", "内置浏览器", "外站页面", "video/mp4",
         "已从分享文案提取视频链接，等待下载"},
        {"title normalises to empty", std::string(VideoPage), "   ", "", "video/mp4", "抖音", std::nullopt, "video/mp4",
         "已加入任务中心，等待下载"},
        {"publish date wins over the title", std::string(VideoPage), "测试作品标题", "2024-05-06", "video/mp4", "抖音",
         "2024-05-06", "video/mp4", "已从分享文案提取视频链接，等待下载"},
        {"blank content type", std::string(VideoPage), "测试作品标题", "", "   ", "抖音", "测试作品标题", std::nullopt,
         "已从分享文案提取视频链接，等待下载"},
        {"long content type", std::string(VideoPage), "测试作品标题", "", long_type, "抖音", "测试作品标题",
         std::string(120, 'x'), "已从分享文案提取视频链接，等待下载"},
    };
    int n = 0;
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto record = resource();
        record.page_url = row.page_url;
        record.page_title = row.title;
        record.page_publish_date = row.publish_date;
        record.content_type = row.content_type;
        // The counter gives each row its own media address, from row1.mp4 to row5.mp4. The
        // record's own address is the same every time, so it is the secret's address that decides
        // whether media counts as already queued.
        auto added = add_browser_capture_to_state(
            state, record, secret("https://v.douyinvod.com/media/row" + std::to_string(++n) + ".mp4"), std::nullopt, clock);
        ASSERT_TRUE(added.has_value()) << added.error().message;
        // The rows share one state and new tasks go to the front, so this is the task just added.
        // The log read below works the same way.
        auto const& task = state.download_task_history.front();
        auto const& keys = task.custom_field_values;
        EXPECT_EQ(std::optional<std::string>(row.platform), task.source_platform);
        EXPECT_EQ(row.platform, added->second.platform);
        EXPECT_EQ(row.publish_text, task.publish_text);
        bool const allowed_page = row.page_url == VideoPage;
        EXPECT_EQ(allowed_page, keys.contains("__browserCaptureSourcePage"));
        EXPECT_EQ(allowed_page ? row.page_url : std::string(), added->second.page_link);
        EXPECT_EQ(!state::is_blank(row.title), keys.contains("__browserCapturePageTitle"));
        EXPECT_EQ(!row.publish_date.empty(), keys.contains("__browserCapturePublishDate"));
        auto const content = keys.find("__browserCaptureContentType");
        // A missing key becomes nullopt, so the blank content type row checks that no key is
        // written, not that an empty one is.
        EXPECT_EQ(row.content_key, content == keys.end() ? std::nullopt : std::optional<std::string>(content->second));
        ASSERT_FALSE(state.runtime_logs.empty());
        EXPECT_EQ(row.log_message, state.runtime_logs.front().message);
    }
}

TEST_F(CaptureTaskTest, SameMediaWhileQueuedIsRefusedAndAnAudioPartnerTravelsAlong)
{
    // For media with separate sound, the audio secret travels in the payload with its own address
    // and headers.
    auto audio = secret("https://v.douyinvod.com/media/audio.m4a?sign=a");
    auto first = add_browser_capture_to_state(state, resource(), secret(), audio, clock);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(std::optional<std::string>("https://v.douyinvod.com/media/audio.m4a?sign=a"), first->second.audio_url);
    EXPECT_EQ("sid=cookie-value", first->second.audio_headers.at("Cookie"));
    // The first task is still queued, so the same video address is refused, even though this call
    // has no audio partner. The refusal adds nothing to the history.
    auto second = add_browser_capture_to_state(state, resource(), secret(), std::nullopt, clock);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ("该链接已有正在排队、下载或暂停的任务", second.error().message);
    EXPECT_EQ(1U, state.download_task_history.size());

    // The next call uses a new address, so the missing library is the only reason left to refuse
    // it.
    state.active_library.reset();
    auto closed = add_browser_capture_to_state(state, resource(), secret("https://v.douyinvod.com/other.mp4"), std::nullopt, clock);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ("请先创建或打开一个视频库", closed.error().message);
}

class CreatorPreviewTest : public CaptureTaskTest
{
protected:
    // Builds a work whose address is derived from its id. The timestamp is in seconds, and nullopt
    // means the page gave no date.
    static DouyinBrowserCreatorVideo video(std::string id, std::optional<double> timestamp, std::optional<std::string> title = "作品")
    {
        return DouyinBrowserCreatorVideo{id, "https://www.douyin.com/video/" + id, std::move(title), std::nullopt,
                                         std::nullopt, timestamp};
    }

    static DouyinBrowserCreatorSnapshot snapshot(std::vector<DouyinBrowserCreatorVideo> items)
    {
        return DouyinBrowserCreatorSnapshot{"https://www.douyin.com/user/abc", "https://www.douyin.com/user/abc", "测试博主",
                                            std::move(items)};
    }

    static std::vector<std::string> ids(commands::homepage_preview::CreatorHomepagePreviewSnapshot const& preview)
    {
        std::vector<std::string> out;
        for (auto const& item : preview.items)
        {
            out.push_back(item.id);
        }
        return out;
    }
};

TEST_F(CreatorPreviewTest, CountLimitsAndDayFilter)
{
    // Has to equal the fixture's clock, because the ages below are measured against it.
    double const now = 1'700'000'000;
    std::vector<DouyinBrowserCreatorVideo> many;
    // More works than the limit of 5000, so the limit can be seen to cut the list.
    for (int i = 0; i < 5200; ++i)
    {
        many.push_back(video(std::to_string(7'300'000'000'000'000'000LL + i), std::nullopt));
    }
    struct Row
    {
        std::string name;
        std::vector<DouyinBrowserCreatorVideo> items;
        std::uint16_t count;
        std::uint16_t days;
        std::vector<std::string> ids; // empty: only the size is checked
        std::size_t size;
        std::vector<std::string> warnings;
    };
    // With a seven day filter the oldest time allowed is 1,700,000,000 - 604,800 = 1,699,395,200.
    // Work 4 lies exactly on it and is kept, while work 3 is a day older and is dropped. Work 2
    // has no date and is dropped too, since others on the page have one.
    std::vector<DouyinBrowserCreatorVideo> const mixed{
        video("1", now - 86'400), video("2", std::nullopt), video("3", now - 8 * 86'400), video("4", now - 7 * 86'400),
        video("5", now)};
    // A count of 0 is raised to 1 and 60000 is lowered to 5000. If no work has a date, the day
    // filter cannot be applied: the works are listed in page order with a warning.
    std::vector<Row> const rows{
        {"count 0 lists one", mixed, 0, 0, {"1"}, 1, {}},
        {"count 60000 lists at most 5000", many, 60000, 0, {}, 5000, {}},
        {"days 0: page order, whatever the dates", mixed, 3, 0, {"1", "2", "3"}, 3, {}},
        {"days 7 with mixed timestamps", mixed, 10, 7, {"1", "4", "5"}, 3, {}},
        {"days 7 without any timestamp warns", {video("1", std::nullopt), video("2", std::nullopt)}, 5, 7, {"1", "2"}, 2,
         {"当前页面没有提供作品发布时间，无法精确筛选最近7天，已按页面顺序取最近5条"}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const preview = creator_preview_from_snapshot(snapshot(row.items), state, row.count, row.days, false, clock);
        ASSERT_EQ(row.size, preview.items.size());
        // The total is the number of works listed, not the number on the page: the first row
        // reports 1 although the page had 5.
        EXPECT_EQ(row.size, preview.total_found);
        if (!row.ids.empty())
        {
            EXPECT_EQ(row.ids, ids(preview));
        }
        EXPECT_EQ(row.warnings, preview.warnings);
        EXPECT_EQ("主页识别完成：共 " + std::to_string(row.size) + " 条，作者：测试博主", preview.status_text);
    }
}

TEST_F(CreatorPreviewTest, CandidatesTheirDefaultsTimesAndExistingMarks)
{
    state.download_task_history.push_back(state::new_download_task(clock));
    // This link equals the address of the second work below, which is how that work is recognised
    // as already present.
    state.download_task_history.back().link = "https://www.douyin.com/video/7300000000000000002";
    std::vector<DouyinBrowserCreatorVideo> items{
        DouyinBrowserCreatorVideo{"", "https://www.douyin.com/video/7300000000000000001", std::nullopt, std::nullopt,
                                  std::nullopt, 0.0},
        video("7300000000000000002", 1'700'000'000.9, "已下载的作品"),
    };
    for (bool const skip : {false, true})
    {
        SCOPED_TRACE(skip);
        auto const preview = creator_preview_from_snapshot(snapshot(items), state, 10, 0, skip, clock);
        ASSERT_EQ(2U, preview.items.size());
        auto const& first = preview.items[0];
        EXPECT_EQ("browser-0", first.id);
        EXPECT_EQ("作品1", first.title);
        EXPECT_EQ("1970-01-01 08:00:00", first.publish_time);
        EXPECT_FALSE(first.already_exists);
        EXPECT_TRUE(first.downloadable);
        auto const& second = preview.items[1];
        EXPECT_EQ("已下载的作品", second.title);
        // The fraction .9 is cut off; rounding would give 21 seconds.
        EXPECT_EQ("2023-11-15 06:13:20", second.publish_time);
        EXPECT_TRUE(second.already_exists);
        // Skipping does not take an existing work off the list. It only stops being downloadable,
        // so the selected count falls from 2 to 1.
        EXPECT_EQ(!skip, second.downloadable);
        // Counts the works that already exist whether or not they are skipped, so it is 1 in both
        // passes.
        EXPECT_EQ(1U, preview.filtered_existing);
        EXPECT_EQ(skip ? 1U : 2U, preview.selected_count);
        EXPECT_EQ("Movuna 内置浏览器", preview.browser_label);
        EXPECT_EQ("https://www.douyin.com/user/abc", preview.resolved_link);
        EXPECT_EQ((std::vector<std::string>{"[主页识别] 内置浏览器页面提取成功：2 条",
                                            "[主页识别] 主页链接：https://www.douyin.com/user/abc"}),
                  preview.logs);
    }
}

TEST_F(CreatorPreviewTest, EmptyPageAndNoAuthor)
{
    auto empty = snapshot({});
    empty.author_name.reset();
    auto const preview = creator_preview_from_snapshot(empty, state, 10, 7, false, clock);
    EXPECT_EQ(0U, preview.total_found);
    // An empty page gets its own text asking the user to wait, instead of a total of 0.
    EXPECT_EQ("当前页面未识别到作品列表，请等待作品加载完成后再试", preview.status_text);
    EXPECT_EQ("", preview.author_name);

    // This time is 1000 seconds before the clock, well inside the seven days, so the work is kept
    // and only the author is missing.
    auto dated = snapshot({video("1", 1'699'999'000.0)});
    dated.author_name.reset();
    EXPECT_EQ("主页识别完成：共 1 条", creator_preview_from_snapshot(dated, state, 10, 7, false, clock).status_text);
}

// Eight hours are added first and the result is then held at zero. For -5 this gives 28,800 - 5 =
// 28,795 seconds, or 07:59:55. For -86,400 it would be -57,600, so the text stays at the start of
// 1970. The last row is a leap day in a century year.
TEST(BeijingTime, TruncatesShiftsAndSaturates)
{
    struct Row
    {
        double seconds;
        std::string text;
    };
    for (auto const& row : std::vector<Row>{{0, "1970-01-01 08:00:00"},
                                            {-5, "1970-01-01 07:59:55"},
                                            {-86'400, "1970-01-01 00:00:00"},
                                            {1'700'000'000.9, "2023-11-15 06:13:20"},
                                            {951'782'400, "2000-02-29 08:00:00"}})
    {
        SCOPED_TRACE(row.seconds);
        EXPECT_EQ(row.text, beijing_time_text(row.seconds));
    }
}

// Cookies are joined in the order given. A blank name is left out, and so is a value with a line
// feed or carriage return, which could otherwise start a new header line. A space inside a value
// is kept, and an empty value still yields "empty=", so three of the six remain.
TEST(BrowserCookieHeader, JoinsInOrderAndLeavesOutUnsafeCookies)
{
    std::vector<platform::BrowserCookie> const cookies{
        {"sid", "abc"}, {"  ", "blank-name"}, {"bad", "line\nfeed"}, {"cr", "x\ry"}, {"theme", "dark mode"}, {"empty", ""}};
    EXPECT_EQ("sid=abc; theme=dark mode; empty=", browser_cookie_header(cookies));
    EXPECT_EQ("", browser_cookie_header({}));
}

} // namespace
