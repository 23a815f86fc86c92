/*
 * Checks how timeline frames are made, named, reused and refused, with a shell script in the place
 * where ffmpeg is looked up. The fixture saves one video record, and the tests change the script,
 * the record or the clip before they call prepare_video_timeline_frames. The script logs a line
 * per run, so the length of the log tells new runs from files already there. Expected file names
 * are worked out from the clip's present size and time, so a changed clip shows up as changed
 * names.
 */
#include "commands/timeline.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace tl = commands::timeline;

// A final newline ends the last line and adds no empty one: "a\nb\n" gives a and b, and so does
// "a\nb". This lets the size of the result stand for the number of logged runs.
std::vector<std::string> lines_of(fs::path const& file)
{
    std::vector<std::string> out;
    std::string const text = test_support::read_file(file);
    std::size_t start = 0;
    while (start < text.size())
    {
        auto const end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        // With no newline left, end is npos and npos + 1 would wrap to 0, so the loop would start
        // over; the jump to text.size() ends it.
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// A library state with one record of a 12-second clip, and an ffmpeg that logs each run's output file
// before it does its work (the real ffmpeg, or what a row writes in its place).
class TimelineTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        clip_dir = new test_support::TempDir();
        // Half a second beyond its recorded 12 seconds, as a whole-second duration usually is: the last
        // stamp (11.97) lies after the last frame of a clip of exactly 12.00 s at 25 fps (11.96), and an
        // accurate seek then yields no picture.
        ASSERT_TRUE(test_support::make_video_only_clip(clip_dir->path() / "clip.mp4", 12.5));
    }
    static void TearDownTestSuite()
    {
        delete clip_dir;
        clip_dir = nullptr;
    }

    // The members' initialisers have run by now, so the folder for the clip exists. The state is
    // saved through the same store that the commands read from, and the host gets the same data
    // root as the store.
    TimelineTest()
    {
        fs::copy_file(clip_dir->path() / "clip.mp4", clip);
        state_store::Services services;
        services.resolve_user_data_root = [data = dir / "data"]() -> Result<fs::path> { return data; };
        services.clock = &clock;
        store = std::make_unique<state_store::StateStore>(std::move(services));
        auto state = state::AppState::defaults(clock);
        state.active_library = test_support::open_test_library(dir.path());
        video.id = uuid::new_v4();
        video.downloaded_video_path = clip.string();
        video.duration_seconds = 12;
        state.videos.push_back(video);
        EXPECT_TRUE(store->save_state(state).has_value());
        // exec puts ffmpeg in the shell's own process, so a kill at the time limit and the exit
        // status both concern ffmpeg itself.
        write_ffmpeg("exec /usr/bin/ffmpeg \"$@\"");
        host.store = store.get();
        host.user_data_root = [data = dir / "data"]() -> Result<fs::path> { return data; };
        host.find_ffmpeg = [this](state::AppSettings const&) { return std::optional<fs::path>(ffmpeg); };
    }

    // The fake's body after the log line; "$last" is the output file.
    void write_ffmpeg(std::string const& body)
    {
        // The empty loop runs over the arguments and leaves the last one in $last. The log line is
        // written before the body, so a run that fails or is stopped is counted as well.
        test_support::write_file(ffmpeg, "#!/bin/sh\nfor last; do :; done\necho \"$last\" >> '" + log.string() + "'\n" +
                                             body + "\n");
        fs::permissions(ffmpeg, fs::perms::owner_all);
    }

    void set_video(std::function<void(state::VideoItem&)> const& change)
    {
        auto loaded = store->load_state();
        change(loaded->videos.at(0));
        ASSERT_TRUE(store->save_state(*loaded).has_value());
    }

    // The clip is read at the time of the call: after a change of its size or its modification
    // second the same i gives another name. Frame 3 of a clip of 5000 bytes, modified at second
    // 1700000000, ends in -5000-1700000000-3.jpg.
    fs::path frame_path(std::size_t i) const
    {
        struct stat info{};
        EXPECT_EQ(0, ::stat(clip.c_str(), &info));
        return dir / "data" / "cache" / "Thumbnails" / "timeline" /
               ("timeline-" + uuid::to_string(video.id) + "-" + std::to_string(info.st_size) + "-" +
                std::to_string(info.st_mtim.tv_sec) + "-" + std::to_string(i) + ".jpg");
    }

    static inline test_support::TempDir* clip_dir = nullptr;
    test_support::TempDir dir;
    fs::path clip = dir / "视频" / "clip.mp4";
    fs::path ffmpeg = dir / "bin" / "ffmpeg";
    fs::path log = dir / "ffmpeg.log";
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    state::VideoItem video;
    tl::Host host;

  private:
    // Initialised after dir and before the constructor's body, because copy_file there does not
    // create the missing folder.
    bool made_dirs_ = fs::create_directories(dir / "视频");
};

// The last stamp lies 0.03 s before the end and the twelve are evenly spaced: for 12 seconds the
// step is 11.97 / 11 = 1.08818..., so stamp 5 is 5.44090.... The texts are compared digit by
// digit, and a whole number is written without a decimal point.
TEST(TimelineStampTest, TwelveStampsEndJustBeforeTheDuration)
{
    std::vector<std::string> texts;
    for (auto const stamp : tl::timeline_stamps(12))
    {
        texts.push_back(tl::timestamp_text(stamp));
    }
    EXPECT_EQ((std::vector<std::string>{"0", "1.0881818181818181", "2.1763636363636363", "3.264545454545455",
                                        "4.352727272727273", "5.440909090909091", "6.52909090909091",
                                        "7.617272727272728", "8.705454545454545", "9.793636363636365",
                                        "10.881818181818183", "11.97"}),
              texts);
    auto const one = tl::timeline_stamps(1);
    ASSERT_EQ(12u, one.size());
    EXPECT_EQ(0.0, one.front());
    EXPECT_EQ("0.97", tl::timestamp_text(one.back()));
    EXPECT_EQ("12", tl::timestamp_text(12.0));
}

// Follows the log through four calls with the real ffmpeg: 12 runs, still 12, then 13 after one
// spoiled frame and 25 after the clip's time has changed.
TEST_F(TimelineTest, TwelveFramesOnceThenFromTheCache)
{
    auto const first = tl::prepare_video_timeline_frames(host, video.id);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(12, first->duration_seconds);
    ASSERT_EQ(12u, first->frames.size());
    auto const stamps = tl::timeline_stamps(12);
    // Kept to show below that the second call leaves the files themselves alone, which equal paths
    // would not prove.
    std::vector<fs::file_time_type> times;
    for (std::size_t i = 0; i < 12; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(stamps[i], first->frames[i].timestamp_seconds);
        EXPECT_EQ(frame_path(i).string(), first->frames[i].image_path);
        EXPECT_GT(fs::file_size(frame_path(i)), 1024u);
        times.push_back(fs::last_write_time(frame_path(i)));
    }
    EXPECT_EQ(12u, lines_of(log).size());

    auto const second = tl::prepare_video_timeline_frames(host, video.id);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(12u, second->frames.size());
    EXPECT_EQ(12u, lines_of(log).size()) << "no ffmpeg for an unchanged video";
    for (std::size_t i = 0; i < 12; ++i)
    {
        EXPECT_EQ(times[i], fs::last_write_time(frame_path(i)));
    }

    // A frame file of exactly 1024 bytes is not usable: only that frame is made again.
    test_support::write_file(frame_path(5), std::string(1024, 'x'));
    ASSERT_TRUE(tl::prepare_video_timeline_frames(host, video.id).has_value());
    auto runs = lines_of(log);
    ASSERT_EQ(13u, runs.size());
    EXPECT_EQ(frame_path(5).string(), runs.back());
    EXPECT_GT(fs::file_size(frame_path(5)), 1024u);

    // A touched video gets new names: every frame again.
    fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(10));
    // Ten seconds move the whole second in the name, so none of the old files match and frame_path
    // already gives the new names.
    auto const touched = tl::prepare_video_timeline_frames(host, video.id);
    ASSERT_TRUE(touched.has_value());
    runs = lines_of(log);
    ASSERT_EQ(25u, runs.size());
    EXPECT_EQ(frame_path(0).string(), runs[13]);
    EXPECT_EQ(frame_path(0).string(), touched->frames.at(0).image_path);
}

// The answer carries each frame's path as text: bytes that are no UTF-8 become U+FFFD there, made and
// answered from the files alike, while ffmpeg writes to the real name.
TEST_F(TimelineTest, FramesUnderARootThatIsNoUtf8AreAnsweredAsText)
{
    write_ffmpeg("head -c 2000 /dev/zero > \"$last\"");
    // The byte 0xFF occurs in no valid UTF-8 text. Just the host's root moves here; the store goes
    // on reading its state from data.
    auto const root = dir / "data\xff";
    host.user_data_root = [root]() -> Result<fs::path> { return root; };
    auto const shown = (dir / "data\xEF\xBF\xBD").string();
    // frame_path builds on the data folder, so its folder part does not fit here, but the file
    // name does, as it depends on the record and the clip.
    auto const real = frame_path(3).string();
    auto const name = real.substr(real.rfind('/') + 1);
    for (std::string const round : {"made", "from the files"})
    {
        SCOPED_TRACE(round);
        auto const frames = tl::prepare_video_timeline_frames(host, video.id);
        ASSERT_TRUE(frames.has_value()) << frames.error().message;
        ASSERT_EQ(12u, frames->frames.size());
        EXPECT_EQ(shown + "/cache/Thumbnails/timeline/" + name, frames->frames[3].image_path);
        EXPECT_EQ(12u, lines_of(log).size());
        EXPECT_GT(fs::file_size(root / "cache" / "Thumbnails" / "timeline" / name), 1024u);
    }
}

TEST_F(TimelineTest, FailedFramesAreLeftOutAndRemoved)
{
    // Frames 3 and 7 fail after writing something; frame 9 writes a file too small to count.
    write_ffmpeg("case \"$last\" in\n"
                 "*-3.jpg|*-7.jpg) head -c 5000 /dev/zero > \"$last\"; exit 1;;\n"
                 "*-9.jpg) head -c 1024 /dev/zero > \"$last\"; exit 0;;\n"
                 "esac\nhead -c 2000 /dev/zero > \"$last\"");
    // Nine frames are enough for success. Frames 3 and 7 leave 5000 bytes, so size alone would
    // accept them and the exit status has to decide; frame 9 exits with 0 and falls at the size.
    auto const result = tl::prepare_video_timeline_frames(host, video.id);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(12, result->duration_seconds);
    std::vector<double> expected;
    auto const stamps = tl::timeline_stamps(12);
    for (std::size_t i = 0; i < 12; ++i)
    {
        if (i != 3 && i != 7 && i != 9)
        {
            expected.push_back(stamps[i]);
        }
        else
        {
            EXPECT_FALSE(fs::exists(frame_path(i))) << i;
        }
    }
    std::vector<double> got;
    for (auto const& frame : result->frames)
    {
        got.push_back(frame.timestamp_seconds);
    }
    EXPECT_EQ(expected, got);
}

// The script writes 5000 bytes and then sleeps, so a file may be there when the 100 ms are over;
// it must go all the same. With no frame left the answer is an error and not an empty list.
TEST_F(TimelineTest, StuckFramesAreStoppedAtTheirTimeLimit)
{
    write_ffmpeg("head -c 5000 /dev/zero > \"$last\"\nexec sleep 30");
    host.frame_time_limit = std::chrono::milliseconds(100);
    auto const result = tl::prepare_video_timeline_frames(host, video.id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ("无法从该视频提取时间轴画面", result.error().message);
    EXPECT_FALSE(fs::exists(frame_path(0)));
}

// A repeated request may answer from what the last reload gave, but never once state.json was
// written, also by another writer and with a text of the same length.
TEST_F(TimelineTest, AChangedStateIsReadAgain)
{
    write_ffmpeg("head -c 2000 /dev/zero > \"$last\"");
    ASSERT_EQ(12, tl::prepare_video_timeline_frames(host, video.id).value().duration_seconds);
    ASSERT_EQ(12, tl::prepare_video_timeline_frames(host, video.id).value().duration_seconds);

    state_store::Services services;
    services.resolve_user_data_root = [data = dir / "data"]() -> Result<fs::path> { return data; };
    services.clock = &clock;
    state_store::StateStore other(std::move(services));
    auto const rewrite = [&](std::function<void(state::AppState&)> const& change) {
        auto loaded = other.load_state();
        ASSERT_TRUE(loaded.has_value());
        change(*loaded);
        ASSERT_TRUE(other.save_state(*loaded).has_value());
    };
    // Another writer replaces the file with a text of the same length.
    auto const state_file = dir / "data" / "state.json";
    auto text = test_support::read_file(state_file);
    std::string const before = "\"durationSeconds\": 12,";
    auto const at = text.find(before);
    ASSERT_NE(std::string::npos, at) << text.substr(0, 400);
    text.replace(at, before.size(), "\"durationSeconds\": 30,");
    test_support::write_file(dir / "data" / "state.next", text);
    // 12 and 30 have two digits each, so the file's size stays the same and cannot reveal the
    // change. The rename puts a new file in place in one step.
    fs::rename(dir / "data" / "state.next", state_file);
    auto const changed = tl::prepare_video_timeline_frames(host, video.id);
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    EXPECT_EQ(30, changed->duration_seconds);
    EXPECT_EQ(tl::timeline_stamps(30)[11], changed->frames.at(11).timestamp_seconds);

    rewrite([](state::AppState& s) { s.videos.clear(); });
    EXPECT_EQ("没有找到视频记录", tl::prepare_video_timeline_frames(host, video.id).error().message);
}

TEST_F(TimelineTest, DurationAndRecordChecks)
{
    write_ffmpeg("head -c 2000 /dev/zero > \"$last\"");
    struct Row
    {
        std::string what;
        std::optional<std::int64_t> seconds;
        std::optional<std::string> text;
        std::string expected; // duration, or the error text
    };
    // The text counts when the seconds are absent, not when they are 0; 1:30 is 1 * 60 + 30 = 90.
    // The negative row comes last, and its -3 stays in the record for the checks after the loop.
    std::vector<Row> const rows = {
        {"seconds 0 beats a valid text", 0, "0:12", "无法读取视频时长，请先刷新该视频的元数据"},
        {"text in colon form", std::nullopt, "1:30", "90"},
        {"seconds first", 7, "1:30", "7"},
        {"neither", std::nullopt, std::nullopt, "无法读取视频时长，请先刷新该视频的元数据"},
        {"negative", -3, std::nullopt, "无法读取视频时长，请先刷新该视频的元数据"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.what);
        set_video([&](state::VideoItem& v) {
            v.duration_seconds = row.seconds;
            v.duration_text = row.text;
        });
        auto const result = tl::prepare_video_timeline_frames(host, video.id);
        EXPECT_EQ(row.expected, result ? std::to_string(result->duration_seconds) : result.error().message);
        if (result)
        {
            ASSERT_EQ(12u, result->frames.size());
            EXPECT_EQ(tl::timeline_stamps(row.seconds.value_or(90))[11],
                      result->frames[11].timestamp_seconds);
        }
    }

    EXPECT_EQ("没有找到视频记录", tl::prepare_video_timeline_frames(host, uuid::new_v4()).error().message);
    // The record still holds -3 seconds from the last row, so this text also shows that the
    // missing file is reported ahead of the unusable duration.
    set_video([&](state::VideoItem& v) { v.downloaded_video_path = (dir / "gone.mp4").string(); });
    EXPECT_EQ("本地视频文件不存在，无法生成时间轴", tl::prepare_video_timeline_frames(host, video.id).error().message);
    set_video([&](state::VideoItem& v) { v.downloaded_video_path.reset(); });
    EXPECT_EQ("本地视频文件不存在，无法生成时间轴", tl::prepare_video_timeline_frames(host, video.id).error().message);

    // Without ffmpeg the record is not even looked at.
    host.find_ffmpeg = [](state::AppSettings const&) { return std::optional<fs::path>(); };
    EXPECT_EQ("未找到 ffmpeg，无法生成时间轴缩略图", tl::prepare_video_timeline_frames(host, uuid::new_v4()).error().message);
}

} // namespace
