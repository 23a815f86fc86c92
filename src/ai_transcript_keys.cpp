/*
 * Keeps one API key as a string member of a JSON object file shared with other entries. Reading
 * resolves the root folder, parses the file and takes the first usable value among several account
 * names. Writing parses the same file, replaces just those names and saves the whole object again,
 * so unrelated members survive. Both hold one mutex from the read to the end, which keeps two
 * rewrites in one store object from losing each other's change.
 */
#include "ai_transcript_keys.hpp"

#include <array>
#include <system_error>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "repository/fs_utils.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace ai_transcript
{

namespace
{

namespace fs = std::filesystem;

constexpr std::string_view StorageKey = "deepseek.apiKey";
// Order matters: lookups try these from first to last, and saving writes under the first. The
// empty prefix yields the bare storage key as account name.
constexpr std::array<std::string_view, 3> AccountPrefixes{
    "com.tarvik.Movuna.CloudCredentials.", "com.tarvik.Pelvarinostrade.CloudCredentials.", ""};

// A missing file counts as an empty object, so the first save needs no special case. Text that is
// not a JSON object is an error, which stops a save before it could overwrite that content.
Result<json::Value> read_object(fs::path const& path)
{
    std::error_code error;
    if (!fs::exists(path, error))
    {
        return json::Value::object();
    }
    auto text = repository::fs_utils::read_whole_file(path);
    if (!text)
    {
        return make_error(ErrorKind::Io, "读取 Movuna 本机安全凭据文件失败：" + text.error().message);
    }
    json::Value value;
    json::ReadError read_error;
    if (!json::parse(*text, value, read_error) || !value.is_object())
    {
        return make_error(ErrorKind::Invalid, "解析 Movuna 本机安全凭据文件失败：" +
                                                   (value.is_object() ? read_error.text_with_position()
                                                                      : std::string("expected an object")));
    }
    return value;
}

} // namespace

CredentialFileKeyStore::CredentialFileKeyStore(std::function<Result<fs::path>()> root) : root_(std::move(root)) {}

Result<std::string> CredentialFileKeyStore::deepseek_api_key()
{
    auto root = root_();
    if (!root)
    {
        return std::move(root).error();
    }
    std::scoped_lock guard(mutex_);
    auto object = read_object(*root / "Credentials" / "credentials.json");
    if (!object)
    {
        return std::move(object).error();
    }
    for (auto const prefix : AccountPrefixes)
    {
        auto const account = std::string(prefix) + std::string(StorageKey);
        auto const found = object->find(account);
        if (found == object->end())
        {
            continue;
        }
        // A wrong type ends the lookup with an error, even if a later account holds a usable
        // string.
        if (!found->is_string())
        {
            return make_error(ErrorKind::Invalid, "Movuna 凭据文件中的账户 " + account + " 格式无效");
        }
        // A blank value does not end the search; the next account name is tried.
        if (auto const value = state::trim(found->get_ref<std::string const&>()); !value.empty())
        {
            return std::string(value);
        }
    }
    // No key stored is a success with an empty string, so callers must test for emptiness.
    return std::string();
}

Result<void> CredentialFileKeyStore::set_deepseek_api_key(std::string_view key)
{
    auto root = root_();
    if (!root)
    {
        return std::move(root).error();
    }
    auto const folder = *root / "Credentials";
    auto const path = folder / "credentials.json";
    std::scoped_lock guard(mutex_);
    auto object = read_object(path);
    if (!object)
    {
        return std::move(object).error();
    }
    // Every name is erased, not just the first; otherwise, after clearing the key with blank
    // input, a lookup would fall through to an older entry.
    for (auto const prefix : AccountPrefixes)
    {
        object->erase(std::string(prefix) + std::string(StorageKey));
    }
    if (auto const value = state::trim(key); !value.empty())
    {
        (*object)[std::string(AccountPrefixes[0]) + std::string(StorageKey)] = std::string(value);
    }
    std::error_code error;
    fs::create_directories(folder, error);
    // Owner-only before the file is written, so no temporary copy is ever readable by others.
    if (!error)
    {
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    }
    if (error)
    {
        return make_error(ErrorKind::Io, "创建 Movuna 本机安全凭据目录失败：" + state::display_error(error));
    }
    if (auto written = repository::fs_utils::atomic_write_text(path, json::write(*object, json::Style::Pretty), false,
                                                               repository::fs_utils::FileAccess::Private);
        !written)
    {
        return make_error(ErrorKind::Io, "保存 Movuna 本机安全凭据文件失败：" + written.error().message);
    }
    // A failure here is reported although the new content is already in place.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    return {};
}

} // namespace ai_transcript
