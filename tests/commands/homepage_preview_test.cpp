/*
 * Tests the homepage preview with a small shell script in the place of yt-dlp, so no network is
 * needed. The fixture prepares a state store, an open library with one known video link, and tool
 * settings that point into the temporary folder. A preview checks its input, runs the script,
 * marks works that the library already has and saves a log entry; the tests then read the result,
 * the saved state and the arguments that the script wrote down. The last test hooks in just before
 * the listing to show that another state change can finish meanwhile.
 */
#include "commands/homepage_preview.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>

#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace hp = commands::homepage_preview;

constexpr std::string_view Homepage = "https://www.douyin.com/user/MS4wLjABAAAA";

// An open library with one record, and a stand-in yt-dlp in a tools folder that lists two works and
// writes down its command line.
class HomepagePreviewTest : public ::testing::Test
{
  protected:
    HomepagePreviewTest()
    {
        fs::create_directories(dir.path() / "tools");
        fs::create_directories(dir.path() / "home");
        store = test_support::make_state_store(dir.path(), clock);
        auto state = state::AppState::defaults(clock);
        state.active_library = test_support::open_test_library(dir.path());
        state::VideoItem video;
        video.id = uuid::new_v4();
        // The script lists this same link as its first work, so that work counts as existing and
        // the second one as new.
        video.source_link = "https://www.douyin.com/video/1";
        state.videos.push_back(video);
        EXPECT_TRUE(store->save_state(state).has_value());
        host.store = store.get();
        host.registries = &registries;
        host.clock = &clock;
        // Program lookup and browser probing both stay inside the temporary folder, so the results
        // do not depend on what is installed on the machine.
        tools.search_directories = {dir.path() / "tools"};
        tools.home = dir.path() / "home";
    }

    // The script overwrites argv.txt with its arguments, a space after each, then prints the same
    // JSON whatever was asked for. It needs the execute bit to be started as a program. The
    // constructor does not call this, so a test can also run without the tool.
    void install_ytdlp()
    {
        auto const program = dir.path() / "tools" / "yt-dlp";
        test_support::write_file(
            program,
            "#!/bin/sh\n"
            "printf '%s ' \"$@\" > '" +
                (dir.path() / "argv.txt").string() +
                "'\n"
                "echo "
                "'{\"uploader\":\"创作者\",\"entries\":[{\"id\":\"1\",\"url\":\"https://www.douyin.com/video/"
                "1\"},"
                "{\"id\":\"2\",\"url\":\"https://www.douyin.com/video/2\",\"title\":\"新作品\"}]}'\n");
        ::chmod(program.c_str(), 0755);
    }

    // Gives the arguments of the latest run, because the script replaces the file each time. The
    // last argument has a trailing space as well. If the script has not run, the file cannot be
    // opened and the result is empty.
    std::string command_line() const
    {
        std::ifstream in(dir.path() / "argv.txt");
        std::string line;
        std::getline(in, line);
        return line;
    }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    state::TaskRegistries registries;
    commands::download_tasks::CommandHost host;
    hp::PreviewTools tools;
};

TEST_F(HomepagePreviewTest, RefusalsWriteNothing)
{
    struct Row
    {
        std::string input;
        bool ytdlp;
        std::string error;
    };
    // The first two rows have the tool installed, so only their text can cause the refusal; the
    // third has a good link and fails on the missing tool.
    std::vector<Row> const rows{
        {"没有链接", true, "主页链接无效，请粘贴完整 http/https 链接"},
        {"看看 https://www.douyin.com/video/7301 这个", true, "当前仅支持抖音主页识别"},
        {std::string(Homepage), false, "未找到 yt-dlp"},
    };
    auto const before = store->load_state().value();
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        // Sets up or removes the tool for each row, so no row depends on the one before. Removing
        // a file that is not there is no error.
        if (row.ytdlp)
        {
            install_ytdlp();
        }
        else
        {
            fs::remove(dir.path() / "tools" / "yt-dlp");
        }
        auto refused = hp::resolve_douyin_homepage_preview(host, tools, {row.input, 5, 0, false, ""});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(row.error, refused.error().message);
        // A refused preview must not leave a log entry, so the saved logs still equal those read
        // before the loop.
        EXPECT_EQ(before.runtime_logs, store->load_state()->runtime_logs);
    }
}

TEST_F(HomepagePreviewTest, WithoutALibraryTheGuardRefusesBeforeYtDlpRuns)
{
    // The tool is present on purpose, so that a missing program cannot be the reason for the
    // refusal.
    install_ytdlp();
    auto state = store->load_state().value();
    state.active_library.reset();
    ASSERT_TRUE(store->save_state(state).has_value());
    auto refused = hp::resolve_douyin_homepage_preview(host, tools, {std::string(Homepage), 5, 0, false, ""});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ("主页识别不可用：请先创建或打开一个视频库。", refused.error().message);
    // The script creates this file as soon as it runs, so its absence shows that the refusal came
    // first.
    EXPECT_FALSE(fs::exists(dir.path() / "argv.txt"));
}

TEST_F(HomepagePreviewTest, ListsMarksAndLogs)
{
    install_ytdlp();
    // The link stands behind other text here, and resolved_link must hold the link alone.
    auto preview = hp::resolve_douyin_homepage_preview(
        host, tools, {"主页 " + std::string(Homepage), 0, 0, false, "edge"});
    ASSERT_TRUE(preview.has_value()) << preview.error().message;
    // A count of 0 lists one work; no cookies on the first run.
    EXPECT_EQ("--ignore-config --flat-playlist --dump-single-json --no-warnings --playlist-end 1 -- " +
                  std::string(Homepage) + " ",
              command_line());
    EXPECT_EQ(std::string(Homepage), preview->resolved_link);
    EXPECT_EQ("edge", preview->browser_label);
    EXPECT_EQ(2u, preview->total_found);
    // Filtering is off in this call, so the known work stays in the list and is only marked: two
    // items, none filtered, the first flagged as existing.
    EXPECT_EQ(0u, preview->filtered_existing);
    ASSERT_EQ(2u, preview->items.size());
    EXPECT_TRUE(preview->items[0].already_exists);
    EXPECT_FALSE(preview->items[1].already_exists);
    EXPECT_EQ("主页识别完成：共 2 条，作者：创作者", preview->status_text);

    auto const saved = store->load_state().value();
    ASSERT_FALSE(saved.runtime_logs.empty());
    auto const& entry = saved.runtime_logs.front();
    EXPECT_EQ("主页识别", entry.category);
    EXPECT_EQ("主页识别", entry.title);
    EXPECT_EQ("主页识别完成：共 2 条，作者：创作者", entry.message);
    // The log masks the link's path; the host stays readable.
    ASSERT_TRUE(entry.detail.has_value());
    EXPECT_TRUE(entry.detail->starts_with("https://www.douyin.com/user/")) << *entry.detail;

    // Compared as text and not as a parsed tree, so that the key names and their order are checked
    // too.
    auto const text = json::to_text(*preview);
    EXPECT_TRUE(text.starts_with("{\"resolvedLink\":\"" + std::string(Homepage) +
                                 "\",\"authorName\":\"创作者\",\"statusText\":"))
        << text;

    // The count of 9000 is cut to 5000, just as 0 was raised to 1 above. Filtering is on now, so
    // of the two listed works one is dropped and one is selected.
    auto skipping =
        hp::resolve_douyin_homepage_preview(host, tools, {std::string(Homepage), 9000, 0, true, ""});
    ASSERT_TRUE(skipping.has_value()) << skipping.error().message;
    EXPECT_NE(std::string::npos, command_line().find("--playlist-end 5000 "));
    EXPECT_EQ(1u, skipping->filtered_existing);
    EXPECT_EQ(1u, skipping->selected_count);
    // Nothing found under the home: the probe list falls back to its fixed browsers.
    EXPECT_EQ("edge", skipping->browser_label);
}

} // namespace

namespace
{

// The listing runs without the state lock: a change made while yt-dlp runs completes before the
// preview does, and the preview's log entry is added to the state that holds it.
TEST_F(HomepagePreviewTest, AnotherChangeCompletesWhileTheListingRuns)
{
    install_ytdlp();
    // Both sides take the next number when they finish, so the smaller number belongs to the one
    // that ended first.
    std::atomic<int> order{0};
    int change_finished = 0;
    // Lives outside the callback so that its result can be read after the preview. A future from
    // std::async also waits in its destructor, so it must not be dropped early.
    std::future<Result<state::AppState>> other;
    tools.unlocked_for_listing = [&]
    {
        other = std::async(std::launch::async, [&] {
            auto result = commands::download_tasks::locked_change(host, "测试", [](state::AppState& state) -> Result<void> {
                state.status_text = "另一项修改";
                state.videos.at(0).remark = "改过";
                return {};
            });
            // A plain int is enough, because the test thread reads it only after get(), which
            // waits for this task to end.
            change_finished = ++order;
            return result;
        });
        // The change must be able to finish while the listing still waits to start.
        ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(30))) << "the state lock was held";
    };
    auto const preview = hp::resolve_douyin_homepage_preview(host, tools, {std::string(Homepage), 5, 0, false, ""});
    int const preview_finished = ++order;
    ASSERT_TRUE(preview.has_value()) << preview.error().message;
    // The future is valid only if the callback was called, and get() must not be used on one that
    // is not.
    ASSERT_TRUE(other.valid());
    ASSERT_TRUE(other.get().has_value());
    EXPECT_LT(change_finished, preview_finished);
    auto const loaded = store->load_state().value();
    // Had the preview saved a state loaded before the listing, this remark would have been
    // overwritten.
    EXPECT_EQ(std::optional<std::string>("改过"), loaded.videos.at(0).remark);
    ASSERT_FALSE(loaded.runtime_logs.empty());
    EXPECT_EQ("主页识别", loaded.runtime_logs.front().title);
}

} // namespace
