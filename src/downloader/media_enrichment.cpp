/*
 * Fills in what a finished download can show besides the video: size text, probed duration and
 * resolution, a first frame and a cover. enrich_downloaded_video drives the work, and a step that
 * fails leaves its value as it was or empty instead of raising an error. Covers come from an
 * existing local file or from the web; a web cover is fetched hop by hop, where checked_cover_hop
 * resolves and filters the host, cover_curl_arguments pins curl to that address, and
 * download_cover_url reads curl's printed status to decide on the next hop. Images are stored
 * through cover_target, which picks the name, and then write_cover, which copies by the rule that
 * name calls for. Nothing is shared between calls except the library folders on disk, so names are
 * chosen late and checked again on writing.
 */
#include "downloader/media_enrichment.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "downloader/metadata.hpp"
#include "downloader/validation.hpp"
#include "repository/fs_utils.hpp"
#include "repository/records.hpp"
#include "repository/relink.hpp"

namespace downloader::media_enrichment
{

namespace fs = std::filesystem;

namespace
{

// Sent when the cover link contains "qq.com"; cover_curl_arguments gives other links BrowserAgent.
constexpr std::string_view WeChatAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 "
    "(KHTML, like Gecko) Mobile/15E148 MicroMessenger/8.0.54";
constexpr std::string_view BrowserAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 "
    "(KHTML, like Gecko) Version/16.0 Mobile/15E148 Safari/604.1";

// Works byte by byte for ASCII comparisons. The lambda takes unsigned char because std::tolower is
// undefined for negative values, which UTF-8 bytes become where char is signed.
std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(),
                   out.end(),
                   out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Blank text gives an empty string, so callers need only test for empty. For " ab " first is 1 and
// last is 2, so two characters are kept.
std::string trimmed(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
    {
        return {};
    }
    auto const last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The comparison is case-sensitive and expects text without leading blanks, so callers trim first.
// It looks at the scheme only; whether the rest is a usable URL is left to checked_cover_hop.
bool is_http_text(std::string_view text)
{
    return text.starts_with("http://") || text.starts_with("https://");
}

std::string stem_or(fs::path const& video, std::string_view fallback)
{
    auto stem = video.stem().string();
    return stem.empty() ? std::string(fallback) : stem;
}

// Strictly larger: a file of exactly `bytes` bytes fails. A missing or unreadable file sets the
// error and counts as too small, so callers need no separate existence test.
bool file_larger_than(fs::path const& file, std::uintmax_t bytes)
{
    std::error_code error;
    auto const size = fs::file_size(file, error);
    return !error && size > bytes;
}

// The error_code overload keeps a missing file or a refused removal from throwing, so this can be
// called whether or not a tool got as far as writing its output.
void remove_quietly(fs::path const& file)
{
    std::error_code ignored;
    fs::remove(file, ignored);
}

// A kept local cover reference: non-blank, not a URL, and present after normalisation.
std::optional<fs::path> existing_local_reference(std::string_view cover)
{
    auto const text = trimmed(cover);
    if (text.empty() || is_http_text(text))
    {
        return std::nullopt;
    }
    auto path = repository::relink::normalize_local_path_input(text);
    std::error_code error;
    if (path.empty() || !fs::exists(path, error))
    {
        return std::nullopt;
    }
    return path;
}

// The library's cover folder, created when missing; none when it cannot be made or leads out of the
// library (a folder link prepared by someone else).
std::optional<fs::path> cover_folder(fs::path const& library_root)
{
    auto folder = library_root / fs::path(std::string(CoverFolderName));
    if (!repository::fs_utils::prepare_library_folder(library_root, folder))
    {
        return std::nullopt;
    }
    return folder;
}

struct RefererRule
{
    // Unused slots hold "". They have to be skipped when matching, since a search for an empty
    // string succeeds in any link.
    std::array<std::string_view, 4> hosts;
    // Written without a trailing slash: the Origin header takes it as it stands, the Referer
    // header adds the slash.
    std::string_view root;
};

} // namespace

// Judges by the name alone and never opens the file. The last dot counts, in either case:
// "a.b.JPG" passes, "photo." and a name without a dot do not. A name that is only ".jpg" passes
// too, which path.extension() would have treated as having no extension.
bool is_image_path(fs::path const& path)
{
    auto const name = path.filename().string();
    auto const dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size())
    {
        return false;
    }
    auto const ext = lower(std::string_view(name).substr(dot + 1));
    return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp";
}

// Takes a numeric address, with or without IPv6 brackets, and does no name lookup. Text that
// inet_pton cannot read, a host name included, counts as non-public, so an unreadable answer is
// refused instead of let through.
bool is_non_public_address(std::string_view address)
{
    std::string text(address);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    {
        text = text.substr(1, text.size() - 2);
    }
    in_addr v4{};
    in6_addr v6{};
    // Expects host byte order, so that the top byte is the first octet. With octets 172 and 20 in
    // front, a is 172 and b is 20, inside 16 to 31, and the address is blocked; with 172 and 32 it
    // is not. The last test, 224 and above, covers multicast, the reserved range and broadcast.
    auto v4_blocked = [](std::uint32_t host)
    {
        auto const a = host >> 24;
        auto const b = (host >> 16) & 0xff;
        return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
               (a == 192 && b == 168) || (a == 100 && b >= 64 && b <= 127) || a >= 224;
    };
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
    {
        return v4_blocked(ntohl(v4.s_addr));
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    {
        auto const* b = v6.s6_addr;
        // An IPv4 address can be carried in the last four bytes of an IPv6 one. Those bytes go
        // through the IPv4 rules, otherwise a private IPv4 address would pass when written in IPv6
        // form.
        if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6))
        {
            std::uint32_t host = (std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) |
                                 (std::uint32_t(b[14]) << 8) | std::uint32_t(b[15]);
            return v4_blocked(host);
        }
        // The mask drops the lowest bit of the first byte, so 0xfc and 0xfd both match: the unique
        // local range.
        return IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) ||
               IN6_IS_ADDR_SITELOCAL(&v6) || IN6_IS_ADDR_MULTICAST(&v6) || (b[0] & 0xfe) == 0xfc;
    }
    // Not an address at all: nothing to reach.
    return true;
}

// Checks one URL and resolves its host, blocking for the lookup. The result holds the host as
// parsed, the port and one numeric address to connect to. Nothing is returned for a URL that is
// not http(s), carries a user name or password, does not resolve, or has an address the filter
// refuses.
std::optional<CoverHop> checked_cover_hop(std::string_view link, AddressFilter const& filter)
{
    auto parsed = url::parse(link);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
        parsed->host->empty() || !parsed->username.empty() || !parsed->password.empty())
    {
        return std::nullopt;
    }
    CoverHop hop;
    hop.host = *parsed->host;
    // An explicit port wins; otherwise the scheme decides, giving 443 for https and 80 for http.
    hop.port = parsed->port ? *parsed->port : url::default_port(parsed->scheme).value_or(80);
    // A bracketed IPv6 literal is stripped for the resolver and inet_pton, which take the bare
    // form. hop.host keeps its brackets.
    std::string lookup = hop.host;
    if (lookup.size() > 2 && lookup.front() == '[' && lookup.back() == ']')
    {
        lookup = lookup.substr(1, lookup.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps the resolver from listing one address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(lookup.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    {
        return std::nullopt;
    }
    in6_addr literal6{};
    in_addr literal4{};
    hop.host_is_address = ::inet_pton(AF_INET, lookup.c_str(), &literal4) == 1 ||
                          ::inet_pton(AF_INET6, lookup.c_str(), &literal6) == 1;
    bool all_allowed = true;
    for (auto* entry = found; entry != nullptr; entry = entry->ai_next)
    {
        char buffer[INET6_ADDRSTRLEN] = {};
        // The two families keep the address at different places in their socket structures, so the
        // cast has to follow ai_family before inet_ntop reads it.
        void const* raw =
            entry->ai_family == AF_INET
                ? static_cast<void const*>(&reinterpret_cast<sockaddr_in const*>(entry->ai_addr)->sin_addr)
                : static_cast<void const*>(&reinterpret_cast<sockaddr_in6 const*>(entry->ai_addr)->sin6_addr);
        // A given filter replaces the built-in test instead of adding to it. It receives the name
        // without brackets and the numeric address.
        bool const allowed = ::inet_ntop(entry->ai_family, raw, buffer, sizeof buffer) != nullptr &&
                             (filter ? filter(lookup, buffer) : !is_non_public_address(buffer));
        if (!allowed)
        {
            // One address that may not be reached refuses the host: which one a connection would
            // use is not ours to decide.
            all_allowed = false;
            // Leaves the loop instead of returning, so that the resolver's list is still freed
            // below.
            break;
        }
        if (hop.address.empty())
        {
            // Only the first address is kept for pinning, though the loop goes on to check the
            // others. IPv6 gets brackets so that a port can be appended after a colon.
            hop.address =
                entry->ai_family == AF_INET6 ? "[" + std::string(buffer) + "]" : std::string(buffer);
        }
    }
    ::freeaddrinfo(found);
    if (!all_allowed || hop.address.empty())
    {
        return std::nullopt;
    }
    return hop;
}

// The host of a link that passes checked_cover_hop, without IPv6 brackets. Each call repeats the
// name lookup.
std::optional<std::string> public_cover_host(std::string_view link)
{
    auto hop = checked_cover_hop(link);
    if (!hop)
    {
        return std::nullopt;
    }
    auto host = hop->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

// Builds the argument list only; nothing is run. `link` is the URL of this hop, `original_url` the
// one the chain began with, and the headers follow the latter, so a redirect to another host keeps
// the first site's Referer and agent. When it is empty, `link` decides.
std::vector<std::string> cover_curl_arguments(std::string_view link,
                                              fs::path const& temporary_file,
                                              std::optional<CoverHop> const& pin,
                                              std::string_view original_url)
{
    auto const lowered = lower(original_url.empty() ? link : original_url);
    bool const tencent = lowered.find("qq.com") != std::string::npos;
    // Tried in order and the first match wins. A link that matches no rule is sent without Referer
    // and Origin.
    static constexpr std::array<RefererRule, 4> rules{{
        {{"bilibili.com", "", "", ""}, "https://www.bilibili.com"},
        {{"xiaohongshu.com", "xhscdn.com", "xhscdn.net", ""}, "https://www.xiaohongshu.com"},
        {{"douyin.com", "douyinpic.com", "douyinstatic.com", "byteimg.com"}, "https://www.douyin.com"},
        {{"qq.com", "", "", ""}, "https://channels.weixin.qq.com"},
    }};
    std::optional<std::string_view> root;
    for (auto const& rule : rules)
    {
        for (auto host : rule.hosts)
        {
            if (!host.empty() && lowered.find(host) != std::string::npos)
            {
                root = rule.root;
                break;
            }
        }
        if (root)
        {
            break;
        }
    }
    // No -L: redirects are followed one checked hop at a time by the caller.
    std::vector<std::string> args{"-f",
                                  "-s",
                                  "--proto",
                                  "=http,https",
                                  "--proto-redir",
                                  "=http,https",
                                  "--max-redirs",
                                  "0",
                                  "-w",
                                  "%{http_code} %{redirect_url}",
                                  "--connect-timeout",
                                  "15",
                                  "--max-time",
                                  "120",
                                  "-A",
                                  std::string(tencent ? WeChatAgent : BrowserAgent)};
    if (root)
    {
        args.emplace_back("-H");
        args.push_back("Referer: " + std::string(*root) + "/");
        args.emplace_back("-H");
        args.push_back("Origin: " + std::string(*root));
    }
    if (pin)
    {
        // Every connection of this run goes to the checked address, whatever host curl reads from the
        // URL: a second name lookup cannot answer differently.
        args.emplace_back("--connect-to");
        // The empty host and port before the address match any request; the port is the one
        // checked with the hop.
        args.push_back("::" + pin->address + ":" + std::to_string(pin->port));
    }
    args.emplace_back("-o");
    args.push_back(temporary_file.string());
    // Ends the options, so the link is read as a URL whatever it begins with.
    args.emplace_back("--");
    args.emplace_back(link);
    return args;
}

// Tries up to three positions and returns the path of the first usable image. A failed position
// may lie past the end of a very short video or give too small an image, so the next one is tried;
// a run that cannot be started or was stopped ends the attempt at once.
std::optional<std::string> generate_first_frame(fs::path const& library_root,
                                                fs::path const& video,
                                                fs::path const& ffmpeg,
                                                std::optional<child_process::TaskLink> task)
{
    auto const folder = library_root / fs::path(std::string(FirstFrameFolderName));
    if (!repository::fs_utils::prepare_library_folder(library_root, folder))
    {
        return std::nullopt;
    }
    // A stem that is not valid UTF-8 would change when the path is returned as text, and that text
    // would no longer name the file. "video" is used in its place.
    auto const stem = url::utf8_lossy(video.stem().string()) == video.stem().string() ? video.stem().string()
                                                                                      : std::string("video");
    for (std::string_view position : {"00:00:00.300", "00:00:00.800", "00:00:01.200"})
    {
        // Picked anew for each position; a failed target is removed first, so its name can be free
        // again.
        auto target = repository::records::unique_file_path(folder, stem + "-首帧.jpg");
        if (!target)
        {
            return std::nullopt;
        }
        // With -ss before -i ffmpeg seeks in the input instead of decoding up to the position.
        child_process::Command command{ffmpeg,
                                       {"-y",
                                        "-ss",
                                        std::string(position),
                                        "-i",
                                        video.string(),
                                        "-frames:v",
                                        "1",
                                        "-q:v",
                                        "2",
                                        target->string()},
                                       std::nullopt};
        auto finished = child_process::run(command, FrameTimeLimit, task);
        if (!finished)
        {
            return std::nullopt;
        }
        // Exit code 0 alone is not enough, since ffmpeg can end normally without writing a frame.
        if (finished->ending == child_process::Ending::Exited && finished->exit_code == 0 &&
            file_larger_than(*target, 1024))
        {
            return url::utf8_lossy(target->string());
        }
        // An undersized image of a failed position is no first frame.
        remove_quietly(*target);
        // Tested after the removal, so a stopped run leaves no partial image behind.
        if (finished->ending == child_process::Ending::Stopped)
        {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

namespace
{

// The lexical comparison answers without touching the disk and also holds when the file is gone.
// fs::equivalent then finds one file under two spellings or through a link; an error counts as
// different files.
[[nodiscard]] bool same_cover_file(fs::path const& a, fs::path const& b)
{
    if (a.lexically_normal() == b.lexically_normal())
    {
        return true;
    }
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

// Where a cover named `name` goes in `folder`: that name when nothing is there or it is the record's own
// cover (refreshed in place), else the first free "{stem}-2.{ext}", ... . Two videos of one stem from
// different folders would otherwise share, and overwrite, one cover file.
struct CoverTarget
{
    fs::path path;
    // Tells write_cover which copy to use: overwriting for the record's own cover, new-file-only
    // for a name found free.
    bool replaces_own = false;
};

// With "clip.jpg" taken by another video the result is a free numbered name; with "clip.jpg" being
// own_cover it is that path again. Nothing is created here, so a free name can be taken before
// write_cover runs.
[[nodiscard]] std::optional<CoverTarget>
cover_target(fs::path const& folder, std::string const& name, std::optional<fs::path> const& own_cover)
{
    fs::path const plain = folder / name;
    if (own_cover && same_cover_file(plain, *own_cover))
    {
        return CoverTarget{plain, true};
    }
    auto free = repository::records::unique_file_path(folder, name);
    if (!free)
    {
        return std::nullopt;
    }
    return CoverTarget{*free, false};
}

// A name picked as free is written only if it is still free, so that a writer that took it meanwhile
// keeps its file.
[[nodiscard]] bool write_cover(fs::path const& library_root, fs::path const& source, CoverTarget const& target)
{
    return target.replaces_own
               ? static_cast<bool>(repository::fs_utils::library_copy_file(library_root, source, target.path))
               : static_cast<bool>(repository::fs_utils::library_copy_new_file(library_root, source, target.path));
}

} // namespace

// Accepts a local path or a web address and returns the path of the stored cover. A local file is
// copied and the source stays where it is. A web image is fetched into a temporary file, checked
// for size and then copied under its final name. Callers that must not let a local file in have to
// test for a web address themselves.
std::optional<std::string> download_cover_url(fs::path const& library_root,
                                              fs::path const& video,
                                              std::string_view cover,
                                              std::optional<child_process::TaskLink> task,
                                              AddressFilter const& filter,
                                              std::optional<fs::path> const& own_cover)
{
    auto const text = trimmed(cover);
    if (auto source = existing_local_reference(text))
    {
        auto folder = cover_folder(library_root);
        if (!folder)
        {
            return std::nullopt;
        }
        auto ext = source->extension().string();
        // The copy keeps the source's extension; one that is missing or only "." becomes ".jpg".
        auto const name = stem_or(video, "cover") + (ext.size() > 1 ? ext : std::string(".jpg"));
        // Without this exit the cover would be copied onto itself or stored a second time under a
        // numbered name.
        if (source->lexically_normal() == (*folder / name).lexically_normal())
        {
            return source->string(); // the reference is already the cover file
        }
        auto const target = cover_target(*folder, name, own_cover);
        if (!target || !write_cover(library_root, *source, *target))
        {
            return std::nullopt;
        }
        return target->path.string();
    }
    if (!is_http_text(text))
    {
        return std::nullopt;
    }
    auto folder = cover_folder(library_root);
    if (!folder)
    {
        return std::nullopt;
    }
    auto const lowered = lower(text);
    // Guessed from the whole URL, query included, not from the image data. ".webp" is tested
    // first, so a link ending in ".png.webp" gives webp; a link with neither gives jpg.
    std::string_view const ext = lowered.find(".webp") != std::string::npos  ? "webp"
                                 : lowered.find(".png") != std::string::npos ? "png"
                                                                             : "jpg";
    auto const stem = stem_or(video, "cover");
    // The random part keeps two downloads for videos of one stem from writing into the same
    // temporary file.
    auto const temporary =
        *folder / ("." + stem + ".cover-download-" + uuid::to_string(uuid::new_v4()) + ".tmp");
    // One deadline for the whole chain: each run gets only the time left, so redirects cannot add
    // up to more than the limit. The steady clock is unaffected by changes of the system time.
    auto const deadline = std::chrono::steady_clock::now() + CoverTimeLimit;
    std::string current = text;
    bool fetched = false;
    // The first request is not a redirect, so the loop allows MaxCoverRedirects + 1 requests.
    // Running out of hops leaves `fetched` false.
    for (int hop_index = 0; hop_index <= MaxCoverRedirects; ++hop_index)
    {
        auto hop = checked_cover_hop(current, filter);
        // Measured after the hop check, so time spent on the name lookup counts against the
        // deadline.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!hop || left <= std::chrono::milliseconds(0))
        {
            break;
        }
        // curl gets the URL as our parser serialises it, so both read the same host.
        auto const href = url::parse(current)->href();
        child_process::Command command{
            fs::path(std::string(CurlPath)), cover_curl_arguments(href, temporary, hop, text), std::nullopt};
        auto finished = child_process::run(command, left, task);
        // Because of curl's -f, a 4xx or 5xx answer arrives here as a nonzero exit code.
        if (!finished || finished->ending != child_process::Ending::Exited || finished->exit_code != 0)
        {
            break;
        }
        // "%{http_code} %{redirect_url}": a 3xx with a Location is the next hop, a 2xx the image.
        auto const& out = finished->standard_output;
        // For "302 " followed by a URL the code is "302" and the rest the location. For "200 " the
        // location is empty.
        auto const blank = out.find(' ');
        auto const code = out.substr(0, blank);
        auto const location = blank == std::string::npos ? std::string() : trimmed(out.substr(blank + 1));
        if (code.size() == 3 && code[0] == '2')
        {
            fetched = true;
            break;
        }
        if (code.size() != 3 || code[0] != '3' || location.empty())
        {
            break;
        }
        // The new location goes through checked_cover_hop at the top of the loop, just as the
        // first link did.
        current = location;
    }
    // The size test turns away empty or tiny bodies sent with a success status.
    if (!fetched || !file_larger_than(temporary, 1024))
    {
        remove_quietly(temporary);
        return std::nullopt;
    }
    // The name is picked once the image is here, so that a failed fetch leaves no name taken.
    auto const target = cover_target(*folder, stem + "." + std::string(ext), own_cover);
    bool const copied = target && write_cover(library_root, temporary, *target);
    remove_quietly(temporary);
    if (!copied)
    {
        return std::nullopt;
    }
    return target->path.string();
}

// Takes the enrichment by value and returns it completed. Existing values are kept where a step
// yields nothing. The order matters for covers: a kept local file comes first, then the web
// address, then the run's thumbnail, each tried only if the ones before gave no path.
DownloadEnrichment enrich_downloaded_video(EnrichRequest const& request, DownloadEnrichment enrichment)
{
    enrichment.file_size_text = metadata::file_size_text(request.video);
    if (request.ffprobe)
    {
        // Each field is replaced only when the probe has it, so a partial probe does not erase
        // what the source reported.
        if (auto probe = validation::probe_media(*request.ffprobe, request.video, request.task))
        {
            if (probe->duration_text)
            {
                enrichment.duration_text = probe->duration_text;
            }
            if (probe->duration_seconds)
            {
                enrichment.duration_seconds = probe->duration_seconds;
            }
            if (probe->resolution_text)
            {
                enrichment.resolution_text = probe->resolution_text;
            }
        }
    }
    if (request.ffmpeg && !request.first_frame_made && !enrichment.video_first_frame_path)
    {
        enrichment.video_first_frame_path =
            generate_first_frame(request.library_root, request.video, *request.ffmpeg, request.task);
    }
    // A recorded path that is blank, a URL or no longer on disk is cleared, which opens the way
    // for the sources below.
    if (enrichment.post_cover_path)
    {
        auto kept = existing_local_reference(*enrichment.post_cover_path);
        enrichment.post_cover_path = kept ? std::optional<std::string>(kept->string()) : std::nullopt;
    }
    // The cover URL is the source's word (yt-dlp puts a video's display id there when it knows no
    // thumbnail): only a web address is fetched, never a file of this computer copied in.
    if (!enrichment.post_cover_path && enrichment.post_cover_url &&
        is_http_text(trimmed(*enrichment.post_cover_url)))
    {
        enrichment.post_cover_path = download_cover_url(request.library_root,
                                                        request.video,
                                                        *enrichment.post_cover_url,
                                                        request.task,
                                                        request.cover_address_filter);
    }
    if (request.run_thumbnail)
    {
        if (!enrichment.post_cover_path)
        {
            // This call may copy a local file, since the thumbnail path comes from the request and
            // not from the source's cover URL.
            enrichment.post_cover_path = download_cover_url(
                request.library_root, request.video, request.run_thumbnail->string(), request.task);
        }
        // Removed whether it was used or not; by now the cover folder holds its own copy if one
        // was made.
        remove_quietly(*request.run_thumbnail);
    }
    return enrichment;
}

} // namespace downloader::media_enrichment
