#pragma once

// The local speech model: its three files and their proof, speech recognition of a 16 kHz WAV file
// with voice activity detection, and the download and installation of the model.
//
// - Model files: the downloaded copy ({user-data root}/models/SenseVoiceSmall) is tried before the
//   copy shipped in the application's resources ({resource folder}/Models/SenseVoiceSmall); the first
//   whose three files have their exact size and SHA-256 digest is used. A process-wide trust map
//   remembers files already proven by path, size and modification time, so a check of unchanged
//   files reads no content.
// - Recognition (`transcribe_sensevoice_wav`): the sherpa-onnx C interface, Silero VAD windows of 512
//   samples, one offline stream per speech segment, progress by the fraction of samples consumed.
//   The segments are recognised in order on a second thread while the VAD reads on; the VAD may
//   start on the windows of the file while ffmpeg still writes it (`EarlyDetection`).
// - Download (`SenseVoiceModelRuntime`, one per application): one job at a time on its own thread,
//   each file streamed with its size and digest checked on the fly, two members unpacked from the
//   release archive, the prepared folder swapped in by renames keeping the old one until it succeeded.
//
// Threading: every function may run on any thread. The trust map's lock and the runtime's snapshot
// lock are leaves, never held together and never held while a file is read or an event is emitted.
// Errors: complete Chinese sentences (listed with each function); no failure changes a model file
// outside the job's staging folder.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/breakable_mutex.hpp"
#include "base/result.hpp"
#include "runtime/service_endpoints.hpp"
#include "transcription/sherpa_onnx.hpp"

namespace sensevoice
{

inline constexpr std::string_view SourceDownloaded = "本机下载";
inline constexpr std::string_view SourceBundled = "App 内置";
inline constexpr std::string_view NotInstalledText =
    "尚未安装 SenseVoiceSmall 本地模型，请在个人中心或偏好设置中下载。";
inline constexpr std::string_view CancelledText = "语音识别已取消";
inline constexpr std::string_view ProgressEvent = "movuna-sensevoice-model-progress";
inline constexpr std::string_view DownloadThreadName = "movuna-sensevoice-model-download";
inline constexpr std::string_view DownloadCancelledText = "SenseVoiceSmall 模型下载已取消";
inline constexpr std::string_view DownloadRunningText = "SenseVoiceSmall 模型正在下载";
inline constexpr std::string_view ReadyText = "SenseVoiceSmall 模型已就绪";
inline constexpr std::string_view InstalledText = "SenseVoiceSmall 模型已就绪（本地离线）";
inline constexpr std::string_view UserAgent = "Movuna/sherpa-onnx 1.13.4";

// ---- data ----

struct SenseVoiceSegment
{
    double start = 0.0;
    double end = 0.0;
    std::string text; // trimmed, never empty
    std::vector<std::string> tokens;
    std::optional<std::vector<float>> timestamps;
    std::optional<std::vector<float>> durations;
};

// {"start","end","text","tokens","timestamps","durations"}, compact; absent lists and non-finite
// numbers as null.
[[nodiscard]] std::string segment_json(SenseVoiceSegment const& segment);

struct SenseVoiceTranscriptionResult
{
    std::string transcript_text; // segment texts joined with "\n"
    std::vector<SenseVoiceSegment> segments;
    std::string model_source;
    double media_duration_seconds = 0.0;
    double elapsed_seconds = 0.0;
    double realtime_multiple = 0.0;
    std::uint64_t peak_memory_bytes = 0;
};

struct SenseVoiceModelFiles
{
    std::filesystem::path model_path;
    std::filesystem::path tokens_path;
    std::filesystem::path vad_path;
    std::string source_label;
};

struct SenseVoiceModelStatus
{
    bool is_ready = false;
    std::string source;
    std::string directory_path;
    std::uint64_t model_size_bytes = 0;
    bool download_in_progress = false;
    double download_fraction = 0.0;
    std::string status_text;
};

// The JSON object of the IPC answers and the progress event, keys in the order above (camelCase).
[[nodiscard]] std::string status_json(SenseVoiceModelStatus const& status);

// Where the model lives and what it must be. Tests pass their own manifest (a tiny model's sizes and
// digests) and folders.
struct ModelLocations
{
    std::function<Result<std::filesystem::path>()> user_data_root; // required
    std::optional<std::filesystem::path> resource_folder;          // none: no shipped copy
    service_endpoints::SpeechModelManifest manifest = service_endpoints::SenseVoiceSmallManifest;
};

// ---- model files and verification ----

[[nodiscard]] Result<std::filesystem::path> downloaded_model_directory(ModelLocations const& locations);
// Downloaded copy first, then the shipped one; "SenseVoiceSmall 完整性校验失败：{problems}。请删除损坏目录后
// 重新下载。" or NotInstalledText.
[[nodiscard]] Result<SenseVoiceModelFiles> resolve_sensevoice_model_files(ModelLocations const& locations);
// nullopt: none of the three files exists.
[[nodiscard]] Result<std::optional<SenseVoiceModelFiles>>
verified_model_files(std::filesystem::path const& folder,
                     std::string_view source_label,
                     service_endpoints::SpeechModelManifest const& manifest);
[[nodiscard]] Result<void> validate_cached_file(std::filesystem::path const& path,
                                                std::uint64_t expected_size,
                                                std::string_view expected_digest,
                                                std::string_view label);
[[nodiscard]] Result<void> validate_file(std::filesystem::path const& path,
                                         std::uint64_t expected_size,
                                         std::string_view expected_digest,
                                         std::string_view label);

struct FileFingerprint
{
    std::uint64_t size = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(FileFingerprint const&) const = default;
};
[[nodiscard]] Result<FileFingerprint> trusted_file_fingerprint(std::filesystem::path const& path);
[[nodiscard]] Result<std::string> sha256_file(std::filesystem::path const& path);
// Bytes read for digests by this process so far (what the trust map saves shows here).
[[nodiscard]] std::uint64_t hashed_bytes_total() noexcept;

// ---- recognition ----

// The resident memory of this process in bytes (/proc/self/statm), 0 when it cannot be read.
[[nodiscard]] std::uint64_t current_resident_memory_bytes();

// The recogniser's ONNX Runtime threads: the processors the calling thread may run on (its
// affinity, not the machine's count), 1 to 4.
[[nodiscard]] std::int32_t recognizer_threads() noexcept;

// Recognises `wav_path` (16 kHz mono). `stop` true ends with "语音识别已取消"; `progress` gets the
// fraction of samples done (0 first, 1 last). Other failures: "无法读取 FFmpeg 生成的 WAV 文件",
// "WAV 采样率必须是 16000 Hz，实际为 {rate} Hz", "FFmpeg 生成的 WAV 没有音频数据",
// "SenseVoiceSmall 模型初始化失败", "Silero VAD 初始化失败", "Silero VAD 返回了无效语音段",
// "SenseVoice 识别引擎返回了无效结果", "SenseVoice 识别过程内存不足", "Silero VAD 未检测到有效语音".
[[nodiscard]] Result<SenseVoiceTranscriptionResult>
transcribe_sensevoice_wav(sherpa_onnx::Library const& library,
                          std::filesystem::path const& wav_path,
                          SenseVoiceModelFiles const& files,
                          std::function<bool()> const& stop,
                          std::function<void(double)> const& progress);

// The recogniser and the Silero VAD for one recognition, made before the audio is there: making them
// reads the models (the VAD's session alone takes about a tenth of a second), so the caller may make
// them while the audio is extracted. Used by one recognition at a time.
struct SpeechModels
{
    explicit SpeechModels(sherpa_onnx::Api const& library_api) : api(library_api) {}
    SpeechModels(SpeechModels const&) = delete;
    SpeechModels& operator=(SpeechModels const&) = delete;
    ~SpeechModels();

    sherpa_onnx::Api const& api;
    sherpa_onnx::SherpaOnnxOfflineRecognizer const* recognizer = nullptr;
    sherpa_onnx::SherpaOnnxVoiceActivityDetector const* vad = nullptr;
    std::string vad_model; // the detector's file, to make it anew
};
// Fails with "SenseVoiceSmall 模型初始化失败" or "Silero VAD 初始化失败".
[[nodiscard]] Result<std::unique_ptr<SpeechModels>> make_speech_models(sherpa_onnx::Library const& library,
                                                                       SenseVoiceModelFiles const& files);

// The detector's windows of a WAV file that ffmpeg is still writing: the detector is the slow part
// of a recognition (one model run per 512 samples) and ffmpeg writes the audio far faster than the
// detector reads it, so reading the windows as they reach the file hides the extraction behind it.
// Only a plain 16 kHz mono 16-bit PCM file is read early (its samples are exactly those
// SherpaOnnxReadWave makes of them); any other file is left to the recognition, which then feeds
// every window itself. The recognition (`transcribe_sensevoice_wav` below) takes over where this
// stopped, after checking that the windows fed are those of the finished file.
//
// Threading: `run` on one thread (not the recognition's), once; `end` from any thread; the rest
// after `end` returned, on the recognition's thread.
class EarlyDetection
{
  public:
    // `stop` is asked before every window; true ends the early feeding (the run then ends as stopped).
    EarlyDetection(std::filesystem::path wav_path, std::function<bool()> stop);
    EarlyDetection(EarlyDetection const&) = delete;
    EarlyDetection& operator=(EarlyDetection const&) = delete;
    ~EarlyDetection();

    // Feeds `models.vad` every full window ffmpeg has written so far, waiting for more, until `end`
    // is called, the stop check is true, the file is not one to read early or the detector has
    // finished 16 segments (they wait in memory for the recognition). Returns at once when `end`
    // came first.
    void run(SpeechModels& models);
    // Makes `run` return after its current window and waits for it; later calls of `run` return at
    // once.
    void end();

    // After `end`: the number of samples fed so far.
    [[nodiscard]] std::size_t fed_samples() const noexcept { return fed_samples_; }
    // After `end`: takes over the detector's state for `samples` (the finished file's): the number of
    // samples already fed, whose segments `take_segments` hands over. When the fed samples are not
    // the file's first ones (the file changed under the detector), the detector is made anew and 0
    // is returned. Fails with "Silero VAD 初始化失败" when it cannot be made anew, and with
    // "Silero VAD 返回了无效语音段" when the detector reported a segment early and gave none.
    [[nodiscard]] Result<std::size_t> take_over(float const* samples, std::size_t count);
    // The segments the detector finished during the early feeding, in order; the caller destroys them.
    [[nodiscard]] std::vector<sherpa_onnx::SherpaOnnxSpeechSegment const*> take_segments();
    // When the first window was fed (the recognition clock starts there); none when nothing was fed.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> first_window() const noexcept
    {
        return first_window_;
    }

  private:
    [[nodiscard]] bool ending();
    void feed(SpeechModels& models);

    std::filesystem::path const wav_path_;
    std::function<bool()> const stop_;
    std::mutex mutex_; // guards the two flags below
    std::condition_variable changed_;
    bool ending_ = false;
    bool running_ = false;
    // Below: written by `run` only, read once `end` returned.
    SpeechModels* models_ = nullptr;
    sherpa_onnx::Api const* api_ = nullptr;
    // What was fed, kept as a digest of the samples' bits: a long file's samples would be held
    // twice otherwise, once here and once read back whole.
    std::size_t fed_samples_ = 0;
    std::uint64_t fed_digest_ = 0;
    std::vector<sherpa_onnx::SherpaOnnxSpeechSegment const*> segments_;
    std::optional<std::chrono::steady_clock::time_point> first_window_;
    bool invalid_segment_ = false; // the detector reported a segment and gave none
};

// As above, with models made by the caller: `models` is asked once the WAV passed its checks, so a
// WAV's failure still comes before a model's; `source_label` is the result's model source. With
// `early`, its feeding is ended once the models are there and the recognition goes on from the
// window it reached (every window, segment and progress report the same as without it).
[[nodiscard]] Result<SenseVoiceTranscriptionResult>
transcribe_sensevoice_wav(sherpa_onnx::Library const& library,
                          std::filesystem::path const& wav_path,
                          std::string const& source_label,
                          std::function<Result<SpeechModels const*>()> const& models,
                          std::function<bool()> const& stop,
                          std::function<void(double)> const& progress,
                          EarlyDetection* early = nullptr);

// ---- download and installation ----

struct ModelDownloadSnapshot
{
    std::string status_text;
    double fraction = 0.0;
    bool in_progress = false;
};

class SenseVoiceModelRuntime
{
  public:
    SenseVoiceModelRuntime() = default;
    SenseVoiceModelRuntime(SenseVoiceModelRuntime const&) = delete;
    SenseVoiceModelRuntime& operator=(SenseVoiceModelRuntime const&) = delete;

    // Initial values when the lock is broken.
    [[nodiscard]] ModelDownloadSnapshot snapshot() const;
    void progress(std::string text, double fraction);
    // Also clears cancel_requested, in every case.
    void finish(std::string text, double fraction);
    // Claims the runtime for a new job: "SenseVoice 模型下载状态锁已损坏", DownloadRunningText.
    [[nodiscard]] Result<void> claim();
    // `finish` only while no job runs; false when one does (or the lock is broken).
    [[nodiscard]] bool finish_if_idle(std::string text, double fraction);
    // Breaks the snapshot lock, as a holder that failed would (tests of the fallbacks).
    void mark_broken()
    {
        if (auto guard = mutex_.lock())
        {
            guard->mark_broken();
        }
    }

    std::atomic<bool> cancel_requested{false}; // release on store, acquire on load

  private:
    mutable breakable_mutex::Mutex mutex_{"SenseVoice 模型下载状态锁已损坏"};
    ModelDownloadSnapshot snapshot_; // guarded by mutex_
};

[[nodiscard]] Result<SenseVoiceModelStatus> sensevoice_model_status(ModelLocations const& locations,
                                                                    SenseVoiceModelRuntime const& runtime);

// What a model job needs from the application.
struct ModelDownloadHost
{
    ModelLocations locations;
    std::string origin{service_endpoints::SpeechModelOrigin}; // the release-asset server
    // Sends the status event to every window; unset: none.
    std::function<void(std::string_view event, std::string const& payload)> emit;
    // Starts the job's thread; false when none could be started. Unset: a detached std::thread.
    std::function<bool(std::string name, std::function<void()> body)> spawn;
    // The application is exiting: the job stops like a cancel. Unset: never.
    std::function<bool()> exiting;
    std::chrono::seconds request_timeout{7200};
};

void emit_model_status(ModelDownloadHost const& host, SenseVoiceModelRuntime const& runtime);
// Starts a job unless (without force) a verified model is present. Fails with the lock sentence,
// DownloadRunningText, or the system's text when the thread cannot start.
[[nodiscard]] Result<void> start_sensevoice_model_download_job_inner(ModelDownloadHost const& host,
                                                                     SenseVoiceModelRuntime& runtime,
                                                                     bool force);
void cancel_sensevoice_model_download_job(SenseVoiceModelRuntime& runtime);
// The whole job (run by the job's thread; exposed for tests).
[[nodiscard]] Result<void> download_and_install_model(ModelDownloadHost const& host, SenseVoiceModelRuntime& runtime);
void run_model_download_thread(ModelDownloadHost const& host, SenseVoiceModelRuntime& runtime);
[[nodiscard]] Result<void> install_prepared_model(std::filesystem::path const& prepared,
                                                  std::filesystem::path const& target);

} // namespace sensevoice
