/*
 * Turns requests for speech recognition and on-screen subtitle recognition into queued tasks, and
 * starts or refreshes the local speech model. The four queue commands each hand a lambda to
 * queue_command, which runs it on a freshly loaded state under the state lock, saves the result
 * and only then drains the queues. Inside the lambda a video must be resolved before it is queued,
 * because resolving may write a relinked path into the record that the task is built from. The
 * lambda works on a private copy of the state, so an error it returns discards everything it
 * changed. The model commands go round this path and touch only the model runtime and its job.
 */
#include "commands/transcript.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/url.hpp"
#include "base/uuid.hpp"
#include "commands/download_tasks.hpp"
#include "ocr/ocr.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/state_library.hpp"
#include "state/runtime_log.hpp"
#include "transcription/transcription.hpp"

namespace commands::transcript
{

namespace
{

namespace fs = std::filesystem;

// Answers both an id that does not parse and one that matches no record, so callers cannot tell
// the two apart.
constexpr std::string_view RecordNotFoundText = "未找到视频记录";

// Selects what differs between the two kinds of request in queue_command: whether the speech
// preflight runs, and which drains follow the save.
enum class Queue : std::uint8_t
{
    Transcription,
    Ocr,
};

// The common frame: exit check, preflight (transcription), lock, reload, guard, the command's own
// change, status text, saves, unlock, drains, the sorted answer.
Result<state::AppState> queue_command(CommandHost const& host,
                                      Queue queue,
                                      std::string_view action,
                                      std::function<Result<void>(state::AppState&, state::ActiveLibrary const&)> const& change)
{
    // Either flag is enough to refuse. The check comes before any lock or load, and is not
    // repeated later in the command.
    if (host.backend.exit_requested->load() || host.backend.registries->exit_requested())
    {
        return make_error(ErrorKind::Invalid, std::string(ExitingText));
    }
    // The preflight takes and releases the state lock itself, so it has to be finished before the
    // lock is taken below. The state is then loaded a second time, and the change works on that
    // newer load, not on the settings the preflight saw.
    if (queue == Queue::Transcription)
    {
        if (auto checked = preflight_active_speech_mode(host); !checked)
        {
            return checked.error();
        }
    }
    // Declared outside the block so that the result outlives the lock: the end of the block
    // releases it, and the drains run without it.
    state::AppState saved;
    {
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        // Moving the state out does not end the lock, which lives in `locked` until the block
        // closes. Reload, change and save therefore form one step that other holders of the lock
        // cannot interleave with.
        auto state = std::move(locked->state);
        if (auto allowed = repository::state_library::guard_editable(state, action);
            !allowed)
        {
            return allowed.error();
        }
        // A copy, since `change` receives the state as mutable and a reference into it could be
        // altered under the callee. The dereference relies on the guard above having refused a
        // state without an active library.
        state::ActiveLibrary const library = *state.active_library;
        if (auto changed = change(state, library); !changed)
        {
            return changed.error();
        }
        // A failed save returns before any drain, so no queue is started for tasks that were not
        // fully stored.
        if (auto written = host.store->save_library_and_state(state); !written)
        {
            return written.error();
        }
        saved = std::move(state);
    }
    // Pointers to the host's own functions, so nothing is copied; an unset one is skipped in the
    // loop. The order matters for transcription: downloads are drained first, then transcriptions.
    // A failing drain ends the command with its error and leaves out the next one, although the
    // new tasks are already saved by then.
    std::vector<std::function<Result<void>()> const*> drains;
    if (queue == Queue::Transcription)
    {
        drains = {&host.drain_downloads, &host.drain_transcription};
    }
    else
    {
        drains = {&host.drain_ocr};
    }
    for (auto const* drain : drains)
    {
        if (*drain)
        {
            if (auto drained = (*drain)(); !drained)
            {
                return drained.error();
            }
        }
    }
    // Sorted after the save, so only the answer is reordered and the stored order stays as it was.
    // The answer is the state as saved: what the drains changed since is not in it.
    commands::download_tasks::sort_tasks_newest_first(saved);
    return saved;
}

// What became of a selection: one message per distinct id text that could not be resolved, in
// request order, and copies of the records that could.
struct Resolution
{
    std::vector<std::string> failures;
    state::VideoList records; // stored order, each once
};

// Resolves each distinct id, then collects the records in a second pass over the stored list. With
// A stored before B, the request B, A, B, X (X unknown) gives the records A, B and one failure.
// Relinked paths are written into `state` on the way.
Resolution resolve_selection(state::AppState& state, std::vector<std::string> const& ids)
{
    Resolution out;
    std::set<uuid::Uuid> resolved;
    std::set<std::string, std::less<>> seen;
    for (auto const& id : ids)
    {
        // Compares the raw text, so a repeated bad id is counted as one failure. Two spellings
        // that parse to the same id both pass here and meet in `resolved`, which still yields the
        // record once.
        if (!seen.insert(id).second)
        {
            continue;
        }
        auto path = resolve_video_for_action(state, id);
        if (!path)
        {
            out.failures.push_back(path.error().message);
        }
        else if (auto parsed = uuid::parse(id))
        {
            resolved.insert(parsed.value());
        }
    }
    // Runs after all resolving, so the copies carry the relinked paths. Only reading is needed,
    // hence the const view of the list.
    for (auto const& video : std::as_const(state.videos))
    {
        if (resolved.contains(video.id))
        {
            out.records.push_back(video);
        }
    }
    return out;
}

} // namespace

// The settings are copied out and the lock dropped before the cloud check, so a slow check does
// not hold up other commands. Mode "local" passes without a check, as does any mode when the host
// sets no check.
Result<void> preflight_active_speech_mode(CommandHost const& host)
{
    state::AppSettings settings;
    {
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        settings = locked->state.settings;
    }
    if (settings.transcription_mode != "local" && host.cloud_preflight)
    {
        return host.cloud_preflight(settings);
    }
    return {};
}

// Changes the record in memory only; a relinked path reaches the disk when the caller saves. On
// success the id is known to parse and to name a record, which the callers rely on when they
// unwrap both again.
Result<std::string> resolve_video_for_action(state::AppState& state, std::string_view id)
{
    auto parsed = uuid::parse(id);
    if (!parsed)
    {
        return make_error(ErrorKind::NotFound, std::string(RecordNotFoundText));
    }
    auto* video = find_video(state, parsed.value());
    if (video == nullptr)
    {
        return make_error(ErrorKind::NotFound, std::string(RecordNotFoundText));
    }
    // Without an active library the search gets an empty root.
    fs::path const root = state.active_library ? fs::path(state.active_library->root_path) : fs::path();
    auto found = repository::relink::resolve_video_item_path(*video, root);
    if (!found)
    {
        return make_error(ErrorKind::NotFound,
                          "本地视频不存在，自动重连未找到匹配文件：" + video->file_name +
                              "。请使用“重新链接此视频”手动选择。");
    }
    std::string const text = url::utf8_lossy(found->native());
    // Written only when it differs, so an unmoved video leaves the record untouched. A record with
    // no path compares unequal and is filled in.
    if (video->downloaded_video_path != text)
    {
        video->downloaded_video_path = text;
    }
    return text;
}

Result<state::AppState> transcribe_video(CommandHost const& host, std::string_view id)
{
    // The action is named after speech recognition: the refusal must not speak of on-screen subtitles.
    return queue_command(host,
                         Queue::Transcription,
                         "识别逐字稿",
                         [&](state::AppState& state, state::ActiveLibrary const& library) -> Result<void>
                         {
                             if (auto path = resolve_video_for_action(state, id); !path)
                             {
                                 return path.error();
                             }
                             // Copied after the resolution, so it has the current path, and
                             // detached from `state`, which the queue call is free to modify. Both
                             // unwraps hold because the resolution succeeded for this same id.
                             state::VideoItem const video = *find_video(state, uuid::parse(id).value());
                             auto queued = transcription::queue_transcription_task_for_video_with_policy(
                                 state, library, video, true, *host.clock);
                             if (!queued)
                             {
                                 return queued.error();
                             }
                             // False is not an error: the video was queued already. The status
                             // text is still saved and the queues are still drained.
                             state.status_text = queued.value() ? "已加入转写队列" : "该视频已经在转写队列中";
                             return {};
                         });
}

Result<state::AppState> add_batch_transcription_tasks(CommandHost const& host, std::vector<std::string> const& ids)
{
    // An empty selection is the command's own step: the exit, the preflight and the guard answer first.
    return queue_command(host,
                         Queue::Transcription,
                         "批量识别逐字稿",
                         [&](state::AppState& state, state::ActiveLibrary const& library) -> Result<void>
                         {
                             if (ids.empty())
                             {
                                 return make_error(ErrorKind::Invalid, std::string(EmptyTranscriptionBatchText));
                             }
                             Resolution const selection = resolve_selection(state, ids);
                             // Fails only when no record at all resolved, with the first failure
                             // standing for the rest. A partly resolved selection goes on.
                             if (selection.records.empty())
                             {
                                 return make_error(ErrorKind::NotFound,
                                                   selection.failures.empty() ? std::string(RecordNotFoundText)
                                                                              : selection.failures.front());
                             }
                             std::size_t queued = 0;
                             for (auto const& video : selection.records)
                             {
                                 auto one = transcription::queue_transcription_task_for_video_with_policy(
                                     state, library, video, true, *host.clock);
                                 if (!one)
                                 {
                                     // One refused record abandons the whole batch: tasks queued
                                     // earlier in this loop exist only in the unsaved state and
                                     // are lost with it. The OCR batch counts such a record and
                                     // carries on instead.
                                     return one.error();
                                 }
                                 queued += one.value() ? 1 : 0;
                             }
                             // Five ids with one unresolved and one already queued report 3 added
                             // and 1 not relinked; the one already queued is not mentioned. With
                             // none added, the text says all are queued, and the unresolved count
                             // is still appended.
                             std::string text = queued == 0 ? std::string("所选视频已全部在转写队列中")
                                                            : "已加入 " + std::to_string(queued) + " 条转写任务";
                             if (!selection.failures.empty())
                             {
                                 text += "，另有 " + std::to_string(selection.failures.size()) + " 条因视频未重连而未入队";
                             }
                             state.status_text = std::move(text);
                             return {};
                         });
}

Result<state::AppState> recognize_ocr_text(CommandHost const& host, std::string_view id)
{
    return queue_command(host,
                         Queue::Ocr,
                         "识别画面字幕",
                         [&](state::AppState& state, state::ActiveLibrary const& library) -> Result<void>
                         {
                             if (auto path = resolve_video_for_action(state, id); !path)
                             {
                                 return path.error();
                             }
                             state::VideoItem const video = *find_video(state, uuid::parse(id).value());
                             // The `true` stands where the batch command passes its
                             // `force_overwrite`, so a single request always forces.
                             auto queued = ocr::queue_ocr_task_for_video(state, library, video, true, *host.clock);
                             if (!queued)
                             {
                                 return queued.error();
                             }
                             state.status_text = queued.value() ? "已加入任务中心" : "该视频已经在进行画面字幕识别";
                             return {};
                         });
}

// Unlike the transcription batch, a record that cannot be queued does not stop the others. Once
// one record resolves, the command succeeds even if nothing is queued, so the log entries and the
// totals are saved.
Result<state::AppState> add_batch_ocr_tasks(CommandHost const& host, std::vector<std::string> const& ids, bool force_overwrite)
{
    return queue_command(
        host,
        Queue::Ocr,
        "批量识别画面字幕",
        [&](state::AppState& state, state::ActiveLibrary const& library) -> Result<void>
        {
            if (ids.empty())
            {
                return make_error(ErrorKind::Invalid, std::string(EmptyOcrBatchText));
            }
            Resolution const selection = resolve_selection(state, ids);
            if (selection.records.empty())
            {
                return make_error(ErrorKind::NotFound,
                                  selection.failures.empty() ? std::string(RecordNotFoundText) : selection.failures.front());
            }
            std::size_t queued = 0;
            // Starts with the ids that did not resolve; the loop adds the records the queue
            // refused. Only the latter get a log entry.
            std::size_t failed = selection.failures.size();
            std::size_t skipped = 0;
            std::string const batch = uuid::to_string(uuid::new_v4());
            std::set<uuid::Uuid> created;
            for (auto const& video : selection.records)
            {
                auto one = ocr::queue_ocr_task_for_video(state, library, video, force_overwrite, *host.clock);
                if (!one)
                {
                    ++failed;
                    std::optional<std::string_view> detail;
                    if (video.downloaded_video_path)
                    {
                        // A view into the record held by `selection`, which outlives the log call.
                        detail = *video.downloaded_video_path;
                    }
                    state::push_runtime_log(state.runtime_logs,
                                            "OCR",
                                            "warning",
                                            nullptr,
                                            "批量识别画面字幕未入队",
                                            one.error().message,
                                            detail,
                                            *host.clock);
                }
                else if (one.value())
                {
                    ++queued;
                    // Takes the new task to be at the front of the history, so it must be read
                    // before the next record is queued.
                    created.insert(state.download_task_history.front().id);
                }
                else
                {
                    ++skipped;
                }
            }
            // Done after the loop because the totals are final only then. Four ids with one
            // unresolved, one refused, one already queued and one added give failed 2 and skipped
            // 1, stored on the one new task. With nothing added, no task matches and the totals
            // appear only in the status text.
            state.download_task_history.change_where(
                [&](state::DownloadTaskSnapshot const& task) { return created.contains(task.id); },
                [&](state::DownloadTaskSnapshot& task)
                {
                    task.custom_field_values[hidden_keys::OcrBatchId] = batch;
                    task.custom_field_values[hidden_keys::OcrBatchQueueFailed] = std::to_string(failed);
                    task.custom_field_values[hidden_keys::OcrBatchNotExecuted] = std::to_string(skipped);
                });
            // The skipped count moves between the two texts: it is "跳过" when something was queued,
            // but "未执行" when nothing was.
            state.status_text =
                queued > 0 ? "批量识别画面字幕：已入队 " + std::to_string(queued) + "，失败 " + std::to_string(failed) +
                                 "，跳过 " + std::to_string(skipped) + "，未执行 0"
                           : "批量识别画面字幕完成：成功 0，失败 " + std::to_string(failed) + "，取消 0，未执行 " +
                                 std::to_string(skipped);
            return {};
        });
}

namespace
{

// The status is read after the start call, so it describes the runtime as the start left it. A
// failed start returns its error and no status.
Result<sensevoice::SenseVoiceModelStatus>
start_model(sensevoice::ModelDownloadHost const& host, sensevoice::SenseVoiceModelRuntime& runtime, bool force)
{
    if (auto started = sensevoice::start_sensevoice_model_download_job_inner(host, runtime, force); !started)
    {
        return started.error();
    }
    return sensevoice::sensevoice_model_status(host.locations, runtime);
}

} // namespace

Result<sensevoice::SenseVoiceModelStatus> start_sensevoice_model_download(sensevoice::ModelDownloadHost const& host,
                                                                          sensevoice::SenseVoiceModelRuntime& runtime)
{
    return start_model(host, runtime, false);
}

Result<sensevoice::SenseVoiceModelStatus> update_sensevoice_model(sensevoice::ModelDownloadHost const& host,
                                                                  sensevoice::SenseVoiceModelRuntime& runtime)
{
    return start_model(host, runtime, true);
}

} // namespace commands::transcript
