#pragma once

// The commands through which the user asks for speech recognition (one record or a selection), for
// recognition of burned-in subtitles (OCR), and for the local speech model. The queue commands only
// queue: each takes the state lock, reloads, refuses a library that is not editable, resolves each
// record's video (relinking a moved file), queues, writes the outcome into `statusText`, saves the
// library file and state.json, releases the lock and then drains the queues (transcription: downloads
// then transcriptions; OCR: the OCR queue). The answer is the saved state, tasks newest first.
//
// Threading: command threads; the caller must not hold the state lock.
// Errors: the sentences below, the lock's, the load's, the guard's, the resolution's, the enqueue's
// and the saves'; a failure before the saves changes nothing on disk.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "state/time_text.hpp"
#include "transcription/sensevoice.hpp"

namespace commands::transcript
{

inline constexpr std::string_view ExitingText = "Movuna 正在安全退出，已停止接收新任务";
inline constexpr std::string_view EmptyTranscriptionBatchText = "没有可加入转写队列的视频";
inline constexpr std::string_view EmptyOcrBatchText = "没有可加入 OCR 队列的视频";

struct CommandHost
{
    state_store::StateStore* store = nullptr; // required
    movuna_backend::MovunaBackend backend;
    state::Clock const* clock = &state::system_clock();
    // Drains after the lock is released; unset: none.
    std::function<Result<void>()> drain_downloads;
    std::function<Result<void>()> drain_transcription;
    std::function<Result<void>()> drain_ocr;
    // The cloud side of the speech preflight, for a settings copy whose mode is not "local"; unset:
    // nothing to check.
    std::function<Result<void>(state::AppSettings const&)> cloud_preflight;
};

// Reloads the settings under the state lock, releases it, and checks the cloud side when the mode is
// not "local".
[[nodiscard]] Result<void> preflight_active_speech_mode(CommandHost const& host);

[[nodiscard]] Result<state::AppState> transcribe_video(CommandHost const& host, std::string_view id);
[[nodiscard]] Result<state::AppState> add_batch_transcription_tasks(CommandHost const& host,
                                                                    std::vector<std::string> const& ids);
[[nodiscard]] Result<state::AppState> recognize_ocr_text(CommandHost const& host, std::string_view id);
[[nodiscard]] Result<state::AppState> add_batch_ocr_tasks(CommandHost const& host,
                                                          std::vector<std::string> const& ids,
                                                          bool force_overwrite);

// Start (force false) or refresh (force true) the model, then the model's status.
[[nodiscard]] Result<sensevoice::SenseVoiceModelStatus>
start_sensevoice_model_download(sensevoice::ModelDownloadHost const& host, sensevoice::SenseVoiceModelRuntime& runtime);
[[nodiscard]] Result<sensevoice::SenseVoiceModelStatus>
update_sensevoice_model(sensevoice::ModelDownloadHost const& host, sensevoice::SenseVoiceModelRuntime& runtime);

// The record's video file, relinking a moved one into the record: "未找到视频记录", or
// "本地视频不存在，自动重连未找到匹配文件：{fileName}。请使用“重新链接此视频”手动选择。".
[[nodiscard]] Result<std::string> resolve_video_for_action(state::AppState& state, std::string_view id);

} // namespace commands::transcript

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::transcript::preflight_active_speech_mode;
} // namespace commands
