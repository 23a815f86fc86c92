#pragma once

// The recognition engine of an OCR task: the tesseract check (executable and language packs), tracked
// ffmpeg and tesseract runs, frame extraction of a band, line recognition from tesseract's TSV, and the
// recognition of a frame series with progress in the task.
//
// Speed without changing results: every tesseract run is its own process with the fixed command line,
// but up to `slots.count()` of them run at once ahead of the frame being consumed (one limit for all OCR
// tasks of the process; see ocr/lookahead.hpp for how far ahead they start). The consumer walks the frames in order with the stop check before each frame and the
// progress writes at the same frames as a one-at-a-time run, so texts and writes do not depend on how
// many runs go ahead. Runs ahead of a consumer that ended are stopped and their results dropped. A frame
// with the same bytes as an earlier one of the series takes that frame's lines instead of a run. The
// worker's passes start the runs as ffmpeg writes the frames (EarlyReadings), not after the extraction.
//
// Threading: blocking calls for an OCR worker thread; they never hold the state lock while a child
// runs. Children are registered with the task (several at once), so pause, cancel and exit end them.
// Errors: complete Chinese sentences, listed with each function.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "ocr/host.hpp"
#include "state/child_process.hpp"
#include "state/task_registries.hpp"

namespace ocr
{

inline constexpr std::string_view CancelledText = "OCR 已取消";
inline constexpr std::string_view DefaultLanguages = "chi_sim+eng";
inline constexpr std::string_view NativeEngineNote = "Windows 原生 OCR 仅能在 Windows 上使用";
inline constexpr std::chrono::seconds LanguageCheckLimit{30};
inline constexpr std::chrono::seconds TesseractLimit{60};
inline constexpr std::chrono::seconds ProbeFfmpegLimit{30};

// Added to the environment of every ffmpeg and tesseract run of a task. A tesseract run is mostly
// start-up: it spends more time faulting in and zeroing the ~80 MB heap its models fill than reading
// the frame. Transparent huge pages for the C library's heap and a wide growth step remove most of
// those faults and halve a run; what the programs compute does not change. One OpenMP thread per
// tesseract run, because the runs go side by side and its own threads would fight them for the cores
// (ffmpeg has none).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> child_environment();

struct NormalizedRect
{
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct RecognizedLine
{
    std::string text;
    double confidence = 0; // mean word confidence, 0..1
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    // Median height of the line's words, or tesseract's own box of the line when that is lower; 0: not
    // known, `height` counts. Tesseract gives some ideographs a box half as tall again as their
    // neighbours', so the box of the whole line overstates its text.
    double word_height = 0;
};

struct Lines
{
    std::vector<std::string> texts;
};
struct Cancelled
{
};
struct Paused
{
};
using FrameSequenceOutcome = std::variant<Lines, Cancelled, Paused>;

struct TrackedOutput
{
    int exit_code = -1;
    std::string standard_output;
    std::string standard_error;
};

// Runs one child registered with the task (beside the task's other children). Start failure:
// "{start_failure}：{reason}"; wait failure: "OCR 子进程等待失败：{reason}"; a stop requested for the
// task (or the exit), also when the child ended by itself: "OCR 已取消"; the limit passed: `timeout_text`.
// `abandon`, when set and true, ends the child like a stop (its run's result is no longer wanted).
[[nodiscard]] Result<TrackedOutput> run_tracked_ocr_command(state::TaskRegistries& registries,
                                                            uuid::Uuid const& task_id,
                                                            child_process::Command command,
                                                            std::string_view start_failure,
                                                            std::chrono::milliseconds limit,
                                                            std::string_view timeout_text,
                                                            std::atomic<bool> const* abandon = nullptr);

// Lines of tesseract's TSV output: word rows of at least `min_confidence`, grouped into lines, ordered
// top to bottom (tops within 3 px: left to right). A word of ideographs only with a lower (not negative)
// confidence stays when kept words of its line stand before and after it.
[[nodiscard]] std::vector<RecognizedLine> parse_tesseract_tsv(std::string_view tsv, double min_confidence);

// Tesseract's TSV output of a run over several pages, cut into one TSV per page (each with the header
// row), pages 1 … `pages` in order; rows of other pages are dropped.
[[nodiscard]] std::vector<std::string> split_tesseract_pages(std::string_view tsv, std::size_t pages);

// Pieces of a "+"-joined language list, trimmed, empty ones skipped.
[[nodiscard]] std::vector<std::string> language_pieces(std::string_view languages);

class WindowsOcrPipeline
{
  public:
    // `tesseract`: the tool search's answer. Errors: "未找到可用的 Tesseract OCR 引擎",
    // "无法检测 tesseract 语言包：{reason}", "tesseract 缺少语言包 {lang}。…".
    [[nodiscard]] static Result<WindowsOcrPipeline> create(std::string_view language_setting,
                                                           std::optional<std::filesystem::path> tesseract);

    // One frame's lines ("--psm" `mode`). Errors: the tracked run's, "tesseract 识别失败：{stderr}",
    // "tesseract 识别超时", "无法确定 OCR 临时帧目录", "OCR 临时帧路径无效".
    // `settings`: tesseract variables ("name=value"), each given with "-c" after the fixed command line.
    [[nodiscard]] Result<std::vector<RecognizedLine>> recognize_lines(state::TaskRegistries& registries,
                                                                      uuid::Uuid const& task_id,
                                                                      std::filesystem::path const& frame,
                                                                      std::string_view mode,
                                                                      double min_confidence,
                                                                      std::atomic<bool> const* abandon = nullptr,
                                                                      std::vector<std::string> const& settings = {}) const;
    // The same run's TSV output as it is (recognize_lines parses it with its minimum confidence); the
    // same errors.
    [[nodiscard]] Result<std::string> recognize_tsv(state::TaskRegistries& registries,
                                                    uuid::Uuid const& task_id,
                                                    std::filesystem::path const& frame,
                                                    std::string_view mode,
                                                    std::atomic<bool> const* abandon = nullptr,
                                                    std::vector<std::string> const& settings = {}) const;

    // The lines of several frames of one folder, read by one tesseract run (the frames as its pages):
    // loading the language models costs about as much as reading a probe image, so one run per frame
    // spends most of its time loading. Pages are read independently; the answer holds one list per frame,
    // in order, equal to what recognize_lines gives for each. A failed run is not told apart by page:
    // the frames are then read one by one, so the first failing frame's error is the one returned.
    // Errors: recognize_lines', "OCR 临时帧不在同一目录".
    [[nodiscard]] Result<std::vector<std::vector<RecognizedLine>>>
    recognize_pages(state::TaskRegistries& registries,
                    uuid::Uuid const& task_id,
                    std::vector<std::filesystem::path> const& frames,
                    std::string_view mode,
                    double min_confidence,
                    std::atomic<bool> const* abandon = nullptr) const;

    // recognize_pages over the frames that `make` makes in `folder`. The run starts first and loads its
    // models while `make` (called once, on this thread) runs. `make` may tell `ready` (from any one thread
    // at a time, while it runs) of each frame as soon as that frame is whole, in order: the run reads it
    // then, while the later frames are still being made; a frame made again after it was told is told
    // again. The answer is for the frames `make` returns: when the frames told are not the first of
    // them, in order, once each, the run is ended and a new one reads the returned frames.
    using PageReady = std::function<void(std::filesystem::path const&)>;
    [[nodiscard]] Result<std::vector<std::vector<RecognizedLine>>>
    recognize_pages_made(state::TaskRegistries& registries,
                         uuid::Uuid const& task_id,
                         std::filesystem::path const& folder,
                         std::function<std::vector<std::filesystem::path>(PageReady const& ready)> const& make,
                         std::string_view mode,
                         double min_confidence,
                         std::atomic<bool> const* abandon = nullptr) const;

    std::string languages;
    std::optional<std::filesystem::path> tesseract_path;
    std::optional<std::string> native_engine_note;
    // Added to the nice value of the frame runs (recognize_lines); see EarlyReadings.
    int niceness = 0;
};

// How a pass prepares its frames for tesseract. The default is the plain reading: the picture at its
// reading scale, cropped and sharpened.
// The colour a band's subtitle text is drawn in, as its probe images show it (see ProbeIsolationFilter).
enum class TextColour : std::uint8_t
{
    Unknown,
    White,
    Yellow,
};

struct FrameReading
{
    // Keep only the subtitle's text, drawn black on white (see TextIsolationFilter).
    bool isolate_text = false;
    // The height of one line of the band's text in fractions of the frame's height (0: not known).
    // When known, the crop is brought to the size at which tesseract reads one line best.
    double line_height = 0;
    // With the isolation: when the text's colour is known, only pixels of that colour can be text, so the
    // picture's light parts of the other colour (a yellow bar behind white text) fall away with the rest.
    TextColour colour = TextColour::Unknown;
};

// The frames of `rect` every `interval` seconds (at least 0.2), prepared as `reading` says, sorted by
// path. `time_limit`: how long ffmpeg may take. Errors: the folder's, the tracked run's, "ffmpeg 抽帧失败：{tail}"
// (at most the last 2,000 characters of the error output), "ffmpeg 抽帧超时".
// `on_frame`, when set, is told of each frame as soon as ffmpeg has written it whole, in the order
// written, on a thread of its own, while ffmpeg goes on; it may miss frames (the list returned is the
// whole answer). With it, ffmpeg's filters keep to ExtractionFilterThreads threads (the same frames).
[[nodiscard]] Result<std::vector<std::filesystem::path>> extract_formal_frames(state::TaskRegistries& registries,
                                                                               uuid::Uuid const& task_id,
                                                                               std::filesystem::path const& ffmpeg,
                                                                               std::filesystem::path const& video,
                                                                               std::filesystem::path const& folder,
                                                                               double interval,
                                                                               NormalizedRect const& rect,
                                                                               std::chrono::milliseconds time_limit,
                                                                               FrameReading const& reading = {},
                                                                               std::function<void(std::filesystem::path const&)> const& on_frame = {});
// The filter threads of an extraction whose frames are read as they are written (see extract_formal_frames).
inline constexpr int ExtractionFilterThreads = 2;
// 60 s + 3 × the known duration, or 6 h when none is known.
[[nodiscard]] std::chrono::milliseconds extraction_time_limit(std::optional<double> duration_seconds);

// Brings the picture to the size tesseract reads subtitles best at: its shorter side 720 pixels, never
// enlarged more than twice. Subtitles are drawn in proportion to the picture, so this puts their glyphs
// near 40–50 pixels; doubled 720p or 1080p text (80+ pixels) is split into fragments and misread, often
// as Latin noise. Comes before the crop, so the band's size does not count.
inline constexpr std::string_view ReadingScaleFilter =
    "scale='trunc(iw*min(2,720/min(iw,ih))/2)*2':'trunc(ih*min(2,720/min(iw,ih))/2)*2':flags=lanczos";

// Keeps the subtitle text and nothing else, as black text on a white page. Subtitles are drawn light
// (white or yellow, so red and green both high; their lesser one is the lightness looked at) with a dark
// outline or on a dark box, in strokes far thinner than the pictures behind them. A pixel is text when it
// is light and stands well above the picture's opening by an 11-pixel square (erosion, then dilation,
// five times each): only light structures thinner than the square do, so wide light areas of the
// picture fall away while every stroke, bounded by its outline or box, stays. Tesseract reads outlined
// text over moving pictures as noise; the same text isolated reads as well as plain print. Meant for the
// picture at its reading scale, where strokes are at most about 9 pixels wide.
inline constexpr std::string_view TextIsolationFilter =
    "format=gbrp,extractplanes=g+r[green][red];[green][red]lut2=c0='min(x,y)',split[light][around];"
    "[around]erosion,erosion,erosion,erosion,erosion,dilation,dilation,dilation,dilation,dilation[opened];"
    "[light][opened]lut2=c0='if(gt(x,170)*gt(x-y,90),0,255)'";

// The same isolation, with the text's colour marked for the band's colour count: white text (blue above
// 165) black, yellow text dark grey (96), which tesseract still reads as ink.
inline constexpr std::string_view ProbeIsolationFilter =
    "format=gbrp,extractplanes=g+r+b[green][red][blue];[green][red]lut2=c0='min(x,y)',split[light][around];"
    "[around]erosion,erosion,erosion,erosion,erosion,dilation,dilation,dilation,dilation,dilation[opened];"
    "[light][opened]lut2=c0='if(gt(x,170)*gt(x-y,90),0,255)'[text];[text][blue]lut2=c0='if(lt(x,128),if(gt(y,165),0,96),255)'";
inline constexpr std::uint8_t ProbeYellowInk = 96;

// The isolation for text of a known colour: the lightness is the least of red, green and blue for white
// text, and of red, green and 335 − blue for yellow text (blue below 165, the probe's line between the
// two), so only pixels of the text's own colour can stand out as text.
// Yellow text over a yellow part of the picture (a bar, a sign) has the same colour as what lies
// between its strokes, and those gaps, bounded by the strokes' outlines, are as thin as strokes: the
// opening alone marks them as text and fills the glyphs. The gaps open onto the wide yellow area around
// the glyph while every stroke is walled in by its outline, so light pixels reached from the wide light
// areas (the opening's own light part) through light pixels, YellowFloodSteps pixels at most, are picture.
inline constexpr int YellowFloodSteps = 24;
extern std::string const YellowTextIsolationFilter;

// White text is told from the picture at the video's own size when that is larger than the reading
// scale: the thin strokes of 1080-p text (the flat strokes of a serif face, 2 pixels) fall to a
// lightness of 150–170 when the picture is brought to 720, below the line that keeps a fractal's
// filaments out, while at their own size they stand near 255. Only the picture's opening is taken at the
// reading scale (the 11-pixel square is sized for it) and brought back to the crop's size. Strokes at
// their own size stand clear of a slightly higher line, which keeps out more of the greys of noise and
// of a fractal's filaments there (170 lost a whole fractal line at 1080 p); a picture at or under the
// reading scale is isolated as before, pixel for pixel. `rect` is the crop in the video's fractions,
// from which the whole picture's size is known again.
[[nodiscard]] std::string white_text_isolation(NormalizedRect const& rect);
inline constexpr int WhiteTextLightness = 170;
inline constexpr int WhiteShrunkTextLightness = 178;
// Strokes told at full size and then shrunk come out finer than strokes cut out after the shrink, and
// tesseract loses fine strokes of a 36-pixel line (a thin face's 享 read as 训, a whole line as Latin):
// white text of a picture larger than its reading scale is read a little larger.
inline constexpr double WhiteShrunkLineHeight = 40;

// The height in pixels a line of isolated text is brought to: tesseract reads Chinese lines best near it;
// taller glyphs are split into fragments and read as Latin noise.
inline constexpr double ReadingLineHeight = 36;

// The filter of a pass: "fps=…,scale=…,crop=…,unsharp=…" for the plain reading; with text isolation
// "fps=…,scale=…,crop=…,{isolation}", then a scale to the reading line height when the line height is known.
// White text: "fps=…,scale=…,crop=…,{white isolation}" (the scale only enlarges), then the scale to the
// reading line height, or to the reading scale when the line height is not known.
[[nodiscard]] std::string frame_filter(double interval, NormalizedRect const& rect, FrameReading const& reading = {});

struct SequenceRun
{
    std::string_view label;
    double min_confidence = 0;
    double progress_base = 0;
    double progress_span = 0;
    // The least confidence of a line without an ideograph (see accepted_frame_texts); 0: any.
    double latin_line_confidence = 0;
    // When not empty: a frame whose reading is in doubt (see reading_in_doubt) is read once more with
    // these tesseract variables (see recognize_lines), and the surer of the two readings is taken (see
    // surer_reading).
    std::vector<std::string> second_reading;
    // When not empty: a frame whose reading holds a line that would be dropped as Latin noise (see
    // latin_in_doubt) is read once more with this language list instead of the pipeline's, and the surer
    // of the readings is taken (see surer_reading).
    std::string latin_free_languages;
};

// The second reading of isolated text. Light specks of the picture that survive the isolation (the
// filaments of a fractal) stand beside the lines as small blobs, and the page segmentation reads any
// line they touch as Latin noise or loses its characters; tesseract's heavy noise removal drops small
// blobs before the lines are found. It drops any blob under about half a line's height, though: the
// strokes of 三 or 二 and lower-case Latin letters too, so it is a second opinion on a doubtful frame,
// never the only reading.
inline constexpr std::string_view IsolatedNoiseRemoval = "textord_heavy_nr=1";

// A reading is in doubt when one of its lines of at least two characters is read with a confidence below
// this: tesseract reads a clean subtitle line at 0.82–0.97, and most lines spoilt by specks below 0.75.
inline constexpr double DoubtfulLineConfidence = 0.8;
[[nodiscard]] bool reading_in_doubt(std::vector<RecognizedLine> const& lines);

// Tesseract reading Chinese and English at once reads a whole clean line of a thin or small face as
// Latin ("FAREECAR" at 0.02, "FeliAZ" at 0.37 for lines of eight ideographs) in frame after frame, and
// the line is lost; the same picture read with the Chinese model alone reads the line (that model has
// Latin letters and digits of its own, so "Vlog" and "App" stay). A reading is in doubt that way when one
// of its lines of at least two characters has no ideograph and less than `latin_line_confidence`: the
// line accepted_frame_texts drops. Most such lines are read below any minimum confidence, so `lines` are
// the reading's lines at every confidence.
[[nodiscard]] bool latin_in_doubt(std::vector<RecognizedLine> const& lines, double latin_line_confidence);
// The language list without its Latin-only packs ("eng"), for that reading; empty when the list has no
// such pack or nothing else.
[[nodiscard]] std::string latin_free_languages(std::string_view languages);

// Of two readings of one frame, the one whose accepted lines (see accepted_frame_texts) hold more
// ideographs weighted by their lines' confidence; the first on a tie. Latin letters do not count: noise
// is read as Latin, so a reading must not win by its noise.
[[nodiscard]] std::vector<RecognizedLine> const& surer_reading(std::vector<RecognizedLine> const& first,
                                                               std::vector<RecognizedLine> const& second,
                                                               double frame_width,
                                                               double frame_height,
                                                               double latin_line_confidence);

class EarlyReadings;

// How much lower the priority of a reading started while its pass's extraction runs is (see EarlyReadings).
inline constexpr int EarlyReadingNiceness = 10;

// Recognises the frames in order (see the header comment). A stop noticed before a frame, or one that
// ended a running child, ends the run with Paused (the task is "paused") or Cancelled. Errors: the
// state's ("状态锁已损坏", load, save), the image header's, recognize_lines'.
// `early`: readings already started for some of the frames (see EarlyReadings), taken instead of runs.
[[nodiscard]] Result<FrameSequenceOutcome> recognize_frame_sequence(OcrHost const& host,
                                                                    uuid::Uuid const& task_id,
                                                                    WindowsOcrPipeline const& pipeline,
                                                                    std::vector<std::filesystem::path> const& frames,
                                                                    SequenceRun const& run,
                                                                    EarlyReadings* early = nullptr);

// Readings of a pass's frames that start while ffmpeg still makes the later frames, so the pass's
// tesseract runs need not wait for the whole extraction. Frames are offered as they are written, in
// order; a frame with the bytes of an earlier offered frame is not read, the others are read (as
// recognize_frame_sequence reads a frame) on up to `slots.count()` threads, each run holding a slot of
// the shared pool. A reading depends only on the frame's bytes and the run, so taking one from here
// gives what recognize_frame_sequence would have read itself; the stop checks, progress writes and
// texts stay the consumer's. Dropping the object ends the runs still going and waits for them.
//
// The readings run at a lower priority (EarlyReadingNiceness) while the extraction runs: each frame
// runs through ffmpeg's filters one after another, so ffmpeg's pace is the pass's, and readings at its
// own priority take the processors from it (it ran twice as long beside them). Once the extraction has
// ended (extraction_ended()), no reading starts here any more: the frames not started are the consumer's,
// read at the program's own priority.
//
// Threading: offer() and extraction_ended() from one thread, take() from any; the reading threads are
// the object's own.
// Member invariants (guarded by mutex_): queue_ holds the offered distinct frames not yet started, in
// order; a frame in readings_ is queued, running (its thread holds a slot) or done; once
// extraction_ended_ is set no frame leaves queue_ but by take().
class EarlyReadings
{
  public:
    EarlyReadings(OcrHost const& host, uuid::Uuid const& task_id, WindowsOcrPipeline const& pipeline, SequenceRun const& run);
    EarlyReadings(EarlyReadings const&) = delete;
    EarlyReadings& operator=(EarlyReadings const&) = delete;
    ~EarlyReadings();

    void offer(std::filesystem::path const& frame);
    void extraction_ended();
    // The reading of `frame` when one was started for it, once it has ended; nothing when none was
    // started (a frame still queued is withdrawn: the caller reads it itself).
    [[nodiscard]] std::optional<Result<std::vector<RecognizedLine>>> take(std::filesystem::path const& frame);

  private:
    void work();

    struct Reading
    {
        bool started = false;
        std::optional<Result<std::vector<RecognizedLine>>> result;
    };
    OcrHost const& host_;
    uuid::Uuid const task_id_;
    WindowsOcrPipeline const pipeline_; // the task's, at EarlyReadingNiceness
    SequenceRun const run_;
    std::atomic<bool> abandon_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::filesystem::path, Reading> readings_;
    std::deque<std::filesystem::path> queue_;
    bool stopping_ = false;
    bool extraction_ended_ = false;
    // offer()'s own: the offered distinct frames by a hash of their bytes.
    std::unordered_map<std::size_t, std::vector<std::filesystem::path>> distinct_by_hash_;
    std::vector<std::thread> threads_;
};

// The lines of one frame that may be subtitle text, by size, position and plausibility, and, for a line
// without an ideograph, a confidence of at least `latin_line_confidence`. On isolated text, tesseract
// reading Chinese and Latin at once turns ideographs it cannot make out into Latin fragments ("FEC MUA
// IC", "NAHE Ly"), nearly all below 0.55, while Latin text isolated the same way reads at 0.90–0.97; on the plain
// picture real Latin reads near 0.5 too, so the plain pass does not ask for it.
inline constexpr double IsolatedLatinLineConfidence = 0.6;
[[nodiscard]] std::vector<std::string> accepted_frame_texts(std::vector<RecognizedLine> const& lines,
                                                            double frame_width,
                                                            double frame_height,
                                                            double latin_line_confidence = 0);

// True when the task was asked to stop or the application exits.
[[nodiscard]] bool stop_requested(OcrHost const& host, uuid::Uuid const& task_id);
// True when a progress or stage report of the task's worker is late and must change nothing: the run
// was asked to stop, or the task is neither queued nor running any more (paused, cancelled, failed by
// the exit or by its own run, completed). A retry starts its new run from the queue, so it is never
// refused.
[[nodiscard]] bool run_is_over(OcrHost const& host, state::DownloadTaskSnapshot const& task);
// After a stop: Paused when the task is "paused", else Cancelled (also when it is gone).
[[nodiscard]] Result<FrameSequenceOutcome> stop_outcome(OcrHost const& host, uuid::Uuid const& task_id);

} // namespace ocr
