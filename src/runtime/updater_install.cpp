// The install of an update: download with retries, verification, the safe state before the swap, the
// replacement of the executable and the restart; and the cancel command.

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/http_client.hpp"
#include "base/uuid.hpp"
#include "runtime/minisign.hpp"
#include "runtime/updater.hpp"
#include "shell/lifecycle_backend.hpp"
#include "state/error_text.hpp"
#include "state/runtime_log.hpp"
#include "state/task_record.hpp"
#include "state/text.hpp"
#include "state/time_text.hpp"

namespace updater
{

namespace
{

// The number counts all tries including the first, so at most two retries follow a failed
// download.
constexpr int DownloadAttempts = 3;

// An empty sink turns this into a no-op, so callers send events without testing first. The "data"
// key is left out entirely when no data is given, as with "Downloaded" or "Cancelled".
void send_event(EventSink const& send, std::string_view name, std::optional<nlohmann::ordered_json> data = std::nullopt)
{
    if (!send)
    {
        return;
    }
    nlohmann::ordered_json event;
    event["event"] = std::string(name);
    if (data)
    {
        event["data"] = std::move(*data);
    }
    send(event.dump());
}

// Writes the high four bits first, so the byte 0x3A becomes "3a". The digits are lowercase, and
// verify_downloaded_package compares the text exactly, without folding case.
std::string hex(unsigned char const* bytes, unsigned length)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i)
    {
        out += Digits[bytes[i] >> 4];
        out += Digits[bytes[i] & 0xF];
    }
    return out;
}

std::string size_mismatch_text(std::uint64_t expected, std::uint64_t actual)
{
    return "更新包大小与控制中心 manifest 不一致（预期 " + std::to_string(expected) + "，实际 " +
           std::to_string(actual) + "），已拒绝安装";
}

// The outcome decides what install_app_update does next: only Network leads to another attempt,
// while the other failures end the install at once.
enum class Outcome : std::uint8_t
{
    Package,
    Network,   // may be tried again
    Rejection, // the signature or anything else the download refused
    Oversize,  // the body ran past the manifest's size
    Cancelled,
};

// When the outcome is Package, both `package` and `sha256` are filled. On every other outcome the
// package is cleared and `message` carries the reason, except for Cancelled, which has none.
struct Attempt
{
    Outcome outcome = Outcome::Package;
    std::string message;
    std::string package;
    std::string sha256;
};

// One download of the package: events per chunk, the size cap, the digest while writing, then the
// signature.
Attempt download_once(UpdaterHost const& host,
                      PendingAppUpdate& pending,
                      std::uint64_t start_generation,
                      UpdateOffer const& offer,
                      ValidatedUpdateManifest const& manifest,
                      EventSink const& send)
{
    Attempt attempt;
    http_client::Request request;
    request.url = offer.url;
    request.ca_file = host.ca_file;
    request.total_timeout = host.download_timeout;
    request.public_hosts_only = true;
    request.idle_timeout = std::chrono::seconds(60);
    // Cancellation is seen as a change from the generation noted when the install began, so one
    // request also covers every later attempt of the same install.
    request.stop_requested = [&] { return pending.cancel_generation() != start_generation; };
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    long status = 0;
    std::optional<std::uint64_t> announced;
    bool started = false;
    std::uint64_t downloaded = 0;
    bool oversize = false;
    auto const result = http_client::stream(
        request,
        [&](http_client::Head const& head) -> Result<void>
        {
            status = head.status;
            announced = head.content_length;
            // Returning an error here ends the transfer before any body is taken. The status stays
            // in the outer variable, which lets the code below tell an HTTP refusal from other
            // callback failures.
            if (status < 200 || status > 299)
            {
                return make_error(ErrorKind::Network, "更新包下载返回 HTTP " + std::to_string(status));
            }
            return {};
        },
        [&](std::string_view chunk) -> Result<void>
        {
            // "Started" waits for the first chunk, so an attempt refused at the head sends no such
            // event. The manifest's size stands in when the server announced no length.
            if (!started)
            {
                started = true;
                send_event(send, "Started", nlohmann::ordered_json{{"contentLength", announced.value_or(manifest.size)}});
            }
            // The sum is pinned to the maximum if it would wrap around, so an overflow cannot look
            // like a small total. With a manifest size of 1000, 900 bytes held and a chunk of 200,
            // the total is 1100 and the check below refuses it.
            downloaded = downloaded + chunk.size() < downloaded ? UINT64_MAX : downloaded + chunk.size();
            // A body longer than the manifest says is refused at once instead of being held.
            if (downloaded > manifest.size)
            {
                oversize = true;
                return make_error(ErrorKind::Invalid, size_mismatch_text(manifest.size, downloaded));
            }
            // Digest and buffer take the same chunks in the same order, after the size check. This
            // keeps the final SHA-256 equal to that of `attempt.package` without a second pass
            // over the bytes.
            EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
            attempt.package.append(chunk);
            send_event(send, "Progress", nlohmann::ordered_json{{"chunkLength", chunk.size()}, {"downloaded", downloaded}});
            return {};
        });
    if (auto const* failure = std::get_if<http_client::TransferError>(&result))
    {
        attempt.package.clear();
        // Cancellation is tested before the other causes: a transfer that broke for another reason
        // still counts as cancelled if the generation has moved, so it is neither retried nor
        // reported as failed.
        if (failure->failure == http_client::Failure::Stopped || pending.cancel_generation() != start_generation)
        {
            attempt.outcome = Outcome::Cancelled;
        }
        else if (oversize)
        {
            attempt.outcome = Outcome::Oversize;
            attempt.message = failure->message;
        }
        else if (failure->failure == http_client::Failure::Transport ||
                 (failure->failure == http_client::Failure::Callback && (status < 200 || status > 299)))
        {
            // A status such as 503 or 404 made the head callback fail, and it lands here together
            // with transport errors, so both may be tried again. A callback failure under a 2xx
            // status falls through to Rejection instead.
            attempt.outcome = Outcome::Network;
            attempt.message = state::concise_runtime_error(failure->message);
        }
        else
        {
            attempt.outcome = Outcome::Rejection;
            attempt.message = state::concise_runtime_error(failure->message);
        }
        return attempt;
    }
    send_event(send, "Downloaded");
    auto const key = minisign::parse_public_key(host.public_key);
    // A key that cannot be parsed becomes a failed Result, so it takes the same rejection path as
    // a bad signature and no package gets through unverified.
    auto const verified = key ? minisign::verify(*key, offer.signature, attempt.package) : Result<void>(key.error());
    if (!verified)
    {
        attempt.package.clear();
        attempt.outcome = Outcome::Rejection;
        attempt.message = state::concise_runtime_error(verified.error().message);
        return attempt;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
    unsigned length = 0;
    // Finalising gives 32 bytes for SHA-256, and `length` tells hex how much of the larger buffer
    // to use, which makes 64 digits.
    EVP_DigestFinal_ex(digest.get(), bytes.data(), &length);
    attempt.sha256 = hex(bytes.data(), length);
    return attempt;
}

// Clears what the preparation set: the install flag, and the exit only when the preparation asked for it.
void clear_update_flags(UpdaterHost const& host, PendingAppUpdate& pending)
{
    host.backend.update_installing->store(false, std::memory_order_release);
    // The exchange reads and resets the mark in one step. If the exit was requested elsewhere
    // before the preparation, the mark is false and that request stays in force.
    if (pending.exit_requested_by_update.exchange(false))
    {
        host.backend.exit_requested->store(false, std::memory_order_release);
    }
}

// A task without the source mode field counts as an ordinary one.
bool is_capture(state::DownloadTaskSnapshot const& task)
{
    auto const found = task.custom_field_values.find(std::string(lifecycle_backend::SourceModeKey));
    return found != task.custom_field_values.end() && found->second == lifecycle_backend::BrowserCaptureMode;
}

} // namespace

// Works on the byte count and digest that the caller already has, comparing the size first. On
// success it returns the digest, which install_app_update passes on in its "Verified" event.
Result<std::string> verify_downloaded_package(std::uint64_t byte_count,
                                              std::string const& sha256_hex,
                                              ValidatedUpdateManifest const& manifest)
{
    if (byte_count != manifest.size)
    {
        return make_error(ErrorKind::Invalid, size_mismatch_text(manifest.size, byte_count));
    }
    if (sha256_hex != manifest.sha256)
    {
        return make_error(ErrorKind::Invalid, "更新包 SHA-256 与控制中心 manifest 不一致，已拒绝安装");
    }
    return sha256_hex;
}

// Brings the application into a state that survives the restart: it raises the flags, settles the
// tasks in the saved state, and only then stops their processes. If loading or saving fails, the
// flags are cleared and no task has been stopped.
Result<void> prepare_app_for_update(UpdaterHost const& host, PendingAppUpdate& pending)
{
    if (host.ai_requests)
    {
        (void)host.ai_requests->cancel_all();
    }
    host.backend.update_installing->store(true, std::memory_order_release);
    // The exchange returns the earlier value. Only when it was false did this update cause the
    // exit request, and only then is the mark set that allows clear_update_flags to withdraw it.
    if (!host.backend.exit_requested->exchange(true))
    {
        pending.exit_requested_by_update.store(true);
    }
    // Declared outside the locked block because the ids are needed after it, when the processes
    // are stopped. By then the tasks' states have been rewritten, so Downloading could no longer
    // be read from them.
    std::vector<uuid::Uuid> were_downloading;
    {
        auto locked = state_store::lock_and_load(host.backend, *host.store, "更新前状态锁已损坏");
        if (!locked)
        {
            clear_update_flags(host, pending);
            return locked.error();
        }
        state::AppState state = std::move(locked->state);
        // Holds positions in the history rather than copies. They stay valid because nothing is
        // added to or removed from the history before the log loop below uses them.
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < state.download_task_history.size(); ++i)
        {
            auto& task = state.download_task_history[i];
            bool const active = task.state_raw == state::task_state::Queued || task.state_raw == state::task_state::Downloading;
            if (task.state_raw == state::task_state::Downloading)
            {
                were_downloading.push_back(task.id);
            }
            // This test must come before the other two, since a capture task cannot continue after
            // a restart. Even a paused one is failed here, while other paused tasks reach the last
            // branch and stay as they are.
            if (is_capture(task) && (active || task.state_raw == state::task_state::Paused))
            {
                task.state_raw = std::string(state::task_state::Failed);
                task.message = "软件更新后浏览器临时凭据会失效，请重启后重新播放页面并再次捕获";
                task.progress = 0.0;
                task.failed_at = state::now_text();
            }
            else if (active && state::is_metadata_task(task))
            {
                // Metadata tasks are failed rather than paused, and the message tells the user to
                // retry them after the restart. Progress is left alone, unlike for captures.
                task.state_raw = std::string(state::task_state::Failed);
                task.message = "软件更新前已停止元数据识别，可在重启后重试";
                task.failed_at = state::now_text();
            }
            else if (active)
            {
                task.state_raw = std::string(state::task_state::Paused);
                task.message = "软件更新前已安全暂停，重启后可继续";
            }
            else
            {
                // Finished, failed and ordinary paused tasks skip the push below, so they get no
                // log entry and are not counted in the status text.
                continue;
            }
            changed.push_back(i);
        }
        for (std::size_t const i : changed)
        {
            state::push_task_runtime_log(state.runtime_logs, state.download_task_history[i]);
        }
        state::refresh_app_metadata(state);
        state.update_phase = "installing";
        state.update_status = "签名和 SHA-256 校验通过，正在安装并重启";
        state.status_text = changed.empty() ? std::string("正在保存数据并安装更新")
                                            : "更新前已收口 " + std::to_string(changed.size()) + " 个后台任务并保存数据";
        state.update_previous_version = host.running.version;
        state.update_progress = 1.0;
        state.update_error.clear();
        state.update_can_install = false;
        // The new task states are saved before any process is told to stop, so a failed save
        // returns while the downloads are still running.
        if (auto saved = host.store->save_library_and_state(state); !saved)
        {
            clear_update_flags(host, pending);
            return saved.error();
        }
    }
    auto& registries = *host.backend.registries;
    for (auto const& id : were_downloading)
    {
        // The stop request is registered before the process is ended, in this loop and in the
        // next.
        state::request_download_stop(registries, id);
        state::stop_task_process(registries, id);
    }
    // Covers processes that are still registered but whose task was not marked Downloading in the
    // history, so the first loop did not reach them.
    for (auto const& [id, pid] : registries.task_processes())
    {
        state::request_download_stop(registries, id);
        state::stop_task_process(registries, id);
    }
    // The payloads are emptied only if the lock can be taken. A failure here does not stop the
    // update.
    if (auto payloads = host.backend.ephemeral_download_payloads->mutex.lock())
    {
        host.backend.ephemeral_download_payloads->value.clear();
    }
    return {};
}

// Writes the package to a hidden file beside the executable and renames it into place. Until the
// rename succeeds the current executable is untouched, and each failure path removes the staged
// file.
Result<void> install_package_file(std::filesystem::path const& executable, std::string const& package)
{
    namespace fs = std::filesystem;
    fs::path const folder = executable.parent_path();
    // The staged file shares the executable's folder because rename cannot cross file systems. For
    // an executable named "app" the name is ".app.update-" followed by a fresh UUID, so leftovers
    // from an earlier run do not collide.
    fs::path const staged = folder / ("." + executable.filename().string() + ".update-" + uuid::to_string(uuid::new_v4()));
    auto failed = [&](std::string_view step) -> Error
    {
        // The error text is read first, because removing the staged file may change errno.
        std::string const cause = std::strerror(errno);
        std::error_code ignored;
        fs::remove(staged, ignored);
        return make_error(ErrorKind::Io, std::string(step) + "（" + folder.string() + "）：" + cause);
    };
    // O_EXCL refuses a name that already exists instead of writing into it. The file is private to
    // its owner until the content is complete, and the final mode is set further down.
    int const fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0)
    {
        return failed("无法在安装目录写入新版本");
    }
    std::size_t written = 0;
    while (written < package.size())
    {
        // A write may take only part of the data. Of 100 bytes, a first call that takes 60 leaves
        // the next one to start at offset 60 with 40 to go.
        ssize_t const n = ::write(fd, package.data() + written, package.size() - written);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            ::close(fd);
            return failed("无法在安装目录写入新版本");
        }
        written += static_cast<std::size_t>(n);
    }
    // The content is flushed before the rename, so that a crash soon afterwards does not leave the
    // executable's name on a file with missing data. Setting the mode with fchmod is not subject
    // to the umask.
    if (::fsync(fd) != 0 || ::fchmod(fd, 0755) != 0)
    {
        ::close(fd);
        return failed("无法保存新版本");
    }
    // Some file systems report a delayed write error only at close, so a failure here also stops
    // the replacement.
    if (::close(fd) != 0)
    {
        return failed("无法保存新版本");
    }
    // On POSIX systems this swaps the name atomically: anyone opening the path gets either the old
    // file or the new one. A process already running from the old file keeps it.
    if (std::rename(staged.c_str(), executable.c_str()) != 0)
    {
        return failed("无法替换当前程序");
    }
    // Flushing the folder makes the rename itself durable. The result is ignored because the new
    // version is already in place.
    if (int const dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0)
    {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Runs the whole install in order. The offer is taken out of `pending` at the start and put back
// when the install is cancelled, when the network tries run out, or when the preparation or the
// replacement fails. A refused signature, size or digest does not put it back.
Result<void> install_app_update(UpdaterHost const& host, PendingAppUpdate& pending, EventSink const& send)
{
    auto taken = pending.take();
    if (!taken)
    {
        return taken.error();
    }
    // There are two layers: the Result reports a failure to take the offer, and the empty optional
    // means there was none.
    if (!taken->has_value())
    {
        return make_error(ErrorKind::NotFound, std::string(NoPendingUpdateText));
    }
    UpdateOffer offer = std::move(**taken);
    auto validated = validate_update_manifest(offer, host.running.version, host.running.build_number);
    if (!validated)
    {
        return validated.error();
    }
    // A reference into `validated`, which therefore has to live until the end of the function.
    ValidatedUpdateManifest const& manifest = *validated;
    std::uint64_t const start = pending.cancel_generation();
    auto const cancelled = [&] { return pending.cancel_generation() != start; };
    auto const cancel_handling = [&]() -> Error
    {
        // The offer goes back first. If that fails, its error is returned, with no "Cancelled"
        // event sent and no state written.
        if (auto restored = restore_pending_update(pending, offer); !restored)
        {
            return restored.error();
        }
        send_event(send, "Cancelled");
        (void)mark_download_interrupted(host, std::string(CancelledDownloadText));
        return make_error(ErrorKind::Cancelled, std::string(CancelledDownloadText));
    };
    (void)save_update_state(host,
                     [&](state::AppState& state)
                     {
                         state.update_phase = "downloading";
                         state.update_status = "正在下载 Movuna " + offer.version + "…";
                         state.update_error.clear();
                         state.update_progress = 0.0;
                         state.update_downloaded_bytes = 0;
                         state.update_target_build_number = manifest.build_number;
                         state.update_previous_version = host.running.version;
                         state.update_can_install = false;
                     });
    std::optional<Attempt> done;
    // Each round downloads from the first byte with a new buffer and digest. The loop ends once
    // `done` is set, and every other ending returns from inside it.
    for (int n = 1; n <= DownloadAttempts && !done; ++n)
    {
        Attempt attempt = download_once(host, pending, start, offer, manifest, send);
        // The second test catches a cancel that arrived while the package was being verified, in
        // which case the finished package is thrown away.
        if (attempt.outcome == Outcome::Cancelled || cancelled())
        {
            return cancel_handling();
        }
        switch (attempt.outcome)
        {
        case Outcome::Package:
            done = std::move(attempt);
            break;
        case Outcome::Network:
            if (n < DownloadAttempts)
            {
                send_event(send, "Retrying",
                           nlohmann::ordered_json{{"attempt", n + 1}, {"maxAttempts", DownloadAttempts}, {"message", attempt.message}});
                (void)save_update_state(host,
                                 [&](state::AppState& state)
                                 {
                                     state.update_phase = "retrying";
                                     state.update_status = "更新下载中断，正在进行第 " + std::to_string(n + 1) + " / " +
                                                           std::to_string(DownloadAttempts) + " 次安全重试";
                                     state.status_text = state.update_status;
                                     state.update_error = attempt.message;
                                 });
                // The pause grows with the attempt: two units after the first failure and four
                // after the second. A cancel during the wait ends the install instead of starting
                // the next download.
                if (pending.wait_for_cancel(start, host.retry_pause_unit * (2 * n)))
                {
                    return cancel_handling();
                }
                break;
            }
            else
            {
                std::string const message = "更新下载连续 " + std::to_string(DownloadAttempts) +
                                            " 次失败，可稍后直接重试：" + attempt.message;
                if (auto restored = restore_pending_update(pending, offer); !restored)
                {
                    return restored.error();
                }
                (void)mark_download_interrupted(host, message);
                send_event(send, "Failed", nlohmann::ordered_json{{"message", message}});
                return make_error(ErrorKind::Network, message);
            }
        case Outcome::Rejection:
        {
            std::string const message = "更新签名验证失败，已拒绝安装：" + attempt.message;
            (void)update_failure_state(host, message);
            send_event(send, "Failed", nlohmann::ordered_json{{"message", message}});
            return make_error(ErrorKind::Invalid, message);
        }
        case Outcome::Oversize:
            send_event(send, "Failed", nlohmann::ordered_json{{"message", attempt.message}});
            (void)update_failure_state(host, attempt.message);
            return make_error(ErrorKind::Invalid, attempt.message);
        // Not reached, since this outcome has already returned above the switch.
        case Outcome::Cancelled:
            break;
        }
    }
    if (!done)
    {
        return make_error(ErrorKind::Internal, "更新下载未返回安装包");
    }
    // The last look at the cancel generation. From here on a cancel request no longer stops this
    // function.
    if (cancelled())
    {
        return cancel_handling();
    }
    auto const digest = verify_downloaded_package(done->package.size(), done->sha256, manifest);
    if (!digest)
    {
        send_event(send, "Failed", nlohmann::ordered_json{{"message", digest.error().message}});
        (void)update_failure_state(host, digest.error().message);
        return digest.error();
    }
    send_event(send, "Verified", nlohmann::ordered_json{{"sha256", *digest}});
    send_event(send, "Preparing");
    // `interrupted` selects how the failure is recorded: as an interrupted download or as a failed
    // update. The offer is restored in both cases, so the install can be started again.
    auto const fail_and_restore = [&](std::string const& message, bool interrupted) -> Error
    {
        if (auto restored = restore_pending_update(pending, offer); !restored)
        {
            return restored.error();
        }
        send_event(send, "Failed", nlohmann::ordered_json{{"message", message}});
        (void)(interrupted ? mark_download_interrupted(host, message) : update_failure_state(host, message));
        return make_error(ErrorKind::Io, message);
    };
    if (auto prepared = prepare_app_for_update(host, pending); !prepared)
    {
        host.backend.update_installing->store(false, std::memory_order_release);
        return fail_and_restore(prepared.error().message, false);
    }
    send_event(send, "Installing");
    if (auto installed = install_package_file(host.executable, done->package); !installed)
    {
        // The old executable is still in place, so the flags are withdrawn to let the application
        // carry on.
        clear_update_flags(host, pending);
        return fail_and_restore("更新安装器启动失败，当前旧版本和用户数据保持不变：" +
                                    state::concise_runtime_error(installed.error().message),
                                true);
    }
    // On success the flags stay set, as the application is meant to exit. Without a restart
    // callback the function simply returns success.
    if (host.restart)
    {
        host.restart(host.executable);
    }
    return {};
}

// Only signals the cancel and records it; the running install notices it in the transfer, in the
// retry pause or at its own checks, and puts the offer back itself.
Result<state::AppState> cancel_app_update_download(UpdaterHost const& host, PendingAppUpdate& pending)
{
    pending.cancel();
    return save_update_state(host,
                      [](state::AppState& state)
                      {
                          state.update_phase = "cancelled";
                          state.update_status = std::string(CancelledDownloadText);
                          state.status_text = state.update_status;
                          state.update_error.clear();
                          state.update_can_install = true;
                      });
}

} // namespace updater
