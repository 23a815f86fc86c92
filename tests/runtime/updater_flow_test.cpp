// The update check, skip, install and cancel against a loopback HTTPS update server, with packages
// signed by the minisign program.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <openssl/sha.h>

#include "runtime/updater.hpp"
#include "state/task_record.hpp"
#include "support/http_server.hpp"
#include "support/https_server.hpp"
#include "support/locked_folder.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path carries platform, architecture and running version, which must match the host values
// set in the fixture. If the updater builds a different path, it gets no manifest and the check
// fails.
std::string const EndpointPath = "/updates/movuna/stable/linux/x86_64/1.0.0";

// Writes two lowercase digits per byte, high half first, so the byte A7 becomes "a7". Leading
// zeros are kept, which makes the text 64 characters long for any input.
std::string sha256_hex(std::string const& data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(data.data()), data.size(), digest);
    std::string out;
    // The bytes have to be unsigned: with a signed type a value from 80 upwards could shift to a
    // negative index.
    for (unsigned char const c : digest)
    {
        static constexpr char Digits[] = "0123456789abcdef";
        out += Digits[c >> 4];
        out += Digits[c & 0xF];
    }
    return out;
}

using test_support::read_file;

// What the install sent, in order, each with when it came.
struct Events
{
    // Guards the two lists below, which are filled in whichever thread calls the sink.
    std::mutex lock;
    std::vector<json::Value> list;
    // Runs parallel to the event list: entry i is the moment event i arrived. The pause test
    // subtracts neighbouring entries.
    std::vector<std::chrono::steady_clock::time_point> times;
    // Optional hook that lets a test react to an event while the install is still running. It is
    // read without the lock, so it has to be set before the install starts.
    std::function<void(json::Value const&)> on_event;

    // The returned function refers to this object, so the object must outlive the install that
    // uses it.
    updater::EventSink sink()
    {
        return [this](std::string const& text)
        {
            auto event = json::Value::parse(text);
            {
                std::scoped_lock guard(lock);
                list.push_back(event);
                times.push_back(std::chrono::steady_clock::now());
            }
            // Called after the lock is released, so a hook may call names() without blocking on
            // the mutex its own thread would otherwise still hold.
            if (on_event)
            {
                on_event(event);
            }
        };
    }
    // Event names with the repeated "Progress" folded into one.
    std::vector<std::string> names()
    {
        std::scoped_lock guard(lock);
        std::vector<std::string> out;
        for (auto const& event : list)
        {
            std::string name = event.at("event").get<std::string>();
            if (!(name == "Progress" && !out.empty() && out.back() == "Progress"))
            {
                out.push_back(std::move(name));
            }
        }
        return out;
    }
};

// Connects a real state store, a local HTTPS server and an updater host around a dummy program
// file. Tests publish a release, run the updater and then look at four places: the returned state,
// the saved state, the held offer and the program file.
class UpdaterFlow : public ::testing::Test
{
  protected:
    // The certificate and both key pairs are created once for the whole suite. The folder comes
    // first because the others write their files into it, and the teardown deletes them in reverse
    // order.
    static void SetUpTestSuite()
    {
        shared = new test_support::TempDir();
        certificate = new test_support::TestCertificate(test_support::make_test_certificate(shared->path()));
        keys = new test_support::MinisignKeys(shared->path(), "release");
        other_keys = new test_support::MinisignKeys(shared->path(), "other");
    }
    static void TearDownTestSuite()
    {
        delete other_keys;
        delete keys;
        delete certificate;
        delete shared;
    }

    // The route table belongs to the HTTPS server and is held by reference. Members are
    // initialized in declaration order, so the HTTPS server has to stay declared before the
    // reference.
    UpdaterFlow() : https(*certificate), server(https.routes())
    {
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir.path(); };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        fs::create_directories(dir / "app");
        // The tests look at the exit and install flags through the fixture's own backend and
        // expect to see what the updater did through this one.
        host.backend = backend;
        host.store = store.get();
        // The running version and build number. The releases served by default are 1.1.0 with
        // build 6, one step ahead in both.
        host.running = {"1.0.0", 5};
        host.build_architecture = "x86_64";
        // Only the release key is trusted here; a package signed with the other key has to be
        // refused.
        host.public_key = keys->public_key_file();
        host.ca_file = certificate->certificate.string();
        // The pauses between download attempts are two and then four of these units, so they
        // shrink to 20 ms and 40 ms unless a test sets a longer unit.
        host.retry_pause_unit = 10ms;
        host.executable = dir / "app" / "movuna";
        // Records the path instead of starting a program, so the test process carries on and can
        // check whether a restart was requested and into what.
        host.restart = [this](fs::path const& path) { restarted_into = path; };
        {
            // The inner block closes the stream, so the content is written out before the
            // permissions are set and the tests begin.
            std::ofstream out(host.executable, std::ios::binary);
            out << "old program";
        }
        fs::permissions(host.executable, fs::perms::owner_all);
        state::AppState state = state::AppState::defaults();
        state.settings.control_server_url = https.url("/");
        save(state);
    }

    // Takes the backend's state lock around the write, as saved() does around the read. A failed
    // assertion ends only this helper, not the test that called it.
    void save(state::AppState const& state)
    {
        auto guard = backend.lock_state();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(store->save_state(state));
    }

    // Reads the state back from the store, so a test sees what was persisted and not merely what a
    // call returned. If loading fails, the test is marked as failed and default values are
    // returned.
    state::AppState saved()
    {
        auto guard = backend.lock_state();
        auto loaded = store->load_state();
        EXPECT_TRUE(loaded);
        return loaded ? std::move(loaded).value() : state::AppState{};
    }

    // Serves a release whose package is `package`, announced with `size` and `sha256` (defaults: the
    // package's own) and signed with `signature` (default: the release key over the package).
    void serve_release(std::string const& package,
                       std::optional<std::string> signature = std::nullopt,
                       std::optional<std::uint64_t> size = std::nullopt,
                       std::optional<std::string> sha256 = std::nullopt,
                       std::string const& version = "1.1.0")
    {
        // Announcement and package are set separately, so a test can announce a size, hash or
        // signature that does not fit the bytes it serves.
        json::Value manifest = {
            {"version", version},
            {"notes", "修复若干问题"},
            {"pub_date", "2026-12-18T00:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", https.url("/movuna-1.1.0")}, {"signature", signature.value_or(keys->sign(package))}}}}},
            {"buildNumber", 6},
            {"sha256", sha256.value_or(sha256_hex(package))},
            {"size", size.value_or(package.size())},
            {"displayVersion", "1.1"},
        };
        server.add(EndpointPath, {200, "application/json", manifest.dump()});
        // Registering the same path again replaces the answer; several tests use this to swap the
        // package while keeping the manifest.
        server.add("/movuna-1.1.0", {200, "application/octet-stream", package});
    }

    // Checks in the foreground and expects the offer to be held.
    void check_available()
    {
        auto checked = updater::check_app_update(host, pending, false);
        ASSERT_TRUE(checked) << checked.error().message;
        ASSERT_EQ("available", checked->update_phase) << checked->update_error;
    }

    // Counts the downloads that reached the server, which shows whether a failure was retried.
    // Requests for the manifest are not included.
    std::size_t package_requests()
    {
        std::size_t count = 0;
        for (auto const& request : server.requests())
        {
            count += request == "GET /movuna-1.1.0" ? 1 : 0;
        }
        return count;
    }

    static inline test_support::TempDir* shared = nullptr;
    static inline test_support::TestCertificate* certificate = nullptr;
    static inline test_support::MinisignKeys* keys = nullptr;
    static inline test_support::MinisignKeys* other_keys = nullptr;

    test_support::TempDir dir;
    test_support::HttpsServer https;
    test_support::HttpServer& server;
    movuna_backend::MovunaBackend backend;
    // The host keeps a plain pointer to this store, so the store is declared first and outlives
    // it.
    std::unique_ptr<state_store::StateStore> store;
    updater::UpdaterHost host;
    updater::PendingAppUpdate pending;
    std::optional<fs::path> restarted_into;
    Events events;
};

// The offer leaves its mark in the saved state and in the pending slot. The following check finds
// no release and has to undo both, otherwise the user could install an update that is no longer
// offered.
TEST_F(UpdaterFlow, CheckRecordsNoReleaseAndAnOffer)
{
    std::string const package = "new program";
    serve_release(package);
    check_available();
    state::AppState state = saved();
    EXPECT_EQ("发现新版本：1.1（机器版本 1.1.0，构建 6）", state.update_status);
    // The status line shows only the first 12 of the 64 hash digits, followed by an ellipsis.
    EXPECT_EQ("发现可信更新，SHA-256：" + sha256_hex(package).substr(0, 12) + "…", state.status_text);
    EXPECT_EQ("1.1.0", state.latest_version);
    EXPECT_EQ("修复若干问题", state.update_release_notes);
    EXPECT_EQ(std::optional<std::uint64_t>(package.size()), state.update_total_bytes);
    EXPECT_EQ(6u, state.update_target_build_number);
    EXPECT_EQ("1.0.0", state.update_previous_version);
    EXPECT_TRUE(state.update_can_install);
    EXPECT_TRUE(pending.holds_offer());

    // Status 204 with an empty body is how the server says that there is no newer release.
    server.add(EndpointPath, {204, "application/json", ""});
    auto none = updater::check_app_update(host, pending, false);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ("noUpdate", none->update_phase);
    EXPECT_EQ("1.0.0", none->latest_version);
    EXPECT_EQ(0u, none->update_target_build_number);
    EXPECT_FALSE(none->update_can_install);
    EXPECT_FALSE(pending.holds_offer());
    EXPECT_EQ(none->update_status, none->status_text);
    EXPECT_TRUE(none->update_status.starts_with("当前已是最新版本："));
}

// A failed check is a successful call that returns a state in phase "failed". The error side of
// the result is not used for these cases.
TEST_F(UpdaterFlow, CheckFailures)
{
    struct Row
    {
        std::string name;
        // May list several addresses separated by commas. The first row shows that one plain HTTP
        // address fails the check even though an HTTPS address follows it.
        std::string control_url;
        bool background;
        std::string status;
        // Only the start is compared, because the rest of a connection error comes from the
        // network layer.
        std::string error_prefix;
    };
    std::vector<Row> const rows = {
        {"plain http first route", "http://127.0.0.1:9/, https://127.0.0.1:9/", false,
         "更新失败：在线更新只允许 HTTPS 控制中心地址", "在线更新只允许 HTTPS 控制中心地址"},
        {"server unreachable, background", "https://127.0.0.1:1/", true, "暂时无法检查更新，Movuna 其他功能可正常使用",
         "无法连接可信更新服务："},
        {"no manifest, foreground", https.url("/"), false, "更新失败：无法连接可信更新服务：更新服务返回 HTTP 404",
         "无法连接可信更新服务：更新服务返回 HTTP 404"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Puts an offer in the slot before each check, so that the empty slot afterwards shows
        // that the failure removed it.
        ASSERT_TRUE(pending.put(updater::UpdateOffer{}));
        state::AppState state = saved();
        state.settings.control_server_url = row.control_url;
        save(state);
        auto checked = updater::check_app_update(host, pending, row.background);
        ASSERT_TRUE(checked) << checked.error().message;
        EXPECT_EQ("failed", checked->update_phase);
        // In the background an unreachable service gives a mild notice instead of the error, while
        // update_error still holds the cause. In the foreground the status carries the full error.
        EXPECT_EQ(row.status, checked->update_status);
        EXPECT_TRUE(checked->update_error.starts_with(row.error_prefix)) << checked->update_error;
        EXPECT_FALSE(checked->update_can_install);
        EXPECT_FALSE(pending.holds_offer());
    }
    // A release that is no newer is refused the same way in both modes.
    serve_release("same", std::nullopt, std::nullopt, std::nullopt, "1.0.0");
    state::AppState state = saved();
    state.settings.control_server_url = https.url("/");
    save(state);
    // This is a background check, yet the refusal is shown in full. The milder wording covers only
    // an unreachable service, and an equal version already counts as not newer.
    auto refused = updater::check_app_update(host, pending, true);
    ASSERT_TRUE(refused);
    EXPECT_EQ("更新失败：更新版本 1.0.0 不高于当前版本 1.0.0，已拒绝降级或重复安装", refused->update_status);
}

TEST_F(UpdaterFlow, SkippedVersionOnlyHoldsBackTheBackgroundCheck)
{
    serve_release("new program");
    state::AppState state = saved();
    // The stored version is surrounded by spaces, so the comparison has to trim it before it can
    // match 1.1.0.
    state.update_skipped_version = " 1.1.0 ";
    save(state);
    auto background = updater::check_app_update(host, pending, true);
    ASSERT_TRUE(background) << background.error().message;
    EXPECT_EQ("skipped", background->update_phase);
    EXPECT_EQ("已按你的选择跳过版本 1.1", background->update_status);
    EXPECT_FALSE(pending.holds_offer());
    // A check the user starts ignores the skipped version and makes the offer again.
    check_available();
    EXPECT_TRUE(pending.holds_offer());
}

// Whether a version can be skipped depends on the phase and not on latest_version, which is set in
// each refused case. A refusal leaves the saved phase as it was.
TEST_F(UpdaterFlow, SkipCommand)
{
    for (std::string const phase : {"noUpdate", "failed", "skipped"})
    {
        SCOPED_TRACE(phase);
        state::AppState state = saved();
        state.update_phase = phase;
        state.latest_version = "1.1.0";
        save(state);
        auto skipped = updater::skip_app_update_version(host, pending);
        ASSERT_FALSE(skipped);
        EXPECT_EQ("当前没有可跳过的新版本", skipped.error().message);
        EXPECT_EQ(phase, saved().update_phase);
    }
    serve_release("new program");
    check_available();
    auto skipped = updater::skip_app_update_version(host, pending);
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ("skipped", skipped->update_phase);
    EXPECT_EQ("已跳过此版本：1.1.0", skipped->update_status);
    EXPECT_EQ("1.1.0", skipped->update_skipped_version);
    EXPECT_FALSE(skipped->update_can_install);
    EXPECT_FALSE(pending.holds_offer());
    // Skipping also emptied the slot, so an install afterwards has nothing to work with and asks
    // for a new check.
    auto again = updater::install_app_update(host, pending, events.sink());
    ASSERT_FALSE(again);
    EXPECT_EQ("没有待安装更新，请先检查更新", again.error().message);
}

// Two flags tell the cases apart: an exit request alone belongs to the user and survives a check,
// while one accompanied by update_installing came from the update and is withdrawn together with
// it.
TEST_F(UpdaterFlow, CheckWithdrawsOnlyTheExitTheUpdateAskedFor)
{
    server.add(EndpointPath, {204, "application/json", ""});
    // A safe exit the user started stays under way through a check.
    backend.exit_requested->store(true);
    ASSERT_TRUE(updater::check_app_update(host, pending, true));
    EXPECT_TRUE(backend.exit_requested->load());

    backend.exit_requested->store(false);
    ASSERT_TRUE(updater::prepare_app_for_update(host, pending));
    EXPECT_TRUE(backend.exit_requested->load());
    EXPECT_TRUE(backend.update_installing->load());
    ASSERT_TRUE(updater::check_app_update(host, pending, true));
    EXPECT_FALSE(backend.exit_requested->load());
    EXPECT_FALSE(backend.update_installing->load());
}

// Follows the whole successful path: download, verification, preparation of the saved data,
// replacement of the program file and the restart request.
TEST_F(UpdaterFlow, InstallReplacesTheExecutableAndRestarts)
{
    std::string const package = "new program " + std::string(300000, 'n');
    serve_release(package);
    check_available();
    auto installed = updater::install_app_update(host, pending, events.sink());
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ((std::vector<std::string>{"Started", "Progress", "Downloaded", "Verified", "Preparing", "Installing"}),
              events.names());
    EXPECT_EQ(package.size(), events.list.front().at("data").at("contentLength").get<std::uint64_t>());
    // Counted from the end, because the number of progress events varies: the last five are
    // Progress, Downloaded, Verified, Preparing and Installing. So size - 5 is the final progress
    // report, which must have reached the full size, and size - 3 is Verified.
    EXPECT_EQ(package.size(), events.list.at(events.list.size() - 5).at("data").at("downloaded").get<std::uint64_t>());
    EXPECT_EQ(sha256_hex(package), events.list.at(events.list.size() - 3).at("data").at("sha256").get<std::string>());
    EXPECT_EQ(package, read_file(host.executable));
    // The old file was accessible to its owner only, so these permissions were set by the install
    // and not carried over.
    EXPECT_EQ(fs::perms(0755), fs::status(host.executable).permissions() & fs::perms::mask);
    // The program must be the only entry left in the folder, with no temporary or backup file
    // beside it.
    EXPECT_EQ(1u, std::distance(fs::directory_iterator(dir / "app"), fs::directory_iterator()));
    EXPECT_EQ(std::optional<fs::path>(host.executable), restarted_into);
    state::AppState const state = saved();
    EXPECT_EQ("installing", state.update_phase);
    EXPECT_EQ("签名和 SHA-256 校验通过，正在安装并重启", state.update_status);
    EXPECT_EQ("正在保存数据并安装更新", state.status_text);
}

TEST_F(UpdaterFlow, NetworkErrorThenSuccessRetries)
{
    std::string const package = "new program";
    serve_release(package);
    // The answers are served in order, so the first download attempt gets the 500 and the second
    // one the package.
    server.script("/movuna-1.1.0", {{500, "text/plain", "busy"}, {200, "application/octet-stream", package}});
    check_available();
    auto installed = updater::install_app_update(host, pending, events.sink());
    ASSERT_TRUE(installed) << installed.error().message;
    // Retrying comes before Started: an answer with an error status does not count as a started
    // download.
    EXPECT_EQ((std::vector<std::string>{"Retrying", "Started", "Progress", "Downloaded", "Verified", "Preparing",
                                        "Installing"}),
              events.names());
    json::Value const& retrying = events.list.front().at("data");
    // The number names the attempt about to be made, not the one that just failed.
    EXPECT_EQ(2, retrying.at("attempt").get<int>());
    EXPECT_EQ(3, retrying.at("maxAttempts").get<int>());
    EXPECT_EQ("更新包下载返回 HTTP 500", retrying.at("message").get<std::string>());
    EXPECT_EQ(package, read_file(host.executable));
}

// The sequence is attempt, pause of 2 units, attempt, pause of 4 units, attempt, failure. Network
// trouble says nothing against the package, so the phase becomes "interrupted" and the offer stays
// installable.
TEST_F(UpdaterFlow, ThreeNetworkErrorsPauseTwoAndFourSecondsAndKeepTheOffer)
{
    host.retry_pause_unit = 1000ms;
    serve_release("new program");
    server.add("/movuna-1.1.0", {503, "text/plain", "down"});
    check_available();
    auto failed = updater::install_app_update(host, pending, events.sink());
    ASSERT_FALSE(failed);
    std::string const message = "更新下载连续 3 次失败，可稍后直接重试：更新包下载返回 HTTP 503";
    EXPECT_EQ(message, failed.error().message);
    ASSERT_EQ((std::vector<std::string>{"Retrying", "Retrying", "Failed"}), events.names());
    EXPECT_EQ(3, events.list[1].at("data").at("attempt").get<int>());
    EXPECT_EQ(message, events.list[2].at("data").at("message").get<std::string>());
    // The first pause lies between the two Retrying events, the second between the last Retrying
    // and Failed, each including the attempt made after the pause.
    auto const first_pause = events.times[1] - events.times[0];
    auto const second_pause = events.times[2] - events.times[1];
    // Each interval holds its pause and a durable state save, which on a busy disk can take well over a
    // second: the upper bounds sit at the schedule's next step (the pause a miscounted attempt would
    // give), not at the pause plus a guess of the save's time.
    EXPECT_GE(first_pause, 2000ms);
    EXPECT_LT(first_pause, 4000ms);
    EXPECT_GE(second_pause, 4000ms);
    EXPECT_LT(second_pause, 6000ms);
    state::AppState const state = saved();
    EXPECT_EQ("interrupted", state.update_phase);
    EXPECT_EQ(message, state.update_status);
    EXPECT_TRUE(state.update_can_install);
    EXPECT_EQ("old program", read_file(host.executable));
    // Installing again needs no new check.
    host.retry_pause_unit = 10ms;
    server.add("/movuna-1.1.0", {200, "application/octet-stream", "new program"});
    EXPECT_TRUE(updater::install_app_update(host, pending, events.sink()));
    EXPECT_EQ("new program", read_file(host.executable));
}

TEST_F(UpdaterFlow, CancelInThePauseEndsItAtOnce)
{
    // Makes the second pause four seconds long, which gives the cancel a wide window to land in.
    host.retry_pause_unit = 1000ms;
    serve_release("new program");
    server.add("/movuna-1.1.0", {503, "text/plain", "down"});
    check_available();
    std::promise<void> second_retry;
    events.on_event = [&](json::Value const& event)
    {
        // Attempt 3 is announced just before the four-second pause. It is announced once, which
        // matters because a promise can be fulfilled only once.
        if (event.at("event") == "Retrying" && event.at("data").at("attempt") == 3)
        {
            second_retry.set_value();
        }
    };
    std::chrono::steady_clock::time_point cancelled_at;
    // The install occupies the test's own thread, so the cancel has to come from a second one. It
    // waits for the announcement instead of sleeping for a guessed time.
    std::thread canceller(
        [&]
        {
            second_retry.get_future().wait();
            cancelled_at = std::chrono::steady_clock::now();
            ASSERT_TRUE(updater::cancel_app_update_download(host, pending));
        });
    auto result = updater::install_app_update(host, pending, events.sink());
    // Taken before the join, so the time the other thread needs to finish is not counted. The join
    // in turn makes cancelled_at readable without a lock.
    auto const ended_at = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ("已取消更新下载，当前版本和用户数据未受影响", result.error().message);
    EXPECT_EQ((std::vector<std::string>{"Retrying", "Retrying", "Cancelled"}), events.names());
    // A cancellation is announced without a data member, unlike a failure, which carries its
    // message.
    EXPECT_EQ(std::string(R"({"event":"Cancelled"})"), events.list.back().dump());
    // Well under the 4 s pause a missed cancel would sit out; the rest is the two state saves.
    EXPECT_LT(ended_at - cancelled_at, 3500ms);
    EXPECT_TRUE(pending.holds_offer());
    state::AppState const state = saved();
    EXPECT_EQ("已取消更新下载，当前版本和用户数据未受影响", state.update_status);
    EXPECT_TRUE(state.update_can_install);
    // Two requests were made, so the third attempt did not take place after the cancel.
    EXPECT_EQ(2u, package_requests());
}

// Each row breaks one property and expects the message of the check that catches it. A refused
// package also ends the offer, unlike a network error, so a new check is needed before another
// install.
TEST_F(UpdaterFlow, RefusedPackagesLeaveTheProgramAndDropTheOffer)
{
    std::string const package = "new program " + std::string(5000, 'p');
    std::string changed = package;
    // Replaces one byte without changing the length, so the size check passes and a later check
    // has to notice the difference.
    changed[100] = 'X';
    std::string const shorter = package.substr(0, package.size() - 1);
    struct Row
    {
        std::string name;
        std::string served;
        std::optional<std::string> signature;
        std::uint64_t size;
        std::string expected;
        std::vector<std::string> names;
    };
    // The rows also settle the order of the checks. In the second the hash is wrong too, yet the
    // signature is reported, so it is verified before the hash. In the last the hash cannot match
    // either, yet the size is reported: 5012 bytes expected, 5011 received.
    std::vector<Row> const rows = {
        {"signed by another key", package, other_keys->sign(package), package.size(),
         "更新签名验证失败，已拒绝安装：签名密钥与可信公钥不匹配", {"Started", "Progress", "Downloaded", "Failed"}},
        {"signature of other bytes", changed, keys->sign(package), package.size(),
         "更新签名验证失败，已拒绝安装：签名与安装包内容不匹配", {"Started", "Progress", "Downloaded", "Failed"}},
        {"one byte changed, validly signed", changed, keys->sign(changed), package.size(),
         "更新包 SHA-256 与控制中心 manifest 不一致，已拒绝安装",
         {"Started", "Progress", "Downloaded", "Failed"}},
        {"one byte short", shorter, keys->sign(shorter), package.size(),
         "更新包大小与控制中心 manifest 不一致（预期 " + std::to_string(package.size()) + "，实际 " +
             std::to_string(package.size() - 1) + "），已拒绝安装",
         {"Started", "Progress", "Downloaded", "Failed"}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        events.list.clear();
        std::size_t const requests_before = package_requests();
        serve_release(package, row.signature, row.size, sha256_hex(package));
        // Replaces the body that serve_release registered, while the manifest keeps the hash of
        // the unchanged package.
        server.add("/movuna-1.1.0", {200, "application/octet-stream", row.served});
        check_available();
        auto result = updater::install_app_update(host, pending, events.sink());
        ASSERT_FALSE(result);
        EXPECT_EQ(row.expected, result.error().message);
        EXPECT_EQ(row.names, events.names());
        EXPECT_EQ(row.expected, events.list.back().at("data").at("message").get<std::string>());
        // Exactly one download per row: a package that fails its checks is not fetched again,
        // since only network errors are retried.
        EXPECT_EQ(1u, package_requests() - requests_before);
        EXPECT_FALSE(pending.holds_offer());
        state::AppState const state = saved();
        EXPECT_EQ("failed", state.update_phase);
        EXPECT_EQ("更新失败：" + row.expected, state.update_status);
        EXPECT_FALSE(state.update_can_install);
        EXPECT_EQ("old program", read_file(host.executable));
        EXPECT_FALSE(restarted_into);
    }
}

TEST_F(UpdaterFlow, BodyPastTheSizeStopsTheDownload)
{
    std::string const package(4 * 1024 * 1024, 'z');
    // Announces 1000 bytes for a 4 MiB body. The limit has to act during the download, because a
    // check made only at the end would first take in everything.
    serve_release(package, std::nullopt, 1000);
    check_available();
    auto result = updater::install_app_update(host, pending, events.sink());
    ASSERT_FALSE(result);
    std::string const& message = result.error().message;
    EXPECT_TRUE(message.starts_with("更新包大小与控制中心 manifest 不一致（预期 1000，实际 ")) << message;
    // It stopped near the limit, long before the 4 MiB the server would have sent.
    std::string const actual = message.substr(message.find("实际 ") + std::string("实际 ").size());
    EXPECT_LT(std::stoull(actual), 1024u * 1024u);
    EXPECT_EQ("Failed", events.names().back());
    EXPECT_FALSE(pending.holds_offer());
    EXPECT_EQ("failed", saved().update_phase);
    EXPECT_EQ("old program", read_file(host.executable));
}

// Here the package passes its checks and only the replacement of the file fails. The offer is
// therefore put back, and the exit that was already requested is withdrawn so that the program
// keeps running.
TEST_F(UpdaterFlow, UnwritableInstallFolderPutsTheOfferBack)
{
    serve_release("new program");
    check_available();
    // Held in an optional so that the lock can be released before the end of the test, ahead of
    // the checks and the removal of the temporary folder.
    std::optional<test_support::LockedFolder> locked(std::in_place, dir / "app");
    ASSERT_TRUE(locked->locked());
    auto result = updater::install_app_update(host, pending, events.sink());
    locked.reset();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("更新安装器启动失败，当前旧版本和用户数据保持不变：")) << result.error().message;
    EXPECT_EQ("Failed", events.names().back());
    EXPECT_TRUE(pending.holds_offer());
    EXPECT_FALSE(backend.update_installing->load());
    EXPECT_FALSE(backend.exit_requested->load());
    state::AppState const state = saved();
    EXPECT_EQ("interrupted", state.update_phase);
    EXPECT_TRUE(state.update_can_install);
    EXPECT_EQ("old program", read_file(host.executable));
    EXPECT_FALSE(restarted_into);
}

// Runs only the preparation step, on one task for each case it distinguishes, and compares the
// saved tasks by position.
TEST_F(UpdaterFlow, PreparationRestsTheTasks)
{
    auto task = [](std::string_view state_raw, std::map<std::string, std::string> custom)
    {
        state::DownloadTaskSnapshot t = state::new_download_task();
        t.state_raw = std::string(state_raw);
        t.message = "before";
        t.progress = 0.5;
        for (auto& [key, value] : custom)
        {
            t.custom_field_values[key] = value;
        }
        return t;
    };
    // Marks a task that came from a browser capture. Its credentials do not survive the restart,
    // so even a paused one has to fail instead of waiting to be resumed.
    std::map<std::string, std::string> const capture = {{"__sourceMode", "browserCapture"}};
    std::map<std::string, std::string> const metadata = {{"__taskKind", "metadata"}};
    state::AppState state = saved();
    state.download_task_history = {task("queued", {}),        task("downloading", capture), task("paused", capture),
                                   task("paused", {}),        task("completed", {}),        task("queued", metadata),
                                   task("downloading", {})};
    save(state);
    ASSERT_TRUE(updater::prepare_app_for_update(host, pending));
    state::AppState const after = saved();
    struct Expected
    {
        std::string state_raw;
        std::string message;
        std::optional<double> progress;
        bool failed_at;
    };
    std::string const capture_text = "软件更新后浏览器临时凭据会失效，请重启后重新播放页面并再次捕获";
    std::string const pause_text = "软件更新前已安全暂停，重启后可继续";
    // Plain queued and downloading tasks are paused and keep their progress. Captures fail and
    // fall back to 0.0, and the metadata task fails but keeps 0.5. The plain paused and the
    // completed task are left untouched, as their unchanged message "before" shows.
    std::vector<Expected> const expected = {
        {"paused", pause_text, 0.5, false},
        {"failed", capture_text, 0.0, true},
        {"failed", capture_text, 0.0, true},
        {"paused", "before", 0.5, false},
        {"completed", "before", 0.5, false},
        {"failed", "软件更新前已停止元数据识别，可在重启后重试", 0.5, true},
        {"paused", pause_text, 0.5, false},
    };
    ASSERT_EQ(expected.size(), after.download_task_history.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        auto const& t = after.download_task_history[i];
        EXPECT_EQ(expected[i].state_raw, t.state_raw);
        EXPECT_EQ(std::optional<std::string>(expected[i].message), t.message);
        EXPECT_EQ(expected[i].progress, t.progress);
        EXPECT_EQ(expected[i].failed_at, t.failed_at.has_value());
    }
    // Of the seven tasks, those at positions 0, 1, 2, 5 and 6 were changed, which gives the five
    // named here and the five new log entries below.
    EXPECT_EQ("更新前已收口 5 个后台任务并保存数据", after.status_text);
    EXPECT_EQ("installing", after.update_phase);
    EXPECT_EQ(1.0, after.update_progress);
    EXPECT_EQ(5u, after.runtime_logs.size() - state.runtime_logs.size());
}

TEST_F(UpdaterFlow, BrokenOfferSlotAndCancelWithoutInstall)
{
    serve_release("new program");
    check_available();
    // No install is running, so this only records the phase "cancelled"; the offer stays in its
    // slot and can still be installed.
    auto cancelled = updater::cancel_app_update_download(host, pending);
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_EQ("cancelled", cancelled->update_phase);
    EXPECT_TRUE(cancelled->update_can_install);
    EXPECT_TRUE(pending.holds_offer());
    // A cancel that came before the install does not cancel it.
    EXPECT_TRUE(updater::install_app_update(host, pending, events.sink()));

    // From here on the slot cannot be used. Install and check both return an error, whereas a
    // check that fails on the network returns a state in phase "failed".
    pending.break_lock_for_test();
    auto broken = updater::install_app_update(host, pending, events.sink());
    ASSERT_FALSE(broken);
    EXPECT_EQ("待安装更新锁已损坏", broken.error().message);
    auto checked = updater::check_app_update(host, pending, false);
    ASSERT_FALSE(checked);
    EXPECT_EQ("待安装更新锁已损坏", checked.error().message);
}

} // namespace
