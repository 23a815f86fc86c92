#include "repository/export.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "repository/fs_utils.hpp"
#include "state/library_database.hpp"
#include "support/fixed_clock.hpp"
#include "support/process_pages.hpp"
#include "support/rich_records.hpp"
#include "support/temp_dir.hpp"

namespace
{

struct ExportRow
{
    std::string name;
    std::string input;
    std::string expected;
};

TEST(Export, MasksCredentialsInText)
{
    std::vector<ExportRow> const rows = {
        {"authorization header keeps only the marker",
         "Authorization: Bearer abc.def\nnext line",
         "Authorization: [REDACTED]\nnext line"},
        {"authorization in lower case",
         "authorization: Basic dXNlcg==\r\nx",
         "authorization: [REDACTED]\r\nx"},
        {"cookie header line", "Cookie: a=1; b=2; c=3\nnext", "Cookie: [REDACTED]\nnext"},
        {"cookie pair stops at the semicolon", "cookie=abc; other=1", "cookie=[REDACTED]; other=1"},
        {"upper-case marker kept", "TOKEN=abc def", "TOKEN=[REDACTED] def"},
        {"blanks after the marker stay", "password:   hunter2 x", "password:   [REDACTED] x"},
        {"marker at the end", "token=", "token=[REDACTED]"},
        {"marker before a line feed", "token=\nnext", "token=[REDACTED]\nnext"},
        {"empty value before an ampersand", "token=&x=1", "token=[REDACTED]&x=1"},
        {"marker inside a word", "mytoken=abc", "mytoken=[REDACTED]"},
        {"unicode blank ends the value", "token=abc\u3000下一个", "token=[REDACTED]\u3000下一个"},
        {"comma ends the value", "secret=s1,other", "secret=[REDACTED],other"},
        {"bearer alone", "use bearer xyz now", "use bearer [REDACTED] now"},
        {"x-api-key header", "X-Api-Key: k-1 rest", "X-Api-Key: [REDACTED] rest"},
        {"every occurrence", "token=a token=b", "token=[REDACTED] token=[REDACTED]"},
        {"nothing to mask", "普通的一行文字", "普通的一行文字"},
        {"empty", "", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, repository::export_::sanitize_export_text(row.input));
    }
}

TEST(Export, MasksCredentialMembersOfJsonText)
{
    std::vector<ExportRow> const rows = {
        {"string member",
         "响应：{\"access_token\":\"abc123\",\"expires_in\":3600}",
         "响应：{\"access_token\":\"[REDACTED]\",\"expires_in\":3600}"},
        {"key in camel case and blanks around the colon",
         "{\"accessToken\" : \"abc\", \"X-Api-Key\": \"k1\"}",
         "{\"accessToken\" : \"[REDACTED]\", \"X-Api-Key\": \"[REDACTED]\"}"},
        {"cookie member with pairs", "{\"Cookie\": \"sid=1; uid=2\"}", "{\"Cookie\": \"[REDACTED]\"}"},
        {"escaped quote inside the value",
         "{\"secret\":\"a\\\"b\",\"n\":1}",
         "{\"secret\":\"[REDACTED]\",\"n\":1}"},
        {"JSON inside a JSON string",
         "{\"body\":\"{\\\"apiKey\\\":\\\"sk-1\\\"}\"}",
         "{\"body\":\"{\\\"apiKey\\\":\\\"[REDACTED]\\\"}\"}"},
        {"value that is not a string", "{\"password\": 123456}", "{\"password\": [REDACTED]}"},
        {"authorization member whole",
         "{\"Authorization\":\"Bearer t1\"}",
         "{\"Authorization\":\"[REDACTED]\"}"},
        {"empty value", "{\"token\":\"\"}", "{\"token\":\"[REDACTED]\"}"},
        {"other keys stay",
         "{\"tokens\": 5, \"message\": \"bad token\", \"n\": 1}",
         "{\"tokens\": 5, \"message\": \"bad token\", \"n\": 1}"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, repository::export_::sanitize_export_text(row.input));
    }
}

TEST(Export, RewritesSecretQueryParametersOfLinks)
{
    std::vector<ExportRow> const rows = {
        {"sign replaced in encoded form",
         "见 https://a.com/p?id=5&Sign=abc 结束",
         "见 https://a.com/p?id=5&Sign=%5BREDACTED%5D 结束"},
        {"access_token replaced in plain form by the marker stage",
         "https://a.com/p?access_token=abc&page=2",
         "https://a.com/p?access_token=[REDACTED]&page=2"},
        {"percent-encoded blank becomes plus", "https://a.com/p?q=a%20b", "https://a.com/p?q=a+b"},
        {"same link twice",
         "https://a.com/?sign=1 and https://a.com/?sign=1",
         "https://a.com/?sign=%5BREDACTED%5D and https://a.com/?sign=%5BREDACTED%5D"},
        {"prefix link does not spoil the longer one",
         "https://example.com and https://example.com?sign=abc",
         "https://example.com/ and https://example.com/?sign=%5BREDACTED%5D"},
        {"normalised without secrets", "https://A.COM:443?#frag", "https://a.com/#frag"},
        {"names of secrets (markers of the second stage leave plain brackets)",
         "https://a.com/?X-Api-Key=1&passwordHash=2&x_signature=3&SessionCookie=4&apisecret=5",
         "https://a.com/"
         "?X-Api-Key=[REDACTED]&passwordHash=%5BREDACTED%5D&x_signature=[REDACTED]&SessionCookie=[REDACTED]&"
         "apisecret=[REDACTED]"},
        {"signed is not sign", "https://a.com/?signed=1&sign_in=2", "https://a.com/?signed=1&sign_in=2"},
        {"query without pairs dropped", "https://a.com/x?&&", "https://a.com/x"},
        {"unparsable link left to the marker stage",
         "https://a.com:99999/?token=1&sign=2",
         "https://a.com:99999/?token=[REDACTED]&sign=2"},
        {"fragment kept", "https://a.com/?sign=1#sec", "https://a.com/?sign=%5BREDACTED%5D#sec"},
        {"no link only markers", "token=abc no links", "token=[REDACTED] no links"},
        {"http link before an https link is rewritten too",
         "http://a.com/?sign=1 https://b.com/?sign=2",
         "http://a.com/?sign=%5BREDACTED%5D https://b.com/?sign=%5BREDACTED%5D"},
        {"password of the user information",
         "代理 http://bob:hunter2@proxy.example:8080/ 拒绝连接",
         "代理 http://bob:%5BREDACTED%5D@proxy.example:8080/ 拒绝连接"},
        {"user name alone stays", "https://bob@a.com/x", "https://bob@a.com/x"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, repository::export_::sanitize_export_text(row.input));
    }
}

} // namespace

namespace
{

[[nodiscard]] json::Value parsed(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

} // namespace

TEST(ExportPrepare, LocalLocatorTable)
{
    namespace ex = repository::export_;
    std::filesystem::path const root = "/lib/旅行";
    std::vector<ExportRow> const rows = {
        {"inside the root", "/lib/旅行/视频下载与文稿/a.mp4", "视频下载与文稿/a.mp4"},
        {"outside the root unchanged", "/lib/旅行2/a.mp4", "/lib/旅行2/a.mp4"},
        {"relative trimmed with forward slashes", "  封面图\\a.jpg ", "封面图/a.jpg"},
        {"drive letter path is not absolute here", "C:\\v\\a.mp4", "C:/v/a.mp4"},
        {"web link untouched", " https://x.com/a ", " https://x.com/a "},
        {"file link untouched", "file:///lib/旅行/a.mp4", "file:///lib/旅行/a.mp4"},
        {"data link untouched", "data:image/png;base64,AA", "data:image/png;base64,AA"},
        {"blank untouched", "   ", "   "},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, ex::package_local_locator(root, row.input));
    }
}

TEST(ExportPrepare, DocumentContentKeys)
{
    for (std::string_view key : {"__ocrSubtitleText",
                                 "__transcriptRichHTML",
                                 "__ocrTranscriptRichHTML",
                                 "__aiTranscriptApplyBackup",
                                 "__creativeTranscriptMarkdown",
                                 "__creativeTranscriptMarkdown.",
                                 "__creativeTranscriptMarkdown.2",
                                 "__transcriptFormatBackup.creative.1",
                                 "__aiTranscriptApplyBackup.x"})
    {
        EXPECT_TRUE(repository::export_::is_known_document_content_field(key)) << key;
    }
    for (std::string_view key : {"__creativeTranscriptMarkdown2", "__transcriptTextPath", "__transcriptrichhtml"})
    {
        EXPECT_FALSE(repository::export_::is_known_document_content_field(key)) << key;
    }
}

TEST(ExportPrepare, ScrubsKeepShapeAndEmptySecrets)
{
    auto value = parsed(R"({"downloadCookieBrowser": "chrome", "tokenCount": 42, "signatureImages": [1],
        "message": 5, "detail": "see https://x.com/a?token=abc", "nested": {"runtimeLogs": [{"a": 1}],
        "api_key": {"x": 1}, "flag": true, "accessKeyOn": true}, "logs": "x"})");
    repository::export_::scrub_export_sensitive_json_value(value);
    auto const expected = parsed(R"({"downloadCookieBrowser": "", "tokenCount": 0, "signatureImages": [],
        "message": 5, "detail": "see https://x.com/a?token=[REDACTED]", "nested": {"runtimeLogs": [],
        "api_key": {}, "flag": true, "accessKeyOn": false}, "logs": ""})");
    EXPECT_EQ(expected, value);
}

TEST(ExportWorkingText, WritesASortedScrubbedWorkingPackage)
{
    namespace ex = repository::export_;
    test_support::FixedClock const clock{1'700'000'000};
    auto s = state::AppState::defaults(clock);
    EXPECT_EQ(std::string(ex::NoOpenLibraryText), ex::library_database_text(s).error().message);

    s.active_library = state::ActiveLibrary{"旅行", "/lib/旅行", "/lib/旅行/a.mvlb", "已打开", false};
    s.settings.database_display_name = " ";
    s.settings.download_dir = "/home/u/下载";
    s.settings.download_cookie_browser = "chrome";
    s.settings.extra_fields["zzUnknown"] = 1u;
    s.library_format_version = 0;
    s.library_package_extra_fields = {{"pkgKey", "v"}};
    s.recent_repositories.push_back(state::RecentRepository::defaults(clock));
    state::VideoItem video;
    video.id = uuid::new_v4();
    video.downloaded_video_path = "/lib/旅行/视频下载与文稿/a.mp4";
    video.transcript_text = "正文";
    video.custom_field_values["__transcriptRichHTML"] = "<p>正文</p>";
    s.videos.push_back(video);
    auto task = state::new_download_task(clock);
    task.message = "失败 https://x.com/v?token=abc";
    s.download_task_history.push_back(task);
    state::push_runtime_log(s.runtime_logs, "下载", "info", nullptr, "t", "m", std::nullopt, clock);
    auto const before = s;

    ex::WorkingTextOptions options;
    options.clock = &clock;
    auto const text = ex::library_database_text(s, options);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(before, s) << "the writer does not change the state";
    auto const file = parsed(*text);
    EXPECT_EQ(1u, file["formatVersion"]);
    EXPECT_EQ("旅行", file["databaseName"]) << "blank settings name: the library's display name";
    EXPECT_EQ("workingLibrary", file["packagePurpose"]);
    EXPECT_EQ("1700000000", file["exportedAt"]);
    EXPECT_EQ("v", file["pkgKey"]);
    EXPECT_EQ(json::Value::object(), file["coverAssetsByTaskID"]);
    EXPECT_EQ(true, file["embeddedContent"]["taskCenterHistory"]);
    auto const& doc = file["state"];
    EXPECT_EQ(json::Value::array(), doc["runtimeLogs"]);
    EXPECT_EQ(json::Value::array(), doc["recentRepositories"]);
    EXPECT_EQ("", doc["repositoryMetadata"]["rootPath"]);
    EXPECT_EQ("旅行", doc["repositoryMetadata"]["displayName"]);
    EXPECT_EQ("", doc["settings"]["downloadDir"]);
    EXPECT_EQ("", doc["settings"]["downloadCookieBrowser"]);
    EXPECT_EQ(1u, doc["settings"]["zzUnknown"]);
    EXPECT_EQ("视频下载与文稿/a.mp4", doc["videos"][0]["downloadedVideoPath"]);
    EXPECT_EQ("失败 https://x.com/v?token=[REDACTED]", doc["downloadTaskHistory"][0]["message"]);
    // Without a sidecar written by this save the document bodies stay in the file.
    EXPECT_EQ("正文", doc["videos"][0]["transcriptText"]);
    EXPECT_EQ("<p>正文</p>", doc["videos"][0]["customFieldValues"]["__transcriptRichHTML"]);
    // Every object is key-sorted: the package keys come in byte order.
    EXPECT_LT(text->find("\"appVersion\""), text->find("\"coverAssetsByTaskID\""));
    EXPECT_EQ(std::string::npos, text->find("\n", text->size() - 1)) << "no final newline";

    options.drop_document_bodies = true;
    options.rich_html_supported = [](state::TextMap const& map, json::Object const&)
    { return !map.contains("__transcriptStorageSchema"); };
    auto const stripped = parsed(*ex::library_database_text(s, options));
    EXPECT_EQ(nullptr, stripped["state"]["videos"][0]["transcriptText"]);
    EXPECT_FALSE(stripped["state"]["videos"][0]["customFieldValues"].contains("__transcriptRichHTML"));

    s.library_format_version = 2;
    s.library_package_extra_fields = {{"__v21CandidateReadOnly", "true"}};
    EXPECT_TRUE(ex::library_database_text(s, options)) << "the text \"true\" does not block";
    s.library_package_extra_fields = {{"__v21CandidateReadOnly", true}};
    EXPECT_EQ(std::string(ex::V21CandidateSaveRefusedText), ex::library_database_text(s, options).error().message);
}

// The working writer streams the package; its bytes must be those of the scrubbed tree.
TEST(ExportWorkingText, StreamedPackageMatchesTheScrubbedTree)
{
    test_support::FixedClock const clock;
    auto const s = test_support::rich_app_state(clock);
    state::MacDatabasePackage package;
    package.state = state::LibraryDatabase::from(s, clock);
    package.extra_fields = s.library_package_extra_fields;
    package.database_name = "旅行";
    package.exported_at = "1700000000";
    package.package_purpose = "workingLibrary";
    package.cover_assets_by_task_id["t"] = state::DatabaseCoverAsset{};

    json::Value tree = json::to_tree(package);
    repository::export_::scrub_export_sensitive_json_value(tree);
    auto const streamed = repository::export_::sanitized_export_package_text(package);
    ASSERT_TRUE(streamed) << streamed.error().message;
    EXPECT_EQ(json::write(tree, json::Style::Pretty), *streamed);
}

// Trash entries hold whole records as trees, so the streamed writer meets the same keys thousands of
// times, and the user's own keys without bound: every record's members must come out as the tree scrub
// leaves them, however often a key was met before, in whatever spelling, and past any number of keys.
TEST(ExportWorkingText, StreamedTreesMatchTheScrubbedTreeForKeysMetAgainAndPastManyKeys)
{
    test_support::FixedClock const clock;
    state::MacDatabasePackage package;
    package.database_name = "旅行";
    package.exported_at = "1700000000";
    package.package_purpose = "workingLibrary";
    // Each key as a secret, text, log or plain member, in the spellings the scrub treats alike.
    std::vector<std::string> const keys = {"token",
                                           "Token",
                                           "API_KEY",
                                           "apiKey",
                                           "message",
                                           "Message",
                                           "detail",
                                           "url",
                                           "logs",
                                           "runtimeLogs",
                                           "flag",
                                           "messages",
                                           "tokens",
                                           "detailed",
                                           "copy_text"};
    json::Value stored = json::Value::object();
    for (auto const& key : keys)
    {
        stored[key] = "https://x.com/a?token=abc";
    }
    stored["nested"] = stored; // the same keys one level down
    // Plain keys past any bound a writer may keep, then secrets, texts and logs again after them.
    json::Value many = json::Value::object();
    for (int i = 0; i < 6000; ++i)
    {
        many["key" + std::to_string(i)] = i;
    }
    for (auto const& key : keys)
    {
        many["z" + key] = "https://x.com/a?token=abc";
        many["zz"][key] = "https://x.com/a?token=abc";
    }
    for (int round = 0; round < 3; ++round)
    {
        auto task = state::new_download_task(clock);
        task.extra_fields["__deletedVideoItem"] = stored;
        task.extra_fields["nested_" + std::to_string(round)] = round == 1 ? many : stored;
        package.state.deleted_task_history.push_back(std::move(task));
    }

    json::Value tree = json::to_tree(package);
    repository::export_::scrub_export_sensitive_json_value(tree);
    auto const streamed = repository::export_::sanitized_export_package_text(package);
    ASSERT_TRUE(streamed) << streamed.error().message;
    EXPECT_EQ(json::write(tree, json::Style::Pretty), *streamed);
    // And once more, with every rule of the first write already met on this thread.
    EXPECT_EQ(*streamed, *repository::export_::sanitized_export_package_text(package));
}

namespace
{

namespace ex = repository::export_;

// The layout test of the tests below: a plain function, as kept texts need.
bool layout_understood(state::TextMap const& map, json::Object const&)
{
    return !map.contains("__transcriptStorageSchema");
}

// Options of a save that has just written the document sidecars, at a fixed time.
ex::WorkingTextOptions dropping_bodies(state::Clock const& clock)
{
    ex::WorkingTextOptions options;
    options.clock = &clock;
    options.drop_document_bodies = true;
    options.rich_html_supported = layout_understood;
    return options;
}

// The text through the kept route, which must be the whole-state route's byte for byte and leave the
// state as it was.
void expect_whole_state_text(state::AppState& s, ex::WorkingTextOptions options, ex::RecordTexts& kept)
{
    auto const before = s;
    options.record_texts = nullptr;
    auto const fresh = ex::library_database_text(s, options);
    ASSERT_TRUE(fresh) << fresh.error().message;
    options.record_texts = &kept;
    auto const text = ex::library_database_text_in_place(s, options);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_TRUE(*fresh == *text);
    EXPECT_TRUE(before == s) << "the state ends as it began";
}

// The kept route must give what the whole-state route gives after every change, write afresh only the
// records that changed, and leave the state as it was.
TEST(ExportWorkingText, KeptRecordTextsGiveTheWholeStateText)
{
    test_support::FixedClock const clock;
    auto s = test_support::rich_app_state(clock);
    ASSERT_GE(s.videos.size(), 2u);
    ASSERT_FALSE(s.download_task_history.empty());
    ASSERT_FALSE(s.deleted_task_history.empty());
    ex::RecordTexts kept;
    auto options = dropping_bodies(clock);

    struct Change
    {
        char const* what;
        std::function<void(state::AppState&, ex::WorkingTextOptions&)> apply;
        std::size_t written; // records and tasks written afresh; All: every one
        bool same_text;      // the whole text is the last one again
    };
    constexpr std::size_t All = ~std::size_t{0};
    std::vector<Change> const changes = {
        {"first text", [](auto&, auto&) {}, All, false},
        {"nothing changed", [](auto&, auto&) {}, 0, true},
        {"one title", [](state::AppState& st, auto&) { st.videos[1].title = "改过的标题"; }, 1, false},
        {"a dropped body only", [](state::AppState& st, auto&) { st.videos[0].transcript_text = "新的正文"; }, 1, true},
        {"a kept body",
         [](state::AppState& st, auto&)
         {
             st.videos[0].custom_field_values["__transcriptStorageSchema"] = "未来的格式";
             st.videos[0].transcript_text = "留在文件里的正文";
         },
         1,
         false},
        {"task message with a secret",
         [](state::AppState& st, auto&) { st.download_task_history[0].message = "失败 https://x.com/?token=zz"; },
         1,
         false},
        {"task progress",
         [](state::AppState& st, auto&)
         {
             st.download_task_history[0].progress = 0.5;
             st.download_task_history[0].downloaded_bytes = 1024;
         },
         1,
         false},
        {"an unknown member", [](state::AppState& st, auto&) { st.videos[1].extra_fields["zz"] = 2.5; }, 1, false},
        {"task moved to the trash",
         [](state::AppState& st, auto&)
         {
             st.deleted_task_history.push_back(st.download_task_history.front());
             st.download_task_history.erase(st.download_task_history.begin());
         },
         0,
         false},
        {"record deleted", [](state::AppState& st, auto&) { st.videos.erase(st.videos.begin()); }, 0, false},
        {"record added and order changed",
         [](state::AppState& st, auto&)
         {
             state::VideoItem added;
             added.id = uuid::new_v4();
             added.downloaded_video_path = "/lib/旅行/视频下载与文稿/新.mp4";
             st.videos.insert(st.videos.begin(), added);
             std::reverse(st.videos.begin() + 1, st.videos.end());
         },
         1,
         false},
        {"settings only", [](state::AppState& st, auto&) { st.settings.database_display_name = "新名字"; }, 0, false},
        {"library moved", [](state::AppState& st, auto&) { st.active_library->root_path = "/other/旅行"; }, All, false},
        {"bodies kept this time", [](auto&, ex::WorkingTextOptions& o) { o.drop_document_bodies = false; }, All, false},
    };
    std::optional<std::string> last_digest;
    for (auto const& change : changes)
    {
        SCOPED_TRACE(change.what);
        change.apply(s, options);
        expect_whole_state_text(s, options, kept);
        ASSERT_FALSE(HasFatalFailure());
        std::size_t const all = s.videos.size() + s.download_task_history.size() + s.deleted_task_history.size();
        EXPECT_EQ(change.written == All ? all : change.written, kept.last_rendered());
        auto const digest = kept.last_digest();
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(change.same_text, digest == last_digest) << "equal digests exactly for equal texts";
        last_digest = digest;
    }
}

// A layout test that also reads the keys a record does not know.
bool layout_understood_in_either(state::TextMap const& map, json::Object const& extra)
{
    return !map.contains("__transcriptStorageSchema") && !extra.contains("__transcriptStorageSchema");
}

// A record's keys it does not know are written from the record itself unless preparing it may change
// them: each kind of unknown member, on a record and on a trash entry, with bodies dropped and kept,
// must give the whole-state route's text.
TEST(ExportWorkingText, UnknownKeysWrittenInPlaceGiveTheWholeStateText)
{
    test_support::FixedClock const clock;
    json::Value const stored_record = {{"id", uuid::to_string(uuid::new_v4())},
                                       {"downloadedVideoPath", "/lib/旅行/视频下载与文稿/a.mp4"},
                                       {"customFieldValues", {{"__transcriptTextPath", "/lib/旅行/a.txt"}}},
                                       {"detail", "see https://x.com/a?token=abc"},
                                       {"apiKey", "secret"}};
    struct Row
    {
        char const* what;
        std::function<void(json::Object&, std::optional<std::string>& transcript)> put;
    };
    std::vector<Row> const rows = {
        {"a whole record as a tree",
         [&](json::Object& extra, auto&) { extra["__deletedVideoItem"] = stored_record; }},
        {"a stored path",
         [](json::Object& extra, auto&)
         { extra["__transcriptTextPath"] = "/lib/旅行/视频下载与文稿/a.txt"; }},
        {"a stored path that is no text",
         [](json::Object& extra, auto&) { extra["__ocrSubtitleTextPath"] = 5; }},
        {"a document body", [](json::Object& extra, auto&) { extra["__ocrSubtitleText"] = "识别的正文"; }},
        {"a layout only the unknown keys tell",
         [](json::Object& extra, std::optional<std::string>& transcript)
         {
             extra["__transcriptStorageSchema"] = "未来的格式";
             transcript = "留在文件里的正文";
         }},
        {"a named key's name and a secret",
         [](json::Object& extra, auto&)
         {
             extra["message"] = "x?token=1";
             extra["title"] = "重名";
             extra["password"] = "p";
         }},
    };
    for (auto const& row : rows)
    {
        for (bool const drop : {true, false})
        {
            SCOPED_TRACE(std::string(row.what) + (drop ? ", bodies dropped" : ", bodies kept"));
            auto s = test_support::rich_app_state(clock);
            ASSERT_FALSE(s.deleted_task_history.empty());
            row.put(s.videos[0].extra_fields, s.videos[0].transcript_text);
            row.put(s.deleted_task_history[0].extra_fields, s.deleted_task_history[0].transcript_text);
            auto options = dropping_bodies(clock);
            options.drop_document_bodies = drop;
            options.rich_html_supported = layout_understood_in_either;
            ex::RecordTexts kept;
            expect_whole_state_text(s, options, kept);
        }
    }
}

// Random changes of the kinds a library sees, each text compared byte for byte with the whole-state
// route: the fingerprints must notice every change, whatever field it touches.
TEST(ExportWorkingText, KeptRecordTextsFollowRandomChanges)
{
    test_support::FixedClock const clock;
    auto s = test_support::rich_app_state(clock);
    std::mt19937 random(7);
    auto const pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
    // A few records per thread, so that adds and deletes keep moving the ends of the threads' runs.
    ex::RecordTexts kept(3);
    auto options = dropping_bodies(clock);
    auto const template_video = s.videos.front();
    auto const template_task = s.download_task_history.front();
    expect_whole_state_text(s, options, kept);
    for (int step = 0; step < 120; ++step)
    {
        std::string what;
        auto const n = std::to_string(random());
        switch (s.videos.empty() ? 0 : pick(8))
        {
        case 0:
        {
            auto added = template_video;
            added.id = uuid::new_v4();
            added.title = "新记录 " + n;
            s.videos.insert(s.videos.begin() + static_cast<std::ptrdiff_t>(pick(s.videos.size() + 1)), added);
            auto task = template_task;
            task.id = uuid::new_v4();
            s.download_task_history.push_back(task);
            what = "add";
            break;
        }
        case 1:
            s.videos[pick(s.videos.size())].remark = "备注 " + n;
            what = "edit";
            break;
        case 2:
            s.videos.erase(s.videos.begin() + static_cast<std::ptrdiff_t>(pick(s.videos.size())));
            what = "delete";
            break;
        case 3:
            s.videos[pick(s.videos.size())].transcript_text = "文稿 " + n;
            what = "transcript";
            break;
        case 4:
            s.videos[pick(s.videos.size())].custom_field_values["__transcriptRichHTML"] = "<p>" + n + "</p>";
            what = "rich text";
            break;
        case 5:
            s.videos[pick(s.videos.size())].downloaded_video_path = "/lib/旅行/视频下载与文稿/" + n + ".mp4";
            what = "relink";
            break;
        default:
        {
            if (s.download_task_history.empty())
            {
                continue;
            }
            auto& task = s.download_task_history[pick(s.download_task_history.size())];
            task.progress = static_cast<double>(pick(100)) / 100.0;
            task.message = "下载中 " + n;
            task.state_raw = "downloading";
            what = "task progress";
            break;
        }
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        expect_whole_state_text(s, options, kept);
        ASSERT_FALSE(HasFatalFailure() || HasNonfatalFailure());
        EXPECT_LE(kept.last_rendered(), 2u) << "only the changed records are written";
    }
}

// Records looked up by several threads (a few records per thread here, as a large library has many):
// changes at the ends of every thread's run and records sharing an id (within a list and across the
// live and deleted tasks) must give the whole-state text, and only the changed records are written.
TEST(ExportWorkingText, KeptRecordTextsLookedUpByThreads)
{
    test_support::FixedClock const clock;
    auto s = test_support::rich_app_state(clock);
    auto const template_video = s.videos.front();
    auto const template_task = s.download_task_history.front();
    s.videos.clear();
    s.download_task_history.clear();
    s.deleted_task_history.clear();
    // 63 records at 20 a thread: three runs, which end inside the videos and inside the live tasks.
    for (int i = 0; i < 30; ++i)
    {
        auto video = template_video;
        video.id = uuid::new_v4();
        video.title = "记录 " + std::to_string(i);
        s.videos.push_back(std::move(video));
    }
    for (int i = 0; i < 33; ++i)
    {
        auto task = template_task;
        task.id = uuid::new_v4();
        task.message = "任务 " + std::to_string(i);
        (i < 25 ? s.download_task_history : s.deleted_task_history).push_back(std::move(task));
    }
    // Records that share an id with another but differ: both are written afresh in every text.
    s.videos[29].id = s.videos[3].id;
    s.deleted_task_history[5].id = s.download_task_history[2].id;
    constexpr std::size_t SharedIds = 4;
    ex::RecordTexts kept(20);
    auto options = dropping_bodies(clock);

    struct Change
    {
        char const* what;
        std::function<void(state::AppState&)> apply;
        std::size_t written; // besides the records that share an id while they differ
        bool shared_differ;
    };
    state::VideoItem removed;
    std::vector<Change> const changes = {
        {"first text", [](auto&) {}, 63 - SharedIds, true},
        {"nothing changed", [](auto&) {}, 0, true},
        {"the ends of every run",
         [](state::AppState& st)
         {
             for (std::size_t i : {0, 20, 21, 28})
             {
                 st.videos[i].remark = "改过";
             }
             for (std::size_t i : {0, 11, 12, 24})
             {
                 st.download_task_history[i].message = "改过";
             }
             st.deleted_task_history.front().progress = 0.25;
             st.deleted_task_history.back().progress = 0.75;
         },
         10,
         true},
        {"records sharing an id made equal",
         [](state::AppState& st)
         {
             st.videos[3].remark = "相同";
             st.videos[29] = st.videos[3];
             st.download_task_history[2].message = "相同";
             st.deleted_task_history[5] = st.download_task_history[2];
         },
         2,
         false},
        {"a task moved to the trash",
         [](state::AppState& st)
         {
             st.deleted_task_history.push_back(st.download_task_history[13]);
             st.download_task_history.erase(st.download_task_history.begin() + 13);
         },
         0,
         false},
        {"a record deleted",
         [&removed](state::AppState& st)
         {
             removed = st.videos[7];
             st.videos.erase(st.videos.begin() + 7);
         },
         0,
         false},
        // The deleted record's text was let go with it.
        {"the same record back", [&removed](state::AppState& st) { st.videos.push_back(removed); }, 1, false},
    };
    for (auto const& change : changes)
    {
        SCOPED_TRACE(change.what);
        change.apply(s);
        expect_whole_state_text(s, options, kept);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(change.written + (change.shared_differ ? SharedIds : 0), kept.last_rendered());
    }
}

// A layout test that is not a plain function may answer differently another time: every record is
// written, and no digest claims an unchanged text.
TEST(ExportWorkingText, NoKeptTextsForALayoutTestWithState)
{
    test_support::FixedClock const clock;
    auto s = test_support::rich_app_state(clock);
    ex::RecordTexts kept;
    ex::WorkingTextOptions options;
    options.clock = &clock;
    options.drop_document_bodies = true;
    options.record_texts = &kept;
    options.rich_html_supported = layout_understood;
    ASSERT_TRUE(ex::library_database_text_in_place(s, options));
    ASSERT_TRUE(kept.last_digest().has_value());

    bool understood = true;
    options.rich_html_supported = [&understood](state::TextMap const&, json::Object const&) { return understood; };
    auto const dropped = ex::library_database_text_in_place(s, options);
    understood = false;
    auto const kept_bodies = ex::library_database_text_in_place(s, options);
    ASSERT_TRUE(dropped && kept_bodies);
    EXPECT_FALSE(*dropped == *kept_bodies);
    options.record_texts = nullptr;
    EXPECT_TRUE(*ex::library_database_text(s, options) == *kept_bodies);
    EXPECT_FALSE(kept.last_digest().has_value());
}

} // namespace

namespace
{

namespace ex = repository::export_;

// The text through the kept route, compared byte for byte with the whole-state route; the text.
std::string expect_whole_text(state::AppState& s, ex::WorkingTextOptions options, ex::RecordTexts& kept)
{
    options.record_texts = nullptr;
    auto const fresh = ex::library_database_text(s, options);
    EXPECT_TRUE(fresh) << fresh.error().message;
    options.record_texts = &kept;
    auto const text = ex::library_database_text_in_place(s, options);
    EXPECT_TRUE(text) << text.error().message;
    if (!fresh || !text)
    {
        return {};
    }
    EXPECT_TRUE(*fresh == *text);
    return *text;
}

void replace_in_place(std::filesystem::path const& file, std::string const& from, std::string const& to)
{
    std::string bytes = test_support::read_file(file);
    auto const at = bytes.find(from);
    ASSERT_NE(std::string::npos, at) << from;
    ASSERT_EQ(from.size(), to.size());
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(at));
    out.write(to.data(), static_cast<std::streamsize>(to.size()));
}

} // namespace

// The texts a working text writes ahead for many records lie in a file of their own in the library's
// folder, not in the heap: the text is the whole-state route's byte for byte, its write brings none of
// them into the process, and once the file holds the text nothing of theirs is left.
TEST(ExportWorkingText, TextsWrittenAheadLieInAFileOfTheirOwnUntilTheFileHoldsThem)
{
    test_support::FixedClock const clock;
    test_support::TempDir const dir;
    auto s = test_support::rich_app_state(clock);
    s.active_library->root_path = dir.path().native();
    auto const model = s.videos.front();
    for (int i = 0; i < 40; ++i)
    {
        auto video = model;
        video.id = uuid::new_v4();
        video.title = "多出来的视频 " + std::to_string(i);
        s.videos.push_back(std::move(video));
    }
    // Files of texts in the library's folder (one a record list), none of their pages brought in.
    auto const untouched = [&]
    {
        auto const mappings = test_support::unnamed_mappings_in(dir.path());
        return !mappings.empty() &&
               std::all_of(mappings.begin(), mappings.end(), [](std::size_t pages) { return pages == 0; });
    };
    ex::RecordTexts kept(3);
    auto options = dropping_bodies(clock);
    auto const whole = ex::library_database_text(s, options);
    ASSERT_TRUE(whole) << whole.error().message;
    options.record_texts = &kept;
    ASSERT_TRUE(test_support::unnamed_mappings_in(dir.path()).empty());
    auto pieces = ex::library_database_pieces_in_place(s, options);
    ASSERT_TRUE(pieces) << pieces.error().message;
    EXPECT_TRUE(untouched());
    auto const file = dir / "库.mvlb";
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(file, *pieces, false));
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(*whole == test_support::read_file(file));
    kept.written(kept.last_text(), file);
    EXPECT_EQ(0U, kept.texts_in_memory());
    *pieces = PiecedText(); // the written text, which shared them, goes too
    EXPECT_TRUE(test_support::unnamed_mappings_in(dir.path()).empty());
    // The next text reads them back from the file, as it would have their copies from the heap.
    options.record_texts = nullptr;
    s.videos[3].title = "又改了";
    auto const again = ex::library_database_text(s, options);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, expect_whole_text(s, options, kept));
}

// Once the file holds a working text, the kept texts are read back from it instead of being kept in
// memory: the next text must still be the whole-state route's byte for byte whatever happened to the
// file meanwhile, write afresh only the changed records and the ones whose bytes no longer read back
// as written, and keep in memory what it could not hand to a file.
TEST(ExportWorkingText, KeptRecordTextsReadBackFromTheWrittenFile)
{
    test_support::FixedClock const clock;
    test_support::TempDir const dir;
    auto const file = dir / "library.json";
    auto const other = dir / "other.json";
    std::size_t const some = 2; // records whose texts are changed in place below
    constexpr std::size_t All = ~std::size_t{0};
    struct Row
    {
        char const* what;
        std::function<void(ex::RecordTexts&, std::uint64_t text, std::string const& bytes)> tell;
        std::function<void(std::string const& bytes)> behind_our_back;
        bool let_go;          // the texts went out of memory
        std::size_t written;  // records written afresh by the next text, besides the changed one
    };
    auto const tell = [&](ex::RecordTexts& kept, std::uint64_t text, std::string const& bytes)
    {
        test_support::write_file(file, bytes);
        kept.written(text, file);
    };
    auto const nothing = [](std::string const&) {};
    std::vector<Row> const rows = {
        {"left as written", tell, nothing, true, 0},
        {"records changed in place",
         tell,
         [&](std::string const&)
         {
             for (std::size_t i = 1; i <= some; ++i)
             {
                 replace_in_place(file, "视频 " + std::to_string(i) + "\"", "视频 " + std::to_string(i) + "!");
             }
         },
         true,
         some},
        {"emptied in place", tell, [&](std::string const&) { std::filesystem::resize_file(file, 0); }, true, All},
        {"another file renamed over it",
         tell,
         [&](std::string const& bytes)
         {
             test_support::write_file(other, std::string(bytes.size(), ' '));
             std::filesystem::rename(other, file);
         },
         true,
         0},
        {"removed", tell, [&](std::string const&) { std::filesystem::remove(file); }, true, 0},
        {"a file of another size",
         [&](ex::RecordTexts& kept, std::uint64_t text, std::string const& bytes)
         {
             test_support::write_file(file, bytes + "\n");
             kept.written(text, file);
         },
         nothing,
         false,
         0},
        {"told of a text older than the last",
         [&](ex::RecordTexts& kept, std::uint64_t text, std::string const& bytes)
         {
             test_support::write_file(file, bytes);
             kept.written(text - 1, file);
         },
         nothing,
         false,
         0},
        {"no such file",
         [&](ex::RecordTexts& kept, std::uint64_t text, std::string const&) { kept.written(text, dir / "gone.json"); },
         nothing,
         false,
         0},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.what);
        auto s = test_support::rich_app_state(clock);
        ASSERT_GT(s.videos.size(), some + 1);
        std::size_t const all = s.videos.size() + s.download_task_history.size() + s.deleted_task_history.size();
        // Texts written ahead on threads, two to a thread.
        ex::RecordTexts kept(64);
        auto const options = dropping_bodies(clock);
        (void)expect_whole_text(s, options, kept);
        auto const bytes = expect_whole_text(s, options, kept); // the second text: an earlier one exists
        ASSERT_FALSE(HasFailure());
        row.tell(kept, kept.last_text(), bytes);
        EXPECT_EQ(row.let_go ? 0 : all, kept.texts_in_memory());
        row.behind_our_back(bytes);
        ASSERT_FALSE(HasFatalFailure());

        s.videos.front().remark = "改过的备注";
        auto const next = expect_whole_text(s, options, kept);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(row.written == All ? all : row.written + 1, kept.last_rendered());

        // The text read back from one file is written into the next, which serves the one after it.
        tell(kept, kept.last_text(), next);
        EXPECT_EQ(0u, kept.texts_in_memory());
        EXPECT_EQ(next, expect_whole_text(s, options, kept));
        EXPECT_EQ(0u, kept.last_rendered());
    }
}
