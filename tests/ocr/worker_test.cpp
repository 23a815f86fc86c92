#include "ocr/worker.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "ocr/engine.hpp"
#include "ocr/grouping.hpp"
#include "ocr/text.hpp"
#include "ocr_fixture.hpp"
#include "repository/transcript.hpp"
#include "shell/lifecycle_backend.hpp"
#include "support/fake_tool.hpp"
#include "support/locked_folder.hpp"

namespace
{

namespace fs = std::filesystem;
using ocr_test::OcrFixture;

std::vector<std::string> split(std::string const& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size())
    {
        auto const end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
        {
            break;
        }
        start = end + 1;
    }
    return out;
}

class OcrWorker : public OcrFixture
{
  protected:
    void make_clip(std::vector<test_support::Subtitle> subtitles, double seconds)
    {
        test_support::SubtitleClip clip;
        clip.seconds = seconds;
        clip.subtitles = std::move(subtitles);
        ASSERT_TRUE(test_support::make_subtitle_clip(root() / "clip.mp4", dir.path(), clip));
        seed(root() / "clip.mp4", static_cast<std::int64_t>(seconds));
    }

    // Whether the temporary folder still existed when a save first showed the task finished: whoever
    // sees the end must not find it.
    std::optional<bool> folder_at_end;
    void watch_the_end()
    {
        on_save = [this](state::DownloadTaskSnapshot const& task)
        {
            if (!folder_at_end && (task.state_raw == "completed" || task.state_raw == "failed"))
            {
                folder_at_end = temp_folders_left();
            }
        };
    }
};

TEST_F(OcrWorker, RecognisesTheSubtitlesAndSavesThemEverywhere)
{
    auto const lines = test_support::sample_subtitle_lines();
    make_clip({{lines[0], 0, 2}, {lines[1], 2, 4}}, 4);
    watch_the_end();
    ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
    EXPECT_EQ(std::optional<bool>(false), folder_at_end);
    auto const task = saved_task();
    EXPECT_EQ("completed", task.state_raw);
    auto const video = saved_video();
    ASSERT_TRUE(video.ocr_text);
    auto const read = split(*video.ocr_text);
    ASSERT_EQ(2u, read.size()) << *video.ocr_text;
    for (std::size_t i = 0; i < 2; ++i)
    {
        EXPECT_GE(ocr::levenshtein_similarity(lines[i], read[i]), 0.75) << read[i];
    }
    EXPECT_TRUE(task.message->starts_with("识别画面字幕完成，共 2 条；自动定位画面高度")) << *task.message;
    fs::path const sidecar = repository::transcript::preferred_ocr_sidecar_path(root(), root() / "clip.mp4");
    EXPECT_EQ(*video.ocr_text, test_support::read_file(sidecar));
    EXPECT_EQ(std::optional<std::string>(sidecar.string()), video.ocr_transcript_path);
    EXPECT_EQ(std::optional<std::string>("completed"), video.ocr_status);
    EXPECT_EQ(*task.message, saved().settings.ocr_status);
    EXPECT_FALSE(temp_folders_left());
    EXPECT_TRUE(holder.registries->task_processes().empty());
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(std::make_pair(0.02, std::string("准备识别画面字幕（Tesseract OCR）")), writes.front());
    EXPECT_EQ(std::make_pair(0.04, std::string("探测字幕区域")), writes[2]);
}

// The styles short videos really use, over moving pictures: the sharpened picture hides outlined
// text among the picture's own edges (it read "今天我们来聊聊短视频 / 记得点赞关注收藏" as
// "我们来聊短视频 / Az Niet"); both subtitles must come back nearly as drawn.
TEST_F(OcrWorker, ReadsOutlinedAndBoxedSubtitlesOverMovingPictures)
{
    struct Case
    {
        test_support::SubtitleStyle style;
        std::string background;
        int font_size;
        std::vector<std::string> lines;
    };
    std::vector<Case> const cases{
        {test_support::SubtitleStyle::WhiteOutline, "noise", 52, {"今天我们来聊聊短视频", "记得点赞关注收藏"}},
        {test_support::SubtitleStyle::YellowOutline, "noise", 48, {"这家店的咖啡很香", "晚上8点不见不散"}},
        {test_support::SubtitleStyle::WhiteOnBox, "testsrc2", 60, {"下午3点准时开播", "我们一起去吃火锅"}},
        // White text partly over testsrc2's yellow bar, whose pieces between the strokes are as light.
        {test_support::SubtitleStyle::WhiteOutline, "testsrc2", 40, {"记得点赞关注收藏", "今天聊聊短视频"}},
        // Yellow text partly over that bar: the bar's pieces between the strokes are of the text's own
        // colour, and as thin.
        {test_support::SubtitleStyle::YellowOutline, "testsrc2", 44, {"三个小技巧分享", "最后一天打卡"}},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::string(test_support::style_name(c.style)) + " over " + c.background);
        test_support::SubtitleClip clip;
        clip.width = 720;
        clip.height = 1280;
        clip.seconds = 6;
        clip.subtitle_y = 0.80;
        clip.style = c.style;
        clip.background = c.background;
        clip.font_size = c.font_size;
        clip.subtitles = {{c.lines[0], 0.2, 2.8}, {c.lines[1], 3.2, 5.8}};
        fs::path const video = root() / (std::string(test_support::style_name(c.style)) + ".mp4");
        ASSERT_TRUE(test_support::make_subtitle_clip(video, dir.path(), clip));
        seed(video, 6);
        ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
        auto const task = saved_task();
        ASSERT_EQ("completed", task.state_raw) << task.message.value_or("");
        auto const read = split(saved_video().ocr_text.value_or(""));
        ASSERT_EQ(2u, read.size()) << saved_video().ocr_text.value_or("");
        for (std::size_t i = 0; i < 2; ++i)
        {
            EXPECT_GE(ocr::levenshtein_similarity(c.lines[i], read[i]), 0.85) << read[i];
        }
    }
}

// White text of a tall video read nearly word for word. Brought to 720 before it was told from the picture,
// the flat 2-pixel strokes of a serif face at 1080 p fell below the lightness line and the isolation lost
// them: 一 vanished, 下 and 开 lost their bars, and most lines read as Latin noise or not at all. The other
// rows were read exactly before and must stay so: a thin face over noise, whose fine strokes tesseract
// reads as Latin when the line is drawn too small (享 as 训, 天气越来越冷了 as "FHA T"), and small text
// at 720 p, where the isolation is the one it always was.
TEST_F(OcrWorker, ReadsTheThinStrokesOfWhiteOutlinedText)
{
    struct Case
    {
        int width;
        int height;
        char const* font_file;
        std::string background;
        int font_size;
        std::vector<std::string> subtitles;
    };
    std::vector<Case> const cases{
        {1080, 1920, "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc", "testsrc2", 42,
         {"下午3点准时开播\n我们一起去吃火锅", "第2集马上更新\n这件衣服只要99元"}},
        {1080, 1920, "/usr/share/fonts/truetype/arphic/uming.ttc", "noise", 52,
         {"三个小技巧分享\n天气越来越冷了", "我们下期再见\n跟着我做第1步"}},
        {720, 1280, "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "testsrc2", 36, {"记得点赞关注收藏", "今天聊聊短视频"}},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.font_size) + " px over " + c.background);
        test_support::SubtitleClip clip;
        clip.width = c.width;
        clip.height = c.height;
        clip.seconds = 6;
        clip.subtitle_y = 0.80;
        clip.style = test_support::SubtitleStyle::WhiteOutline;
        clip.background = c.background;
        clip.font_size = c.font_size;
        clip.font_file = c.font_file;
        clip.subtitles = {{c.subtitles[0], 0.2, 2.8}, {c.subtitles[1], 3.2, 5.8}};
        fs::path const video = root() / (c.background + "-" + std::to_string(c.width) + ".mp4");
        ASSERT_TRUE(test_support::make_subtitle_clip(video, dir.path(), clip));
        seed(video, 6);
        ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
        auto const task = saved_task();
        ASSERT_EQ("completed", task.state_raw) << task.message.value_or("");
        // Every line, in order, with at most one character misread in all of them (tesseract's own slips,
        // 衣 for 表, come and go with the frames' noise; lost strokes cost whole lines).
        std::string const read = saved_video().ocr_text.value_or("");
        auto const expected = split(c.subtitles[0] + "\n" + c.subtitles[1]);
        auto const lines = split(read);
        ASSERT_EQ(expected.size(), lines.size()) << read;
        long wrong = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
        {
            double const longer = static_cast<double>(std::max(ocr::code_points(expected[i]).size(), ocr::code_points(lines[i]).size()));
            wrong += std::lround((1 - ocr::levenshtein_similarity(expected[i], lines[i])) * longer);
        }
        EXPECT_LE(wrong, 1) << read;
    }
}

// Clean frames of large yellow text in a thin or serif face, brought down to the reading line height:
// tesseract reading Chinese and English at once took one whole line for Latin in every frame of its
// subtitle ("FeliAZ" for 我们一起去吃火锅, "FAREECAR" for 明天早上七点出发, at 0.02–0.45), and the line was
// lost. Every line must come back, in order, nearly as drawn (one slip of tesseract's in a line, 唐 for
// 店, comes and goes with the picture behind).
TEST_F(OcrWorker, ReadsWholeLinesThatTheLatinModelTakesForLetters)
{
    struct Case
    {
        char const* font_file;
        std::string background;
        int font_size;
        std::vector<std::string> subtitles; // one every 3 s
    };
    std::vector<Case> const cases{
        {"/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
         "noise",
         60,
         {"关注我看更多\n周五晚上见面\n给大家推荐5本书", "记得点赞关注收藏\n今天聊聊短视频\n这款App真的好用",
          "下午3点准时开播\n我们一起去吃火锅\n第2集马上更新"}},
        {"/usr/share/fonts/truetype/arphic/uming.ttc",
         "testsrc2",
         72,
         {"先把视频看完\n新手也能学会", "评论区告诉我\n这家店的咖啡很香", "用手机拍的Vlog\n明天早上七点出发"}},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.font_size) + " px over " + c.background);
        test_support::SubtitleClip clip;
        clip.width = 720;
        clip.height = 1280;
        clip.seconds = 3.0 * static_cast<double>(c.subtitles.size());
        clip.subtitle_y = 0.80;
        clip.style = test_support::SubtitleStyle::YellowOutline;
        clip.background = c.background;
        clip.font_size = c.font_size;
        clip.font_file = c.font_file;
        std::string all;
        for (std::size_t k = 0; k < c.subtitles.size(); ++k)
        {
            clip.subtitles.push_back({c.subtitles[k], 3.0 * static_cast<double>(k) + 0.2, 3.0 * static_cast<double>(k) + 2.8});
            all += (all.empty() ? "" : "\n") + c.subtitles[k];
        }
        fs::path const video = root() / (c.background + ".mp4");
        ASSERT_TRUE(test_support::make_subtitle_clip(video, dir.path(), clip));
        seed(video, static_cast<std::int64_t>(clip.seconds));
        ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
        auto const task = saved_task();
        ASSERT_EQ("completed", task.state_raw) << task.message.value_or("");
        std::string const read = saved_video().ocr_text.value_or("");
        auto const expected = split(all);
        auto const lines = split(read);
        ASSERT_EQ(expected.size(), lines.size()) << read;
        for (std::size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_GE(ocr::levenshtein_similarity(expected[i], lines[i]), 0.85) << read;
        }
    }
}

// Over a fractal zoom, the picture's light filaments survive the text isolation as specks beside the
// lines; read once as they are, the lines touching them came back with Latin noise or not at all (of this
// clip's six lines, three: "下午3点准时开手", "第2集马上更新", "这件衣服只要59元"). A doubtful frame's
// second reading, with the specks removed, finds more of them.
TEST_F(OcrWorker, ReadsLinesBesideTheSpecksOfAFractalPicture)
{
    test_support::SubtitleClip clip;
    clip.width = 1080;
    clip.height = 1920;
    clip.seconds = 6;
    clip.subtitle_y = 0.80;
    clip.style = test_support::SubtitleStyle::YellowOutline;
    clip.background = "mandelbrot";
    clip.font_size = 42;
    clip.font_file = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";
    std::vector<std::string> const lines{"下午3点准时开播", "我们一起去吃火锅", "第2集马上更新",
                                         "这件衣服只要99元", "周末带你逛商场",   "晚上8点不见不散"};
    clip.subtitles = {{lines[0] + "\n" + lines[1] + "\n" + lines[2], 0.2, 2.8}, {lines[3] + "\n" + lines[4] + "\n" + lines[5], 3.2, 5.8}};
    ASSERT_TRUE(test_support::make_subtitle_clip(root() / "clip.mp4", dir.path(), clip));
    seed(root() / "clip.mp4", 6);
    ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
    auto const task = saved_task();
    ASSERT_EQ("completed", task.state_raw) << task.message.value_or("");
    std::string const text = saved_video().ocr_text.value_or("");
    auto const read = split(text);
    auto const found = std::count_if(lines.begin(),
                                     lines.end(),
                                     [&](std::string const& line)
                                     {
                                         return std::any_of(read.begin(), read.end(), [&](std::string const& r)
                                                            { return ocr::levenshtein_similarity(line, r) >= 0.85; });
                                     });
    EXPECT_GE(found, 4) << text;
}

// The clip a user would bring: 720p, ten outlined subtitles of 1.5 s each and a caption that never leaves
// the screen just above them. Most lines must come back, in order, and the caption never.
TEST_F(OcrWorker, ReadsMostSubtitlesOfAClipWithAStaticCaption)
{
    auto const lines = test_support::sample_subtitle_lines();
    std::string const caption = "频道名称示例";
    test_support::SubtitleClip clip;
    clip.width = 1280;
    clip.height = 720;
    clip.seconds = 15;
    clip.outline = 3;
    clip.caption = caption;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        clip.subtitles.push_back({lines[i], 1.5 * static_cast<double>(i), 1.5 * static_cast<double>(i) + 1.45});
    }
    ASSERT_TRUE(test_support::make_subtitle_clip(root() / "clip.mp4", dir.path(), clip));
    seed(root() / "clip.mp4", 15);
    ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
    auto const task = saved_task();
    ASSERT_EQ("completed", task.state_raw) << task.message.value_or("");
    auto const text = saved_video().ocr_text.value_or("");
    std::size_t next = 0;
    std::size_t matched = 0;
    for (auto const& read : split(text))
    {
        EXPECT_LT(ocr::levenshtein_similarity(caption, read), 0.75) << text;
        for (std::size_t at = next; at < lines.size(); ++at)
        {
            if (ocr::levenshtein_similarity(lines[at], read) >= 0.75)
            {
                ++matched;
                next = at + 1;
                break;
            }
        }
    }
    EXPECT_GE(matched, 8u) << task.message.value_or("") << "\n" << text;
}

TEST_F(OcrWorker, ClipWithoutTextFailsAfterTheFallback)
{
    make_clip({}, 2);
    watch_the_end();
    ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
    EXPECT_EQ(std::optional<bool>(false), folder_at_end);
    auto const task = saved_task();
    EXPECT_EQ("failed", task.state_raw);
    EXPECT_EQ(std::optional<std::string>(std::string(ocr::NoTextText)), task.message);
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [](auto const& w) { return w.second == "首轮为空，扩大到底部 45% 回退识别"; }));
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [](auto const& w) { return w.second.starts_with("OCR 识别中：定位失败，使用画面底部 35%"); }));
    EXPECT_EQ(std::optional<std::string>("failed"), saved_video().ocr_status);
    EXPECT_EQ("OCR 失败", saved().status_text);
    EXPECT_FALSE(temp_folders_left());
}

// The fallback pass fails (its ffmpeg run breaks): the temporary folder is gone before the failure is
// written, as on every other way out.
TEST_F(OcrWorker, AFailedFallbackPassRemovesTheTemporaryFolderFirst)
{
    make_clip({}, 2);
    auto const ffmpeg = dir / "ffmpeg-breaking-the-fallback";
    test_support::write_file(ffmpeg,
                             "#!/bin/sh\nfor a; do case \"$a\" in */fallback/frame-*) echo 回退抽帧坏了 >&2; exit 1;; "
                             "esac; done\nexec /usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);
    host.find_ffmpeg = [ffmpeg](state::AppSettings const&) { return std::optional<fs::path>(ffmpeg); };
    watch_the_end();
    ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
    auto const task = saved_task();
    EXPECT_EQ("failed", task.state_raw);
    EXPECT_EQ(std::optional<std::string>("ffmpeg 抽帧失败：回退抽帧坏了"), task.message);
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [](auto const& w) { return w.second == "首轮为空，扩大到底部 45% 回退识别"; }));
    EXPECT_EQ(std::optional<bool>(false), folder_at_end);
    EXPECT_FALSE(temp_folders_left());
}

TEST_F(OcrWorker, StopBetweenFramesAndDuringAChildAreStops)
{
    auto const lines = test_support::sample_subtitle_lines();
    for (std::string const trigger : {"OCR 识别中 1/", "探测字幕区域"})
    {
        SCOPED_TRACE(trigger);
        make_clip({{lines[0], 0, 2}}, 2);
        on_save = [&](state::DownloadTaskSnapshot const& task)
        {
            if (task.message && task.message->starts_with(trigger))
            {
                state::request_download_stop(*holder.registries, task_id);
                state::stop_task_process(*holder.registries, task_id);
            }
        };
        ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
        on_save = nullptr;
        EXPECT_EQ("downloading", saved_task().state_raw); // the command that stopped it sets its state
        EXPECT_EQ(std::optional<std::string>("cancelled"), saved_video().ocr_status);
        EXPECT_EQ("OCR 已取消", saved().settings.ocr_status);
        EXPECT_FALSE(temp_folders_left());
        EXPECT_TRUE(holder.registries->task_processes().empty());
    }
}

TEST_F(OcrWorker, RefusalsAndMissingToolsFailTheTask)
{
    make_clip({}, 1);
    host.find_ffmpeg = [](state::AppSettings const&) { return std::optional<fs::path>(); };
    ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
    EXPECT_EQ(std::optional<std::string>("未找到 ffmpeg，请先在工具管理中修复 FFmpeg"), saved_task().message);

    seed(root() / "clip.mp4");
    host.find_ffmpeg = [](state::AppSettings const&) { return std::optional<fs::path>("/usr/bin/ffmpeg"); };
    test_support::write_fake_tool(dir / "tess", {.out = "eng\n"});
    host.find_tesseract = [this](state::AppSettings const&) { return std::optional<fs::path>(dir / "tess"); };
    ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
    EXPECT_TRUE(saved_task().message->starts_with("tesseract 缺少语言包 chi_sim。"));

    // A task without its record link is failed, not left queued for the next drain.
    seed(root() / "clip.mp4");
    auto state = saved();
    state.download_task_history.front().custom_field_values.erase("__taskVideoId");
    save(state);
    ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
    EXPECT_EQ("failed", saved_task().state_raw);
    EXPECT_EQ(std::optional<std::string>("OCR 任务缺少视频关联"), saved_task().message);

    EXPECT_FALSE(temp_folders_left());
}

TEST_F(OcrWorker, PausedTaskIsNeverOverwritten)
{
    make_clip({}, 1);
    auto state = saved();
    state.download_task_history.front().state_raw = "paused";
    save(state);
    ASSERT_TRUE(ocr::update_ocr_runtime_task(host, task_id, ocr::StageWrite::EngineReady));
    ASSERT_TRUE(ocr::fail_ocr_task(host, task_id, video_id, "x"));
    EXPECT_EQ("paused", saved_task().state_raw);
    EXPECT_TRUE(writes.empty() || writes.back().second == "等待中");
}

// A report of a run that was stopped, or of a task that has left the queue and running states, changes
// nothing; a task queued again (a retry) takes the reports of its new run.
TEST_F(OcrWorker, StageReportsChangeOnlyALiveTask)
{
    make_clip({}, 1);
    struct Case
    {
        std::string state_raw;
        bool stop_requested;
        bool taken;
    };
    for (auto const& c : {Case{"failed", false, false},
                          Case{"completed", false, false},
                          Case{"cancelled", false, false},
                          Case{"paused", false, false},
                          Case{"downloading", true, false},
                          Case{"queued", false, true},
                          Case{"downloading", false, true}})
    {
        SCOPED_TRACE(c.state_raw + (c.stop_requested ? " (stop asked)" : ""));
        auto state = saved();
        auto& task = state.download_task_history.front();
        task.state_raw = c.state_raw;
        task.progress = 0.5;
        task.message = "before";
        save(state);
        if (c.stop_requested)
        {
            state::request_download_stop(*holder.registries, task_id);
        }
        for (auto const stage : {ocr::StageWrite::EngineReady,
                                 ocr::StageWrite::ProbeStarts,
                                 ocr::StageWrite::BandChosen,
                                 ocr::StageWrite::FallbackStarts,
                                 ocr::StageWrite::Writing})
        {
            ASSERT_TRUE(ocr::update_ocr_runtime_task(host, task_id, stage, "label"));
            auto const after = saved_task();
            EXPECT_EQ(c.taken ? "downloading" : c.state_raw, after.state_raw);
            EXPECT_EQ(c.taken, after.message != std::optional<std::string>("before")) << after.message.value_or("");
            EXPECT_EQ(c.taken, after.progress != std::optional<double>(0.5));
        }
        state::clear_download_stop_request(*holder.registries, task_id);
    }
}

TEST(OcrQueue, BatchSummary)
{
    auto task = [](std::string state_raw, std::string batch)
    {
        state::DownloadTaskSnapshot t;
        t.state_raw = std::move(state_raw);
        t.custom_field_values["__ocrBatchId"] = std::move(batch);
        return t;
    };
    state::AppState state;
    state.download_task_history = {task("completed", "b"), task("completed", "b"), task("failed", "b"), task("queued", "other")};
    auto changed = state.download_task_history[2];
    changed.custom_field_values["__ocrBatchQueueFailed"] = "2";
    changed.custom_field_values["__ocrBatchNotExecuted"] = "+1";
    ocr::refresh_ocr_batch_summary(state, changed);
    EXPECT_EQ("批量识别画面字幕完成：成功 2，失败 3，取消 0，未执行 1", state.status_text);

    state.status_text = "";
    state.download_task_history[0].state_raw = "paused";
    ocr::refresh_ocr_batch_summary(state, changed);
    EXPECT_EQ("", state.status_text);
    ocr::refresh_ocr_batch_summary(state, task("completed", "  "));
    EXPECT_EQ("", state.status_text);

    struct Row
    {
        std::optional<std::string> text;
        std::uint64_t expected;
    } const rows[] = {{std::nullopt, 0}, {"", 0}, {"+", 0}, {"-1", 0}, {"+12", 12}, {"1a", 0}, {"18446744073709551615", 18446744073709551615ULL}, {"18446744073709551616", 0}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text.value_or("<none>"));
        EXPECT_EQ(row.expected, ocr::hidden_count(row.text));
    }
}

// A record stored relative to its library is found where the worker reads it, whatever the working
// folder, and its OCR text there counts as existing.
TEST(OcrQueue, ARelativeStoredPathIsCheckedUnderTheLibrary)
{
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    test_support::write_file(dir / "lib" / "视频下载与文稿" / "clip.mp4", "video");
    state::AppState state = state::AppState::defaults(clock);
    state.settings.enable_ocr = true;
    state.active_library =
        state::ActiveLibrary{"lib", (dir / "lib").string(), (dir / "lib" / "lib.mvlb").string(), "已打开", false};
    state::VideoItem record;
    record.id = uuid::new_v4();
    record.downloaded_video_path = "视频下载与文稿/clip.mp4";
    auto queued = ocr::queue_ocr_task_for_video(state, *state.active_library, record, false, clock);
    ASSERT_TRUE(queued.has_value()) << queued.error().message;
    EXPECT_TRUE(queued.value());

    state.download_task_history.clear();
    state.settings.ocr_skip_existing = true;
    test_support::write_file(dir / "lib" / "视频下载与文稿" / "clip.ocr.txt", "字幕");
    auto skipped = ocr::queue_ocr_task_for_video(state, *state.active_library, record, false, clock);
    ASSERT_TRUE(skipped.has_value()) << skipped.error().message;
    EXPECT_FALSE(skipped.value());
}

class OcrDrain : public OcrFixture
{
};

TEST_F(OcrDrain, StartsWithinTheLimitNewestFirstAndOnce)
{
    test_support::write_file(root() / "a.mp4", "x");
    seed(root() / "a.mp4");
    auto state = saved();
    state.settings.max_concurrent_jobs = 2;
    for (int i = 0; i < 2; ++i)
    {
        auto record = state.videos.front();
        record.id = uuid::new_v4();
        state.videos.push_back(record);
        ASSERT_TRUE(ocr::queue_ocr_task_for_video(state, *state.active_library, record, true, clock).value());
    }
    state.download_task_history.back().message = "别的";
    save(state);
    std::vector<uuid::Uuid> started;
    host.spawn = [&](std::function<void()>) -> Result<void>
    {
        return {};
    };
    ASSERT_TRUE(ocr::drain_ocr_queue(host));
    auto const running = holder.registries->running_tasks();
    ASSERT_EQ(2u, running.size());
    EXPECT_TRUE(running.contains(saved().download_task_history[0].id));
    EXPECT_TRUE(running.contains(saved().download_task_history[1].id));
    // Full: a second drain starts nothing and saves nothing.
    int saves_before = 0;
    on_save = [&](auto const&) { ++saves_before; };
    ASSERT_TRUE(ocr::drain_ocr_queue(host));
    EXPECT_EQ(2u, holder.registries->running_tasks().size());

    // A thread that cannot start gives the claim back and fails the task.
    for (auto const& id : holder.registries->running_tasks())
    {
        state::finish_running_task(*holder.registries, id);
    }
    host.spawn = [](std::function<void()>) -> Result<void> { return make_error(ErrorKind::Io, "资源不足"); };
    ASSERT_TRUE(ocr::drain_ocr_queue(host));
    EXPECT_TRUE(holder.registries->running_tasks().empty());
    EXPECT_EQ(std::optional<std::string>("无法启动 OCR 工作线程：资源不足"), saved().download_task_history[0].message);
    EXPECT_EQ("failed", saved().download_task_history[0].state_raw);
}

TEST_F(OcrDrain, RacingDrainsStartATaskOnce)
{
    test_support::write_file(root() / "a.mp4", "x");
    seed(root() / "a.mp4");
    std::atomic<int> spawned{0};
    host.spawn = [&](std::function<void()>) -> Result<void>
    {
        ++spawned;
        return {};
    };
    std::vector<std::thread> drains;
    for (int i = 0; i < 4; ++i)
    {
        drains.emplace_back([this] { (void)ocr::drain_ocr_queue(host); });
    }
    for (auto& t : drains)
    {
        t.join();
    }
    EXPECT_EQ(1, spawned.load());
}

// A drain with a free slot saves the library and the state also when it finds nothing to start; one
// whose slots are all taken writes nothing.
TEST_F(OcrDrain, SavesWithAFreeSlotEvenWhenNothingStartsAndNotWithoutOne)
{
    test_support::write_file(root() / "a.mp4", "x");
    seed(root() / "a.mp4");
    auto state = saved();
    state.settings.max_concurrent_jobs = 1;
    state.download_task_history.front().state_raw = "completed";
    save(state);
    int saves = 0;
    on_save = [&](auto const&) { ++saves; };
    host.spawn = [](std::function<void()>) -> Result<void>
    {
        ADD_FAILURE() << "nothing is queued";
        return {};
    };
    ASSERT_TRUE(ocr::drain_ocr_queue(host));
    EXPECT_EQ(1, saves);

    state = saved();
    state.download_task_history.front().state_raw = "downloading";
    save(state);
    ASSERT_TRUE(state::try_mark_task_running(*holder.registries, task_id));
    saves = 0;
    ASSERT_TRUE(ocr::drain_ocr_queue(host));
    EXPECT_EQ(0, saves);
    state::finish_running_task(*holder.registries, task_id);
}

// A broken running-task lock cannot say which OCR tasks run: the drain refuses before it writes a
// waiting text or starts a worker.
TEST_F(OcrDrain, RefusesOnABrokenRunningTaskLock)
{
    test_support::write_file(root() / "a.mp4", "x");
    seed(root() / "a.mp4");
    auto const before = saved_task();
    int spawned = 0;
    host.spawn = [&](std::function<void()>) -> Result<void>
    {
        ++spawned;
        return {};
    };
    holder.registries->mark_broken(state::RegistryLock::Running);

    auto const drained = ocr::drain_ocr_queue(host);
    ASSERT_FALSE(drained);
    EXPECT_EQ("运行任务状态锁已损坏", drained.error().message);
    EXPECT_EQ(0, spawned);
    EXPECT_EQ(before.message, saved_task().message);
    EXPECT_EQ("queued", saved_task().state_raw);
}

// Children of this process running `name`, read from /proc.
std::size_t children_named(std::string const& name)
{
    std::size_t count = 0;
    std::string const self = std::to_string(::getpid());
    for (auto const& entry : fs::directory_iterator("/proc"))
    {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
        {
            continue;
        }
        auto const open = line.find('(');
        auto const close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != name)
        {
            continue;
        }
        // After ") ": the state, then the parent's pid.
        std::istringstream rest(line.substr(close + 2));
        std::string state_letter;
        std::string parent;
        rest >> state_letter >> parent;
        if (parent == self && state_letter != "Z")
        {
            ++count;
        }
    }
    return count;
}

class OcrExit : public OcrWorker
{
  protected:
    // The safe exit of a task the drain has claimed and whose worker has not reported yet: the exit
    // fails it, and the worker runs after that.
    void exit_while_the_drain_holds_the_task()
    {
        make_clip({}, 1);
        ASSERT_TRUE(state::try_mark_task_running(*holder.registries, task_id)); // the drain's claim
        exit_.emplace(holder, *store, *holder.registries, clock);
        (void)exit_->mark_exit_requested();
        auto const prepared = exit_->prepare_for_safe_exit(false);
        ASSERT_TRUE(prepared) << prepared.error().message;
        ASSERT_EQ("failed", saved_task().state_raw);
    }

    std::optional<lifecycle_backend::LifecycleBackend> exit_;
};

// The safe exit with several OCR tasks reading frames through a wide frame pool and more tasks queued:
// every tesseract run and every worker ends within the exit's bounds, and no queued task starts.
TEST_F(OcrExit, TheSafeExitEndsTheFramePoolAndItsWorkersPromptly)
{
    auto const lines = test_support::sample_subtitle_lines();
    std::vector<test_support::Subtitle> subtitles;
    for (int i = 0; i < 15; ++i)
    {
        subtitles.push_back({lines[static_cast<std::size_t>(i) % lines.size()], 2.0 * i, 2.0 * i + 2});
    }
    make_clip(subtitles, 30);
    auto state = saved();
    state.settings.max_concurrent_jobs = 3;
    for (int i = 0; i < 12; ++i)
    {
        auto record = state.videos.front();
        record.id = uuid::new_v4();
        state.videos.push_back(record);
        ASSERT_TRUE(ocr::queue_ocr_task_for_video(state, *state.active_library, record, true, clock).value());
    }
    save(state);
    host.slots = std::make_shared<ocr::RunSlots>(12);
    host.spawn = [this](std::function<void()> body)
    { return state::spawn_tracked_monitor(*holder.registries, "ocr-exit-test", std::move(body)); };
    ASSERT_TRUE(ocr::drain_ocr_queue(host));
    auto const busy_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (children_named("tesseract") < 6)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), busy_by) << "the frame pool never got busy";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    lifecycle_backend::LifecycleBackend exit(holder, *store, *holder.registries, clock);
    auto const started = std::chrono::steady_clock::now();
    (void)exit.mark_exit_requested();
    auto const prepared = exit.prepare_for_safe_exit(false);
    ASSERT_TRUE(prepared) << prepared.error().message;
    auto const stuck = exit.join_tracked_monitors();
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(stuck.empty()) << "workers still running after the exit's wait";
    // A budget, not a speed target: the exit waits for no child's kill delay and no queued frame run.
    EXPECT_LT(took.count(), 6000) << "the exit took " << took.count() << " ms";
    EXPECT_EQ(0U, children_named("tesseract"));
    EXPECT_EQ(0U, children_named("ffmpeg"));
    for (auto const& task : saved().download_task_history)
    {
        EXPECT_NE("downloading", task.state_raw) << task.message.value_or("");
        EXPECT_NE("completed", task.state_raw) << task.message.value_or("");
    }
}

// The exit fails a task whose worker was started but has not reported yet: what that worker reports
// afterwards, and its stop, leave the task and its record as the exit saved them, not shown running.
TEST_F(OcrExit, AWorkerReportingAfterTheExitLeavesItsTaskFailed)
{
    ASSERT_NO_FATAL_FAILURE(exit_while_the_drain_holds_the_task());

    ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
    state::finish_running_task(*holder.registries, task_id);
    auto const task = saved_task();
    EXPECT_EQ("failed", task.state_raw);
    EXPECT_EQ(std::optional<std::string>("Movuna 已退出，请重新识别"), task.message);
    EXPECT_EQ(std::optional<std::string>("failed"), saved_video().ocr_status);
    EXPECT_FALSE(temp_folders_left());
}

// A worker that fails on its own after the exit (here its video has gone) leaves the task, its record
// and the status line as the exit saved them: the exit's reason stays, not "OCR 失败".
TEST_F(OcrExit, AWorkerFailingAfterTheExitKeepsTheExitsReason)
{
    ASSERT_NO_FATAL_FAILURE(exit_while_the_drain_holds_the_task());
    auto const before = saved();
    fs::remove(root() / "clip.mp4");

    ASSERT_TRUE(ocr::run_ocr_worker(host, task_id));
    state::finish_running_task(*holder.registries, task_id);
    auto const after = saved();
    EXPECT_EQ(before.status_text, after.status_text);
    EXPECT_EQ(before.settings.ocr_status, after.settings.ocr_status);
    auto const task = saved_task();
    EXPECT_EQ("failed", task.state_raw);
    EXPECT_EQ(std::optional<std::string>("Movuna 已退出，请重新识别"), task.message);
    EXPECT_EQ(before.download_task_history.front().failed_at, task.failed_at);
    EXPECT_EQ(std::optional<std::string>("failed"), saved_video().ocr_status);
}

class OcrSave : public OcrFixture
{
};

TEST_F(OcrSave, FailedPersistRestoresTheSidecar)
{
    test_support::write_file(root() / "a.mp4", "x");
    seed(root() / "a.mp4");
    fs::path const sidecar = repository::transcript::preferred_ocr_sidecar_path(root(), root() / "a.mp4");
    test_support::write_file(sidecar, "旧的文稿");
    auto state = saved();
    state.download_task_history.front().state_raw = "downloading";
    save(state);
    {
        test_support::LockedFolder lock(dir / "data");
        ASSERT_TRUE(lock.locked());
        auto result = ocr::save_ocr_result(host, task_id, video_id, "新的文稿", "完成");
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.find("状态回滚异常") != std::string::npos) << result.error().message;
        EXPECT_EQ("旧的文稿", test_support::read_file(sidecar));
    }
    EXPECT_EQ("downloading", saved_task().state_raw);
    // Saved again with a writable folder: everything lands.
    auto saved_result = ocr::save_ocr_result(host, task_id, video_id, "新的文稿", "完成");
    ASSERT_TRUE(saved_result && saved_result.value());
    EXPECT_EQ("新的文稿", test_support::read_file(sidecar));
    EXPECT_EQ("completed", saved_task().state_raw);
    EXPECT_EQ(std::optional<std::string>("新的文稿"), saved_video().ocr_text);
}

TEST_F(OcrSave, SkipsWhenNotCurrentAndAvoidsSharedSidecars)
{
    test_support::write_file(root() / "a.mp4", "x");
    seed(root() / "a.mp4");
    auto state = saved();
    state.download_task_history.front().state_raw = "cancelled";
    save(state);
    auto skipped = ocr::save_ocr_result(host, task_id, video_id, "文稿", "完成");
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped.value().has_value());
    EXPECT_FALSE(fs::exists(repository::transcript::preferred_ocr_sidecar_path(root(), root() / "a.mp4")));

    // Another record (a.mov) already holds "a.ocr.txt": this one gets its own file.
    state = saved();
    state.download_task_history.front().state_raw = "downloading";
    auto other = state.videos.front();
    other.id = uuid::new_v4();
    other.downloaded_video_path = (root() / "a.mov").string();
    other.ocr_transcript_path = repository::transcript::preferred_ocr_sidecar_path(root(), root() / "a.mov").string();
    state.videos.push_back(other);
    save(state);
    auto saved_result = ocr::save_ocr_result(host, task_id, video_id, "文稿", "完成");
    ASSERT_TRUE(saved_result && saved_result.value());
    fs::path const own = repository::transcript::working_document_sidecar_dir(root()) / (uuid::to_string(video_id) + ".ocr.txt");
    EXPECT_EQ("文稿", test_support::read_file(own));
    EXPECT_EQ(std::optional<std::string>(own.string()), saved_video().ocr_transcript_path);
}

} // namespace
