#pragma once

// The OCR task's life after it was queued: the drain that starts worker threads within the job limit,
// the worker that carries one task from the tools through the band probe and the recognition passes to
// the saved text, the stage writes, failure and stop records, the batch summary, and the save that puts
// the text into the record, its tasks and the sidecar file in one transaction.
//
// Kept safe beyond the plain rules: a task the worker refuses (no record link, record gone, no local
// path) and a thread that cannot start fail the task with their sentence instead of leaving it queued
// for the next drain; when even that cannot be saved the task is skipped by the drains of this launch.
// A pause or cancel that ends a running child is recorded as a stop. A stage or progress report that
// comes after its run was asked to stop, or after the task left the queue and running states (the exit
// fails what it interrupts), changes nothing, so a quit never leaves a task shown running. The temporary folder is removed
// on every path. A failed persist rolls back and then fails the task with the persist error. Two videos
// of one stem never share a sidecar.
//
// Threading: the drain and the worker's state accesses take the state lock themselves (call them
// without it); refresh_ocr_batch_summary and begin_apply_ocr_result_to_state run under the caller's.
// No lock is held while ffmpeg or tesseract runs. Worker threads are tracked ("ocr"), so exit joins them.
// Errors: complete Chinese sentences; see each function.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "ocr/host.hpp"
#include "state/app_state.hpp"
#include "transcription/srt.hpp"

namespace ocr
{

inline constexpr std::string_view NoTextText = "未识别到字幕，请确认视频底部存在清晰字幕";
inline constexpr std::string_view DefaultBandLabel = "定位失败，使用画面底部 35%";
inline constexpr std::string_view FallbackBandLabel = "画面底部 45% 回退区域";

enum class StageWrite : std::uint8_t
{
    EngineReady,   // 0.02 "准备识别画面字幕（Tesseract OCR）", state "downloading"
    ProbeStarts,   // 0.04 "探测字幕区域"
    BandChosen,    // 0.1 "OCR 识别中：{label}"
    FallbackStarts, // 0.84
    Writing,       // 0.99 "写入 OCR 文稿"
};

// Under the caller's state lock: the batch's summary line once none of its tasks is live.
void refresh_ocr_batch_summary(state::AppState& state, state::DownloadTaskSnapshot const& changed);

// A hidden count ("+" and digits, within 64 bits); anything else is 0.
[[nodiscard]] std::uint64_t hidden_count(std::optional<std::string> const& text);

[[nodiscard]] Result<void> drain_ocr_queue(OcrHost const& host);
[[nodiscard]] Result<void> run_ocr_worker(OcrHost const& host, uuid::Uuid const& task_id);

[[nodiscard]] Result<void>
update_ocr_runtime_task(OcrHost const& host, uuid::Uuid const& task_id, StageWrite stage, std::string_view label = {});
[[nodiscard]] Result<void> fail_ocr_task(OcrHost const& host,
                                         uuid::Uuid const& task_id,
                                         std::optional<uuid::Uuid> const& video_id,
                                         std::string const& message);
// `state_text`: "paused" or "cancelled". Nothing when the task is already "failed" or "completed" (the
// exit ended it and gave the record its status).
[[nodiscard]] Result<void> update_stopped_ocr_video(OcrHost const& host,
                                                    uuid::Uuid const& task_id,
                                                    uuid::Uuid const& video_id,
                                                    std::string_view state_text);

// The band's label: "自动定位画面高度 {}%–{}%，置信度 {}%，支持帧 {}".
[[nodiscard]] std::string band_label(double y, double height, double confidence, std::size_t support);
// `ocrFrameIntervalSeconds` clamped into 0.2..0.25.
[[nodiscard]] double pass_interval(double setting);

// The sidecar of the record's text: the preferred one, or "{id}.ocr.txt" in the documents folder when
// another record holds that path.
[[nodiscard]] std::filesystem::path ocr_sidecar_for(state::AppState const& state, state::VideoItem const& record);

// nothing: skipped (not current); else the saved state. Errors: the lock's, load's, guard's ("保存 OCR
// 文稿不可用：…"), staging's, and the persist error followed by any rollback failures.
[[nodiscard]] Result<std::optional<state::AppState>> save_ocr_result(OcrHost const& host,
                                                                     uuid::Uuid const& task_id,
                                                                     uuid::Uuid const& video_id,
                                                                     std::string const& text,
                                                                     std::string const& message);
[[nodiscard]] Result<srt::TextFileTransaction> begin_apply_ocr_result_to_state(state::AppState& state,
                                                                               uuid::Uuid const& video_id,
                                                                               std::string const& text,
                                                                               std::string const& message,
                                                                               state::Clock const& clock);

} // namespace ocr
