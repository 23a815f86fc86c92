/*
 * Exercises the stored assistant state against real files in a temporary directory, with an
 * in-memory key store and a clock the test sets. Each fixture owns its own directory; tests plant
 * a file or call a save, then load a snapshot and look at both the snapshot and the bytes on disk.
 * The API key takes a separate path: the snapshot reports just whether one exists, and the state
 * file must not contain it. Usage is stored per UTC day, so the clock decides which day a record
 * joins and which days a total covers.
 */
#include "ai/ai_transcript_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "ai/ai_transcript_keys.hpp"
#include "repository/fs_utils.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{

using namespace ai_transcript;
namespace fs = std::filesystem;

constexpr std::uint64_t MaxTokens = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t Day = 86'400;
// Counted in days since 1970, the same unit as the day keys in the file. The fixture's clock
// stands 100 seconds into this day, at 1,728,000,100.
constexpr std::int64_t Today = 20'000; // 2024-10-04

// Key store held in memory. It keeps the value exactly as given, and `failing` makes both reading
// and writing return an error, which lets a test break the store after a key is in it.
class StateMemoryKeys final : public ApiKeyStore
{
  public:
    Result<std::string> deepseek_api_key() override
    {
        if (failing)
        {
            return make_error(ErrorKind::Io, "Movuna 本机安全凭据文件本次启动不可用");
        }
        return key;
    }
    Result<void> set_deepseek_api_key(std::string_view value) override
    {
        if (failing)
        {
            return make_error(ErrorKind::Io, "Movuna 本机安全凭据文件本次启动不可用");
        }
        key = std::string(value);
        return {};
    }
    std::string key;
    bool failing = false;
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as empty
// text, so a missing file shows up as a failed comparison.
std::string read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // code under test sees the whole text.
    std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(fs::path const& path)
{
    // Zeroed first, so if the file is missing the result is 0 and matches none of the expected
    // modes. The mask below strips the file type and keeps the permission bits.
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

struct StateFixture
{
    test_support::TempDir dir;
    StateMemoryKeys keys;
    test_support::FixedClock clock{Today * Day + 100};
    // Declared after the directory, keys and clock because it is built from them, and members are
    // destroyed in reverse order. The lambda holds this fixture's address, so a fixture must not
    // be copied or moved. Later changes to `keys` and `clock` reach the file object, which the
    // tests rely on.
    AiStateFile file{[this]() -> Result<fs::path> { return dir.path(); }, keys, clock};
    fs::path state_path() const { return dir.path() / "ai" / "assistant-state-v1.json"; }

    AiAssistantStateSnapshot load()
    {
        // A failed load is recorded as a test failure and replaced by a blank snapshot, so the
        // caller can go on without checking.
        auto snapshot = load_ai_assistant_state(file);
        EXPECT_TRUE(snapshot) << snapshot.error().message;
        return snapshot ? *snapshot : AiAssistantStateSnapshot{};
    }
};

// A request that passes the checks as it stands; tests change single fields of it.
SaveAiPreferencesRequest preferences()
{
    SaveAiPreferencesRequest request;
    request.base_url = "https://api.example.com";
    request.selected_model = "deepseek-v4-flash";
    request.mode = "speed";
    return request;
}

TEST(AiTranscriptState, DefaultsWithoutAFileWriteNothing)
{
    StateFixture f;
    auto const snapshot = f.load();
    EXPECT_EQ("https://api.deepseek.com", snapshot.base_url);
    EXPECT_EQ("deepseek-v4-flash", snapshot.selected_model);
    EXPECT_EQ("speed", snapshot.mode);
    EXPECT_FALSE(snapshot.privacy_acknowledged);
    EXPECT_FALSE(snapshot.api_key_saved);
    EXPECT_EQ(AiUsageTotals{}, snapshot.usage.all_time);
    // Loading must not even create the folder; that is left to the first save.
    EXPECT_FALSE(fs::exists(f.dir.path() / "ai"));
}

TEST(AiTranscriptState, ReadingTable)
{
    struct Row
    {
        std::string name;
        std::string text;
        std::string mode;
        std::string base_url;
    };
    std::string const fallback = "https://api.deepseek.com";
    // Two outcomes are told apart. An odd mode value replaces the mode alone, and the address from
    // the file survives. Text that cannot be decoded discards the whole file, which shows because
    // those rows say quality and still come back as speed. Duplicate keys, negative counters, null
    // for a string and bytes that are not UTF-8 all count as undecodable.
    std::vector<Row> const rows{
        {"only the version", R"({"schemaVersion":1})", "speed", fallback},
        {"quality stays", R"({"mode":"quality","baseUrl":"https://x.example"})", "quality", "https://x.example"},
        {"other case", R"({"mode":"Quality","baseUrl":"https://x.example"})", "speed", "https://x.example"},
        {"empty mode", R"({"mode":"","baseUrl":"https://x.example"})", "speed", "https://x.example"},
        {"unknown key", R"({"mystery":[1],"baseUrl":"https://x.example"})", "speed", "https://x.example"},
        {"trailing comma", R"({"mode":"quality","baseUrl":"https://x.example",})", "speed", fallback},
        {"duplicate key", R"({"mode":"quality","mode":"quality"})", "speed", fallback},
        {"duplicate day", R"({"mode":"quality","usageByDay":{"1":{},"1":{}}})", "speed", fallback},
        {"negative counter", R"({"mode":"quality","usageByDay":{"1":{"promptTokens":-1}}})", "speed", fallback},
        {"null text", R"({"mode":"quality","lastModel":null})", "speed", fallback},
        {"not UTF-8", "{\"mode\":\"quality\",\"lastModel\":\"\xff\"}", "speed", fallback},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        StateFixture f;
        write(f.state_path(), row.text);
        auto const snapshot = f.load();
        EXPECT_EQ(row.mode, snapshot.mode);
        EXPECT_EQ(row.base_url, snapshot.base_url);
    }
}

TEST(AiTranscriptState, UndecodableFileIsCopiedAsideBeforeASaveAndUnknownKeysGo)
{
    StateFixture f;
    write(f.state_path(), R"({"mode":"quality",})");
    // The save goes through in spite of the unreadable file, after its old bytes have been put
    // aside under a name ending in the clock's seconds, here 1728000100.
    ASSERT_TRUE(save_ai_assistant_preferences(f.file, preferences()));
    auto const aside = f.dir.path() / "ai" / ("assistant-state-v1.json.corrupt-" + std::to_string(Today * Day + 100));
    EXPECT_EQ(R"({"mode":"quality",})", read(aside));

    // This file decodes, so it is rewritten rather than set aside, and the unknown key is lost
    // because the new text holds known fields alone.
    write(f.state_path(), R"({"mystery":1,"mode":"quality"})");
    ASSERT_TRUE(save_ai_assistant_preferences(f.file, preferences()));
    auto const text = read(f.state_path());
    EXPECT_EQ(std::string::npos, text.find("mystery"));
    EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"baseUrl\": \"https://api.example.com\","));
    EXPECT_FALSE(text.ends_with("\n"));
    // The test's own helper created this folder and file with default permissions, so saving has
    // to tighten them; being strict with newly created ones would not be enough.
    EXPECT_EQ(0700U, mode_of(f.dir.path() / "ai"));
    EXPECT_EQ(0600U, mode_of(f.state_path()));
}

TEST(AiTranscriptState, OldNameIsMovedOnce)
{
    StateFixture f;
    // On POSIX a backslash is an ordinary character in a name, so this is one file directly in the
    // data root, not a file inside the `ai` folder.
    auto const old_path = f.dir.path() / "ai\\assistant-state-v1.json";
    write(old_path, R"({"mode":"quality","lastModel":"m1"})");
    auto const first = f.load();
    EXPECT_EQ("quality", first.mode);
    EXPECT_EQ("m1", first.usage.last_model);
    EXPECT_FALSE(fs::exists(old_path));
    EXPECT_TRUE(fs::exists(f.state_path()));
    // The old file is gone by now, so this load proves that the content is read from the new
    // place.
    EXPECT_EQ("m1", f.load().usage.last_model);

    StateFixture broken;
    auto const broken_old = broken.dir.path() / "ai\\assistant-state-v1.json";
    write(broken_old, "{broken");
    // Here a plain load is enough to move the bad file: the caller gets the defaults, and the
    // bytes are kept under the corrupt name rather than at the normal path.
    EXPECT_EQ("speed", broken.load().mode);
    EXPECT_FALSE(fs::exists(broken_old));
    auto const aside =
        broken.dir.path() / "ai" / ("assistant-state-v1.json.corrupt-" + std::to_string(Today * Day + 100));
    EXPECT_EQ("{broken", read(aside));
}

TEST(AiTranscriptState, UsageDaysWindowAndSaturation)
{
    StateFixture f;
    AiUsageTotals one;
    one.request_count = 1;
    one.total_tokens = 10;
    // The two moments are one second apart, 1,727,999,999 and 1,728,000,000, yet fall on different
    // days. So today has 2 requests and the 30 days have 3, with 3 × 10 = 30 tokens overall.
    f.clock.set((Today - 1) * Day + Day - 1); // 23:59:59 UTC the day before
    ASSERT_TRUE(f.file.record_usage(one, "m-a", AiTranscriptOperation::Summary));
    f.clock.set(Today * Day); // 00:00:00 UTC
    ASSERT_TRUE(f.file.record_usage(one, "m-b", AiTranscriptOperation::Correction));
    ASSERT_TRUE(f.file.record_usage(one, "m-b", AiTranscriptOperation::Correction));
    auto const snapshot = f.load();
    EXPECT_EQ(2U, snapshot.usage.today.request_count);
    EXPECT_EQ(3U, snapshot.usage.recent30_days.request_count);
    EXPECT_EQ(30U, snapshot.usage.all_time.total_tokens);
    EXPECT_EQ(std::to_string(Today * Day), snapshot.usage.last_used_at);
    EXPECT_EQ("m-b", snapshot.usage.last_model);
    EXPECT_EQ("AI 纠错", snapshot.usage.last_operation);

    auto const day = [](std::int64_t n, std::uint64_t count) {
        return "\"" + std::to_string(n) + "\":{\"requestCount\":" + std::to_string(count) + "}";
    };
    StateFixture w;
    // The counts are powers of two, so a sum tells which entries went into it. The 30 days reach
    // back to Today - 29, leaving out 4 for the day before that and 8 for the key that is no
    // number. The future day counts, and so does the key with a plus sign, though it is not taken
    // for today. That gives 1 + 2 + 16 + 32 = 51, while the overall total takes all six, 63.
    write(w.state_path(), "{\"usageByDay\":{" + day(Today, 1) + "," + day(Today - 29, 2) + "," + day(Today - 30, 4) +
                              ",\"abc\":{\"requestCount\":8},\"+" + std::to_string(Today) +
                              "\":{\"requestCount\":16},\"" + std::to_string(Today + 3) +
                              "\":{\"requestCount\":32,\"totalTokens\":" + std::to_string(MaxTokens) + "},\"" +
                              std::to_string(Today - 1) + "\":{\"totalTokens\":1}}}");
    auto const window = w.load();
    EXPECT_EQ(1U, window.usage.today.request_count);
    EXPECT_EQ(1U + 2 + 16 + 32, window.usage.recent30_days.request_count);
    EXPECT_EQ(63U, window.usage.all_time.request_count);
    // The future day already holds the largest value and another day adds 1, so the sum has to
    // stop at the top.
    EXPECT_EQ(MaxTokens, window.usage.all_time.total_tokens);

    AiUsageTotals huge;
    huge.total_tokens = 5;
    // Moves to the day whose counter is already full; recording 5 more must leave it there.
    w.clock.set((Today + 3) * Day);
    ASSERT_TRUE(w.file.record_usage(huge, "m", AiTranscriptOperation::Custom));
    EXPECT_EQ(MaxTokens, w.load().usage.today.total_tokens);

    StateFixture early;
    early.clock.set(-5);
    // A clock before 1970 gives day 0 instead of a negative key.
    EXPECT_EQ("0", day_key(early.clock.now()));
}

TEST(AiTranscriptState, PreferencesLimits)
{
    StateFixture f;
    f.keys.key = "sk-1";
    // Saved first to show that saving preferences leaves the layouts alone.
    ASSERT_TRUE(save_ai_workspace_layout(f.file, SaveAiLayoutRequest{"v1", {"a"}, {}}));
    auto request = preferences();
    request.base_url = "  https://api.example.com/v1//  ";
    request.selected_model = std::string(200, 'm');
    request.mode = "QUALITY";
    request.privacy_acknowledged = true;
    // Names and texts are both trimmed, and a pair is dropped if either is then blank. That
    // removes the first two, the two spellings of b fall together, and the long text is cut to
    // 20,000 characters, so two prompts remain.
    request.prompts = {{" ", "x"}, {"blank", " \n"}, {"b", " 提示 "}, {" b", std::string(25'000 * 1, 'x')},
                       {"long", [] {
                            std::string s;
                            for (int i = 0; i < 25'000; ++i)
                            {
                                s += "字";
                            }
                            return s;
                        }()}};
    // Of 120 presets, number 5 has a blank name and is dropped before the limit is applied, so the
    // first 100 of the remaining 119 are kept and position 5 holds p6. Presets sharing an id are
    // both kept.
    for (int i = 0; i < 120; ++i)
    {
        request.custom_presets.push_back(AiPromptPreset{i == 3 ? "same" : "p" + std::to_string(i),
                                                        i == 5 ? " " : "名" + std::to_string(i), " 提示 ", "t"});
    }
    request.custom_presets[4].id = "same";
    auto const saved = save_ai_assistant_preferences(f.file, request);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ("https://api.example.com/v1", saved->base_url);
    EXPECT_EQ(std::string(120, 'm'), saved->selected_model);
    EXPECT_EQ("speed", saved->mode);
    EXPECT_TRUE(saved->privacy_acknowledged);
    EXPECT_TRUE(saved->api_key_saved);
    ASSERT_EQ(2U, saved->prompts.size());
    EXPECT_EQ("提示", saved->prompts.at("b")); // " b" sorts first, so "b" as sent wins
    EXPECT_EQ(20'000U, char_count(saved->prompts.at("long")));
    ASSERT_EQ(100U, saved->custom_presets.size());
    EXPECT_EQ("same", saved->custom_presets[3].id);
    EXPECT_EQ("same", saved->custom_presets[4].id);
    EXPECT_EQ("p6", saved->custom_presets[5].id);
    EXPECT_EQ("提示", saved->custom_presets[0].prompt);
    EXPECT_EQ(1U, saved->layouts.size()); // layouts stay

    // Changed together with the bad address, so a save that stored part of a refused request would
    // show up as quality in the load below.
    request.mode = "quality";
    request.selected_model = "  deepseek-v4-pro ";
    request.base_url = "http://api.example.com";
    auto const refused = save_ai_assistant_preferences(f.file, request);
    ASSERT_FALSE(refused);
    EXPECT_EQ("DeepSeek Base URL 必须使用 HTTPS（本机地址除外）", refused.error().message);
    EXPECT_EQ("speed", f.load().mode);
    request.base_url = "ftp://x";
    EXPECT_EQ("DeepSeek Base URL 格式不正确", save_ai_assistant_preferences(f.file, request).error().message);
    request.base_url = "http://localhost:9";
    auto const local = save_ai_assistant_preferences(f.file, request);
    ASSERT_TRUE(local);
    EXPECT_EQ("quality", local->mode);
    EXPECT_EQ("deepseek-v4-pro", local->selected_model);
    // The key was present in the store during all of these saves, so this would catch it leaking
    // into the state file.
    EXPECT_EQ(std::string::npos, read(f.state_path()).find("sk-1"));
}

TEST(AiTranscriptState, LayoutLimits)
{
    StateFixture f;
    ASSERT_TRUE(save_ai_workspace_layout(f.file, SaveAiLayoutRequest{"other", {"x"}, {"x"}}));
    std::string const id160(160, 'v');
    for (auto const& bad : {std::string("  "), std::string(161, 'v')})
    {
        SCOPED_TRACE(bad.size());
        auto const refused = save_ai_workspace_layout(f.file, SaveAiLayoutRequest{bad, {}, {}});
        ASSERT_FALSE(refused);
        EXPECT_EQ("AI 文稿布局缺少有效视频编号", refused.error().message);
    }
    // The id is 162 characters with its spaces but 160 after trimming, which is the longest
    // accepted, so the length is measured after the trim. Order entries are trimmed and lose
    // repeats, and the layout saved earlier under another id stays.
    auto const saved = save_ai_workspace_layout(f.file, SaveAiLayoutRequest{" " + id160 + " ", {" a ", "a", "b"}, {"a"}});
    ASSERT_TRUE(saved);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), saved->layouts.at(id160).order);
    EXPECT_EQ(std::vector<std::string>{"a"}, saved->layouts.at(id160).hidden);
    EXPECT_EQ(std::vector<std::string>{"x"}, saved->layouts.at("other").order);
}

TEST(AiTranscriptState, KeyCommandAndBrokenLock)
{
    StateFixture f;
    auto const saved = save_deepseek_api_key(f.file, " sk-abc ");
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->api_key_saved);
    // Saving a key goes to the key store alone and does not create a state file.
    EXPECT_FALSE(fs::exists(f.state_path()));
    // A key of blanks counts as no key, although the store returns it.
    f.keys.key = "   ";
    EXPECT_FALSE(f.load().api_key_saved);
    f.keys.key = "sk";
    f.keys.failing = true;
    // A failing store does not fail the load; the snapshot just says no key is saved. Writing a
    // key, by contrast, passes the store's own error on.
    EXPECT_FALSE(f.load().api_key_saved);
    auto const refused = save_deepseek_api_key(f.file, "sk-new");
    ASSERT_FALSE(refused);
    EXPECT_EQ("Movuna 本机安全凭据文件本次启动不可用", refused.error().message);

    f.file.mark_broken();
    // The braces run all three calls before the first check. After the lock is marked broken, each
    // has to refuse with the same sentence, and the file check at the end shows that none of them
    // wrote anything.
    for (auto const& result : {load_ai_assistant_state(f.file), save_ai_assistant_preferences(f.file, preferences()),
                               save_ai_workspace_layout(f.file, SaveAiLayoutRequest{"v", {}, {}})})
    {
        ASSERT_FALSE(result);
        EXPECT_EQ("AI 状态锁已损坏", result.error().message);
    }
    EXPECT_EQ("AI 状态锁已损坏", f.file.record_usage({}, "m", AiTranscriptOperation::Summary).error().message);
    EXPECT_FALSE(fs::exists(f.state_path()));
}

TEST(AiTranscriptState, KeyLivesInTheCredentialStoreBesideTheSpeechKeys)
{
    test_support::TempDir dir;
    credential_store::Locations locations;
    locations.credential_file = dir.path() / "Credentials" / "credentials.json";
    locations.user_data_root = [&dir]() -> Result<fs::path> { return dir.path(); };
    credential_store::CredentialStore const credentials(locations);
    // Another credential goes in first, so the later check can tell that writing the new key kept
    // its neighbour in the shared file.
    ASSERT_TRUE(credentials.set_credential_value(credential_store::CloudCredentialKey::VolcToken, "t"));
    CredentialStoreKeys store(credentials);
    ASSERT_TRUE(store.set_deepseek_api_key("  sk-new  "));
    EXPECT_EQ("sk-new", *store.deepseek_api_key());
    EXPECT_EQ("t", credentials.credential_value(credential_store::CloudCredentialKey::VolcToken));
    EXPECT_EQ(0600U, mode_of(locations.credential_file));
    // Storing a blank key acts as clearing it: the next read succeeds with empty text rather than
    // an error.
    ASSERT_TRUE(store.set_deepseek_api_key(" "));
    EXPECT_EQ("", *store.deepseek_api_key());
}

} // namespace
