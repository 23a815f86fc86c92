#pragma once

// Where external tools (yt-dlp, ffmpeg, ffprobe, …) are looked for: the configured path first, then the
// user-data "bin" folder, the application's tools folders, the PATH entries in order, then
// /opt/homebrew/bin and /usr/local/bin.
//
// Only `main` reads the environment: the PATH text and the folders come in as values.
//
// Installing a missing tool puts it into the "bin" folder of the user-data root, under one process-wide
// install lock: the application's own copies first, then a download that never runs or replaces anything
// before it is verified (yt-dlp against the SHA-256 line its release publishes; ffmpeg and ffprobe
// against a built-in manifest of exact sizes and digests, installed as a pair with the old pair restored
// on any failure). Where no verified download exists, the system's packaged copies are used in place.
//
// The tool diagnostics report, for yt-dlp, ffmpeg, ffprobe, the local speech model and tesseract, whether
// each can be used, where it was found, its version and what is wrong with it. They only look and run
// version probes; they never install, move or delete anything. One process-wide entry
// (`tool_diagnostics_cache()`) keeps the last build for 60 seconds per settings key.
//
// Threading: pure functions except the lookups (look at the file system), the probes, the runnable
// lookup, the installers and the diagnostics (run short version probes as children with a time limit,
// blocking the caller); any thread may call them. The diagnostics cache's lock is a leaf (taken inside the
// state lock or with no lock held) and held across an uncached build, so concurrent callers wait for that
// build and reuse it.
// Errors: none for the lookups and the diagnostics (a tool that is not found is an absent value or a
// status); the installers return a Chinese reason that the caller puts into its own sentence.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/breakable_mutex.hpp"
#include "base/result.hpp"
#include "json/record.hpp"
#include "state/exchange_records.hpp"
#include "state/settings.hpp"
#include "state/time_text.hpp"

namespace toolchain
{

struct DiagnosticsHost;

// The PATH entries in order, then /opt/homebrew/bin and /usr/local/bin, repeats removed (first kept).
// An absent PATH contributes nothing; empty entries are skipped.
[[nodiscard]] std::vector<std::filesystem::path>
tool_search_directories(std::optional<std::string_view> path_variable);

struct ToolSearch
{
    std::optional<std::filesystem::path> configured_path;  // the user's own choice, tried first
    std::optional<std::filesystem::path> configured_folder; // the `toolsDir` folder, searched next
    std::optional<std::filesystem::path> user_data_bin;    // "bin" under the user-data root
    std::vector<std::filesystem::path> tools_folders;      // the application's tools folders
    std::vector<std::filesystem::path> search_directories; // tool_search_directories()
};

// The first regular file among the candidates (a link counts when it leads to one; the execute bit is
// not examined, so a tool copied without it is still reported): the configured path, then each name
// in each folder in the order above (all names in one folder before the next folder): the configured
// folder, the user-data "bin" folder, the tools folders, the search directories.
[[nodiscard]] std::optional<std::filesystem::path> find_tool(ToolSearch const& search,
                                                             std::vector<std::string> const& names);

// The folders that ship with the application: "tools" under the resource folder, "tools" beside the
// executable and the executable's folder, each only when known, repeats removed.
[[nodiscard]] std::vector<std::filesystem::path>
bundled_tool_dirs(std::optional<std::filesystem::path> const& resource_folder,
                  std::optional<std::filesystem::path> const& executable);

// tesseract: the trimmed `tesseractCliPath` when it names a regular file (not probed), else the present
// lookup of "tesseract".
[[nodiscard]] std::optional<std::filesystem::path> find_tesseract(ToolSearch const& search,
                                                                  std::string_view tesseract_cli_path);

// "yt-dlp", else "yt-dlp_macos".
[[nodiscard]] std::optional<std::filesystem::path> find_ytdlp(ToolSearch const& search);

// The time a version probe may take before its process group is stopped and it counts as no answer.
inline constexpr std::chrono::seconds VersionProbeLimit{30};

// Runs `program` with the single `argument`: the trimmed standard output when it exited 0, else nothing;
// an empty standard output gives the trimmed standard error instead, and an empty one nothing. Invalid
// UTF-8 becomes U+FFFD. A program that cannot start, exits otherwise or outlives `limit` gives nothing.
[[nodiscard]] std::optional<std::string> command_version(std::filesystem::path const& program,
                                                         std::string_view argument,
                                                         std::chrono::milliseconds limit = VersionProbeLimit);

// The version probe named by `probe_name`: "ffmpeg" and "ffprobe" ask "-version", "tesseract" asks
// "--version", and these three keep the first line only (without a trailing carriage return); any
// other name asks "--version" and keeps the whole answer.
[[nodiscard]] std::optional<std::string> tool_version_result(std::string_view probe_name,
                                                             std::filesystem::path const& program);

// The first candidate of find_tool's order (repeated paths tried once) that is a regular file and
// answers the version probe `probe_name`; one probe per candidate, stopping at the first answer.
[[nodiscard]] std::optional<std::filesystem::path>
find_runnable_tool(ToolSearch const& search, std::string const& name, std::string_view probe_name);

// A runnable ffprobe; else the "ffprobe" beside a runnable ffmpeg when it answers its own probe.
[[nodiscard]] std::optional<std::filesystem::path> find_ffprobe(ToolSearch const& search);

// Where the packages this application depends on put their programs.
inline constexpr std::string_view PackagedToolFolder = "/usr/bin";

// The newest yt-dlp build for this platform. Its release publishes the checksum list "SHA2-256SUMS"
// beside it, at the same address with the last path component replaced.
inline constexpr std::string_view YtDlpReleaseAddress =
    "https://github.com/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux";
inline constexpr std::string_view YtDlpChecksumListName = "SHA2-256SUMS";
// A longer checksum list is refused unread.
inline constexpr std::uint64_t YtDlpChecksumListLimit = 64 * 1024;
// A smaller yt-dlp download is taken for a cut-off transfer.
inline constexpr std::uint64_t YtDlpMinimumBytes = 1'000'000;

// The FFmpeg builds this program trusts, by platform, as JSON (see FfmpegArtifactManifest). It lists no
// build for this operating system, so here a verified download is refused and the packaged copies serve.
[[nodiscard]] std::string_view built_in_ffmpeg_manifest();

// The platform names a manifest entry must carry to be used by this build ("linux", "x86_64", …).
[[nodiscard]] std::string_view platform_os_name();
[[nodiscard]] std::string_view platform_arch_name();

struct FfmpegToolArtifact
{
    std::string name;      // "ffmpeg" or "ffprobe": the probe name and the name in messages
    std::string file_name; // the installed file's name in the data bin folder
    std::string url;       // https
    std::string sha256;    // 64 lower-case hexadecimal characters
    std::uint64_t bytes = 0;
};

struct FfmpegPlatformArtifacts
{
    std::string os;
    std::string arch;
    std::vector<FfmpegToolArtifact> tools;
};

struct FfmpegArtifactManifest
{
    std::string upstream_version;
    std::string build_release;
    std::vector<FfmpegPlatformArtifacts> artifacts;
};

// One process-wide lock around every installation: the installers use fixed file names in the data bin
// folder, so two of them (a repair and a download worker, two workers) must not overlap. Never taken
// with the state lock held.
class InstallLock
{
  public:
    InstallLock() = default;
    InstallLock(InstallLock const&) = delete;
    InstallLock& operator=(InstallLock const&) = delete;

    [[nodiscard]] std::unique_lock<std::mutex> acquire();
    // Blocks until at least `count` callers wait in acquire() or `limit` passed; true when they do.
    [[nodiscard]] bool wait_for_waiters(std::size_t count, std::chrono::milliseconds limit);

  private:
    std::mutex mutex_;
    std::mutex count_mutex_;
    std::condition_variable count_changed_;
    std::size_t waiting_ = 0; // guarded by count_mutex_
};

[[nodiscard]] InstallLock& install_lock();

// Where installations take tools from and put them.
struct InstallSources
{
    // The application's own copies ("tools" folders and the executable's folder): copied into the data
    // bin folder when they answer their version probe.
    std::vector<std::filesystem::path> tools_folders;
    // The system's packaged copies, used where they are, only when no verified download is offered
    // (no yt-dlp address; no FFmpeg build for this platform).
    std::vector<std::filesystem::path> packaged_folders{
        std::filesystem::path(std::string(PackagedToolFolder))};
    // The user-data root; its "bin" subfolder receives the tools. Unset or failing: nothing is installed.
    std::function<Result<std::filesystem::path>()> user_data_root;
    // The yt-dlp download (YtDlpReleaseAddress in the application); empty: none.
    std::string ytdlp_address;
    // The FFmpeg manifest's JSON text.
    std::string ffmpeg_manifest{built_in_ffmpeg_manifest()};
    // A CA bundle the downloads trust instead of the system's; only the test launcher sets it.
    std::string ca_file;
    InstallLock* lock = &install_lock();
};

// The reason given when nothing runnable can be had without an unverified download.
inline constexpr std::string_view NoVerifiedYtDlpText =
    "未找到应用自带的可用 yt-dlp（为安全起见，不会下载未经校验的程序）";

// True when the program runs and exits 0 with its version option ("--version" or "-version").
[[nodiscard]] bool answers_version_probe(std::filesystem::path const& program, std::string_view option);

// Copies `name` from `source_folder` into `target_folder` when the source answers its version probe, and
// probes the copy; the copy's path, or "未找到内置工具：…", "内置工具不可运行：…", "工具已复制但不可运行：…"
// or the file system's reason.
[[nodiscard]] Result<std::filesystem::path> install_bundled_tool(std::filesystem::path const& source_folder,
                                                                 std::filesystem::path const& target_folder,
                                                                 std::string const& name,
                                                                 std::string_view probe_name);

// A runnable yt-dlp in the data bin folder: an application copy, else the one already there, else the
// download, installed only when its SHA-256 matches its line in the release's checksum list; with no
// download address, a packaged copy where it is. Under the install lock.
[[nodiscard]] Result<std::filesystem::path> install_ytdlp(InstallSources const& sources);

// A runnable ffmpeg with its ffprobe: application copies copied into the data bin folder, else the
// manifest's pair for this platform (the installed one when it matches, else downloaded, verified by size,
// SHA-256 and probe, and swapped in with the old pair restored on any failure); with no build for this
// platform, a packaged pair where it is. The path of ffmpeg. Under the install lock.
[[nodiscard]] Result<std::filesystem::path> install_ffmpeg(InstallSources const& sources);

// The manifest from its JSON text (unknown keys ignored, every listed key required).
[[nodiscard]] Result<FfmpegArtifactManifest> parse_ffmpeg_manifest(std::string_view text);

// What the diagnostics report for the local speech model when it is ready.
struct SpeechModelFiles
{
    std::filesystem::path folder; // the folder that holds the model file
    std::string source_label;     // "本机下载" or "App 内置"
};

// The sentence of a speech model that has no copy on this computer.
inline constexpr std::string_view SpeechModelMissingText =
    "尚未安装 SenseVoiceSmall 本地模型，请在个人中心或偏好设置中下载。";

// The five tool slots of the preferences' diagnostics pane and of the start-up health list, with the
// first three slots' facts copied to the top level and every slot's warnings joined in slot order.
struct ToolDiagnosticsSnapshot
{
    state::ToolStatusSnapshot yt_dlp;
    state::ToolStatusSnapshot ffmpeg;
    state::ToolStatusSnapshot ffprobe;
    state::ToolStatusSnapshot whisper;
    state::ToolStatusSnapshot tesseract;
    std::string yt_dlp_path;
    std::string yt_dlp_version;
    std::string yt_dlp_source;
    bool yt_dlp_outdated = false;
    std::string ffmpeg_path;
    std::string ffmpeg_version;
    std::string ffmpeg_source;
    std::string ffprobe_path;
    std::string ffprobe_version;
    std::string ffprobe_source;
    std::vector<std::string> warnings;
};

// The one stored diagnostics build: a key, the snapshot and the monotonic instant it was stored at.
// Invariant: `entry_` is only ever replaced whole, under `mutex_`, and never cleared.
class ToolDiagnosticsCache
{
  public:
    struct Entry
    {
        std::string key;
        ToolDiagnosticsSnapshot snapshot;
        std::chrono::steady_clock::time_point stored_at;
    };

    ToolDiagnosticsCache() = default;
    ToolDiagnosticsCache(ToolDiagnosticsCache const&) = delete;
    ToolDiagnosticsCache& operator=(ToolDiagnosticsCache const&) = delete;

  private:
    friend ToolDiagnosticsSnapshot
    build_tool_diagnostics_cached(DiagnosticsHost const&, state::AppSettings const&, bool);
    breakable_mutex::Mutex mutex_{"工具诊断缓存锁已损坏"};
    std::optional<Entry> entry_; // guarded by mutex_
};

// TOOL_DIAGNOSTICS_CACHE: the process-wide entry, empty at start, alive until the process ends.
[[nodiscard]] ToolDiagnosticsCache& tool_diagnostics_cache();

// What the diagnostics need of the application; everything but the cache may be left unset.
struct DiagnosticsHost
{
    // The application's resource folder; its "tools" subfolder is searched and counts as "bundled".
    std::optional<std::filesystem::path> resource_folder;
    // The user-data root; its "bin" subfolder is searched and counts as "managed". Unset or failing:
    // neither.
    std::function<Result<std::filesystem::path>()> user_data_root;
    // The application's other tools folders, searched after the resource folder's.
    std::vector<std::filesystem::path> tools_folders;
    // tool_search_directories() of this process.
    std::vector<std::filesystem::path> search_directories;
    // The verified local speech model; unset: no copy (SpeechModelMissingText).
    std::function<Result<SpeechModelFiles>()> speech_model;
    // Today's date for the age of yt-dlp (UTC) comes from here.
    state::Clock const* clock = &state::system_clock();
    // The monotonic clock of the cache's 60 seconds; unset: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;
    ToolDiagnosticsCache* cache = &tool_diagnostics_cache();
};

// How long a stored build answers callers with the same key.
inline constexpr std::chrono::seconds ToolDiagnosticsReuse{60};
// A yt-dlp whose version date lies more days back than this is reported as outdated.
inline constexpr std::int64_t YtDlpAgeLimitDays = 90;

// The status of one tool: located with the runnable lookup for "ffmpeg" and "ffprobe" and the present
// lookup otherwise, trying `file_names` in order; then classified by where it lies and probed.
[[nodiscard]] state::ToolStatusSnapshot inspect_tool_status(DiagnosticsHost const& host,
                                                            state::AppSettings const& settings,
                                                            std::string_view tool_name,
                                                            std::vector<std::string> const& file_names,
                                                            bool can_auto_repair);

// All five slots, built now.
[[nodiscard]] ToolDiagnosticsSnapshot build_tool_diagnostics_uncached(DiagnosticsHost const& host,
                                                                      state::AppSettings const& settings);

// The stored build when `force` is false, its key matches and it is younger than 60 whole seconds;
// otherwise a new build, stored. A broken cache lock gives a new build that is not stored.
[[nodiscard]] ToolDiagnosticsSnapshot
build_tool_diagnostics_cached(DiagnosticsHost const& host, state::AppSettings const& settings, bool force);

// The key of the cache: resource folder, userDataRootPath, toolsDir, whisperCliPath, whisperModelPath
// and tesseractCliPath, joined by U+001F.
[[nodiscard]] std::string tool_diagnostics_cache_key(DiagnosticsHost const& host,
                                                     state::AppSettings const& settings);

// Days from the date that the first eight ASCII digits of `version` spell (year, month, day) to
// `today`; nothing with fewer than eight digits.
[[nodiscard]] std::optional<std::int64_t> ytdlp_version_age_days(std::string_view version,
                                                                 state::Clock const& clock);

} // namespace toolchain

template <>
struct json::RecordTraits<toolchain::ToolDiagnosticsSnapshot>
{
    using R = toolchain::ToolDiagnosticsSnapshot;
    static constexpr std::string_view name = "ToolDiagnosticsSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("ytDlp", &R::yt_dlp),
                                                   json::field("ffmpeg", &R::ffmpeg),
                                                   json::field("ffprobe", &R::ffprobe),
                                                   json::field("whisper", &R::whisper),
                                                   json::field("tesseract", &R::tesseract),
                                                   json::field("ytDlpPath", &R::yt_dlp_path),
                                                   json::field("ytDlpVersion", &R::yt_dlp_version),
                                                   json::field("ytDlpSource", &R::yt_dlp_source),
                                                   json::field("ytDlpOutdated", &R::yt_dlp_outdated),
                                                   json::field("ffmpegPath", &R::ffmpeg_path),
                                                   json::field("ffmpegVersion", &R::ffmpeg_version),
                                                   json::field("ffmpegSource", &R::ffmpeg_source),
                                                   json::field("ffprobePath", &R::ffprobe_path),
                                                   json::field("ffprobeVersion", &R::ffprobe_version),
                                                   json::field("ffprobeSource", &R::ffprobe_source),
                                                   json::field("warnings", &R::warnings));
};
