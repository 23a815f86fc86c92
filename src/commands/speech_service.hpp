#pragma once

// The commands behind the speech recognition preferences: storing one credential and reporting which
// are saved, the offline Aliyun check, the readiness snapshot and the live connection test, plus the
// cloud side of the check every transcription request runs before it queues anything.
//
// Threading: command threads. The credential commands and the Aliyun check hold the state lock while
// they run (the store answers within its gate's limit; the check is offline); the snapshot and the
// connection test copy the settings under the lock and run without it.
// Errors: "状态锁已损坏", the load's sentence, "不支持的云端凭据键", and the sentences of the credential
// store and the cloud checks, unchanged. Nothing here changes state.json, the library or the log.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "transcription/credential_store.hpp"
#include "transcription/transcription_cloud.hpp"

namespace commands::speech_service
{

struct Host
{
    state_store::StateStore* store = nullptr; // required
    movuna_backend::MovunaBackend backend;
    transcription::CloudHost cloud; // its credential store is required
};

[[nodiscard]] Result<credential_store::CloudCredentialStatusSnapshot>
set_cloud_credential(Host const& host, std::string_view key, std::string_view value);
[[nodiscard]] Result<credential_store::CloudCredentialStatusSnapshot> get_cloud_credential_status(Host const& host);
[[nodiscard]] Result<std::string> test_aliyun_funasr_config(Host const& host, std::optional<std::string> const& model);
[[nodiscard]] Result<transcription::SpeechCloudPreflightSnapshot>
inspect_speech_cloud_preflight_command(Host const& host, std::string_view mode);
[[nodiscard]] Result<std::string> test_speech_cloud_connection_command(Host const& host, std::string_view mode);
// The cloud side of the transcription preflight for a settings copy: readiness, then one probe.
[[nodiscard]] Result<void> preflight_cloud_speech(transcription::CloudHost const& cloud, state::AppSettings const& settings);

} // namespace commands::speech_service

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::speech_service::get_cloud_credential_status;
using commands::speech_service::inspect_speech_cloud_preflight_command;
using commands::speech_service::set_cloud_credential;
using commands::speech_service::test_aliyun_funasr_config;
using commands::speech_service::test_speech_cloud_connection_command;
} // namespace commands
