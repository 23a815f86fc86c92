#pragma once

// The AI assistant's own settings and counters: the file `ai/assistant-state-v1.json` under the
// user-data root (service address, preselected model and mode, privacy acknowledgement, prompts and
// presets, per-video comparison layouts, usage per UTC day, facts of the last use), the lock that
// serialises every access to it, the usage record after each request, the snapshot the settings
// commands return, and those four commands.
//
// The file never holds the API key: that lives in the credential store behind ApiKeyStore, and the
// snapshot only says whether one is saved.
//
// Threading: AiStateFile may be used from any thread. Its lock (one per process: the shell owns one
// AiStateFile) is held across every load-change-save and every snapshot, never during a network call;
// record_usage takes it itself. load/save/snapshot expect the caller to hold it.
// Errors: complete Chinese sentences. "AI 状态锁已损坏" for a broken lock; file-system failures as the
// error's display text. An undecodable file reads as the defaults and is copied aside as
// "<name>.corrupt-<unix>" before a save replaces it, so nothing of it is lost.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ai/ai_transcript_request.hpp"
#include "base/breakable_mutex.hpp"
#include "base/result.hpp"
#include "json/record.hpp"
#include "runtime/service_endpoints.hpp"
#include "state/time_text.hpp"

namespace ai_transcript
{

inline constexpr std::string_view DefaultBaseUrl = service_endpoints::DeepSeekBaseUrl;
inline constexpr std::string_view StateFolder = "ai";
inline constexpr std::string_view StateFileName = "assistant-state-v1.json";
inline constexpr std::string_view OldStateFileName = "ai\\assistant-state-v1.json";
inline constexpr std::string_view BrokenLockText = "AI 状态锁已损坏";
inline constexpr std::string_view MissingKeyText = "请先保存 DeepSeek API Key";
inline constexpr std::string_view LayoutVideoIdText = "AI 文稿布局缺少有效视频编号";

// Where the DeepSeek key is kept (the credential store). The key never passes anywhere else.
class ApiKeyStore
{
  public:
    virtual ~ApiKeyStore() = default;
    // The saved key ("" when none), or the store's sentence.
    [[nodiscard]] virtual Result<std::string> deepseek_api_key() = 0;
    // Trims and saves; an empty text removes the key.
    [[nodiscard]] virtual Result<void> set_deepseek_api_key(std::string_view key) = 0;
};

template <typename V>
using TextMap = std::map<std::string, V, std::less<>>;

struct AiPromptPreset
{
    std::string id;
    std::string name;
    std::string prompt;
    std::string updated_at;
};

struct AiWorkspaceLayout
{
    std::vector<std::string> order;
    std::vector<std::string> hidden;
};

struct AiPersistentState
{
    std::uint32_t schema_version = 1;
    std::string base_url{DefaultBaseUrl};
    std::string selected_model{FlashModel};
    std::string mode = "speed";
    bool privacy_acknowledged = false;
    TextMap<std::string> prompts;
    std::vector<AiPromptPreset> custom_presets;
    TextMap<AiWorkspaceLayout> layouts;
    TextMap<AiUsageTotals> usage_by_day;
    std::string last_used_at;
    std::string last_model;
    std::string last_operation;
};

struct AiUsageSummary
{
    AiUsageTotals today;
    AiUsageTotals recent30_days;
    AiUsageTotals all_time;
    std::string last_used_at;
    std::string last_model;
    std::string last_operation;
};

struct AiAssistantStateSnapshot
{
    std::string base_url;
    std::string selected_model;
    std::string mode;
    bool privacy_acknowledged = false;
    TextMap<std::string> prompts;
    std::vector<AiPromptPreset> custom_presets;
    TextMap<AiWorkspaceLayout> layouts;
    AiUsageSummary usage;
    bool api_key_saved = false;
};

struct SaveAiPreferencesRequest
{
    std::string base_url;
    std::string selected_model;
    std::string mode;
    bool privacy_acknowledged = false;
    TextMap<std::string> prompts;
    std::vector<AiPromptPreset> custom_presets;
};

struct SaveAiLayoutRequest
{
    std::string video_id;
    std::vector<std::string> order;
    std::vector<std::string> hidden;
};

// The day key of a moment: whole days since 1970-01-01 UTC, 0 before it.
[[nodiscard]] std::string day_key(state::TimePoint at);

// Never fails: missing, unreadable or undecodable gives the defaults.
[[nodiscard]] AiPersistentState load_ai_state_from_path(std::filesystem::path const& path);
// Folder 0700, file 0600; an undecodable file at `path` is copied aside first.
[[nodiscard]] Result<void> save_ai_state_to_path(std::filesystem::path const& path,
                                                 AiPersistentState const& state,
                                                 state::Clock const& clock = state::system_clock());

class AiStateFile
{
  public:
    // `user_data_root` resolves the root (its failure is returned as is); `keys` and `clock` must
    // outlive this object.
    AiStateFile(std::function<Result<std::filesystem::path>()> user_data_root,
                ApiKeyStore& keys,
                state::Clock const& clock = state::system_clock());

    [[nodiscard]] Result<breakable_mutex::Guard> lock();
    // The caller holds the lock.
    [[nodiscard]] Result<AiPersistentState> load();
    [[nodiscard]] Result<void> save(AiPersistentState const& state);
    [[nodiscard]] AiAssistantStateSnapshot snapshot(AiPersistentState state);
    // Takes the lock itself.
    [[nodiscard]] Result<void> record_usage(AiUsageTotals const& usage, std::string_view model, AiTranscriptOperation operation);

    // The saved service address (lock taken and released here).
    [[nodiscard]] Result<std::string> base_url();

    [[nodiscard]] ApiKeyStore& keys() { return keys_; }
    [[nodiscard]] state::Clock const& clock() const { return clock_; }
    // Breaks the lock as a failed holder would (tests of the broken-lock sentences).
    void mark_broken();

  private:
    [[nodiscard]] Result<std::filesystem::path> state_path();

    std::function<Result<std::filesystem::path>()> user_data_root_;
    ApiKeyStore& keys_;
    state::Clock const& clock_;
    breakable_mutex::Mutex mutex_{std::string(BrokenLockText)};
};

// The settings commands; each answers the fresh snapshot.
[[nodiscard]] Result<AiAssistantStateSnapshot> load_ai_assistant_state(AiStateFile& file);
[[nodiscard]] Result<AiAssistantStateSnapshot> save_ai_assistant_preferences(AiStateFile& file,
                                                                             SaveAiPreferencesRequest const& request);
[[nodiscard]] Result<AiAssistantStateSnapshot> save_ai_workspace_layout(AiStateFile& file,
                                                                        SaveAiLayoutRequest const& request);
[[nodiscard]] Result<AiAssistantStateSnapshot> save_deepseek_api_key(AiStateFile& file, std::string const& api_key);

} // namespace ai_transcript

namespace json
{

// A text-keyed map that refuses a key written twice (the state file is strict at every level).
template <typename V>
struct StrictMapCodec
{
    using Map = ai_transcript::TextMap<V>;
    static std::string_view expected() { return "a map"; }
    static bool read(Reader& reader, Map& out)
    {
        if (!reader.begin_object(expected()))
        {
            return false;
        }
        std::string_view key;
        while (reader.next_key(key))
        {
            std::string name(key);
            V value{};
            if (!reader.expect_colon() || !Codec<V>::read(reader, value))
            {
                return false;
            }
            if (!out.emplace(name, std::move(value)).second)
            {
                return reader.fail_after_value(ReadErrorKind::RepeatedKey, "duplicate field `" + name + "`");
            }
        }
        return !reader.failed();
    }
    static bool from_tree(Value const& value, Map& out, std::string& error)
    {
        return Codec<Map>::from_tree(value, out, error);
    }
    static void write(Writer& writer, Map const& value) { Codec<Map>::write(writer, value); }
    static Value to_tree(Map const& value) { return Codec<Map>::to_tree(value); }
};

template <>
struct RecordTraits<ai_transcript::AiPromptPreset>
{
    using R = ai_transcript::AiPromptPreset;
    static constexpr std::string_view name = "AiPromptPreset";
    static constexpr auto fields = std::make_tuple(field("id", &R::id),
                                                   field("name", &R::name),
                                                   field("prompt", &R::prompt),
                                                   field("updatedAt", &R::updated_at));
};

template <>
struct RecordTraits<ai_transcript::AiWorkspaceLayout>
{
    using R = ai_transcript::AiWorkspaceLayout;
    static constexpr std::string_view name = "AiWorkspaceLayout";
    static constexpr auto fields = std::make_tuple(field("order", &R::order), field("hidden", &R::hidden));
};

template <>
struct RecordTraits<ai_transcript::AiPersistentState>
{
    using R = ai_transcript::AiPersistentState;
    static constexpr std::string_view name = "AiPersistentState";
    static constexpr auto fields =
        std::make_tuple(field("schemaVersion", &R::schema_version),
                        field("baseUrl", &R::base_url),
                        field("selectedModel", &R::selected_model),
                        field("mode", &R::mode),
                        field("privacyAcknowledged", &R::privacy_acknowledged),
                        field_with<StrictMapCodec<std::string>>("prompts", &R::prompts),
                        field("customPresets", &R::custom_presets),
                        field_with<StrictMapCodec<ai_transcript::AiWorkspaceLayout>>("layouts", &R::layouts),
                        field_with<StrictMapCodec<ai_transcript::AiUsageTotals>>("usageByDay", &R::usage_by_day),
                        field("lastUsedAt", &R::last_used_at),
                        field("lastModel", &R::last_model),
                        field("lastOperation", &R::last_operation));
};

template <>
struct RecordTraits<ai_transcript::AiUsageSummary>
{
    using R = ai_transcript::AiUsageSummary;
    static constexpr std::string_view name = "AiUsageSummary";
    static constexpr auto fields = std::make_tuple(field("today", &R::today),
                                                   field("recent30Days", &R::recent30_days),
                                                   field("allTime", &R::all_time),
                                                   field("lastUsedAt", &R::last_used_at),
                                                   field("lastModel", &R::last_model),
                                                   field("lastOperation", &R::last_operation));
};

template <>
struct RecordTraits<ai_transcript::AiAssistantStateSnapshot>
{
    using R = ai_transcript::AiAssistantStateSnapshot;
    static constexpr std::string_view name = "AiAssistantStateSnapshot";
    static constexpr auto fields = std::make_tuple(field("baseUrl", &R::base_url),
                                                   field("selectedModel", &R::selected_model),
                                                   field("mode", &R::mode),
                                                   field("privacyAcknowledged", &R::privacy_acknowledged),
                                                   field("prompts", &R::prompts),
                                                   field("customPresets", &R::custom_presets),
                                                   field("layouts", &R::layouts),
                                                   field("usage", &R::usage),
                                                   field("apiKeySaved", &R::api_key_saved));
};

template <>
struct RecordTraits<ai_transcript::SaveAiPreferencesRequest>
{
    using R = ai_transcript::SaveAiPreferencesRequest;
    static constexpr std::string_view name = "SaveAiPreferencesRequest";
    static constexpr auto fields =
        std::make_tuple(field("baseUrl", &R::base_url, Presence::Required),
                        field("selectedModel", &R::selected_model, Presence::Required),
                        field("mode", &R::mode, Presence::Required),
                        field("privacyAcknowledged", &R::privacy_acknowledged, Presence::Required),
                        field("prompts", &R::prompts, Presence::Required),
                        field("customPresets", &R::custom_presets, Presence::Required));
};

template <>
struct RecordTraits<ai_transcript::SaveAiLayoutRequest>
{
    using R = ai_transcript::SaveAiLayoutRequest;
    static constexpr std::string_view name = "SaveAiLayoutRequest";
    static constexpr auto fields = std::make_tuple(field("videoId", &R::video_id, Presence::Required),
                                                   field("order", &R::order, Presence::Required),
                                                   field("hidden", &R::hidden, Presence::Required));
};

} // namespace json
