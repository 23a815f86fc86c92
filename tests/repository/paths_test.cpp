/*
 * Checks how the folder for user data is found, validated, filled and compared. The fixture passes
 * in an environment whose home lies in a temporary folder, so the defaults, the legacy folders and
 * the pointer file that redirects the root are all created there. Resolving the root on demand and
 * configuring it at start-up share these inputs but differ in what they do when a candidate is
 * unusable. Further tests cover which places may be written to, the text forms used for comparing
 * paths, and moving old settings and data into the root.
 */
#include "repository/paths.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace paths = repository::paths;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace
{

// Only the home is filled in, so the plain default applies until a test sets something else. The
// default root is spelled out here and not computed by the code under test.
struct RootFixture
{
    TempDir dir;
    paths::Environment env;
    fs::path default_root = dir / "home/.local/share/MovunaData";

    RootFixture() { env.home = (dir / "home").string(); }
};

} // namespace

TEST(UserDataRoot, DefaultPlacesAndOverride)
{
    RootFixture f;
    EXPECT_EQ(f.default_root, paths::bootstrap_default_user_data_root(f.env));
    // An absolute value takes precedence over the place below the home.
    f.env.xdg_data_home = (f.dir / "xdg").string();
    EXPECT_EQ(f.dir / "xdg/MovunaData", paths::bootstrap_default_user_data_root(f.env));
    f.env.xdg_data_home = "relative/xdg";
    EXPECT_EQ(f.default_root, paths::bootstrap_default_user_data_root(f.env))
        << "a relative XDG_DATA_HOME is ignored";
    // The override wins over the other settings, and the spaces around it are trimmed.
    f.env.user_data_root = "  " + (f.dir / "custom").string() + " ";
    EXPECT_EQ(f.dir / "custom", paths::bootstrap_default_user_data_root(f.env));
    // An override of nothing but spaces counts as unset. The relative XDG value is still there and
    // still ignored, so the result is the default below the home.
    f.env.user_data_root = "   ";
    EXPECT_EQ(f.default_root, paths::bootstrap_default_user_data_root(f.env));
    // Without a home, both the default and the legacy root are built below the temporary folder.
    paths::Environment no_home;
    no_home.temp_dir = f.dir / "tmp";
    EXPECT_EQ(f.dir / "tmp/.local/share/MovunaData", paths::bootstrap_default_user_data_root(no_home));
    // The legacy folder is spelled "MovunaDate" and is a different folder from "MovunaData"; both
    // spellings matter in the tests below.
    EXPECT_EQ(f.dir / "tmp/Documents/MovunaDate", paths::bootstrap_legacy_user_data_root(no_home));
}

TEST(UserDataRoot, StartUpCreatesTheRootAndItsFolders)
{
    RootFixture f;
    paths::configure_process_user_data_root(f.env);
    // The empty name stands for the root itself.
    for (char const* folder : {"", "bin", "cache", "cache/Audio", "cache/Thumbnails"})
    {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(fs::is_directory(f.default_root / folder));
    }
    auto const resolved = paths::resolve_user_data_root(f.env);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(f.default_root, *resolved);
}

TEST(UserDataRoot, PointerFileIsWrittenInTheDefaultRootAndFollowed)
{
    RootFixture f;
    // The pointer goes into the default root, not into the folder it names, because that is where
    // the next lookup can find it. The named folder does not exist beforehand and must be there
    // after resolving.
    ASSERT_TRUE(paths::write_user_data_root_pointer(f.env, f.dir / "moved"));
    EXPECT_EQ("{\n  \"userDataRootPath\": \"" + (f.dir / "moved").string() + "\"\n}",
              read_file(f.default_root / "user-data-root.json"));
    auto const resolved = paths::resolve_user_data_root(f.env);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(f.dir / "moved", *resolved);
    EXPECT_TRUE(fs::is_directory(f.dir / "moved"));
}

TEST(UserDataRoot, PointerContents)
{
    TempDir dir;
    struct Row
    {
        std::string text;
        std::optional<fs::path> expected;
    };
    // The value is trimmed and unknown keys are ignored. A blank value, a value of another type
    // and a repeated key all give no path; for the repeated key neither "/a" nor "/b" is chosen.
    std::vector<Row> const rows = {
        {R"({"userDataRootPath": " /data/m "})", fs::path("/data/m")},
        {R"({"userDataRootPath": "/data/m", "other": 1})", fs::path("/data/m")},
        {R"({"userDataRootPath": "  "})", std::nullopt},
        {R"({"other": "/data/m"})", std::nullopt},
        {R"({"userDataRootPath": 5})", std::nullopt},
        {R"({"userDataRootPath": "/a", "userDataRootPath": "/b"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        write_file(dir / "p.json", row.text);
        EXPECT_EQ(row.expected, paths::read_user_data_root_pointer_from_path(dir / "p.json"));
    }
    // A missing file gives the same answer as an unreadable one, so callers have one case to
    // handle.
    EXPECT_EQ(std::nullopt, paths::read_user_data_root_pointer_from_path(dir / "missing.json"));
}

TEST(UserDataRoot, PointersToDocumentsOrLegacyRootsLeadToTheDefault)
{
    RootFixture f;
    fs::path const home = f.dir / "home";
    // The trailing slashes and the leading space show that the comparison with the known folders
    // is made on cleaned-up text.
    for (std::string const& pointed : {(home / "Documents").string() + "//",
                                      (home / "Documents/MovunaData").string(),
                                      " " + (home / "Documents/MovunaDate/").string()})
    {
        SCOPED_TRACE(pointed);
        EXPECT_EQ(f.default_root, paths::coerce_user_data_root_path(f.env, pointed));
    }
    // Any other folder passes through unchanged, even though it does not exist.
    EXPECT_EQ(f.dir / "elsewhere", paths::coerce_user_data_root_path(f.env, f.dir / "elsewhere"));
    // Only the legacy "MovunaDate" folder holds a pointer: it is honoured.
    write_file(home / "Documents/MovunaDate/user-data-root.json",
               "{\"userDataRootPath\": \"" + (f.dir / "old-choice").string() + "\"}");
    // A pointer that leads to a legacy folder is turned away, but a pointer stored in one is
    // followed as long as it leads elsewhere.
    auto const resolved = paths::resolve_user_data_root(f.env);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(f.dir / "old-choice", *resolved);
}

TEST(UserDataRoot, UnusablePointedRootFallsBack)
{
    RootFixture f;
    // A regular file in the place of a parent folder, so "file/sub" can never be created as a
    // directory.
    write_file(f.dir / "file", "x");
    ASSERT_TRUE(paths::write_user_data_root_pointer(f.env, f.dir / "file/sub"));
    write_file(f.dir / "home/Documents/MovunaData/user-data-root.json",
               "{\"userDataRootPath\": \"" + (f.dir / "second").string() + "\"}");
    // The pointer in the default root leads to the unusable path. The second pointer, in the
    // legacy folder, is valid but is not consulted here.
    auto const resolved = paths::resolve_user_data_root(f.env);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(f.default_root, *resolved) << "on demand no further candidate is tried";
    // The same files give a different result at start-up, which moves past the unusable path to
    // the second pointer.
    paths::configure_process_user_data_root(f.env);
    EXPECT_TRUE(fs::is_directory(f.dir / "second/cache/Thumbnails"))
        << "start-up goes on to the next candidate";
}

TEST(UserDataRoot, ValidateTarget)
{
    struct Row
    {
        std::string path;
        bool accepted;
    };
    // "/home" and "/Volumes/" are refused while folders deeper inside them pass. "/ETC/x" shows
    // that system folders are recognised whatever the case of the letters, and "/home/name/../x"
    // that a harmless beginning is not enough.
    std::vector<Row> const rows = {
        {"", false},
        {"relative/data", false},
        {"/", false},
        {"/Users", false},
        {"/Volumes/", false},
        {"/home", false},
        {"/Library/Data", false},
        {"/usr/local/data", false},
        {"/ETC/x", false},
        {"/private/tmp/x", false},
        {"/var/lib/x", false},
        {"/home/name/../x", false},
        {"/Users/name/Data", true},
        {"/Volumes/Disk/Data", true},
        {"/home/name/Data", true},
        {"/media/disk/Data", true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.path);
        auto const checked = paths::validate_user_data_root_target(row.path);
        EXPECT_EQ(row.accepted, checked.has_value());
        if (!checked)
        {
            EXPECT_EQ("请选择一个普通文件夹作为 Movuna 用户数据文件夹，不要选择磁盘根目录或系统目录。",
                      checked.error().message);
        }
    }
    TempDir dir;
    // The link's own path looks ordinary, so only following it to "/usr" reveals a system folder.
    fs::create_directory_symlink("/usr", dir / "to-usr");
    EXPECT_FALSE(paths::validate_user_data_root_target(dir / "to-usr")) << "an existing link is judged by its target";
    EXPECT_TRUE(paths::validate_user_data_root_target(dir / "new-folder"));
}

TEST(UserDataRoot, WriteTargetsAreAbsoluteOrdinaryAndNotTheRootsOwnData)
{
    TempDir dir;
    fs::path const root = dir / "MovunaData";
    fs::create_directories(root / "bin");
    fs::create_directory_symlink("/etc", dir / "to-etc");
    // Never created on disk; it serves as a path that the caller declares to be in use.
    fs::path const open_file = dir / "库" / "甲.mvlb";
    using Kind = paths::WriteTargetKind;
    struct Row
    {
        fs::path target;
        Kind kind;
        bool accepted;
    };
    // The kind matters: "/home/user" is fine as a folder to write into, while "/x.mvlb" is refused
    // because its folder is the disk root. In the root, names are compared whole, so
    // "statement.mvlb" passes although it begins like "state.json", and the root itself may be
    // chosen although "bin" inside it may not.
    std::vector<Row> const rows = {
        {"../../../../etc/passwd.mvlb", Kind::File, false},
        {"导出/副本.mvlb", Kind::File, false},
        {" ", Kind::Folder, false},
        {"/etc/passwd.mvlb", Kind::File, false},
        {"/usr/local/share/x", Kind::Folder, false},
        {"/home/../etc/x.mvlb", Kind::File, false},
        {"/x.mvlb", Kind::File, false},          // a file in the disk root
        {"/", Kind::Folder, false},
        {"/home", Kind::Folder, false},          // the folder of every user's home, not one of them
        {"/home/user/x.mvlb", Kind::File, true}, // inside one home
        {"/home/user", Kind::Folder, true},
        {"/mnt/disk/库", Kind::Folder, true},
        {dir / "to-etc" / "x.mvlb", Kind::File, false}, // judged where the link leads
        {dir / "导出" / "副本.mvlb", Kind::File, true},
        {root / "state.json", Kind::File, false},
        {root / "state.last-good.json", Kind::File, false},
        {root / "user-data-root.json", Kind::File, false},
        {root / "bin" / "yt-dlp", Kind::File, false},
        {root / "bin", Kind::Folder, false},
        {root / "cache" / "Thumbnails" / "x.jpg", Kind::File, false},
        {root / "WebView" / "x", Kind::File, false},
        {root / "secure" / "credentials.json", Kind::File, false},
        {root / "Markdown导出", Kind::Folder, true}, // the user's own exports live in the root
        {root / "视频库" / "甲", Kind::Folder, true},
        {root / "statement.mvlb", Kind::File, true},
        {root, Kind::Folder, true},
        {open_file, Kind::File, false},
        {dir / "库" / "乙.mvlb", Kind::File, true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.target.native());
        // The last argument lists paths that may not be overwritten even in an ordinary folder:
        // "甲.mvlb" is refused while "乙.mvlb" beside it is accepted.
        auto const checked =
            paths::validate_write_target(row.target, row.kind, root, {open_file, dir / "库" / "甲.mvlb.last-good"});
        EXPECT_EQ(row.accepted, checked.has_value());
        if (!checked)
        {
            EXPECT_EQ("请选择普通文件夹中的完整路径，不要选择磁盘根目录、系统目录或 Movuna 自己的数据文件。",
                      checked.error().message);
        }
    }
    // Without a root only the places themselves are judged.
    EXPECT_TRUE(paths::validate_write_target(root / "state.json", Kind::File, std::nullopt));
}

TEST(UserDataRoot, CompareTextAndCacheFolder)
{
    EXPECT_EQ("/a/b", paths::normalize_compare_text(std::string_view(" /a/b// ")));
    EXPECT_EQ("/", paths::normalize_compare_text(std::string_view("/")));
    // A single slash is kept, but a run of slashes alone is trimmed to nothing, so "/" and "///"
    // do not compare equal.
    EXPECT_EQ("", paths::normalize_compare_text(std::string_view("///")));
    // The invalid byte becomes the three bytes of U+FFFD, and the capital letter is left as it is.
    EXPECT_EQ("A/\xEF\xBF\xBD", paths::normalize_compare_text(std::string_view("A/\xff")));

    TempDir dir;
    write_file(dir / "lib.mvlb", "{}");
    fs::path const first = paths::standalone_database_cache_root("/root", dir / "lib.mvlb");
    // The same unchanged file must lead to the same folder, or its cache would never be found
    // again.
    EXPECT_EQ(first, paths::standalone_database_cache_root("/root", dir / "lib.mvlb"));
    EXPECT_EQ(fs::path("/root/cache/StandaloneDatabases"), first.parent_path());
    // Same path but new content, from two bytes to eight, and the folder changes. A cache built
    // for the old content is therefore not reused.
    write_file(dir / "lib.mvlb", "{\"a\": 1}");
    EXPECT_NE(first, paths::standalone_database_cache_root("/root", dir / "lib.mvlb"));
}

// The view the task lookups ask with is the compare text itself, for stored texts of every kind: a
// byte of it otherwise would pair a record with the wrong tasks, or with none.
TEST(UserDataRoot, CompareViewIsTheCompareText)
{
    std::string_view const rows[] = {
        "",
        "/",
        "///",
        " /a/b// ",
        "/库/视频下载与文稿/clip-1.mp4",
        "\t/库/文稿.txt/\n",
        "https://www.example.com/video/1",
        " \u3000全角空格\u3000 ",
        "A/\xff",
        "\xe6\xb5",                 // a sequence cut short at the end
        "/a/\xed\xa0\x80/b",         // an encoded surrogate
        "/a/\xe0\x80\xaf/",          // an overlong form
        "/a/\xf4\x90\x80\x80",        // beyond the last code point
        "/a/\xf0\x9f\x98\x80/",       // a four-byte character
        "/a/\xc2\xa0",                // a no-break space at the end
    };
    for (auto const row : rows)
    {
        // PrintToString escapes the invalid bytes, so a failing row can still be read in the test
        // output.
        SCOPED_TRACE(testing::PrintToString(std::string(row)));
        // The buffer starts out filled, so a function that appends to it or forgets to clear it
        // gives a wrong text.
        std::string spare = "left from an earlier question";
        // The returned view is copied into a string at once, while both the row and the buffer it
        // may refer to are alive.
        EXPECT_EQ(paths::normalize_compare_text(row), std::string(paths::normalize_compare_view(row, spare)));
    }
}

// Cache lookups build the folder's and the files' names as texts: they must be what the path
// operator gives, whatever the root looks like.
TEST(UserDataRoot, CacheFolderTextIsThePathOperatorsText)
{
    // These roots differ in where a separator is needed: none after an empty root, none after one
    // that ends in a slash, one otherwise.
    for (std::string const root : {"", "/", "/a", "/a/", "a", "a/b//", "/a/.", "/a/..", "/数据\xff/根"})
    {
        SCOPED_TRACE(root);
        auto const folder = paths::managed_thumbnail_cache_dir(root);
        auto text = paths::managed_thumbnail_cache_dir_text(root);
        // Compares the native strings, since comparing paths would treat "a//b" and "a/b" as equal
        // and hide a doubled separator.
        EXPECT_EQ(folder.native(), text);
        paths::append_path_name(text, "timeline");
        EXPECT_EQ((folder / "timeline").native(), text);
        std::string bare = root;
        // For the empty root the result is "x.jpg" without a leading slash; for "/a/" it is
        // "/a/x.jpg" with no second one.
        paths::append_path_name(bare, "x.jpg");
        EXPECT_EQ((fs::path(root) / "x.jpg").native(), bare);
    }
}

TEST(UserDataRoot, SettingsPointIntoTheRoot)
{
    TempDir dir;
    fs::path const root = dir / "root";
    fs::path const legacy = dir / "legacy";
    // One value for each case: empty, inside the legacy root, blank, outside both roots, inside
    // the new root, and outside again.
    paths::RootedSettingsPaths settings{
        "", (legacy / "tools").string(), " ", "/backups", (root / "downloads").string(), "/videos"};
    // Blank and legacy values are replaced by folders in the new root, the legacy "tools" becoming
    // "bin". Paths outside both roots are the user's own choice and stay.
    paths::point_settings_into_root(settings, root, legacy);
    EXPECT_EQ(root.string(), settings.user_data_root_path);
    EXPECT_EQ((root / "bin").string(), settings.tools_dir);
    EXPECT_EQ((root / "Markdown导出").string(), settings.markdown_export_dir);
    EXPECT_EQ("/backups", settings.client_auto_backup_folder_path);
    // A download folder inside the data root is cleared and not moved.
    EXPECT_EQ("", settings.download_dir);
    EXPECT_EQ("/videos", settings.video_library_dir);
    for (char const* folder : {"bin", "Markdown导出", "cache/Thumbnails", "cache/Audio", "WebView"})
    {
        EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
    }
    EXPECT_FALSE(fs::exists(root / "DatabaseAutoBackups"));
    // "/a/bc" is not inside "/a/b".
    paths::RootedSettingsPaths near{"", "", "", "", root.string() + "x/d", ""};
    paths::point_settings_into_root(near, root, std::nullopt);
    EXPECT_EQ(root.string() + "x/d", near.download_dir);
}

TEST(UserDataRoot, MigrationNeverOverwritesAndSurvivesLinkLoops)
{
    RootFixture f;
    fs::path const legacy = f.dir / "home/Documents/MovunaData";
    write_file(legacy / "state.json", "legacy state");
    write_file(legacy / "tools/yt-dlp", "legacy tool");
    write_file(legacy / "tools/ffmpeg", "legacy ffmpeg");
    write_file(legacy / "cache/Audio/a.wav", "audio");
    // A link from inside the cache back to its parent would make a naive copy run forever.
    fs::create_directory_symlink(legacy / "cache", legacy / "cache/Audio/loop");
    fs::path const root = f.dir / "root";
    // Present on both sides with different content, as is "bin/ffmpeg", so the assertions can tell
    // which copy survived.
    write_file(root / "state.json", "current state");
    write_file(root / "bin/ffmpeg", "current ffmpeg");

    ASSERT_TRUE(paths::migrate_legacy_app_data_to_user_data_root(f.env, root));
    EXPECT_EQ("current state", read_file(root / "state.json"));
    EXPECT_EQ("current ffmpeg", read_file(root / "bin/ffmpeg"));
    // The legacy "tools" folder lands in "bin" file by file: the missing program is added although
    // the one beside it is kept.
    EXPECT_EQ("legacy tool", read_file(root / "bin/yt-dlp"));
    EXPECT_EQ("audio", read_file(root / "cache/Audio/a.wav"));
    EXPECT_FALSE(fs::exists(root / "cache/Audio/loop/Audio")) << "the loop was not followed";

    f.env.user_data_root = (f.dir / "override").string();
    fs::path const other = f.dir / "other";
    // The call still reports success; under the override, having nothing to migrate is a normal
    // outcome.
    ASSERT_TRUE(paths::migrate_legacy_app_data_to_user_data_root(f.env, other));
    EXPECT_FALSE(fs::exists(other / "state.json")) << "nothing migrates under the override";
}
