/*
 * Exercises the credential store through real files in a temporary folder: the tests write a
 * credential file, an older store or backups, drive a CredentialStore, and read the JSON and
 * permission bits back from disk. Fixture supplies the paths and the Locations that tie a store to
 * them. Writes, and values moved out of the older file, end up under the primary account name,
 * while reads also accept older names. A store remembers a failure and stays closed, which is why
 * one test makes a second store to act as the next launch.
 */
#include "transcription/credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using credential_store::CloudCredentialKey;
using credential_store::CredentialStore;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Prefix of the account names that values are written under, followed by a short name such as
// volc.appid. The other prefix and the bare short names in the test data are accepted on reading
// and removed by a write.
constexpr std::string_view Primary = "com.tarvik.Movuna.CloudCredentials.";

// Members are initialised in the order of declaration and each path is built from those above it,
// so dir must stay first and default_root above file. The two roots are different folders, so
// mixing up the credential file's home and the moved data root makes a test fail.
struct Fixture
{
    TempDir dir;
    fs::path default_root = dir / "default";
    fs::path resolved_root = dir / "moved";
    fs::path file = credential_store::credential_file_path(default_root);
    fs::path legacy = resolved_root / "secure" / "credentials.json";

    credential_store::Locations locations() const
    {
        credential_store::Locations l;
        l.credential_file = file;
        // The lambda holds its own copy of the path, so a store can keep calling it without
        // depending on the fixture.
        l.user_data_root = [root = resolved_root]() -> Result<fs::path> { return root; };
        l.default_aliyun_endpoint = "https://aliyun.test/api/v1/services/audio/asr/transcription";
        return l;
    }
    // Parses the file anew on each call and so shows what is on disk, not what a store has in
    // memory. It needs valid JSON to be there, because value() is taken without a check.
    json::Value file_json() const { return json::parse(read_file(file)).value(); }
};

// Gives the permission bits without the file type: a regular file's st_mode of 0100600 becomes
// 0600 under the mask 07777.
unsigned mode_of(fs::path const& path)
{
    struct stat st{};
    // ASSERT cannot be used in a function that returns a value. After a failed stat the zeroed
    // struct yields mode 0, which then fails the caller's comparison too.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(CredentialStoreKeys, ParsesStorageKeysAndAliasesExactlyAfterTrimming)
{
    struct Row
    {
        std::string_view text;
        std::optional<CloudCredentialKey> key;
    };
    // One key is reached by its settings name and by its dotted name, the latter with blanks and a
    // tab around it. The two spellings with other capitals give no key, so case counts.
    Row const rows[] = {
        {"customVolcAppID", CloudCredentialKey::VolcAppId},
        {"  volc.appid \t", CloudCredentialKey::VolcAppId},
        {"VOLC.APPID", std::nullopt},
        {"volc.appId", std::nullopt},
        {"customXFYunAPISecret", CloudCredentialKey::XfyunApiSecret},
        {"aliyun.funasr.maxFileSizeMB", CloudCredentialKey::AliyunFunasrMaxFileSizeMb},
        {"aliyunMaxFileSizeMB", CloudCredentialKey::AliyunFunasrMaxFileSizeMb},
        {"deepseek.apiKey", CloudCredentialKey::DeepseekApiKey},
        {"volc.resourceId", CloudCredentialKey::VolcResourceId},
        {"", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.text));
        EXPECT_EQ(credential_store::parse_key(row.text), row.key);
    }
    // This lookup answers an unknown name with an error that repeats the name, where parse_key
    // gives an empty optional.
    EXPECT_EQ(credential_store::account_key_for_storage_key("other").error().message, "未知凭据账户：other");
}

TEST(CredentialStoreKeys, SizeLimitParsesAndClamps)
{
    struct Row
    {
        std::string_view text;
        std::int64_t mb;
    };
    // Text that is no whole number gives the default of 8, and so does a number too large for 64
    // bits. What does parse is clamped to 1 through 10: 0 and -3 become 1, 25 becomes 10.
    // Surrounding blanks and a plus sign are accepted.
    Row const rows[] = {{"", 8}, {"abc", 8}, {"9.5", 8}, {"0", 1}, {"-3", 1}, {"25", 10}, {" 9 ", 9},
                        {"+4", 4}, {"99999999999999999999", 8}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.text));
        EXPECT_EQ(credential_store::max_file_size_mb(row.text), row.mb);
    }
}

TEST(CredentialStore, StoresTrimmedUnderPrimaryAccountOwnerOnlyAndRemovesOnBlank)
{
    Fixture f;
    // Two older names of the same key, a number and an unrelated string. The write drops the two
    // and adds the primary name, so 4 - 2 + 1 = 3 members remain.
    write_file(f.file, R"({"com.tarvik.Pelvarinostrade.CloudCredentials.volc.appid":"old","volc.appid":"older","keep":3,"other":"x"})");
    CredentialStore store(f.locations());
    ASSERT_TRUE(store.set_credential_value(CloudCredentialKey::VolcAppId, "  app-1 \n"));
    auto j = f.file_json();
    EXPECT_EQ(j.size(), 3U);
    EXPECT_EQ(j[std::string(Primary) + "volc.appid"], "app-1");
    EXPECT_EQ(j["keep"], 3); // unknown members survive, non-string ones too
    EXPECT_EQ(j["other"], "x");
    // File and folder were there before the store ran, so a write has to bring existing ones to
    // owner-only access, not just create new ones that way.
    EXPECT_EQ(mode_of(f.file), 0600U);
    EXPECT_EQ(mode_of(f.file.parent_path()), 0700U);
    EXPECT_EQ(read_file(f.file).back(), '}'); // pretty, no final newline
    EXPECT_NE(read_file(f.file).find("\n  \""), std::string::npos);
    EXPECT_EQ(store.credential_value(CloudCredentialKey::VolcAppId), "app-1");

    // A value that is blank after trimming means removal: the member leaves the file instead of
    // staying as an empty string.
    ASSERT_TRUE(store.set_credential_value(CloudCredentialKey::VolcAppId, "   "));
    j = f.file_json();
    EXPECT_FALSE(j.contains(std::string(Primary) + "volc.appid"));
    EXPECT_EQ(store.credential_value(CloudCredentialKey::VolcAppId), "");
}

TEST(CredentialStore, ReadsCandidatesInOrderAndRejectsNonStringMembers)
{
    Fixture f;
    // The primary member holds only blanks, so the read passes over it and takes the next name in
    // order, ahead of the bare one.
    write_file(f.file, R"({"com.tarvik.Movuna.CloudCredentials.xfyun.apiKey":"  ","com.tarvik.Pelvarinostrade.CloudCredentials.xfyun.apiKey":"second","xfyun.apiKey":"bare"})");
    CredentialStore store(f.locations());
    EXPECT_EQ(store.credential_value(CloudCredentialKey::XfyunApiKey), "second");
    ASSERT_TRUE(store.set_credential_value(CloudCredentialKey::XfyunApiKey, "new"));
    auto const j = f.file_json();
    // The write replaced all three names by one; an older name left behind could bring back an old
    // value after the primary one is cleared.
    EXPECT_EQ(j.size(), 1U);
    EXPECT_EQ(j[std::string(Primary) + "xfyun.apiKey"], "new");

    Fixture g;
    write_file(g.file, R"({"com.tarvik.Movuna.CloudCredentials.volc.token":5})");
    CredentialStore broken(g.locations());
    EXPECT_EQ(broken.credential_value(CloudCredentialKey::VolcToken), "");
    // credential_value has no way to return an error, so this flag is what tells a failed read
    // from a value that was never set.
    EXPECT_TRUE(broken.unavailable());
    auto const refused = broken.set_credential_value(CloudCredentialKey::VolcToken, "t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, credential_store::ClosedText);
}

TEST(CredentialStore, MovesALegacyValueIntoTheFileAndDeletesTheEmptiedLegacyStore)
{
    Fixture f;
    // The older file uses bare names and lies under the moved root, and no credential file exists
    // yet. Two members are needed so that the older file outlives the first move.
    write_file(f.legacy, R"({"volc.token":" tok ","xfyun.appid":"x1"})");
    CredentialStore store(f.locations());
    // Reading alone causes the move: the trimmed value appears in the credential file and its
    // member leaves the older one.
    EXPECT_EQ(store.credential_value(CloudCredentialKey::VolcToken), "tok");
    EXPECT_EQ(f.file_json()[std::string(Primary) + "volc.token"], "tok");
    auto legacy = json::parse(read_file(f.legacy)).value();
    EXPECT_FALSE(legacy.contains("volc.token"));
    EXPECT_EQ(mode_of(f.legacy), 0600U);
    EXPECT_EQ(mode_of(f.legacy.parent_path()), 0700U);

    // Clearing a key that lives only in the older store removes it there, so it cannot come back.
    ASSERT_TRUE(store.set_credential_value(CloudCredentialKey::XfyunAppId, ""));
    // The app id was the last member, so the older file is deleted and not kept as an empty
    // object.
    EXPECT_FALSE(fs::exists(f.legacy));
    EXPECT_EQ(store.credential_value(CloudCredentialKey::XfyunAppId), "");
}

TEST(CredentialStore, RestoresTheNewestBackupWhenTheFileIsMissing)
{
    Fixture f;
    fs::path const folder = f.file.parent_path();
    write_file(folder / "credentials.migrated-to-app-keychain.1.json", R"({"volc.appid":"old"})");
    write_file(folder / "credentials.migrated-to-app-keychain.2.json", R"({"volc.appid":"new"})");
    // The times are set by hand because two files written in quick succession may carry the same
    // timestamp, which would leave the newest undecided.
    auto const now = fs::file_time_type::clock::now();
    fs::last_write_time(folder / "credentials.migrated-to-app-keychain.1.json", now - std::chrono::hours(2));
    fs::last_write_time(folder / "credentials.migrated-to-app-keychain.2.json", now - std::chrono::hours(1));
    CredentialStore store(f.locations());
    EXPECT_EQ(store.credential_value(CloudCredentialKey::VolcAppId), "new");
    // The backup is restored byte for byte, so the value still has its bare name; a read from the
    // credential file does not rename it.
    EXPECT_EQ(read_file(f.file), R"({"volc.appid":"new"})");
    EXPECT_EQ(mode_of(f.file), 0600U);
    EXPECT_EQ(mode_of(folder), 0700U);
    EXPECT_TRUE(fs::exists(folder / "credentials.migrated-to-app-keychain.1.json"));
    EXPECT_TRUE(fs::exists(folder / "credentials.migrated-to-app-keychain.2.json"));
}

TEST(CredentialStore, DamagedFileIsMovedAsideSoTheNextLaunchCanSaveAgain)
{
    Fixture f;
    // This is valid JSON but an array, which has no members to hold credentials, so it counts as
    // damaged just as broken text would.
    write_file(f.file, "[1,2]");
    {
        // The scope ends this store before the folder is inspected. Its failure closes it for
        // good, so saving again takes a new store.
        CredentialStore store(f.locations());
        auto const failed = store.set_credential_value(CloudCredentialKey::VolcAppId, "a");
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message.starts_with("解析 Movuna 本机安全凭据文件失败："));
        EXPECT_TRUE(store.unavailable());
    }
    EXPECT_FALSE(fs::exists(f.file));
    int damaged = 0;
    for (auto const& entry : fs::directory_iterator(f.file.parent_path()))
    {
        // Only the beginning of the new name is fixed, so the folder is searched for it. The bytes
        // must be unchanged, since this is the one copy left of what was saved.
        if (entry.path().filename().native().starts_with("credentials.damaged-"))
        {
            ++damaged;
            EXPECT_EQ(read_file(entry.path()), "[1,2]");
            EXPECT_EQ(mode_of(entry.path()), 0600U);
        }
    }
    EXPECT_EQ(damaged, 1);
    CredentialStore next_launch(f.locations());
    ASSERT_TRUE(next_launch.set_credential_value(CloudCredentialKey::VolcAppId, "a"));
    EXPECT_EQ(next_launch.credential_value(CloudCredentialKey::VolcAppId), "a");
}

TEST(CredentialStore, SettingsCredentialsMoveIntoTheFileAndLeaveTheSettings)
{
    Fixture f;
    CredentialStore store(f.locations());
    // Saved first, so that the blank entry for the same key in the settings has something it could
    // wrongly erase.
    ASSERT_TRUE(store.set_credential_value(CloudCredentialKey::XfyunApiKey, "kept-key"));
    auto members = json::parse(R"({
        "customVolcAccessToken": "  volc-secret  ",
        "aliyunDashScopeAPIKey": "sk-old",
        "aliyunMaxFileSizeMB": 5,
        "customXFYunAPIKey": "   ",
        "customXFYunAPISecret": null,
        "xfyun.endpoint": ["not", "a", "credential"],
        "someOtherSetting": "left alone"
    })").value().get<json::Object>();
    // The result tells the caller whether the members changed and the settings need writing;
    // members itself is edited in place.
    ASSERT_TRUE(credential_store::move_settings_credentials(store, members));

    struct Row
    {
        std::string_view member;
        bool stays_in_settings;
        CloudCredentialKey key;
        std::string_view stored;
    };
    // After the move, stays_in_settings is compared with the members and stored with the store's
    // answer. The number 5 comes back as text, and an empty stored means that nothing was saved
    // for the key.
    Row const rows[] = {
        {"customVolcAccessToken", false, CloudCredentialKey::VolcToken, "volc-secret"},
        {"aliyunDashScopeAPIKey", false, CloudCredentialKey::AliyunDashScopeApiKey, "sk-old"},
        {"aliyunMaxFileSizeMB", false, CloudCredentialKey::AliyunFunasrMaxFileSizeMb, "5"},
        // A blank leftover leaves the settings without erasing what is saved.
        {"customXFYunAPIKey", false, CloudCredentialKey::XfyunApiKey, "kept-key"},
        {"customXFYunAPISecret", false, CloudCredentialKey::XfyunApiSecret, ""},
        // No value a credential can hold: kept as it is.
        {"xfyun.endpoint", true, CloudCredentialKey::XfyunEndpoint, ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.member));
        EXPECT_EQ(members.contains(row.member), row.stays_in_settings);
        EXPECT_EQ(store.credential_value(row.key), row.stored);
    }
    EXPECT_EQ(members.at("someOtherSetting"), "left alone");
    EXPECT_EQ(f.file_json()[std::string(Primary) + "volc.token"], "volc-secret");
    EXPECT_EQ(mode_of(f.file), 0600U);
    // Nothing left to move: the settings need no new write.
    EXPECT_FALSE(credential_store::move_settings_credentials(store, members));
}

TEST(CredentialStore, SettingsCredentialsStayWhenTheStoreCannotTakeThem)
{
    Fixture f;
    write_file(f.file, "not json");
    CredentialStore store(f.locations());
    // With two members the test also shows that a refused move does not leave the settings half
    // emptied.
    auto members = json::parse(R"({"customVolcAppID":"app-1","customVolcAccessToken":"tok-1"})").value().get<json::Object>();
    EXPECT_FALSE(credential_store::move_settings_credentials(store, members));
    EXPECT_TRUE(store.unavailable());
    EXPECT_EQ(members.at("customVolcAppID"), "app-1");
    EXPECT_EQ(members.at("customVolcAccessToken"), "tok-1");
}

TEST(CredentialStore, AHangingFileTimesOutAfterFiveSecondsAndClosesTheStore)
{
    Fixture f;
    fs::create_directories(f.file.parent_path());
    // Opening a FIFO for reading blocks until a writer comes, so the store meets a file that
    // exists but never answers.
    ASSERT_EQ(::mkfifo(f.file.c_str(), 0600), 0);
    write_file(f.legacy, R"({"volc.appid":"legacy-app"})");
    CredentialStore store(f.locations());
    auto const started = std::chrono::steady_clock::now();
    // This getter returns a Result, so the timeout sentence can be read from it; credential_value
    // would give only text.
    auto const read = store.deepseek_api_key();
    auto const waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, credential_store::TimeoutText);
    // The 100 ms below five seconds allow for timer differences. There is no upper limit, so a
    // busy machine does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_TRUE(store.unavailable());
    // Later reads answer from the older store at once; writes are refused.
    EXPECT_EQ(store.credential_value(CloudCredentialKey::VolcAppId), "legacy-app");
    EXPECT_EQ(store.set_deepseek_api_key("k").error().message, credential_store::ClosedText);
    // Let the blocked gate thread finish.
    int const fd = ::open(f.file.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the open fails at once when no reader is waiting, so the test cannot hang
    // here. If it succeeds, the blocked reader gets through its own open and sees the end of the
    // file after the close.
    if (fd >= 0)
    {
        ::close(fd);
    }
}

TEST(CredentialStore, StatusSnapshotReportsFlagsAndAliyunValuesWithoutSecrets)
{
    Fixture f;
    CredentialStore store(f.locations());
    // With nothing saved, the snapshot falls back to the endpoint from Locations and to the
    // default size of 8.
    auto s = store.cloud_credential_status_snapshot();
    EXPECT_FALSE(s.custom_volc_app_id_saved);
    EXPECT_EQ(s.aliyun_endpoint, "https://aliyun.test/api/v1/services/audio/asr/transcription");
    EXPECT_EQ(s.aliyun_max_file_size_mb, 8);
    ASSERT_TRUE(store.set_credential_value(CloudCredentialKey::AliyunDashScopeApiKey, "sk-secret"));
    ASSERT_TRUE(store.set_credential_value(CloudCredentialKey::AliyunFunasrEndpoint, "http://127.0.0.1:9/x"));
    ASSERT_TRUE(store.set_credential_value(CloudCredentialKey::AliyunFunasrMaxFileSizeMb, "25"));
    s = store.cloud_credential_status_snapshot();
    EXPECT_TRUE(s.aliyun_dash_scope_api_key_saved);
    EXPECT_EQ(s.aliyun_endpoint, "http://127.0.0.1:9/x");
    // The saved text is 25; the snapshot shows the limit that applies after clamping.
    EXPECT_EQ(s.aliyun_max_file_size_mb, 10);
    // The search runs over the whole JSON text, so the secret would be found in whichever member
    // it appeared.
    std::string const text = json::to_text(s);
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
    EXPECT_TRUE(text.starts_with(R"({"customVolcAppIdSaved":false,"customVolcAccessTokenSaved":false)"));
}

} // namespace
