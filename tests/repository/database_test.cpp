#include "repository/database.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace db = repository::database;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace
{

// 2025-03-04 10:00:00 at UTC+8.
test_support::FixedClock const clock_0304{1741053600};

} // namespace

TEST(DatabaseNames, DatabasePathsAndPriority)
{
    struct Row
    {
        std::string path;
        bool is_database;
        int priority;
    };
    std::vector<Row> const rows = {
        {"/x/LIB.MVLB", true, 0},
        {"/x/lib.MovunaDB", true, 1},
        {"/x/lib.mvlb.tmp", false, 1},
        {"/x/mvlb", false, 1},
        {"/x/.mvlb", false, 1},
        {"/x/lib.json.mvlb", true, 0},
        {"/x/lib.mv\xff", false, 1},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.is_database, db::is_database_path(row.path));
        EXPECT_EQ(row.priority, db::movuna_database_type_priority(row.path));
    }
}

TEST(DatabaseNames, ListingSkipsHiddenAndOrdersByKindThenName)
{
    TempDir dir;
    for (char const* name : {"a.movunadb", "b.mvlb", "._c.mvlb", "A.MVLB", "notes.txt", ".a.mvlb.last-good"})
    {
        write_file(dir / name, "{}");
    }
    fs::create_directory(dir / "folder.mvlb");
    fs::create_symlink(dir / "b.mvlb", dir / "link.mvlb");
    auto const listed = db::movuna_database_paths_in_root(dir.path());
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (auto const& path : *listed)
    {
        names.push_back(path.filename().string());
    }
    EXPECT_EQ((std::vector<std::string>{"A.MVLB", "b.mvlb", "link.mvlb", "a.movunadb"}), names);
    auto const missing = db::movuna_database_paths_in_root(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ("No such file or directory (os error 2)", missing.error().message);
}

TEST(DatabaseNames, AutomaticNameParser)
{
    struct Row
    {
        std::string name;
        std::optional<db::ParsedAutoName> expected;
    };
    std::vector<Row> const rows = {
        {"20240105-12条-旅行素材.mvlb", db::ParsedAutoName{"20240105", 12, "旅行素材"}},
        {"240105-3条-旅行.mvlb", db::ParsedAutoName{"20240105", 3, "旅行"}},
        {"20240105-3条-a-b.mvlb", db::ParsedAutoName{"20240105", 3, "a-b"}},
        {"20240105-+7条-x.movunadb", db::ParsedAutoName{"20240105", 7, "x"}},
        {"20240105-0条-.mvlb", db::ParsedAutoName{"20240105", 0, ""}},
        {"99999999-1条-x",
         db::ParsedAutoName{"99999999", 1, "x"}}, // no extension: the stem is the whole name
        {"20240105-条-x.mvlb", std::nullopt},
        {"2024-3条-x.mvlb", std::nullopt},
        {"20240105-3件-x.mvlb", std::nullopt},
        {"20240105-3条.mvlb", std::nullopt},
        {"2024010a-3条-x.mvlb", std::nullopt},
        {"20240105--3条-x.mvlb", std::nullopt},
        {"20240105-18446744073709551616条-x.mvlb", std::nullopt},
        {"20240105-18446744073709551615条-x.mvlb",
         db::ParsedAutoName{"20240105", 18446744073709551615u, "x"}},
        {"20240105-3条-x\xff.mvlb", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, db::parsed_auto_database_file_name(fs::path("/lib") / row.name));
    }
}

TEST(DatabaseNames, DatesAndTypedNames)
{
    EXPECT_EQ("20240105", db::normalized_creation_date_text(" 20240105 ", clock_0304));
    EXPECT_EQ("20240105", db::normalized_creation_date_text("240105", clock_0304));
    EXPECT_EQ("20250304", db::normalized_creation_date_text("2024015", clock_0304));
    EXPECT_EQ("99999999", db::normalized_creation_date_text("99999999", clock_0304)) << "no calendar test";

    EXPECT_EQ("20240105", db::detected_database_date_text("/v/240105-2条-x.mvlb", clock_0304));
    EXPECT_EQ("20231231", db::detected_database_date_text("/v/20231231备份.mvlb", clock_0304));
    EXPECT_EQ("20250304", db::detected_database_date_text("/v/旅行.mvlb", clock_0304));

    EXPECT_EQ("20250304-0条-旅行-素材.mvlb", db::default_database_file_name(" 旅行/素材 ", clock_0304));
    EXPECT_EQ("20250304-0条----.mvlb", db::default_database_file_name("???", clock_0304));
    EXPECT_EQ("20250304-0条-Movuna视频库.mvlb", db::default_database_file_name("   ", clock_0304));

    struct Row
    {
        std::string typed;
        std::string expected;
    };
    std::vector<Row> const typed = {
        {"  我的库 ", "我的库.mvlb"},
        {"a|b<c>d\"e/f?g\\h*i:j", "a-b-c-d-e-f-g-h-i-j.mvlb"},
        {"lib.MVLB", "lib.MVLB"},
        {"old.movunadb", "old.movunadb"},
        {"x.json", "x.json.mvlb"},
        {"   ", ""},
        {"???", "---.mvlb"},
    };
    for (auto const& row : typed)
    {
        SCOPED_TRACE(row.typed);
        EXPECT_EQ(row.expected, db::sanitize_database_file_name(row.typed));
    }
    EXPECT_EQ("/v/x.json.mvlb", db::ensure_database_extension("/v/x.json").string());
    EXPECT_EQ("/v/x.MovunaDB", db::ensure_database_extension("/v/x.MovunaDB").string());
}

TEST(DatabaseNames, DisplayNamesAndErrorSentence)
{
    EXPECT_EQ(" 旅行", db::database_display_name(" 旅行", "/v/root", "/v/root/a.mvlb"));
    EXPECT_EQ("root", db::database_display_name("未命名数据库", "/v/root", "/v/root/a.mvlb"));
    EXPECT_EQ("a", db::database_display_name("  ", "/", "/a.mvlb"));
    EXPECT_EQ("Movuna视频库", db::database_display_name("", "/", "/"));
    EXPECT_EQ("库", db::inferred_library_name("/v/库/.lib.mvlb.last-good"));
    EXPECT_EQ("lib", db::inferred_library_name("lib.mvlb"));
    EXPECT_EQ("保存视频库失败\n文件路径：/v/\xEF\xBF\xBD.mvlb\n失败原因：磁盘已满\n"
              "建议操作：请检查路径是否存在、文件是否被占用，或换一个可写入的位置后重试。",
              db::friendly_database_error("/v/\xff.mvlb", "保存视频库失败", "磁盘已满"));
}

TEST(DatabaseNames, BuildInformation)
{
    EXPECT_EQ("7.35", db::app_display_version_text());
    EXPECT_EQ(73500u, db::app_build_number());
    EXPECT_EQ("2026-08-25", db::app_build_date_text());
    struct Row
    {
        std::string document;
        std::string version;
        std::uint64_t number;
        std::string date;
    };
    std::vector<Row> const rows = {
        {R"({"displayVersion":"8.0","buildNumber":0,"buildDate":"2027-01-01"})", "8.0", 1, "2027-01-01"},
        {R"({"displayVersion":"  ","buildNumber":-5,"buildDate":""})", "7.35.0", 1, "unknown"},
        {R"({"displayVersion":3,"buildNumber":12.0})", "7.35.0", 1, "unknown"},
        {"not json", "7.35.0", 1, "unknown"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.document);
        EXPECT_EQ(row.version, db::display_version_from(row.document));
        EXPECT_EQ(row.number, db::build_number_from(row.document));
        EXPECT_EQ(row.date, db::build_date_from(row.document));
    }
}

TEST(DatabaseFolders, LibraryDirsUniqueDirAndStaging)
{
    TempDir dir;
    ASSERT_TRUE(db::ensure_library_dirs(dir / "lib"));
    EXPECT_EQ((std::vector<std::string>{"封面图", "视频下载与文稿", "视频首帧", "附件"}),
              test_support::entry_names(dir / "lib"));
    EXPECT_TRUE(repository::assets::is_standard_repository_root(dir / "lib"));
    EXPECT_FALSE(repository::assets::is_standard_repository_root(dir.path()));

    fs::create_directory(dir / "x");
    fs::create_directory(dir / "x-2");
    EXPECT_EQ(dir / "x-3", db::unique_dir(dir.path(), "x"));

    {
        auto staging = db::TransactionalDirectory::create(dir.path(), "x");
        ASSERT_TRUE(staging);
        EXPECT_EQ(dir / "x-3", staging->final_path());
        write_file(staging->staging_path() / "a.txt", "a");
    }
    EXPECT_EQ((std::vector<std::string>{"lib", "x", "x-2"}), test_support::entry_names(dir.path()))
        << "dropped staging is removed";
    auto staging = db::TransactionalDirectory::create(dir.path(), "pkg");
    ASSERT_TRUE(staging);
    write_file(staging->staging_path() / "a.txt", "a");
    auto committed = std::move(*staging).commit();
    ASSERT_TRUE(committed);
    EXPECT_EQ("a", read_file(dir / "pkg/a.txt"));
    auto orphan = db::TransactionalDirectory::create(dir / "missing", "pkg");
    ASSERT_FALSE(orphan);
    EXPECT_EQ("事务目录的父目录不存在", orphan.error().message);
}

// ---------------------------------------------------------------------------------------------------

TEST(DatabaseNaming, RefreshRecomputesOrKeepsSwitches)
{
    db::NamingState naming{false, true, ""};
    db::refresh_active_database_naming_state(naming, "/v/240105-3条-x.mvlb", false, clock_0304);
    EXPECT_EQ((db::NamingState{true, false, "20240105"}), naming);
    db::refresh_active_database_naming_state(naming, "/v/旅行.mvlb", true, clock_0304);
    EXPECT_EQ((db::NamingState{true, false, "20240105"}), naming) << "a stored date stays";
    naming.creation_date_text = " ";
    db::refresh_active_database_naming_state(naming, "/v/旅行.mvlb", false, clock_0304);
    EXPECT_EQ((db::NamingState{false, false, "20250304"}), naming);
}

namespace
{

struct RenameFixture
{
    TempDir dir;
    fs::path root = dir / "旅行";
    db::NamingState naming{true, false, "20240105"};

    RenameFixture() { fs::create_directories(root); }

    [[nodiscard]] db::AutoRenameRequest
    request(std::string const& file, std::uint64_t videos, std::uint64_t tasks) const
    {
        return db::AutoRenameRequest{root / file, root, "旅行", videos, tasks, "保存视频库"};
    }
};

} // namespace

TEST(DatabaseNaming, RenameFollowsTheLargerCountAndCarriesLastGood)
{
    RenameFixture f;
    write_file(f.root / "20240105-12条-旅行.mvlb", "main");
    write_file(f.root / ".20240105-12条-旅行.mvlb.last-good", "copy");
    auto const outcome =
        db::auto_rename_active_database(f.naming, f.request("20240105-12条-旅行.mvlb", 12, 15), clock_0304);
    EXPECT_EQ(f.root / "20240105-15条-旅行.mvlb", outcome.new_database_path);
    EXPECT_FALSE(outcome.warning);
    EXPECT_EQ((std::vector<std::string>{".20240105-15条-旅行.mvlb.last-good", "20240105-15条-旅行.mvlb"}),
              test_support::entry_names(f.root));
    EXPECT_EQ("main", read_file(f.root / "20240105-15条-旅行.mvlb"));
    EXPECT_EQ((db::NamingState{true, false, "20240105"}), f.naming);
}

TEST(DatabaseNaming, TakenNamePausesAndMovesNothing)
{
    RenameFixture f;
    write_file(f.root / "20240105-12条-旅行.mvlb", "main");
    write_file(f.root / "20240105-15条-旅行.mvlb", "other");
    auto const outcome =
        db::auto_rename_active_database(f.naming, f.request("20240105-12条-旅行.mvlb", 12, 15), clock_0304);
    EXPECT_FALSE(outcome.new_database_path);
    ASSERT_TRUE(outcome.warning);
    EXPECT_EQ((db::NamingWarning{"自动命名已暂停",
                                 "同名 Movuna 文件已存在，已暂停当前 Movuna 文件自动命名。",
                                 "目标文件：" + (f.root / "20240105-15条-旅行.mvlb").string() +
                                     "；触发原因：保存视频库"}),
              *outcome.warning);
    EXPECT_EQ((db::NamingState{false, true, "20240105"}), f.naming);
    EXPECT_EQ("main", read_file(f.root / "20240105-12条-旅行.mvlb"));
    EXPECT_EQ("other", read_file(f.root / "20240105-15条-旅行.mvlb"));
    // While paused nothing moves.
    EXPECT_FALSE(
        db::auto_rename_active_database(f.naming, f.request("20240105-12条-旅行.mvlb", 20, 0), clock_0304)
            .new_database_path);
}

TEST(DatabaseNaming, RenamedRootAndUnwrittenFile)
{
    RenameFixture f;
    // The root folder was given a new name by the user: the file name follows it.
    write_file(f.root / "20240105-2条-旧名.mvlb", "main");
    auto const renamed =
        db::auto_rename_active_database(f.naming, f.request("20240105-2条-旧名.mvlb", 2, 0), clock_0304);
    EXPECT_EQ(f.root / "20240105-2条-旅行.mvlb", renamed.new_database_path);
    // A library whose file is not written yet only gets its path updated.
    auto const unwritten =
        db::auto_rename_active_database(f.naming, f.request("20240105-0条-旅行.mvlb", 1, 0), clock_0304);
    EXPECT_EQ(f.root / "20240105-1条-旅行.mvlb", unwritten.new_database_path);
    EXPECT_EQ((std::vector<std::string>{"20240105-2条-旅行.mvlb"}), test_support::entry_names(f.root));
    // Same name: nothing to do.
    EXPECT_FALSE(
        db::auto_rename_active_database(f.naming, f.request("20240105-2条-旅行.mvlb", 2, 1), clock_0304)
            .new_database_path);
}

TEST(DatabaseNaming, FailedRenamePausesWithTheSecondWarning)
{
    TempDir dir;
    // A root name so long that the automatic file name cannot exist: the rename fails.
    fs::path const root = dir / std::string(250, 'a');
    fs::create_directories(root);
    write_file(root / "x.mvlb", "main");
    db::NamingState naming{true, false, "20240105"};
    auto const outcome = db::auto_rename_active_database(
        naming, db::AutoRenameRequest{root / "x.mvlb", root, "a", 3, 0, "保存视频库"}, clock_0304);
    EXPECT_FALSE(outcome.new_database_path);
    ASSERT_TRUE(outcome.warning);
    EXPECT_EQ((db::NamingWarning{"自动命名失败",
                                 "已暂停当前 Movuna 文件自动命名。",
                                 "File name too long (os error 36)；触发原因：保存视频库"}),
              *outcome.warning);
    EXPECT_EQ((db::NamingState{false, true, "20240105"}), naming);
    EXPECT_EQ("main", read_file(root / "x.mvlb"));
}
