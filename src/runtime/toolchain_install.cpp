// The installers of yt-dlp and of the ffmpeg/ffprobe pair (see toolchain.hpp).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ascii.hpp"
#include "base/http_client.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "runtime/toolchain.hpp"
#include "state/child_process.hpp"
#include "state/error_text.hpp"
#include "state/record_digest.hpp"
#include "state/text.hpp"
#include "transcription/sensevoice.hpp"

template <>
struct json::RecordTraits<toolchain::FfmpegToolArtifact>
{
    using R = toolchain::FfmpegToolArtifact;
    static constexpr std::string_view name = "FfmpegToolArtifact";
    static constexpr auto fields = std::make_tuple(json::field("name", &R::name, json::Presence::Required),
                                                   json::field("fileName", &R::file_name, json::Presence::Required),
                                                   json::field("url", &R::url, json::Presence::Required),
                                                   json::field("sha256", &R::sha256, json::Presence::Required),
                                                   json::field("bytes", &R::bytes, json::Presence::Required));
};

template <>
struct json::RecordTraits<toolchain::FfmpegPlatformArtifacts>
{
    using R = toolchain::FfmpegPlatformArtifacts;
    static constexpr std::string_view name = "FfmpegPlatformArtifacts";
    static constexpr auto fields = std::make_tuple(json::field("os", &R::os, json::Presence::Required),
                                                   json::field("arch", &R::arch, json::Presence::Required),
                                                   json::field("tools", &R::tools, json::Presence::Required));
};

template <>
struct json::RecordTraits<toolchain::FfmpegArtifactManifest>
{
    using R = toolchain::FfmpegArtifactManifest;
    static constexpr std::string_view name = "FfmpegArtifactManifest";
    static constexpr auto fields =
        std::make_tuple(json::field("upstreamVersion", &R::upstream_version, json::Presence::Required),
                        json::field("buildRelease", &R::build_release, json::Presence::Required),
                        json::field("artifacts", &R::artifacts, json::Presence::Required));
};

namespace toolchain
{
namespace fs = std::filesystem;

namespace
{

constexpr std::string_view CurlProgram = "/usr/bin/curl";
constexpr std::size_t BodyChunk = 1'048'576;
// How much of a download may wait in memory before its write-back to disk is started.
constexpr std::uint64_t WriteBackStep = 8 * 1'048'576;
// Files from this size on are hashed by a helper thread while they arrive.
constexpr std::uint64_t HashAsideFrom = 4 * 1'048'576;

std::string shown(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

bool regular_file_exists(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool exists_at_all(fs::path const& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

void remove_tree_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

Result<void> make_executable(fs::path const& path)
{
    std::error_code error;
    fs::permissions(path,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    return {};
}

Result<fs::path> data_bin_folder(InstallSources const& sources)
{
    if (!sources.user_data_root)
    {
        return make_error(ErrorKind::NotFound, "无法确定用户数据目录");
    }
    auto root = sources.user_data_root();
    if (!root)
    {
        return std::move(root).error();
    }
    return *root / "bin";
}

Result<void> create_folder(fs::path const& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    return {};
}

// "{E}\n\n{prefix}{messages joined by "；"}", or E alone when no copy was tried.
std::string with_copy_messages(std::string error, std::string_view prefix, std::vector<std::string> const& messages)
{
    if (messages.empty())
    {
        return error;
    }
    error += "\n\n";
    error += prefix;
    for (std::size_t i = 0; i < messages.size(); ++i)
    {
        error += (i == 0 ? "" : "；") + messages[i];
    }
    return error;
}

// A packaged copy that answers its probe, used where it is; otherwise the reason.
Result<fs::path> packaged_copy(fs::path const& folder, std::string const& name, std::string_view probe_name)
{
    auto const source = folder / name;
    if (!regular_file_exists(source))
    {
        return make_error(ErrorKind::NotFound, "未找到内置工具：" + shown(source));
    }
    if (!tool_version_result(probe_name, source))
    {
        return make_error(ErrorKind::Tool, "内置工具不可运行：" + shown(source));
    }
    return source;
}

// The last path component of an https address replaced by `name`.
std::string sibling_address(std::string_view address, std::string_view name)
{
    auto const slash = address.rfind('/');
    return std::string(address.substr(0, slash + 1)) + std::string(name);
}

std::string last_component(std::string_view address)
{
    auto const slash = address.rfind('/');
    return std::string(slash == std::string_view::npos ? address : address.substr(slash + 1));
}

// The digest on the line of `file_name` in a "sha256sum"-style list ("<hex>  <name>", "<hex> *<name>"),
// lowered; none when no line names it.
std::optional<std::string> listed_digest(std::string_view list, std::string_view file_name)
{
    while (!list.empty())
    {
        auto const feed = list.find('\n');
        auto line = state::trim(list.substr(0, feed));
        list.remove_prefix(feed == std::string_view::npos ? list.size() : feed + 1);
        auto const blank = line.find_first_of(" \t");
        if (blank == std::string_view::npos)
        {
            continue;
        }
        auto const digest = line.substr(0, blank);
        auto name = state::trim(line.substr(blank));
        if (name.starts_with('*'))
        {
            name.remove_prefix(1);
        }
        if (name == file_name && digest.size() == 64 &&
            std::all_of(digest.begin(), digest.end(), [](char c) { return ascii::hex_value(c) >= 0; }))
        {
            return ascii::to_lower(digest);
        }
    }
    return std::nullopt;
}

// The expected digest of `file_name` from the release's checksum list beside `address`.
Result<std::string> ytdlp_expected_digest(InstallSources const& sources, std::string const& file_name)
{
    http_client::Request request;
    request.url = sibling_address(sources.ytdlp_address, YtDlpChecksumListName);
    request.user_agent = "Movuna yt-dlp installer";
    request.connect_timeout = std::chrono::seconds(10);
    request.total_timeout = std::chrono::seconds(60);
    request.max_body_bytes = YtDlpChecksumListLimit;
    request.ca_file = sources.ca_file;
    auto fetched = http_client::fetch(request);
    if (auto const* failure = std::get_if<http_client::TransferError>(&fetched))
    {
        if (failure->failure == http_client::Failure::TooLarge)
        {
            return make_error(ErrorKind::Invalid, "yt-dlp 校验清单超过 64 KiB，为安全起见未安装");
        }
        return make_error(ErrorKind::Network, "无法获取 yt-dlp 校验清单：" + failure->message);
    }
    auto const& answer = std::get<http_client::TextResponse>(fetched);
    if (answer.status != 200)
    {
        return make_error(ErrorKind::NotFound,
                          "yt-dlp 发布版本缺少校验清单 " + std::string(YtDlpChecksumListName) +
                              "（HTTP " + std::to_string(answer.status) + "），为安全起见未安装");
    }
    auto digest = listed_digest(answer.body, file_name);
    if (!digest)
    {
        return make_error(ErrorKind::NotFound,
                          "yt-dlp 校验清单中没有 " + file_name + " 的记录，为安全起见未安装");
    }
    return std::move(*digest);
}

// Downloads yt-dlp into `staging` with curl and installs it as `target` once its size and its digest
// check out. The staged file never outlives a failure.
Result<fs::path> download_ytdlp(InstallSources const& sources, fs::path const& staging, fs::path const& target)
{
    auto const file_name = last_component(sources.ytdlp_address);
    auto expected = ytdlp_expected_digest(sources, file_name);
    if (!expected)
    {
        return std::move(expected).error();
    }
    std::vector<std::string> arguments{"-sS", "-L", "-f", "--proto", "=https", "--proto-redir", "=https",
                                       "--retry", "2", "--connect-timeout", "10", "--max-time", "180"};
    if (!sources.ca_file.empty())
    {
        arguments.insert(arguments.end(), {"--cacert", sources.ca_file});
    }
    arguments.insert(arguments.end(), {"-o", staging.string(), "--", sources.ytdlp_address});
    // A little longer than curl's own limit, so curl reports its time-out itself.
    auto ran = child_process::run(child_process::Command{fs::path(std::string(CurlProgram)), arguments, std::nullopt},
                                  std::chrono::seconds(200));
    if (!ran)
    {
        remove_quietly(staging);
        return make_error(ErrorKind::Tool, "无法启动 curl 下载 yt-dlp：" + ran.error().message);
    }
    if (ran->ending != child_process::Ending::Exited || ran->exit_code != 0)
    {
        remove_quietly(staging);
        auto const said = url::utf8_lossy(ran->standard_error);
        auto const trimmed = state::trim(said);
        return make_error(ErrorKind::Network, trimmed.empty() ? std::string("下载 yt-dlp 失败") : std::string(trimmed));
    }
    auto fail = [&staging](std::string message) -> Result<fs::path>
    {
        remove_quietly(staging);
        return make_error(ErrorKind::Tool, std::move(message));
    };
    std::error_code error;
    auto const size = fs::file_size(staging, error);
    if (error)
    {
        return fail(state::display_error(error));
    }
    if (size < YtDlpMinimumBytes)
    {
        return fail("下载到的 yt-dlp 文件不完整");
    }
    auto digest = sensevoice::sha256_file(staging);
    if (!digest)
    {
        return fail(digest.error().message);
    }
    if (*digest != *expected)
    {
        return fail("下载到的 yt-dlp 与发布的 SHA-256 校验值不一致（" + *digest + "），已拒绝安装");
    }
    if (auto made = make_executable(staging); !made)
    {
        return fail(made.error().message);
    }
    fs::rename(staging, target, error);
    if (error)
    {
        return fail(state::display_error(error));
    }
    if (!tool_version_result("yt-dlp", target))
    {
        return make_error(ErrorKind::Tool, "yt-dlp 已下载，但运行版本检测失败");
    }
    return target;
}

// --- the verified FFmpeg pair ---

bool is_single_component(std::string const& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    {
        return false;
    }
    return fs::path(name).filename().string() == name;
}

// The installed file passes when it is a regular file in its own right, of the manifest's size and
// digest, and answers its probe.
bool installed_matches(fs::path const& bin, FfmpegToolArtifact const& tool)
{
    auto const path = bin / tool.file_name;
    std::error_code error;
    auto const status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status))
    {
        return false;
    }
    auto const size = fs::file_size(path, error);
    if (error || size != tool.bytes)
    {
        return false;
    }
    auto digest = sensevoice::sha256_file(path);
    return digest && *digest == tool.sha256 && tool_version_result(tool.name, path).has_value();
}

// `work` on a thread of its own, so it overlaps what the caller does next; where no thread can start, it
// runs when its answer is asked for. The answer's destruction waits for the work either way.
template <typename Work>
auto aside(Work work) -> std::future<decltype(work())>
{
    try
    {
        return std::async(std::launch::async, work);
    }
    catch (std::system_error const&)
    {
        return std::async(std::launch::deferred, work);
    }
}

// The SHA-256 of a file while it is being written: a thread of its own reads back (from the page cache)
// what has been written so far and hashes it, so hashing no longer slows the transfer and the digest is
// ready a moment after the last byte. Where no thread can start, each written chunk is hashed at once.
//
// Threading: written() and finish() on the writing thread; run() on the helper. Member invariants
// (guarded by mutex_): written_ only grows; closing_ and abandoned_ are set once. hash_ and read_error_
// belong to the helper until it has been joined.
class GrowingFileDigest
{
  public:
    // `fd` must be open for reading too and stay open until finish() or destruction. A file expected
    // to stay small is hashed as it is written: starting and waking a thread would cost more.
    GrowingFileDigest(int fd, std::uint64_t expected_bytes) : fd_(fd)
    {
        if (expected_bytes < HashAsideFrom)
        {
            return;
        }
        try
        {
            helper_ = std::thread([this] { run(); });
        }
        catch (std::system_error const&)
        {
        }
    }
    GrowingFileDigest(GrowingFileDigest const&) = delete;
    GrowingFileDigest& operator=(GrowingFileDigest const&) = delete;
    // Stops reading what is left: an abandoned download's digest is not wanted.
    ~GrowingFileDigest() { stop(true); }

    // `chunk` has just been written at the end of the file.
    void written(std::string_view chunk)
    {
        if (!helper_.joinable())
        {
            hash_.update(chunk);
            return;
        }
        {
            std::scoped_lock lock(mutex_);
            written_ += chunk.size();
        }
        changed_.notify_one();
    }

    // The digest of everything written, once read back; the system's reason when reading failed.
    Result<std::string> finish()
    {
        stop(false);
        if (read_error_)
        {
            return make_error(ErrorKind::Io,
                              state::display_error(std::error_code(*read_error_, std::generic_category())));
        }
        return hash_.hex_digest();
    }

  private:
    void stop(bool abandon)
    {
        if (!helper_.joinable())
        {
            return;
        }
        {
            std::scoped_lock lock(mutex_);
            closing_ = true;
            abandoned_ = abandon;
        }
        changed_.notify_one();
        helper_.join();
    }

    void run()
    {
        std::vector<char> buffer(BodyChunk);
        std::uint64_t hashed = 0;
        while (true)
        {
            std::uint64_t target = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return written_ > hashed || closing_; });
                if (abandoned_ || (closing_ && written_ == hashed))
                {
                    return;
                }
                target = written_;
            }
            while (hashed < target)
            {
                auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), target - hashed));
                ssize_t const n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(hashed));
                if (n < 0 && errno == EINTR)
                {
                    continue;
                }
                if (n <= 0)
                {
                    read_error_ = n < 0 ? errno : EIO;
                    return;
                }
                hash_.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                hashed += static_cast<std::uint64_t>(n);
            }
        }
    }

    int const fd_;
    state::Sha256 hash_;
    std::optional<int> read_error_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t written_ = 0;
    bool closing_ = false;
    bool abandoned_ = false;
    std::thread helper_;
};

// A body that has arrived in its staged file. The file is no longer open for writing, so it can run;
// a descriptor opened for reading when the file was created (before anything was written, so that it
// sees every write-back failure) still has to flush it to stable storage.
class Arrival
{
  public:
    Arrival(int reader, int write_close_error, std::uint64_t received, Result<std::string> digest)
        : reader_(reader), write_close_error_(write_close_error), received_(received), digest_(std::move(digest))
    {
    }
    Arrival(Arrival&& other) noexcept
        : reader_(std::exchange(other.reader_, -1)), write_close_error_(other.write_close_error_),
          received_(other.received_), digest_(std::move(other.digest_))
    {
    }
    Arrival(Arrival const&) = delete;
    Arrival& operator=(Arrival const&) = delete;
    Arrival& operator=(Arrival&&) = delete;
    ~Arrival()
    {
        if (reader_ >= 0)
        {
            ::close(reader_);
        }
    }

    // Flushes the file to stable storage (once); the system's reason when that or the closing of the
    // written descriptor failed.
    Result<void> flush()
    {
        if (reader_ < 0)
        {
            return {};
        }
        int code = write_close_error_;
        if (::fsync(reader_) != 0 && code == 0)
        {
            code = errno;
        }
        ::close(reader_);
        reader_ = -1;
        if (code != 0)
        {
            return make_error(ErrorKind::Io, state::display_error(std::error_code(code, std::generic_category())));
        }
        return {};
    }

    // Exactly the manifest's size and digest; otherwise the reason reading back failed, or the mismatch.
    [[nodiscard]] Result<void> check(FfmpegToolArtifact const& tool) const
    {
        if (!digest_)
        {
            return digest_.error();
        }
        if (received_ != tool.bytes || *digest_ != tool.sha256)
        {
            return make_error(ErrorKind::Invalid,
                              tool.name + " 完整性校验失败：bytes=" + std::to_string(received_) + ", sha256=" + *digest_);
        }
        return {};
    }

  private:
    int reader_;
    int write_close_error_;
    std::uint64_t received_;
    Result<std::string> digest_;
};

// One file of the pair into `staged`: declared length, running total, digest while writing. The disk
// write-back starts every few megabytes during the transfer, so the final flush has little left to do.
Result<Arrival> receive_verified(FfmpegToolArtifact const& tool, fs::path const& staged, std::string const& ca_file)
{
    http_client::Request request;
    request.url = tool.url;
    request.user_agent = "Movuna verified FFmpeg installer";
    request.connect_timeout = std::chrono::seconds(30);
    request.idle_timeout = std::chrono::seconds(1800);
    request.total_timeout = std::chrono::hours(6);
    request.ca_file = ca_file;

    int writer = -1;
    int reader = -1;
    std::uint64_t received = 0;
    std::uint64_t handed_to_disk = 0;
    std::optional<GrowingFileDigest> hash;
    auto const close_both = [&]
    {
        hash.reset();
        for (int* fd : {&writer, &reader})
        {
            if (*fd >= 0)
            {
                ::close(*fd);
                *fd = -1;
            }
        }
    };
    auto const on_head = [&](http_client::Head const& head) -> Result<void>
    {
        if (head.status >= 400 && head.status <= 599)
        {
            return make_error(ErrorKind::Network,
                              "下载 " + tool.name + " 失败：HTTP " + std::to_string(head.status));
        }
        if (head.content_length && *head.content_length != tool.bytes)
        {
            return make_error(ErrorKind::Invalid,
                              tool.name + " Content-Length 不匹配：预期 " + std::to_string(tool.bytes) + "，实际 " +
                                  std::to_string(*head.content_length));
        }
        writer = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (writer >= 0)
        {
            reader = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (reader < 0)
        {
            int const code = errno;
            close_both();
            return make_error(ErrorKind::Io, state::display_error(std::error_code(code, std::generic_category())));
        }
        hash.emplace(reader, tool.bytes);
        return {};
    };
    auto const on_chunk = [&](std::string_view chunk) -> Result<void>
    {
        received = chunk.size() > std::numeric_limits<std::uint64_t>::max() - received
                       ? std::numeric_limits<std::uint64_t>::max()
                       : received + chunk.size();
        if (received > tool.bytes)
        {
            return make_error(ErrorKind::Invalid, tool.name + " 下载内容超过固定大小");
        }
        for (std::size_t written = 0; written < chunk.size();)
        {
            ssize_t const n = ::write(writer, chunk.data() + written, chunk.size() - written);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                return make_error(ErrorKind::Io,
                                  state::display_error(std::error_code(errno, std::generic_category())));
            }
            written += static_cast<std::size_t>(n);
        }
        hash->written(chunk);
        if (received - handed_to_disk >= WriteBackStep)
        {
            // Only a start: a failure here shows in the final fsync.
            (void)::sync_file_range(writer,
                                    static_cast<off_t>(handed_to_disk),
                                    static_cast<off_t>(received - handed_to_disk),
                                    SYNC_FILE_RANGE_WRITE);
            handed_to_disk = received;
        }
        return {};
    };
    auto outcome = http_client::stream(request, on_head, on_chunk);
    if (auto const* failure = std::get_if<http_client::TransferError>(&outcome))
    {
        auto const reading = writer >= 0;
        close_both();
        if (failure->failure == http_client::Failure::Callback)
        {
            return make_error(ErrorKind::Network, failure->message);
        }
        return make_error(ErrorKind::Network,
                          (reading ? "读取 " + tool.name + " 下载响应失败：" : "下载 " + tool.name + " 失败：") +
                              failure->message);
    }
    // An empty body opened nothing: the digest of no bytes.
    auto digest = hash ? hash->finish() : Result<std::string>(state::Sha256().hex_digest());
    hash.reset();
    int const write_close_error = writer >= 0 && ::close(writer) != 0 ? errno : 0;
    return Arrival(reader, write_close_error, received, std::move(digest));
}

// A staged tool that passed its checks answers its probe.
Result<void> staged_tool_runs(FfmpegToolArtifact const& tool, fs::path const& staged)
{
    if (!tool_version_result(tool.name, staged))
    {
        return make_error(ErrorKind::Tool, tool.name + " 已通过哈希校验，但当前平台无法运行该架构的二进制");
    }
    return {};
}

// An arrived file checked against the manifest and made executable. On a failure the file is flushed
// first, whose own failure then comes before the others.
Result<void> ready_to_run(FfmpegToolArtifact const& tool, fs::path const& staged, Arrival& arrival)
{
    auto ready = arrival.check(tool);
    if (ready)
    {
        ready = make_executable(staged);
    }
    if (!ready)
    {
        if (auto flushed = arrival.flush(); !flushed)
        {
            return flushed;
        }
    }
    return ready;
}

// The first of a flush's and a probe's failures, the flush's first.
Result<void> flushed_then_ran(std::future<Result<void>>& flushed, Result<void> ran)
{
    if (auto done = flushed.get(); !done)
    {
        return done;
    }
    return ran;
}

void rollback_ffmpeg_pair(fs::path const& bin,
                          fs::path const& backup,
                          std::vector<std::string> const& placed,
                          std::vector<FfmpegToolArtifact> const& all_tools)
{
    for (auto const& name : placed)
    {
        remove_quietly(bin / name);
    }
    for (auto const& tool : all_tools)
    {
        if (exists_at_all(backup / tool.file_name))
        {
            std::error_code ignored;
            fs::rename(backup / tool.file_name, bin / tool.file_name, ignored);
        }
    }
    remove_tree_quietly(backup);
}

Result<fs::path> install_verified_ffmpeg_pair(FfmpegToolArtifact const& ffmpeg,
                                              FfmpegToolArtifact const& ffprobe,
                                              fs::path const& staging,
                                              fs::path const& backup,
                                              fs::path const& bin,
                                              std::vector<FfmpegToolArtifact> const& all_tools,
                                              std::string const& ca_file)
{
    // Each file is flushed, checked, made executable and probed in the staging folder before anything
    // is set aside; the first failure in that order, ffmpeg's before ffprobe's, is the one reported.
    // Each flush runs beside its file's probe, and ffmpeg's beside ffprobe's download.
    auto const staged_ffmpeg = staging / ffmpeg.file_name;
    auto const staged_ffprobe = staging / ffprobe.file_name;
    auto ffmpeg_arrival = receive_verified(ffmpeg, staged_ffmpeg, ca_file);
    if (!ffmpeg_arrival)
    {
        return std::move(ffmpeg_arrival).error();
    }
    // A refused ffmpeg ends here, before ffprobe is fetched.
    if (auto ready = ready_to_run(ffmpeg, staged_ffmpeg, *ffmpeg_arrival); !ready)
    {
        return std::move(ready).error();
    }
    auto ffmpeg_flushed = aside([&] { return ffmpeg_arrival->flush(); });
    auto ffmpeg_runs = aside([&] { return staged_tool_runs(ffmpeg, staged_ffmpeg); });
    auto ffprobe_arrival = receive_verified(ffprobe, staged_ffprobe, ca_file);
    // ffprobe starts only after ffmpeg's probe has ended: a child starting meanwhile could still hold
    // ffprobe's written descriptor, and running a file open for writing fails.
    auto ffmpeg_ran = ffmpeg_runs.get();
    Result<void> ffprobe_ready;
    if (ffmpeg_ran && ffprobe_arrival)
    {
        ffprobe_ready = ready_to_run(ffprobe, staged_ffprobe, *ffprobe_arrival);
        if (ffprobe_ready)
        {
            auto ffprobe_flushed = aside([&] { return ffprobe_arrival->flush(); });
            ffprobe_ready = flushed_then_ran(ffprobe_flushed, staged_tool_runs(ffprobe, staged_ffprobe));
        }
    }
    if (auto ready = flushed_then_ran(ffmpeg_flushed, std::move(ffmpeg_ran)); !ready)
    {
        return std::move(ready).error();
    }
    if (!ffprobe_arrival)
    {
        return std::move(ffprobe_arrival).error();
    }
    if (!ffprobe_ready)
    {
        return std::move(ffprobe_ready).error();
    }
    // Set the installed pair aside.
    std::error_code error;
    if (!fs::create_directory(backup, error) || error)
    {
        return make_error(ErrorKind::Io,
                          error ? state::display_error(error) : std::string("无法创建 FFmpeg 备份目录"));
    }
    std::vector<std::string> moved;
    for (auto const* tool : {&ffmpeg, &ffprobe})
    {
        if (!exists_at_all(bin / tool->file_name))
        {
            continue;
        }
        fs::rename(bin / tool->file_name, backup / tool->file_name, error);
        if (error)
        {
            for (auto const& name : moved)
            {
                std::error_code ignored;
                fs::rename(backup / name, bin / name, ignored);
            }
            remove_tree_quietly(backup);
            return make_error(ErrorKind::Io, "无法暂存旧版 FFmpeg 工具：" + error.message());
        }
        moved.push_back(tool->file_name);
    }
    // Put the new pair in place; any failure brings the old pair back.
    std::vector<std::string> placed;
    for (auto const* tool : {&ffmpeg, &ffprobe})
    {
        fs::rename(staging / tool->file_name, bin / tool->file_name, error);
        if (error)
        {
            rollback_ffmpeg_pair(bin, backup, placed, all_tools);
            return make_error(ErrorKind::Io, "无法原子安装 " + tool->name + "：" + error.message());
        }
        placed.push_back(tool->file_name);
    }
    // Both probes at once; ffmpeg's failure is the one reported when both fail.
    auto ffmpeg_answers = aside([&] { return tool_version_result(ffmpeg.name, bin / ffmpeg.file_name).has_value(); });
    bool const ffprobe_answers = tool_version_result(ffprobe.name, bin / ffprobe.file_name).has_value();
    for (auto const& [tool, answers] : {std::pair{&ffmpeg, ffmpeg_answers.get()}, std::pair{&ffprobe, ffprobe_answers}})
    {
        if (!answers)
        {
            rollback_ffmpeg_pair(bin, backup, placed, all_tools);
            return make_error(ErrorKind::Tool, tool->name + " 安装后运行探测失败");
        }
    }
    return bin / ffmpeg.file_name;
}

// The manifest's pair for this platform, installed or downloaded; `unregistered` is set when the
// manifest lists no build for this platform.
Result<fs::path> install_from_manifest(InstallSources const& sources, fs::path const& bin, bool& unregistered)
{
    auto manifest = parse_ffmpeg_manifest(sources.ffmpeg_manifest);
    if (!manifest)
    {
        return make_error(ErrorKind::Invalid, "FFmpeg 供应链清单无效：" + manifest.error().message);
    }
    auto const entry = std::find_if(manifest->artifacts.begin(),
                                    manifest->artifacts.end(),
                                    [](FfmpegPlatformArtifacts const& a)
                                    { return a.os == platform_os_name() && a.arch == platform_arch_name(); });
    if (entry == manifest->artifacts.end())
    {
        unregistered = true;
        return make_error(ErrorKind::NotFound,
                          "FFmpeg " + manifest->upstream_version + " (" + manifest->build_release + ") 未登记当前平台 " +
                              std::string(platform_os_name()) + "/" + std::string(platform_arch_name()) +
                              "；为避免未校验下载，自动修复已拒绝");
    }
    auto named = [&entry](std::string_view name) -> FfmpegToolArtifact const*
    {
        auto const found = std::find_if(
            entry->tools.begin(), entry->tools.end(), [name](FfmpegToolArtifact const& t) { return t.name == name; });
        return found == entry->tools.end() ? nullptr : &*found;
    };
    auto const* ffmpeg = named("ffmpeg");
    auto const* ffprobe = named("ffprobe");
    if (ffmpeg == nullptr || ffprobe == nullptr)
    {
        return make_error(ErrorKind::Invalid,
                          std::string("FFmpeg 供应链清单缺少 ") + (ffmpeg == nullptr ? "ffmpeg" : "ffprobe"));
    }
    for (auto const* tool : {ffmpeg, ffprobe})
    {
        if (!is_single_component(tool->file_name) || tool->sha256.size() != 64)
        {
            return make_error(ErrorKind::Invalid, "FFmpeg 供应链清单包含不安全或无效字段");
        }
    }
    if (auto made = create_folder(bin); !made)
    {
        return std::move(made).error();
    }
    if (installed_matches(bin, *ffmpeg) && installed_matches(bin, *ffprobe))
    {
        return bin / ffmpeg->file_name;
    }
    auto const staging = bin / (".ffmpeg-install-" + uuid::to_string(uuid::new_v4()));
    auto const backup = bin / (".ffmpeg-backup-" + uuid::to_string(uuid::new_v4()));
    std::error_code error;
    if (!fs::create_directory(staging, error) || error)
    {
        return make_error(ErrorKind::Io,
                          error ? state::display_error(error) : std::string("无法创建 FFmpeg 暂存目录"));
    }
    auto installed =
        install_verified_ffmpeg_pair(*ffmpeg, *ffprobe, staging, backup, bin, entry->tools, sources.ca_file);
    remove_tree_quietly(staging);
    if (installed)
    {
        remove_tree_quietly(backup);
    }
    return installed;
}

} // namespace

std::string_view built_in_ffmpeg_manifest()
{
    // Entries are added only with the size and digest of the very files their addresses serve.
    return R"({"schemaVersion":1,"component":"ffmpeg","upstreamVersion":"7.1.1","buildRelease":"static-7.1.1","artifacts":[]})";
}

std::string_view platform_os_name()
{
    return "linux";
}

std::string_view platform_arch_name()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

std::unique_lock<std::mutex> InstallLock::acquire()
{
    {
        std::scoped_lock count(count_mutex_);
        ++waiting_;
    }
    count_changed_.notify_all();
    std::unique_lock held(mutex_);
    {
        std::scoped_lock count(count_mutex_);
        --waiting_;
    }
    count_changed_.notify_all();
    return held;
}

bool InstallLock::wait_for_waiters(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock held(count_mutex_);
    return count_changed_.wait_for(held, limit, [&] { return waiting_ >= count; });
}

InstallLock& install_lock()
{
    static InstallLock lock;
    return lock;
}

Result<FfmpegArtifactManifest> parse_ffmpeg_manifest(std::string_view text)
{
    return json::read_text<FfmpegArtifactManifest>(text);
}

Result<fs::path> install_bundled_tool(fs::path const& source_folder,
                                      fs::path const& target_folder,
                                      std::string const& name,
                                      std::string_view probe_name)
{
    auto const source = source_folder / name;
    if (!regular_file_exists(source))
    {
        return make_error(ErrorKind::NotFound, "未找到内置工具：" + shown(source));
    }
    if (!tool_version_result(probe_name, source))
    {
        return make_error(ErrorKind::Tool, "内置工具不可运行：" + shown(source));
    }
    if (auto made = create_folder(target_folder); !made)
    {
        return std::move(made).error();
    }
    auto const target = target_folder / name;
    std::error_code error;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    fs::permissions(target, fs::status(source, error).permissions(), error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    if (!tool_version_result(probe_name, target))
    {
        return make_error(ErrorKind::Tool, "工具已复制但不可运行：" + shown(target));
    }
    return target;
}

Result<fs::path> install_ytdlp(InstallSources const& sources)
{
    auto const held = sources.lock->acquire();
    auto bin = data_bin_folder(sources);
    if (!bin)
    {
        return std::move(bin).error();
    }
    std::vector<std::string> copy_messages;
    for (auto const& folder : sources.tools_folders)
    {
        auto copied = install_bundled_tool(folder, *bin, "yt-dlp", "yt-dlp");
        if (copied)
        {
            return copied;
        }
        copy_messages.push_back(copied.error().message);
    }
    auto const done = [&copy_messages](Error error) -> Result<fs::path>
    {
        error.message = with_copy_messages(std::move(error.message), "内置 yt-dlp 兜底也不可用：", copy_messages);
        return error;
    };
    if (auto made = create_folder(*bin); !made)
    {
        return done(std::move(made).error());
    }
    auto const target = *bin / "yt-dlp";
    if (regular_file_exists(target) && tool_version_result("yt-dlp", target))
    {
        return target;
    }
    if (sources.ytdlp_address.empty())
    {
        for (auto const& folder : sources.packaged_folders)
        {
            if (auto found = packaged_copy(folder, "yt-dlp", "yt-dlp"))
            {
                return found;
            }
        }
        return done(make_error(ErrorKind::NotFound, std::string(NoVerifiedYtDlpText)));
    }
    if (exists_at_all(target))
    {
        std::error_code error;
        fs::rename(target, *bin / ("yt-dlp.broken-" + uuid::to_string(uuid::new_v4())), error);
        if (error)
        {
            remove_quietly(target);
        }
    }
    auto const staging = *bin / "yt-dlp.download";
    remove_quietly(staging);
    auto downloaded = download_ytdlp(sources, staging, target);
    if (!downloaded)
    {
        return done(std::move(downloaded).error());
    }
    return downloaded;
}

Result<fs::path> install_ffmpeg(InstallSources const& sources)
{
    auto const held = sources.lock->acquire();
    auto bin = data_bin_folder(sources);
    if (!bin)
    {
        return std::move(bin).error();
    }
    std::vector<std::string> copy_messages;
    for (auto const& folder : sources.tools_folders)
    {
        auto copied = install_bundled_tool(folder, *bin, "ffmpeg", "ffmpeg");
        if (copied)
        {
            auto probe = install_bundled_tool(folder, *bin, "ffprobe", "ffprobe");
            if (probe)
            {
                return copied;
            }
            copied = std::move(probe).error();
        }
        copy_messages.push_back(copied.error().message);
    }
    bool unregistered = false;
    auto installed = install_from_manifest(sources, *bin, unregistered);
    if (installed)
    {
        return installed;
    }
    if (unregistered)
    {
        // No verified build exists for this platform: the system's packaged pair serves where it is.
        for (auto const& folder : sources.packaged_folders)
        {
            auto ffmpeg = packaged_copy(folder, "ffmpeg", "ffmpeg");
            auto ffprobe = ffmpeg ? packaged_copy(folder, "ffprobe", "ffprobe") : Result<fs::path>(ffmpeg.error());
            if (ffprobe)
            {
                return ffmpeg;
            }
            copy_messages.push_back(ffprobe.error().message);
        }
    }
    auto error = std::move(installed).error();
    error.message = with_copy_messages(std::move(error.message), "内置 ffmpeg/ffprobe 兜底也不可用：", copy_messages);
    return error;
}

} // namespace toolchain
