#pragma once

// The user's own secrets for the cloud speech services and the AI service key, kept outside state.json
// in one owner-only JSON file ("Credentials/credentials.json" under the default user-data root, never
// moved by the root pointer). An older store ("secure/credentials.json" under the resolved root) is
// still read as a fallback; a value found only there moves into the file on first use.
//
// Every access to the file runs on a fresh thread that the caller waits for at most `gate_time_limit`
// (5 s). The first failed or timed-out access closes the file for the rest of this store's life (one
// launch): reads then answer from the older store alone, writes fail. A file that is not a JSON object
// is first moved aside as "credentials.damaged-{unix}.json" (0600), so the next launch starts from the
// restorable backups or empty instead of closing the store at every start.
//
// No message, log line or error of this module contains a credential value; messages name keys or
// accounts only.
//
// Threading: any thread may call; the file lock is taken only on gate threads, one read or one
// read-modify-write at a time, with nothing else locked. Callers may hold the state lock (it is
// outermost). A gate thread still running when its caller stopped waiting finishes on its own.
// Errors: complete Chinese sentences (see the .cpp for the list); `credential_value` never fails.
// Member invariants: `Shared::unavailable` is set once (release) and never cleared; `Shared::file_lock`
// guards every read and rewrite of the credential file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/record.hpp"

namespace credential_store
{

enum class CloudCredentialKey : std::uint8_t
{
    VolcAppId,
    VolcToken,
    VolcResourceId,
    VolcEndpoint,
    XfyunAppId,
    XfyunAccessKeyId,
    XfyunApiKey,
    XfyunApiSecret,
    XfyunEndpoint,
    XfyunSecret,
    AliyunDashScopeApiKey,
    AliyunFunasrModel,
    AliyunFunasrCustomModelName,
    AliyunFunasrEndpoint,
    AliyunFunasrMaxFileSizeMb,
    DeepseekApiKey,
};

inline constexpr std::string_view PrimaryAccountPrefix = "com.tarvik.Movuna.CloudCredentials.";
inline constexpr std::string_view SecondAccountPrefix = "com.tarvik.Pelvarinostrade.CloudCredentials.";
inline constexpr std::string_view UnsupportedKeyText = "不支持的云端凭据键";
inline constexpr std::string_view ClosedText = "Movuna 本机安全凭据文件本次启动不可用";
inline constexpr std::string_view TimeoutText = "Movuna 本机安全凭据文件读取超时，本次启动已停止继续访问";
inline constexpr std::string_view AbortedText = "Movuna 本机安全凭据文件操作异常，本次启动已停止继续访问";
inline constexpr std::string_view BackupPrefix = "credentials.migrated-to-app-keychain.";
// The default submit endpoint of the DashScope file transcription, reported when none is saved.
inline constexpr std::string_view DefaultAliyunPath = "/api/v1/services/audio/asr/transcription";

// The trimmed text matched exactly against every storage key and UI alias; anything else: none.
[[nodiscard]] std::optional<CloudCredentialKey> parse_key(std::string_view text);
[[nodiscard]] std::string_view storage_key(CloudCredentialKey key);
// The storage key K of a storage key or alias; "未知凭据账户：{key}" otherwise.
[[nodiscard]] Result<std::string> account_key_for_storage_key(std::string_view key);

// A signed 64-bit decimal (one optional sign, digits only, no overflow) of the trimmed text, 8 when it
// does not parse, then clamped to 1..10: the Aliyun file size limit in MiB.
[[nodiscard]] std::int64_t max_file_size_mb(std::string_view text);

struct CloudCredentialStatusSnapshot
{
    bool custom_volc_app_id_saved = false;
    bool custom_volc_access_token_saved = false;
    bool custom_xfyun_app_id_saved = false;
    bool custom_xfyun_api_key_saved = false;
    bool custom_xfyun_api_secret_saved = false;
    bool aliyun_dash_scope_api_key_saved = false;
    std::string aliyun_custom_model_name;
    std::string aliyun_endpoint;
    std::int64_t aliyun_max_file_size_mb = 8;
};

struct Locations
{
    std::filesystem::path credential_file;                          // Credentials/credentials.json
    std::function<Result<std::filesystem::path>()> user_data_root; // the resolved root (older store)
    std::string default_aliyun_endpoint;                            // reported when none is saved
    std::chrono::milliseconds gate_time_limit{5000};
    // Environment values the speech clients may fall back on (XFYUN_*, VOLCENGINE_*, VOLC_*), read by
    // the process entry; tests pass their own.
    std::map<std::string, std::string, std::less<>> environment;
};

// The credential file under a default user-data root.
[[nodiscard]] std::filesystem::path credential_file_path(std::filesystem::path const& default_root);
// The six environment variables the speech clients read, as the process has them.
[[nodiscard]] std::map<std::string, std::string, std::less<>> speech_environment_from_process();

class CredentialStore
{
  public:
    explicit CredentialStore(Locations locations);

    // The trimmed value, "" when nothing is saved or the store fails (never an error).
    [[nodiscard]] std::string credential_value(CloudCredentialKey key) const;
    // Trims; an empty value removes the credential (and its copy in the older store).
    [[nodiscard]] Result<void> set_credential_value(CloudCredentialKey key, std::string_view value) const;
    [[nodiscard]] Result<std::string> deepseek_api_key() const;
    [[nodiscard]] Result<void> set_deepseek_api_key(std::string_view value) const;
    [[nodiscard]] CloudCredentialStatusSnapshot cloud_credential_status_snapshot() const;
    // The trimmed value of an environment variable given at construction, "" when unset.
    [[nodiscard]] std::string environment_value(std::string_view name) const;
    [[nodiscard]] bool unavailable() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

// Credentials an older version kept among the settings (members named by a storage key or alias) move
// into the store. A member leaves the settings only once its value is stored, so a closed store loses
// nothing; a blank or null member just leaves (it must not erase a saved credential); a member that is
// no text, number or boolean stays. True when a member left.
[[nodiscard]] bool move_settings_credentials(CredentialStore const& store, json::Object& settings_members);

} // namespace credential_store

template <>
struct json::RecordTraits<credential_store::CloudCredentialStatusSnapshot>
{
    using T = credential_store::CloudCredentialStatusSnapshot;
    static constexpr std::string_view name = "CloudCredentialStatusSnapshot";
    static constexpr auto fields =
        std::make_tuple(json::field("customVolcAppIdSaved", &T::custom_volc_app_id_saved),
                        json::field("customVolcAccessTokenSaved", &T::custom_volc_access_token_saved),
                        json::field("customXfyunAppIdSaved", &T::custom_xfyun_app_id_saved),
                        json::field("customXfyunApiKeySaved", &T::custom_xfyun_api_key_saved),
                        json::field("customXfyunApiSecretSaved", &T::custom_xfyun_api_secret_saved),
                        json::field("aliyunDashScopeApiKeySaved", &T::aliyun_dash_scope_api_key_saved),
                        json::field("aliyunCustomModelName", &T::aliyun_custom_model_name),
                        json::field("aliyunEndpoint", &T::aliyun_endpoint),
                        json::field("aliyunMaxFileSizeMb", &T::aliyun_max_file_size_mb));
    static T make_default() { return T{}; }
};
