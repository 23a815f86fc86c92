// The recognition side of the transcription module: the queue's drain, the worker, local recognition
// and the commit of its result.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <system_error>
#include <thread>

#include "base/thread_name.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/transcript.hpp"
#include "state/child_process.hpp"
#include "state/error_text.hpp"
#include "state/runtime_log.hpp"
#include "transcription/transcription.hpp"

namespace transcription
{

namespace
{

namespace fs = std::filesystem;
namespace ts = state::task_state;
namespace tu = repository::task_update;

// Custom-field key of the file fingerprint a task may carry. The worker compares it with a freshly
// computed one before it starts; a task without the field skips that comparison.
constexpr std::string_view FileFingerprintKey = "movunaTranscriptionFileFingerprint";
constexpr std::string_view RunningText = "转写进行中";
constexpr std::string_view FailedText = "转写失败";
constexpr std::string_view ExtractStage = "正在提取 16 kHz 单声道音频";
constexpr std::string_view RecognizeStage = "SenseVoiceSmall 转写中";
constexpr std::string_view WriteStage = "正在原子写入 TXT 与 SRT";

std::string path_utf8_text(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

// A lock that cannot be taken counts as "not skipped", so the drain may then pick the task again.
bool skipped(RecognitionHost const& host, uuid::Uuid const& id)
{
    auto lock = host.skipped->mutex.lock();
    return lock && host.skipped->value.contains(id);
}

void skip_for_launch(RecognitionHost const& host, uuid::Uuid const& id)
{
    if (auto lock = host.skipped->mutex.lock())
    {
        host.skipped->value.insert(id);
    }
}

// True for a stop of this one task and for the exit of the whole program. The ffmpeg wait, the
// early detection and the recognition all poll it, so each long step ends on either.
bool stop_requested(RecognitionHost const& host, uuid::Uuid const& task_id)
{
    return state::download_stop_requested(*host.backend.registries, task_id) ||
           host.backend.registries->exit_requested();
}

// A worker that cannot run its task records why; when even that fails the task is left out of the
// drains of this launch, so the queue does not start it again and again.
Result<void> give_up(RecognitionHost const& host,
                     uuid::Uuid const& task_id,
                     std::optional<uuid::Uuid> const& video_id,
                     Error const& error)
{
    if (auto failed = fail_transcription_task(host, task_id, video_id, error.message); !failed)
    {
        skip_for_launch(host, task_id);
    }
    // The caller gets the error that stopped the task, even when recording it failed too.
    return error;
}

std::string join(std::vector<std::string> const& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        out += (i > 0 ? std::string(separator) : std::string()) + parts[i];
    }
    return out;
}

// The body holds its own copies of host and id, because a detached thread outlives this call. It
// takes the task off the running list before it drains again, and that last drain is what moves
// the queue on to the next task. The worker's own result is dropped here: whatever the user should
// see must already be recorded in the task.
void start_worker(RecognitionHost const& host, uuid::Uuid const& id)
{
    auto body = [host, id]
    {
        (void)run_transcription_worker(host, id);
        state::finish_running_task(*host.backend.registries, id);
        (void)drain_transcription_queue(host);
    };
    bool started = false;
    if (host.spawn)
    {
        started = host.spawn(body);
    }
    else
    {
        // std::thread throws std::system_error when the system has no thread to give. It is
        // swallowed so that started stays false and the claim is released below.
        try
        {
            std::thread(body).detach();
            started = true;
        }
        catch (std::system_error const&)
        {
        }
    }
    if (!started)
    {
        // The task stays queued for a later drain instead of being claimed by nobody for good.
        state::finish_running_task(*host.backend.registries, id);
    }
}

// Stored paths may be relative to the library root (the library file keeps them so).
bool same_path_text(std::optional<std::string> const& stored, fs::path const& root, std::string const& candidate)
{
    // Without this, an empty stored path would count as relative and be compared as the library
    // root itself.
    if (!stored || stored->empty())
    {
        return false;
    }
    fs::path const path(*stored);
    // The comparison is purely on the text: no file has to exist and links are not followed. With
    // root "/lib", a stored "a/../b.txt" becomes "/lib/b.txt" and matches the candidate
    // "/lib/b.txt".
    return (path.is_relative() ? root / path : path).lexically_normal() == fs::path(candidate).lexically_normal();
}

std::optional<std::string> custom(state::VideoItem const& video, std::string_view key)
{
    auto const found = video.custom_field_values.find(key);
    if (found == video.custom_field_values.end())
    {
        return std::nullopt;
    }
    return found->second;
}

} // namespace

// ---- drain ----

Result<void> drain_transcription_queue(RecognitionHost const& host)
{
    // The pick passes over tasks that skip_for_launch has noted, which keeps a task whose failure
    // could not be recorded from being started in a loop by the drain at the end of each worker.
    state_store::QueueDrain drain;
    drain.pick = state_store::recognition_pick(
        state::is_transcription_task, [&](uuid::Uuid const& id) { return skipped(host, id); }, WaitingText);
    drain.start = [&](uuid::Uuid const& id) { start_worker(host, id); };
    drain.needs_open_library = true;
    return state_store::drain_queue(host.backend, *host.store, drain);
}

// ---- worker ----

Result<void> ensure_transcription_not_cancelled(movuna_backend::MovunaBackend const& backend, uuid::Uuid const& task_id)
{
    // Same condition as stop_requested, but as an error of kind Cancelled that a step can return
    // directly.
    if (state::download_stop_requested(*backend.registries, task_id) || backend.registries->exit_requested())
    {
        return make_error(ErrorKind::Cancelled, std::string(CancelledText));
    }
    return {};
}

// Works in two steps: first the task is marked through update_task, then the library is locked and
// the video and status texts follow. The lock is taken in here, so a caller must not hold it.
// Without a video ID only the task is marked.
Result<void> fail_transcription_task(RecognitionHost const& host,
                                     uuid::Uuid const& task_id,
                                     std::optional<uuid::Uuid> const& video_id,
                                     std::string const& text)
{
    if (auto failed = tu::update_task(host.update, host.backend, task_id, tu::failure_change(text, *host.clock)); !failed)
    {
        return failed;
    }
    if (!video_id)
    {
        return {};
    }
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    auto const* task = state::find_task(state, task_id);
    // The task is read again because the lock was not held between the two steps. If it is gone or
    // did not end up as Failed, for example because it was paused, the video and the status texts
    // stay as they are.
    if (task == nullptr || task->state_raw != ts::Failed)
    {
        return {};
    }
    if (auto* video = find_video(state, *video_id))
    {
        video->transcription_status = "failed";
    }
    state.settings.transcription_status = std::string(FailedText);
    state.status_text = std::string(FailedText);
    return host.store->save_library_and_state(state);
}

// Takes the library lock only for short reads and writes and does the long work without it, on
// copies. A failure recorded through record_failure makes this return success; give_up returns the
// error as well. A library that blocks background changes ends the run with success and leaves the
// task untouched.
Result<void> run_transcription_worker(RecognitionHost const& host, uuid::Uuid const& task_id)
{
    state::DownloadTaskSnapshot task;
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
        auto const* found = state::find_task(locked->state, task_id);
        if (found == nullptr)
        {
            return make_error(ErrorKind::NotFound, "未找到转写任务");
        }
        // Copied, because found points into the state that is given back at the end of this block.
        task = *found;
    }
    auto const video_id = state::task_video_id(task);
    if (!video_id)
    {
        return give_up(host, task_id, std::nullopt, make_error(ErrorKind::Invalid, "转写任务缺少视频 ID"));
    }
    if (!task.downloaded_video_path)
    {
        return give_up(host, task_id, video_id, make_error(ErrorKind::Invalid, "转写任务缺少本地视频路径"));
    }
    std::string const video_path = *task.downloaded_video_path;
    std::string library_root;
    state::AppSettings settings;
    {
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        if (!locked->state.active_library)
        {
            return make_error(ErrorKind::NotFound, "当前没有打开的视频库");
        }
        // The root is remembered as it is now. The commit compares it with the library open at
        // that time, so a result cannot land in a library opened in the meantime.
        library_root = locked->state.active_library->root_path;
        settings = locked->state.settings;
    }
    auto const record_failure = [&](std::string const& text) -> Result<void>
    { return fail_transcription_task(host, task_id, video_id, text); };

    std::error_code ec;
    (void)fs::status(fs::path(video_path), ec);
    // A status that cannot be read and a file that does not exist both end in the same
    // missing-file message.
    if (ec || !fs::exists(fs::path(video_path), ec))
    {
        return record_failure(std::string(MissingFilePrefix) + url::utf8_lossy(video_path));
    }
    // Catches a file that was replaced or edited between queuing and start, so its transcript is
    // not taken for that of the queued file.
    if (auto const queued = task.custom_field_values.find(FileFingerprintKey); queued != task.custom_field_values.end())
    {
        auto now = transcription_file_fingerprint(fs::path(video_path));
        if (!now)
        {
            return record_failure(now.error().message);
        }
        if (now.value() != queued->second)
        {
            return record_failure(std::string(FileChangedText));
        }
    }

    std::optional<std::int64_t> duration;
    std::optional<Error> marks_not_saved;
    {
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        auto& state = locked->state;
        // A video that is gone does not stop the run here: duration stays empty and the task's own
        // value is used instead. A local result for it is then refused at the commit.
        if (auto* video = find_video(state, *video_id))
        {
            video->transcription_status = "running";
            duration = video->duration_seconds;
        }
        state.settings.transcription_status = std::string(RunningText);
        state.status_text = std::string(RunningText);
        if (auto saved = host.store->save_library_and_state(state); !saved)
        {
            marks_not_saved = saved.error();
        }
    }
    if (marks_not_saved)
    {
        // After the lock is released: the failure report takes it itself.
        return give_up(host, task_id, video_id, *marks_not_saved);
    }

    Result<void> ran = Result<void>{};
    // Only the exact mode "local" is recognized on this machine. Every other value goes to the
    // cloud hook, and without a hook the task fails.
    if (state::task_transcription_mode(task) == "local")
    {
        ran = run_local_transcription(host,
                                      LocalRun{task_id, *video_id, video_path, settings, library_root,
                                               duration ? duration : task.video_duration_seconds});
    }
    else if (host.run_cloud)
    {
        ran = host.run_cloud(task_id, *video_id, video_path, library_root, state::task_cloud_provider(task));
    }
    else
    {
        ran = make_error(ErrorKind::Invalid, std::string(CloudUnavailableText));
    }
    // Cancelled runs pass through here like real failures. fail_transcription_task then touches
    // the video only if the task really ended as Failed.
    if (!ran)
    {
        return record_failure(ran.error().message);
    }
    return {};
}

// ---- local recognition ----

RecognitionProgress::~RecognitionProgress()
{
    {
        // closing_ changes under the mutex so that the writer cannot check its condition, miss the
        // change and then sleep through the notification. The writer still writes what is queued
        // before it leaves, so the join below waits for those writes.
        std::scoped_lock lock(queue_mutex_);
        closing_ = true;
    }
    queue_changed_.notify_all();
    if (writer_.joinable())
    {
        writer_.join();
    }
}

// Hands the value to a writer thread, so recognition does not wait for the library to be saved.
// Below 0.9 a value must be at least 0.05 above the last one queued: after 0.40, 0.43 is dropped
// and 0.46 goes through. From 0.9 on, each value is queued. last_ is not guarded by the mutex, so
// calls must not overlap.
void RecognitionProgress::report(double fraction)
{
    double const p = tu::local_recognition_progress(fraction);
    if (p < 0.9 && p - last_ < 0.05)
    {
        return;
    }
    last_ = p;
    {
        std::scoped_lock lock(queue_mutex_);
        pending_.push_back(p);
        // The thread is made with the first queued value; a run that reports nothing never has
        // one. The check is made under the mutex together with the push.
        if (!writer_.joinable())
        {
            writer_ = std::thread([this] { write_in_order(); });
        }
    }
    queue_changed_.notify_all();
}

// One thread takes the values from the front, so they are written in the order reported. The mutex
// is released during write_, which may be slow, and writing_ marks the value that has left the
// queue but is not written yet. Without that mark finish() would see an empty queue and return too
// early.
void RecognitionProgress::write_in_order()
{
    thread_name::set_current("movuna-sv-progress");
    std::unique_lock lock(queue_mutex_);
    for (;;)
    {
        queue_changed_.wait(lock, [this] { return closing_ || !pending_.empty(); });
        if (pending_.empty())
        {
            return; // closing, and everything handed over is written
        }
        double const p = pending_.front();
        pending_.pop_front();
        writing_ = true;
        lock.unlock();
        auto written = write_(p);
        if (!written)
        {
            // A later failure replaces an earlier one. If this lock is broken the error is lost
            // here, but failed() and take_error() then report the broken lock themselves.
            if (auto slot = mutex_.lock())
            {
                error_ = written.error();
            }
        }
        lock.lock();
        writing_ = false;
        queue_changed_.notify_all();
    }
}

// Returns once the queue is empty and no write is under way; at once if nothing was ever reported.
void RecognitionProgress::finish()
{
    std::unique_lock lock(queue_mutex_);
    queue_changed_.wait(lock, [this] { return pending_.empty() && !writing_; });
}

std::optional<Error> RecognitionProgress::take_error()
{
    // Waiting first makes sure that a failure of the very last write is seen.
    finish();
    auto lock = mutex_.lock();
    if (!lock)
    {
        return make_error(ErrorKind::BrokenLock, "SenseVoice 进度状态锁已损坏");
    }
    std::optional<Error> out = std::move(error_);
    // A moved-from optional still counts as holding a value, so it is reset; otherwise failed()
    // would stay true and a second call would return an emptied error.
    error_.reset();
    return out;
}

// Does not wait for queued writes, so it can be polled during recognition and may learn of a
// failure a little later. A broken lock counts as failure.
bool RecognitionProgress::failed() const
{
    auto lock = mutex_.lock();
    return !lock || error_.has_value();
}

// Extracts the audio to a temporary WAV while the models are made on a second thread, recognizes
// it, and hands the result to persist_sensevoice_result. Errors are only returned;
// run_transcription_worker records them. The order of the local variables matters, because their
// destructors end the early feeding, wait for its thread and remove the WAV, in that order.
Result<void> run_local_transcription(RecognitionHost const& host, LocalRun const& run)
{
    auto ffmpeg = host.find_ffmpeg ? host.find_ffmpeg(run.settings)
                                   : Result<fs::path>(make_error(ErrorKind::NotFound, "未找到 FFmpeg"));
    if (!ffmpeg)
    {
        return make_error(ErrorKind::Tool, "SenseVoice 无法准备 FFmpeg：" + ffmpeg.error().message);
    }
    fs::path const root(run.library_root);
    fs::path const txt = repository::transcript::preferred_transcript_sidecar_path(root, fs::path(run.video_path));
    fs::path const srt_path = repository::transcript::preferred_subtitle_sidecar_path(root, fs::path(run.video_path));
    // The random UUID keeps two runs from sharing one file in the temporary folder.
    fs::path const wav = host.temp_folder / ("Movuna-SenseVoice-" + uuid::to_string(uuid::new_v4()) + ".wav");
    struct WavRemover
    {
        fs::path path;
        ~WavRemover()
        {
            // Runs on each way out, also when ffmpeg never created the file, so errors are
            // ignored.
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } const remover{wav};

    auto const started = std::chrono::steady_clock::now();
    auto const stage = [&](std::optional<std::string_view> state_raw, double progress, std::string_view text)
    { return tu::update_task(host.update, host.backend, run.task_id, tu::stage_change(state_raw, progress, std::string(text))); };
    if (auto staged = stage(ts::Downloading, 0.12, ExtractStage); !staged)
    {
        return staged;
    }
    // -vn drops the picture, and the rest yields mono 16-bit PCM at 16 kHz. -nostdin keeps ffmpeg
    // from waiting for input, and -loglevel error leaves only real errors on standard error, which
    // become the failure message below.
    child_process::Command command{
        *ffmpeg,
        {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", run.video_path, "-vn", "-ac", "1", "-ar",
         "16000", "-c:a", "pcm_s16le", path_utf8_text(wav)},
        std::nullopt};
    auto child = child_process::ChildProcess::start(command, child_process::TaskLink{host.backend.registries.get(), run.task_id});
    if (!child)
    {
        return make_error(ErrorKind::Tool, "无法启动 FFmpeg：" + child.error().message);
    }
    // The models do not need the audio: they are checked, loaded and made while ffmpeg extracts, and
    // their failures are reported afterwards in the order the steps have. Once they are made, the
    // same thread feeds the detector the windows ffmpeg has written, until the recognition takes
    // the detector over.
    struct Prepared
    {
        // Filled in order: engine is set only if files succeeded, and models only if engine did. A
        // reader must check them in the same order before opening the next optional.
        Result<sensevoice::SenseVoiceModelFiles> files;
        std::optional<Result<std::shared_ptr<sherpa_onnx::Library const>>> engine;
        std::optional<Result<std::unique_ptr<sensevoice::SpeechModels>>> models;
    };
    std::optional<Prepared> prepared_slot; // outlives the early feeding, which uses its models
    sensevoice::EarlyDetection early(wav, [&host, &run] { return stop_requested(host, run.task_id); });
    auto const prepare = [&host]() -> Prepared
    {
        Prepared out{host.resolve_model_files ? host.resolve_model_files()
                                              : Result<sensevoice::SenseVoiceModelFiles>(make_error(
                                                    ErrorKind::NotFound, std::string(sensevoice::NotInstalledText))),
                     std::nullopt, std::nullopt};
        if (!out.files)
        {
            return out;
        }
        out.engine = host.load_engine ? host.load_engine()
                                      : Result<std::shared_ptr<sherpa_onnx::Library const>>(
                                            make_error(ErrorKind::Tool, "SenseVoiceSmall 模型初始化失败"));
        if (*out.engine)
        {
            out.models = sensevoice::make_speech_models(*out.engine->value(), out.files.value());
        }
        return out;
    };
    // The models travel through their own promise, not as the thread's result, because the thread
    // goes on feeding the detector after they are ready.
    std::promise<Prepared> made;
    std::future<Prepared> preparing = made.get_future();
    std::future<void> feeding;
    try
    {
        // launch::async is needed: a deferred task would run only when feeding is asked for its
        // result, which never happens, and preparing.get() would wait forever.
        feeding = std::async(std::launch::async,
                             [&]
                             {
                                 Prepared out = prepare();
                                 // Taken before out is moved away. The models sit on the heap
                                 // behind a unique_ptr, so this address stays valid while Prepared
                                 // moves through the promise into prepared_slot.
                                 sensevoice::SpeechModels* models =
                                     out.models && *out.models ? out.models->value().get() : nullptr;
                                 made.set_value(std::move(out));
                                 if (models != nullptr)
                                 {
                                     early.run(*models);
                                 }
                             });
    }
    catch (std::system_error const&)
    {
        // No thread to spare: the models are made after the extraction, one step after the other.
        preparing = {};
    }
    // Every way out ends the early feeding before the thread is waited for.
    struct EndFeeding
    {
        // Declared after feeding and so destroyed before it. The future of std::async waits for
        // its thread in its destructor, so the thread has to be told to end first.
        sensevoice::EarlyDetection& early;
        ~EndFeeding() { early.end(); }
    } const end_feeding{early};
    // A broken or endless input must not hold the task forever: ten minutes, or three times the
    // video's duration when that is longer.
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(ExtractionTimeLimit);
    if (run.duration_seconds && *run.duration_seconds > 0)
    {
        // Seconds times 3000 is three times the duration in milliseconds. A one-hour video gives
        // 10,800,000 ms, three hours; a 100-second video gives five minutes, so the ten minutes
        // stay.
        limit = std::max(limit, std::chrono::milliseconds(*run.duration_seconds * 3000));
    }
    child_process::WaitOptions options;
    options.time_limit = limit;
    options.stop_requested = [&] { return stop_requested(host, run.task_id); };
    auto finished = child->wait(options);
    if (!finished)
    {
        return make_error(ErrorKind::Tool, "FFmpeg 执行失败：" + finished.error().message);
    }
    // Checked before the timeout and the exit code, because a stopped ffmpeg can also end with a
    // failing code and must count as cancelled, not as a failed extraction.
    if (stop_requested(host, run.task_id) || finished->ending == child_process::Ending::Stopped)
    {
        return make_error(ErrorKind::Cancelled, std::string(CancelledText));
    }
    if (finished->ending == child_process::Ending::TimedOut)
    {
        return make_error(ErrorKind::Tool, "FFmpeg 音频提取失败：音频提取超时");
    }
    if (finished->exit_code != 0)
    {
        std::string detail = url::utf8_lossy(finished->standard_error);
        auto const first = detail.find_first_not_of(" \t\r\n");
        // Trims white space at both ends; the + 1 keeps the last character itself. Text of nothing
        // but white space becomes empty and gets the exit code or signal as its detail below.
        detail = first == std::string::npos ? std::string()
                                            : detail.substr(first, detail.find_last_not_of(" \t\r\n") - first + 1);
        if (detail.empty())
        {
            detail = "FFmpeg 返回 " + (finished->signal ? "signal " + std::to_string(*finished->signal)
                                                       : "exit status: " + std::to_string(finished->exit_code));
        }
        return make_error(ErrorKind::Tool, "FFmpeg 音频提取失败：" + detail);
    }
    // An invalid future means that no thread could be started, and the models are then made here.
    // Otherwise get() waits for them and passes on an exception thrown while they were made.
    Prepared& prepared = prepared_slot.emplace(preparing.valid() ? preparing.get() : prepare());
    // Missing model files are reported before the task moves to the recognition stage, an engine
    // that fails to load only after it.
    if (!prepared.files)
    {
        return prepared.files.error();
    }
    if (auto staged = stage(std::nullopt, 0.35, RecognizeStage); !staged)
    {
        return staged;
    }
    if (!*prepared.engine)
    {
        return prepared.engine->error();
    }
    // The recognizer asks for the models through this call, so a failure to make them surfaces at
    // the point where it needs them. The pointer is borrowed from prepared_slot, which outlives
    // the call.
    auto const models = [&]() -> Result<sensevoice::SpeechModels const*>
    {
        if (!*prepared.models)
        {
            return prepared.models->error();
        }
        return prepared.models->value().get();
    };
    RecognitionProgress progress([&](double p) { return stage(std::nullopt, p, RecognizeStage); });
    auto recognized = sensevoice::transcribe_sensevoice_wav(
        *prepared.engine->value(),
        wav,
        prepared.files->source_label,
        models,
        [&] { return stop_requested(host, run.task_id) || progress.failed(); },
        [&](double fraction) { progress.report(fraction); },
        &early);
    // Looked at before the recognition's own result: a failed progress write makes the stop
    // callback true, so recognized may hold only the consequence of that failure. Waiting for the
    // queue here also keeps a late progress value from overwriting the writing stage set below.
    if (auto error = progress.take_error())
    {
        return *error;
    }
    if (!recognized)
    {
        return recognized.error();
    }
    if (auto live = ensure_transcription_not_cancelled(host.backend, run.task_id); !live)
    {
        return live;
    }
    if (auto staged = stage(std::nullopt, 0.9, WriteStage); !staged)
    {
        return staged;
    }
    // Built as a separate list because recognized is moved into the outcome next.
    std::vector<srt::SpeechSegment> speech;
    for (auto const& segment : recognized->segments)
    {
        speech.push_back(srt::SpeechSegment{segment.start, segment.end, segment.text});
    }
    LocalResult outcome{txt, srt_path, srt::SrtDocument::from_sensevoice_segments(speech), std::move(recognized).value(), {}};
    double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto metadata = sensevoice_metadata_values(outcome.result, elapsed);
    if (!metadata)
    {
        return metadata.error();
    }
    outcome.metadata = std::move(metadata).value();
    // Catches a stop that came during the steps above; persist_sensevoice_result checks once more
    // under the lock.
    if (auto live = ensure_transcription_not_cancelled(host.backend, run.task_id); !live)
    {
        return live;
    }
    return persist_sensevoice_result(host, run.task_id, run.video_id, run.library_root, outcome);
}

// ---- commit ----

std::string shortest_decimal(double value)
{
    // Infinity and NaN have no decimal form.
    if (!std::isfinite(value))
    {
        return "0";
    }
    char buffer[512];
    // Fixed format without a precision gives the fewest digits that read back as the same double,
    // never with an exponent: 2.50 becomes "2.5". The largest double needs 309 digits, which the
    // buffer holds.
    auto const [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc())
    {
        return "0";
    }
    // to_chars writes no terminating zero, so the end pointer sets the length.
    return std::string(buffer, end);
}

Result<std::map<std::string, std::string>>
sensevoice_metadata_values(sensevoice::SenseVoiceTranscriptionResult const& result, double elapsed_seconds)
{
    // Keeps the division below from dividing by zero. For 120 seconds of media recognized in 8
    // seconds the multiple is "15".
    double const elapsed = std::max(elapsed_seconds, 0.001);
    // A JSON array put together by hand; without segments it is "[]".
    std::string segments = "[";
    for (std::size_t i = 0; i < result.segments.size(); ++i)
    {
        segments += (i > 0 ? "," : "") + sensevoice::segment_json(result.segments[i]);
    }
    segments += "]";
    return std::map<std::string, std::string>{
        {hidden_keys::TranscriptEngine, "sensevoice"},
        {hidden_keys::SensevoiceElapsedSeconds, shortest_decimal(elapsed)},
        {hidden_keys::SensevoiceMediaDurationSeconds, shortest_decimal(result.media_duration_seconds)},
        {hidden_keys::SensevoiceRealtimeMultiple, shortest_decimal(result.media_duration_seconds / elapsed)},
        {hidden_keys::SensevoicePeakMemoryBytes, std::to_string(result.peak_memory_bytes)},
        {hidden_keys::SensevoiceModelSource, result.model_source},
        {hidden_keys::SensevoiceSegments, segments},
    };
}

// Recognition ran without the lock, so the library, the video and the task may all have changed
// since. The caller must hold the lock from this check until the save, or the answer may be out of
// date. The first check that fails decides the message.
Result<void> validate_transcription_commit_state(state::AppState const& state,
                                                 std::string const& library_root,
                                                 uuid::Uuid const& task_id,
                                                 uuid::Uuid const& video_id)
{
    if (state::is_background_library_mutation_blocked(state))
    {
        return make_error(ErrorKind::Invalid, "当前视频库为只读模式，未提交转写结果");
    }
    if (!state.active_library)
    {
        return make_error(ErrorKind::Invalid, "当前视频库已关闭，未提交转写结果");
    }
    // Resolves links and "..", so one folder reached by two paths counts as the same library. A
    // path that cannot be resolved is compared as written.
    auto const canonical = [](std::string const& text)
    {
        std::error_code ec;
        fs::path out = fs::canonical(fs::path(text), ec);
        return ec ? fs::path(text) : out;
    };
    if (canonical(state.active_library->root_path) != canonical(library_root))
    {
        return make_error(ErrorKind::Invalid, "当前视频库已切换，未提交旧视频库的转写结果");
    }
    if (std::none_of(state.videos.cbegin(), state.videos.cend(), [&](auto const& v) { return v.id == video_id; }))
    {
        return make_error(ErrorKind::NotFound, "要提交转写结果的视频记录已不存在");
    }
    auto const task = state.download_task_history.find_if([&](auto const& t) { return t.id == task_id; });
    if (task == state.download_task_history.end())
    {
        return make_error(ErrorKind::NotFound, "要提交转写结果的任务已不存在");
    }
    if (task->state_raw == ts::Paused || task->state_raw == ts::Cancelled)
    {
        return make_error(ErrorKind::Cancelled, std::string(CancelledText));
    }
    // A task without a video ID is refused here too, because an empty optional never equals an ID.
    if (state::task_video_id(*task) != video_id)
    {
        return make_error(ErrorKind::Invalid, "转写任务与视频记录身份不匹配");
    }
    return {};
}

// Decides by the paths recorded in the library, not by what is on disk. The video's own records do
// not count, so transcribing it again reuses its own pair of names.
std::pair<fs::path, fs::path> unshared_transcript_paths(state::AppState const& state,
                                                        uuid::Uuid const& video_id,
                                                        fs::path const& txt,
                                                        fs::path const& srt)
{
    fs::path const root = state.active_library ? fs::path(state.active_library->root_path) : fs::path();
    auto const taken = [&](fs::path const& candidate)
    {
        std::string const text = path_utf8_text(candidate);
        return std::any_of(state.videos.cbegin(),
                           state.videos.cend(),
                           [&](state::VideoItem const& v)
                           {
                               return v.id != video_id &&
                                      (same_path_text(v.transcript_path, root, text) ||
                                       same_path_text(custom(v, hidden_keys::TranscriptTextPath), root, text) ||
                                       same_path_text(custom(v, hidden_keys::SensevoiceSrtPath), root, text));
                           });
    };
    if (!taken(txt) && !taken(srt))
    {
        return {txt, srt};
    }
    std::string const stem = txt.stem().native();
    // Both names must be free under the same number, so the pair stays together. If another video
    // holds "talk.txt", "talk-1.txt" and "talk-1.srt" are tried; if only "talk-1.srt" is taken,
    // both move on to "talk-2". The loop ends because the library records a finite number of
    // paths.
    for (std::uint64_t n = 1;; ++n)
    {
        std::string const name = stem + "-" + std::to_string(n);
        fs::path const next_txt = txt.parent_path() / (name + ".txt");
        fs::path const next_srt = srt.parent_path() / (name + ".srt");
        if (!taken(next_txt) && !taken(next_srt))
        {
            return {next_txt, next_srt};
        }
    }
}

// Holds the library lock from the check to the save or the rollback, so no other holder of that
// lock sees a half-made commit. The files are written first, then the state is saved, and only a
// saved state makes the files final.
Result<void> persist_sensevoice_result(RecognitionHost const& host,
                                       uuid::Uuid const& task_id,
                                       uuid::Uuid const& video_id,
                                       std::string const& library_root,
                                       LocalResult const& outcome)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    if (auto valid = validate_transcription_commit_state(state, library_root, task_id, video_id); !valid)
    {
        return valid;
    }
    // A stop may be noted in the registries before the task's stored state shows it, so both are
    // checked.
    if (state::download_stop_requested(*host.backend.registries, task_id))
    {
        return make_error(ErrorKind::Cancelled, std::string(CancelledText));
    }
    // Copied before the first change; it is what a failed save is rolled back to.
    state::AppState const backup = state;
    auto const [txt, srt_path] = unshared_transcript_paths(state, video_id, outcome.txt_path, outcome.srt_path);
    auto bundle = srt::begin_transcript_bundle_transaction(txt, srt_path, outcome.result.transcript_text, outcome.document);
    if (!bundle)
    {
        return bundle.error();
    }
    auto* video = find_video(state, video_id);
    if (video == nullptr)
    {
        return make_error(ErrorKind::NotFound, "没有找到要保存文稿的视频记录");
    }
    auto* task = state::find_task(state, task_id);
    if (task == nullptr)
    {
        return make_error(ErrorKind::NotFound, "没有找到要完成的转写任务");
    }
    if (task->state_raw == ts::Paused || task->state_raw == ts::Cancelled)
    {
        return make_error(ErrorKind::Cancelled, std::string(CancelledText));
    }
    std::string const txt_text = path_utf8_text(txt);
    std::string const srt_text = path_utf8_text(srt_path);
    std::string const& transcript = outcome.result.transcript_text;
    video->transcript_text = transcript;
    video->transcript_path = txt_text;
    video->transcription_status = "completed";
    video->transcript_source = "speech";
    repository::relink::set_video_extra_field(*video, hidden_keys::TranscriptTextPath, txt_text);
    video->custom_field_values[hidden_keys::TranscriptSource] = "speech";
    video->custom_field_values[hidden_keys::TranscriptStorageSchema] = "markdownTripleV2";
    video->custom_field_values[hidden_keys::SensevoiceSrtPath] = srt_text;
    // Left in place, it would keep the rich text of an earlier transcript next to the new one. The
    // same goes for the task below.
    video->custom_field_values.erase(hidden_keys::TranscriptRichHtml);
    for (auto const& [key, value] : outcome.metadata)
    {
        video->custom_field_values[key] = value;
    }
    task->state_raw = std::string(ts::Completed);
    task->progress = 1.0;
    task->message = std::string(LocalCompletionText);
    task->transcript_text = transcript;
    task->completed_at = state::now_text(*host.clock);
    // A task that failed before and now succeeds must not keep its old failure time.
    task->failed_at = std::nullopt;
    task->custom_field_values[hidden_keys::TranscriptTextPath] = txt_text;
    task->custom_field_values[hidden_keys::TranscriptSource] = "speech";
    task->custom_field_values[hidden_keys::TranscriptStorageSchema] = "markdownTripleV2";
    task->custom_field_values[hidden_keys::SensevoiceSrtPath] = srt_text;
    task->custom_field_values.erase(hidden_keys::TranscriptRichHtml);
    for (auto const& [key, value] : outcome.metadata)
    {
        task->custom_field_values[key] = value;
    }
    state.settings.transcription_status = std::string(LocalCompletionText);
    state.status_text = std::string(LocalCompletionText);
    // Comes after the task's fields are set and before the save, so the log entry describes the
    // finished task and is saved with it.
    state::push_task_runtime_log(state.runtime_logs, *task, *host.clock);
    auto saved = host.store->save_library_and_state(state);
    if (saved)
    {
        bundle->commit();
        return {};
    }
    return rolled_back_commit_error(host, saved.error(), [&] { return bundle->rollback(); }, backup,
                                    "SenseVoice 结果提交失败，已执行回滚：");
}

// Undoes the files first and then saves the backup over the changed state. Both steps are tried
// even if the first one fails, and each failure is added behind the save error: "A" from the save
// and "B" from the rollback give the prefix followed by "A；B". The returned kind is Io whatever
// kind the save error had.
Error rolled_back_commit_error(RecognitionHost const& host,
                               Error const& save_error,
                               std::function<Result<void>()> const& rollback,
                               state::AppState const& backup,
                               std::string_view prefix)
{
    std::vector<std::string> parts{save_error.message};
    if (auto rolled = rollback(); !rolled)
    {
        parts.push_back(rolled.error().message);
    }
    state::AppState restore = backup;
    if (auto restored = host.store->save_library_and_state(restore); !restored)
    {
        parts.push_back("恢复原状态失败：" + restored.error().message);
    }
    return make_error(ErrorKind::Io, std::string(prefix) + join(parts, "；"));
}

} // namespace transcription
