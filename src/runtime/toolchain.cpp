/*
 * Locates external programs on disk, asks them for their version and condenses the answers into a
 * diagnostics snapshot. A search description is expanded into an ordered folder list, which is
 * then walked in one of two ways: the plain lookup is content with a regular file, while the
 * runnable lookup also demands an answer to a version probe. The diagnostics build such a
 * description from the host and the settings, pick a lookup per tool, probe what was found and
 * label its origin. The state kept between calls is the cached snapshot, read and replaced under
 * the cache's own mutex. Probes start child processes and block the caller, so one build can take
 * many seconds.
 */
#include "runtime/toolchain.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <unistd.h>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "downloader/ytdlp.hpp"
#include "state/child_process.hpp"
#include "state/text.hpp"

namespace toolchain
{
namespace
{

// A regular file, or a link that leads to one.
[[nodiscard]] bool is_regular(std::filesystem::path const& path)
{
    std::error_code error;
    // The error_code overload makes a missing file or an unreadable folder answer false instead of
    // throwing.
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

// The regular-file test is needed beside the execute bit because a folder also passes X_OK when it
// may be entered.
[[nodiscard]] bool is_executable_file(std::filesystem::path const& path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The candidate folders of find_tool, in its order.
std::vector<std::filesystem::path> candidate_folders(ToolSearch const& search)
{
    // The configured path is absent because it names a file, not a folder; both lookups try it
    // before this list. Repeated folders stay in, and find_runnable_tool drops the repeats itself.
    std::vector<std::filesystem::path> folders;
    if (search.configured_folder)
    {
        folders.push_back(*search.configured_folder);
    }
    if (search.user_data_bin)
    {
        folders.push_back(*search.user_data_bin);
    }
    folders.insert(folders.end(), search.tools_folders.begin(), search.tools_folders.end());
    folders.insert(folders.end(), search.search_directories.begin(), search.search_directories.end());
    return folders;
}

} // namespace

std::vector<std::filesystem::path> tool_search_directories(std::optional<std::string_view> path_variable)
{
    std::vector<std::filesystem::path> out;
    auto add = [&out](std::filesystem::path dir)
    {
        // Paths are compared as written, without looking at the disk, so "/usr/bin" and
        // "/usr/bin/" both stay.
        if (!dir.empty() && std::find(out.begin(), out.end(), dir) == out.end())
        {
            out.push_back(std::move(dir));
        }
    };
    if (path_variable)
    {
        std::string_view rest = *path_variable;
        // "/a::/b" yields "/a", an empty entry and "/b", and add drops the empty one, which a
        // shell would read as the current folder. The last entry has no colon after it: substr
        // then takes the whole rest and the loop ends. An empty variable passes through once and
        // adds nothing.
        while (true)
        {
            auto const colon = rest.find(':');
            add(std::filesystem::path(rest.substr(0, colon)));
            if (colon == std::string_view::npos)
            {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    // Added last, so a folder already named in PATH keeps its earlier place.
    add("/opt/homebrew/bin");
    add("/usr/local/bin");
    return out;
}

std::optional<std::filesystem::path> find_tool(ToolSearch const& search,
                                               std::vector<std::string> const& names)
{
    // A configured path that no longer names a file is passed over silently and the folders are
    // searched instead.
    if (search.configured_path && is_regular(*search.configured_path))
    {
        return search.configured_path;
    }
    for (auto const& folder : candidate_folders(search))
    {
        for (auto const& name : names)
        {
            auto candidate = folder / name;
            if (is_regular(candidate))
            {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> bundled_tool_dirs(std::optional<std::filesystem::path> const& resource_folder,
                                                     std::optional<std::filesystem::path> const& executable)
{
    std::vector<std::filesystem::path> folders;
    auto add = [&folders](std::filesystem::path folder)
    {
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
        {
            folders.push_back(std::move(folder));
        }
    };
    if (resource_folder && !resource_folder->empty())
    {
        add(*resource_folder / "tools");
    }
    // A bare program name has no parent folder and adds nothing. For "/opt/x/app" the two entries
    // are "/opt/x/tools" and then "/opt/x".
    if (executable && executable->has_parent_path())
    {
        add(executable->parent_path() / "tools");
        add(executable->parent_path());
    }
    return folders;
}

std::optional<std::filesystem::path> find_tesseract(ToolSearch const& search, std::string_view tesseract_cli_path)
{
    auto const configured = state::trim(tesseract_cli_path);
    // This setting goes ahead of search.configured_path, and a stale value falls through to the
    // ordinary lookup.
    if (!configured.empty() && is_regular(std::filesystem::path(std::string(configured))))
    {
        return std::filesystem::path(std::string(configured));
    }
    return find_tool(search, {"tesseract"});
}

std::optional<std::filesystem::path> find_ytdlp(ToolSearch const& search)
{
    // Two full searches, not one with both names: find_tool tries all names in a folder before
    // moving on, so a "yt-dlp_macos" in an early folder would otherwise win over a "yt-dlp" in a
    // later one.
    if (auto found = find_tool(search, {"yt-dlp"}))
    {
        return found;
    }
    return find_tool(search, {"yt-dlp_macos"});
}

bool answers_version_probe(std::filesystem::path const& program, std::string_view option)
{
    // Tested first so that no child is started for a file that cannot be run.
    if (!is_executable_file(program))
    {
        return false;
    }
    auto finished = child_process::run(child_process::Command{program, {std::string(option)}, std::nullopt},
                                       VersionProbeLimit);
    // Only the exit code counts here. command_version is stricter, since it also needs some text
    // in the output.
    return finished && finished->ending == child_process::Ending::Exited && finished->exit_code == 0;
}

namespace
{

// The text before the first line feed, without a carriage return just before it.
std::string first_line(std::string text)
{
    if (auto const feed = text.find('\n'); feed != std::string::npos)
    {
        text.resize(feed);
        // "7.1\r\nbuilt with" becomes "7.1"; the carriage return belongs to the line ending that
        // was just cut.
        if (!text.empty() && text.back() == '\r')
        {
            text.pop_back();
        }
    }
    return std::string(state::trim(text));
}

// Linux paths are raw bytes and need not be valid UTF-8. This text serves reports, cache keys and
// comparison, while file checks and probes use the path itself.
std::string path_text(std::filesystem::path const& path)
{
    return url::utf8_lossy(path.native());
}

} // namespace

std::optional<std::string> command_version(std::filesystem::path const& program,
                                           std::string_view argument,
                                           std::chrono::milliseconds limit)
{
    auto finished =
        child_process::run(child_process::Command{program, {std::string(argument)}, std::nullopt}, limit);
    if (!finished || finished->ending != child_process::Ending::Exited || finished->exit_code != 0)
    {
        return std::nullopt;
    }
    // Standard error is consulted only when standard output is blank. A program that exits 0 and
    // prints nothing on either stream counts as having no version, and so as not runnable for the
    // callers below.
    for (auto const* stream : {&finished->standard_output, &finished->standard_error})
    {
        auto const text = url::utf8_lossy(*stream);
        if (auto const trimmed = state::trim(text); !trimmed.empty())
        {
            return std::string(trimmed);
        }
    }
    return std::nullopt;
}

std::optional<std::string> tool_version_result(std::string_view probe_name,
                                               std::filesystem::path const& program)
{
    bool const dash_version = probe_name == "ffmpeg" || probe_name == "ffprobe";
    bool const first_line_only = dash_version || probe_name == "tesseract";
    auto answer = command_version(program, dash_version ? "-version" : "--version");
    if (answer && first_line_only)
    {
        // The answer arrives trimmed and not empty, so its first line cannot be a leading blank
        // one.
        return first_line(std::move(*answer));
    }
    return answer;
}

std::optional<std::filesystem::path>
find_runnable_tool(ToolSearch const& search, std::string const& name, std::string_view probe_name)
{
    // The candidates are gathered first so that the configured path and the folder entries pass
    // through the same check for repeats.
    std::vector<std::filesystem::path> candidates;
    if (search.configured_path)
    {
        candidates.push_back(*search.configured_path);
    }
    for (auto const& folder : candidate_folders(search))
    {
        candidates.push_back(folder / name);
    }
    std::vector<std::string> seen;
    for (auto const& candidate : candidates)
    {
        auto text = path_text(candidate);
        // A repeat is skipped before the probe because each probe starts a child that may block
        // for the full VersionProbeLimit: three different hanging candidates already cost 90
        // seconds.
        if (std::find(seen.begin(), seen.end(), text) != seen.end())
        {
            continue;
        }
        seen.push_back(std::move(text));
        std::error_code error;
        // Missing candidates are ruled out without starting a child. Unlike in find_tool, a file
        // that exists but gives no version does not end the search; the next folder gets its turn.
        if (!candidate.empty() && std::filesystem::is_regular_file(candidate, error) &&
            tool_version_result(probe_name, candidate))
        {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_ffprobe(ToolSearch const& search)
{
    if (auto found = find_runnable_tool(search, "ffprobe", "ffprobe"))
    {
        return found;
    }
    // A folder holding a working ffmpeg usually holds its ffprobe too, even where the search missed it.
    if (auto const ffmpeg = find_runnable_tool(search, "ffmpeg", "ffmpeg"))
    {
        // The folder is taken from the path as it was found; a link to ffmpeg is not followed to
        // its target's folder.
        auto beside = ffmpeg->parent_path() / "ffprobe";
        // No file check comes first: a missing program cannot start, and the probe then gives
        // nothing.
        if (tool_version_result("ffprobe", beside))
        {
            return beside;
        }
    }
    return std::nullopt;
}

ToolDiagnosticsCache& tool_diagnostics_cache()
{
    // Process-wide so that the preferences window and the start-up health reuse one build; its own lock
    // is a leaf under the state lock.
    static ToolDiagnosticsCache cache;
    return cache;
}

namespace
{

constexpr std::string_view ReadyText = "正常";
constexpr std::string_view MissingText = "未安装";
constexpr std::string_view NotRunnableText = "检测到但不可运行";
constexpr std::string_view NoVersionText = "未检测到版本";
constexpr std::string_view SpeechModelName = "SenseVoiceSmall";
// A fixed text that is reported even when the model is missing; nothing here asks the engine for
// its version.
constexpr std::string_view SpeechEngineVersion = "sherpa-onnx 1.13.4";

// An unset callback and a failing one look the same to the callers: no user-data folder is
// searched and no tool is labelled "managed", but the diagnostics go on.
std::optional<std::filesystem::path> user_data_root(DiagnosticsHost const& host)
{
    if (!host.user_data_root)
    {
        return std::nullopt;
    }
    auto root = host.user_data_root();
    if (!root)
    {
        return std::nullopt;
    }
    return std::move(root).value();
}

// configured_path stays unset, so the folder from tools_dir is the first place looked in. Each
// folder is built here exactly as source_text builds it again; if the two drift apart, a found
// tool gets the wrong label.
ToolSearch diagnostics_search(DiagnosticsHost const& host,
                              state::AppSettings const& settings,
                              std::optional<std::filesystem::path> const& root)
{
    ToolSearch search;
    if (!state::is_blank(settings.tools_dir))
    {
        search.configured_folder = std::filesystem::path(settings.tools_dir); // as stored, not trimmed
    }
    if (root)
    {
        search.user_data_bin = *root / "bin";
    }
    if (host.resource_folder)
    {
        // Pushed before the host's other tools folders, so the resource folder's copy wins over
        // theirs.
        search.tools_folders.push_back(*host.resource_folder / "tools");
    }
    search.tools_folders.insert(
        search.tools_folders.end(), host.tools_folders.begin(), host.tools_folders.end());
    search.search_directories = host.search_directories;
    return search;
}

// Whole components compared, so "/a/bin" does not hold "/a/binary/x"; empty and "." components (a
// trailing separator, "./") carry no meaning here.
bool lies_inside(std::filesystem::path const& path, std::filesystem::path const& folder)
{
    // An absolute path yields its root as the first component, so "/a/bin/" becomes "/", "a",
    // "bin". Links and ".." are not resolved; the comparison is by text alone.
    auto meaningful = [](std::filesystem::path const& p)
    {
        std::vector<std::string> parts;
        for (auto const& part : p)
        {
            if (!part.empty() && part != ".")
            {
                parts.push_back(part.native());
            }
        }
        return parts;
    };
    auto const inner = meaningful(path);
    auto const outer = meaningful(folder);
    // A folder such as "." has no components left and would otherwise contain everything. The size
    // test also protects std::equal below, which takes no end for the inner range and would read
    // past it.
    if (outer.empty() || outer.size() > inner.size() || path.is_absolute() != folder.is_absolute())
    {
        return false;
    }
    return std::equal(outer.begin(), outer.end(), inner.begin());
}

std::string source_text(DiagnosticsHost const& host,
                        state::AppSettings const& settings,
                        std::optional<std::filesystem::path> const& root,
                        std::filesystem::path const& found)
{
    // The order settles overlaps: when tools_dir is itself the user-data "bin" folder, the tool
    // counts as "configured", not "managed". What matches none of the three folders, the host's
    // other tools folders included, is "system".
    if (!state::is_blank(settings.tools_dir) && lies_inside(found, std::filesystem::path(settings.tools_dir)))
    {
        return "configured";
    }
    if (root && lies_inside(found, *root / "bin"))
    {
        return "managed";
    }
    if (host.resource_folder && lies_inside(found, *host.resource_folder / "tools"))
    {
        return "bundled";
    }
    return "system";
}

// Both views point at string literals, which live as long as the program, so returning them by
// value is enough.
struct MissingTexts
{
    std::string_view detail;
    std::string_view warning; // empty: none
};

// The detail stays in the tool's own slot, while a warning also reaches the joined list of the
// whole snapshot. An empty warning therefore keeps a missing tool out of that list.
MissingTexts missing_texts(std::string_view tool)
{
    if (tool == "yt-dlp")
    {
        return {"未检测到可用 yt-dlp，可尝试自动修复或手动放入 tools 目录。", {}};
    }
    if (tool == "ffmpeg")
    {
        return {"未检测到 ffmpeg，音视频合并、抽帧和部分平台下载会受影响。",
                "未检测到 ffmpeg，B站 DASH 合并和部分平台下载会失败。"};
    }
    if (tool == "ffprobe")
    {
        return {"未检测到 ffprobe，媒体时长与分辨率读取会受影响。",
                "未检测到 ffprobe，媒体时长和分辨率读取会不完整。"};
    }
    if (tool == "tesseract")
    {
        return {"未检测到 tesseract，OCR 字幕识别暂不可用。", {}};
    }
    return {"未检测到可用工具。", {}};
}

// Days since 1970-01-01 of a proleptic Gregorian date (month and day taken as given).
std::int64_t day_number(std::int64_t y, std::int64_t m, std::int64_t d)
{
    // Years are counted from March, which puts the leap day at the very end. January and February
    // thus belong to the year before.
    if (m <= 2)
    {
        y -= 1;
    }
    // March is month 0 and February month 11.
    std::int64_t const k = m <= 2 ? m + 9 : m - 3;
    // Rounds down for negative years too, where plain division would round toward zero. One era is
    // 400 years, or 146097 days.
    std::int64_t const era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t const yoe = y - era * 400;
    // The fraction gives the days before month k: for April, k is 1 and 155 / 5 is 31, the length
    // of March.
    std::int64_t const doy = (153 * k + 2) / 5 + d - 1;
    std::int64_t const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The last constant moves day 0 to 1970-01-01. That date has y = 1969, k = 10, era 4, yoe 369,
    // doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
    return era * 146097 + doe - 719468;
}

state::ToolStatusSnapshot speech_model_status(DiagnosticsHost const& host)
{
    state::ToolStatusSnapshot status;
    status.name = std::string(SpeechModelName);
    status.version_text = std::string(SpeechEngineVersion);
    // An unset callback is turned into the error of a missing model, so both cases take the same
    // path below.
    auto files =
        host.speech_model
            ? host.speech_model()
            : Result<SpeechModelFiles>(make_error(ErrorKind::NotFound, std::string(SpeechModelMissingText)));
    if (files)
    {
        status.status_text = std::string(ReadyText);
        status.source_text = files->source_label;
        status.path_text = path_text(files->folder);
        status.detail_text = "SenseVoiceSmall INT8、词表和 Silero VAD 已通过完整性检查。";
        return status;
    }
    status.detail_text = files.error().message;
    // A damaged model is told from an absent one only by this phrase in the error message.
    // Rewording the message where it is produced changes the status shown here.
    if (status.detail_text.find("完整性校验失败") != std::string::npos)
    {
        status.status_text = "校验失败";
        status.warnings.emplace_back("SenseVoiceSmall 文件已损坏或被替换；本次不会加载，请重新下载。");
    }
    else
    {
        status.status_text = "未下载";
        status.warnings.emplace_back("SenseVoiceSmall 本地模型未就绪；可在“转写”设置中下载并校验。");
    }
    return status;
}

// The cache takes both the stored instant and the current one from here; instants of two different
// clocks could not be subtracted.
std::chrono::steady_clock::time_point monotonic_now(DiagnosticsHost const& host)
{
    return host.monotonic_now ? host.monotonic_now() : std::chrono::steady_clock::now();
}

} // namespace

std::optional<std::int64_t> ytdlp_version_age_days(std::string_view version, state::Clock const& clock)
{
    std::string digits;
    for (char const c : version)
    {
        // Separators are dropped, so "2025.01.15" gives 20250115, and digits after the eighth are
        // ignored. The parts must be zero-padded: "2025.1.5" has six digits and gives no age.
        if (ascii::is_digit(c))
        {
            digits.push_back(c);
        }
    }
    if (digits.size() < 8)
    {
        return std::nullopt;
    }
    auto number = [&digits](std::size_t from, std::size_t count)
    { return static_cast<std::int64_t>(std::stoll(digits.substr(from, count))); };
    auto const today = downloader::ytdlp::chrono_like_date_parts(clock);
    // A version dated after today gives a negative age, which never counts as outdated.
    return day_number(today.year, today.month, today.day) -
           day_number(number(0, 4), number(4, 2), number(6, 2));
}

state::ToolStatusSnapshot inspect_tool_status(DiagnosticsHost const& host,
                                              state::AppSettings const& settings,
                                              std::string_view tool_name,
                                              std::vector<std::string> const& file_names,
                                              bool can_auto_repair)
{
    auto const root = user_data_root(host);
    auto const search = diagnostics_search(host, settings, root);
    // For these two a broken copy in an early folder is passed over in favour of a working one
    // further on. When no copy answers, the tool is reported as missing, not as present but not
    // runnable.
    bool const runnable_lookup = tool_name == "ffmpeg" || tool_name == "ffprobe";
    std::optional<std::filesystem::path> found;
    for (auto const& file_name : file_names)
    {
        // Each file name gets a search through all folders before the next name is tried, as in
        // find_ytdlp.
        found = runnable_lookup ? find_runnable_tool(search, file_name, tool_name)
                                : find_tool(search, {file_name});
        if (found)
        {
            break;
        }
    }

    state::ToolStatusSnapshot status;
    status.name = std::string(tool_name);
    status.can_auto_repair = can_auto_repair;
    // Path, version and source keep their defaults for a missing tool, as there is nothing to
    // describe.
    if (!found)
    {
        auto const texts = missing_texts(tool_name);
        status.status_text = std::string(MissingText);
        status.detail_text = std::string(texts.detail);
        if (!texts.warning.empty())
        {
            status.warnings.emplace_back(texts.warning);
        }
        return status;
    }
    status.path_text = path_text(*found);
    status.source_text = source_text(host, settings, root, *found);
    // The runnable lookup hands back only the path, so ffmpeg and ffprobe are probed a second time
    // here, and this probe can still fail.
    auto version = tool_version_result(tool_name, *found);
    if (!version)
    {
        status.status_text = std::string(NotRunnableText);
        status.version_text = std::string(NoVersionText);
        status.detail_text = std::string(tool_name) + " 文件存在但不可运行。";
        // The advice to set the path by hand is added only where no automatic repair is on offer.
        if (!can_auto_repair)
        {
            status.detail_text += " 请重新配置正确的工具路径。";
        }
        status.warnings.push_back("检测到 " + std::string(tool_name) +
                                  " 文件，但运行版本检测失败，当前工具不可作为可用依赖。");
        return status;
    }
    status.status_text = std::string(ReadyText);
    status.version_text = std::move(*version);
    if (tool_name == "yt-dlp")
    {
        // The clock is dereferenced for a working yt-dlp only and must not be null then. A version
        // of 2025-01-15 is 90 days old on 2025-04-15 and still passes; one day later it is
        // outdated.
        if (auto const age = ytdlp_version_age_days(status.version_text, *host.clock);
            age && *age > YtDlpAgeLimitDays)
        {
            status.outdated = true;
            status.warnings.push_back("yt-dlp 版本距今约 " + std::to_string(*age) +
                                      " 天，可能过旧，建议在“高级 > 工具诊断”里刷新。");
        }
    }
    return status;
}

ToolDiagnosticsSnapshot build_tool_diagnostics_uncached(DiagnosticsHost const& host,
                                                        state::AppSettings const& settings)
{
    ToolDiagnosticsSnapshot out;
    // The slots are filled one after another, so the waiting times of slow probes add up.
    out.yt_dlp = inspect_tool_status(host, settings, "yt-dlp", {"yt-dlp", "yt-dlp_macos"}, true);
    out.ffmpeg = inspect_tool_status(host, settings, "ffmpeg", {"ffmpeg"}, true);
    // Not the ffprobe-beside-ffmpeg fallback of the workers: the pane shows where ffprobe itself is.
    out.ffprobe = inspect_tool_status(host, settings, "ffprobe", {"ffprobe"}, true);
    out.whisper = speech_model_status(host);
    out.tesseract = inspect_tool_status(host, settings, "tesseract", {"tesseract"}, false);
    // These copies are taken once the slots are complete; a slot changed further down would no
    // longer agree with its top-level fields.
    out.yt_dlp_path = out.yt_dlp.path_text;
    out.yt_dlp_version = out.yt_dlp.version_text;
    out.yt_dlp_source = out.yt_dlp.source_text;
    out.yt_dlp_outdated = out.yt_dlp.outdated;
    out.ffmpeg_path = out.ffmpeg.path_text;
    out.ffmpeg_version = out.ffmpeg.version_text;
    out.ffmpeg_source = out.ffmpeg.source_text;
    out.ffprobe_path = out.ffprobe.path_text;
    out.ffprobe_version = out.ffprobe.version_text;
    out.ffprobe_source = out.ffprobe.source_text;
    // The order of this list is the order of the joined warnings. The speech model and tesseract
    // have no top-level fields, but their warnings are included.
    for (auto const* slot : {&out.yt_dlp, &out.ffmpeg, &out.ffprobe, &out.whisper, &out.tesseract})
    {
        out.warnings.insert(out.warnings.end(), slot->warnings.begin(), slot->warnings.end());
    }
    return out;
}

std::string tool_diagnostics_cache_key(DiagnosticsHost const& host, state::AppSettings const& settings)
{
    std::string key = host.resource_folder ? path_text(*host.resource_folder) : std::string();
    for (auto const* part : {&settings.user_data_root_path,
                             &settings.tools_dir,
                             &settings.whisper_cli_path,
                             &settings.whisper_model_path,
                             &settings.tesseract_cli_path})
    {
        // The separator keeps neighbouring values apart: without it "ab" and "c" would give the
        // same key as "a" and "bc". An empty setting still adds its separator, so the positions
        // stay fixed.
        key.push_back('\x1f');
        key.append(*part);
    }
    return key;
}

ToolDiagnosticsSnapshot
build_tool_diagnostics_cached(DiagnosticsHost const& host, state::AppSettings const& settings, bool force)
{
    auto const key = tool_diagnostics_cache_key(host, settings);
    // The host must supply a cache; the pointer is not tested.
    auto& cache = *host.cache;
    auto guard = cache.mutex_.lock();
    if (!guard)
    {
        return build_tool_diagnostics_uncached(host, settings);
    }
    // The age is cut to whole seconds, so 59.9 seconds still reuses the entry and 60 does not. A
    // forced call skips this test but still replaces the entry.
    if (!force && cache.entry_ && cache.entry_->key == key &&
        std::chrono::duration_cast<std::chrono::seconds>(monotonic_now(host) - cache.entry_->stored_at) <
            ToolDiagnosticsReuse)
    {
        return cache.entry_->snapshot;
    }
    // Built under the lock, so a caller that arrives meanwhile waits and then reuses this build.
    auto snapshot = build_tool_diagnostics_uncached(host, settings);
    // The instant is read after the build, so slow probes do not use up the reuse time. The entry
    // is replaced only once the build is complete; if the build throws, the previous entry
    // remains.
    cache.entry_ = ToolDiagnosticsCache::Entry{key, snapshot, monotonic_now(host)};
    return snapshot;
}

} // namespace toolchain
