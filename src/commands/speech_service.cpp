/*
 * Runs the credential and cloud checks of speech recognition against the store and cloud host
 * carried in Host. Credential calls take the state lock without loading the state, while the
 * checks that depend on settings load it first. Results and errors come from credential_store and
 * transcription.
 */
#include "commands/speech_service.hpp"

#include "state/text.hpp"

namespace commands::speech_service
{

namespace
{

// Returns the settings by value; the loaded state and its lock end with this function, so the
// caller's network work does not hold other commands up.
Result<state::AppSettings> settings_copy(Host const& host)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    return locked->state.settings;
}

} // namespace

Result<credential_store::CloudCredentialStatusSnapshot>
set_cloud_credential(Host const& host, std::string_view key, std::string_view value)
{
    // Taken before the key is parsed, so a broken lock is reported ahead of an unsupported key.
    auto guard = host.backend.lock_state();
    if (!guard)
    {
        return std::move(guard).error();
    }
    auto const parsed = credential_store::parse_key(key);
    if (!parsed)
    {
        return make_error(ErrorKind::Invalid, std::string(credential_store::UnsupportedKeyText));
    }
    if (auto stored = host.cloud.credentials->set_credential_value(*parsed, value); !stored)
    {
        return stored.error();
    }
    // Read under the same guard as the write, so no other command holding the state lock can slip
    // in between the two.
    return host.cloud.credentials->cloud_credential_status_snapshot();
}

Result<credential_store::CloudCredentialStatusSnapshot> get_cloud_credential_status(Host const& host)
{
    auto guard = host.backend.lock_state();
    if (!guard)
    {
        return std::move(guard).error();
    }
    return host.cloud.credentials->cloud_credential_status_snapshot();
}

Result<std::string> test_aliyun_funasr_config(Host const& host, std::optional<std::string> const& model)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    state::AppSettings settings = locked->state.settings;
    // Without a model the saved one is tested. A given one changes this local copy alone and is
    // not saved.
    if (model)
    {
        std::string const m(state::trim(*model));
        // Unknown or blank names fall back to "fun-asr", and the short flash name becomes the
        // dated one: " fun-asr-flash " is trimmed and tested as "fun-asr-flash-2026-06-15".
        settings.aliyun_cloud_model = m == "custom"                                              ? "custom"
                                      : m == "fun-asr-flash-2026-06-15" || m == "fun-asr-flash" ? "fun-asr-flash-2026-06-15"
                                                                                                 : "fun-asr";
    }
    return transcription::test_aliyun_funasr_configuration(host.cloud, settings);
}

Result<transcription::SpeechCloudPreflightSnapshot> inspect_speech_cloud_preflight_command(Host const& host,
                                                                                          std::string_view mode)
{
    auto settings = settings_copy(host);
    if (!settings)
    {
        return std::move(settings).error();
    }
    return transcription::inspect_speech_cloud_preflight(host.cloud, *settings, mode);
}

Result<std::string> test_speech_cloud_connection_command(Host const& host, std::string_view mode)
{
    auto settings = settings_copy(host);
    if (!settings)
    {
        return std::move(settings).error();
    }
    return transcription::test_speech_cloud_connection(host.cloud, *settings, mode);
}

// Readiness comes first, so an unready configuration fails without a connection test. Local mode
// also passes through the readiness check but stops before the probe.
Result<void> preflight_cloud_speech(transcription::CloudHost const& cloud, state::AppSettings const& settings)
{
    if (auto ready = transcription::ensure_active_speech_cloud_preflight(cloud, settings); !ready)
    {
        return ready;
    }
    if (settings.transcription_mode == "local")
    {
        return {};
    }
    // The mode passed is the literal "custom", not settings.transcription_mode. The probe's
    // success text is dropped, as callers need just pass or fail.
    auto tested = transcription::test_speech_cloud_connection(cloud, settings, "custom");
    if (!tested)
    {
        return tested.error();
    }
    return {};
}

} // namespace commands::speech_service
