#pragma once

// Where external tools (yt-dlp, ffmpeg, ffprobe, …) are looked for: the configured path first, then the
// user-data "bin" folder, the application's tools folders, the PATH entries in order, then
// /opt/homebrew/bin and /usr/local/bin.
//
// Only `main` reads the environment: the PATH text and the folders come in as values.
//
// Installing a missing tool never downloads and runs a program that nothing has verified: on this
// platform yt-dlp, ffmpeg and ffprobe are packaged dependencies of the application, so "installing"
// takes the application's own copies (its tools folders, then the folder the packages install into)
// that answer their version probe, and otherwise fails with the reason.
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
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "breakable_mutex.hpp"
#include "result.hpp"
#include "state/exchange_records.hpp"
#include "state/settings.hpp"
#include "state/time_text.hpp"
#include "json/record.hpp"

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

struct InstallSources
{
    std::vector<std::filesystem::path> tools_folders; // the application's tools folders, tried first
    std::vector<std::filesystem::path> packaged_folders{
        std::filesystem::path(std::string(PackagedToolFolder))};
};

// The reason given when no own copy answers (the caller wraps it in its sentence).
inline constexpr std::string_view NoVerifiedYtDlpText =
    "未找到应用自带的可用 yt-dlp（为安全起见，不会下载未经校验的程序）";
inline constexpr std::string_view NoVerifiedFfmpegText =
    "未找到应用自带的可用 ffmpeg 和 ffprobe（为安全起见，不会下载未经校验的程序）";

// True when the program runs and exits 0 with its version option ("--version" or "-version").
[[nodiscard]] bool answers_version_probe(std::filesystem::path const& program, std::string_view option);

// The application's own yt-dlp that answers "--version".
[[nodiscard]] Result<std::filesystem::path> install_ytdlp(InstallSources const& sources);

// The application's own ffmpeg (with an ffprobe beside it) that both answer "-version"; the path of
// ffmpeg.
[[nodiscard]] Result<std::filesystem::path> install_ffmpeg(InstallSources const& sources);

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
