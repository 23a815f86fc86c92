/*
 * Tests local speech recognition from the model files on disk to finished transcripts. The first
 * tests cover how model files are verified by size and hash and what is reported for damaged
 * copies. The next run the recogniser on generated speech, and compare a WAV file read early,
 * while it may still be growing, with a plain run on the finished file. The last ones download a
 * release from a local HTTP server and watch the runtime's snapshot and events. Much of this needs
 * ffmpeg, sox, tar and Python on the machine.
 */
#include "transcription/sensevoice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include <sched.h>

#include "support/build_paths.hpp"
#include "support/http_server.hpp"
#include "support/run_program.hpp"
#include "support/speech_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;

// Puts a small generated model where a download would install it, with a matching manifest, so
// each test starts from an intact copy. dir is declared before model because the constructor
// builds the model inside it. The root lookup captures this, so locations must not outlive the
// fixture.
class ModelFilesTest : public ::testing::Test
{
  protected:
    ModelFilesTest() : model(dir / "data" / "models" / "SenseVoiceSmall")
    {
        locations.user_data_root = [this]() -> Result<fs::path> { return dir / "data"; };
        locations.manifest = model.manifest();
    }

    [[nodiscard]] fs::path downloaded() const { return dir / "data" / "models" / "SenseVoiceSmall"; }

    test_support::TempDir dir;
    test_support::TinySpeechModel model;
    sensevoice::ModelLocations locations;
    sensevoice::SenseVoiceModelRuntime runtime;
};

TEST_F(ModelFilesTest, VerifiedOnceThenTrustedUntilTouched)
{
    ASSERT_TRUE(model.ok());
    auto first = sensevoice::sensevoice_model_status(locations, runtime);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_ready);
    EXPECT_EQ("本机下载", first->source);
    EXPECT_EQ(downloaded().string(), first->directory_path);
    EXPECT_EQ("SenseVoiceSmall 三个模型文件已通过 SHA-256 完整性校验", first->status_text);
    EXPECT_EQ(model.manifest().model.size + model.manifest().tokens.size + model.manifest().vad.size,
              first->model_size_bytes);

    // A second query reads no file content.
    std::uint64_t const hashed = sensevoice::hashed_bytes_total();
    // The byte counter is not tied to a runtime or a set of locations, so the test compares it
    // with a value taken just before, never with zero.
    ASSERT_TRUE(sensevoice::sensevoice_model_status(locations, runtime));
    EXPECT_EQ(hashed, sensevoice::hashed_bytes_total());

    // Touched: read again in full, and trusted anew.
    fs::last_write_time(downloaded() / "tokens.txt", fs::file_time_type::clock::now() + 5s);
    // The time lies 5 seconds ahead, so it differs from the recorded one even where timestamps are
    // coarse.
    ASSERT_TRUE(sensevoice::resolve_sensevoice_model_files(locations));
    // Verification is remembered for each file: only the token file's bytes are added, while the
    // other two are not read again.
    EXPECT_EQ(hashed + model.manifest().tokens.size, sensevoice::hashed_bytes_total());
}

TEST_F(ModelFilesTest, BrokenCopiesReportEverySentence)
{
    ASSERT_TRUE(model.ok());
    std::string const tokens = read_file(downloaded() / "tokens.txt");
    std::string const vad_path = (downloaded() / "silero_vad.onnx").string();
    // A row damages a fresh install in one way. problem is only the middle of the expected
    // sentence; the loop adds the opening and the closing advice.
    struct Row
    {
        char const* name;
        std::function<void()> damage;
        std::string problem;
    };
    // The rows reach different checks. Ten bytes left over fail on size; one changed byte keeps
    // the size and fails on the hash; the linked file has the right content but is no regular
    // file; the deleted one is reported with the folder's path.
    std::vector<Row> const rows = {
        {"short tokens", [&] { write_file(downloaded() / "tokens.txt", tokens.substr(0, 10)); },
         "SenseVoiceSmall 词表大小不正确：预期 " + std::to_string(tokens.size()) + " 字节，实际 10 字节"},
        {"one byte changed",
         [&]
         {
             std::string changed = tokens;
             // Picks a letter other than the present first byte, so the content is sure to change
             // whatever it was.
             changed[0] = changed[0] == 'x' ? 'y' : 'x';
             write_file(downloaded() / "tokens.txt", changed);
         },
         "SenseVoiceSmall 词表 SHA-256 校验值不匹配"},
        {"symlinked vad",
         [&]
         {
             fs::rename(vad_path, dir / "vad-elsewhere.onnx");
             fs::create_symlink(dir / "vad-elsewhere.onnx", vad_path);
         },
         vad_path + " 不是普通文件"},
        {"missing file", [&] { fs::remove(downloaded() / "model.int8.onnx"); },
         downloaded().string() + " 缺少模型、词表或 VAD 文件"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // An earlier row may have left a link here. It is removed first so that the rebuild cannot
        // write through it into the file it points to.
        if (fs::is_symlink(vad_path))
        {
            fs::remove(vad_path);
        }
        test_support::TinySpeechModel fresh(downloaded());
        ASSERT_TRUE(fresh.ok());
        locations.manifest = fresh.manifest();
        // Resolving the intact copy first records it as verified, so the damage must be noticed in
        // spite of an earlier success.
        ASSERT_TRUE(sensevoice::resolve_sensevoice_model_files(locations));
        row.damage();
        auto resolved = sensevoice::resolve_sensevoice_model_files(locations);
        ASSERT_FALSE(resolved);
        EXPECT_EQ("SenseVoiceSmall 完整性校验失败：" + row.problem + "。请删除损坏目录后重新下载。",
                  resolved.error().message);
        // A damaged copy is an error for the resolver but a normal answer for the status query,
        // which succeeds and reports not ready with size 0.
        auto status = sensevoice::sensevoice_model_status(locations, runtime);
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->is_ready);
        EXPECT_EQ("完整性校验失败", status->source);
        EXPECT_EQ(0U, status->model_size_bytes);
        // A good shipped copy wins over the broken download.
        test_support::TinySpeechModel shipped(dir / "resources" / "Models" / "SenseVoiceSmall");
        locations.resource_folder = dir / "resources";
        locations.manifest = fresh.manifest();
        auto files = sensevoice::resolve_sensevoice_model_files(locations);
        ASSERT_TRUE(files) << files.error().message;
        EXPECT_EQ("App 内置", files->source_label);
        // Both broken: both sentences, the download first.
        fs::remove(dir / "resources" / "Models" / "SenseVoiceSmall" / "tokens.txt");
        auto both = sensevoice::resolve_sensevoice_model_files(locations);
        ASSERT_FALSE(both);
        // Both problems share one frame, joined by a full-width semicolon, so the advice to delete
        // and download again appears once.
        EXPECT_EQ("SenseVoiceSmall 完整性校验失败：" + row.problem + "；" +
                      (dir / "resources" / "Models" / "SenseVoiceSmall").string() +
                      " 缺少模型、词表或 VAD 文件。请删除损坏目录后重新下载。",
                  both.error().message);
        // locations serves all the rows, so the shipped copy is taken out again; otherwise the
        // next row's damaged download would be hidden behind it.
        locations.resource_folder.reset();
        fs::remove_all(dir / "resources");
    }
}

TEST_F(ModelFilesTest, NothingInstalled)
{
    fs::remove_all(downloaded());
    auto status = sensevoice::sensevoice_model_status(locations, runtime);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->is_ready);
    EXPECT_EQ("未下载", status->source);
    EXPECT_EQ(std::string(sensevoice::NotInstalledText), status->status_text);
    EXPECT_EQ(downloaded().string(), status->directory_path);
    // Comparing the whole text also fixes the order of the members and the spelling 0.0 for the
    // fraction.
    EXPECT_EQ(R"({"isReady":false,"source":"未下载","directoryPath":")" + downloaded().string() +
                  R"(","modelSizeBytes":0,"downloadInProgress":false,"downloadFraction":0.0,"statusText":")" +
                  std::string(sensevoice::NotInstalledText) + "\"}",
              sensevoice::status_json(status.value()));
}

TEST(SenseVoiceEngine, LayoutMatchesTheLibrary)
{
    auto library = sherpa_onnx::Library::load(test_support::speech_library_dir());
    ASSERT_TRUE(library) << library.error().message;
    // A folder without the library gives the same sentence as a failed model start, not the system
    // loader's own message.
    auto missing = sherpa_onnx::Library::load("/nonexistent");
    ASSERT_FALSE(missing);
    EXPECT_EQ("SenseVoiceSmall 模型初始化失败", missing.error().message);
}

TEST(SenseVoiceEngine, WaveChecks)
{
    test_support::TempDir dir;
    auto library = sherpa_onnx::Library::load(test_support::speech_library_dir());
    ASSERT_TRUE(library);
    // None of these model files exists, so the WAV file has to be checked before the models are
    // needed; otherwise the rows would report a model error.
    sensevoice::SenseVoiceModelFiles const files{dir / "m", dir / "t", dir / "v", "本机下载"};
    auto const never = [] { return false; };
    auto const ignore = [](double) {};
    // With -n sox needs no input and makes one second of silence. It is mono with 16 bits, so the
    // rate is the only thing to refuse.
    ASSERT_EQ(0, test_support::run_program({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16",
                                            (dir / "8k.wav").string(), "trim", "0", "1"})
                     .exit_code);
    struct Row
    {
        fs::path wav;
        std::string error;
    };
    for (auto const& row : std::vector<Row>{{dir / "none.wav", "无法读取 FFmpeg 生成的 WAV 文件"},
                                            {dir / "8k.wav", "WAV 采样率必须是 16000 Hz，实际为 8000 Hz"}})
    {
        SCOPED_TRACE(row.error);
        auto recognized = sensevoice::transcribe_sensevoice_wav(*library.value(), row.wav, files, never, ignore);
        ASSERT_FALSE(recognized);
        EXPECT_EQ(row.error, recognized.error().message);
    }
    // The same 8 kHz file, but with a stop already requested: cancellation is reported in place of
    // the wrong rate, so the stop is looked at first.
    auto stopped = sensevoice::transcribe_sensevoice_wav(*library.value(), dir / "8k.wav", files, [] { return true; }, ignore);
    ASSERT_FALSE(stopped);
    EXPECT_EQ("语音识别已取消", stopped.error().message);
}

TEST(SenseVoiceEngine, SegmentsComeInTheirOrderAndAStopEndsTheRest)
{
    test_support::TempDir dir;
    auto library = sherpa_onnx::Library::load(test_support::speech_library_dir());
    ASSERT_TRUE(library);
    test_support::TinySpeechModel model(dir / "model");
    ASSERT_TRUE(model.ok());
    sensevoice::SenseVoiceModelFiles const files{dir / "model" / "model.int8.onnx", dir / "model" / "tokens.txt",
                                                 dir / "model" / "silero_vad.onnx", "本机下载"};
    // More utterances than segments may wait for the recogniser, so the hand-over must wait for room.
    std::vector<std::string> const sentences(10, "今天天气很好。");
    ASSERT_TRUE(test_support::make_speech_clip(dir / "clip.mp4", sentences, 0.8));
    // Converts the clip to the form the recogniser takes: no video, one channel, 16000 Hz, 16-bit
    // PCM. -nostdin keeps ffmpeg from reading the test's own input.
    ASSERT_EQ(0, test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                            (dir / "clip.mp4").string(), "-vn", "-ac", "1", "-ar", "16000", "-c:a",
                                            "pcm_s16le", (dir / "clip.wav").string()})
                     .exit_code);

    std::vector<double> reports;
    auto whole = sensevoice::transcribe_sensevoice_wav(
        *library.value(), dir / "clip.wav", files, [] { return false; }, [&](double p) { reports.push_back(p); });
    ASSERT_TRUE(whole) << whole.error().message;
    ASSERT_EQ(sentences.size(), whole->segments.size());
    // Each segment must end before the next one starts, which rules out a wrong order and an
    // overlap alike.
    for (std::size_t i = 1; i < whole->segments.size(); ++i)
    {
        EXPECT_LT(whole->segments[i - 1].end, whole->segments[i].start) << i;
    }
    // The tiny model yields this one character for each utterance, so ten utterances give ten
    // lines. The comparison proves the count and the joining, not how well words are recognised.
    std::string expected_text = "好";
    for (std::size_t i = 1; i < sentences.size(); ++i)
    {
        expected_text += "\n好";
    }
    EXPECT_EQ(expected_text, whole->transcript_text);
    // Ten segments make 12 reports. A lost or doubled report would change the count even if the
    // values still rose.
    ASSERT_EQ(sentences.size() + 2, reports.size()) << "0, one per segment, 1";
    EXPECT_EQ(0.0, reports.front());
    EXPECT_EQ(1.0, reports.back());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));

    // A stop asked after the third segment: the run ends cancelled and recognises nothing more.
    std::atomic<bool> stop{false};
    std::size_t after_stop = 0;
    std::size_t segments_seen = 0;
    auto stopped = sensevoice::transcribe_sensevoice_wav(
        *library.value(), dir / "clip.wav", files, [&] { return stop.load(); },
        [&](double p)
        {
            // This check comes before the code that sets stop, so the report that asks for the
            // stop is not counted, only one that follows it.
            if (stop.load())
            {
                ++after_stop;
            }
            // The first report is 0.0 and belongs to no segment. Leaving it out makes the third
            // counted report that of the third segment.
            if (p > 0.0 && ++segments_seen == 3)
            {
                stop = true;
            }
        });
    ASSERT_FALSE(stopped);
    EXPECT_EQ("语音识别已取消", stopped.error().message);
    EXPECT_EQ(0U, after_stop);
}

// The detector reads a WAV file while it is written the way ffmpeg writes one: the header with its
// sizes left open, the samples in pieces that split windows and samples, the sizes last.
class EarlyDetectionTest : public ::testing::Test
{
  protected:
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests can use library,
    // models and bytes without checking them again.
    void SetUp() override
    {
        auto loaded = sherpa_onnx::Library::load(test_support::speech_library_dir());
        ASSERT_TRUE(loaded);
        library = loaded.value();
        ASSERT_TRUE(model.ok());
        // More utterances than segments may wait for the recogniser: those read early are handed over at once.
        ASSERT_TRUE(test_support::make_speech_clip(dir / "clip.mp4", std::vector<std::string>(6, "今天天气很好。"), 0.8));
        ASSERT_EQ(0, test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                                (dir / "clip.mp4").string(), "-vn", "-ac", "1", "-ar", "16000", "-c:a",
                                                "pcm_s16le", wav.string()})
                         .exit_code);
        bytes = read_file(wav);
        // The chunk's name and its size take 4 bytes each, hence 8. With the name at 36, the
        // samples begin at 44 and the size field lies at data_offset - 4 = 40.
        data_offset = bytes.find("data") + 8;
        // 102400 bytes are 3.2 seconds at 32000 bytes a second, enough for the test that blanks
        // out the first two seconds and still needs sound after them.
        ASSERT_GT(bytes.size(), data_offset + 100 * 1024);
        auto made = sensevoice::make_speech_models(*library, files);
        ASSERT_TRUE(made);
        models = std::move(made).value();
    }

    // Holds what a caller can observe of one recognition, so that two runs can be compared as a
    // whole.
    struct Run
    {
        Result<sensevoice::SenseVoiceTranscriptionResult> result;
        std::vector<double> reports;
    };

    // A recognition of `path` with `models`, taking over from `early` when given.
    Run recognize(fs::path const& path, sensevoice::EarlyDetection* early)
    {
        // out exists before the call because the progress callback appends to its reports while
        // the recognition is still running. Until the call returns, the result is an error.
        Run out{make_error(ErrorKind::Internal, ""), {}};
        out.result = sensevoice::transcribe_sensevoice_wav(
            *library, path, "本机下载", [this]() -> Result<sensevoice::SpeechModels const*> { return models.get(); },
            [] { return false; }, [&](double p) { out.reports.push_back(p); }, early);
        return out;
    }

    // The same recognition of the finished file with models of its own, no early reading.
    Run recognize_finished()
    {
        // Separate models keep this reference run independent: whatever an early reading has fed
        // into the detector of models cannot influence it.
        auto fresh = sensevoice::make_speech_models(*library, files);
        // ASSERT is not possible in a function that returns a Run.
        EXPECT_TRUE(fresh);
        Run out{make_error(ErrorKind::Internal, ""), {}};
        out.result = sensevoice::transcribe_sensevoice_wav(
            *library, wav, "本机下载", [&]() -> Result<sensevoice::SpeechModels const*> { return fresh.value().get(); },
            [] { return false; }, [&](double p) { out.reports.push_back(p); });
        return out;
    }

    // Compares text, segments, reports and duration for exact equality, floating-point values
    // included, so an early reading must lead to the same computation and not just to a close
    // result. A failed ASSERT leaves only this function, so callers check the result again before
    // they look into it.
    static void expect_same(Run const& expected, Run const& actual)
    {
        ASSERT_TRUE(expected.result) << expected.result.error().message;
        ASSERT_TRUE(actual.result) << actual.result.error().message;
        EXPECT_EQ(expected.result->transcript_text, actual.result->transcript_text);
        // The loop indexes both lists by the first one's size, so unequal sizes have to stop the
        // comparison here.
        ASSERT_EQ(expected.result->segments.size(), actual.result->segments.size());
        for (std::size_t i = 0; i < expected.result->segments.size(); ++i)
        {
            EXPECT_EQ(sensevoice::segment_json(expected.result->segments[i]),
                      sensevoice::segment_json(actual.result->segments[i]))
                << i;
        }
        EXPECT_EQ(expected.reports, actual.reports);
        EXPECT_EQ(expected.result->media_duration_seconds, actual.result->media_duration_seconds);
    }

    // Waits (bounded) until `count` reached `at_least`.
    static bool wait_for(std::atomic<std::size_t> const& count, std::size_t at_least)
    {
        auto const deadline = std::chrono::steady_clock::now() + 60s;
        while (count.load() < at_least && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(1ms);
        }
        // The counter is read once more after the loop, so a count reached just as the deadline
        // passes still succeeds.
        return count.load() >= at_least;
    }

    // The order of these members matters. dir comes first because the others build paths or files
    // in it, and it is destroyed last. models follows library, so the models are released while
    // the library is still held.
    test_support::TempDir dir;
    test_support::TinySpeechModel model{dir / "model"};
    sensevoice::SenseVoiceModelFiles const files{dir / "model" / "model.int8.onnx", dir / "model" / "tokens.txt",
                                                 dir / "model" / "silero_vad.onnx", "本机下载"};
    std::shared_ptr<sherpa_onnx::Library const> library;
    std::unique_ptr<sensevoice::SpeechModels> models;
    fs::path const wav = dir / "clip.wav";
    std::string bytes; // the finished file
    std::size_t data_offset = 0;
};

TEST_F(EarlyDetectionTest, WindowsReadWhileTheFileIsWrittenGiveTheSameRecognition)
{
    fs::path const growing = dir / "growing.wav";
    std::atomic<std::size_t> asked{0}; // the stop check comes before every window
    // The comma expression adds one to the counter and then answers false, so the reading is never
    // asked to stop and asked shows how far it has come. The counter is atomic because the test
    // thread polls it while the reader raises it.
    sensevoice::EarlyDetection early(growing, [&] { return ++asked, false; });
    // The thread starts before the file is created, so the reading may have to wait for the file
    // itself and then for its growth.
    std::thread reader([&] { early.run(*models); });
    {
        std::string header = bytes.substr(0, data_offset);
        std::fill_n(header.begin() + 4, 4, '\0');                // RIFF size, written last
        std::fill_n(header.begin() + data_offset - 4, 4, '\0'); // data size, likewise
        std::ofstream out(growing, std::ios::binary);
        // The header in two writes, then pieces of an odd length: a window and a sample are split.
        out.write(header.data(), 10).flush();
        // The pause lets the reader meet a header of 10 bytes: the RIFF name, its size, and half
        // of the four letters that follow. It must wait for the rest and not reject the file.
        std::this_thread::sleep_for(2ms);
        out.write(header.data() + 10, static_cast<std::streamsize>(header.size() - 10)).flush();
        for (std::size_t at = data_offset; at < bytes.size(); at += 9999)
        {
            // 9999 bytes hold 9 windows of 1024 bytes with 783 bytes left over, and 4999 samples
            // with one byte left over, so both remainders have to be carried into the next piece.
            // The last piece is as long as what remains.
            std::size_t const piece = std::min<std::size_t>(9999, bytes.size() - at);
            out.write(bytes.data() + at, static_cast<std::streamsize>(piece)).flush();
            std::this_thread::sleep_for(1ms);
        }
        // Goes back to write the header again, now with its real sizes, since the recognition
        // below works on the finished file.
        out.seekp(0);
        out.write(bytes.data(), static_cast<std::streamsize>(data_offset)).flush();
    }
    // A window is 1024 bytes, or 512 samples of 2 bytes, and the division drops an incomplete last
    // one. Once the stop check has been asked this often, the reader has come to the last whole
    // window.
    std::size_t const windows = (bytes.size() - data_offset) / 1024;
    ASSERT_TRUE(wait_for(asked, windows)) << asked.load() << " of " << windows;
    auto const early_run = recognize(growing, &early);
    // The test never ends the early reading itself. The recognition that takes over must do so, or
    // this join would wait forever.
    reader.join();
    // Equal results alone could also come from a recognition that ignored the early work; a value
    // here shows that the early windows counted.
    EXPECT_TRUE(early.first_window().has_value());
    auto const finished = recognize_finished();
    expect_same(finished, early_run);
    ASSERT_TRUE(finished.result);
    EXPECT_EQ(6U, finished.result->segments.size());
}

// What the detector read early must be the finished file's: ffmpeg never rewrites samples, but when
// the file is not what was read (here, the first utterance written over after it was read as
// silence), the recognition starts again from the first window.
TEST_F(EarlyDetectionTest, AFileThatChangedUnderTheDetectorIsReadAgainFromTheStart)
{
    fs::path const changed = dir / "changed.wav";
    std::string silent_start = bytes;
    // One second is 16000 samples of 2 bytes, so 32000 bytes. The fill goes another 32000 past
    // this point and silences the first two seconds, 64000 bytes.
    std::size_t const first_second = data_offset + 32000;
    std::fill(silent_start.begin() + static_cast<std::ptrdiff_t>(data_offset),
              silent_start.begin() + static_cast<std::ptrdiff_t>(first_second + 32000), '\0');
    // The silent version is complete and exactly as long as the real file, so the later change
    // shows only in the content, not in the size.
    write_file(changed, silent_start);
    std::atomic<std::size_t> asked{0};
    sensevoice::EarlyDetection early(changed, [&] { return ++asked, false; });
    std::thread reader([&] { early.run(*models); });
    ASSERT_TRUE(wait_for(asked, (bytes.size() - data_offset) / 1024));
    // The wait above has let the reader come to the last window of the silent version, so the real
    // samples arrive too late for it.
    write_file(changed, bytes);
    auto const early_run = recognize(changed, &early);
    reader.join();
    EXPECT_FALSE(early.first_window().has_value()) << "nothing read early counts";
    expect_same(recognize_finished(), early_run);
}

// The segments found early wait in memory with their samples, so the early reading stops at 16 of
// them on its own (not waiting for the file to grow) and the recognition reads the rest.
TEST_F(EarlyDetectionTest, TheEarlyReadingStopsOnceSixteenSegmentsWait)
{
    fs::path const long_file = dir / "long.wav";
    std::string const samples = bytes.substr(data_offset);
    std::string header = bytes.substr(0, data_offset);
    // Writes a 4-byte size with the lowest byte first, as WAV requires: 70000, which is 11170 in
    // hex, becomes the bytes 70 11 01 00.
    auto const put_size = [&](std::size_t at, std::size_t value)
    {
        for (std::size_t i = 0; i < 4; ++i)
        {
            header[at + i] = static_cast<char>((value >> (8 * i)) & 0xFFU);
        }
    };
    // The RIFF size does not count the 8 bytes of its own name and size. Both size fields must
    // grow with the tripled samples, or a reader would stop after the first third.
    put_size(4, header.size() - 8 + 3 * samples.size());
    put_size(data_offset - 4, 3 * samples.size());
    write_file(long_file, header + samples + samples + samples); // 18 utterances
    sensevoice::EarlyDetection early(long_file, [] { return false; });
    // A future can be waited for with a time limit. The stop check answers false and the file no
    // longer grows, so the reading has to end by itself.
    auto reading = std::async(std::launch::async, [&] { early.run(*models); });
    ASSERT_EQ(std::future_status::ready, reading.wait_for(60s)) << "still reading after 16 segments";
    EXPECT_GT(early.fed_samples(), 0U);
    // fed_samples counts samples but size() counts bytes, hence the division by 2. If samples had
    // 320000 bytes, the whole file would hold 480000 samples and the bound would be 453333, the
    // share of 17 utterances out of 18; a reading that stops at 16 stays below it.
    EXPECT_LT(early.fed_samples(), 3 * samples.size() / 2 * 17 / 18);
    auto const early_run = recognize(long_file, &early);
    auto fresh = sensevoice::make_speech_models(*library, files);
    ASSERT_TRUE(fresh);
    std::vector<double> reports;
    // recognize_finished works on wav, so the reference run for the long file is written out here.
    // The callback fills a separate vector because finished is still being initialised by this
    // very call; the reports are copied in afterwards.
    Run finished{sensevoice::transcribe_sensevoice_wav(
                     *library, long_file, "本机下载",
                     [&]() -> Result<sensevoice::SpeechModels const*> { return fresh.value().get(); },
                     [] { return false; }, [&](double p) { reports.push_back(p); }),
                 {}};
    finished.reports = reports;
    expect_same(finished, early_run);
    ASSERT_TRUE(finished.result);
    EXPECT_EQ(18U, finished.result->segments.size());
}

// Only a plain 16 kHz mono 16-bit PCM file is read early; any other is left to the recognition.
TEST_F(EarlyDetectionTest, OnlyPlainSixteenKilohertzMonoPcmIsReadEarly)
{
    struct Row
    {
        std::string name;
        std::vector<std::string> format; // sox's options for the output file
        bool read_early;
    };
    // The 8k and stereo rows differ from the accepted form only in rate or in channels. The last
    // three keep both and change how a sample is stored, so rate and channels are not enough to
    // decide.
    std::vector<Row> const rows{
        {"plain.wav", {"-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer"}, true},
        {"8k.wav", {"-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer"}, false},
        {"stereo.wav", {"-r", "16000", "-c", "2", "-b", "16", "-e", "signed-integer"}, false},
        {"float.wav", {"-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point"}, false},
        {"8bit.wav", {"-r", "16000", "-c", "1", "-b", "8", "-e", "unsigned-integer"}, false},
        {"alaw.wav", {"-r", "16000", "-c", "1", "-e", "a-law"}, false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // sox applies options to the file name that follows them, so the format goes between the
        // input and the output path.
        std::vector<std::string> command{"sox", wav.string()};
        command.insert(command.end(), row.format.begin(), row.format.end());
        command.push_back((dir / row.name).string());
        ASSERT_EQ(0, test_support::run_program(command).exit_code);
        // New models for each row keep what one reading fed into the detector out of the next.
        auto fresh = sensevoice::make_speech_models(*library, files);
        ASSERT_TRUE(fresh);
        std::atomic<std::size_t> asked{0};
        sensevoice::EarlyDetection early(dir / row.name, [&] { return ++asked, false; });
        std::thread reader([&] { early.run(*fresh.value()); });
        if (row.read_early)
        {
            // The 100 bytes allow for the header. With a header of 44 bytes the result is never
            // more than the whole windows in the data, so the wait can be met, and it is at most
            // one less.
            EXPECT_TRUE(wait_for(asked, (fs::file_size(dir / row.name) - 100) / 1024));
        }
        else
        {
            std::this_thread::sleep_for(100ms); // time to read the whole file, had it been read
        }
        // No recognition takes over here and the stop check answers false, so end() is what
        // releases the reading of the accepted file, which would otherwise wait for more data.
        early.end();
        reader.join();
        // A refused file must leave all three at nothing: no samples fed, no first window, and not
        // even a stop check, so it is turned away before its first window.
        EXPECT_EQ(row.read_early, early.fed_samples() > 0);
        EXPECT_EQ(row.read_early, early.first_window().has_value());
        EXPECT_EQ(row.read_early, asked.load() > 0);
    }
    // A file that is never made: the feeding waits for it and ends when told.
    sensevoice::EarlyDetection never_made(dir / "none.wav", [] { return false; });
    std::thread reader([&] { never_made.run(*models); });
    std::this_thread::sleep_for(20ms);
    never_made.end();
    reader.join();
    EXPECT_EQ(0U, never_made.fed_samples());
    // Ended before it ran: `run` returns at once.
    sensevoice::EarlyDetection ended(wav, [] { return false; });
    ended.end();
    // Called directly on the test thread, so it has to return without help from another one; the
    // earlier end() must be remembered.
    ended.run(*models);
    EXPECT_EQ(0U, ended.fed_samples());
}

TEST(SenseVoiceEngine, RecognizerThreadsFollowTheCoresTheThreadMayUse)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(0, ::sched_getaffinity(0, sizeof allowed, &allowed));
    std::vector<int> cores;
    // The core numbers are collected, not taken as 0 to n - 1, because a container or taskset may
    // permit a set that starts elsewhere.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    {
        if (CPU_ISSET(cpu, &allowed))
        {
            cores.push_back(cpu);
        }
    }
    // On its own thread, so narrowing the affinity leaves the rest of the test process alone.
    std::thread([&]
                {
                    // Five cores are enough to show the upper limit. Where fewer are permitted,
                    // the loop simply checks fewer cases.
                    for (std::size_t n = 1; n <= std::min<std::size_t>(cores.size(), 5); ++n)
                    {
                        cpu_set_t set;
                        CPU_ZERO(&set);
                        for (std::size_t i = 0; i < n; ++i)
                        {
                            CPU_SET(cores[i], &set);
                        }
                        // A pid of 0 means the calling thread, so only this helper thread is
                        // narrowed. A failed ASSERT here leaves the lambda, not the test.
                        ASSERT_EQ(0, ::sched_setaffinity(0, sizeof set, &set));
                        // One recogniser thread for each permitted core, up to four: 1, 2, 3, 4
                        // and 5 cores give 1, 2, 3, 4 and 4.
                        EXPECT_EQ(static_cast<std::int32_t>(std::min<std::size_t>(n, 4)), sensevoice::recognizer_threads())
                            << n << " cores";
                    }
                })
        .join();
}

// ---- download ----

class ModelDownloadTest : public ::testing::Test
{
  protected:
    // Builds a complete release, serves it from the local server, and fills a host whose callbacks
    // record the events and run the job on a thread the fixture owns. A test can therefore start a
    // download and join it before it looks at the outcome.
    ModelDownloadTest() : source(dir / "source")
    {
        // The release archive: the two members under the archive's folder, plus a file that is skipped.
        fs::path const staging = dir / "archive";
        fs::path const folder = staging / std::string(source.manifest().archive_folder);
        fs::create_directories(folder);
        fs::copy_file(source.folder() / "model.int8.onnx", folder / "model.int8.onnx");
        fs::copy_file(source.folder() / "tokens.txt", folder / "tokens.txt");
        write_file(folder / "README.md", "readme");
        archive = dir / "release.tar.bz2";
        EXPECT_EQ(0, test_support::run_program({"tar", "-cjf", archive.string(), "-C", staging.string(),
                                                std::string(source.manifest().archive_folder)})
                         .exit_code);
        // This must come before the manifest is copied into host.locations, or the copy would not
        // describe the archive just packed.
        source.set_archive(archive);
        host.locations.user_data_root = [this]() -> Result<fs::path> { return dir / "data"; };
        host.locations.manifest = source.manifest();
        host.origin = "http://127.0.0.1:" + std::to_string(server.port());
        host.emit = [this](std::string_view event, std::string const& payload)
        {
            // Events come from the job's thread and, when the model is already there, from a start
            // that spawns no job, so the list is guarded.
            std::scoped_lock lock(events_mutex);
            EXPECT_EQ("movuna-sensevoice-model-progress", event);
            events.push_back(nlohmann::json::parse(payload));
        };
        host.spawn = [this](std::string name, std::function<void()> body)
        {
            EXPECT_EQ("movuna-sensevoice-model-download", name);
            // Assigning to a thread that is still joinable ends the process, so a test has to join
            // one job before it starts the next.
            job = std::thread(std::move(body));
            return true;
        };
        serve(read_file(archive), read_file(source.folder() / "silero_vad.onnx"));
    }

    ~ModelDownloadTest() override
    {
        // A test that left early through an ASSERT may leave its job running. The job uses the
        // host, the runtime and the server, so it must finish before they are destroyed.
        if (job.joinable())
        {
            job.join();
        }
    }

    // Sets both files under the paths of the source manifest, and tests call it again to swap in
    // other content. chunk and pause apply to the archive alone, so a slowed transfer holds the
    // job in its first download.
    void serve(std::string archive_body, std::string vad_body, std::size_t chunk = 0, std::chrono::milliseconds pause = 0ms)
    {
        test_support::HttpRoute archive_route;
        archive_route.body = std::move(archive_body);
        archive_route.chunk = chunk;
        archive_route.pause = pause;
        server.add(std::string(source.manifest().archive_path), archive_route);
        test_support::HttpRoute vad_route;
        vad_route.body = std::move(vad_body);
        server.add(std::string(source.manifest().vad_path), vad_route);
    }

    [[nodiscard]] fs::path target() const { return dir / "data" / "models" / "SenseVoiceSmall"; }

    // Lists the folder above the target, so a staging folder left beside the model shows up too. A
    // folder that was never made counts as empty.
    std::vector<std::string> model_folder_entries() const
    {
        std::vector<std::string> names;
        if (fs::exists(target().parent_path()))
        {
            for (auto const& entry : fs::directory_iterator(target().parent_path()))
            {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    // The ASSERT leaves this method when the start is refused, so join is not tried on a thread
    // that was never started.
    void run_job()
    {
        ASSERT_TRUE(sensevoice::start_sensevoice_model_download_job_inner(host, runtime, false));
        job.join();
    }

    test_support::TempDir dir;
    test_support::TinySpeechModel source;
    fs::path archive;
    test_support::HttpServer server;
    sensevoice::ModelDownloadHost host;
    sensevoice::SenseVoiceModelRuntime runtime;
    std::thread job;
    std::mutex events_mutex;
    std::vector<nlohmann::json> events;
};

TEST_F(ModelDownloadTest, DownloadsUnpacksVerifiesAndInstalls)
{
    ASSERT_TRUE(source.ok());
    run_job();
    auto const snapshot = runtime.snapshot();
    EXPECT_EQ("SenseVoiceSmall 模型已就绪（本地离线）", snapshot.status_text);
    EXPECT_FALSE(snapshot.in_progress);
    EXPECT_EQ(1.0, snapshot.fraction);
    EXPECT_EQ(read_file(source.folder() / "model.int8.onnx"), read_file(target() / "model.int8.onnx"));
    EXPECT_EQ(read_file(source.folder() / "silero_vad.onnx"), read_file(target() / "silero_vad.onnx"));
    EXPECT_FALSE(fs::exists(target() / "README.md"));
    EXPECT_EQ(std::vector<std::string>{"SenseVoiceSmall"}, model_folder_entries());
    // The job has been joined, so nothing else touches events and the test can read and clear it
    // without the lock.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ("准备下载 SenseVoiceSmall…", events.front()["statusText"]);
    EXPECT_TRUE(events.back()["isReady"]);
    EXPECT_EQ("本机下载", events.back()["source"]);
    // The archive's share of the bar grows with its bytes up to 0.96.
    double last = 0.0;
    // Fractions may repeat but must not fall. Only events with the archive's text are compared,
    // and the last of them has to reach 0.96, which leaves the rest of the bar for the later
    // steps.
    for (auto const& event : events)
    {
        if (event["statusText"] == "正在下载 SenseVoiceSmall INT8 模型…")
        {
            EXPECT_GE(event["downloadFraction"].get<double>(), last);
            last = event["downloadFraction"].get<double>();
        }
    }
    EXPECT_DOUBLE_EQ(0.96, last);

    // Ready and not forced: no job, one event; forced: a job replaces the folder.
    events.clear();
    ASSERT_TRUE(sensevoice::start_sensevoice_model_download_job_inner(host, runtime, false));
    EXPECT_FALSE(job.joinable());
    EXPECT_EQ("SenseVoiceSmall 模型已就绪", runtime.snapshot().status_text);
    EXPECT_EQ(1U, events.size());
    ASSERT_TRUE(sensevoice::start_sensevoice_model_download_job_inner(host, runtime, true));
    job.join();
    EXPECT_EQ("SenseVoiceSmall 模型已就绪（本地离线）", runtime.snapshot().status_text);
    EXPECT_EQ(std::vector<std::string>{"SenseVoiceSmall"}, model_folder_entries());
}

TEST_F(ModelDownloadTest, BadReleasesFailWithTheirSentences)
{
    ASSERT_TRUE(source.ok());
    std::string const good = read_file(archive);
    std::string const size = std::to_string(good.size());
    // tar itself strips "../" when it writes, so the hostile archive is written by Python's tarfile.
    fs::path const unsafe = dir / "unsafe.tar.bz2";
    ASSERT_EQ(0, test_support::run_program({"/usr/bin/python3", "-c",
                                            "import io,sys,tarfile\n"
                                            "t=tarfile.open(sys.argv[1],'w:bz2')\n"
                                            "i=tarfile.TarInfo('../x');i.size=1\n"
                                            "t.addfile(i,io.BytesIO(b'x'));t.close()",
                                            unsafe.string()})
                     .exit_code);
    std::string const unsafe_body = read_file(unsafe);
    struct Row
    {
        char const* name;
        std::string archive_body;
        std::uint64_t expected_size;
        std::string expected_error;
    };
    // The rows pass one check more each time. The first announces 1000 bytes in place of the full
    // size; the second has the right length but the wrong hash; the third gets its own size and
    // hash in the manifest, so only the path of its member is left to refuse.
    std::vector<Row> const rows = {
        {"announced length differs", good.substr(0, 1000), good.size(),
         "模型服务器返回的文件大小不正确：预期 " + size + "，实际 1000"},
        {"digest differs", std::string(good.size(), 'x'), good.size(), "模型文件 SHA-256 校验值不匹配"},
        {"unsafe member", unsafe_body, unsafe_body.size(), "模型压缩包包含不安全路径：../x"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // name is a plain character pointer; turning one side into a std::string makes this
        // compare the text and not two addresses.
        std::string const digest = row.name == std::string("unsafe member") ? test_support::sha256_of(unsafe)
                                                                            : std::string(source.manifest().archive_sha256);
        host.locations.manifest.archive_size = row.expected_size;
        host.locations.manifest.archive_sha256 = digest;
        serve(row.archive_body, read_file(source.folder() / "silero_vad.onnx"));
        run_job();
        EXPECT_EQ("SenseVoiceSmall 模型下载失败：" + row.expected_error, runtime.snapshot().status_text);
        EXPECT_EQ(0.0, runtime.snapshot().fraction);
        EXPECT_TRUE(model_folder_entries().empty()) << "no staging folder stays";
    }
    // A missing release: the server's answer.
    host.locations.manifest = source.manifest();
    // The manifest was just set back to the good one, so the size and hash of the last row cannot
    // hide the 404.
    host.locations.manifest.archive_path = "/missing.tar.bz2";
    run_job();
    EXPECT_EQ("SenseVoiceSmall 模型下载失败：模型服务器请求失败：HTTP 404", runtime.snapshot().status_text);
    // A release server that sends the download to the machine's metadata service is not followed.
    test_support::HttpRoute steered;
    steered.status = 302;
    steered.location = "http://169.254.169.254/latest/meta-data/";
    server.add("/steered.tar.bz2", steered);
    host.locations.manifest.archive_path = "/steered.tar.bz2";
    // The first request reaches the local server over plain http through host.origin; the rule in
    // the expected sentence is applied to where the redirect leads.
    run_job();
    EXPECT_EQ("SenseVoiceSmall 模型下载失败：模型服务器请求失败：下载地址被重定向到不允许的位置（只允许 https 公网地址），已停止下载",
              runtime.snapshot().status_text);
    EXPECT_TRUE(model_folder_entries().empty());
}

// The answer began with the right length and broke off: a failed read of the answer, not a failed
// request.
TEST_F(ModelDownloadTest, ABodyThatBreaksOffIsAFailedRead)
{
    ASSERT_TRUE(source.ok());
    test_support::HttpRoute cut;
    cut.body = read_file(archive);
    cut.content_length = std::to_string(cut.body.size()); // the whole size announced, then cut off
    // A body that is merely short and announced as 1000 bytes fails on its length. Here the
    // announced length is right, so the download is accepted and breaks only after 1000 bytes.
    cut.bytes_without_range = 1000;
    server.add(std::string(source.manifest().archive_path), cut);
    run_job();
    std::string const status = runtime.snapshot().status_text;
    // Only the beginning is compared, since the reason that follows describes the broken
    // connection and its wording is not fixed here.
    EXPECT_TRUE(status.starts_with("SenseVoiceSmall 模型下载失败：读取模型下载响应失败：")) << status;
    EXPECT_TRUE(model_folder_entries().empty()) << "no staging folder stays";
}

TEST_F(ModelDownloadTest, CancelWhileTheServerPacesBytes)
{
    ASSERT_TRUE(source.ok());
    // One byte at a time with 50 ms between them: even 1000 bytes would take 50 seconds, so the
    // cancel is sure to arrive during the transfer.
    serve(read_file(archive), read_file(source.folder() / "silero_vad.onnx"), 1, 50ms);
    std::promise<void> first_bytes;
    bool signalled = false;
    host.emit = [&](std::string_view, std::string const& payload)
    {
        auto const status = nlohmann::json::parse(payload);
        std::scoped_lock lock(events_mutex);
        // The same status text comes with many progress events, but a promise may be fulfilled
        // only once and throws the second time, so signalled lets just the first one through.
        if (!signalled && status["statusText"] == "正在下载 SenseVoiceSmall INT8 模型…")
        {
            signalled = true;
            first_bytes.set_value();
        }
    };
    ASSERT_TRUE(sensevoice::start_sensevoice_model_download_job_inner(host, runtime, false));
    // The first job still holds the runtime, so this start is refused before anything is spawned
    // and job keeps its running thread.
    auto second = sensevoice::start_sensevoice_model_download_job_inner(host, runtime, false);
    ASSERT_FALSE(second);
    EXPECT_EQ("SenseVoiceSmall 模型正在下载", second.error().message);
    // Waiting for the first archive event makes the cancel meet a running transfer and not a job
    // that has yet to begin. The limit turns a stalled start into a failure.
    ASSERT_EQ(std::future_status::ready, first_bytes.get_future().wait_for(30s));
    sensevoice::cancel_sensevoice_model_download_job(runtime);
    job.join();
    EXPECT_EQ("SenseVoiceSmall 模型下载已取消", runtime.snapshot().status_text);
    EXPECT_EQ(0.0, runtime.snapshot().fraction);
    // The cancelled job clears the request as it ends; a flag left set would cancel the next
    // download as well.
    EXPECT_FALSE(runtime.cancel_requested.load());
    EXPECT_TRUE(model_folder_entries().empty());
}

TEST_F(ModelDownloadTest, ReadyShortcutNeverInterruptsARunningUpdate)
{
    ASSERT_TRUE(source.ok());
    run_job(); // installed
    // The slow routes replace the fast ones only after the install, so just the update below is
    // held up.
    serve(read_file(archive), read_file(source.folder() / "silero_vad.onnx"), 1, 50ms);
    std::promise<void> started;
    bool signalled = false;
    host.emit = [&](std::string_view, std::string const& payload)
    {
        std::scoped_lock lock(events_mutex);
        if (!signalled && nlohmann::json::parse(payload)["statusText"] == "正在下载 SenseVoiceSmall INT8 模型…")
        {
            signalled = true;
            started.set_value();
        }
    };
    // Forced, because with the model installed an ordinary start would take the shortcut and no
    // job would run.
    ASSERT_TRUE(sensevoice::start_sensevoice_model_download_job_inner(host, runtime, true));
    ASSERT_EQ(std::future_status::ready, started.get_future().wait_for(30s));
    // The model is there, but an update runs: the start refuses instead of finishing the snapshot.
    auto again = sensevoice::start_sensevoice_model_download_job_inner(host, runtime, false);
    ASSERT_FALSE(again);
    EXPECT_EQ("SenseVoiceSmall 模型正在下载", again.error().message);
    // The refused start must leave the snapshot to the running update; marking it finished would
    // show the model as ready while the job is still at work.
    EXPECT_TRUE(runtime.snapshot().in_progress);
    sensevoice::cancel_sensevoice_model_download_job(runtime);
    job.join();
    EXPECT_EQ("SenseVoiceSmall 模型下载已取消", runtime.snapshot().status_text);
    // The installed model is untouched by the cancelled update.
    EXPECT_TRUE(sensevoice::resolve_sensevoice_model_files(host.locations));
}

} // namespace
