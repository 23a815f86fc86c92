/*
 * Covers records exchanged as JSON, then the rules that turn facts about a database file into a
 * suggested open mode, a known-library answer and a display name. The JSON tests fix which input
 * is refused and that empty values are still written out. The rule tests fix which condition wins
 * when several hold at once.
 */
#include "state/exchange_records.hpp"

#include <gtest/gtest.h>

namespace
{

TEST(ExchangeRecordsTest, UserDataRootPointer)
{
    // The unknown key x is ignored on reading and does not come back when the record is written.
    auto const ok = json::read_text<state::UserDataRootPointer>(R"({"x":1,"userDataRootPath":"/Users/a/Data"})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ("/Users/a/Data", ok->user_data_root_path);
    EXPECT_EQ("{\n  \"userDataRootPath\": \"/Users/a/Data\"\n}", json::to_text(*ok, json::Style::Pretty));

    struct Row
    {
        std::string text;
        std::string message;
    };
    // The path has no default, so an object without it and an empty array are both refused. The
    // array form below passes with one element and fails with two.
    for (auto const& row : std::vector<Row>{
             {"{}", "missing field `userDataRootPath`"},
             {"[]", "invalid length 0, expected struct UserDataRootPointer with 1 elements"},
         })
    {
        SCOPED_TRACE(row.text);
        auto const read = json::read_tree<state::UserDataRootPointer>(json::parse(row.text).value());
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(row.message, read.error().message);
    }
    EXPECT_TRUE(json::read_text<state::UserDataRootPointer>(R"(["/d"])").has_value());
    EXPECT_FALSE(json::read_text<state::UserDataRootPointer>(R"(["/d","/e"])").has_value());
}

TEST(ExchangeRecordsTest, SelectionExportOptions)
{
    auto const empty = json::read_tree<state::MovunaSelectionExportOptions>(json::parse("{}").value());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(state::MovunaSelectionExportOptions{}, *empty);
    EXPECT_EQ(state::DatabaseImageExportMode::Original, empty->cover_mode);

    // A short array is accepted for this record: its one element sets include_speech_transcripts
    // and the other fields keep their defaults.
    auto const array = json::read_tree<state::MovunaSelectionExportOptions>(json::parse("[false]").value());
    ASSERT_TRUE(array.has_value());
    state::MovunaSelectionExportOptions expected;
    expected.include_speech_transcripts = false;
    EXPECT_EQ(expected, *array);

    EXPECT_FALSE(json::read_tree<state::MovunaSelectionExportOptions>(json::parse(R"({"coverMode":"big"})").value()));
    EXPECT_FALSE(json::read_tree<state::MovunaSelectionExportOptions>(json::parse("[1,1,1,1,1,1,1]").value()));
}

TEST(ExchangeRecordsTest, AnswersWriteEveryKey)
{
    // An unset optional is written as null rather than left out, so the key stays present for the
    // reader.
    EXPECT_EQ(R"({"path":"/a.mvlb","fileName":"a.mvlb","modifiedTime":null,"videoCount":null})",
              json::to_text(state::MovunaFileCandidate{"/a.mvlb", "a.mvlb", std::nullopt, std::nullopt}));
    EXPECT_EQ(
        R"({"path":"","fileName":"","rootPath":"","isDatabaseFile":false,"isInsideKnownRepository":false,"totalCount":0,"linkedVideoCount":0,"missingVideoCount":0,"databaseName":"","suggestedMode":"invalid","message":"请选择 .mvlb 或 .movunadb 文件","recoveredFromLastGood":false,"recoveryPath":""})",
        json::to_text(state::invalid_open_context()));
    EXPECT_EQ(
        R"({"name":"ffmpeg","statusText":"","versionText":"","sourceText":"","pathText":"","detailText":"","canAutoRepair":false,"outdated":false,"warnings":[]})",
        json::to_text(state::ToolStatusSnapshot{"ffmpeg", "", "", "", "", "", false, false, {}}));
}

TEST(ExchangeRecordsTest, OpenModeSuggestions)
{
    struct Row
    {
        std::string name;
        state::OpenContextFacts facts;
        state::OpenSuggestion expected;
    };
    // The facts are, in order: recovered from last-good, backup path, v2.1 candidate, inside a
    // known library, then total, linked and missing counts. Earlier rows outrank later ones: the
    // first also carries the v2.1 flag and the second is also in a known library, yet neither
    // changes the answer. The third opens as a repository with 4 of 4 videos missing, because the
    // counts decide only for a standalone file, where 3 missing asks for a choice and 0 missing
    // gives a repository.
    std::vector<Row> const rows = {
        {"last-good wins over v2.1",
         {true, "/l/.a.mvlb.last-good", true, false, 3, 3, 0},
         {"recoveredLastGoodReadOnly",
          "主 .mvlb 文件已损坏，当前从 last-good 备份只读恢复（/l/.a.mvlb.last-good）。原文件未被覆盖；请核对数据后另存为新的 .mvlb 文件。"}},
        {"v2.1 candidate",
         {false, "", true, true, 3, 0, 3},
         {"v21CandidateReadOnly",
          "这是 .mvlb v2.1 candidate。当前只允许独立只读查看，不能转为视频库、原位保存或另存，以免未知字段丢失。"}},
        {"known library with every video missing",
         {false, "", false, true, 4, 0, 4},
         {"repository", "这个 Movuna 文件位于标准或已知视频库中，可直接按视频库模式打开。"}},
        {"standalone with missing videos",
         {false, "", false, false, 10, 7, 3},
         {"standaloneNeedsChoice", "这是一个独立 Movuna 文件，共 10 条记录，已链接 7 条，缺失视频 3 条。"}},
        {"standalone with every video found",
         {false, "", false, false, 5, 5, 0},
         {"repository", "全部本地视频均可用，可将所在文件夹直接配置为可编辑视频库。"}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, state::suggest_open_mode(row.facts));
    }
}

TEST(ExchangeRecordsTest, KnownRepositoryRule)
{
    state::ActiveLibrary const active{"A", "/lib/a", "/lib/a/x.mvlb", "", false};
    state::RecentRepository recent;
    recent.root_path = "/lib/b/";
    recent.database_path = "/elsewhere/b.mvlb";
    std::vector<state::RecentRepository> const list = {recent};
    // A trailing slash does not matter on either side: here the asked root has it, in the next
    // call the stored one. The file names differ (y.mvlb against x.mvlb), so a matching root is
    // enough.
    EXPECT_TRUE(state::is_inside_known_repository(active, {}, "/lib/a/", "/lib/a/y.mvlb", false));
    EXPECT_TRUE(state::is_inside_known_repository(std::nullopt, list, "/lib/b", "/lib/b/y.mvlb", false));
    // A matching database path is enough too, even though the asked root /z matches nothing.
    EXPECT_TRUE(state::is_inside_known_repository(std::nullopt, list, "/z", "/elsewhere/b.mvlb", false));
    // The final flag decides alone, with no active or recent library to compare against.
    EXPECT_TRUE(state::is_inside_known_repository(std::nullopt, {}, "/z", "/z/q.mvlb", true));
    // Paths are compared with case, so /Lib/a is not /lib/a.
    EXPECT_FALSE(state::is_inside_known_repository(active, list, "/Lib/a", "/Lib/a/x.mvlb", false));
    // A blank name falls through to the second argument and then to a fixed label, but a name with
    // visible text is returned with its outer spaces kept.
    EXPECT_EQ("名", state::open_context_database_name(" ", std::string("名")));
    EXPECT_EQ("Movuna文件", state::open_context_database_name("", std::nullopt));
    EXPECT_EQ(" 库 ", state::open_context_database_name(" 库 ", std::nullopt));
}

} // namespace
