#pragma once

// The application updater: the order of program versions, the update endpoint built from the
// `controlServerURL` setting, the check that asks the update server for a release and validates its
// manifest, the offer held between check and install (`PendingAppUpdate`), the persisted update status
// with its writes, the install that downloads, verifies (minisign signature, size, SHA-256), brings the
// application to a safe state, replaces the executable and restarts, and the settling of an update that
// a restart interrupted.
//
// The package is the new executable itself (the interface is embedded in it): the install writes it
// beside the running one, flushes it, makes it executable and renames it over the old file.
//
// Threading: version comparison, endpoint and validation are pure. Every status write takes the state
// lock itself, from load to save; call them without holding it. The offer slot's lock is taken only for
// one change and never together with the state lock. The check and the install block their thread for
// the network (run them on worker threads); the cancel may come from any thread.
// Errors: "更新状态锁已损坏" for a broken state lock, "待安装更新锁已损坏" for a broken offer slot;
// the load's and the save's own sentences; the check and install texts below.

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_transcript.hpp"
#include "app_context/build_constants.hpp"
#include "app_context/package_information.hpp"
#include "base/breakable_mutex.hpp"
#include "base/result.hpp"
#include "json/value.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"

namespace updater
{

inline constexpr std::string_view UpdateStateLockBrokenText = "更新状态锁已损坏";
inline constexpr std::string_view InstalledAfterRestartText = "更新已安装并完成重启，可再次检查更新";
inline constexpr std::string_view InstallUnfinishedText =
    "上次安装未完成，当前旧版本仍可使用，请重新检查更新";
inline constexpr std::string_view InstallUnfinishedErrorText =
    "安装或重启未完成，当前旧版本和用户数据保持不变";
inline constexpr std::string_view UpdateUnfinishedText = "上次更新未完成，请重新检查更新";

// SemVer 2.0.0 precedence, then build metadata: none lowest, identifiers in turn, numeric ones by value
// (equal values: fewer leading zeros first) and below the others, the others by their bytes, and a
// list that ends first lower.
[[nodiscard]] std::strong_ordering
compare_versions(app_context::package_information::SemanticVersion const& a,
                 app_context::package_information::SemanticVersion const& b);

// The version and build number of the program that is running.
struct RunningBuild
{
    std::string version;
    std::uint64_t build_number = 0;
};

// This build's version text and build number.
[[nodiscard]] RunningBuild running_build();

// Replaces an unfinished update status ("downloading", "downloaded", "verified", "preparing",
// "installing", compared exactly) by its final one; "installing" counts as done when `running` is at
// least the offered version and build. Returns whether anything changed; other statuses stay as
// they are.
[[nodiscard]] bool settle_interrupted_update(state::AppState& state, RunningBuild const& running);

// Under the state lock: load, settle, and save only when something changed.
[[nodiscard]] Result<void>
normalize_app_update_state_on_startup(movuna_backend::MovunaBackend const& backend,
                                      state_store::StateStore& store,
                                      RunningBuild const& running = running_build());

// ---- Endpoint --------------------------------------------------------------------------------------

inline constexpr std::string_view HttpsOnlyText = "在线更新只允许 HTTPS 控制中心地址";

// The architecture this program was built for, as the build names it.
#if defined(__x86_64__)
inline constexpr std::string_view BuildArchitecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view BuildArchitecture = "aarch64";
#else
inline constexpr std::string_view BuildArchitecture = "unknown";
#endif

// "x86_64" for x64/amd64/x86_64, "aarch64" for arm64/aarch64 (trimmed, any ASCII case); nothing else.
[[nodiscard]] std::optional<std::string_view> updater_architecture(std::string_view build_architecture);

// The first candidate route followed by the update path template, its placeholders left in place.
[[nodiscard]] Result<std::string> update_endpoint(std::string_view setting,
                                                  std::string_view build_architecture = BuildArchitecture);

// The endpoint with its three placeholders filled, raw or percent-encoded.
[[nodiscard]] std::string fill_endpoint(std::string_view endpoint,
                                        std::string_view target,
                                        std::string_view architecture,
                                        std::string_view current_version);

// ---- Offer and manifest -----------------------------------------------------------------------------

// A release the update server offered: its version, notes, the package address and signature of this
// platform's entry, and the whole manifest as received (for the program's own keys).
struct UpdateOffer
{
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
    json::Value manifest;
};

struct ValidatedUpdateManifest
{
    std::string display_version;
    std::string sha256; // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
    std::uint64_t build_number = 0;
};

// A non-negative JSON integer, or a string of decimal digits (trimmed, one leading "+" allowed) that
// fits 64 bits; anything else (fractions, exponents, signs, booleans, null, arrays, objects) is none.
[[nodiscard]] std::optional<std::uint64_t> manifest_u64(json::Value const& manifest, std::string_view key);

// The nine checks in their fixed order; the first that fails gives its sentence.
[[nodiscard]] Result<ValidatedUpdateManifest> validate_update_manifest(UpdateOffer const& offer,
                                                                       std::string_view program_version,
                                                                       std::uint64_t running_build_number);

// The manifest key of this platform's package entry ("linux-x86_64").
[[nodiscard]] std::string platform_key(std::string_view updater_architecture);

// The update server's answer: 204 is no release; a 2xx body is a manifest (JSON object, nesting limit)
// with this platform's "url" and "signature"; anything else is an error sentence.
[[nodiscard]] Result<std::optional<UpdateOffer>>
read_update_answer(long status, std::string_view body, std::string_view platform_key);

// The slot that holds an accepted offer between check and install, with the install's cancel counter.
class PendingAppUpdate
{
public:
    PendingAppUpdate() = default;
    PendingAppUpdate(PendingAppUpdate const&) = delete;
    PendingAppUpdate& operator=(PendingAppUpdate const&) = delete;

    // Replaces the slot's content (nothing empties it).
    [[nodiscard]] Result<void> put(std::optional<UpdateOffer> offer);
    // Takes the offer out, leaving the slot empty.
    [[nodiscard]] Result<std::optional<UpdateOffer>> take();
    [[nodiscard]] bool holds_offer();

    [[nodiscard]] std::uint64_t cancel_generation() const { return generation_.load(std::memory_order_acquire); }
    // Adds 1 to the generation and wakes every waiter.
    void cancel();
    // Waits up to `limit`; true as soon as the generation differs from `start` (then or already).
    [[nodiscard]] bool wait_for_cancel(std::uint64_t start, std::chrono::milliseconds limit);

    // Marks the slot's lock broken (tests of the broken-lock answers).
    void break_lock_for_test();

    // Set by the install preparation when it was the one that asked for the exit.
    std::atomic<bool> exit_requested_by_update{false};

private:
    breakable_mutex::Mutex slot_lock_{"待安装更新锁已损坏"};
    std::optional<UpdateOffer> offer_; // guarded by slot_lock_
    std::atomic<std::uint64_t> generation_{0};
    std::mutex signal_mutex_;
    std::condition_variable signal_;
};

// Puts an offer back into the slot; a broken slot drops it.
[[nodiscard]] Result<void> restore_pending_update(PendingAppUpdate& pending, UpdateOffer offer);

// ---- Status and commands ------------------------------------------------------------------------------

// What the check, the install and the status writes work with.
struct UpdaterHost
{
    movuna_backend::MovunaBackend backend;
    state_store::StateStore* store = nullptr;
    // AI requests the install preparation cancels; null: none.
    ai_transcript::AiTranscriptRuntime* ai_requests = nullptr;
    RunningBuild running = running_build();
    std::string build_architecture{BuildArchitecture};
    // The minisign public key packages must be signed with; the test launcher passes a test key.
    std::string public_key{app_context::build_constants::UpdaterPublicKey};
    // A CA bundle the update server's certificate must chain to; empty: the system's.
    std::string ca_file;
    std::chrono::seconds check_timeout{20};
    std::chrono::seconds download_timeout{1800};
    // The pause after failed attempt n is 2 × n of these.
    std::chrono::milliseconds retry_pause_unit{1000};
    // The running executable, which the install replaces.
    std::filesystem::path executable;
    // Restarts the application into `executable` once the new file is in place (safe exit, then exec).
    std::function<void(std::filesystem::path const&)> restart;
};

// One event of the install as the dialog reads it: {"event": name[, "data": {...}]}.
using EventSink = std::function<void(std::string const& event_json)>;

inline constexpr std::string_view NoPendingUpdateText = "没有待安装更新，请先检查更新";
inline constexpr std::string_view CancelledDownloadText = "已取消更新下载，当前版本和用户数据未受影响";
inline constexpr std::string_view PendingLockBrokenText = "待安装更新锁已损坏";

// The status write every update step uses: under the state lock load, refresh the build metadata,
// apply `change`, save; "更新状态锁已损坏" for a broken lock.
[[nodiscard]] Result<state::AppState> save_update_state(UpdaterHost const& host,
                                                        std::function<void(state::AppState&)> const& change);
[[nodiscard]] Result<state::AppState> update_failure_state(UpdaterHost const& host, std::string const& text);
[[nodiscard]] Result<state::AppState>
update_check_failure_state(UpdaterHost const& host, std::string const& text, bool background);
[[nodiscard]] Result<state::AppState> mark_download_interrupted(UpdaterHost const& host, std::string const& message);

[[nodiscard]] Result<state::AppState>
check_app_update(UpdaterHost const& host, PendingAppUpdate& pending, bool background);
[[nodiscard]] Result<state::AppState> skip_app_update_version(UpdaterHost const& host, PendingAppUpdate& pending);

// Verifies a downloaded package of `byte_count` bytes whose SHA-256 is `sha256_hex`; returns the digest.
[[nodiscard]] Result<std::string> verify_downloaded_package(std::uint64_t byte_count,
                                                            std::string const& sha256_hex,
                                                            ValidatedUpdateManifest const& manifest);

// Cancels AI requests, pauses or ends the tasks, writes the "installing" status, saves library and
// state, stops the child processes. Leaves `update_installing` and `exit_requested` set on success.
[[nodiscard]] Result<void> prepare_app_for_update(UpdaterHost const& host, PendingAppUpdate& pending);

// Writes `package` beside `executable`, flushes it, makes it 0755 and renames it over `executable`.
[[nodiscard]] Result<void> install_package_file(std::filesystem::path const& executable, std::string const& package);

// Downloads (3 attempts), verifies, prepares, installs and restarts; events go to `send`.
[[nodiscard]] Result<void> install_app_update(UpdaterHost const& host, PendingAppUpdate& pending, EventSink const& send);
[[nodiscard]] Result<state::AppState> cancel_app_update_download(UpdaterHost const& host, PendingAppUpdate& pending);

} // namespace updater
