// The credential store: parsing keys, the access gate, the credential file and the older store.
//
// Messages: "Movuna 本机安全凭据文件本次启动不可用", "…读取超时，本次启动已停止继续访问",
// "…操作异常，本次启动已停止继续访问", "Movuna 本机安全凭据文件锁已损坏", "未知凭据账户：{key}",
// "读取/解析 Movuna 本机安全凭据文件失败：{error}", "创建 Movuna 本机安全凭据目录失败：{error}",
// "保存 Movuna 本机安全凭据文件失败：{error}", the six sentences naming the shared edition's file
// (EditionWord), and state::display_error for permissions, the older store and path resolution.

#include "transcription/credential_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/breakable_mutex.hpp"
#include "base/url.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "repository/fs_utils.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace credential_store
{

namespace fs = std::filesystem;

// Held through a shared_ptr because a gate thread can outlive the call that started it, and even
// the store itself; each such thread keeps its own reference.
struct CredentialStore::Shared
{
    explicit Shared(Locations l) : locations(std::move(l)) {}
    // Read without file_lock, by gate threads and callers alike, so it must not change after
    // construction.
    Locations locations;
    // Held by the read and write bodies from loading the file to their end, since even a read may
    // restore a backup or move a damaged file aside.
    breakable_mutex::Mutex file_lock{"Movuna 本机安全凭据文件锁已损坏"};
    // Goes from false to true and is not reset here: after one failed gate call, later ones are
    // refused for the life of this object.
    std::atomic<bool> unavailable{false};
};

namespace
{

// The other desktop edition that shares the credential file, named in six messages.
constexpr std::string_view EditionWord = "Movuna 经典版";

struct KeyRow
{
    CloudCredentialKey key;
    std::string_view storage;
    std::string_view alias; // empty: none
};

// Lookups scan from the top and the first match wins, so storage texts and aliases must be unique
// across rows. Keep the array size equal to the number of rows: a surplus element would be
// zero-filled, and its empty storage text would make parse_key accept blank input. A key without a
// row gets an empty storage text from storage_key.
constexpr std::array<KeyRow, 16> KeyTable{{
    {CloudCredentialKey::VolcAppId, "volc.appid", "customVolcAppID"},
    {CloudCredentialKey::VolcToken, "volc.token", "customVolcAccessToken"},
    {CloudCredentialKey::VolcResourceId, "volc.resourceId", ""},
    {CloudCredentialKey::VolcEndpoint, "volc.endpoint", ""},
    {CloudCredentialKey::XfyunAppId, "xfyun.appid", "customXFYunAppID"},
    {CloudCredentialKey::XfyunAccessKeyId, "xfyun.accessKeyId", ""},
    {CloudCredentialKey::XfyunApiKey, "xfyun.apiKey", "customXFYunAPIKey"},
    {CloudCredentialKey::XfyunApiSecret, "xfyun.apiSecret", "customXFYunAPISecret"},
    {CloudCredentialKey::XfyunEndpoint, "xfyun.endpoint", ""},
    {CloudCredentialKey::XfyunSecret, "xfyun.secret", ""},
    {CloudCredentialKey::AliyunDashScopeApiKey, "aliyun.dashscope.apiKey", "aliyunDashScopeAPIKey"},
    {CloudCredentialKey::AliyunFunasrModel, "aliyun.funasr.model", ""},
    {CloudCredentialKey::AliyunFunasrCustomModelName, "aliyun.funasr.customModelName", "aliyunFunASRCustomModelName"},
    {CloudCredentialKey::AliyunFunasrEndpoint, "aliyun.funasr.endpoint", "aliyunFunASREndpoint"},
    {CloudCredentialKey::AliyunFunasrMaxFileSizeMb, "aliyun.funasr.maxFileSizeMB", "aliyunMaxFileSizeMB"},
    {CloudCredentialKey::DeepseekApiKey, "deepseek.apiKey", ""},
}};

std::string trimmed(std::string_view text)
{
    return std::string(state::trim(text));
}

Error io_error(std::string message)
{
    return make_error(ErrorKind::Io, std::move(message));
}

Result<void> restrict_permissions(fs::path const& file)
{
    std::error_code ec;
    if (!fs::exists(file, ec))
    {
        // exists leaves ec clear when the file is merely absent, so that case needs its own error
        // code to have a text to show.
        return io_error(state::display_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec)
    {
        return io_error(state::display_error(ec));
    }
    if (file.has_parent_path())
    {
        // Replaces the mode of the containing folder as well, so pass only files that live in a
        // folder of their own. The folder needs the execute bit to be entered, hence owner_all and
        // not just read and write.
        fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec)
        {
            return io_error(state::display_error(ec));
        }
    }
    return {};
}

Result<void> make_private_folder(fs::path const& folder, std::string_view failure_prefix)
{
    std::error_code ec;
    // A folder that already exists is no error here, and its mode is still reset below, so
    // permissions loosened in the meantime are tightened again at the next write.
    fs::create_directories(folder, ec);
    if (ec)
    {
        return io_error(std::string(failure_prefix) + state::display_error(ec));
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec)
    {
        return io_error(std::string(failure_prefix) + state::display_error(ec));
    }
    return {};
}

Result<std::string> read_text(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
    {
        // The stream itself carries no error code, so errno from the failed open is used, with
        // ENOENT standing in if it was left at zero.
        return io_error(state::display_error(std::error_code(errno ? errno : ENOENT, std::generic_category())));
    }
    std::ostringstream buffer;
    // For an empty file this sets the fail state on buffer, not on in, so the result is an empty
    // string and the parser decides what to make of it.
    buffer << in.rdbuf();
    if (in.bad())
    {
        return io_error(state::display_error(std::error_code(EIO, std::generic_category())));
    }
    return buffer.str();
}

Result<json::Value> parse_object(std::string_view text)
{
    auto parsed = json::parse(text);
    if (!parsed)
    {
        return std::move(parsed).error();
    }
    // The callers look up and erase members by name, which needs an object; a valid JSON array or
    // number is therefore refused just like broken text.
    if (!parsed->is_object())
    {
        return make_error(ErrorKind::Invalid, json::invalid_type_text(*parsed, "a map"));
    }
    return std::move(parsed).value();
}

std::string pretty(json::Value const& value)
{
    return json::write(value, json::Style::Pretty);
}

// A damaged credential file would close the store at the first read of every launch, so nothing could
// ever be saved again: move it aside (owner-only) before reporting it.
void move_damaged_aside(fs::path const& file)
{
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    fs::path target = file.parent_path() / ("credentials.damaged-" + std::to_string(now.count()) + ".json");
    std::error_code ec;
    // Two damaged files within the same second must not overwrite each other: the first gets the
    // plain timestamp name, the next one "-1", then "-2".
    for (int n = 1; fs::exists(target, ec); ++n)
    {
        target = file.parent_path() /
                 ("credentials.damaged-" + std::to_string(now.count()) + "-" + std::to_string(n) + ".json");
    }
    // A failed rename is dropped without notice, because the caller reports the parse error in
    // either case; the damaged file then stays where it was.
    fs::rename(file, target, ec);
    if (!ec)
    {
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    }
}

// Success does not mean that the file now exists: a missing folder or a folder without backups
// also succeeds. The caller has to look again afterwards.
Result<void> restore_latest_backup_if_needed(fs::path const& file)
{
    if (!file.has_parent_path())
    {
        return io_error(std::string(EditionWord) + " 凭据文件路径缺少父目录");
    }
    fs::path const folder = file.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
    {
        return {};
    }
    fs::directory_iterator it(folder, ec);
    if (ec)
    {
        return io_error("读取 " + std::string(EditionWord) + " 凭据备份目录失败：" + state::display_error(ec));
    }
    std::optional<fs::path> newest;
    std::optional<fs::file_time_type> newest_time;
    // While this is false, newest_time holds a value; the comparison below relies on that when it
    // dereferences newest_time. Listed times of unreadable, 5, 5, 3 select the first entry, then
    // the first 5, then the second 5, and keep it against 3.
    bool newest_unknown = true;
    for (; it != fs::directory_iterator(); it.increment(ec))
    {
        if (ec)
        {
            break;
        }
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec))
        {
            continue;
        }
        std::string const name = url::utf8_lossy(it->path().filename().native());
        if (!name.starts_with(BackupPrefix) || !name.ends_with(".json"))
        {
            continue;
        }
        auto const time = fs::last_write_time(it->path(), entry_ec);
        bool const unknown = static_cast<bool>(entry_ec);
        // Newest wins; among equal times the one listed later; an unreadable time counts as oldest.
        if (!newest || (!unknown && (newest_unknown || time >= *newest_time)) || (unknown && newest_unknown))
        {
            newest = it->path();
            newest_unknown = unknown;
            if (!unknown)
            {
                newest_time = time;
            }
        }
    }
    if (!newest)
    {
        return {};
    }
    auto text = read_text(*newest);
    if (!text)
    {
        return io_error("读取 " + std::string(EditionWord) + " 凭据可恢复备份失败：" + text.error().message);
    }
    // Parsed only as a check before the backup becomes the live file; what gets written is the
    // original text, not a reformatted copy. If the newest backup does not parse, the restore
    // fails without trying an older one.
    if (auto parsed = parse_object(*text); !parsed)
    {
        return make_error(ErrorKind::Invalid,
                          "解析 " + std::string(EditionWord) + " 凭据可恢复备份失败：" + parsed.error().message);
    }
    if (auto folder_ok = make_private_folder(folder, "恢复 " + std::string(EditionWord) + " 凭据文件失败："); !folder_ok)
    {
        return folder_ok;
    }
    if (auto written = repository::fs_utils::atomic_write_text(file, *text, false, repository::fs_utils::FileAccess::Private);
        !written)
    {
        return io_error("恢复 " + std::string(EditionWord) + " 凭据文件失败：" + written.error().message);
    }
    return restrict_permissions(file);
}

Result<json::Value> read_app_credential_file(fs::path const& file)
{
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone counts as present. It
    // then fails in read_text instead of being replaced by a backup.
    if (!fs::exists(fs::symlink_status(file, ec)))
    {
        if (auto restored = restore_latest_backup_if_needed(file); !restored)
        {
            return restored.error();
        }
        if (!fs::exists(fs::symlink_status(file, ec)))
        {
            // Neither file nor backup is the normal state before the first save, so it reads as an
            // empty store and not as an error.
            return json::Value(json::Object{});
        }
    }
    auto text = read_text(file);
    if (!text)
    {
        // A file that cannot be read stays in place, since its content may be intact; only text
        // that fails to parse is moved aside. After such a move the next read finds no file and
        // turns to the backups.
        return io_error("读取 Movuna 本机安全凭据文件失败：" + text.error().message);
    }
    auto parsed = parse_object(*text);
    if (!parsed)
    {
        move_damaged_aside(file);
        return make_error(ErrorKind::Invalid, "解析 Movuna 本机安全凭据文件失败：" + parsed.error().message);
    }
    return std::move(parsed).value();
}

std::array<std::string, 3> candidate_accounts(std::string const& k)
{
    // The order is the precedence for reading. Writing erases all three names and stores under the
    // first, so a value found under an older name moves to the primary one when it is next saved.
    return {std::string(PrimaryAccountPrefix) + k, std::string(SecondAccountPrefix) + k, k};
}

Result<std::string> keyring_credential_value(CredentialStore::Shared& shared, std::string const& key)
{
    auto guard = shared.file_lock.lock();
    if (!guard)
    {
        return std::move(guard).error();
    }
    auto object = read_app_credential_file(shared.locations.credential_file);
    if (!object)
    {
        return std::move(object).error();
    }
    auto k = account_key_for_storage_key(key);
    if (!k)
    {
        return std::move(k).error();
    }
    for (auto const& account : candidate_accounts(*k))
    {
        auto const found = object->find(account);
        if (found == object->end())
        {
            continue;
        }
        if (!found->is_string())
        {
            // A value of the wrong type ends the lookup even if a later account holds a usable
            // string. As an error inside the gate, it also closes the store.
            return make_error(ErrorKind::Invalid,
                              std::string(EditionWord) + " 凭据文件中的账户 " + account + " 格式无效");
        }
        std::string value = trimmed(found->get_ref<std::string const&>());
        // A blank entry does not hide the accounts after it; the search simply goes on.
        if (!value.empty())
        {
            return value;
        }
    }
    // A credential that is not stored is an empty success. Returning an error here would make
    // through_gate shut the store just because a key was never set.
    return std::string();
}

Result<void> set_keyring_credential_value(CredentialStore::Shared& shared, std::string const& key, std::string const& value)
{
    auto guard = shared.file_lock.lock();
    if (!guard)
    {
        return std::move(guard).error();
    }
    fs::path const& file = shared.locations.credential_file;
    // The whole object is loaded, changed and written back, so accounts this call does not concern
    // survive. If loading fails, nothing is written.
    auto object = read_app_credential_file(file);
    if (!object)
    {
        return object.error();
    }
    auto k = account_key_for_storage_key(key);
    if (!k)
    {
        return k.error();
    }
    for (auto const& account : candidate_accounts(*k))
    {
        // Erasing every candidate matters most when value is empty: a leftover under the second or
        // the plain name would be found by the next read, and the cleared credential would come
        // back.
        object->erase(account);
    }
    if (!value.empty())
    {
        (*object)[std::string(PrimaryAccountPrefix) + *k] = value;
    }
    if (auto folder = make_private_folder(file.parent_path(), "创建 Movuna 本机安全凭据目录失败："); !folder)
    {
        return folder;
    }
    if (auto written =
            repository::fs_utils::atomic_write_text(file, pretty(*object), false, repository::fs_utils::FileAccess::Private);
        !written)
    {
        return io_error("保存 Movuna 本机安全凭据文件失败：" + written.error().message);
    }
    return restrict_permissions(file);
}

// Runs `body` on a fresh thread and waits for it at most the gate's limit (see the header).
template <typename T>
Result<T> through_gate(std::shared_ptr<CredentialStore::Shared> const& shared,
                       std::function<Result<T>(CredentialStore::Shared&)> body)
{
    // Once closed, the gate answers at once, so later callers neither start a thread nor wait out
    // the time limit again.
    if (shared->unavailable.load(std::memory_order_acquire))
    {
        return io_error(std::string(ClosedText));
    }
    // Shared by caller and thread because either may finish first: after a timeout the caller is
    // gone, and the thread still needs a promise to put its result into.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    try
    {
        // Detached, since joining would wait for a stuck file access and defeat the limit. For the
        // same reason everything is captured by value; a reference to the caller's locals could
        // dangle.
        std::thread(
            [shared, promise, body = std::move(body)]() mutable
            {
                std::optional<Result<T>> out;
                // An exception that left the thread function would terminate the process, so it
                // must be caught here.
                try
                {
                    out.emplace(body(*shared));
                }
                catch (...)
                {
                }
                if (out)
                {
                    promise->set_value(std::move(*out));
                }
                else
                {
                    promise.reset(); // the caller sees a broken promise
                }
            })
            .detach();
    }
    catch (std::system_error const&)
    {
        // The thread constructor throws system_error when no thread can be started; this closes
        // the gate just as a timeout does.
        shared->unavailable.store(true, std::memory_order_release);
        return io_error(std::string(AbortedText));
    }
    if (future.wait_for(shared->locations.gate_time_limit) != std::future_status::ready)
    {
        // The body is not cancelled. It may still finish its file work later, holding file_lock
        // until then, but its result reaches nobody.
        shared->unavailable.store(true, std::memory_order_release);
        return io_error(std::string(TimeoutText));
    }
    try
    {
        auto result = future.get();
        // Any error from the body closes the gate, not only file errors. Bodies must therefore
        // report ordinary outcomes, such as a missing value, as success.
        if (!result)
        {
            shared->unavailable.store(true, std::memory_order_release);
        }
        return result;
    }
    catch (std::future_error const&)
    {
        shared->unavailable.store(true, std::memory_order_release);
        return io_error(std::string(AbortedText));
    }
}

// An absent path has two causes. If no root callback is set, *error is left alone, so callers fill
// in a default first; if the callback fails, its error replaces that default.
std::optional<fs::path> legacy_store_path(Locations const& locations, Error* error)
{
    if (!locations.user_data_root)
    {
        return std::nullopt;
    }
    auto root = locations.user_data_root();
    if (!root)
    {
        if (error != nullptr)
        {
            *error = root.error();
        }
        return std::nullopt;
    }
    return *root / "secure" / "credentials.json";
}

Result<json::Value> read_cloud_credential_store(Locations const& locations)
{
    Error error = io_error("无法确定用户数据目录");
    auto path = legacy_store_path(locations, &error);
    if (!path)
    {
        // Without a root callback there is no older store, which reads as empty; a callback that
        // fails is a real error and is passed on.
        return locations.user_data_root ? Result<json::Value>(error) : Result<json::Value>(json::Value(json::Object{}));
    }
    std::error_code ec;
    if (!fs::exists(*path, ec))
    {
        return json::Value(json::Object{});
    }
    auto text = read_text(*path);
    if (!text)
    {
        return text.error();
    }
    auto parsed = parse_object(*text);
    if (!parsed)
    {
        return io_error(state::display_error(parsed.error()));
    }
    return std::move(parsed).value();
}

Result<void> remove_legacy_fallback_credential(Locations const& locations, CloudCredentialKey key)
{
    auto store = read_cloud_credential_store(locations);
    if (!store)
    {
        return store.error();
    }
    // When the key is not in the older store, its file is left untouched. This also covers an
    // older store that does not exist, since that reads as an empty object.
    if (store->erase(std::string(storage_key(key))) == 0)
    {
        return {};
    }
    Error error = io_error("无法确定用户数据目录");
    auto path = legacy_store_path(locations, &error);
    if (!path)
    {
        return error;
    }
    std::error_code ec;
    // Other credentials still waiting to be moved are written back without this one; when the last
    // is gone, the file itself is deleted.
    if (!store->empty())
    {
        // The older store's folder stays owner-only whenever it is written.
        if (auto folder = make_private_folder(path->parent_path(), ""); !folder)
        {
            return folder;
        }
        if (auto written = repository::fs_utils::atomic_write_text(*path, pretty(*store), false,
                                                                   repository::fs_utils::FileAccess::Private);
            !written)
        {
            return written;
        }
        fs::permissions(*path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        return ec ? Result<void>(io_error(state::display_error(ec))) : Result<void>();
    }
    // remove returns false with ec clear if the file vanished after the exists check, so only a
    // set ec counts as a failure.
    if (fs::exists(*path, ec) && !fs::remove(*path, ec) && ec)
    {
        return io_error(state::display_error(ec));
    }
    return {};
}

// Accepts one optional sign followed by digits only, and writes out only on success. "+7" gives 7,
// while "", "-", "1.5" and numbers beyond 64 bits are refused.
bool parse_i64(std::string_view text, std::int64_t& out)
{
    if (text.empty())
    {
        return false;
    }
    bool negative = false;
    if (text.front() == '+' || text.front() == '-')
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        return false;
    }
    std::uint64_t magnitude = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size())
    {
        return false;
    }
    if (negative)
    {
        // The negative range reaches one further than the positive: magnitude 9223372036854775808
        // is valid only with a minus sign. It is mapped to INT64_MIN directly because that
        // magnitude does not fit into int64_t to be negated.
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1)
        {
            return false;
        }
        out = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
        return true;
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX))
    {
        return false;
    }
    out = static_cast<std::int64_t>(magnitude);
    return true;
}

} // namespace

std::optional<CloudCredentialKey> parse_key(std::string_view text)
{
    std::string_view const t = state::trim(text);
    for (auto const& row : KeyTable)
    {
        // The alias test needs the emptiness check: blank input would otherwise equal the empty
        // alias of the volc.resourceId row and be taken for that key.
        if (t == row.storage || (!row.alias.empty() && t == row.alias))
        {
            return row.key;
        }
    }
    return std::nullopt;
}

std::string_view storage_key(CloudCredentialKey key)
{
    for (auto const& row : KeyTable)
    {
        if (row.key == key)
        {
            return row.storage;
        }
    }
    return {};
}

// Unlike parse_key this does not trim. An alias comes back as its storage text, so
// "customVolcAppID" gives "volc.appid" and both spellings reach the same account.
Result<std::string> account_key_for_storage_key(std::string_view key)
{
    for (auto const& row : KeyTable)
    {
        if (key == row.storage || (!row.alias.empty() && key == row.alias))
        {
            return std::string(row.storage);
        }
    }
    return make_error(ErrorKind::Invalid, "未知凭据账户：" + std::string(key));
}

std::int64_t max_file_size_mb(std::string_view text)
{
    std::int64_t value = 8;
    if (!parse_i64(state::trim(text), value))
    {
        value = 8;
    }
    // Numbers are clamped, unparsable text falls back to 8: "0" and "-3" give 1, "25" gives 10, ""
    // and "9.5" give 8. A number too long for 64 bits fails to parse, so it gives 8 and not 10.
    return std::clamp<std::int64_t>(value, 1, 10);
}

fs::path credential_file_path(fs::path const& default_root)
{
    return default_root / "Credentials" / "credentials.json";
}

std::map<std::string, std::string, std::less<>> speech_environment_from_process()
{
    std::map<std::string, std::string, std::less<>> out;
    for (char const* name : {"XFYUN_APP_ID", "XFYUN_API_KEY", "XFYUN_API_SECRET", "VOLCENGINE_APP_ID",
                             "VOLCENGINE_ACCESS_TOKEN", "VOLC_APP_ID", "VOLC_ACCESS_TOKEN"})
    {
        if (char const* value = std::getenv(name); value != nullptr)
        {
            // The text is copied out of the process environment, so later changes there do not
            // show. A variable set to nothing is kept as an empty entry; environment_value returns
            // the same empty string for it as for an absent one.
            out.emplace(name, value);
        }
    }
    return out;
}

CredentialStore::CredentialStore(Locations locations) : shared_(std::make_shared<Shared>(std::move(locations))) {}

// Asks the credential file through the gate, then falls back to the older store, which is read
// outside the gate and so still answers once the gate has closed. Failures are not reported: an
// empty result means either not saved or not readable.
std::string CredentialStore::credential_value(CloudCredentialKey key) const
{
    std::string const storage(storage_key(key));
    auto read = through_gate<std::string>(shared_, [storage](Shared& s) { return keyring_credential_value(s, storage); });
    if (read && !state::trim(*read).empty())
    {
        return trimmed(*read);
    }
    auto legacy = read_cloud_credential_store(shared_->locations);
    if (!legacy)
    {
        return {};
    }
    auto const found = legacy->find(storage);
    if (found == legacy->end() || !found->is_string())
    {
        return {};
    }
    // A value found only in the older store is saved through set_credential_value, which removes
    // the older entry once the new one is written. The outcome can be ignored: if the write fails,
    // the older entry remains and the next call tries again.
    std::string value = trimmed(found->get_ref<std::string const&>());
    if (value.empty())
    {
        return {};
    }
    (void)set_credential_value(key, value);
    return value;
}

// An empty or blank value deletes the credential.
Result<void> CredentialStore::set_credential_value(CloudCredentialKey key, std::string_view value) const
{
    std::string const storage(storage_key(key));
    std::string const v = trimmed(value);
    auto written = through_gate<bool>(shared_,
                                      [storage, v](Shared& s) -> Result<bool>
                                      {
                                          if (auto done = set_keyring_credential_value(s, storage, v); !done)
                                          {
                                              return done.error();
                                          }
                                          return true;
                                      });
    if (!written)
    {
        return written.error();
    }
    // Runs only after the new file is written, so a failed write cannot lose the only copy. It is
    // needed for deletion too: credential_value would otherwise find the older entry and save it
    // again. An error from here means the new file was already updated.
    return remove_legacy_fallback_credential(shared_->locations, key);
}

Result<std::string> CredentialStore::deepseek_api_key() const
{
    // Reports gate errors to the caller instead of an empty string, and does not consult the older
    // store, unlike credential_value.
    return through_gate<std::string>(shared_, [](Shared& s) { return keyring_credential_value(s, "deepseek.apiKey"); });
}

Result<void> CredentialStore::set_deepseek_api_key(std::string_view value) const
{
    std::string const v = trimmed(value);
    auto written = through_gate<bool>(shared_,
                                      [v](Shared& s) -> Result<bool>
                                      {
                                          if (auto done = set_keyring_credential_value(s, "deepseek.apiKey", v); !done)
                                          {
                                              return done.error();
                                          }
                                          return true;
                                      });
    if (!written)
    {
        return written.error();
    }
    return {};
}

CloudCredentialStatusSnapshot CredentialStore::cloud_credential_status_snapshot() const
{
    // Each call is a full credential_value lookup, so taking a snapshot may wait on the gate and
    // may move older entries into the credential file. If one lookup closes the gate, the
    // remaining ones answer from the older store alone.
    auto const saved = [this](CloudCredentialKey key) { return !credential_value(key).empty(); };
    CloudCredentialStatusSnapshot out;
    out.custom_volc_app_id_saved = saved(CloudCredentialKey::VolcAppId);
    out.custom_volc_access_token_saved = saved(CloudCredentialKey::VolcToken);
    out.custom_xfyun_app_id_saved = saved(CloudCredentialKey::XfyunAppId);
    out.custom_xfyun_api_key_saved = saved(CloudCredentialKey::XfyunApiKey);
    out.custom_xfyun_api_secret_saved = saved(CloudCredentialKey::XfyunApiSecret);
    out.aliyun_dash_scope_api_key_saved = saved(CloudCredentialKey::AliyunDashScopeApiKey);
    out.aliyun_custom_model_name = credential_value(CloudCredentialKey::AliyunFunasrCustomModelName);
    std::string const endpoint = credential_value(CloudCredentialKey::AliyunFunasrEndpoint);
    out.aliyun_endpoint = endpoint.empty() ? shared_->locations.default_aliyun_endpoint : endpoint;
    out.aliyun_max_file_size_mb = max_file_size_mb(credential_value(CloudCredentialKey::AliyunFunasrMaxFileSizeMb));
    return out;
}

std::string CredentialStore::environment_value(std::string_view name) const
{
    auto const found = shared_->locations.environment.find(name);
    return found == shared_->locations.environment.end() ? std::string() : trimmed(found->second);
}

bool CredentialStore::unavailable() const
{
    return shared_->unavailable.load(std::memory_order_acquire);
}

// Moves recognised credentials out of the settings members; true tells the caller that
// settings_members changed. Objects and arrays under a known key are left where they are.
bool move_settings_credentials(CredentialStore const& store, json::Object& settings_members)
{
    bool moved = false;
    for (auto it = settings_members.begin(); it != settings_members.end();)
    {
        auto const key = parse_key(it->first);
        json::Value const& value = it->second;
        if (!key || !(value.is_null() || value.is_string() || value.is_number() || value.is_boolean()))
        {
            ++it;
            continue;
        }
        // Numbers and booleans are stored as their JSON text, so a size limit of 8 becomes "8";
        // null counts as empty.
        std::string const text = value.is_string() ? trimmed(value.get_ref<std::string const&>()) : value.is_null() ? "" : value.dump();
        // An empty setting is dropped without calling the store, because saving it would delete a
        // credential already held there. If a save fails, the member stays in the settings, so the
        // value is not lost and a later run can move it.
        if (!text.empty() && !store.set_credential_value(*key, text))
        {
            ++it;
            continue;
        }
        // Erasing invalidates the iterator and the value reference, so the loop continues from the
        // one erase returns.
        it = settings_members.erase(it);
        moved = true;
    }
    return moved;
}

} // namespace credential_store
