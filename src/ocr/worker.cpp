/*
 * Carries a subtitle recognition task from the queue to a saved transcript, a recorded failure or
 * a recorded stop. Draining the queue starts workers for the picked tasks; a worker that ends
 * unregisters its task and drains again, which keeps the queue moving. A run finds the text band
 * from probe frames, reads that band, tries a fixed lower area when no text came out, and saves
 * text, records and sidecar together or rolls them back. The worker holds the state lock for short
 * steps only and releases it before media work and before helpers that take it themselves.
 */
#include "ocr/worker.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "base/url.hpp"
#include "commands/record_edit.hpp"
#include "downloader/validation.hpp"
#include "ocr/engine.hpp"
#include "ocr/ocr.hpp"
#include "ocr/region.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/transcript.hpp"
#include "state/error_text.hpp"
#include "state/runtime_log.hpp"
#include "state/task_record.hpp"
#include "state/text.hpp"

namespace ocr
{

namespace
{

namespace fs = std::filesystem;
namespace ts = state::task_state;

constexpr std::string_view StorageSchema = "markdownTripleV2";
constexpr std::string_view SaveAction = "保存 OCR 文稿";

std::optional<std::string> custom(std::map<std::string, std::string, std::less<>> const& values, std::string_view key)
{
    auto const found = values.find(key);
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// When the set's lock cannot be had, the task counts as not skipped.
bool skipped(OcrHost const& host, uuid::Uuid const& id)
{
    auto lock = host.skipped->mutex.lock();
    return lock && host.skipped->value.contains(id);
}

// A task the worker cannot run is failed with its reason; when even that cannot be saved, the drains
// of this launch leave it alone, so it is not started again and again.
Result<void> give_up(OcrHost const& host, uuid::Uuid const& task_id, std::optional<uuid::Uuid> const& video_id, std::string const& text)
{
    auto failed = fail_ocr_task(host, task_id, video_id, text);
    if (!failed)
    {
        if (auto lock = host.skipped->mutex.lock())
        {
            host.skipped->value.insert(task_id);
        }
    }
    return failed;
}

// Removes the run's temporary folder on every path out of the worker. The worker removes it itself
// before it records the run's end, so no one who sees the task finished finds the folder still there.
class TempFolder
{
  public:
    explicit TempFolder(fs::path path) : path_(std::move(path)) {}
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;
    ~TempFolder() { remove(); }
    [[nodiscard]] fs::path const& path() const noexcept { return path_; }
    // Errors are ignored: a folder that cannot go does not change the run's result.
    void remove() const noexcept
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }

  private:
    fs::path path_;
};

// Runs a picked task on a detached thread, or through host.spawn when the host provides one. The
// body holds copies of host and id because it can outlive this call.
void start_worker(OcrHost const& host, uuid::Uuid const& id)
{
    auto body = [host, id]
    {
        (void)run_ocr_worker(host, id);
        // Unregistered before the queue is drained, so the next pick no longer meets this task as
        // running.
        state::finish_running_task(*host.backend.registries, id);
        (void)drain_ocr_queue(host);
    };
    Result<void> started{};
    if (host.spawn)
    {
        started = host.spawn(body);
    }
    else
    {
        try
        {
            std::thread(body).detach();
        }
        catch (std::system_error const& e)
        {
            started = make_error(ErrorKind::Io, state::display_error(e.code()));
        }
    }
    // The body will not run, so the unregistering it would have done happens here. The task is
    // failed without a video id, which leaves the video's own status as it was.
    if (!started)
    {
        state::finish_running_task(*host.backend.registries, id);
        (void)give_up(host, id, std::nullopt, "无法启动 OCR 工作线程：" + started.error().message);
    }
}

int round_percent(double value)
{
    return static_cast<int>(std::lround(value * 100));
}

// Makes a stored path usable and comparable: a relative one is taken from the active library's
// root, and dots are folded by text alone, without touching the disk. With no library open a
// relative path stays relative.
fs::path stored_path(state::AppState const& state, std::string const& text)
{
    fs::path path(text);
    if (path.is_relative() && state.active_library)
    {
        path = fs::path(state.active_library->root_path) / path;
    }
    return path.lexically_normal();
}

void set_key(std::map<std::string, std::string, std::less<>>& values, std::string_view key, std::string value)
{
    values.insert_or_assign(std::string(key), std::move(value));
}

// Removes what an earlier transcript may have left behind. The subtitle file's path goes from both
// maps; the rich HTML goes only when rich is set.
void drop_stale_keys(std::map<std::string, std::string, std::less<>>& values, json::Object& extra, bool rich)
{
    if (rich)
    {
        values.erase(hidden_keys::OcrTranscriptRichHtml);
    }
    values.erase(hidden_keys::OcrTranscriptSrtPath);
    extra.erase(hidden_keys::OcrTranscriptSrtPath);
}

// How a run that did not complete ends: its own failure, or a stop request (a pause or a cancel).
enum class RunEnd
{
    Failure,
    Stop,
};

// The end of a run that did not complete, under the state lock: the record's and the settings' OCR
// status (and, for a failure, the status text), the batch summary, both saves.
Result<void> record_run_end(OcrHost const& host,
                            uuid::Uuid const& task_id,
                            std::optional<uuid::Uuid> const& video_id,
                            std::string_view video_status,
                            std::string_view settings_status,
                            RunEnd end)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    // A blocked library is not an error here: nothing is written and the caller sees success.
    if (state::is_background_library_mutation_blocked(state))
    {
        return {};
    }
    // A stop of a task that someone else has already ended (the exit fails what it interrupts) keeps
    // the record's status that ending gave it.
    if (auto const* task = find_task(state, task_id);
        end == RunEnd::Stop && task != nullptr && (task->state_raw == ts::Failed || task->state_raw == ts::Completed))
    {
        return {};
    }
    if (video_id)
    {
        if (auto* video = find_video(state, *video_id))
        {
            video->ocr_status = std::string(video_status);
        }
    }
    state.settings.ocr_status = std::string(settings_status);
    if (end == RunEnd::Failure)
    {
        state.status_text = std::string(settings_status);
    }
    // Comes after the failure text, because the summary replaces that text when the batch has no
    // open task left. The task's own record must carry its final state by now, or it still counts
    // as open.
    if (auto const* task = find_task(state, task_id))
    {
        refresh_ocr_batch_summary(state, state::DownloadTaskSnapshot(*task));
    }
    return host.store->save_library_and_state(state);
}

} // namespace

// Reads a count kept as text; anything but an optional plus and ASCII digits is 0. "+12" gives 12,
// while "-3", "1 2" and an empty text give 0. So does a number beyond 64 bits, which from_chars
// reports as out of range.
std::uint64_t hidden_count(std::optional<std::string> const& text)
{
    if (!text)
    {
        return 0;
    }
    std::string_view digits(*text);
    if (digits.starts_with('+'))
    {
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        return 0;
    }
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

// Writes the batch's closing line into the status text, but only when no member in the history is
// still downloading, queued or paused. With two completed members, one failed member and a
// queue-failed value of "1" it reports 2 completed and 2 failed. A task without a batch id, or
// with a blank one, changes nothing.
void refresh_ocr_batch_summary(state::AppState& state, state::DownloadTaskSnapshot const& changed)
{
    auto const batch = custom(changed.custom_field_values, hidden_keys::OcrBatchId);
    if (!batch || state::is_blank(*batch))
    {
        return;
    }
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::uint64_t cancelled = 0;
    std::size_t members = 0;
    for (auto const& task : std::as_const(state.download_task_history))
    {
        if (custom(task.custom_field_values, hidden_keys::OcrBatchId) != batch)
        {
            continue;
        }
        ++members;
        if (task.state_raw == ts::Downloading || task.state_raw == ts::Queued || task.state_raw == ts::Paused)
        {
            return;
        }
        completed += task.state_raw == ts::Completed ? 1 : 0;
        failed += task.state_raw == ts::Failed ? 1 : 0;
        cancelled += task.state_raw == ts::Cancelled ? 1 : 0;
    }
    // The changed task comes as a snapshot, so its batch may have no member in the history.
    if (members == 0)
    {
        return;
    }
    // This count and the next are read from the changed task alone, not summed over the members,
    // so each enters the line once.
    failed += hidden_count(custom(changed.custom_field_values, hidden_keys::OcrBatchQueueFailed));
    std::uint64_t const not_executed = hidden_count(custom(changed.custom_field_values, hidden_keys::OcrBatchNotExecuted));
    state.status_text = "批量识别画面字幕完成：成功 " + std::to_string(completed) + "，失败 " + std::to_string(failed) +
                        "，取消 " + std::to_string(cancelled) + "，未执行 " + std::to_string(not_executed);
}

Result<void> drain_ocr_queue(OcrHost const& host)
{
    state_store::QueueDrain drain;
    drain.pick = state_store::recognition_pick(
        state::is_ocr_task, [&](uuid::Uuid const& id) { return skipped(host, id); }, WaitingText);
    drain.start = [&](uuid::Uuid const& id) { start_worker(host, id); };
    drain.needs_open_library = false;
    return state_store::drain_queue(host.backend, *host.store, drain);
}

// Writes one stage of the run into the task. The fractions rise along the run: 0.02, 0.04, 0.1,
// then 0.84 if the fallback is needed, then 0.99. Only EngineReady sets the state, and only
// BandChosen uses the label.
Result<void> update_ocr_runtime_task(OcrHost const& host, uuid::Uuid const& task_id, StageWrite stage, std::string_view label)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    auto* task = find_task(state, task_id);
    // A run that is over keeps the progress and message of its ending; a late stage must not
    // overwrite them. This is no error, so the caller goes on.
    if (task != nullptr && run_is_over(host, *task))
    {
        return {};
    }
    if (task != nullptr)
    {
        switch (stage)
        {
        case StageWrite::EngineReady:
            task->progress = 0.02;
            task->message = "准备识别画面字幕（Tesseract OCR）";
            task->state_raw = std::string(ts::Downloading);
            break;
        case StageWrite::ProbeStarts:
            task->progress = 0.04;
            task->message = "探测字幕区域";
            break;
        case StageWrite::BandChosen:
            task->progress = 0.1;
            task->message = "OCR 识别中：" + std::string(label);
            break;
        case StageWrite::FallbackStarts:
            task->progress = 0.84;
            task->message = "首轮为空，扩大到底部 45% 回退识别";
            break;
        case StageWrite::Writing:
            task->progress = 0.99;
            task->message = "写入 OCR 文稿";
            break;
        }
    }
    return host.store->save_state(state);
}

Result<void> fail_ocr_task(OcrHost const& host,
                           uuid::Uuid const& task_id,
                           std::optional<uuid::Uuid> const& video_id,
                           std::string const& message)
{
    namespace tu = repository::task_update;
    {
        // A task another path has already ended (the exit fails what it interrupts; a pause or a cancel),
        // or any task once the application is exiting, keeps what that ending saved: its reason and the
        // status line stay, not this run's failure. A stop the user asked of a task still marked running
        // is not enough on its own: that stop is recorded by the worker itself.
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        auto const* task = find_task(locked->state, task_id);
        if (task != nullptr && ((task->state_raw != ts::Queued && task->state_raw != ts::Downloading) ||
                                host.backend.registries->exit_requested()))
        {
            return {};
        }
    }
    // The task is failed first and the run's end recorded after it: the batch summary counts task
    // states, and a task still marked running would hold it back. If this write fails, the error
    // goes back, and give_up uses it to set the task aside.
    if (auto failed = tu::update_task(host.update, host.backend, task_id, tu::failure_change(message, *host.clock)); !failed)
    {
        return failed;
    }
    return record_run_end(host, task_id, video_id, ts::Failed, "OCR 失败", RunEnd::Failure);
}

// Records a pause or cancel on the video, the settings and the batch summary; the task's own state
// is not written here. Any state text other than the cancelled one is shown as paused.
Result<void> update_stopped_ocr_video(OcrHost const& host,
                                      uuid::Uuid const& task_id,
                                      uuid::Uuid const& video_id,
                                      std::string_view state_text)
{
    return record_run_end(
        host, task_id, video_id, state_text, state_text == ts::Cancelled ? "OCR 已取消" : "OCR 已暂停", RunEnd::Stop);
}

// The lower edge is rounded from the sum, not added up from rounded parts: y 0.724 and height
// 0.104 give 72%–83%, although the two alone round to 72 and 10.
std::string band_label(double y, double height, double confidence, std::size_t support)
{
    return "自动定位画面高度 " + std::to_string(round_percent(y)) + "%–" + std::to_string(round_percent(y + height)) +
           "%，置信度 " + std::to_string(round_percent(confidence)) + "%，支持帧 " + std::to_string(support);
}

// Keeps the step between 0.2 and 0.25 whatever is set: 0 gives 0.2 and 1 gives 0.25. NaN needs its
// own test because it compares false with both bounds, so clamp would hand it back.
double pass_interval(double setting)
{
    return std::isnan(setting) ? 0.2 : std::clamp(setting, 0.2, 0.25);
}

// Works in three parts: copy what is needed from the state under the lock, do the media work
// without holding it, then save under it again. Once the temporary folder exists, it is removed by
// hand before a failure or stop is recorded, and the destructor covers the plain returns.
Result<void> run_ocr_worker(OcrHost const& host, uuid::Uuid const& task_id)
{
    std::optional<uuid::Uuid> video_id;
    {
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        if (state::is_background_library_mutation_blocked(locked->state))
        {
            return {};
        }
        auto const* task = find_task(locked->state, task_id);
        if (task == nullptr)
        {
            return make_error(ErrorKind::NotFound, "未找到 OCR 任务");
        }
        video_id = state::task_video_id(*task);
    }
    if (!video_id)
    {
        // With no video to mark, the failure goes to the task and the status texts alone.
        return give_up(host, task_id, std::nullopt, "OCR 任务缺少视频关联");
    }
    // Copies, because pointers into the state must not be used after the lock is released.
    state::AppSettings settings;
    fs::path video_path;
    std::optional<double> duration;
    std::optional<std::string> refusal;
    {
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        auto& state = locked->state;
        // Looked up under a new lock: the state was free in between, and the video may be gone.
        auto const* video = find_video(state, *video_id);
        if (video == nullptr)
        {
            refusal = "未找到要 OCR 的视频记录";
        }
        else if (!video->downloaded_video_path)
        {
            refusal = "当前记录没有本地视频路径，无法 OCR";
        }
        else
        {
            settings = state.settings;
            video_path = stored_path(state, *video->downloaded_video_path);
            if (video->duration_seconds)
            {
                duration = static_cast<double>(*video->duration_seconds);
            }
            else if (auto const* task = find_task(state, task_id); task != nullptr && task->video_duration_seconds)
            {
                duration = static_cast<double>(*task->video_duration_seconds);
            }
        }
    }
    if (refusal)
    {
        // After the lock is released: the failure report takes it itself.
        return give_up(host, task_id, video_id, *refusal);
    }
    auto const fail = [&](std::string const& message) { return fail_ocr_task(host, task_id, video_id, message); };
    auto const stopped = [&]() -> Result<void>
    {
        // The kind of stop decides the status: a pause is stored as paused, any other outcome as
        // cancelled.
        auto outcome = stop_outcome(host, task_id);
        if (!outcome)
        {
            return outcome.error();
        }
        return update_stopped_ocr_video(host, task_id, *video_id, std::holds_alternative<Paused>(*outcome) ? ts::Paused : ts::Cancelled);
    };

    std::error_code ec;
    // The error_code form returns false instead of throwing, so a path that cannot be examined
    // ends as a missing file.
    if (!fs::is_regular_file(video_path, ec))
    {
        return fail("视频文件不存在：" + url::utf8_lossy(video_path.native()));
    }
    auto const ffmpeg = host.find_ffmpeg ? host.find_ffmpeg(settings) : std::nullopt;
    if (!ffmpeg)
    {
        return fail("未找到 ffmpeg，请先在工具管理中修复 FFmpeg");
    }
    auto pipeline = WindowsOcrPipeline::create(settings.ocr_language, host.find_tesseract ? host.find_tesseract(settings) : std::nullopt);
    if (!pipeline)
    {
        return fail(pipeline.error().message);
    }
    // Used only to spread the probes when no length is known. ffprobe is asked only if the stored
    // length is missing or not positive, and only a measured length is written back to duration,
    // so the assumed 60 does not reach the extraction's time limit.
    double probe_duration = 60;
    if (duration && *duration > 0)
    {
        probe_duration = *duration;
    }
    else if (auto ffprobe = host.find_ffprobe ? host.find_ffprobe(settings) : std::nullopt)
    {
        if (auto media = downloader::validation::probe_media(*ffprobe, video_path); media && media->duration_seconds &&
                                                                               *media->duration_seconds > 0)
        {
            probe_duration = static_cast<double>(*media->duration_seconds);
            duration = probe_duration;
        }
    }
    if (auto written = update_ocr_runtime_task(host, task_id, StageWrite::EngineReady); !written)
    {
        return written;
    }
    {
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        // The record is shown running only while its task is: the exit may have failed the task
        // since the stage above.
        auto const* task = find_task(locked->state, task_id);
        if (task == nullptr || !run_is_over(host, *task))
        {
            if (auto* video = find_video(locked->state, *video_id))
            {
                video->ocr_status = "running";
            }
            locked->state.settings.ocr_status = "探测字幕区域";
            if (auto saved = host.store->save_state(locked->state); !saved)
            {
                return saved;
            }
        }
    }
    // The fresh UUID keeps the frames of runs working side by side, and leftovers of earlier ones,
    // apart.
    TempFolder const temp(host.temp_folder / ("movuna-ocr-" + uuid::to_string(uuid::new_v4())));
    fs::create_directories(temp.path() / "probe", ec);
    if (ec)
    {
        temp.remove();
        return fail(state::display_error(ec));
    }
    if (auto written = update_ocr_runtime_task(host, task_id, StageWrite::ProbeStarts); !written)
    {
        return written;
    }
    auto region = detect_subtitle_region_from_video(host, *ffmpeg, *pipeline, task_id, video_path, temp.path() / "probe", probe_duration);
    // A stop also comes back from the detection as an error, so the stop request is checked first;
    // otherwise the user's pause would be saved as a failure.
    if (!region)
    {
        if (stop_requested(host, task_id))
        {
            temp.remove();
            return stopped();
        }
        temp.remove();
        return fail("字幕区域探测失败：" + region.error().message);
    }
    // Stands when the probes yield no region: the lowest 35% of the picture over its full width,
    // 0.65 + 0.35 = 1.
    NormalizedRect band{0, 0.65, 1, 0.35};
    std::string label(DefaultBandLabel);
    if (*region)
    {
        // The first pass uses only y and height of this rectangle and reads the full width, so a
        // line longer than those in the probes is not cut at the sides.
        band = (*region)->rect;
        label = band_label(band.y, band.height, (*region)->confidence, (*region)->support);
    }
    if (auto written = update_ocr_runtime_task(host, task_id, StageWrite::BandChosen, label); !written)
    {
        return written;
    }
    double const interval = pass_interval(settings.ocr_frame_interval_seconds);
    auto const time_limit = extraction_time_limit(duration);
    // A stop that ends a pass's child, or one seen between frames, is the user's pause or cancel.
    auto const pass = [&](std::string_view folder, NormalizedRect const& rect, SequenceRun const& run, bool empty_fails,
                          FrameReading const& reading) -> Result<std::optional<FrameSequenceOutcome>>
    {
        // The frames are read as ffmpeg writes them; what it has not written when it ends, after.
        EarlyReadings early(host, task_id, *pipeline, run);
        // The pass's result has three forms: an error, no value when a stop ended the extraction,
        // or the outcome of the reading.
        auto frames = extract_formal_frames(*host.backend.registries,
                                            task_id,
                                            *ffmpeg,
                                            video_path,
                                            temp.path() / folder,
                                            interval,
                                            rect,
                                            time_limit,
                                            reading,
                                            [&](fs::path const& frame) { early.offer(frame); });
        // Called before the result is looked at, so the early readings are told of the end after a
        // failed or stopped extraction too.
        early.extraction_ended();
        if (!frames)
        {
            // An extraction cut short by a stop fails like any other, so the request tells the two
            // apart.
            if (stop_requested(host, task_id))
            {
                return std::optional<FrameSequenceOutcome>();
            }
            return frames.error();
        }
        // In the first pass a video without frames is an error; the fallback passes false, and its
        // empty list goes on to the recognition.
        if (frames->empty() && empty_fails)
        {
            return make_error(ErrorKind::Invalid, "抽帧结果为空，请确认视频可以正常解码");
        }
        auto outcome = recognize_frame_sequence(host, task_id, *pipeline, *frames, run, &early);
        if (!outcome)
        {
            return outcome.error();
        }
        return std::optional<FrameSequenceOutcome>(std::move(*outcome));
    };
    // The band is read with its text isolated; what that misses, the plain picture of the lower part
    // still gets in the fallback pass.
    auto first = pass("primary",
                      NormalizedRect{0, band.y, 1, band.height},
                      SequenceRun{"OCR 识别中",
                                  0.25,
                                  0.12,
                                  0.70,
                                  IsolatedLatinLineConfidence,
                                  {std::string(IsolatedNoiseRemoval)},
                                  latin_free_languages(pipeline->languages)},
                      true,
                      FrameReading{true, *region ? (*region)->line_height : 0.0, *region ? (*region)->text_colour : TextColour::Unknown});
    if (!first)
    {
        temp.remove();
        return fail(first.error().message);
    }
    // A stop shows in two ways: no value when it cut the extraction short, or an outcome other
    // than Lines from the reading.
    if (!*first || !std::holds_alternative<Lines>(**first))
    {
        temp.remove();
        return stopped();
    }
    std::vector<std::string> texts = std::get<Lines>(**first).texts;
    if (texts.empty())
    {
        if (auto written = update_ocr_runtime_task(host, task_id, StageWrite::FallbackStarts); !written)
        {
            return written;
        }
        // Reads the lowest 45% (0.55 + 0.45 = 1) with a default FrameReading, into a folder of its
        // own so the first pass's images cannot mix in.
        auto second = pass("fallback", NormalizedRect{0, 0.55, 1, 0.45}, SequenceRun{"回退 OCR 识别中", 0.2, 0.86, 0.12}, false, FrameReading{});
        if (!second)
        {
            temp.remove();
            return fail(second.error().message);
        }
        if (!*second || !std::holds_alternative<Lines>(**second))
        {
            temp.remove();
            return stopped();
        }
        texts = std::get<Lines>(**second).texts;
        label = std::string(FallbackBandLabel);
    }
    temp.remove();
    // No text after both passes is a failure, not an empty transcript, so the text of an earlier
    // transcript is not overwritten.
    if (texts.empty())
    {
        return fail(std::string(NoTextText));
    }
    if (auto written = update_ocr_runtime_task(host, task_id, StageWrite::Writing); !written)
    {
        return written;
    }
    std::string joined;
    for (auto const& text : texts)
    {
        joined += (joined.empty() ? "" : "\n") + text;
    }
    std::string const message = "识别画面字幕完成，共 " + std::to_string(texts.size()) + " 条；" + label;
    auto saved = save_ocr_result(host, task_id, *video_id, joined, message);
    if (!saved)
    {
        // The rollback put everything back; the task must not stay "downloading" without a worker.
        return fail(saved.error().message);
    }
    // Also reached when the save was declined because the library was blocked or the task had
    // ended meanwhile: saved then holds no value, which is success and not an error.
    return {};
}

// Chooses where the transcript file goes; downloaded_video_path must be set, as the caller has
// checked. With a library open, the preferred path is used only if no other video record claims
// it. Otherwise the file is named after the record's id, so two records do not write over each
// other's transcript.
fs::path ocr_sidecar_for(state::AppState const& state, state::VideoItem const& record)
{
    fs::path const video = stored_path(state, *record.downloaded_video_path);
    if (!state.active_library)
    {
        return repository::transcript::ocr_sidecar_path(video);
    }
    fs::path const root(state.active_library->root_path);
    fs::path const preferred = repository::transcript::preferred_ocr_sidecar_path(root, video).lexically_normal();
    bool const taken = std::any_of(state.videos.cbegin(),
                                   state.videos.cend(),
                                   [&](state::VideoItem const& other)
                                   {
                                       // The record's own claim does not count, so recognising a
                                       // video again can reuse its file.
                                       if (other.id == record.id)
                                       {
                                           return false;
                                       }
                                       // Both sides are normalised, so a path stored relative to
                                       // the library matches the same path built from its root. A
                                       // missing or empty entry claims nothing.
                                       auto const held = [&](std::optional<std::string> const& text)
                                       { return text && !text->empty() && stored_path(state, *text) == preferred; };
                                       return held(other.ocr_transcript_path) ||
                                              held(custom(other.custom_field_values, hidden_keys::OcrSubtitleTextPath));
                                   });
    if (!taken)
    {
        return preferred;
    }
    return repository::transcript::working_document_sidecar_dir(root) / (uuid::to_string(record.id) + ".ocr.txt");
}

// Opens the sidecar transaction and puts the text into the state, without saving the state. The
// refusals and the opening of the transaction come before the first change, so an error leaves the
// state as it was. The caller must commit the returned transaction after a successful save, or
// roll it back.
Result<srt::TextFileTransaction> begin_apply_ocr_result_to_state(state::AppState& state,
                                                                 uuid::Uuid const& video_id,
                                                                 std::string const& text,
                                                                 std::string const& message,
                                                                 state::Clock const& clock)
{
    if (state::is_blank(text))
    {
        return make_error(ErrorKind::Invalid, "OCR 没有返回可写入的文稿");
    }
    auto* video = find_video(state, video_id);
    if (video == nullptr)
    {
        return make_error(ErrorKind::NotFound, "没有找到要保存 OCR 文稿的视频记录");
    }
    if (!video->downloaded_video_path)
    {
        return make_error(ErrorKind::Invalid, "当前记录没有本地视频路径，无法保存 OCR 文稿");
    }
    fs::path const sidecar = ocr_sidecar_for(state, *video);
    auto transaction = srt::begin_text_file_transaction(sidecar, text);
    if (!transaction)
    {
        return transaction.error();
    }
    std::string const path_text = url::utf8_lossy(sidecar.native());
    std::string const now = state::now_text(clock);
    video->ocr_text = text;
    video->transcript_source = "ocrSubtitle";
    video->ocr_transcript_path = path_text;
    video->ocr_status = std::string(ts::Completed);
    video->ocr_recognized_at = now;
    repository::relink::set_video_extra_field(*video, hidden_keys::OcrSubtitleTextPath, path_text);
    repository::relink::set_video_extra_field(*video, hidden_keys::TranscriptSource, "ocrSubtitle");
    set_key(video->custom_field_values, hidden_keys::OcrSubtitleText, text);
    set_key(video->custom_field_values, hidden_keys::TranscriptStorageSchema, std::string(StorageSchema));
    drop_stale_keys(video->custom_field_values, video->extra_fields, true);
    std::string const video_path = *video->downloaded_video_path;
    // Tasks that point at this file get the same text, deleted ones included. The stored path
    // texts are compared as they are, not normalised.
    for (auto* list : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto& task : *list)
        {
            if (task.downloaded_video_path != video_path)
            {
                continue;
            }
            set_key(task.custom_field_values, hidden_keys::OcrSubtitleTextPath, path_text);
            set_key(task.custom_field_values, hidden_keys::OcrSubtitleText, text);
            set_key(task.custom_field_values, hidden_keys::TranscriptSource, "ocrSubtitle");
            set_key(task.custom_field_values, hidden_keys::TranscriptStorageSchema, std::string(StorageSchema));
            drop_stale_keys(task.custom_field_values, task.extra_fields, true);
        }
    }
    state.settings.ocr_status = message;
    state.status_text = message;
    return std::move(transaction).value();
}

// Keeps state, document and sidecar together, or tries to put them all back, under one hold of the
// state lock. A result without a value means that nothing was saved and nothing went wrong: the
// library is blocked, or the task is gone, has ended or belongs to another video.
Result<std::optional<state::AppState>> save_ocr_result(OcrHost const& host,
                                                       uuid::Uuid const& task_id,
                                                       uuid::Uuid const& video_id,
                                                       std::string const& text,
                                                       std::string const& message)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    if (state::is_background_library_mutation_blocked(state))
    {
        return std::optional<state::AppState>();
    }
    if (auto allowed = commands::record_edit::guard_editable(state, SaveAction); !allowed)
    {
        return allowed.error();
    }
    auto const* current = find_task(state, task_id);
    // The task may have been paused, cancelled or failed while the worker was reading. That ending
    // stands, and the recognised text is dropped.
    if (current == nullptr || (current->state_raw != ts::Downloading && current->state_raw != ts::Queued) ||
        state::task_video_id(*current) != video_id)
    {
        return std::optional<state::AppState>();
    }
    // A full copy taken before the first change; the recovery at the end writes it back to the
    // store.
    state::AppState const restore_point = state;
    auto document = commands::record_edit::begin_working_document_state_transaction(state, video_id);
    if (!document)
    {
        return document.error();
    }
    auto sidecar = begin_apply_ocr_result_to_state(state, video_id, text, message, *host.clock);
    if (!sidecar)
    {
        return sidecar.error();
    }
    auto* task = find_task(state, task_id);
    task->state_raw = std::string(ts::Completed);
    task->progress = 1.0;
    task->message = message;
    task->completed_at = state::now_text(*host.clock);
    // Repeated for this task because it may hold another path text, or none, and the step above
    // finds tasks by that text.
    set_key(task->custom_field_values, hidden_keys::OcrSubtitleText, text);
    set_key(task->custom_field_values, hidden_keys::TranscriptSource, "ocrSubtitle");
    set_key(task->custom_field_values, hidden_keys::TranscriptStorageSchema, std::string(StorageSchema));
    drop_stale_keys(task->custom_field_values, task->extra_fields, false);
    state::push_task_runtime_log(state.runtime_logs, *task, *host.clock);
    // Needs the completed state set above, since a task still marked downloading would hold the
    // summary back. When the batch has no open task left, the summary replaces the message in the
    // status text.
    refresh_ocr_batch_summary(state, state::DownloadTaskSnapshot(*task));
    auto persisted = commands::record_edit::persist_repository_and_app_state(*host.store, state);
    if (persisted)
    {
        // Committed only after the state has been saved; until then the sidecar can still be
        // rolled back.
        sidecar->commit();
        if (*document)
        {
            (*document)->commit();
        }
        return std::optional<state::AppState>(std::move(state));
    }
    std::string error = persisted.error().message;
    // The later undo steps are tried even when an earlier one failed. Each failure is appended to
    // the text, so the cause of the failed save stays in front.
    if (auto rolled = sidecar->rollback(); !rolled)
    {
        error += "；文件回滚异常：" + rolled.error().message;
    }
    if (*document)
    {
        if (auto rolled = (*document)->rollback(); !rolled)
        {
            error += "；文稿状态回滚异常：" + rolled.error().message;
        }
    }
    // Here a value is the error text and no value is success, the other way round from the two
    // rollbacks.
    if (auto restored = commands::record_edit::restore_repository_and_app_state(*host.store, restore_point))
    {
        error += "；状态回滚异常：" + *restored;
    }
    return make_error(ErrorKind::Io, error);
}

} // namespace ocr
