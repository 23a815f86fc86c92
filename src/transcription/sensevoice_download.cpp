// The model job of the sensevoice module: download, unpack, verify and install the local speech model.

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include "base/http_client.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "state/error_text.hpp"
#include "transcription/sensevoice.hpp"

namespace sensevoice
{

namespace
{

namespace fs = std::filesystem;
using service_endpoints::ModelFileRow;

// One full buffer is the unit of work: one write, one digest update, one stop check and one
// progress event. A body of 2.5 MiB therefore makes three flushes, two full ones and the tail.
constexpr std::size_t DownloadBuffer = 1024 * 1024;
constexpr char const* ArchiveName = "SenseVoiceSmall-int8.tar.bz2";

std::string shown_path(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

// Takes the code as a value, so a caller with more system calls to make can save errno first.
std::string os_text(int code)
{
    return state::display_error(std::error_code(code, std::system_category()));
}

// The text matters as much as the kind: run_model_download_thread recognises a cancel by comparing
// the message with DownloadCancelledText.
Error cancelled()
{
    return make_error(ErrorKind::Cancelled, std::string(DownloadCancelledText));
}

// A user's cancel and the application's exit look the same to the job. The acquire load pairs with
// the release store in cancel_sensevoice_model_download_job.
bool stop_requested(ModelDownloadHost const& host, SenseVoiceModelRuntime const& runtime)
{
    return runtime.cancel_requested.load(std::memory_order_acquire) || (host.exiting && host.exiting());
}

// The snapshot is updated before the event goes out, because the event's status is built from the
// runtime.
void report(ModelDownloadHost const& host, SenseVoiceModelRuntime& runtime, std::string text, double fraction)
{
    runtime.progress(std::move(text), fraction);
    emit_model_status(host, runtime);
}

// Writes and flushes one file descriptor's worth of bytes; the errno of the failure.
int write_all(int fd, std::string_view bytes)
{
    // A write may take fewer bytes than offered, so the loop goes on with the rest until nothing
    // is left. The data is not synced here; callers run fsync once after their last write.
    while (!bytes.empty())
    {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0)
        {
            // An interrupted call has written nothing, so the same bytes are offered again.
            if (errno == EINTR)
            {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Owns one descriptor, with -1 meaning none. It must not be copied, since both copies would close
// the same number. The result of close is dropped, so callers learn of late write errors from
// fsync.
struct FileCloser
{
    int fd = -1;
    ~FileCloser()
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
};

// Two lower-case digits per byte, high half first: 0xA7 gives "a7". The result is compared as
// plain text, so the manifest's digests must be lower-case too.
std::string hex(unsigned char const* data, unsigned int length)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i)
    {
        out.push_back(Digits[data[i] >> 4]);
        out.push_back(Digits[data[i] & 0xF]);
    }
    return out;
}

// Streams `url` into `destination`, hashing the same bytes it writes, so the file is not read back
// here. Progress runs from `base` to `base + span`. A failure may leave a partial file behind; the
// job removes it with the whole staging folder.
Result<void> download_verified_file(ModelDownloadHost const& host,
                                    SenseVoiceModelRuntime& runtime,
                                    std::string const& url,
                                    fs::path const& destination,
                                    std::uint64_t expected_size,
                                    std::string_view expected_digest,
                                    std::string const& progress_text,
                                    double base,
                                    double span)
{
    http_client::Request request;
    request.url = url;
    request.user_agent = std::string(UserAgent);
    request.connect_timeout = std::chrono::seconds(30);
    request.total_timeout = host.request_timeout;
    request.public_hosts_only = true;
    request.stop_requested = [&] { return stop_requested(host, runtime); };

    // Opened by on_head only, so a descriptor of 0 or more also records that the answer's head was
    // accepted; the choice of error text below relies on that.
    FileCloser file;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    std::uint64_t count = 0;
    std::string buffer;
    buffer.reserve(DownloadBuffer);
    // Keeps the error of a failed flush with its own kind and sentence, which would otherwise be
    // replaced by the transfer error's.
    std::optional<Error> failure;

    // One read of the 1 MiB buffer: the limit, the write, the digest, the progress.
    auto const flush_buffer = [&]() -> Result<void>
    {
        // Reached by the final flush when the body was empty or an exact multiple of the buffer
        // size.
        if (buffer.empty())
        {
            return {};
        }
        if (stop_requested(host, runtime))
        {
            return cancelled();
        }
        // An unsigned sum that wraps comes out smaller than `count`; it is pinned to the maximum
        // so that the size check below still sees a huge value.
        count = count + buffer.size() < count ? UINT64_MAX : count + buffer.size();
        // Checked before the write, so the temporary file never grows past the expected size, even
        // when the server named no length.
        if (count > expected_size)
        {
            return make_error(ErrorKind::Invalid, "模型服务器返回的数据超过预期大小");
        }
        if (int const code = write_all(file.fd, buffer); code != 0)
        {
            return make_error(ErrorKind::Io, "写入模型临时文件失败：" + os_text(code));
        }
        EVP_DigestUpdate(digest.get(), buffer.data(), buffer.size());
        buffer.clear();
        // The share first, so the last chunk lands exactly on base + span: the next stage reports that
        // value again and progress must never step back by a rounding error.
        double const share = static_cast<double>(count) / static_cast<double>(std::max<std::uint64_t>(expected_size, 1));
        // For the archive (base 0, span 0.96) half the bytes report 0.48; for the VAD file (base
        // 0.96, span 0.04) half report 0.98.
        report(host, runtime, progress_text, std::min(base + span * share, base + span));
        return {};
    };

    // Judges the answer before any body byte is taken; an error returned here ends the transfer.
    auto const on_head = [&](http_client::Head const& head) -> Result<void>
    {
        if (head.status >= 400)
        {
            return make_error(ErrorKind::Network, "模型服务器请求失败：HTTP " + std::to_string(head.status));
        }
        // A missing length is accepted, since the count of received bytes is checked after the
        // transfer anyway.
        if (head.content_length && *head.content_length != expected_size)
        {
            return make_error(ErrorKind::Network,
                              "模型服务器返回的文件大小不正确：预期 " + std::to_string(expected_size) + "，实际 " +
                                  std::to_string(*head.content_length));
        }
        // Created only now, so a refused answer leaves no file. Truncating makes the content start
        // from nothing, in step with the fresh digest and count.
        file.fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (file.fd < 0)
        {
            return make_error(ErrorKind::Io, "无法创建模型临时文件：" + os_text(errno));
        }
        return {};
    };
    auto const on_chunk = [&](std::string_view chunk) -> Result<void>
    {
        // Cuts chunks of any size into full buffers. With 1,000,000 bytes held and a chunk of
        // 100,000, the first 48,576 fill the buffer, it is flushed, and the other 51,424 start the
        // next one. A full buffer is emptied at once, so `take` is never zero.
        while (!chunk.empty())
        {
            std::size_t const take = std::min(chunk.size(), DownloadBuffer - buffer.size());
            buffer.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (buffer.size() == DownloadBuffer)
            {
                if (auto flushed = flush_buffer(); !flushed)
                {
                    failure = flushed.error();
                    return flushed.error();
                }
            }
        }
        return {};
    };
    auto outcome = http_client::stream(request, on_head, on_chunk);
    if (auto* error = std::get_if<http_client::TransferError>(&outcome))
    {
        // Must come before the switch: a failed flush also ends the transfer, and its own error
        // says more than the client's.
        if (failure)
        {
            return *failure;
        }
        switch (error->failure)
        {
        case http_client::Failure::Stopped:
            return cancelled();
        case http_client::Failure::Callback:
            return make_error(ErrorKind::Network, error->message);
        case http_client::Failure::Refused:
            return make_error(ErrorKind::Invalid, "无法创建模型下载请求：" + error->message);
        case http_client::Failure::Transport:
        case http_client::Failure::TooLarge:
            break;
        }
        if (file.fd >= 0)
        {
            // The answer had begun (its head was accepted): the body broke off while it was read.
            return make_error(ErrorKind::Network, "读取模型下载响应失败：" + error->message);
        }
        return make_error(ErrorKind::Network, "模型服务器请求失败：" + error->message);
    }
    // The last piece, shorter than a full buffer, is still in memory. It has to be written,
    // counted and hashed before the checks below mean anything.
    if (auto flushed = flush_buffer(); !flushed)
    {
        return flushed.error();
    }
    if (::fsync(file.fd) != 0)
    {
        return make_error(ErrorKind::Io, "同步模型临时文件失败：" + os_text(errno));
    }
    // Only a short body can fail here, because flush_buffer has already refused a longer one.
    if (count != expected_size)
    {
        return make_error(ErrorKind::Network,
                          "模型文件下载不完整：预期 " + std::to_string(expected_size) + " 字节，实际 " +
                              std::to_string(count) + " 字节");
    }
    // The array has room for the largest digest; SHA-256 fills 32 bytes and `length` says so,
    // which gives 64 hex digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), value.data(), &length);
    if (hex(value.data(), length) != expected_digest)
    {
        return make_error(ErrorKind::Invalid, "模型文件 SHA-256 校验值不匹配");
    }
    report(host, runtime, progress_text, base + span);
    return {};
}

// Plain names and "." only: no root, no "..", nothing empty.
bool is_safe_member_path(std::string_view path)
{
    // A leading slash is refused here, and the loop refuses ".." anywhere, even where it would
    // cancel out: "a/../b" fails, "./a/b" passes. The empty last part that a trailing slash
    // produces, as in a folder's entry "a/", is let through.
    if (path.empty() || path.front() == '/')
    {
        return false;
    }
    fs::path const parsed{std::string(path)};
    for (auto const& part : parsed)
    {
        if (part == ".." || part.has_root_name() || part.has_root_directory())
        {
            return false;
        }
    }
    return true;
}

// Walks the archive once from front to back and writes only the two wanted members, under the
// manifest's names. It checks their type and size; their digests are left to run_in_staging. The
// walk goes on after both are found, so a damaged later entry still fails the job.
Result<void> unpack_members(ModelDownloadHost const& host,
                            SenseVoiceModelRuntime const& runtime,
                            fs::path const& archive_path,
                            fs::path const& prepared)
{
    auto const& manifest = host.locations.manifest;
    // `row` points into the manifest held by `host`, which outlives this call. `found` is set only
    // once the member is written and synced.
    struct Wanted
    {
        fs::path member;
        ModelFileRow const* row;
        bool found = false;
    };
    std::array<Wanted, 2> wanted{
        Wanted{fs::path(std::string(manifest.archive_folder)) / std::string(manifest.model.name), &manifest.model},
        Wanted{fs::path(std::string(manifest.archive_folder)) / std::string(manifest.tokens.name), &manifest.tokens}};

    // Declared before the reader, so on every return the reader is freed first and its descriptor
    // closed after it.
    FileCloser source;
    source.fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source.fd < 0)
    {
        return make_error(ErrorKind::Io, "无法打开模型压缩包：" + os_text(errno));
    }
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    // Only these two are enabled, so an archive in another compression or container is not
    // recognised.
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), source.fd, 8192) != ARCHIVE_OK)
    {
        return make_error(ErrorKind::Invalid, std::string("无法读取模型压缩包：") + archive_error_string(reader.get()));
    }
    while (true)
    {
        // Asked once per entry, so a cancel that arrives while a member is being written takes
        // effect after that member.
        if (stop_requested(host, runtime))
        {
            return cancelled();
        }
        archive_entry* entry = nullptr;
        int const status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
        {
            break;
        }
        // A warning still leaves a usable header, so the entry is processed; other codes end the
        // job.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
        {
            char const* reason = archive_error_string(reader.get());
            return make_error(ErrorKind::Invalid, std::string("模型压缩包条目损坏：") + (reason ? reason : "unknown"));
        }
        char const* raw_name = archive_entry_pathname(entry);
        if (raw_name == nullptr)
        {
            return make_error(ErrorKind::Invalid, "模型压缩包路径无效：invalid path");
        }
        std::string const name(raw_name);
        // Applies to entries that would be skipped as well: one bad path rejects the whole
        // archive. It has to run before the path is normalised, because normalising would fold
        // ".." away.
        if (!is_safe_member_path(name))
        {
            return make_error(ErrorKind::Invalid, "模型压缩包包含不安全路径：" + url::utf8_lossy(name));
        }
        // Brings names such as "./folder/file" to "folder/file", the form in which the wanted
        // members are spelled.
        fs::path const member = fs::path(name).lexically_normal();
        auto target = std::find_if(wanted.begin(), wanted.end(), [&](Wanted const& w) { return w.member == member; });
        if (target == wanted.end())
        {
            // The data of a skipped entry need not be read; the next header call moves past it.
            continue;
        }
        // Links, folders and other special entries are refused under a wanted name. An unset size
        // would read as 0, hence the separate test for it.
        if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry) ||
            static_cast<std::uint64_t>(archive_entry_size(entry)) != target->row->size)
        {
            return make_error(ErrorKind::Invalid, "模型压缩包内 " + url::utf8_lossy(name) + " 大小或类型不正确");
        }
        // The name comes from the manifest row and not from the archive. If a member occurs twice,
        // the later one truncates and replaces the earlier, and the digest check judges what
        // remains.
        fs::path const destination = prepared / std::string(target->row->name);
        FileCloser out;
        out.fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out.fd < 0)
        {
            return make_error(ErrorKind::Io, "无法创建解压文件 " + shown_path(destination) + "：" + os_text(errno));
        }
        // Copying in blocks keeps a large model from being held in memory whole.
        std::vector<char> block(64 * 1024);
        while (true)
        {
            la_ssize_t const n = archive_read_data(reader.get(), block.data(), block.size());
            if (n < 0)
            {
                char const* reason = archive_error_string(reader.get());
                return make_error(ErrorKind::Io,
                                  "无法解压 " + url::utf8_lossy(name) + "：" + (reason ? reason : "read error"));
            }
            if (n == 0)
            {
                break;
            }
            if (int const code = write_all(out.fd, std::string_view(block.data(), static_cast<std::size_t>(n)));
                code != 0)
            {
                return make_error(ErrorKind::Io, "无法解压 " + url::utf8_lossy(name) + "：" + os_text(code));
            }
        }
        // The folder is later put in place by a rename, which does not itself write file contents
        // to disk, so the data is synced first.
        if (::fsync(out.fd) != 0)
        {
            return make_error(ErrorKind::Io, "无法同步解压文件 " + shown_path(destination) + "：" + os_text(errno));
        }
        target->found = true;
    }
    if (!wanted[0].found || !wanted[1].found)
    {
        return make_error(ErrorKind::Invalid, "模型压缩包缺少 model.int8.onnx 或 tokens.txt");
    }
    return {};
}

// Runs the stages in order: archive, unpacking, VAD file, digests, install. A failure returns at
// once and leaves the cleanup of `staging` to download_and_install_model. `target` is touched only
// by the last stage.
Result<void> run_in_staging(ModelDownloadHost const& host,
                            SenseVoiceModelRuntime& runtime,
                            fs::path const& staging,
                            fs::path const& target)
{
    auto const& manifest = host.locations.manifest;
    std::string const archive_text = "正在下载 SenseVoiceSmall INT8 模型…";
    report(host, runtime, archive_text, 0.0);
    fs::path const archive_path = staging / ArchiveName;
    // The archive gets the range from 0 to 0.96 of the progress, and the VAD file further down the
    // remaining 0.04.
    if (auto got = download_verified_file(host,
                                          runtime,
                                          host.origin + std::string(manifest.archive_path),
                                          archive_path,
                                          manifest.archive_size,
                                          manifest.archive_sha256,
                                          archive_text,
                                          0.0,
                                          0.96);
        !got)
    {
        return got;
    }
    if (stop_requested(host, runtime))
    {
        return cancelled();
    }
    report(host, runtime, "正在解压并校验模型…", 0.96);
    fs::path const prepared = staging / "prepared";
    // mkdir fails on an existing folder, so the prepared folder is known to start empty.
    if (::mkdir(prepared.c_str(), 0777) != 0)
    {
        return make_error(ErrorKind::Io, "无法创建模型准备目录：" + os_text(errno));
    }
    if (auto unpacked = unpack_members(host, runtime, archive_path, prepared); !unpacked)
    {
        return unpacked;
    }
    if (auto got = download_verified_file(host,
                                          runtime,
                                          host.origin + std::string(manifest.vad_path),
                                          prepared / std::string(manifest.vad.name),
                                          manifest.vad.size,
                                          manifest.vad.sha256,
                                          "正在下载 Silero VAD…",
                                          0.96,
                                          0.04);
        !got)
    {
        return got;
    }
    // The last point at which a cancel is honoured. The checks and the install after it run to
    // their end, so the swap of folders is not broken off halfway by a cancel.
    if (stop_requested(host, runtime))
    {
        return cancelled();
    }
    report(host, runtime, "正在校验模型完整性…", 0.995);
    std::pair<ModelFileRow const*, char const*> const checks[] = {
        {&manifest.model, "模型"}, {&manifest.tokens, "词表"}, {&manifest.vad, "VAD"}};
    for (auto const& [row, label] : checks)
    {
        // The two unpacked files have had only their size compared so far, so this is where their
        // digests are proven before anything reaches the target.
        if (auto valid = validate_file(prepared / std::string(row->name), row->size, row->sha256, label); !valid)
        {
            return valid;
        }
    }
    return install_prepared_model(prepared, target);
}

} // namespace

// Without a receiver it returns before the status is worked out. If the status itself fails, no
// event is sent and the job carries on, so callers need not handle an error.
void emit_model_status(ModelDownloadHost const& host, SenseVoiceModelRuntime const& runtime)
{
    if (!host.emit)
    {
        return;
    }
    auto status = sensevoice_model_status(host.locations, runtime);
    if (status)
    {
        host.emit(ProgressEvent, status_json(status.value()));
    }
}

// Swaps the folders with two renames: the old model goes to a backup name, then the prepared
// folder takes its place. The old one must move first, since a rename cannot replace a folder that
// has files in it. Between the two renames the target does not exist for a moment.
Result<void> install_prepared_model(fs::path const& prepared, fs::path const& target)
{
    fs::path const parent = target.parent_path();
    if (parent.empty())
    {
        return make_error(ErrorKind::Invalid, "无法确定 SenseVoiceSmall 安装目录");
    }
    // Beside the target, so the rename stays on one file system; the random part keeps it clear of
    // any other backup.
    fs::path const backup = parent / (".SenseVoiceSmall-backup-" + uuid::to_string(uuid::new_v4()));
    struct stat info
    {
    };
    // Any failure of stat counts as "no old model"; if something is there after all, the second
    // rename decides.
    bool const had_old = ::stat(target.c_str(), &info) == 0;
    if (had_old && ::rename(target.c_str(), backup.c_str()) != 0)
    {
        return make_error(ErrorKind::Io, "无法暂存旧模型：" + os_text(errno));
    }
    if (::rename(prepared.c_str(), target.c_str()) != 0)
    {
        // Saved at once, because the stat and the rename back may overwrite errno. The message
        // then names the cause of the failed install.
        int const code = errno;
        if (had_old && ::stat(backup.c_str(), &info) == 0)
        {
            (void)::rename(backup.c_str(), target.c_str());
        }
        return make_error(ErrorKind::Io, "无法原子安装 SenseVoiceSmall 模型：" + os_text(code));
    }
    // The new model is already in place, so failing to delete the old one does not turn the
    // install into a failure.
    if (had_old)
    {
        std::error_code ignored;
        fs::remove_all(backup, ignored);
    }
    return {};
}

Result<void> download_and_install_model(ModelDownloadHost const& host, SenseVoiceModelRuntime& runtime)
{
    auto target = downloaded_model_directory(host.locations);
    if (!target)
    {
        return target.error();
    }
    fs::path const parent = target->parent_path();
    if (parent.empty())
    {
        return make_error(ErrorKind::Invalid, "无法确定模型目录");
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, "无法创建模型目录：" + state::display_error(ec));
    }
    // Created in the target's own parent, so that the final rename does not have to cross file
    // systems. The random name gives each job a folder of its own.
    fs::path const staging = parent / ("SenseVoiceSmall-download-" + uuid::to_string(uuid::new_v4()));
    if (::mkdir(staging.c_str(), 0777) != 0)
    {
        return make_error(ErrorKind::Io, "无法创建模型暂存目录：" + os_text(errno));
    }
    // The outcome is held while the staging folder is removed, on success and failure alike. After
    // a successful install the prepared folder has already moved out, so the removal does not
    // reach it.
    auto outcome = run_in_staging(host, runtime, staging, target.value());
    fs::remove_all(staging, ec);
    return outcome;
}

// Turns the job's outcome into the final snapshot. Each branch calls finish, which ends the job's
// claim and clears the cancel flag.
void run_model_download_thread(ModelDownloadHost const& host, SenseVoiceModelRuntime& runtime)
{
    auto outcome = download_and_install_model(host, runtime);
    if (outcome)
    {
        runtime.finish(std::string(InstalledText), 1.0);
    }
    else if (outcome.error().message == DownloadCancelledText)
    {
        // Also reached when the application is exiting, since both kinds of stop produce this same
        // text. The fraction goes back to 0.
        runtime.finish(std::string(DownloadCancelledText), 0.0);
    }
    else
    {
        runtime.finish("SenseVoiceSmall 模型下载失败：" + outcome.error().message, 0.0);
    }
    // Comes after finish, so the last event shows the job as ended.
    emit_model_status(host, runtime);
}

Result<void> start_sensevoice_model_download_job_inner(ModelDownloadHost const& host,
                                                       SenseVoiceModelRuntime& runtime,
                                                       bool force)
{
    // The ready shortcut only while no job runs: finishing the snapshot of a running update would
    // clear its cancel flag and let a second job start beside it.
    if (!force && !runtime.snapshot().in_progress && resolve_sensevoice_model_files(host.locations))
    {
        // Another caller may have claimed the runtime since the snapshot was read, so idleness is
        // tested again under the lock. If that happened, control falls through to claim, which
        // reports the running job.
        if (runtime.finish_if_idle(std::string(ReadyText), 1.0))
        {
            emit_model_status(host, runtime);
            return {};
        }
    }
    // The single gate that keeps two jobs from running together. From here on, every way out must
    // lead to finish, either in the job's thread or below.
    if (auto claimed = runtime.claim(); !claimed)
    {
        return claimed;
    }
    if (force)
    {
        runtime.progress("正在检查 SenseVoiceSmall 官方稳定通道…", 0.0);
    }
    // Sent before the thread exists, so windows learn of the running job ahead of its own reports.
    emit_model_status(host, runtime);
    // The host is copied, because the thread may outlive the caller's object. The runtime is held
    // by reference and must outlive the job.
    auto body = [host, &runtime] { run_model_download_thread(host, runtime); };
    // Stands when host.spawn returns false, which carries no cause; a failed std::thread replaces
    // it with the system's text.
    std::string reason = "thread creation failed";
    bool started = false;
    if (host.spawn)
    {
        started = host.spawn(std::string(DownloadThreadName), body);
    }
    else
    {
        try
        {
            std::thread(body).detach();
            started = true;
        }
        catch (std::system_error const& error)
        {
            reason = state::display_error(error.code());
        }
    }
    if (!started)
    {
        // Gives the claim back. Without it the runtime would stay in progress and later starts
        // would be refused.
        runtime.finish("无法启动模型下载线程：" + reason, 0.0);
        return make_error(ErrorKind::Internal, reason);
    }
    return {};
}

// Only raises the flag and returns without waiting. The job sees it at its next stop check and
// ends through finish.
void cancel_sensevoice_model_download_job(SenseVoiceModelRuntime& runtime)
{
    ModelDownloadSnapshot const snapshot = runtime.snapshot();
    if (!snapshot.in_progress)
    {
        // With no job running the flag stays untouched, since no finish would follow to clear it.
        return;
    }
    runtime.cancel_requested.store(true, std::memory_order_release);
    // Keeps the fraction that was reached, so only the text changes. No event is sent from here.
    runtime.progress("正在取消 SenseVoiceSmall 模型下载…", snapshot.fraction);
}

} // namespace sensevoice
