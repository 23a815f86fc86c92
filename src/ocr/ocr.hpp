#pragma once

// Subtitle OCR requests: a record becomes a queued OCR task ("识别画面字幕") at the front of the task
// history. Only the enqueue lives here; the queue's drain and the worker that runs such tasks are in
// ocr/worker.hpp, and the callers drain the queue once the queued tasks are saved.
//
// Threading: runs under the caller's state lock; changes the state in memory only (the caller saves).
// Errors: "当前记录没有本地视频路径，无法 OCR", "视频文件不存在：{path}",
// "当前已关闭 OCR 字幕识别，请先在设置中启用".

#include <string_view>

#include "base/result.hpp"
#include "state/active_library.hpp"
#include "state/app_state.hpp"
#include "state/time_text.hpp"
#include "state/video_record.hpp"

namespace ocr
{

inline constexpr std::string_view WaitingText = "等待中";

// true: a task was queued; false: a live OCR task of the record exists, or (without `force`, with
// `ocrSkipExisting`) its OCR result already stands.
[[nodiscard]] Result<bool> queue_ocr_task_for_video(state::AppState& state,
                                                    state::ActiveLibrary const& library,
                                                    state::VideoItem const& video,
                                                    bool force,
                                                    state::Clock const& clock = state::system_clock());

} // namespace ocr
