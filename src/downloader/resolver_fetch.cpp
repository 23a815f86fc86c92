/*
 * Runs curl and ffmpeg as child processes and turns their exit state, output and files into
 * results or errors. Page fetches pass through run_page and run_curl_capped, which hold the body
 * in memory up to a cap. Media goes through transfer_media, which writes to disk and handles
 * redirects itself so that each new link is checked before curl contacts it. Manifests go through
 * copy_manifest to run_ffmpeg, and download_douyin_media chooses between the two file routes by
 * looking at the link. The functions share no mutable state of their own: the tool path, address
 * filter and task arrive in a const Context.
 */
#include "downloader/resolver_fetch.hpp"

#include <fstream>
#include <system_error>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "downloader/douyin.hpp"
#include "downloader/progress.hpp"
#include "state/error_text.hpp"
#include "state/task_registries.hpp"
#include "state/time_text.hpp"

namespace downloader::resolver_fetch
{

namespace fs = std::filesystem;

namespace
{

// Both curl paths, run_curl_capped and transfer_media, put these on the command line, so a change
// here affects pages and media alike.
constexpr std::string_view ProtocolLimits[] = {"--proto", "=http,https", "--proto-redir", "=http,https"};

// Keeps a header value on one line: a CR or LF inside it would otherwise end the header and begin
// another. The characters are dropped, not replaced by a space, so "a\r\nb" becomes "ab".
std::string without_line_breaks(std::string_view text)
{
    std::string out;
    for (char c : text)
    {
        if (c != '\r' && c != '\n')
        {
            out.push_back(c);
        }
    }
    return out;
}

// For example, the 45 second page limit becomes 50000 ms here, which lets curl reach its own limit
// first and report the timeout on standard error.
std::chrono::milliseconds with_grace(std::chrono::seconds limit)
{
    // curl and ffmpeg keep their own limit; ours ends a child that ignores it.
    return std::chrono::duration_cast<std::chrono::milliseconds>(limit) + std::chrono::seconds(5);
}

// A page fetch: body capped at MaxPageBytes.
Result<std::string> run_page(Context const& context,
                             std::vector<std::string> arguments,
                             std::string_view link,
                             std::string_view start_text,
                             std::string_view failure_text)
{
    // "-sS" hides the progress meter but keeps error messages, which curl_stderr_or later shows.
    // There is no "-f", so an HTTP error page counts as a successful fetch and its body is
    // returned.
    std::vector<std::string> args{"-L", "-sS"};
    // The 45 here matches PageTimeLimit, which is passed below for the outer limit. Change them
    // together, or the outer limit may end curl before it can explain itself.
    for (std::string_view limit : {"--connect-timeout", "15", "--max-time", "45"})
    {
        args.emplace_back(limit);
    }
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto finished = run_curl_capped(context, std::move(args), link, PageTimeLimit, start_text);
    if (!finished)
    {
        return std::move(finished).error();
    }
    // run_curl_capped returns any finished child without judging it, so the exit check belongs
    // here. A child that was stopped or timed out also takes this branch, whatever its exit code.
    if (finished->ending != child_process::Ending::Exited || finished->exit_code != 0)
    {
        return make_error(ErrorKind::Network, curl_stderr_or(failure_text, finished->standard_error));
    }
    return url::utf8_lossy(finished->standard_output);
}

} // namespace

// Counts output while the child runs and asks for a stop once the cap is passed. A successful
// result only means that the child ended within the cap: callers must still look at the ending and
// the exit code.
Result<child_process::Finished> run_curl_capped(Context const& context,
                                                std::vector<std::string> arguments,
                                                std::string_view link,
                                                std::chrono::seconds time_limit,
                                                std::string_view start_text)
{
    std::vector<std::string> args(std::begin(ProtocolLimits), std::end(ProtocolLimits));
    args.insert(args.end(), arguments.begin(), arguments.end());
    // "--" ends the options, so a link that starts with a dash is still read as a link.
    args.emplace_back("--");
    args.emplace_back(link);
    auto child = child_process::ChildProcess::start({context.curl, std::move(args), std::nullopt}, context.task);
    if (!child)
    {
        return make_error(ErrorKind::Tool, std::string(start_text) + child.error().message);
    }
    std::size_t received = 0;
    bool too_large = false;
    child_process::WaitOptions options;
    options.time_limit = with_grace(time_limit);
    // Both callbacks refer to local variables, so those must outlive the wait call. Only standard
    // output is counted, and that includes any text added by "-w".
    options.on_line = [&](child_process::Stream stream, std::string_view line)
    {
        if (stream == child_process::Stream::Output)
        {
            received += line.size();
            // The threshold is 16 * 1024 * 1024 + 1024 = 16778240 bytes, and a count of exactly
            // that still passes. The flag never goes back to false once set.
            too_large = too_large || received > MaxPageBytes + 1024;
        }
    };
    options.stop_requested = [&] { return too_large; };
    auto finished = child->wait(options);
    if (!finished)
    {
        return make_error(ErrorKind::Tool, std::string(start_text) + finished.error().message);
    }
    // Tested before the result is handed back, because a child ended by our own stop request would
    // otherwise look like an ordinary failed run.
    if (too_large)
    {
        return make_error(ErrorKind::Network, std::string(PageTooLargeText));
    }
    return finished;
}

// The error_code overload does not throw for a file system error, and a file that is already gone
// is no error. Cleanup can therefore run without hiding the failure being reported.
void remove_file_quietly(fs::path const& file)
{
    std::error_code ignored;
    fs::remove(file, ignored);
}

// A missing file and an empty one look the same to callers, which suits the checks for more than
// 1024 bytes and the resume offset.
std::uintmax_t file_size_or_zero(fs::path const& file)
{
    std::error_code error;
    auto const size = fs::file_size(file, error);
    return error ? 0 : size;
}

douyin::JsonWalk page_walk(Context const& context)
{
    douyin::JsonWalk walk;
    if (auto const task = context.task; task && task->registries != nullptr)
    {
        // Captures copies of the registries handle and the task id, not the context, so the
        // callback does not depend on the context object staying alive.
        walk.stop_requested = [registries = task->registries, id = task->task_id]
        { return state::download_stop_requested(*registries, id); };
    }
    return walk;
}

Error stopped_error()
{
    return make_error(ErrorKind::Cancelled, std::string(progress::StopMarker));
}

// Also used for ffmpeg's standard error. Output made only of white space counts as blank and gives
// the fallback.
std::string curl_stderr_or(std::string_view fallback, std::string_view standard_error)
{
    auto const text = url::utf8_lossy(standard_error);
    auto const trimmed = douyin::trim_unicode_space(text);
    return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

// Only builds a name: nothing is created or looked up on disk. The random UUID keeps two downloads
// on the same day apart.
fs::path unique_download_path(fs::path const& folder, std::string_view prefix, std::string_view extension)
{
    return folder / (std::string(prefix) + "-" + state::current_date_text() + "-" + uuid::to_string(uuid::new_v4()) +
                     "." + std::string(extension));
}

std::pair<std::string, std::string> split_effective_url(std::string_view output, std::string_view link)
{
    // Must stay equal to the fixed part of EffectiveUrlMarker in the header, including the leading
    // line break. If they differ, the split finds nothing and the marker stays in the body.
    constexpr std::string_view Marker = "\nMOVUNA_EFFECTIVE_URL:";
    // Searches from the end because curl writes the "-w" text after the body, so a page that
    // happens to contain the marker text does not confuse the split.
    // "page\nMOVUNA_EFFECTIVE_URL:X" gives the pair (X, page).
    auto const at = output.rfind(Marker);
    if (at != std::string_view::npos)
    {
        auto const final_link = douyin::trim_unicode_space(output.substr(at + Marker.size()));
        if (!final_link.empty())
        {
            return {std::string(final_link), std::string(output.substr(0, at))};
        }
    }
    return {std::string(link), std::string(output)};
}

Result<std::string> fetch_text_with_headers(Context const& context,
                                            std::string_view link,
                                            std::string_view referer,
                                            std::string_view user_agent,
                                            std::string_view label)
{
    return run_page(context,
                    {"-A", std::string(user_agent), "-H", "Referer: " + without_line_breaks(referer)},
                    link,
                    "无法启动 curl 请求" + std::string(label) + "：",
                    "请求" + std::string(label) + "失败");
}

Result<std::string> fetch_text_with_referer(Context const& context, std::string_view link, std::string_view referer)
{
    return run_page(context,
                    {"-A", std::string(IphoneSafariAgent), "-H", "Referer: " + without_line_breaks(referer)},
                    link,
                    "无法启动 curl 请求抖音页面：",
                    "请求抖音页面失败");
}

Result<std::pair<std::string, std::string>> fetch_with_effective_url(Context const& context,
                                                                     std::string_view link,
                                                                     std::vector<std::string> const& headers,
                                                                     std::string_view user_agent,
                                                                     std::string_view start_text,
                                                                     std::string_view failure_text)
{
    // "-w" makes curl print the link it ended on after following redirects. That text travels in
    // the same output as the body, and split_effective_url takes it off again.
    std::vector<std::string> args{"-A", std::string(user_agent), "-w", std::string(EffectiveUrlMarker)};
    for (auto const& header : headers)
    {
        args.emplace_back("-H");
        args.push_back(without_line_breaks(header));
    }
    auto body = run_page(context, std::move(args), link, start_text, failure_text);
    if (!body)
    {
        return std::move(body).error();
    }
    return split_effective_url(*body, link);
}

Result<std::pair<std::string, std::string>> resolve_final_url_and_text(Context const& context, std::string_view link)
{
    return fetch_with_effective_url(
        context, link, {}, IphoneSafariAgent, "无法启动 curl 解析短链：", "解析抖音短链失败");
}

// Each pass checks one link, runs curl once without following redirects, and then returns on 2xx,
// goes round again on a redirect, or fails.
Result<std::string> transfer_media(Context const& context, MediaTransfer const& transfer)
{
    // One deadline covers the address checks and all hops together, so a chain of redirects cannot
    // multiply the time limit.
    auto const deadline = std::chrono::steady_clock::now() + transfer.time_limit;
    auto const offset = transfer.resume ? file_size_or_zero(transfer.target) : 0;
    // A resumed transfer writes beside the target, because only the status code tells whether the
    // body is the missing tail or the whole file.
    fs::path const output = transfer.resume ? fs::path(transfer.target.string() + ".part") : transfer.target;
    // In resume mode this also discards the bytes that an earlier transfer had saved. Without
    // resume both paths are the same file and the second removal does nothing.
    auto fail = [&](ErrorKind kind, std::string text) -> Result<std::string>
    {
        remove_file_quietly(output);
        remove_file_quietly(transfer.target);
        return make_error(kind, std::move(text));
    };
    std::string current = transfer.link;
    // The bound is inclusive: with MaxMediaRedirects at 5 there are up to six requests, the first
    // link plus five redirects.
    for (int hop_index = 0; hop_index <= MaxMediaRedirects; ++hop_index)
    {
        auto hop = media_enrichment::checked_cover_hop(current, context.address_filter);
        if (!hop)
        {
            return fail(ErrorKind::Invalid, std::string(NonPublicAddressText));
        }
        // The cast drops fractions: with 587.6 seconds left curl gets 587, and with 0.9 left the
        // transfer fails below. Zero must not reach "--max-time", since curl reads it as no limit.
        auto const left =
            std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::seconds(0))
        {
            return fail(ErrorKind::Network, transfer.failure_text);
        }
        // "-f" turns HTTP 400 and above into a non-zero exit, handled with the other curl
        // failures. A 3xx still exits with 0, and without "-L" it is left for the loop to follow.
        std::vector<std::string> args{"-f", "-sS"};
        args.insert(args.end(), std::begin(ProtocolLimits), std::end(ProtocolLimits));
        for (std::string_view fixed : {"--max-redirs", "0", "--connect-timeout", "20", "--max-time"})
        {
            args.emplace_back(fixed);
        }
        args.push_back(std::to_string(left.count()));
        if (transfer.user_agent)
        {
            args.emplace_back("-A");
            args.push_back(*transfer.user_agent);
        }
        for (auto const& header : transfer.headers)
        {
            args.emplace_back("-H");
            args.push_back(without_line_breaks(header));
        }
        if (transfer.resume)
        {
            args.emplace_back("-H");
            // A target of 1500 bytes asks for "bytes=1500-". A missing or empty one asks for
            // "bytes=0-", the whole file.
            args.push_back("Range: bytes=" + std::to_string(offset) + "-");
        }
        if (transfer.config)
        {
            args.emplace_back("-K");
            args.push_back(transfer.config->string());
        }
        // Every connection goes to the checked address: a second name lookup cannot answer otherwise.
        args.emplace_back("--connect-to");
        // The two empty fields before the address match any host and port, so address A with port
        // 443 gives "::A:443". The link keeps its host name, which curl still uses for the Host
        // header and the TLS certificate.
        args.push_back("::" + hop->address + ":" + std::to_string(hop->port));
        args.emplace_back("-w");
        // The parsing below depends on this order. The body goes to the file named by "-o", so
        // standard output holds only these three fields. curl gives redirect_url as an absolute
        // link, ready for the next check.
        args.emplace_back("%{http_code}\n%{redirect_url}\n%{content_type}");
        args.emplace_back("-o");
        args.push_back(output.string());
        args.emplace_back("--");
        // The dereference relies on the hop check above having accepted this same string.
        args.push_back(url::parse(current)->href());
        auto finished = child_process::run(
            {context.curl, std::move(args), std::nullopt}, with_grace(left), context.task);
        if (!finished)
        {
            if (transfer.resume)
            {
                // Nothing was fetched: what the first transfer got stays for a later try.
                remove_file_quietly(output);
                return make_error(ErrorKind::Tool, transfer.start_text + finished.error().message);
            }
            return fail(ErrorKind::Tool, transfer.start_text + finished.error().message);
        }
        if (finished->ending != child_process::Ending::Exited || finished->exit_code != 0)
        {
            return fail(ErrorKind::Network, curl_stderr_or(transfer.failure_text, finished->standard_error));
        }
        std::string_view out = finished->standard_output;
        // Missing line breaks are tolerated: without the first, the whole output is taken as the
        // code and the other fields are empty.
        auto const first_break = out.find('\n');
        auto const code = out.substr(0, first_break);
        std::string_view rest = first_break == std::string_view::npos ? std::string_view() : out.substr(first_break + 1);
        auto const second_break = rest.find('\n');
        auto const location = std::string(douyin::trim_unicode_space(rest.substr(0, second_break)));
        auto const content_type = second_break == std::string_view::npos
                                      ? std::string()
                                      : ascii::to_lower(douyin::trim_unicode_space(rest.substr(second_break + 1)));
        if (code.size() == 3 && code[0] == '2')
        {
            if (transfer.resume)
            {
                std::error_code error;
                // 206 carries only the missing bytes, while another 2xx such as 200 carries the
                // whole file. With 1000 of 5000 bytes on disk, a 206 appends 4000, and a 200
                // brings 5000 that are renamed over the target.
                if (code == "206")
                {
                    std::ofstream append(transfer.target, std::ios::binary | std::ios::app);
                    std::ifstream part(output, std::ios::binary);
                    append << part.rdbuf();
                    // Flushing before the test brings out write errors still held in the buffer.
                    // Inserting an empty stream buffer also sets the fail bit, so a 206 without a
                    // body ends as a failure.
                    append.flush();
                    if (!append || !part)
                    {
                        return fail(ErrorKind::Io, transfer.failure_text);
                    }
                    // Closed first because Windows does not normally delete a file that is still
                    // open.
                    part.close();
                    remove_file_quietly(output);
                }
                else if (fs::rename(output, transfer.target, error); error)
                {
                    return fail(ErrorKind::Io, transfer.failure_text);
                }
            }
            return content_type;
        }
        // Only a 3xx that names a next link continues. A 304 or another status without a location
        // ends here.
        if (code.size() != 3 || code[0] != '3' || location.empty())
        {
            return fail(ErrorKind::Network, transfer.failure_text);
        }
        // The new link is not used until the address check at the top of the loop has accepted it.
        current = location;
    }
    // Reached when the last permitted request was answered with yet another redirect.
    return fail(ErrorKind::Network, transfer.failure_text);
}

bool manifest_host_allowed(Context const& context, std::string_view link)
{
    return media_enrichment::checked_cover_hop(link, context.address_filter).has_value();
}

// run.target must name the same file that run.arguments tells ffmpeg to write, since the result
// check and the cleanup look only at run.target.
Result<void> run_ffmpeg(Context const& context, FfmpegRun const& run)
{
    auto finished =
        child_process::run({run.ffmpeg, run.arguments, std::nullopt}, with_grace(run.time_limit), context.task);
    if (!finished)
    {
        // This removes a file that was already at the target too, even if ffmpeg never started.
        remove_file_quietly(run.target);
        return make_error(ErrorKind::Tool, run.start_text + finished.error().message);
    }
    std::error_code error;
    bool const exists = fs::is_regular_file(run.target, error);
    // The limit is exclusive: 1024 bytes fail and 1025 pass. Exit code 0 alone is not enough, as
    // the file must also exist.
    bool const sized = !run.require_more_than_1024 || file_size_or_zero(run.target) > 1024;
    if (finished->ending == child_process::Ending::Exited && finished->exit_code == 0 && exists && sized)
    {
        return {};
    }
    // A stopped, timed-out or failed copy leaves nothing half-written behind.
    remove_file_quietly(run.target);
    return make_error(ErrorKind::Tool, curl_stderr_or(run.failure_text, finished->standard_error));
}

Result<void> copy_manifest(Context const& context,
                           std::optional<fs::path> const& ffmpeg,
                           std::string_view link,
                           std::string_view referer,
                           std::string_view user_agent,
                           fs::path const& target,
                           std::string_view start_text,
                           std::string_view failure_text)
{
    if (!ffmpeg)
    {
        return make_error(ErrorKind::Tool, "解析到 m3u8，但未找到 ffmpeg");
    }
    // Both refusals come before ffmpeg is started and leave the target path untouched.
    if (!manifest_host_allowed(context, link))
    {
        return make_error(ErrorKind::Invalid, std::string(NonPublicAddressText));
    }
    FfmpegRun run;
    run.ffmpeg = *ffmpeg;
    // "-y" overwrites without asking a question that nobody would answer. "-headers" applies to
    // the input that follows, so it must stand before "-i", and it takes all headers as one string
    // with CRLF after each. "-c copy" repackages the streams without encoding them again.
    run.arguments = {"-y",
                     "-headers",
                     "Referer: " + without_line_breaks(referer) + "\r\nUser-Agent: " + std::string(user_agent) + "\r\n",
                     "-i",
                     std::string(link),
                     "-c",
                     "copy",
                     target.string()};
    run.target = target;
    run.start_text = std::string(start_text);
    run.failure_text = std::string(failure_text);
    return run_ffmpeg(context, run);
}

Result<fs::path> download_douyin_media(Context const& context,
                                       std::string_view media_link,
                                       fs::path const& folder,
                                       std::string_view referer,
                                       std::optional<fs::path> const& ffmpeg)
{
    std::error_code made;
    // A folder that already exists is not an error.
    fs::create_directories(folder, made);
    if (made)
    {
        return make_error(ErrorKind::Io, state::display_error(made));
    }
    auto const link = douyin::normalize_douyin_media_url(media_link);
    auto const target = unique_download_path(folder, "douyin-fallback", "mp4");
    // Looks for the text anywhere in the link, query included and in any letter case, and not only
    // at the end of the path.
    if (ascii::to_lower(link).find(".m3u8") != std::string::npos)
    {
        if (auto copied = copy_manifest(context,
                                        ffmpeg,
                                        link,
                                        referer,
                                        IphoneSafariAgent,
                                        target,
                                        "无法启动 ffmpeg 下载抖音 m3u8：",
                                        "ffmpeg 下载抖音 m3u8 失败");
            !copied)
        {
            return std::move(copied).error();
        }
        return target;
    }
    MediaTransfer transfer;
    transfer.link = link;
    transfer.target = target;
    transfer.user_agent = std::string(IphoneSafariAgent);
    // The referer can go in as it is, because transfer_media strips line breaks from each header.
    transfer.headers = {"Referer: " + std::string(referer)};
    transfer.start_text = "无法启动 curl 直链下载：";
    transfer.failure_text = "抖音直链下载失败";
    if (auto sent = transfer_media(context, transfer); !sent)
    {
        return std::move(sent).error();
    }
    // A 2xx answer may still be a tiny or empty body instead of a video, so 1024 bytes or fewer
    // counts as a failed download. The content type returned by the transfer is not looked at.
    if (file_size_or_zero(target) <= 1024)
    {
        remove_file_quietly(target);
        return make_error(ErrorKind::Network, "抖音直链下载失败");
    }
    return target;
}

} // namespace downloader::resolver_fetch
