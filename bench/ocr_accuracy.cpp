// Subtitle OCR accuracy: the whole worker over the corpus of burned-in subtitles (white and yellow text
// with a dark outline, white text on a translucent box; 36–72 px at 720×1280 and 1080×1920; four fonts;
// moving backgrounds; one to three lines). Per style and overall: `cer`, the character error rate of
// the joined text the worker saved against the burned-in text (white space ignored), and
// `seconds_per_clip_second`, the worker's wall time over the clips' duration. Targets: cer at most
// 0.03 overall and at most 0.05 for each style.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ocr/ocr.hpp"
#include "ocr/text.hpp"
#include "ocr/worker.hpp"
#include "state/state_store.hpp"
#include "support/subtitle_clip.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Works on code points, so a Chinese character counts as one character and not as its three UTF-8
// bytes. Besides the ASCII white space it drops U+3000, the full-width space.
std::u32string without_spaces(std::string const& text)
{
    std::u32string out;
    for (char32_t c : ocr::code_points(text))
    {
        if (c != U' ' && c != U'\n' && c != U'\t' && c != U'\r' && c != 0x3000)
        {
            out.push_back(c);
        }
    }
    return out;
}

// Levenshtein distance, in which an insertion, a deletion and a replacement each cost 1. It keeps
// a single row: after round i, row[j] is the distance between the first i characters of a and the
// first j of b.
std::size_t edit_distance(std::u32string const& a, std::u32string const& b)
{
    std::vector<std::size_t> row(b.size() + 1);
    // Row zero: reaching j characters from an empty text takes j insertions. With an empty a this
    // is already the answer.
    for (std::size_t j = 0; j <= b.size(); ++j)
    {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i)
    {
        // Holds the previous row's value one column to the left, which the loop overwrites before
        // it is needed. For two different single characters the row starts as 0, 1, and the cell
        // becomes min(1 + 1, 1 + 1, 0 + 1) = 1.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            std::size_t const above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Sums rather than rates, so that long texts weigh more: one error in 10 characters and one in 90
// give 2 / 100 = 0.02, not the mean of the two rates.
struct Tally
{
    std::size_t errors = 0;
    std::size_t characters = 0;
    double seconds = 0;
    double clip_seconds = 0;
};

// The corpus is read once; each style's benchmark reports its share.
std::map<std::string, Tally> const& tallies()
{
    // Built on the first call and kept for the rest of the process. Whichever benchmark runs first
    // pays for the whole corpus, and the later ones only look up their sums.
    static std::map<std::string, Tally> const result = []
    {
        std::map<std::string, Tally> out;
        test_support::TempDir dir;
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "library");
        fs::create_directories(dir / "tmp");
        state_store::Services services;
        services.resolve_user_data_root = [&]() -> Result<fs::path> { return dir / "data"; };
        state_store::StateStore store(std::move(services));
        movuna_backend::MovunaBackend backend;
        ocr::OcrHost host;
        host.store = &store;
        host.backend = backend;
        host.update.store = &store;
        host.update.refresh_ocr_batch_summary = ocr::refresh_ocr_batch_summary;
        host.find_ffmpeg = [](state::AppSettings const&) { return std::optional<fs::path>("/usr/bin/ffmpeg"); };
        host.find_ffprobe = [](state::AppSettings const&) { return std::optional<fs::path>("/usr/bin/ffprobe"); };
        host.find_tesseract = [](state::AppSettings const&) { return std::optional<fs::path>("/usr/bin/tesseract"); };
        host.temp_folder = dir / "tmp";
        // Numbers the video files so that no clip overwrites another. It also advances for a clip
        // that could not be made.
        std::size_t number = 0;
        for (auto const& entry : test_support::ocr_corpus())
        {
            fs::path const video = dir / "library" / ("clip-" + std::to_string(number++) + ".mp4");
            fs::create_directories(dir / "text");
            // A clip that cannot be made is left out of the sums and named on stderr, and the rest
            // of the corpus still runs.
            if (!test_support::make_subtitle_clip(video, dir / "text", entry.clip))
            {
                std::fprintf(stderr, "ffmpeg could not make %s\n", entry.name.c_str());
                continue;
            }
            state::AppState state = state::AppState::defaults(state::system_clock());
            state.active_library =
                state::ActiveLibrary{"lib", (dir / "library").string(), (dir / "library" / "lib.mvlb").string(), "已打开", false};
            test_support::write_file(dir / "library" / "lib.mvlb", "{}");
            state::VideoItem record;
            record.id = uuid::new_v4();
            record.downloaded_video_path = video.string();
            record.duration_seconds = static_cast<std::int64_t>(entry.clip.seconds);
            state.videos.push_back(record);
            (void)ocr::queue_ocr_task_for_video(state, *state.active_library, record, true);
            uuid::Uuid const task_id = state.download_task_history.front().id;
            {
                auto guard = backend.lock_state();
                (void)store.save_library_and_state(state);
            }
            // Only the worker's run lies between the two clock readings, so making the clip and
            // scoring the text are not counted.
            auto const start = Clock::now();
            auto ran = ocr::run_ocr_worker(host, task_id);
            double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
            std::string read;
            std::string message;
            // The text is taken from the saved state file, so the score covers what was stored and
            // not just what was recognised. If the file cannot be read, the text stays empty and
            // each burned-in character counts as an error.
            if (auto saved = state_store::read_state_file(dir / "data" / "state.json"))
            {
                for (auto const& video_item : saved->videos)
                {
                    if (video_item.id == record.id)
                    {
                        read = video_item.ocr_text.value_or("");
                    }
                }
                for (auto const& task : saved->download_task_history)
                {
                    if (task.id == task_id)
                    {
                        message = task.message.value_or("");
                    }
                }
            }
            auto const truth = without_spaces(test_support::burned_in_text(entry.clip));
            // The worker's own result is not consulted: a failed run is scored by whatever text it
            // saved. Surplus characters are errors too, so a clip's rate can pass 1.
            std::size_t const errors = edit_distance(truth, without_spaces(read));
            std::printf("%-44s cer %.3f  %.2fs  %s\n    read: %s\n", entry.name.c_str(),
                        static_cast<double>(errors) / static_cast<double>(truth.size()), seconds, message.c_str(), read.c_str());
            // Shows each clip's line as soon as it is done, even when the output goes to a file or
            // a pipe.
            std::fflush(stdout);
            // Each clip is added twice, once under its style and once under "all", so the overall
            // figure is not the mean of the styles' figures. The first use of a key creates a
            // zeroed tally.
            for (std::string const& key : {std::string(test_support::style_name(entry.clip.style)), std::string("all")})
            {
                Tally& tally = out[key];
                tally.errors += errors;
                tally.characters += truth.size();
                tally.seconds += seconds;
                tally.clip_seconds += entry.clip.seconds;
            }
            (void)ran;
        }
        return out;
    }();
    return result;
}

void report(benchmark::State& bench, std::string const& key)
{
    for (auto _ : bench)
    {
        auto const& all = tallies();
        auto const found = all.find(key);
        // A missing key means that no clip of the style was made. The check for zero characters
        // guards the division below.
        if (found == all.end() || found->second.characters == 0)
        {
            bench.SkipWithError("no clip of this style could be made");
            return;
        }
        Tally const& tally = found->second;
        bench.counters["cer"] = static_cast<double>(tally.errors) / static_cast<double>(tally.characters);
        // Total over total: 12 s of work on 60 s of clips gives 0.2.
        bench.counters["seconds_per_clip_second"] = tally.seconds / tally.clip_seconds;
    }
}

// The keys here must match what style_name returns for the corpus. A mismatch is reported as a
// style without clips, not as a wrong figure.
void BM_OcrAccuracyWhiteOutline(benchmark::State& bench) { report(bench, "white_outline"); }
void BM_OcrAccuracyYellowOutline(benchmark::State& bench) { report(bench, "yellow_outline"); }
void BM_OcrAccuracyWhiteBox(benchmark::State& bench) { report(bench, "white_box"); }
void BM_OcrAccuracyOverall(benchmark::State& bench) { report(bench, "all"); }

} // namespace

// One round is enough, since a second would only read the same stored sums. The time shown for the
// first benchmark to run includes the making of the corpus, so speed is to be read from
// seconds_per_clip_second.
BENCHMARK(BM_OcrAccuracyWhiteOutline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_OcrAccuracyYellowOutline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_OcrAccuracyWhiteBox)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_OcrAccuracyOverall)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
