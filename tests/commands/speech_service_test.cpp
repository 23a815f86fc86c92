/*
 * Tests the speech commands for storing cloud credentials, checking the Aliyun configuration and
 * deciding whether cloud transcription is ready. The fixture puts the state store and the
 * credential file under one temporary data folder and joins both in a host, which the commands
 * receive. Credentials start out absent, so a test that needs one stores it first.
 */
#include "commands/speech_service.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
namespace ss = commands::speech_service;

class SpeechServiceTest : public ::testing::Test
{
  protected:
    SpeechServiceTest()
    {
        fs::create_directories(dir / "data");
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir / "data"; };
        services.clock = &clock;
        store = std::make_unique<state_store::StateStore>(std::move(services));
        credential_store::Locations locations;
        locations.credential_file = dir / "data" / "Credentials" / "credentials.json";
        locations.default_aliyun_endpoint = "https://dash.test/api/v1/services/audio/asr/transcription";
        credentials = std::make_unique<credential_store::CredentialStore>(std::move(locations));
        host.store = store.get();
        host.backend = backend;
        host.cloud.credentials = credentials.get();
        // The .test domain is reserved for testing, so these origins cannot name a real service.
        host.cloud.origins = transcription::CloudOrigins{"https://volc.test", "https://xfyun.test", "https://dash.test"};
    }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    movuna_backend::MovunaBackend backend;
    std::unique_ptr<state_store::StateStore> store;
    std::unique_ptr<credential_store::CredentialStore> credentials;
    ss::Host host;
};

TEST_F(SpeechServiceTest, StoresByTrimmedKeyRefusesOtherCaseAndRemovesOnBlank)
{
    auto stored = ss::set_cloud_credential(host, "  volc.appid ", "app");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->custom_volc_app_id_saved);
    // Differs from the accepted key only in the capital I: blanks around a key are dropped, but
    // its case has to match.
    auto const refused = ss::set_cloud_credential(host, "volc.appId", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "不支持的云端凭据键");
    // A second name for the credential stored above. A value of blanks removes it instead of
    // storing blanks.
    auto cleared = ss::set_cloud_credential(host, "customVolcAppID", "   ");
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->custom_volc_app_id_saved);
    EXPECT_FALSE(ss::get_cloud_credential_status(host)->custom_volc_app_id_saved);
}

TEST_F(SpeechServiceTest, AliyunCheckMapsTheModelArgumentWithoutSavingIt)
{
    ASSERT_TRUE(ss::set_cloud_credential(host, "aliyun.dashscope.apiKey", "sk-1"));
    struct Row
    {
        std::optional<std::string> model;
        std::string_view checked;
    };
    // A short model name is expanded to its full one, while an unknown name and no name both fall
    // back to fun-asr.
    Row const rows[] = {{std::string("fun-asr-flash"), "fun-asr-flash-2026-06-15"},
                        {std::string("whatever"), "fun-asr"},
                        {std::nullopt, "fun-asr"}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.model.value_or("(none)"));
        auto const sentence = ss::test_aliyun_funasr_config(host, row.model);
        ASSERT_TRUE(sentence) << sentence.error().message;
        // The comma after the name matters: without it, fun-asr would also be found inside
        // fun-asr-flash-2026-06-15.
        EXPECT_NE(sentence->find("模型：" + std::string(row.checked) + "，"), std::string::npos) << *sentence;
    }
    auto locked = state_store::lock_and_load(backend, *store);
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->state.settings.aliyun_cloud_model, "fun-asr");
}

TEST_F(SpeechServiceTest, PreflightPassesLocalModeAndStopsAnUnreadyCloudMode)
{
    state::AppSettings settings;
    settings.transcription_mode = "local";
    // Passes although no credential is stored, since local mode needs none.
    EXPECT_TRUE(ss::preflight_cloud_speech(host.cloud, settings));
    settings.transcription_mode = "cloud";
    settings.cloud_provider = "xfyun";
    EXPECT_EQ(ss::preflight_cloud_speech(host.cloud, settings).error().message,
              "自备讯飞 API 缺少 App ID、API Key 或 API Secret。");
    // Unlike the preflight above, this command succeeds when credentials are missing and reports
    // that in ready. The argument "custom" comes back as the provider volcengine.
    auto const snapshot = ss::inspect_speech_cloud_preflight_command(host, "custom");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->provider, "volcengine");
    EXPECT_FALSE(snapshot->ready);
}

} // namespace
