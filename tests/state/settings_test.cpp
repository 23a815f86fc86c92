#include "state/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace
{

using state::AppSettings;

// Reads the settings through both routes; the text route through a state-shaped document so that the
// nesting budget counts the state object as the first level, as it does for state.json.
struct BothRoutes
{
    Result<AppSettings> tree;
    Result<AppSettings> text;
};

Result<AppSettings> read_text_in_state(std::string const& settings_text)
{
    std::string const document = "{\"settings\":" + settings_text + "}";
    json::Reader reader(document);
    std::string_view key;
    AppSettings out;
    if (!reader.begin_object("struct AppState") || !reader.next_key(key) || !reader.expect_colon() ||
        !state::decode_app_settings_text(reader, out) || reader.next_key(key) || !reader.finish())
    {
        return json::to_error(reader.error());
    }
    return out;
}

BothRoutes read_both(std::string const& text)
{
    auto tree = json::parse(text);
    return BothRoutes{tree ? state::app_settings_from_json_value(std::move(*tree))
                           : Result<AppSettings>(tree.error()),
                      state::app_settings_from_text(text)};
}

std::string message_of(Result<AppSettings> const& result)
{
    return result ? std::string("(read)") : result.error().message;
}

TEST(AppSettingsTest, KeysInWritingOrder)
{
    std::vector<std::string_view> const expected = {"userDataRootPath",
                                                    "databaseDisplayName",
                                                    "activeRepositoryRootPath",
                                                    "activeRepositoryDatabasePath",
                                                    "activeRepositoryBookmarkData",
                                                    "activeMovunaFileAutoNameEnabled",
                                                    "activeMovunaFileManualName",
                                                    "activeMovunaFileCreationDateText",
                                                    "recentRepositories",
                                                    "downloadDir",
                                                    "toolsDir",
                                                    "downloadCookieBrowser",
                                                    "downloadCookiesFile",
                                                    "stabilityWindowSeconds",
                                                    "maxConcurrentJobs",
                                                    "videoLibraryDir",
                                                    "taskCenterRetention",
                                                    "douyinAntiThrottleEnabled",
                                                    "douyinAntiThrottleMaxConcurrent",
                                                    "douyinAntiThrottleMinStartIntervalSeconds",
                                                    "douyinAntiThrottleFailureWindowSeconds",
                                                    "douyinAntiThrottleFailureThreshold",
                                                    "douyinAntiThrottleCooldownSeconds",
                                                    "douyinHomepageCookieBrowser",
                                                    "bilibiliDownloadMode",
                                                    "bilibiliVideoQuality",
                                                    "bilibiliCookieBrowser",
                                                    "independentWindowVideoPlayback",
                                                    "repeatLinkPromptEnabled",
                                                    "allowAddTypeOnPick",
                                                    "firstLaunchAt",
                                                    "exportPerDownloadVideoTXT",
                                                    "deleteLocalFileWhenRemoveRecord",
                                                    "autoUpdateAllTranscripts",
                                                    "allTranscriptsFilename",
                                                    "autoDownloadFromClipboard",
                                                    "autoTranscribeWatchedFolderVideos",
                                                    "clipboardPollSeconds",
                                                    "clipboardAutoDetectDouyin",
                                                    "clipboardAutoDetectWeChatChannels",
                                                    "weChatSphParserEnabled",
                                                    "weChatSphParserEndpoint",
                                                    "clipboardAutoDetectXiaohongshu",
                                                    "clipboardAutoDetectBilibili",
                                                    "clipboardAutoDetectKuaishou",
                                                    "clipboardAutoDetectYouTube",
                                                    "clipboardAutoDetectOtherVideo",
                                                    "libraryScanDirectories",
                                                    "watchedFolderPaths",
                                                    "autoTranscribeAfterDownload",
                                                    "automaticTranscriptRecognitionMethod",
                                                    "maxConcurrentDownloadTasks",
                                                    // record list and workspace display
                                                    "showLargeCoverPreview",
                                                    "thumbnailQuality",
                                                    "completedListLightweightMode",
                                                    "workspaceContentLayoutMode",
                                                    "completedViewMode",
                                                    "completedIconGridImageSourceMode",
                                                    "completedIconGridImageMode",
                                                    "completedIconGridCoverAspectRatio",
                                                    "completedListImageMode",
                                                    "completedIconGridField1",
                                                    "completedIconGridField2",
                                                    "completedIconGridField3",
                                                    "completedIconGridField4",
                                                    "completedIconGridField5",
                                                    "completedIconGridField6",
                                                    "completedIconGridPrimaryField",
                                                    "completedIconGridMetricFields",
                                                    "completedIconGridTertiaryField",
                                                    "completedIconGridVideoParameterFields",
                                                    "completedIconGridCardSize",
                                                    "completedIconGridSpacing",
                                                    "completedGroupMode",
                                                    "completedSortMode",
                                                    "completedDurationGroupShortUpperBound",
                                                    "completedDurationGroupMediumShortUpperBound",
                                                    "completedDurationGroupMediumUpperBound",
                                                    "completedDurationGroupLongUpperBound",
                                                    "completedMetricGroupLowUpperBound",
                                                    "completedMetricGroupMediumUpperBound",
                                                    "completedMetricGroupHighUpperBound",
                                                    "completedListActiveFieldPresetID",
                                                    "completedListFieldPresets",
                                                    "interfaceScalePreset",
                                                    "transcriptEditorFontScale",
                                                    "videoDurationDisplayStyle",
                                                    "previewFieldOrder",
                                                    "completedColumnTitleOverrides",
                                                    "completedListColumnWidths",
                                                    "mainSidebarCollapsed",
                                                    // export, backup and recognition
                                                    "markdownExportDir",
                                                    "markdownExportFolderPath",
                                                    "markdownExportSubdirRule",
                                                    "markdownExportFileNameTemplate",
                                                    "markdownExportIncludeCoverImage",
                                                    "markdownExportIncludeLocalVideoLink",
                                                    "markdownExportIncludePublishText",
                                                    "markdownExportIncludeTranscriptText",
                                                    "clientAutoBackupFolderPath",
                                                    "clientAutoBackupMaxFiles",
                                                    "clientAutoBackupEveryNewTasks",
                                                    "typeOptions",
                                                    "completedListHideVideoFirstFrame",
                                                    "completedListHidePostCover",
                                                    "completedListHidePublishText",
                                                    "completedListDisableInlineRemarkEditing",
                                                    "completedListDisableInlineTypeEditing",
                                                    "controlServerURL",
                                                    "cloudProvider",
                                                    "cloudRecognitionChoice",
                                                    "managedVolcResourceID",
                                                    "managedVolcEndpoint",
                                                    "managedVolcResourceIDCandidates",
                                                    "managedVolcEndpointCandidates",
                                                    "managedVolcTokenOnlyCompat",
                                                    "managedVolcCompatCachedResourceID",
                                                    "managedVolcCompatCachedEndpoint",
                                                    "volcCloudModel",
                                                    "xfyunCloudModel",
                                                    "aliyunCloudModel",
                                                    "cloudFallbackToLocal",
                                                    "cloudLanguageCode",
                                                    "cloudTimeoutSeconds",
                                                    "transcriptionEngine",
                                                    "selectedModelTier",
                                                    "transcriptionMode",
                                                    "transcriptionStatus",
                                                    "whisperCliPath",
                                                    "whisperModelPath",
                                                    "whisperLanguage",
                                                    "whisperThreads",
                                                    "enableOCR",
                                                    "ocrFrameIntervalSeconds",
                                                    "ocrStatus",
                                                    "ocrLanguage",
                                                    "tesseractCliPath",
                                                    "ocrOutputFormat",
                                                    "ocrSkipExisting"};
    ASSERT_EQ(139U, expected.size());
    auto const keys = state::app_settings_keys();
    EXPECT_EQ(expected, std::vector<std::string_view>(keys.begin(), keys.end()));

    // The written text lists them in that order, every one, with the unknown keys after them.
    AppSettings settings;
    settings.extra_fields["aaa"] = 1;
    auto const tree = json::parse(state::app_settings_to_text(settings, json::Style::Pretty));
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(140U, tree->size());
    std::string const text = state::app_settings_to_text(settings);
    std::size_t last = 0;
    for (auto const key : expected)
    {
        std::size_t const at = text.find("\"" + std::string(key) + "\":");
        ASSERT_NE(std::string::npos, at) << key;
        EXPECT_LT(last, at) << key;
        last = at;
    }
    EXPECT_LT(last, text.find("\"aaa\":1"));
}

TEST(AppSettingsTest, FieldForKey)
{
    EXPECT_EQ(std::optional<std::size_t>(0), state::app_settings_field_for_key("userDataRootPath"));
    EXPECT_EQ(state::app_settings_field_for_key("enableOCR"), state::app_settings_field_for_key("enableOcr"));
    EXPECT_TRUE(state::app_settings_field_for_key("enableOCR").has_value());
    EXPECT_EQ(std::nullopt, state::app_settings_field_for_key("ToolsDir"));
    EXPECT_EQ(std::nullopt, state::app_settings_field_for_key("exportPerDownloadVideoTxt"));
}

TEST(AppSettingsTest, EmptyObjectGivesDefaultsWithTimeOfReading)
{
    auto const before = std::stoull(state::now_text());
    auto const read = read_both("{}");
    auto const after = std::stoull(state::now_text());
    for (auto const* result : {&read.tree, &read.text})
    {
        ASSERT_TRUE(result->has_value()) << result->error().message;
        AppSettings const& settings = **result;
        auto const first_launch = std::stoull(settings.first_launch_at);
        EXPECT_LE(before, first_launch);
        EXPECT_GE(after, first_launch);
        AppSettings expected = AppSettings::defaults();
        expected.first_launch_at = settings.first_launch_at;
        EXPECT_EQ(state::app_settings_to_text(expected), state::app_settings_to_text(settings));
        EXPECT_TRUE(settings.extra_fields.empty());
    }
}

// Refusals: the tree route's text, and the text route's (first in text order, with its position).
TEST(AppSettingsTest, RefusalsOfBothRoutes)
{
    struct Row
    {
        char const* name;
        std::string input;
        std::string tree;
        std::string text;
    };
    std::vector<Row> const rows = {
        {"u8 too large",
         R"({"maxConcurrentJobs":300})",
         "invalid value: integer `300`, expected u8",
         "invalid value: integer `300`, expected u8 at line 1 column 24"},
        {"u8 negative",
         R"({"maxConcurrentJobs":-1})",
         "invalid value: integer `-1`, expected u8",
         "invalid value: integer `-1`, expected u8 at line 1 column 23"},
        {"u8 float",
         R"({"maxConcurrentJobs":2.0})",
         "invalid type: floating point `2.0`, expected u8",
         "invalid type: floating point `2.0`, expected u8 at line 1 column 24"},
        {"u8 minus zero",
         R"({"maxConcurrentJobs":-0})",
         "invalid type: floating point `-0.0`, expected u8",
         "invalid type: floating point `-0.0`, expected u8 at line 1 column 23"},
        {"u8 exponent",
         R"({"maxConcurrentJobs":1e2})",
         "invalid type: floating point `100.0`, expected u8",
         "invalid type: floating point `100.0`, expected u8 at line 1 column 24"},
        {"u8 string",
         R"({"maxConcurrentJobs":"3"})",
         "invalid type: string \"3\", expected u8",
         "invalid type: string \"3\", expected u8 at line 1 column 24"},
        {"u8 list",
         R"({"maxConcurrentJobs":[]})",
         "invalid type: sequence, expected u8",
         "invalid type: sequence, expected u8 at line 1 column 21"},
        {"u16 too large",
         R"({"cloudTimeoutSeconds":70000})",
         "invalid value: integer `70000`, expected u16",
         "invalid value: integer `70000`, expected u16 at line 1 column 28"},
        {"u32 too large",
         R"({"completedDurationGroupLongUpperBound":4294967296})",
         "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
        {"u64 beyond becomes a float",
         R"({"completedMetricGroupHighUpperBound":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u64",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 58"},
        {"f64 boolean",
         R"({"transcriptEditorFontScale":true})",
         "invalid type: boolean `true`, expected f64",
         "invalid type: boolean `true`, expected f64 at line 1 column 33"},
        {"text null",
         R"({"downloadDir":null})",
         "invalid type: null, expected a string",
         "invalid type: null, expected a string at line 1 column 19"},
        {"switch as string",
         R"({"enableOCR":"true"})",
         "invalid type: string \"true\", expected a boolean",
         "invalid type: string \"true\", expected a boolean at line 1 column 19"},
        {"switch as integer",
         R"({"enableOCR":1})",
         "invalid type: integer `1`, expected a boolean",
         "invalid type: integer `1`, expected a boolean at line 1 column 14"},
        {"bookmark number",
         R"({"activeRepositoryBookmarkData":5})",
         "invalid type: integer `5`, expected a string",
         "invalid type: integer `5`, expected a string at line 1 column 33"},
        {"list item not text",
         R"({"typeOptions":["a",1]})",
         "invalid type: integer `1`, expected a string",
         "invalid type: integer `1`, expected a string at line 1 column 21"},
        {"list not a list",
         R"({"watchedFolderPaths":"a"})",
         "invalid type: string \"a\", expected a sequence",
         "invalid type: string \"a\", expected a sequence at line 1 column 25"},
        {"map as list",
         R"({"completedColumnTitleOverrides":[]})",
         "invalid type: sequence, expected a map",
         "invalid type: sequence, expected a map at line 1 column 33"},
        {"recent entry null",
         R"({"recentRepositories":[null]})",
         "invalid type: null, expected struct RecentRepository",
         "invalid type: null, expected struct RecentRepository at line 1 column 27"},
        {"recent entry bad id",
         R"({"recentRepositories":[{"id":"x"}]})",
         "UUID parsing failed: invalid character: found `x` at 1",
         "UUID parsing failed: invalid character: found `x` at 1 at line 1 column 32"},
        {"settings as list",
         R"([])",
         "invalid type: sequence, expected struct AppSettings",
         "invalid type: sequence, expected struct AppSettings at line 1 column 0"},
        {"both spellings of OCR",
         R"({"enableOcr":false,"enableOCR":true})",
         "duplicate field `enableOCR`",
         "duplicate field `enableOCR` at line 1 column 30"},
        // The tree meets keys sorted; the text meets them in its own order.
        {"first refusal differs by route",
         R"({"toolsDir":1,"cloudTimeoutSeconds":-1})",
         "invalid value: integer `-1`, expected u16",
         "invalid type: integer `1`, expected a string at line 1 column 13"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const read = read_both(row.input);
        EXPECT_EQ(row.tree, message_of(read.tree));
        EXPECT_EQ(row.text, message_of(read.text));
    }
}

// What only the text reader refuses or positions: repeats, escapes, literals, numbers, nesting.
TEST(AppSettingsTest, TextReaderRefusals)
{
    struct Row
    {
        char const* name;
        std::string input;
        std::string message;
    };
    std::vector<Row> const rows = {
        {"repeated text key",
         R"({"toolsDir":"","toolsDir":""})",
         "duplicate field `toolsDir` at line 1 column 25"},
        {"repeat spelled with an escape",
         R"({"toolsDir":"a","\u0074oolsDir":"a"})",
         "duplicate field `toolsDir` at line 1 column 31"},
        {"repeated switch",
         R"({"enableOCR":false,"enableOCR":false})",
         "duplicate field `enableOCR` at line 1 column 30"},
        {"repeat without colon",
         R"({"toolsDir":"","toolsDir" })",
         "duplicate field `toolsDir` at line 1 column 27"},
        {"repeated bookmark after null",
         R"({"activeRepositoryBookmarkData":null,"activeRepositoryBookmarkData":"a"})",
         "duplicate field `activeRepositoryBookmarkData` at line 1 column 67"},
        {"repeat then newline",
         "{\"toolsDir\":\"\",\"toolsDir\"\n  :1}",
         "duplicate field `toolsDir` at line 2 column 2"},
        {"capital True", R"({"enableOCR":True})", "expected value at line 1 column 14"},
        {"trUe", R"({"enableOCR":trUe})", "expected ident at line 1 column 16"},
        {"number out of range", R"({"maxConcurrentJobs":1e400})", "number out of range at line 1 column 26"},
        {"malformed number", R"({"whisperThreads":007})", "invalid number at line 1 column 20"},
        {"plus sign", R"({"whisperThreads":+4})", "expected value at line 1 column 19"},
        {"trailing junk after number",
         R"({"clipboardPollSeconds":5x})",
         "expected `,` or `}` at line 1 column 26"},
        {"unknown key without colon", R"({"zeta" 5})", "expected `:` at line 1 column 9"},
        {"trailing comma", R"({"toolsDir":"a",})", "trailing comma at line 1 column 17"},
        {"full-width colon", "{\"toolsDir\"\xEF\xBC\x9A\"a\"}", "expected `:` at line 1 column 12"},
        {"end after key", "{\"toolsDir\"\n", "EOF while parsing an object at line 2 column 0"},
        {"bookmark nul",
         R"({"activeRepositoryBookmarkData":nul)",
         "EOF while parsing a value at line 1 column 35"},
        {"bookmark nulL", R"({"activeRepositoryBookmarkData":nulL})", "expected ident at line 1 column 36"},
        {"null settings", "null", "invalid type: null, expected struct AppSettings at line 1 column 4"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.message, message_of(state::app_settings_from_text(row.input)));
    }
}

// 127 open lists and objects in the whole state text are read; the 128th is refused.
TEST(AppSettingsTest, NestingLimitCountsTheStateObject)
{
    auto const nested = [](int levels)
    {
        // state object + settings object + the key's own list = 3 levels before the inner ones.
        std::string inner(static_cast<std::size_t>(levels - 3), '[');
        inner += std::string(static_cast<std::size_t>(levels - 3), ']');
        return "{\"completedListFieldPresets\":[" + inner + "]}";
    };
    auto const ok = read_text_in_state(nested(127));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    auto const deep = read_text_in_state(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ("recursion limit exceeded at line 1 column 167", deep.error().message);
}

TEST(AppSettingsTest, ValuesReadAsStored)
{
    auto const read = read_both(
        R"({"zeta":{"b":[1,-2,2.5,null],"a":true},"alpha":null,"enableOcr":false,"transcriptEditorFontScale":2,)"
        R"("ocrFrameIntervalSeconds":1,"completedListColumnWidths":{"remark":120,"fileName":300.0},)"
        R"("completedMetricGroupHighUpperBound":18446744073709551615,"activeRepositoryBookmarkData":"",)"
        R"("libraryScanDirectories":["b","a","a",""," c "],"completedListFieldPresets":[3,null,"x",{"b":1,"a":2}],)"
        R"("exportPerDownloadVideoTxt":false,"typeOptions":[],"firstLaunchAt":"7"})");
    for (auto const* result : {&read.tree, &read.text})
    {
        ASSERT_TRUE(result->has_value()) << result->error().message;
        AppSettings const& s = **result;
        EXPECT_FALSE(s.enable_ocr);
        EXPECT_EQ(2.0, s.transcript_editor_font_scale);
        EXPECT_EQ(1.0, s.ocr_frame_interval_seconds);
        EXPECT_EQ(std::numeric_limits<std::uint64_t>::max(), s.completed_metric_group_high_upper_bound);
        EXPECT_EQ(std::optional<std::string>(""), s.active_repository_bookmark_data);
        EXPECT_EQ((std::vector<std::string>{"b", "a", "a", "", " c "}), s.library_scan_directories);
        EXPECT_TRUE(s.type_options.empty());
        EXPECT_TRUE(s.export_per_download_video_txt);
        std::string const text = state::app_settings_to_text(s);
        EXPECT_NE(std::string::npos, text.find(R"("enableOCR":false,)"));
        EXPECT_EQ(std::string::npos, text.find("enableOcr"));
        EXPECT_NE(std::string::npos,
                  text.find(R"("completedListColumnWidths":{"fileName":300.0,"remark":120})"));
        EXPECT_NE(std::string::npos, text.find(R"("completedListFieldPresets":[3,null,"x",{"a":2,"b":1}])"));
        EXPECT_NE(std::string::npos, text.find(R"("activeRepositoryBookmarkData":"",)"));
        // Unknown keys come last, sorted, with their values exactly.
        std::string const tail = R"("ocrSkipExisting":true,"alpha":null,"exportPerDownloadVideoTxt":false,)"
                                 R"("zeta":{"a":true,"b":[1,-2,2.5,null]}})";
        EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
    }
    EXPECT_EQ(state::app_settings_to_text(*read.tree), state::app_settings_to_text(*read.text));
}

// A key the record does not know may repeat; the last value is kept, in both routes.
TEST(AppSettingsTest, RepeatedUnknownKeyKeepsLastValue)
{
    auto const read = read_both(R"({"zeta":1,"ToolsDir":"x","zeta":{"b":2,"a":[null]}})");
    for (auto const* result : {&read.tree, &read.text})
    {
        ASSERT_TRUE(result->has_value()) << result->error().message;
        EXPECT_EQ(R"({"ToolsDir":"x","zeta":{"a":[null],"b":2}})", json::write(json::Value((*result)->extra_fields)));
        EXPECT_EQ("", (*result)->tools_dir);
    }
}

TEST(AppSettingsTest, BookmarkNullIsAbsentAndWrittenAsNull)
{
    auto const read = read_both(R"({"activeRepositoryBookmarkData":null})");
    ASSERT_TRUE(read.text.has_value());
    EXPECT_EQ(std::nullopt, read.text->active_repository_bookmark_data);
    EXPECT_NE(std::string::npos,
              state::app_settings_to_text(*read.text).find(R"("activeRepositoryBookmarkData":null)"));
}

TEST(AppSettingsTest, TreeFormSortsEveryKey)
{
    AppSettings settings;
    settings.extra_fields["zzz"] = 1;
    settings.extra_fields["clipboardDetectedLinkAction"] = "confirm";
    std::string const text = json::write(state::app_settings_to_json_value(settings));
    EXPECT_EQ(0U, text.find(R"({"activeMovunaFileAutoNameEnabled":true,)"));
    EXPECT_LT(text.find("\"clipboardAutoDetectYouTube\""), text.find("\"clipboardDetectedLinkAction\""));
    EXPECT_LT(text.find("\"clipboardDetectedLinkAction\""), text.find("\"clipboardPollSeconds\""));
}

// ---------------------------------------------------------------------------------------------------
// Property: random valid documents read the same through both routes, and write → read is the identity.

class DocumentMaker
{
  public:
    explicit DocumentMaker(std::uint64_t seed) : rng_(seed) {}

    // A settings text with a random subset of the named keys (firstLaunchAt always, so that both routes
    // see the same time), random unknown keys, members in random order, compact or with blanks.
    std::string make()
    {
        std::vector<std::pair<std::string, json::Value>> members;
        json::Value const defaults = state::app_settings_to_json_value(AppSettings::defaults());
        for (auto const key : state::app_settings_keys())
        {
            if (key != "firstLaunchAt" && chance(0.4))
            {
                continue;
            }
            members.emplace_back(std::string(key),
                                 value_like(defaults.at(std::string(key)), std::string(key)));
        }
        for (int i = uniform(0, 4); i > 0; --i)
        {
            std::string key = "x" + text(6);
            if (!state::app_settings_field_for_key(key))
            {
                members.emplace_back(std::move(key), any_value(3));
            }
        }
        std::shuffle(members.begin(), members.end(), rng_);
        std::string const blank = chance(0.5) ? "" : " \n\t";
        std::string out = "{" + blank;
        for (std::size_t i = 0; i < members.size(); ++i)
        {
            if (i > 0)
            {
                out += "," + blank;
            }
            json::append_string(out, members[i].first);
            out += blank + ":" + blank + json::write(members[i].second);
        }
        return out + blank + "}";
    }

  private:
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

    std::string text(int max_length)
    {
        static constexpr std::string_view pieces[] = {
            "a", "Z", "0", " ", "\"", "\\", "\n", "\t", "\x01", "/", "é", "视频", "😀", "\u3000"};
        std::string out;
        for (int i = uniform(0, max_length); i > 0; --i)
        {
            out += pieces[static_cast<std::size_t>(uniform(0, std::size(pieces) - 1))];
        }
        return out;
    }

    json::Value number()
    {
        switch (uniform(0, 2))
        {
        case 0:
            return std::uniform_int_distribution<std::uint64_t>()(rng_);
        case 1:
            return -std::uniform_int_distribution<std::int64_t>(1, std::numeric_limits<std::int64_t>::max())(
                rng_);
        default:
            return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
        }
    }

    json::Value any_value(int depth)
    {
        int const kind = uniform(0, depth > 0 ? 6 : 4);
        switch (kind)
        {
        case 0:
            return nullptr;
        case 1:
            return chance(0.5);
        case 2:
            return number();
        case 3:
        case 4:
            return text(8);
        case 5:
        {
            json::Value out = json::Value::array();
            for (int i = uniform(0, 3); i > 0; --i)
            {
                out.push_back(any_value(depth - 1));
            }
            return out;
        }
        default:
        {
            json::Value out = json::Value::object();
            for (int i = uniform(0, 3); i > 0; --i)
            {
                out[text(4)] = any_value(depth - 1);
            }
            return out;
        }
        }
    }

    json::Value unsigned_below(std::uint64_t max)
    {
        return std::uniform_int_distribution<std::uint64_t>(0, max)(rng_);
    }

    json::Value recent_entry()
    {
        json::Value entry = json::Value::object();
        std::string id = uuid::to_string(uuid::new_v4());
        entry["id"] = chance(0.3) ? "{" + id + "}" : id;
        entry["openedAt"] = text(10);
        for (auto const* key : {"displayName", "rootPath", "databasePath"})
        {
            if (chance(0.7))
            {
                entry[key] = text(10);
            }
        }
        if (chance(0.3))
        {
            entry["extra" + text(3)] = any_value(2);
        }
        return entry;
    }

    // A random value of the kind the default shows for this key.
    json::Value value_like(json::Value const& sample, std::string const& key)
    {
        if (key == "activeRepositoryBookmarkData")
        {
            return chance(0.5) ? json::Value(nullptr) : json::Value(text(8));
        }
        if (key == "recentRepositories")
        {
            json::Value out = json::Value::array();
            for (int i = uniform(0, 3); i > 0; --i)
            {
                out.push_back(recent_entry());
            }
            return out;
        }
        if (key == "completedListFieldPresets")
        {
            json::Value out = json::Value::array();
            for (int i = uniform(0, 4); i > 0; --i)
            {
                out.push_back(any_value(3));
            }
            return out;
        }
        if (sample.is_string())
        {
            return text(12);
        }
        if (sample.is_boolean())
        {
            return chance(0.5);
        }
        if (sample.is_number_float())
        {
            return chance(0.3) ? json::Value(unsigned_below(1000))
                               : json::Value(std::uniform_real_distribution<double>(-1e9, 1e9)(rng_));
        }
        if (sample.is_number_unsigned())
        {
            static std::map<std::string, std::uint64_t> const widths = {
                {"stabilityWindowSeconds", 65535},
                {"douyinAntiThrottleFailureWindowSeconds", 65535},
                {"douyinAntiThrottleCooldownSeconds", 65535},
                {"cloudTimeoutSeconds", 65535},
                {"completedDurationGroupShortUpperBound", 4294967295},
                {"completedDurationGroupMediumShortUpperBound", 4294967295},
                {"completedDurationGroupMediumUpperBound", 4294967295},
                {"completedDurationGroupLongUpperBound", 4294967295},
                {"clientAutoBackupMaxFiles", 4294967295},
                {"clientAutoBackupEveryNewTasks", 4294967295},
                {"completedMetricGroupLowUpperBound", std::numeric_limits<std::uint64_t>::max()},
                {"completedMetricGroupMediumUpperBound", std::numeric_limits<std::uint64_t>::max()},
                {"completedMetricGroupHighUpperBound", std::numeric_limits<std::uint64_t>::max()}};
            auto const it = widths.find(key);
            std::uint64_t const max = it == widths.end() ? 255 : it->second;
            return chance(0.2) ? json::Value(max) : unsigned_below(max);
        }
        if (sample.is_array())
        {
            json::Value out = json::Value::array();
            for (int i = uniform(0, 4); i > 0; --i)
            {
                out.push_back(text(8));
            }
            return out;
        }
        // The two column maps: any values.
        json::Value out = json::Value::object();
        for (int i = uniform(0, 3); i > 0; --i)
        {
            out[text(6)] = any_value(2);
        }
        return out;
    }

    std::mt19937_64 rng_;
};

TEST(AppSettingsTest, RandomDocumentsReadAlikeAndRoundTrip)
{
    DocumentMaker maker(20240611);
    for (int i = 0; i < 300; ++i)
    {
        std::string const document = maker.make();
        SCOPED_TRACE(document);
        auto const read = read_both(document);
        ASSERT_TRUE(read.text.has_value()) << read.text.error().message;
        ASSERT_TRUE(read.tree.has_value()) << read.tree.error().message;
        std::string const compact = state::app_settings_to_text(*read.text);
        EXPECT_TRUE(*read.text == *read.tree);
        EXPECT_EQ(compact, state::app_settings_to_text(*read.tree));

        for (auto const style : {json::Style::Compact, json::Style::Pretty})
        {
            auto const again = state::app_settings_from_text(state::app_settings_to_text(*read.text, style));
            ASSERT_TRUE(again.has_value()) << again.error().message;
            EXPECT_EQ(compact, state::app_settings_to_text(*again));
        }
        auto const through_tree =
            state::app_settings_from_json_value(state::app_settings_to_json_value(*read.text));
        ASSERT_TRUE(through_tree.has_value()) << through_tree.error().message;
        EXPECT_EQ(compact, state::app_settings_to_text(*through_tree));
    }
}

} // namespace
