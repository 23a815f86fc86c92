// Reading and writing a state-like document of about 30 MB, as every change of the state and of a
// library file does, next to a plain copy of the same bytes. Reports MB/s for each direction.
//
//   bench_json_state --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace
{

// Times five ways of moving one synthetic document: a plain memory copy, text to typed records and
// back, and text to a generic JSON tree and back. The record types mirror a saved state, and the
// traits below them bind each JSON key to a member. A generator fills the records, and a fixture
// turns them into text and then a tree, once per process. The benchmarks share that fixture
// read-only and fetch it before their timed loops, so building it is not measured. Each ends by
// passing its byte count to one reporting helper.
struct TaskLike
{
    uuid::Uuid id;
    std::string url;
    std::string platform;
    std::string title;
    std::string state_raw;
    std::string stage_text;
    double progress = 0.0;
    std::uint32_t sequence_number = 0;
    std::string sequence_date;
    std::string created_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> error_text;
    std::optional<uuid::Uuid> video_id;
    json::Object extra_fields;
};

// The heavier of the two record kinds: long text, a list, a map, optionals, 64-bit counts and a
// double, so one record exercises many value types.
struct VideoLike
{
    uuid::Uuid id;
    std::string title;
    std::string author;
    std::string platform;
    std::string source_url;
    std::string local_path;
    std::string cover_path;
    std::string transcript;
    std::string remark;
    std::vector<std::string> tags;
    std::uint64_t like_count = 0;
    std::uint64_t comment_count = 0;
    double duration_seconds = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t file_size = 0;
    std::string download_time;
    std::string publish_time;
    std::string sequence_date;
    std::uint32_t sequence_number = 0;
    bool favourite = false;
    // Empty for two videos in three, so both the present and the absent case are in the document.
    std::optional<std::string> ocr_text;
    std::map<std::string, std::string, std::less<>> custom_field_values;
    // Has no entry in the traits' field list. The generator puts `legacyScore` here, a key that no
    // member is bound to.
    json::Object extra_fields;
};

// The root of the document. Its traits name no member for unknown keys, unlike those of the two
// record types; `settings` is an ordinary field that happens to be a free-form object.
struct StateLike
{
    std::string status_text;
    std::vector<VideoLike> videos;
    std::vector<TaskLike> task_history;
    json::Object settings;
};

} // namespace

template <>
struct json::RecordTraits<TaskLike>
{
    static constexpr std::string_view name = "DownloadTaskSnapshot";
    // Each entry pairs a JSON key with a member pointer, so the key may differ from the member's
    // name (`stateRaw` and `state_raw`). A member added to the struct is not part of this mapping
    // until it gets an entry here.
    static constexpr auto fields = std::make_tuple(json::field("id", &TaskLike::id),
                                                   json::field("url", &TaskLike::url),
                                                   json::field("platform", &TaskLike::platform),
                                                   json::field("title", &TaskLike::title),
                                                   json::field("stateRaw", &TaskLike::state_raw),
                                                   json::field("stageText", &TaskLike::stage_text),
                                                   json::field("progress", &TaskLike::progress),
                                                   json::field("sequenceNumber", &TaskLike::sequence_number),
                                                   json::field("sequenceDate", &TaskLike::sequence_date),
                                                   json::field("createdAt", &TaskLike::created_at),
                                                   json::field("completedAt", &TaskLike::completed_at),
                                                   json::field("errorText", &TaskLike::error_text),
                                                   json::field("videoId", &TaskLike::video_id));
    // Points at the object that stands apart from the listed fields; for tasks the generator
    // leaves it empty.
    static constexpr auto unknown = &TaskLike::extra_fields;
};

template <>
struct json::RecordTraits<VideoLike>
{
    static constexpr std::string_view name = "VideoItem";
    static constexpr auto fields = std::make_tuple(json::field("id", &VideoLike::id),
                                                   json::field("title", &VideoLike::title),
                                                   json::field("author", &VideoLike::author),
                                                   json::field("platform", &VideoLike::platform),
                                                   json::field("sourceUrl", &VideoLike::source_url),
                                                   json::field("localPath", &VideoLike::local_path),
                                                   json::field("coverPath", &VideoLike::cover_path),
                                                   json::field("transcript", &VideoLike::transcript),
                                                   json::field("remark", &VideoLike::remark),
                                                   json::field("tags", &VideoLike::tags),
                                                   json::field("likeCount", &VideoLike::like_count),
                                                   json::field("commentCount", &VideoLike::comment_count),
                                                   json::field("durationSeconds", &VideoLike::duration_seconds),
                                                   json::field("width", &VideoLike::width),
                                                   json::field("height", &VideoLike::height),
                                                   json::field("fileSize", &VideoLike::file_size),
                                                   json::field("downloadTime", &VideoLike::download_time),
                                                   json::field("publishTime", &VideoLike::publish_time),
                                                   json::field("sequenceDate", &VideoLike::sequence_date),
                                                   json::field("sequenceNumber", &VideoLike::sequence_number),
                                                   json::field("favourite", &VideoLike::favourite),
                                                   json::field("ocrText", &VideoLike::ocr_text),
                                                   json::field("customFieldValues", &VideoLike::custom_field_values));
    static constexpr auto unknown = &VideoLike::extra_fields;
};

template <>
struct json::RecordTraits<StateLike>
{
    static constexpr std::string_view name = "AppState";
    static constexpr auto fields = std::make_tuple(json::field("statusText", &StateLike::status_text),
                                                   json::field("videos", &StateLike::videos),
                                                   json::field("taskHistory", &StateLike::task_history),
                                                   json::field("settings", &StateLike::settings));
};

namespace
{

// Deterministic: every value comes from the loop index, so each run measures the same document.
// The target steers only the number of records; a target of 0 would still give the status text and
// all the settings.
StateLike make_state(std::size_t target_bytes)
{
    StateLike state;
    state.status_text = "已保存";
    for (int i = 0; i < 139; ++i)
    {
        // Cycles through three value types: 0 gives a text, 1 gives false, 2 gives 3.0, 4 gives
        // true, 5 gives 7.5.
        state.settings["setting" + std::to_string(i)] = i % 3 == 0 ? json::Value("文本值 " + std::to_string(i))
                                                        : i % 3 == 1 ? json::Value(i % 2 == 0)
                                                                     : json::Value(i * 1.5);
    }
    // The quotes and the line break must be escaped in JSON, and the Chinese text is multi-byte
    // UTF-8, so transcripts are more than a plain run of ASCII to read and write.
    std::string const transcript_line = "这是一段用于测试的转写文本，包含中文标点和 English words \"quoted\"。\n";
    std::size_t estimate = 0;
    // Ends on the estimate, not on measured text: 30,000,000 at 2,600 a round makes 11,539 rounds,
    // each adding one video and one task.
    for (std::uint32_t i = 0; estimate < target_bytes; ++i)
    {
        VideoLike video;
        // A version 5 UUID is derived from its name, so the ids repeat from run to run; the
        // `video-` and `task-` prefixes give a pair different names.
        video.id = uuid::v5_url("video-" + std::to_string(i));
        video.title = "第" + std::to_string(i) + "个视频：如何在三分钟内剪出爆款短视频";
        video.author = "作者" + std::to_string(i % 97);
        video.platform = "douyin";
        // The large base keeps the number at a fixed width: index 5 gives 731000000000000005.
        video.source_url = "https://www.douyin.com/video/73" + std::to_string(1000000000000000ULL + i);
        video.local_path = "/home/user/视频库/视频下载与文稿/" + video.title + ".mp4";
        video.cover_path = "/home/user/视频库/封面图/" + std::to_string(i) + ".jpg";
        for (int line = 0; line < 12; ++line)
        {
            video.transcript += transcript_line;
        }
        video.remark = i % 5 == 0 ? "待剪辑" : "";
        video.tags = {"美食", "教程", "tag" + std::to_string(i % 13)};
        video.like_count = 1000ULL * i + 7;
        video.comment_count = i % 1000;
        // `%` and `/` bind equally and from the left, so this is (i % 600) / 7.0. Index 7 gives
        // 13.5, but a remainder not divisible by 7 gives an endless decimal, which makes the
        // writer print a long number.
        video.duration_seconds = 12.5 + i % 600 / 7.0;
        video.width = 1080;
        video.height = 1920;
        video.file_size = 10'000'000ULL + i;
        video.download_time = std::to_string(1'700'000'000 + i);
        video.publish_time = std::to_string(1'690'000'000 + i);
        video.sequence_date = "20240229";
        // Stays within 1 to 999 and then repeats: index 998 gives 999, index 999 gives 1.
        video.sequence_number = i % 999 + 1;
        video.favourite = i % 7 == 0;
        if (i % 3 == 0)
        {
            video.ocr_text = "字幕识别结果\t第二行";
        }
        // The map orders its entries by key, so `__sourceMode` comes before `__taskKind` whatever
        // the order here.
        video.custom_field_values = {{"__taskKind", "download"}, {"__sourceMode", "link"}, {"备注", "x"}};
        video.extra_fields["legacyScore"] = json::Value(i % 10 / 4.0);
        // `video` is moved from here on; the task below must read the stored copy through
        // `videos.back()`.
        state.videos.push_back(std::move(video));

        TaskLike task;
        task.id = uuid::v5_url("task-" + std::to_string(i));
        task.url = state.videos.back().source_url;
        task.platform = "douyin";
        task.title = state.videos.back().title;
        task.state_raw = "completed";
        task.stage_text = "下载完成";
        task.progress = 100.0;
        task.sequence_number = i % 999 + 1;
        task.sequence_date = "20240229";
        task.created_at = std::to_string(1'700'000'000 + i);
        task.completed_at = task.created_at;
        task.video_id = state.videos.back().id;
        state.task_history.push_back(std::move(task));
        // A fixed allowance for one video with its task. The real size may differ and is what the
        // `MB` counter shows.
        estimate += 2'600;
    }
    return state;
}

// Members are initialised in the order they are declared, and each needs the one before: the text
// is written from the state, the tree parsed from the text. Reordering them would read an unbuilt
// member.
struct Fixture
{
    StateLike state = make_state(30'000'000);
    std::string text = json::to_text(state, json::Style::Pretty);
    json::Value tree = *json::parse(text);
};

Fixture const& fixture()
{
    // Built on the first call and kept until the process ends, so whichever benchmark runs first
    // waits for it and the later ones reuse it.
    static Fixture const instance;
    return instance;
}

// Call it after the timed loop, when the iteration count is final. `bytes` is the size of one
// iteration.
void report(benchmark::State& state, std::size_t bytes)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    // The rate flag multiplies the value by the iterations and divides by the time: 30 MB over 10
    // iterations in 0.5 s shows 600. This is in units of 1e6 bytes.
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_PlainCopy(benchmark::State& state)
{
    std::string const& text = fixture().text;
    // Allocated and filled before the loop, so the copy is timed without allocation.
    std::string copy(text.size(), '\0');
    for (auto _ : state)
    {
        std::memcpy(copy.data(), text.data(), text.size());
        // Together with the clobber below, this makes the copied bytes count as used; otherwise
        // the compiler could drop the copies.
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    report(state, text.size());
}

void BM_ReadRecordsFromText(benchmark::State& state)
{
    std::string const& text = fixture().text;
    for (auto _ : state)
    {
        // A new result each time, so allocating the records and destroying them at the end of the
        // iteration are part of the measured time.
        auto read = json::read_text<StateLike>(text);
        // A failed read marks the benchmark as failed and leaves the loop, before the result is
        // dereferenced.
        if (!read)
        {
            state.SkipWithError(read.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(read->videos.data());
    }
    report(state, text.size());
}

void BM_WriteRecordsAsText(benchmark::State& state)
{
    auto const& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : state)
    {
        std::string text = json::to_text(f.state, json::Style::Pretty);
        // Taken inside the loop because the text dies with the iteration; the last size is the one
        // reported.
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    report(state, bytes);
}

// Parses the same text as the record reader but fills no structs, so the two results can be
// compared directly.
void BM_ParseTree(benchmark::State& state)
{
    std::string const& text = fixture().text;
    for (auto _ : state)
    {
        auto tree = json::parse(text);
        benchmark::DoNotOptimize(tree->size());
    }
    report(state, text.size());
}

void BM_WriteTree(benchmark::State& state)
{
    // The tree was parsed when the fixture was built, so the loop covers writing alone.
    auto const& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : state)
    {
        std::string text = json::write(f.tree, json::Style::Pretty);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    report(state, bytes);
}

} // namespace

// The unit affects only how times are printed, not the MB/s counter.
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecordsFromText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecordsAsText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTree)->Unit(benchmark::kMillisecond);
