/*
 * Proves the SenseVoice model files by size and SHA-256, reports their state, and turns a 16 kHz
 * mono WAV into timed text with sherpa-onnx. A transcription reads the WAV, obtains the models,
 * feeds the Silero detector window by window and passes each finished speech segment to a
 * recogniser that normally runs on its own thread. An early detection may already have fed the
 * first windows while the WAV was still being written; it must be ended and taken over before the
 * detector is used again. Both feeds use the same window size and sample conversion, so the main
 * loop can resume exactly where the early one stopped. The download snapshot at the end is
 * separate state behind its own mutex, which the status query reads.
 */
#include "transcription/sensevoice.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/thread_name.hpp"
#include "base/url.hpp"
#include "state/error_text.hpp"

namespace sensevoice
{

namespace
{

namespace fs = std::filesystem;
using service_endpoints::ModelFileRow;
using service_endpoints::SpeechModelManifest;

constexpr std::size_t DigestChunk = 1024 * 1024;
constexpr std::int32_t SampleRate = 16000;
// Samples per detector call, 512 / 16000 = 32 ms. The detector's configuration, the early feed and
// the main loop all use it, so the offset at which one feed stops is a window boundary for the
// other.
constexpr std::int32_t VadWindow = 512;
// The segments the detector may finish before the recognition begins (at most 30 s of samples each).
constexpr std::size_t EarlySegmentLimit = 16;

std::string shown(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

std::string errno_text(int code)
{
    return state::display_error(std::error_code(code, std::system_category()));
}

// TRUSTED_MODEL_FINGERPRINTS: file path (as given) -> the fingerprint it had when its digest last
// matched. Process-wide, because every recognition and status query of the process checks the same
// files and one proof should serve them all; guarded by its own breakable mutex, never held while a
// file is read.
struct TrustMap
{
    breakable_mutex::Mutex mutex{"SenseVoice 模型完整性缓存锁已损坏"};
    std::map<std::string, FileFingerprint, std::less<>> entries;
};

TrustMap& trust_map()
{
    static TrustMap map;
    return map;
}

// Process-wide count of bytes read for digests. It grows only when a file is really hashed, so an
// unchanged total after a check shows that the remembered fingerprint answered it.
std::atomic<std::uint64_t>& hashed_bytes()
{
    static std::atomic<std::uint64_t> total{0};
    return total;
}

// Chooses the name used in error sentences by comparing file names with the manifest; a row that
// is neither the model nor the tokens is reported as the VAD.
std::string cached_label(ModelFileRow const& row, SpeechModelManifest const& manifest)
{
    if (row.name == manifest.model.name)
    {
        return "SenseVoiceSmall 模型";
    }
    if (row.name == manifest.tokens.name)
    {
        return "SenseVoiceSmall 词表";
    }
    return "Silero VAD";
}

// Follows links on purpose: a link to an existing file counts as present here and is then refused
// by the `lstat` check in `trusted_file_fingerprint`, so the user reads the precise reason. A
// dangling link counts as absent.
bool exists_following_links(fs::path const& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

std::uint64_t regular_size_or_zero(fs::path const& path)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        return 0;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

// Strips whitespace at both ends only; text made of nothing but whitespace becomes "", which
// `recognize_segment` treats as no speech.
std::string trim_ascii(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
    {
        return {};
    }
    auto const last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

// ---- data ----

std::string segment_json(SenseVoiceSegment const& segment)
{
    // JSON has no NaN or infinity, so such a value is written as null.
    auto number = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(); };
    // Keeps two cases apart: an absent list becomes null, a list that is present but empty becomes
    // [].
    auto list = [&](std::optional<std::vector<float>> const& values)
    {
        if (!values)
        {
            return nlohmann::ordered_json();
        }
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (float v : *values)
        {
            out.push_back(number(static_cast<double>(v)));
        }
        return out;
    };
    nlohmann::ordered_json object;
    object["start"] = number(segment.start);
    object["end"] = number(segment.end);
    object["text"] = segment.text;
    object["tokens"] = segment.tokens;
    object["timestamps"] = list(segment.timestamps);
    object["durations"] = list(segment.durations);
    // The `replace` handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
    // on a token that holds only part of a character.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string status_json(SenseVoiceModelStatus const& status)
{
    nlohmann::ordered_json object;
    object["isReady"] = status.is_ready;
    object["source"] = status.source;
    object["directoryPath"] = status.directory_path;
    object["modelSizeBytes"] = status.model_size_bytes;
    object["downloadInProgress"] = status.download_in_progress;
    object["downloadFraction"] = std::isfinite(status.download_fraction) ? status.download_fraction : 0.0;
    object["statusText"] = status.status_text;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- model files and verification ----

Result<fs::path> downloaded_model_directory(ModelLocations const& locations)
{
    auto root = locations.user_data_root();
    if (!root)
    {
        return root.error();
    }
    return root.value() / "models" / "SenseVoiceSmall";
}

// Uses `lstat`, so a symbolic link is refused instead of being judged by its target. Size and
// modification time to the nanosecond stand for the content: equal fingerprints let a caller skip
// the digest.
Result<FileFingerprint> trusted_file_fingerprint(fs::path const& path)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0)
    {
        return make_error(ErrorKind::Io, "无法读取 " + shown(path) + " 的文件信息：" + errno_text(errno));
    }
    if (!S_ISREG(info.st_mode))
    {
        return make_error(ErrorKind::Invalid, shown(path) + " 不是普通文件");
    }
    return FileFingerprint{static_cast<std::uint64_t>(info.st_size),
                           static_cast<std::int64_t>(info.st_mtim.tv_sec),
                           static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

// Reads the file in chunks of `DigestChunk`, so memory use doesn't grow with the model's size, and
// returns the digest as lower-case hex. Callers compare it as text, so the expected digest must be
// lower case too.
Result<std::string> sha256_file(fs::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return make_error(ErrorKind::Io, "无法读取 " + shown(path) + "：" + errno_text(errno));
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(DigestChunk);
    while (true)
    {
        ssize_t const n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0)
        {
            // A signal interrupted the read before it delivered anything; the same read is tried
            // again.
            if (errno == EINTR)
            {
                continue;
            }
            // Kept before `close`, which may overwrite `errno`.
            int const code = errno;
            ::close(fd);
            return make_error(ErrorKind::Io, "无法校验 " + shown(path) + "：" + errno_text(code));
        }
        if (n == 0)
        {
            break;
        }
        hashed_bytes().fetch_add(static_cast<std::uint64_t>(n));
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i)
    {
        // High half first, so byte 0xA7 becomes "a7".
        out.push_back(Hex[digest[i] >> 4]);
        out.push_back(Hex[digest[i] & 0xF]);
    }
    return out;
}

std::uint64_t hashed_bytes_total() noexcept
{
    return hashed_bytes().load();
}

// Takes the fingerprint, compares the size, looks for a remembered proof and hashes only when
// there is none. The fingerprint is taken again after hashing, and only a digest match on an
// unchanged file is remembered. Any later change of size or modification time makes the entry miss
// and forces a new digest.
Result<void> validate_cached_file(fs::path const& path,
                                  std::uint64_t expected_size,
                                  std::string_view expected_digest,
                                  std::string_view label)
{
    auto first = trusted_file_fingerprint(path);
    if (!first)
    {
        return first.error();
    }
    // Done before hashing because it costs nothing: a truncated file is refused without being
    // read.
    if (first->size != expected_size)
    {
        return make_error(ErrorKind::Invalid,
                          std::string(label) + "大小不正确：预期 " + std::to_string(expected_size) + " 字节，实际 " +
                              std::to_string(first->size) + " 字节");
    }
    auto& trust = trust_map();
    std::string const key = path.native();
    {
        // This lock ends with the block, before the digest starts. Two threads may therefore hash
        // the same file at the same time; that costs time, but both come to the same entry.
        auto lock = trust.mutex.lock();
        if (!lock)
        {
            return lock.error();
        }
        auto const found = trust.entries.find(key);
        if (found != trust.entries.end() && found->second == *first)
        {
            return {};
        }
    }
    auto digest = sha256_file(path);
    if (!digest)
    {
        return digest.error();
    }
    // Detects a file replaced or written to while it was being read; the digest would then
    // describe neither the old nor the new content.
    auto second = trusted_file_fingerprint(path);
    if (!second)
    {
        return second.error();
    }
    auto lock = trust.mutex.lock();
    if (!lock)
    {
        return lock.error();
    }
    if (!(*second == *first))
    {
        // Also drops a proof that another thread may have stored for this path in the meantime, so
        // the next check hashes again.
        trust.entries.erase(key);
        return make_error(ErrorKind::Invalid, std::string(label) + "在完整性校验期间发生变化，请重试");
    }
    if (digest.value() == expected_digest)
    {
        // `first` equals `second` here, so the stored fingerprint describes the file both before
        // and after the read that proved it.
        trust.entries[key] = *first;
        return {};
    }
    trust.entries.erase(key);
    return make_error(ErrorKind::Invalid, std::string(label) + " SHA-256 校验值不匹配");
}

// The check without memory: it hashes the file on each call and neither reads nor fills the trust
// map. A missing file, a link and a wrong size all give the same size error.
Result<void> validate_file(fs::path const& path,
                           std::uint64_t expected_size,
                           std::string_view expected_digest,
                           std::string_view label)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != expected_size)
    {
        return make_error(ErrorKind::Invalid, std::string(label) + "大小不正确");
    }
    auto digest = sha256_file(path);
    if (!digest)
    {
        return digest.error();
    }
    if (digest.value() != expected_digest)
    {
        return make_error(ErrorKind::Invalid, std::string(label) + "校验值不匹配");
    }
    return {};
}

// Three outcomes: an empty optional when none of the three files is there, an error when some are
// missing or one fails its check, and the paths when all of them match. The caller relies on the
// difference between "not installed" and "damaged".
Result<std::optional<SenseVoiceModelFiles>>
verified_model_files(fs::path const& folder, std::string_view source_label, SpeechModelManifest const& manifest)
{
    SenseVoiceModelFiles files{folder / std::string(manifest.model.name),
                               folder / std::string(manifest.tokens.name),
                               folder / std::string(manifest.vad.name),
                               std::string(source_label)};
    int const present = static_cast<int>(exists_following_links(files.model_path)) +
                        static_cast<int>(exists_following_links(files.tokens_path)) +
                        static_cast<int>(exists_following_links(files.vad_path));
    if (present == 0)
    {
        return std::optional<SenseVoiceModelFiles>{};
    }
    if (present < 3)
    {
        return make_error(ErrorKind::NotFound, shown(folder) + " 缺少模型、词表或 VAD 文件");
    }
    // Pairs each path with its own manifest row; the first failing file ends the check, so the
    // files after it are not hashed.
    std::pair<fs::path const*, ModelFileRow const*> const checks[] = {
        {&files.model_path, &manifest.model}, {&files.tokens_path, &manifest.tokens}, {&files.vad_path, &manifest.vad}};
    for (auto const& [path, row] : checks)
    {
        if (auto valid = validate_cached_file(*path, row->size, row->sha256, cached_label(*row, manifest)); !valid)
        {
            return valid.error();
        }
    }
    return std::optional<SenseVoiceModelFiles>(std::move(files));
}

// Returns the first copy that verifies, the downloaded one before the bundled one. A damaged
// download is therefore no error while the bundled copy is intact; its problem is reported only
// when no copy can be used.
Result<SenseVoiceModelFiles> resolve_sensevoice_model_files(ModelLocations const& locations)
{
    auto downloaded = downloaded_model_directory(locations);
    if (!downloaded)
    {
        return downloaded.error();
    }
    std::vector<std::string> problems;
    // The order is the preference: the loop below returns at the first verified folder.
    std::vector<std::pair<fs::path, std::string_view>> copies = {{downloaded.value(), SourceDownloaded}};
    if (locations.resource_folder)
    {
        copies.emplace_back(*locations.resource_folder / "Models" / "SenseVoiceSmall", SourceBundled);
    }
    for (auto const& [folder, label] : copies)
    {
        auto files = verified_model_files(folder, label, locations.manifest);
        if (!files)
        {
            // Remembered rather than returned, because the next copy may still verify.
            problems.push_back(files.error().message);
        }
        else if (files.value())
        {
            return std::move(*files.value());
        }
    }
    if (!problems.empty())
    {
        std::string joined;
        for (std::size_t i = 0; i < problems.size(); ++i)
        {
            joined += (i > 0 ? "；" : "") + problems[i];
        }
        // `sensevoice_model_status` searches this sentence for "完整性校验失败" to tell damaged files
        // from missing ones, so those words must stay the same in both places.
        return make_error(ErrorKind::Invalid,
                          "SenseVoiceSmall 完整性校验失败：" + joined + "。请删除损坏目录后重新下载。");
    }
    return make_error(ErrorKind::NotFound, std::string(NotInstalledText));
}

// Missing or damaged files are a normal answer with `is_ready` false; only an unresolvable data
// root is an error. The call may take long, since resolving the files hashes those without a
// remembered proof.
Result<SenseVoiceModelStatus> sensevoice_model_status(ModelLocations const& locations,
                                                      SenseVoiceModelRuntime const& runtime)
{
    auto downloaded = downloaded_model_directory(locations);
    if (!downloaded)
    {
        return downloaded.error();
    }
    auto files = resolve_sensevoice_model_files(locations);
    // Taken after the files were checked, which may have meant hashing them, so the progress shown
    // is current rather than from before that wait.
    ModelDownloadSnapshot const snapshot = runtime.snapshot();
    SenseVoiceModelStatus status;
    status.download_in_progress = snapshot.in_progress;
    status.download_fraction = snapshot.fraction;
    if (files)
    {
        status.is_ready = true;
        status.source = files->source_label;
        status.directory_path = shown(files->model_path.parent_path());
        std::uint64_t total = 0;
        for (auto const* path : {&files->model_path, &files->tokens_path, &files->vad_path})
        {
            std::uint64_t const size = regular_size_or_zero(*path);
            // Stops at the largest value instead of wrapping round to a small total.
            total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
        }
        status.model_size_bytes = total;
        // A text left by the download state comes before the general sentence, in both the ready
        // and the not-ready case.
        status.status_text = !snapshot.status_text.empty() ? snapshot.status_text
                                                           : "SenseVoiceSmall 三个模型文件已通过 SHA-256 完整性校验";
        return status;
    }
    std::string const& sentence = files.error().message;
    // The only sign of damage is the wording built in `resolve_sensevoice_model_files`; any other
    // error, an incomplete folder aside, is shown as not downloaded.
    status.source = sentence.find("完整性校验失败") != std::string::npos ? "完整性校验失败" : "未下载";
    status.directory_path = shown(downloaded.value());
    status.status_text = !snapshot.status_text.empty() ? snapshot.status_text : sentence;
    return status;
}

// ---- recognition ----

std::uint64_t current_resident_memory_bytes()
{
    // The first two numbers of statm are the total and the resident size, both in pages. With
    // 4096-byte pages, 25000 resident pages give 102400000 bytes; an unreadable file gives 0,
    // which leaves the callers' maximum unchanged.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size_pages = 0;
    std::uint64_t resident_pages = 0;
    if (!(statm >> size_pages >> resident_pages))
    {
        return 0;
    }
    long const page = ::sysconf(_SC_PAGESIZE);
    return resident_pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

// Between 1 and 4 threads: 2 allowed processors give 2, 16 give 4.
std::int32_t recognizer_threads() noexcept
{
    // The processors this thread may run on, not the machine's: a process started under taskset or
    // in a container limited to a few cores would otherwise start more busy threads than it has
    // cores, and the recogniser's and the VAD's threads would take turns on them.
    unsigned processors = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
    {
        processors = static_cast<unsigned>(CPU_COUNT(&set));
    }
    // The affinity call fails when the machine has more processors than `cpu_set_t` can name.
    // `hardware_concurrency` may itself answer 0, which the clamp below turns into 1.
    if (processors == 0)
    {
        processors = std::thread::hardware_concurrency();
    }
    return static_cast<std::int32_t>(std::clamp(processors, 1U, 4U));
}

namespace
{

using sherpa_onnx::Api;

// What one transcription works with. It must outlive the `SegmentRecognizer` that refers to it, so
// the recognition thread is joined before this goes away.
struct Engine
{
    Api const& api;
    sherpa_onnx::SherpaOnnxOfflineRecognizer const* recognizer = nullptr;
    sherpa_onnx::SherpaOnnxVoiceActivityDetector const* vad = nullptr;
    sherpa_onnx::SherpaOnnxWave const* wave = nullptr; // owned; the recogniser and the VAD are not

    ~Engine()
    {
        if (wave != nullptr)
        {
            api.free_wave(wave);
        }
    }
};

// All or nothing: one item that isn't a number drops the entire list, because skipping it would
// shift the later times against their tokens.
std::optional<std::vector<float>> float_list(nlohmann::json const& value)
{
    if (!value.is_array())
    {
        return std::nullopt;
    }
    std::vector<float> out;
    for (auto const& item : value)
    {
        if (!item.is_number())
        {
            return std::nullopt;
        }
        out.push_back(item.get<float>());
    }
    return out;
}

// Carries the API table because the library's own function must free a segment. `unique_ptr`
// doesn't call it for a null pointer, so an empty `Segment` is allowed.
struct SegmentDeleter
{
    Api const* api;
    void operator()(sherpa_onnx::SherpaOnnxSpeechSegment const* segment) const noexcept
    {
        api->destroy_speech_segment(segment);
    }
};
using Segment = std::unique_ptr<sherpa_onnx::SherpaOnnxSpeechSegment const, SegmentDeleter>;

// The Silero detector with its fixed settings and a buffer of 120 seconds; null when it cannot be made.
sherpa_onnx::SherpaOnnxVoiceActivityDetector const* make_detector(Api const& api, std::string const& vad_model)
{
    // The configuration only points at `vad_model`'s characters, so the string must live through
    // the create call.
    sherpa_onnx::SherpaOnnxVadModelConfig vad_config{};
    vad_config.silero_vad.model = vad_model.c_str();
    vad_config.silero_vad.threshold = 0.5F;
    vad_config.silero_vad.min_silence_duration = 0.45F;
    vad_config.silero_vad.min_speech_duration = 0.25F;
    vad_config.silero_vad.window_size = VadWindow;
    vad_config.silero_vad.max_speech_duration = 30.0F;
    vad_config.sample_rate = SampleRate;
    vad_config.num_threads = 1;
    vad_config.provider = "cpu";
    vad_config.debug = 0;
    return api.create_voice_activity_detector(&vad_config, 120.0F);
}

enum class HeaderScan : std::uint8_t
{
    Incomplete, // more bytes are needed
    Unsupported,
    Ready,
};

// Reads `width` bytes, at most 4, lowest first, so the bytes 80 3E give 0x3E80 = 16000. The cast
// to `unsigned char` keeps a byte of 0x80 or more from being sign-extended over the higher bits.
std::uint32_t little_endian(char const* bytes, std::size_t width)
{
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;)
    {
        value = (value << 8U) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

// A running digest of float samples' bits, to tell whether two runs of samples are the same: a
// 64-bit multiply-rotate mix of their words, position-dependent.
std::uint64_t mix_samples(std::uint64_t digest, float const* samples, std::size_t count)
{
    // The digest is the whole state, so feeding samples window by window gives the same result as
    // one call over all of them, provided the start value is the same. `EarlyDetection::take_over`
    // depends on this. Bits are mixed rather than float values, so 0.0 and -0.0 count as
    // different.
    for (std::size_t i = 0; i < count; ++i)
    {
        std::uint32_t bits = 0;
        std::memcpy(&bits, samples + i, sizeof bits);
        digest = (digest ^ bits) * 0x9E3779B97F4A7C15ULL;
        digest ^= digest >> 29U;
    }
    return digest;
}

// Where the samples of a WAV file being written start, once its header is there: only a RIFF file
// whose format chunk says PCM, one channel, 16 kHz, 16 bits, before its data chunk. The sizes of
// RIFF and data are not read: ffmpeg writes them last.
HeaderScan scan_wav_header(std::vector<char> const& bytes, std::size_t& data_offset)
{
    constexpr std::size_t LongestHeader = 64 * 1024; // ffmpeg's is under 100 bytes
    // "RIFF", a four-byte size and "WAVE" take 12 bytes; the first chunk follows them.
    if (bytes.size() < 12)
    {
        return HeaderScan::Incomplete;
    }
    if (std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    {
        return HeaderScan::Unsupported;
    }
    bool plain = false;
    // Walks from chunk to chunk. With a plain 16-byte format chunk at 12 the next position is 12 +
    // 8 + 16 = 36; a data chunk there puts the samples at 44. A chunk size that leads past the
    // limit ends the loop as unsupported instead of waiting for bytes that may never come.
    for (std::size_t at = 12; at <= LongestHeader;)
    {
        if (bytes.size() < at + 8)
        {
            return HeaderScan::Incomplete;
        }
        char const* const chunk = bytes.data() + at;
        std::uint32_t const size = little_endian(chunk + 4, 4);
        if (std::memcmp(chunk, "data", 4) == 0)
        {
            data_offset = at + 8;
            // A data chunk that comes before a format chunk leaves `plain` false and is refused,
            // since its samples couldn't be interpreted.
            return plain ? HeaderScan::Ready : HeaderScan::Unsupported;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0)
        {
            if (size < 16)
            {
                return HeaderScan::Unsupported;
            }
            // The format chunk has been announced but its 16 needed bytes are not all written yet.
            if (bytes.size() < at + 8 + 16)
            {
                return HeaderScan::Incomplete;
            }
            // Counted from the chunk's start: format tag at 8, channel count at 10, sample rate at
            // 12 and bits per sample at 22.
            plain = little_endian(chunk + 8, 2) == 1 && little_endian(chunk + 10, 2) == 1 &&
                    little_endian(chunk + 12, 4) == SampleRate && little_endian(chunk + 22, 2) == 16;
            if (!plain)
            {
                return HeaderScan::Unsupported;
            }
        }
        // Chunks are padded to an even length, so a size of 27 advances by 8 + 27 + 1 = 36. The
        // sum is made in `size_t`, where a large 32-bit size doesn't wrap on a 64-bit build.
        at += 8 + std::size_t{size} + (size & 1U);
    }
    return HeaderScan::Unsupported;
}

// One offline stream per VAD segment, decoded; the segment's text with its times ("" for none).
Result<std::optional<SenseVoiceSegment>> recognize_segment(Engine const& engine,
                                                           sherpa_onnx::SherpaOnnxSpeechSegment const& segment)
{
    Api const& api = engine.api;
    auto const* stream = api.create_offline_stream(engine.recognizer);
    api.accept_waveform_offline(stream, SampleRate, segment.samples, segment.n);
    api.decode_offline_stream(engine.recognizer, stream);
    char const* json_text = api.get_offline_stream_result_as_json(stream);
    std::optional<nlohmann::json> parsed;
    if (json_text != nullptr)
    {
        // Exceptions are switched off for parsing; malformed text gives a discarded value, which
        // is checked below once the library's objects are released.
        parsed = nlohmann::json::parse(json_text, nullptr, false);
        api.destroy_offline_stream_result_json(json_text);
    }
    // The result string and the stream are released before the members are read: `value` throws
    // when "text" is not a string, and nothing borrowed from the library may be left behind then.
    api.destroy_offline_stream(stream);
    if (!parsed || parsed->is_discarded() || !parsed->is_object())
    {
        return make_error(ErrorKind::Internal, "SenseVoice 识别引擎返回了无效结果");
    }
    std::string const text = trim_ascii((*parsed).value("text", std::string()));
    if (text.empty())
    {
        return std::optional<SenseVoiceSegment>();
    }
    // A negative start counts as 0. Times are samples divided by the rate: start 48000 with 32000
    // samples becomes 3.0 s to 5.0 s.
    std::int64_t const first = std::max<std::int32_t>(segment.start, 0);
    SenseVoiceSegment out;
    out.start = static_cast<double>(first) / SampleRate;
    out.end = static_cast<double>(first + segment.n) / SampleRate;
    out.text = text;
    if (auto tokens = parsed->find("tokens"); tokens != parsed->end() && tokens->is_array())
    {
        for (auto const& token : *tokens)
        {
            if (token.is_string())
            {
                out.tokens.push_back(token.get<std::string>());
            }
        }
    }
    if (auto times = parsed->find("timestamps"); times != parsed->end())
    {
        out.timestamps = float_list(*times);
    }
    if (auto durations = parsed->find("durations"); durations != parsed->end())
    {
        out.durations = float_list(*durations);
    }
    return std::optional<SenseVoiceSegment>(std::move(out));
}

// Recognises the VAD's segments in their order on a thread of its own while the caller runs the VAD
// on, so the two models' runs overlap instead of taking turns. At most `QueueLimit` segments wait
// (each holds a copy of its samples); `push` waits for room, except for the segments the detector
// finished before the recognition began, all handed over at once. When the thread cannot start, `push`
// recognises on the caller's thread, as one thread would.
//
// Threading: `push`, `finish` and `failed` from the one thread that owns this object; `progress`
// and the segment list only from the recognition thread until `finish` returned.
class SegmentRecognizer
{
  public:
    static constexpr std::size_t QueueLimit = 4;

    // Keeps references to `engine`, `stop` and `progress`, so all three must outlive this object.
    // With a thread, `stop` and `progress` are called on it, while the owner may be calling `stop`
    // as well.
    SegmentRecognizer(Engine const& engine,
                      std::size_t total_samples,
                      std::function<bool()> const& stop,
                      std::function<void(double)> const& progress)
        : engine_(engine), total_samples_(total_samples), stop_(stop), progress_(progress)
    {
        try
        {
            worker_ = std::thread([this] { run(); });
        }
        catch (std::system_error const&)
        {
            inline_ = true;
        }
    }
    SegmentRecognizer(SegmentRecognizer const&) = delete;
    SegmentRecognizer& operator=(SegmentRecognizer const&) = delete;
    // Joins the thread on every way out of the owner's scope; destroying a joinable `std::thread`
    // would end the process. Segments still queued are recognised first, unless an error has
    // emptied the queue.
    ~SegmentRecognizer() { close(); }

    // Hands one segment over; false once recognition failed or was stopped (the caller stops feeding).
    // `wait_for_room` false: queued beyond the limit (segments the caller holds already, so waiting
    // would keep no memory and only hold the detector up).
    bool push(Segment segment, bool wait_for_room = true)
    {
        // No thread exists in this mode, so `error_` can be read without the lock. `recognize`
        // takes the mutex itself when it fails, so it must not be called with the mutex held.
        if (inline_)
        {
            return !error_ && recognize(*segment);
        }
        std::unique_lock lock(mutex_);
        // An error also ends the wait. Otherwise a failed recognition thread, which takes nothing
        // more from the queue, would leave the caller waiting for room forever.
        changed_.wait(lock, [this, wait_for_room]
                      { return error_.has_value() || !wait_for_room || queue_.size() < QueueLimit; });
        if (error_)
        {
            return false;
        }
        queue_.push_back(std::move(segment));
        // One condition variable serves both the wait for room and the wait for work, hence
        // `notify_all` throughout.
        changed_.notify_all();
        return true;
    }

    [[nodiscard]] bool failed()
    {
        std::scoped_lock lock(mutex_);
        return error_.has_value();
    }

    // Waits until every segment handed over is recognised (or the first failure); the segments with
    // text in the VAD's order and the largest resident memory seen.
    Result<std::vector<SenseVoiceSegment>> finish(std::uint64_t& peak_memory)
    {
        // After the join only this thread is left, so the members below are read without the lock.
        close();
        peak_memory = std::max(peak_memory, peak_memory_);
        if (error_)
        {
            return *error_;
        }
        return std::move(segments_);
    }

  private:
    // Both `finish` and the destructor come here; the second call finds nothing to join. The flag
    // is set under the mutex so that the recognition thread can't miss the change between testing
    // its condition and going to sleep.
    void close()
    {
        {
            std::scoped_lock lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable())
        {
            worker_.join();
        }
    }

    void run()
    {
        thread_name::set_current("movuna-sv-recog");
        for (;;)
        {
            Segment segment{nullptr, SegmentDeleter{&engine_.api}};
            {
                std::unique_lock lock(mutex_);
                // Closing alone doesn't stop the work: the thread leaves only when the queue is
                // empty or an error is set, so segments handed over before `close` are still
                // recognised.
                changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
                if (queue_.empty() || error_)
                {
                    return; // closing with everything recognised, or after a failure
                }
                segment = std::move(queue_.front());
                queue_.pop_front();
                // The slot is free as soon as the segment is taken, and the lock ends here, so the
                // caller can queue the next one while this one is being decoded.
                changed_.notify_all();
            }
            if (!recognize(*segment))
            {
                return;
            }
        }
    }

    // Recognises one segment on the calling thread; false (the error kept) on a failure or a stop.
    bool recognize(sherpa_onnx::SherpaOnnxSpeechSegment const& segment)
    {
        // Stores the error, drops the waiting segments and wakes a `push` that waits for room. It
        // returns false so that callers can pass the result straight on.
        auto const fail = [this](Error error)
        {
            {
                std::scoped_lock lock(mutex_);
                error_ = std::move(error);
                queue_.clear();
            }
            changed_.notify_all();
            return false;
        };
        // Asked once before each segment; a decode that has begun runs to its end.
        if (stop_())
        {
            return fail(make_error(ErrorKind::Cancelled, std::string(CancelledText)));
        }
        // Only a starting value, since the result is assigned inside the `try`; a successful or
        // failed recognition replaces it.
        Result<std::optional<SenseVoiceSegment>> recognized = make_error(ErrorKind::Internal, "");
        // On the recognition thread an exception that left `run` would terminate the process, so
        // failures are turned into a stored error here.
        try
        {
            recognized = recognize_segment(engine_, segment);
            if (recognized && recognized.value())
            {
                // A segment without text adds nothing here and still counts towards the progress
                // below.
                segments_.push_back(std::move(*recognized.value()));
            }
        }
        catch (std::bad_alloc const&)
        {
            return fail(make_error(ErrorKind::Internal, "SenseVoice 识别过程内存不足"));
        }
        catch (std::exception const&)
        {
            // A result whose members have unexpected types (nlohmann::json throws on those).
            return fail(make_error(ErrorKind::Internal, "SenseVoice 识别引擎返回了无效结果"));
        }
        if (!recognized)
        {
            return fail(recognized.error());
        }
        peak_memory_ = std::max(peak_memory_, current_resident_memory_bytes());
        std::int64_t const last = std::max<std::int32_t>(segment.start, 0) + std::int64_t{segment.n};
        // Progress is the end of this segment within the whole audio: start 64000 with 16000
        // samples out of 160000 gives 0.5. The cap is needed because the last window is padded
        // with silence, so a segment may end beyond the real samples.
        progress_(std::min(static_cast<double>(last) / static_cast<double>(std::max<std::size_t>(total_samples_, 1)), 1.0));
        return true;
    }

    Engine const& engine_;
    std::size_t const total_samples_;
    std::function<bool()> const& stop_;
    std::function<void(double)> const& progress_;
    bool inline_ = false;
    std::vector<SenseVoiceSegment> segments_; // recognition thread only, until joined
    std::uint64_t peak_memory_ = 0;           // likewise
    std::mutex mutex_;                        // guards the members below
    std::condition_variable changed_;
    std::deque<Segment> queue_;
    std::optional<Error> error_;
    bool closing_ = false;
    std::thread worker_; // last: started once everything it reads exists
};

// Moves the VAD's finished segments to the recogniser; false when the caller must stop feeding
// (`error` set when the VAD itself failed).
bool hand_over_ready_segments(Engine const& engine, SegmentRecognizer& recognizer, std::optional<Error>& error)
{
    // Called after each window, so finished segments reach the recogniser while later audio is
    // still being fed. When `push` refuses one, `error` stays empty and `finish` reports the
    // recogniser's own error.
    Api const& api = engine.api;
    while (api.vad_empty(engine.vad) == 0)
    {
        // A copy of the samples, the VAD's own queue entry is dropped at once.
        Segment segment{api.vad_front(engine.vad), SegmentDeleter{&api}};
        if (segment == nullptr)
        {
            error = make_error(ErrorKind::Internal, "Silero VAD 返回了无效语音段");
            return false;
        }
        // The entry is dropped before `push`, which may wait a while for room.
        api.vad_pop(engine.vad);
        if (!recognizer.push(std::move(segment)))
        {
            return false;
        }
    }
    return true;
}

} // namespace

EarlyDetection::EarlyDetection(fs::path wav_path, std::function<bool()> stop)
    : wav_path_(std::move(wav_path)), stop_(std::move(stop))
{
}

EarlyDetection::~EarlyDetection()
{
    // Ends the feed first, because the feeding thread adds to `segments_` until then. Segments
    // remain only when `take_segments` was not called, and then `run` has set `api_`.
    end();
    for (auto const* segment : segments_)
    {
        api_->destroy_speech_segment(segment);
    }
}

// Meant for a thread other than the one that calls `end`. The mutex is held only to change the
// flags; feeding runs without it, so what it collects may be read only after `end` has returned.
void EarlyDetection::run(SpeechModels& models)
{
    {
        std::scoped_lock lock(mutex_);
        // Tested under the same lock that sets `running_`: either `end` sees the run and waits for
        // it, or the run sees `ending_` and never touches the models.
        if (ending_)
        {
            return;
        }
        running_ = true;
        models_ = &models;
        api_ = &models.api;
    }
    feed(models);
    {
        std::scoped_lock lock(mutex_);
        running_ = false;
    }
    changed_.notify_all();
}

// Asks the feed to stop and waits until it has left the detector. It returns at once when no run
// began, and a run that starts afterwards does nothing.
void EarlyDetection::end()
{
    std::unique_lock lock(mutex_);
    ending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !running_; });
}

bool EarlyDetection::ending()
{
    std::scoped_lock lock(mutex_);
    return ending_;
}

// Follows a file that is still growing: opens it as soon as it exists, waits for the header, then
// feeds each complete window. It ends on `end`, a stop, a read error, an unsupported format, an
// invalid segment or enough early segments. Stopping early loses nothing, as the main loop feeds
// the rest.
void EarlyDetection::feed(SpeechModels& models)
{
    Api const& api = models.api;
    // Until ffmpeg has made the file or written more of it: short, the detector reads a window in
    // well under a millisecond.
    auto const pause = [this]
    {
        std::unique_lock lock(mutex_);
        return !changed_.wait_for(lock, std::chrono::milliseconds(2), [this] { return ending_; });
    };
    int fd = -1;
    // Refers to the variable and not its value, so the descriptor opened later in the loop is
    // closed on every return.
    struct Closer
    {
        int& fd;
        ~Closer()
        {
            if (fd >= 0)
            {
                ::close(fd);
            }
        }
    } const closer{fd};
    std::vector<char> bytes;    // read and not yet fed
    std::size_t used = 0;       // of `bytes`, fed or header
    bool in_data = false;
    std::vector<char> chunk(64 * 1024);
    std::array<float, VadWindow> window{};
    std::size_t const window_bytes = VadWindow * sizeof(std::int16_t);
    while (!ending())
    {
        if (fd < 0)
        {
            fd = ::open(wav_path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 && !pause())
            {
                return;
            }
            continue;
        }
        ssize_t const got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got < 0)
        {
            return;
        }
        // End of file means only that nothing more is written yet. The feed can't tell when the
        // file is complete, so it keeps asking until `end` is called.
        if (got == 0)
        {
            if (!pause())
            {
                return;
            }
            continue;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
        if (!in_data)
        {
            std::size_t data_offset = 0;
            HeaderScan const scan = scan_wav_header(bytes, data_offset);
            if (scan == HeaderScan::Unsupported)
            {
                return;
            }
            // The bytes stay in the buffer and the scan starts again from the beginning after the
            // next read.
            if (scan == HeaderScan::Incomplete)
            {
                continue;
            }
            in_data = true;
            used = data_offset;
        }
        // A window is 512 samples of 2 bytes, 1024 bytes. A shorter remainder waits for more data;
        // the file's last incomplete window is never fed here but by the main loop, which pads it.
        while (bytes.size() - used >= window_bytes)
        {
            if (ending() || stop_())
            {
                return;
            }
            // Exactly SherpaOnnxReadWave's samples: each little-endian 16-bit value / 32768.
            for (std::size_t i = 0; i < VadWindow; ++i)
            {
                // The bytes 00 C0 give 0xC000, which is -16384 as a signed value and becomes -0.5.
                auto const value =
                    static_cast<std::int16_t>(static_cast<std::uint16_t>(little_endian(bytes.data() + used + 2 * i, 2)));
                window[i] = static_cast<float>(value) / 32768.0F;
            }
            used += window_bytes;
            if (!first_window_)
            {
                first_window_ = std::chrono::steady_clock::now();
            }
            // Digest and count are updated together and before the detector gets the window, so
            // they cover everything it has seen on whichever path the loop is left.
            fed_digest_ = mix_samples(fed_digest_, window.data(), VadWindow);
            fed_samples_ += VadWindow;
            api.vad_accept_waveform(models.vad, window.data(), VadWindow);
            while (api.vad_empty(models.vad) == 0)
            {
                auto const* segment = api.vad_front(models.vad);
                if (segment == nullptr)
                {
                    // Only noted here, as this thread has no one to report to; `take_over` turns
                    // it into an error.
                    invalid_segment_ = true;
                    return;
                }
                segments_.push_back(segment);
                api.vad_pop(models.vad);
            }
            if (segments_.size() >= EarlySegmentLimit)
            {
                return; // each holds its samples: the recognition reads the rest
            }
        }
        // Drops the header and the fed windows in one go after the inner loop; less than one
        // window is left in the buffer.
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(used));
        used = 0;
    }
}

// Call it after `end` and before `take_segments`. It returns how many leading samples the detector
// has already seen, which is where the caller goes on feeding. If the early audio doesn't match,
// the segments are discarded and the detector is rebuilt, so 0 means starting from the beginning
// with a fresh one.
Result<std::size_t> EarlyDetection::take_over(float const* samples, std::size_t count)
{
    if (invalid_segment_)
    {
        return make_error(ErrorKind::Internal, "Silero VAD 返回了无效语音段");
    }
    std::size_t const fed = fed_samples_;
    if (fed == 0)
    {
        return std::size_t{0};
    }
    // The length is compared first, so the digest never reads past the end of `samples`. The start
    // value 0 matches the one the early digest begins with after a reset.
    if (fed <= count && mix_samples(0, samples, fed) == fed_digest_)
    {
        return fed;
    }
    // The file changed under the detector: what it read is not the audio any more.
    Api const& api = models_->api;
    for (auto const* segment : segments_)
    {
        api.destroy_speech_segment(segment);
    }
    segments_.clear();
    first_window_.reset();
    fed_samples_ = 0;
    fed_digest_ = 0;
    // The detector still holds speech state and sample positions from the wrong audio, so it is
    // replaced. The pointer in `SpeechModels` changes, and any copy taken earlier is no longer
    // valid.
    api.destroy_voice_activity_detector(models_->vad);
    models_->vad = make_detector(api, models_->vad_model);
    if (models_->vad == nullptr)
    {
        return make_error(ErrorKind::Tool, "Silero VAD 初始化失败");
    }
    return std::size_t{0};
}

std::vector<sherpa_onnx::SherpaOnnxSpeechSegment const*> EarlyDetection::take_segments()
{
    // Ownership goes to the caller; the emptied list keeps the destructor from freeing the
    // segments a second time.
    return std::exchange(segments_, {});
}

SpeechModels::~SpeechModels()
{
    // Either pointer may be null when `make_speech_models` failed halfway or a detector couldn't
    // be rebuilt.
    if (vad != nullptr)
    {
        api.destroy_voice_activity_detector(vad);
    }
    if (recognizer != nullptr)
    {
        api.destroy_offline_recognizer(recognizer);
    }
}

Result<std::unique_ptr<SpeechModels>> make_speech_models(sherpa_onnx::Library const& library,
                                                         SenseVoiceModelFiles const& files)
{
    // Owned from the start, so returning after a failure below also releases a recogniser that was
    // already made.
    auto made = std::make_unique<SpeechModels>(library.api());
    Api const& api = library.api();
    std::int32_t const threads = recognizer_threads();

    // Named variables because the configuration stores only pointers to their characters;
    // temporaries would be gone before the create call.
    std::string const model = shown(files.model_path);
    std::string const tokens = shown(files.tokens_path);
    sherpa_onnx::SherpaOnnxOfflineRecognizerConfig config{};
    config.feat_config.sample_rate = SampleRate;
    config.feat_config.feature_dim = 80;
    config.model_config.sense_voice.model = model.c_str();
    config.model_config.sense_voice.language = "auto";
    config.model_config.sense_voice.use_itn = 1;
    config.model_config.tokens = tokens.c_str();
    config.model_config.num_threads = threads;
    config.model_config.provider = "cpu";
    config.model_config.debug = 0;
    config.decoding_method = "greedy_search";
    config.max_active_paths = 4;
    made->recognizer = api.create_offline_recognizer(&config);
    if (made->recognizer == nullptr)
    {
        return make_error(ErrorKind::Tool, "SenseVoiceSmall 模型初始化失败");
    }
    // Kept with the models because `EarlyDetection::take_over` needs the path when it makes the
    // detector again.
    made->vad_model = shown(files.vad_path);
    made->vad = make_detector(api, made->vad_model);
    if (made->vad == nullptr)
    {
        return make_error(ErrorKind::Tool, "Silero VAD 初始化失败");
    }

    return made;
}

// For a caller without loaded models: it loads them for this one transcription and passes no early
// detection.
Result<SenseVoiceTranscriptionResult> transcribe_sensevoice_wav(sherpa_onnx::Library const& library,
                                                                fs::path const& wav_path,
                                                                SenseVoiceModelFiles const& files,
                                                                std::function<bool()> const& stop,
                                                                std::function<void(double)> const& progress)
{
    // Declared outside the lambda, which returns only a plain pointer, so the models live until
    // the transcription has returned.
    std::unique_ptr<SpeechModels> made;
    auto const models = [&]() -> Result<SpeechModels const*>
    {
        auto models = make_speech_models(library, files);
        if (!models)
        {
            return models.error();
        }
        made = std::move(models).value();
        return made.get();
    };
    return transcribe_sensevoice_wav(library, wav_path, files.source_label, models, stop, progress);
}

Result<SenseVoiceTranscriptionResult>
transcribe_sensevoice_wav(sherpa_onnx::Library const& library,
                          fs::path const& wav_path,
                          std::string const& source_label,
                          std::function<Result<SpeechModels const*>()> const& models,
                          std::function<bool()> const& stop,
                          std::function<void(double)> const& progress,
                          EarlyDetection* early)
{
    if (stop())
    {
        return make_error(ErrorKind::Cancelled, std::string(CancelledText));
    }
    // Frees the wave on every return below.
    Engine engine{library.api()};
    Api const& api = engine.api;
    std::string const wav_text = shown(wav_path);
    engine.wave = api.read_wave(wav_text.c_str());
    if (engine.wave == nullptr)
    {
        return make_error(ErrorKind::Io, "无法读取 FFmpeg 生成的 WAV 文件");
    }
    if (engine.wave->sample_rate != SampleRate)
    {
        return make_error(ErrorKind::Invalid,
                          "WAV 采样率必须是 16000 Hz，实际为 " + std::to_string(engine.wave->sample_rate) + " Hz");
    }
    if (engine.wave->num_samples <= 0)
    {
        return make_error(ErrorKind::Invalid, "FFmpeg 生成的 WAV 没有音频数据");
    }
    // Asked for only once the WAV has proved usable, so a bad file doesn't cost the loading of the
    // models.
    auto ready = models();
    if (!ready)
    {
        return ready.error();
    }
    auto const total = static_cast<std::size_t>(engine.wave->num_samples);
    // The windows fed while ffmpeg wrote the file count as fed here once they prove to be the file's.
    std::size_t resume = 0;
    std::vector<Segment> early_segments;
    std::optional<std::chrono::steady_clock::time_point> first_window;
    if (early != nullptr)
    {
        early->end();
        auto taken = early->take_over(engine.wave->samples, total);
        // Wrapped before `taken` is checked, so the segments are also freed when the error is
        // returned.
        for (auto const* segment : early->take_segments())
        {
            early_segments.emplace_back(segment, SegmentDeleter{&api});
        }
        if (!taken)
        {
            return taken.error();
        }
        resume = taken.value();
        first_window = early->first_window();
    }
    engine.recognizer = ready.value()->recognizer;
    engine.vad = ready.value()->vad; // read after the take-over, which may have made it anew

    // With early detection the clock starts at its first window, so the time spent feeding while
    // the file was written counts in `elapsed_seconds`.
    auto const clock_start = first_window.value_or(std::chrono::steady_clock::now());
    std::uint64_t peak_memory = current_resident_memory_bytes();
    // Called before the recognition thread exists, just as the final 1.0 comes after it was
    // joined, so calls of `progress` don't overlap.
    progress(0.0);
    std::optional<Error> vad_error;
    bool stopped = false;
    std::vector<SenseVoiceSegment> segments;
    {
        SegmentRecognizer recognizer(engine, total, stop, progress);
        std::array<float, VadWindow> padded{};
        bool feeding = true;
        for (auto& segment : early_segments)
        {
            // Doesn't wait for room: up to 16 segments may arrive here, and waiting for the
            // queue's limit would delay the windows still to be fed.
            if (!recognizer.push(std::move(segment), false))
            {
                feeding = false;
                break;
            }
        }
        // Continues after the early windows. For 1300 samples the windows start at 0, 512 and
        // 1024, and the last one has 276 samples followed by 236 zeros.
        for (std::size_t offset = resume; feeding && offset < total; offset += VadWindow)
        {
            if (stop())
            {
                stopped = true;
                break;
            }
            // Without this check a failure would be noticed only at the next `push`, and a long
            // silence would be fed to its end for nothing.
            if (recognizer.failed())
            {
                break;
            }
            std::size_t const count = std::min<std::size_t>(VadWindow, total - offset);
            if (count == VadWindow)
            {
                api.vad_accept_waveform(engine.vad, engine.wave->samples + offset, VadWindow);
            }
            else
            {
                padded.fill(0.0F);
                std::copy_n(engine.wave->samples + offset, count, padded.begin());
                api.vad_accept_waveform(engine.vad, padded.data(), VadWindow);
            }
            feeding = hand_over_ready_segments(engine, recognizer, vad_error);
        }
        if (feeding && !stopped && !recognizer.failed())
        {
            // Closes speech that is still open when the audio ends; without it the last words
            // would be lost. It is skipped after a stop or a failure, where the result is
            // discarded anyway.
            api.vad_flush(engine.vad);
            (void)hand_over_ready_segments(engine, recognizer, vad_error);
        }
        // Comes before the checks because it joins the recognition thread. A stop seen by this
        // loop is reported first, then a detector failure, then the recogniser's own error, which
        // may itself be a cancellation.
        auto recognized = recognizer.finish(peak_memory);
        if (stopped)
        {
            return make_error(ErrorKind::Cancelled, std::string(CancelledText));
        }
        if (vad_error)
        {
            return *vad_error;
        }
        if (!recognized)
        {
            return recognized.error();
        }
        segments = std::move(recognized).value();
    }
    // Catches a stop that came after the last segment had begun, when neither loop asks any more.
    if (stop())
    {
        return make_error(ErrorKind::Cancelled, std::string(CancelledText));
    }
    SenseVoiceTranscriptionResult result;
    for (std::size_t i = 0; i < segments.size(); ++i)
    {
        result.transcript_text += (i > 0 ? "\n" : "") + segments[i].text;
    }
    // Segments without text were dropped earlier, so this also covers audio in which speech was
    // detected but nothing was recognised.
    if (result.transcript_text.empty())
    {
        return make_error(ErrorKind::Invalid, "Silero VAD 未检测到有效语音");
    }
    progress(1.0);
    double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
    result.segments = std::move(segments);
    result.model_source = source_label;
    result.media_duration_seconds = static_cast<double>(total) / SampleRate;
    result.elapsed_seconds = elapsed;
    // Seconds of audio per second of work: 60 s done in 4 s gives 15. A zero elapsed time gives 0
    // instead of a division by zero.
    result.realtime_multiple = elapsed > 0.0 ? result.media_duration_seconds / elapsed : 0.0;
    result.peak_memory_bytes = std::max(peak_memory, current_resident_memory_bytes());
    return result;
}

// ---- runtime snapshot ----

ModelDownloadSnapshot SenseVoiceModelRuntime::snapshot() const
{
    auto lock = mutex_.lock();
    if (!lock)
    {
        // A broken lock gives an empty snapshot, so the status query falls back on its own
        // sentences.
        return {};
    }
    return snapshot_;
}

// Marks a download as running even without a preceding `claim`. The update is skipped when the
// lock is broken.
void SenseVoiceModelRuntime::progress(std::string text, double fraction)
{
    if (auto lock = mutex_.lock())
    {
        snapshot_.in_progress = true;
        // NaN is tested separately because `clamp` would let it through: every comparison with it
        // is false.
        snapshot_.fraction = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
        snapshot_.status_text = std::move(text);
    }
}

void SenseVoiceModelRuntime::finish(std::string text, double fraction)
{
    if (auto lock = mutex_.lock())
    {
        snapshot_.in_progress = false;
        snapshot_.fraction = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
        snapshot_.status_text = std::move(text);
    }
    // Runs even when the lock is broken, so an old cancel request doesn't stay set.
    cancel_requested.store(false, std::memory_order_release);
}

// Replaces the text and fraction only when no download is running, so a late message can't cover
// live progress. It returns false when nothing was changed.
bool SenseVoiceModelRuntime::finish_if_idle(std::string text, double fraction)
{
    {
        auto lock = mutex_.lock();
        if (!lock || snapshot_.in_progress)
        {
            return false;
        }
        snapshot_.fraction = std::clamp(fraction, 0.0, 1.0);
        snapshot_.status_text = std::move(text);
    }
    cancel_requested.store(false, std::memory_order_release);
    return true;
}

// Tests and sets `in_progress` under one lock, so of two simultaneous callers only one may start
// the download; the other gets the "running" error. The winner must call `finish`, which is what
// clears the flag here.
Result<void> SenseVoiceModelRuntime::claim()
{
    auto lock = mutex_.lock();
    if (!lock)
    {
        return lock.error();
    }
    if (snapshot_.in_progress)
    {
        return make_error(ErrorKind::Invalid, std::string(DownloadRunningText));
    }
    // Clears a request left from before this download; otherwise the new one could be cancelled as
    // soon as it starts.
    cancel_requested.store(false, std::memory_order_release);
    snapshot_ = ModelDownloadSnapshot{"准备下载 SenseVoiceSmall…", 0.0, true};
    return {};
}

} // namespace sensevoice
