/*
 * Turns one video record into a queued OCR task in the in-memory state. Checks run first, from the
 * stored path through the settings and existing results to tasks already in the history, and the
 * first that fails ends the call. The state is written only after they all pass, so an error or a
 * false result leaves it as it was. The writes then go in a fixed order: task, record status, log
 * entry.
 */
#include "ocr/ocr.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/url.hpp"
#include "base/uuid.hpp"
#include "repository/relink_keys.hpp"
#include "repository/transcript.hpp"
#include "state/runtime_log.hpp"
#include "state/task_record.hpp"
#include "state/text.hpp"
#include "transcription/transcription.hpp"

namespace ocr
{

namespace
{

namespace fs = std::filesystem;
namespace ts = state::task_state;

bool path_exists(fs::path const& path)
{
    // With the error code overload a failed lookup does not throw but reads as "no such file", so
    // a sidecar that cannot be examined does not hold back a new run.
    std::error_code ec;
    return fs::exists(path, ec);
}

} // namespace

Result<bool> queue_ocr_task_for_video(state::AppState& state,
                                      state::ActiveLibrary const& library,
                                      state::VideoItem const& video,
                                      bool force,
                                      state::Clock const& clock)
{
    if (!video.downloaded_video_path)
    {
        return make_error(ErrorKind::Invalid, "当前记录没有本地视频路径，无法 OCR");
    }
    // A stored path relative to the library is checked where the worker will read it.
    fs::path path(*video.downloaded_video_path);
    if (path.is_relative())
    {
        // With root `D:/lib`, a stored `a/../b.mp4` becomes `D:/lib/b.mp4`; an absolute path is
        // used unchanged.
        path = (fs::path(library.root_path) / path).lexically_normal();
    }
    std::error_code ec;
    (void)fs::status(path, ec);
    // Any lookup error ends here, so a path that cannot be examined is also reported as a missing
    // file.
    if (ec)
    {
        return make_error(ErrorKind::NotFound, "视频文件不存在：" + url::utf8_lossy(*video.downloaded_video_path));
    }
    // `force` does not get past this setting.
    if (!state.settings.enable_ocr)
    {
        return make_error(ErrorKind::Invalid, "当前已关闭 OCR 字幕识别，请先在设置中启用");
    }
    // One of three results is enough to skip: either sidecar, or text on the record that is not
    // blank.
    if (!force && state.settings.ocr_skip_existing &&
        (path_exists(repository::transcript::preferred_ocr_sidecar_path(fs::path(library.root_path), path)) ||
         path_exists(repository::transcript::ocr_sidecar_path(path)) ||
         (video.ocr_text && !state::is_blank(*video.ocr_text))))
    {
        return false;
    }
    // Applies with `force` too, so a record does not get a second task while one is downloading,
    // queued or paused. Tasks in other states do not block.
    bool const live = std::any_of(state.download_task_history.cbegin(),
                                  state.download_task_history.cend(),
                                  [&](state::DownloadTaskSnapshot const& task)
                                  {
                                      return state::is_ocr_task(task) && state::task_video_id(task) == video.id &&
                                             (task.state_raw == ts::Downloading || task.state_raw == ts::Queued ||
                                              task.state_raw == ts::Paused);
                                  });
    if (live)
    {
        return false;
    }
    state::DownloadTaskSnapshot task = transcription::queued_recognition_task(library, video, WaitingText, clock);
    task.link = video.link ? *video.link : *video.downloaded_video_path;
    task.source_platform = std::string("识别画面字幕");
    // Assigns the whole set, replacing any fields the task already had. The path is kept as
    // stored, not as resolved above.
    task.custom_field_values = {
        {std::string(state::task_key::Kind), std::string(state::task_kind::Ocr)},
        {std::string(state::task_key::VideoId), uuid::to_string(video.id)},
        {hidden_keys::TranscriptStorageSchema, "markdownTripleV2"},
        {hidden_keys::ForceOverwrite, force ? "1" : ""},
        {hidden_keys::RepositoryRelativeVideoPath, *video.downloaded_video_path},
    };
    // Must precede the log call, which takes the new task from the front of the history.
    state.download_task_history.insert(state.download_task_history.begin(), std::move(task));
    // `video` is read-only here, so the status goes to the state's own record with that id;
    // without one, the task still stays queued.
    auto record = state.videos.find_if([&](auto const& v) { return v.id == video.id; });
    if (record != state.videos.end())
    {
        record->ocr_status = "queued";
    }
    state::push_runtime_log(state.runtime_logs,
                            "OCR",
                            "info",
                            &state.download_task_history.front(),
                            "加入 OCR 队列",
                            "视频已加入任务中心，等待识别画面字幕",
                            *video.downloaded_video_path,
                            clock);
    return true;
}

} // namespace ocr
