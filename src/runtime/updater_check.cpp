// The update endpoint, the update server's answer and its validation, the offer slot, the status writes
// and the check and skip commands.

#include <algorithm>

#include "base/ascii.hpp"
#include "base/http_client.hpp"
#include "json/reader.hpp"
#include "repository/database.hpp"
#include "runtime/control_center_routes.hpp"
#include "runtime/updater.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace updater
{

namespace
{

using app_context::package_information::parse_semantic_version;

// A manifest larger than this is no manifest; it is read whole into memory.
constexpr std::uint64_t MaxManifestBytes = 1024 * 1024;

// Replaces every occurrence from left to right. The search resumes behind the inserted text, so a
// value that itself contains the needle is not expanded again and the loop ends. The needle must
// not be empty.
void replace_all(std::string& text, std::string_view needle, std::string_view with)
{
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size()))
    {
        text.replace(at, needle.size(), with);
    }
}

// A missing key, a value of another type and a manifest that is no object all read as "". Callers
// need no separate error path: the checks in validate_update_manifest refuse the empty text with
// their own sentences.
std::string json_string_or_empty(json::Value const& manifest, std::string_view key)
{
    if (!manifest.is_object())
    {
        return {};
    }
    auto const found = manifest.find(std::string(key));
    return found != manifest.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Accepts one or more groups of digits joined by single dots: "7" and "1.20.3" pass, while "1..2",
// ".1", "1." and "1.2-beta" fail. It is looser than SemVer in the number of groups and stricter in
// allowing no suffix.
bool is_display_version(std::string_view text)
{
    if (text.empty())
    {
        return false;
    }
    std::size_t start = 0;
    while (true)
    {
        std::size_t const dot = text.find('.', start);
        std::string_view const piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return ascii::is_digit(c); }))
        {
            return false;
        }
        if (dot == std::string_view::npos)
        {
            return true;
        }
        // After a trailing dot `start` equals the text's length; substr still accepts that
        // position and gives an empty piece, which the next round refuses.
        start = dot + 1;
    }
}

Error refusal(std::string text)
{
    return make_error(ErrorKind::Invalid, std::move(text));
}

// Clears the progress and the error of the previous run but leaves the skipped version alone,
// because check_app_update reads it later from the state this write returns.
void write_checking(state::AppState& state)
{
    state.update_phase = "checking";
    state.update_status = "正在通过控制中心检查更新…";
    state.status_text = state.update_status;
    state.update_error.clear();
    state.update_progress = 0.0;
    state.update_downloaded_bytes = 0;
    state.update_total_bytes = std::nullopt;
    state.update_can_install = false;
}

// Sets the latest version to the running one and drops notes, target build and previous version,
// so nothing of an earlier offer stays on display.
void write_no_update(state::AppState& state, RunningBuild const& running)
{
    state.update_phase = "noUpdate";
    state.update_status = "当前已是最新版本：" + repository::database::app_display_version_text();
    state.status_text = state.update_status;
    state.latest_version = running.version;
    state.update_release_notes.clear();
    state.update_error.clear();
    state.update_previous_version.clear();
    state.update_notes_path.clear();
    state.update_target_build_number = 0;
    state.update_can_install = false;
}

// Expects a manifest that passed validation and an offer already in the slot, because it turns
// `update_can_install` on. The status line shows the first 12 of the digest's 64 digits.
void write_available(state::AppState& state,
                     UpdateOffer const& offer,
                     ValidatedUpdateManifest const& manifest,
                     RunningBuild const& running)
{
    state.update_phase = "available";
    state.update_status = "发现新版本：" + manifest.display_version + "（机器版本 " + offer.version + "，构建 " +
                          std::to_string(manifest.build_number) + "）";
    state.status_text = "发现可信更新，SHA-256：" + manifest.sha256.substr(0, 12) + "…";
    state.latest_version = offer.version;
    state.update_release_notes = offer.notes.value_or("");
    state.update_total_bytes = manifest.size;
    state.update_target_build_number = manifest.build_number;
    state.update_previous_version = running.version;
    state.update_error.clear();
    state.update_notes_path.clear();
    state.update_can_install = true;
}

// Still records the version, notes, size and build of the release, but keeps installation off: the
// caller has emptied the slot by then.
void write_skipped_by_check(state::AppState& state, UpdateOffer const& offer, ValidatedUpdateManifest const& manifest)
{
    state.update_phase = "skipped";
    state.update_status = "已按你的选择跳过版本 " + manifest.display_version;
    state.status_text = state.update_status;
    state.latest_version = offer.version;
    state.update_release_notes = offer.notes.value_or("");
    state.update_total_bytes = manifest.size;
    state.update_target_build_number = manifest.build_number;
    state.update_error.clear();
    state.update_can_install = false;
}

// `status` is the sentence for display and `error` the cause; they differ when a background check
// fails. Fields describing the release, such as the latest version and its notes, keep their
// values.
void write_failed(state::AppState& state, std::string const& status, std::string const& error)
{
    state.update_phase = "failed";
    state.update_status = status;
    state.status_text = status;
    state.update_error = error;
    state.update_can_install = false;
}

// The server's answer to the check, or the sentence of why there is none.
Result<std::optional<UpdateOffer>> ask_update_server(UpdaterHost const& host, std::string const& endpoint,
                                                     std::string_view architecture)
{
    http_client::Request request;
    request.url = fill_endpoint(endpoint, "linux", architecture, host.running.version);
    request.headers.emplace_back("Accept", "application/json");
    request.connect_timeout = host.check_timeout;
    // The total limit equals the connect limit, so connecting and reading together take no longer
    // than one `check_timeout` (20 seconds unless the host sets another).
    request.total_timeout = host.check_timeout;
    request.max_body_bytes = MaxManifestBytes;
    request.public_hosts_only = true;
    request.ca_file = host.ca_file;
    auto answer = http_client::fetch(request);
    if (auto const* failure = std::get_if<http_client::TransferError>(&answer))
    {
        // An oversized body gets a sentence naming the limit; other transfer failures pass on the
        // client's own message.
        std::string const detail = failure->failure == http_client::Failure::TooLarge ? "manifest 超过 1 MiB"
                                                                                       : failure->message;
        return make_error(ErrorKind::Network, "无法连接可信更新服务：" + state::concise_runtime_error(detail));
    }
    auto const& response = std::get<http_client::TextResponse>(answer);
    // The same architecture name fills the request address and selects the manifest entry, so the
    // two cannot disagree.
    auto offer = read_update_answer(response.status, response.body, platform_key(architecture));
    if (!offer)
    {
        // A bad HTTP status or an unusable manifest arrives here as an Invalid refusal and leaves
        // as a Network error, with the same opening words as a failed transfer.
        return make_error(ErrorKind::Network, "无法连接可信更新服务：" + offer.error().message);
    }
    return offer;
}

} // namespace

// The returned views point at string literals, not at the local `name`, so they stay valid after
// the return. " AMD64 " gives "x86_64".
std::optional<std::string_view> updater_architecture(std::string_view build_architecture)
{
    std::string const name = ascii::to_lower(state::trim(build_architecture));
    if (name == "x64" || name == "amd64" || name == "x86_64")
    {
        return "x86_64";
    }
    if (name == "arm64" || name == "aarch64")
    {
        return "aarch64";
    }
    return std::nullopt;
}

// Uses only the first route candidate, with no fallback to later ones. The architecture is checked
// first, so a successful result also means that updater_architecture has a name for it;
// check_app_update relies on that.
Result<std::string> update_endpoint(std::string_view setting, std::string_view build_architecture)
{
    if (!updater_architecture(build_architecture))
    {
        return refusal("当前架构 " + std::string(build_architecture) + " 无法对应到更新器的架构名称");
    }
    auto const candidates = control_center_routes::control_center_route_candidates(setting);
    if (candidates.empty())
    {
        return refusal("控制中心更新地址无效");
    }
    url::Url const& first = candidates.front();
    if (first.scheme != "https")
    {
        return refusal(std::string(HttpsOnlyText));
    }
    std::string text = first.href();
    while (!text.empty() && text.back() == '/')
    {
        text.pop_back();
    }
    text += app_context::build_constants::UpdateEndpointPath;
    auto parsed = url::parse(text);
    if (!parsed)
    {
        return refusal("更新地址无效：不是有效的绝对 URL");
    }
    // Returns the parser's serialised form, in which braces may have become "%7B" and "%7D". That
    // is why fill_endpoint looks for both spellings.
    return parsed->href();
}

// Values are inserted unchanged, one placeholder name after the other. "/{{target}}/{{arch}}" with
// "linux" and "x86_64" gives "/linux/x86_64"; a placeholder the endpoint lacks is simply passed
// over.
std::string fill_endpoint(std::string_view endpoint,
                          std::string_view target,
                          std::string_view architecture,
                          std::string_view current_version)
{
    std::string text(endpoint);
    for (auto const& [name, value] : {std::pair{std::string_view("target"), target},
                                      std::pair{std::string_view("arch"), architecture},
                                      std::pair{std::string_view("current_version"), current_version}})
    {
        replace_all(text, "{{" + std::string(name) + "}}", value);
        replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
    }
    return text;
}

std::optional<std::uint64_t> manifest_u64(json::Value const& manifest, std::string_view key)
{
    if (!manifest.is_object())
    {
        return std::nullopt;
    }
    auto const found = manifest.find(std::string(key));
    if (found == manifest.end())
    {
        return std::nullopt;
    }
    // Tested before the signed case so that numbers above INT64_MAX are returned whole; they would
    // not fit the int64_t used below.
    if (found->is_number_unsigned())
    {
        return found->get<std::uint64_t>();
    }
    if (found->is_number_integer())
    {
        auto const value = found->get<std::int64_t>();
        return value >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(value)) : std::nullopt;
    }
    if (!found->is_string())
    {
        return std::nullopt;
    }
    std::string_view digits = state::trim(found->get_ref<std::string const&>());
    // Only one plus sign is removed: " +42 " gives 42, "++5" fails on its second sign, and a lone
    // "+" leaves no digits and is refused.
    if (digits.starts_with('+'))
    {
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return ascii::is_digit(c); }))
    {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char const c : digits)
    {
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161 the digit 5 still
        // fits and gives UINT64_MAX; for the digit 6 the limit drops to 1844674407370955160, so
        // the number is refused instead of wrapping.
        if (value > (UINT64_MAX - digit) / 10)
        {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Works on its arguments alone, without network, state or slot. The signature is only required to
// be present here, not verified, so passing says nothing yet about the package's bytes.
Result<ValidatedUpdateManifest> validate_update_manifest(UpdateOffer const& offer,
                                                         std::string_view program_version,
                                                         std::uint64_t running_build_number)
{
    auto const package_url = url::parse(state::trim(offer.url));
    if (!package_url || package_url->scheme != "https")
    {
        return refusal("更新安装包地址不是 HTTPS，已拒绝下载");
    }
    if (state::is_blank(offer.signature))
    {
        return refusal("控制中心 manifest 缺少更新包签名，已拒绝下载");
    }
    auto const current = parse_semantic_version(program_version);
    if (!current)
    {
        return refusal("当前软件版本号不是有效 SemVer，已停止更新");
    }
    auto const offered = parse_semantic_version(state::trim(offer.version));
    if (!offered)
    {
        return refusal("控制中心 manifest 版本号不是有效 SemVer，已拒绝更新");
    }
    // An equal version is refused as well, so a higher build number alone does not make a release
    // acceptable.
    if (compare_versions(offered.value(), current.value()) <= 0)
    {
        return refusal("更新版本 " + offer.version + " 不高于当前版本 " +
                       app_context::package_information::to_text(current.value()) + "，已拒绝降级或重复安装");
    }
    ValidatedUpdateManifest out;
    auto const build = manifest_u64(offer.manifest, "buildNumber");
    // Zero is treated like a missing number; otherwise it could not be told from the 0 the status
    // uses when there is no target build.
    if (!build || *build == 0)
    {
        return refusal("控制中心 manifest 缺少有效 buildNumber，已拒绝更新");
    }
    // The build must rise together with the version: with build 120 running, 120 is refused and
    // 121 passes.
    if (*build <= running_build_number)
    {
        return refusal("更新构建号 " + std::to_string(*build) + " 不高于当前构建号 " +
                       std::to_string(running_build_number) + "，已拒绝安装");
    }
    out.build_number = *build;
    // Lower-cased before it is stored, so later comparisons with a computed digest need only one
    // spelling. The length and digit checks that follow also refuse a missing value, which reads
    // as "".
    out.sha256 = ascii::to_lower(state::trim(json_string_or_empty(offer.manifest, "sha256")));
    if (out.sha256.size() != 64 ||
        !std::all_of(out.sha256.begin(), out.sha256.end(), [](char c) { return ascii::hex_value(c) >= 0; }))
    {
        return refusal("控制中心 manifest 缺少有效 SHA-256，已拒绝下载");
    }
    auto const size = manifest_u64(offer.manifest, "size");
    if (!size || *size == 0)
    {
        return refusal("控制中心 manifest 缺少有效安装包大小，已拒绝下载");
    }
    out.size = *size;
    // The trimmed text is both what is checked and what is shown, so surrounding blanks neither
    // fail the check nor reach the status line.
    out.display_version = std::string(state::trim(json_string_or_empty(offer.manifest, "displayVersion")));
    if (!is_display_version(out.display_version))
    {
        return refusal("控制中心 manifest 缺少有效 displayVersion，已拒绝更新");
    }
    return out;
}

// Expects the name updater_architecture returns, not the raw build name: "amd64" passed directly
// would look for "linux-amd64" instead of "linux-x86_64".
std::string platform_key(std::string_view updater_architecture)
{
    return "linux-" + std::string(updater_architecture);
}

// Checks only the shape of the answer. An entry without "url" or "signature" still yields an offer
// with empty fields, which validate_update_manifest then refuses.
Result<std::optional<UpdateOffer>> read_update_answer(long status, std::string_view body, std::string_view key)
{
    // Has to come before the 2xx handling: a 204 carries no body, so parsing it would turn "no
    // release" into an error.
    if (status == 204)
    {
        return std::optional<UpdateOffer>();
    }
    if (status < 200 || status > 299)
    {
        return refusal("更新服务返回 HTTP " + std::to_string(status));
    }
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object())
    {
        return refusal("更新服务返回的 manifest 不是有效的 JSON 对象");
    }
    json::Value manifest = std::move(parsed).value();
    UpdateOffer offer;
    auto const version = manifest.find("version");
    if (version == manifest.end() || !version->is_string())
    {
        return refusal("更新服务返回的 manifest 缺少 version");
    }
    offer.version = version->get<std::string>();
    // Notes are optional: when they are absent or not text the offer simply has none, whereas a
    // missing version ends the reading.
    if (auto const notes = manifest.find("notes"); notes != manifest.end() && notes->is_string())
    {
        offer.notes = notes->get<std::string>();
    }
    auto const platforms = manifest.find("platforms");
    json::Value const* entry = nullptr;
    if (platforms != manifest.end() && platforms->is_object())
    {
        auto const found = platforms->find(std::string(key));
        // Points into `manifest`, so it may be used only until the manifest is moved into the
        // offer below.
        entry = found != platforms->end() && found->is_object() ? &*found : nullptr;
    }
    // Reached alike when "platforms" is missing or no object, when it lacks this key, and when the
    // entry is no object.
    if (!entry)
    {
        return refusal("更新服务返回的 manifest 没有本机平台 " + std::string(key) + " 的安装包");
    }
    offer.url = json_string_or_empty(*entry, "url");
    offer.signature = json_string_or_empty(*entry, "signature");
    // Moved last, after the strings above were copied out of the entry; from here on `entry` and
    // the iterators must not be used.
    offer.manifest = std::move(manifest);
    return std::optional<UpdateOffer>(std::move(offer));
}

Result<void> PendingAppUpdate::put(std::optional<UpdateOffer> offer)
{
    auto guard = slot_lock_.lock();
    if (!guard)
    {
        return make_error(ErrorKind::BrokenLock, std::string(PendingLockBrokenText));
    }
    // The new content replaces an earlier offer completely, and std::nullopt empties the slot,
    // which is how the check and the skip withdraw an offer.
    offer_ = std::move(offer);
    return {};
}

Result<std::optional<UpdateOffer>> PendingAppUpdate::take()
{
    auto guard = slot_lock_.lock();
    if (!guard)
    {
        return make_error(ErrorKind::BrokenLock, std::string(PendingLockBrokenText));
    }
    // Reading and emptying happen under one lock, so of two simultaneous callers at most one
    // receives the offer.
    return std::exchange(offer_, std::nullopt);
}

// A broken lock answers false, the same as an empty slot. The answer is only a snapshot: another
// thread may take the offer right after it, so code that needs the offer must use take().
bool PendingAppUpdate::holds_offer()
{
    auto guard = slot_lock_.lock();
    return guard && offer_.has_value();
}

void PendingAppUpdate::cancel()
{
    {
        // The counter is atomic, yet it changes under the waiters' mutex: otherwise a cancel could
        // fall between a waiter's test and its sleep, and the wake-up would be lost until the time
        // limit.
        std::scoped_lock lock(signal_mutex_);
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    signal_.notify_all();
}

// `start` should be a generation read before the cancellable work began; a cancel that came in
// between is then seen at once, without sleeping. With start 4, one cancel makes the counter 5 and
// the answer true, and later work starts from 5 with nothing to reset. False means the limit
// passed.
bool PendingAppUpdate::wait_for_cancel(std::uint64_t start, std::chrono::milliseconds limit)
{
    std::unique_lock lock(signal_mutex_);
    return signal_.wait_for(lock, limit, [&] { return cancel_generation() != start; });
}

void PendingAppUpdate::break_lock_for_test()
{
    if (auto guard = slot_lock_.lock())
    {
        guard->mark_broken();
    }
}

// Overwrites whatever the slot holds by then, including an offer a newer check has put there.
Result<void> restore_pending_update(PendingAppUpdate& pending, UpdateOffer offer)
{
    return pending.put(std::move(offer));
}

// `change` runs while the state lock is held, so it should only edit the fields it is given: no
// waiting, and no call to another status write, which would ask for the same lock.
Result<state::AppState> save_update_state(UpdaterHost const& host, std::function<void(state::AppState&)> const& change)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store, UpdateStateLockBrokenText);
    if (!locked)
    {
        return locked.error();
    }
    // Only the state is moved out; `locked` itself lives until the return and spans the save, so
    // no other writer's change is lost between load and save.
    state::AppState state = std::move(locked->state);
    state::refresh_app_metadata(state);
    change(state);
    // When saving fails the caller gets the error and not the changed state, so a returned state
    // is one that was saved.
    if (auto saved = host.store->save_state(state); !saved)
    {
        return saved.error();
    }
    return state;
}

Result<state::AppState> update_failure_state(UpdaterHost const& host, std::string const& text)
{
    return save_update_state(host, [&](state::AppState& state) { write_failed(state, "更新失败：" + text, text); });
}

// In the background the status line stays mild, while `update_error` keeps the real cause. It
// serves failures to get a usable answer; a manifest that fails validation goes through
// update_failure_state even in the background.
Result<state::AppState> update_check_failure_state(UpdaterHost const& host, std::string const& text, bool background)
{
    std::string const status = background ? "暂时无法检查更新，Movuna 其他功能可正常使用" : "更新失败：" + text;
    return save_update_state(host, [&](state::AppState& state) { write_failed(state, status, text); });
}

// Leaves `update_can_install` on so the user can try again. The slot is not touched here, so the
// offer has to be put back separately.
Result<state::AppState> mark_download_interrupted(UpdaterHost const& host, std::string const& message)
{
    return save_update_state(host,
                        [&](state::AppState& state)
                        {
                            state.update_phase = "interrupted";
                            state.update_status = message;
                            state.status_text = message;
                            state.update_error.clear();
                            state.update_can_install = true;
                        });
}

// The slot is changed before the final status is written: "available" appears only once the offer
// is stored, and the other outcomes are reported only once an older offer is gone. The state lock
// is held for the single writes, not during the request.
Result<state::AppState> check_app_update(UpdaterHost const& host, PendingAppUpdate& pending, bool background)
{
    // Only an exit that the update preparation asked for is withdrawn: a safe exit the user started
    // stays under way.
    host.backend.update_installing->store(false, std::memory_order_release);
    // Reads and clears the mark in one step, so a request to exit is withdrawn at most once.
    if (pending.exit_requested_by_update.exchange(false))
    {
        host.backend.exit_requested->store(false, std::memory_order_release);
    }
    // The returned state is this check's snapshot: the server address and the skipped version come
    // from it, so a setting changed while the request runs counts from the next check.
    auto checking = save_update_state(host, write_checking);
    if (!checking)
    {
        return checking;
    }
    // Gathers endpoint and server failures into one result, so both take the same path below.
    auto offer = [&]() -> Result<std::optional<UpdateOffer>>
    {
        auto endpoint = update_endpoint(checking->settings.control_server_url, host.build_architecture);
        if (!endpoint)
        {
            return endpoint.error();
        }
        // Dereferencing is allowed because update_endpoint has already refused an architecture
        // without a name.
        return ask_update_server(host, *endpoint, *updater_architecture(host.build_architecture));
    }();
    if (!offer)
    {
        // Without this, an offer from an earlier check would stay installable after a failed one.
        if (auto emptied = pending.put(std::nullopt); !emptied)
        {
            return emptied.error();
        }
        return update_check_failure_state(host, offer.error().message, background);
    }
    if (!offer->has_value())
    {
        if (auto emptied = pending.put(std::nullopt); !emptied)
        {
            return emptied.error();
        }
        return save_update_state(host, [&](state::AppState& state) { write_no_update(state, host.running); });
    }
    UpdateOffer& found = **offer;
    auto validated = validate_update_manifest(found, host.running.version, host.running.build_number);
    if (!validated)
    {
        if (auto emptied = pending.put(std::nullopt); !emptied)
        {
            return emptied.error();
        }
        return update_failure_state(host, validated.error().message);
    }
    std::string_view const skipped = state::trim(checking->update_skipped_version);
    // Only a background check honours the skip; a check the user starts offers the version again.
    // Texts are compared, not precedence: skipping "1.4.0" does not hide "1.4.1".
    if (background && !skipped.empty() && skipped == state::trim(found.version))
    {
        if (auto emptied = pending.put(std::nullopt); !emptied)
        {
            return emptied.error();
        }
        return save_update_state(host, [&](state::AppState& state) { write_skipped_by_check(state, found, *validated); });
    }
    // The slot gets a copy because the status write below still reads `found`.
    UpdateOffer kept = found;
    if (auto stored = pending.put(std::move(kept)); !stored)
    {
        return stored.error();
    }
    return save_update_state(host, [&](state::AppState& state) { write_available(state, found, *validated, host.running); });
}

Result<state::AppState> skip_app_update_version(UpdaterHost const& host, PendingAppUpdate& pending)
{
    std::string version;
    std::string phase;
    {
        // This block ends before the slot and the status are written, which releases the state
        // lock: save_update_state takes it again, and the slot's lock is never held together with
        // it.
        auto locked = state_store::lock_and_load(host.backend, *host.store, UpdateStateLockBrokenText);
        if (!locked)
        {
            return std::move(locked).error();
        }
        version = std::string(state::trim(locked->state.latest_version));
        phase = locked->state.update_phase;
    }
    // The phase is needed besides the version: after "noUpdate" the latest version holds the
    // running one, which must not become a skipped version.
    if (version.empty() || (phase != "available" && phase != "interrupted"))
    {
        return refusal("当前没有可跳过的新版本");
    }
    // Emptied before the status changes, so the skipped release can no longer be taken for
    // installation once "skipped" is shown.
    if (auto emptied = pending.put(std::nullopt); !emptied)
    {
        return emptied.error();
    }
    return save_update_state(host,
                        [&](state::AppState& state)
                        {
                            state.update_phase = "skipped";
                            state.update_status = "已跳过此版本：" + version;
                            state.status_text = state.update_status;
                            // The text later background checks compare with; it stays until
                            // another version is skipped, as the status writes in the check do not
                            // clear it.
                            state.update_skipped_version = version;
                            state.update_error.clear();
                            state.update_can_install = false;
                        });
}

} // namespace updater
