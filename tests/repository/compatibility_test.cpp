/*
 * Checks how library text on disk becomes a database in memory: reading with size and kind limits,
 * recognising the shape, filling in defaults, and falling back to last-good copies when the main
 * file fails. Some tests hand text straight to the decoder with a path that serves for inferring
 * names and dates, others go through real files in a temporary folder. Error messages are compared
 * closely, often in full, so a change of wording or of the order of attempts shows up here. The
 * clock is fixed, which makes times taken from it predictable. The final test holds the file
 * loader to the result of the plain decoder for the same text.
 */
#include "repository/compatibility.hpp"

#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "repository/fs_utils.hpp"
#include "support/run_program.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"
#include "json/reader.hpp"

namespace fs = std::filesystem;
namespace compat = repository::compatibility;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace
{

// The same number comes back as text, \"1741053600\", wherever an export time is filled in from
// the clock.
test_support::FixedClock const fixed_clock{1741053600};

// Builds a package whose name stands both in the envelope and in the settings; an empty name
// leaves both blank, so the reader has to infer one. The name is inserted without JSON escaping
// and must hold no quotes or backslashes. The index is the last digit of each id, so only counts
// up to 10 give ids of the proper length.
[[nodiscard]] std::string package_text(std::string const& name, int videos)
{
    std::string text = R"({"formatVersion": 1, "appVersion": "7.30", "databaseName": ")";
    text += name;
    text += R"(", "exportedAt": "1700000000", "packagePurpose": "workingLibrary", "state": {"settings": )";
    text += R"({"databaseDisplayName": ")";
    text += name;
    text += R"("}, "videos": [)";
    for (int i = 0; i < videos; ++i)
    {
        text += i == 0 ? "" : ",";
        text += "{\"id\": \"00000000-0000-4000-8000-00000000000";
        text += std::to_string(i);
        text += "\"}";
    }
    text += "]}}";
    return text;
}

// The advice line inside the full read error; it must match the reader's wording character for
// character.
[[nodiscard]] std::string advice()
{
    return "建议操作：请检查路径是否存在、文件是否被占用，或换一个可写入的位置后重试。";
}

} // namespace

TEST(LibraryRead, RecoversFromTheLastGoodCopyReadOnly)
{
    TempDir dir;
    fs::path const file = dir / "旅行/lib.mvlb";
    // Cut off in the middle of a value, as an interrupted write would leave it, so parsing fails
    // and the copy is needed.
    write_file(file, "{\"state\": {\"videos\": [tru");
    write_file(dir / "旅行/.lib.mvlb.last-good", package_text("", 2));
    auto const loaded = compat::load_existing_library_database_with_recovery(file, {}, fixed_clock);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(loaded->recovered_from_last_good);
    EXPECT_EQ(dir / "旅行/.lib.mvlb.last-good", loaded->recovery_path);
    EXPECT_EQ(2u, loaded->database.record_count());
    // Names inferred from the path come from the main file's folder, not from the copy's name.
    EXPECT_EQ("旅行", loaded->database.settings.database_display_name);

    // Main file deleted: the older-form copy is tried after the current form.
    fs::remove(file);
    // The copy with the leading dot has to go as well, since it would be found first and the older
    // form would never be reached.
    fs::remove(dir / "旅行/.lib.mvlb.last-good");
    write_file(dir / "旅行/lib.mvlb.last-good", package_text("旧", 1));
    auto const legacy = compat::load_existing_library_database_with_recovery(file, {}, fixed_clock);
    ASSERT_TRUE(legacy) << legacy.error().message;
    EXPECT_EQ(dir / "旅行/lib.mvlb.last-good", legacy->recovery_path);
    EXPECT_EQ("旧", legacy->database.settings.database_display_name);

    // A good main file is used as it is.
    write_file(file, package_text("主", 3));
    // The older-form copy with one record is still in the folder, so a count of three shows that
    // the main file was read and not the copy.
    auto const main = compat::load_existing_library_database_with_recovery(file, {}, fixed_clock);
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->recovered_from_last_good);
    EXPECT_EQ(std::nullopt, main->recovery_path);
    EXPECT_EQ(3u, main->database.record_count());
}

TEST(LibraryRead, AllCopiesDamagedGivesTheFullError)
{
    TempDir dir;
    fs::path const file = dir / "lib.mvlb";
    write_file(file, "not json");
    // Valid JSON of the wrong shape, so this copy fails at decoding while the main file already
    // fails at parsing.
    write_file(dir / ".lib.mvlb.last-good", "[1, 2]");
    auto const loaded = compat::load_existing_library_database_with_recovery(file, {}, fixed_clock);
    ASSERT_FALSE(loaded);
    // The message reports the main file first and then each copy in the order tried, with its own
    // reason: the dotted copy has the wrong shape, the undotted one does not exist. Column 2 is
    // where \"not\" stops matching the literal null that its first letter announces.
    std::string const expected =
        "主 .mvlb 文件读取或解析失败：解析视频库失败\n文件路径：" + file.string() +
        "\n失败原因：JSON 格式不正确：expected ident at line 1 column 2\n" + advice() +
        "\nlast-good 备份恢复失败：" + (dir / ".lib.mvlb.last-good").string() +
        "：视频库结构不兼容：invalid type: sequence, expected struct LibraryDatabase；" +
        (dir / "lib.mvlb.last-good").string() + "：No such file or directory (os error 2)";
    EXPECT_EQ(expected, loaded.error().message);
    EXPECT_EQ("not json", read_file(file)) << "reading never writes";

    fs::remove(file);
    // A missing main file is worded differently from a damaged one. The dotted copy is still
    // damaged, so recovery fails again, and only the part up to the list of copies is compared.
    auto const missing = compat::load_existing_library_database_with_recovery(file, {}, fixed_clock);
    ASSERT_FALSE(missing);
    EXPECT_EQ(0u,
              missing.error().message.rfind("主 .mvlb 文件读取或解析失败：Movuna 文件不存在或当前不可用：" +
                                                file.string() + "\nlast-good 备份恢复失败：",
                                            0))
        << missing.error().message;
}

TEST(LibraryRead, TextLimitsAndKinds)
{
    TempDir dir;
    fs::create_directory(dir / "folder.mvlb");
    auto const folder = compat::read_movuna_database_text(dir / "folder.mvlb");
    ASSERT_FALSE(folder);
    EXPECT_EQ("Movuna 文件不是普通文件", folder.error().message);
    // A sparse file one byte over the limit is refused before anything is read.
    int const fd = ::open((dir / "big.mvlb").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file this way sets its size without writing any data, so the test needs
    // neither the time nor the disk space of a file of 512 MiB.
    ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(compat::MaxDatabaseFileBytes + 1)));
    ::close(fd);
    auto const big = compat::read_movuna_database_text(dir / "big.mvlb");
    ASSERT_FALSE(big);
    EXPECT_EQ("Movuna 文件超过安全读取上限（512 MiB），源文件未修改", big.error().message);
    // The byte 0xff cannot occur in UTF-8, so the text is refused although its JSON structure is
    // complete. Only the refusal is checked, not its wording.
    write_file(dir / "bad.mvlb", "{\"a\": \"\xff\"}");
    EXPECT_FALSE(compat::read_movuna_database_text(dir / "bad.mvlb"));
}

TEST(LibraryRead, ShapesAndEnvelopeFacts)
{
    struct Row
    {
        std::string text;
        // Compared with the whole message, so each entry has to spell it out to the end.
        std::string error_prefix; // empty: decodes
    };
    // The presence of a \"state\" key decides which reader answers, even when its value is null:
    // the first two rows get the package wording, the next two the wording for a plain library.
    std::vector<Row> const rows = {
        {R"({"state": null})", "Mac 数据库包结构不兼容：invalid type: null, expected struct LibraryDatabase"},
        {R"({"state": {}, "formatVersion": "1"})",
         "Mac 数据库包结构不兼容：invalid type: string \"1\", expected u32"},
        {R"([1])", "视频库结构不兼容：invalid type: sequence, expected struct LibraryDatabase"},
        {R"({"videos": {}})", "视频库结构不兼容：invalid type: map, expected a sequence"},
        {R"({"videos": []})", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const decoded =
            compat::decode_library_database_compat(row.text, "/v/lib/a.mvlb", {}, fixed_clock);
        if (row.error_prefix.empty())
        {
            EXPECT_TRUE(decoded);
        }
        else
        {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(row.error_prefix, decoded.error().message);
        }
    }
    // One envelope with many weak values at once: zero versions, a blank app version, an empty
    // export time, a placeholder display name and unknown keys at two levels. The path adds a file
    // name that starts with a date.
    auto const package = compat::decode_library_database_compat(
        R"({"formatVersion": 0, "appVersion": " ", "exportedAt": "", "databaseName": "名", "extra": [1],
            "state": {"settings": {"databaseDisplayName": "未命名数据库"}, "schemaVersion": 0, "mine": true}})",
        "/v/lib/240105-1条-x.mvlb",
        {},
        fixed_clock);
    ASSERT_TRUE(package) << package.error().message;
    // A version of 0 is raised to 1; the schema version below gets the same treatment.
    EXPECT_EQ(1u, package->package_format_version);
    // A text of nothing but a space counts as absent and takes the default, just as the empty
    // export time takes the clock's.
    EXPECT_EQ("7.35", package->package_app_version);
    EXPECT_EQ("1741053600", package->package_exported_at);
    EXPECT_EQ("名", package->package_database_name);
    // Unknown envelope keys are kept apart from unknown keys inside \"state\", so neither set is
    // lost or mixed into the other.
    EXPECT_EQ((json::Object{{"extra", json::Value::array({1})}}), package->package_extra_fields);
    // The display name in the settings is the placeholder for an unnamed library, so the
    // envelope's name replaces it.
    EXPECT_EQ("名", package->settings.database_display_name);
    // The leading digits of the file name, 240105, are read as year, month and day and widened to
    // 20240105.
    EXPECT_EQ("20240105", package->settings.active_movuna_file_creation_date_text);
    EXPECT_EQ(1u, package->schema_version);
    EXPECT_EQ((json::Object{{"mine", true}}), package->extra_fields) << "unknown document keys are kept";
    // With no usable name in the text, the name of the folder that holds the file is taken, not
    // the file's own stem \"a\".
    auto const blank_name = compat::decode_library_database_compat(
        R"({"databaseName": "", "state": {}})", "/v/库名/a.mvlb", {}, fixed_clock);
    ASSERT_TRUE(blank_name);
    EXPECT_EQ("库名", blank_name->settings.database_display_name);
}

// A recognised 2.1 file goes to its own reader, whose first complaint is the answer; anything else
// goes on to the other shapes.
TEST(LibraryRead, ExperimentalFilesGoToTheirOwnReader)
{
    std::string const prefix = "v2.1 candidate 结构不兼容：";
    struct Row
    {
        std::string text;
        std::string refusal; // empty: not recognised, read as a library
    };
    // Two signs lead to the experimental reader: the exact schema text, even beside a \"state\"
    // key, or the candidate status together with a minor version key, even if that is null. The
    // status alone, another schema text, or the schema text inside a list is not enough, and those
    // rows are read as ordinary libraries.
    std::vector<Row> const rows = {
        {R"({"schema": "com.movuna.library", "videos": []})", prefix + "missing field `formatVersion`"},
        {R"({"schema": "com.movuna.library", "state": {}})", prefix + "missing field `formatVersion`"},
        {R"({"contractStatus": "candidate", "formatMinorVersion": 1, "videos": []})", prefix + "missing field `schema`"},
        {R"({"contractStatus": "candidate", "formatMinorVersion": null, "videos": []})",
         prefix + "invalid type: null, expected u32"},
        {R"({"contractStatus": "candidate", "videos": []})", ""},
        {R"({"schema": "other", "videos": []})", ""},
        {R"({"schema": ["com.movuna.library"], "videos": []})", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const decoded = compat::decode_library_database_compat(row.text, "/v/lib/a.mvlb", {}, fixed_clock);
        if (!row.refusal.empty())
        {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(row.refusal, decoded.error().message);
        }
        else
        {
            EXPECT_TRUE(decoded) << decoded.error().message;
        }
    }

    // Opening goes through the recovery path; the file stays exactly as it was.
    TempDir dir;
    auto const file = dir.path() / "lib.mvlb";
    std::string const text = R"({"schema": "com.movuna.library", "tasks": []})";
    write_file(file, text);
    auto const load = compat::load_existing_library_database_with_recovery(file, {}, fixed_clock);
    ASSERT_FALSE(load);
    // The loader wraps the reader's complaint in its own text about the file and the copies, so
    // the complaint is searched for and not compared whole.
    EXPECT_NE(std::string::npos, load.error().message.find(prefix + "missing field `formatVersion`"))
        << load.error().message;
    EXPECT_EQ(text, read_file(file));
}

TEST(LibraryRead, DateValuesBecomeTexts)
{
    // The keys differ in case and separators on purpose: createdAt, created_at and Opened-At all
    // count as dates, while count stays a number. Dates inside lists and nested objects are
    // reached too, even below a date key that itself holds an object.
    auto value = json::parse(R"({"createdAt": 1700000000, "created_at": 5, "Opened-At": 1.5, "count": 3,
        "updatedAt": "x", "videos": [{"publishTime": 12}], "deletedAt": {"createdAt": 7}})");
    ASSERT_TRUE(value);
    // Works in place on the parsed tree; a date that is already text, such as \"x\", stays as it
    // is.
    compat::normalize_compat_date_values_in_json_value(*value);
    auto const expected =
        json::parse(R"({"createdAt": "1700000000", "created_at": "5", "Opened-At": "1.5", "count": 3,
        "updatedAt": "x", "videos": [{"publishTime": "12"}], "deletedAt": {"createdAt": "7"}})");
    EXPECT_EQ(*expected, *value);
}

// With no videos in the text, records are made from the task history. Only the two of the four
// entries that name a video path become records, whether their task completed or failed.
TEST(LibraryRead, RebuildsRecordsFromHistory)
{
    TempDir dir;
    // Five bytes on disk; the record's size below can only come from this file, since the history
    // entry gives none.
    write_file(dir / "a.mp4", "12345");
    std::string const a = (dir / "a.mp4").string();
    auto const decoded = compat::decode_library_database_compat(
        R"({"downloadTaskHistory": [
            {"stateRaw": "completed", "downloadedVideoPath": ")" + a + R"(", "link": "https://www.douyin.com/video/1",
             "publishText": "\n  第一行 \n第二行", "publishTimestamp": 0, "videoDurationSeconds": 65,
             "transcriptText": "字", "customFieldValues": {"__transcriptTextPath": "t.txt"}},
            {"stateRaw": "completed"},
            {"stateRaw": "failed", "downloadedVideoPath": "b.mp4", "sourcePlatform": "B站", "deletedAt": "9"},
            {"stateRaw": "failed"}]})",
        "/v/l/a.mvlb",
        {},
        fixed_clock);
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_EQ(2u, decoded->videos.size());
    auto const& first = decoded->videos[0];
    EXPECT_EQ("a.mp4", first.file_name);
    // The entry names no platform, so it is derived from the link; the second entry names its own
    // and keeps it.
    EXPECT_EQ("抖音", first.platform);
    // The first line that is not blank, trimmed, out of a text that starts with an empty line.
    EXPECT_EQ(std::optional<std::string>("第一行"), first.title);
    // A timestamp of 0 is a real moment and not a missing value. It is shown in the time of UTC+8,
    // hence eight o'clock.
    EXPECT_EQ(std::optional<std::string>("1970-01-01 08:00:00"), first.publish_time);
    EXPECT_EQ(std::optional<std::int64_t>(5), first.file_size_bytes);
    // Found among the custom field values, under the key with the leading underscores.
    EXPECT_EQ(std::optional<std::string>("t.txt"), first.transcript_path);
    EXPECT_EQ(std::optional<std::string>("completed"), first.transcription_status);
    EXPECT_EQ(std::optional<std::string>("https://www.douyin.com/video/1"), first.source_link);
    EXPECT_FALSE(first.deleted);
    auto const& second = decoded->videos[1];
    EXPECT_EQ("b.mp4", second.file_name);
    EXPECT_EQ("B站", second.platform);
    // This entry has neither a transcript text nor a transcript path.
    EXPECT_EQ(std::optional<std::string>("pending"), second.transcription_status);
    EXPECT_TRUE(second.deleted);
    // The history entries carry no ids, so the records must be given ids that differ from each
    // other.
    EXPECT_NE(first.id, second.id);
}

// The first link is a web address buried in shared text: the address alone is kept and the missing
// platform is derived from it. The second holds no address, so it is only trimmed, and its blank
// platform stays a single space.
TEST(LibraryRead, NormalisesTaskLinksOfBothLists)
{
    auto const decoded = compat::decode_library_database_compat(
        R"({"videos": [{}], "downloadTaskHistory": [{"link": "看这个 https://v.douyin.com/abc/ 复制打开"}],
            "deletedTaskHistory": [{"link": "  not a link  ", "sourcePlatform": " "}]})",
        "/v/l/a.mvlb",
        {},
        fixed_clock);
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_EQ(1u, decoded->download_task_history.size());
    EXPECT_EQ("https://v.douyin.com/abc/", decoded->download_task_history[0].link);
    EXPECT_EQ(std::optional<std::string>("抖音"), decoded->download_task_history[0].source_platform);
    ASSERT_EQ(1u, decoded->deleted_task_history.size());
    EXPECT_EQ("not a link", decoded->deleted_task_history[0].link);
    EXPECT_EQ(std::optional<std::string>(" "), decoded->deleted_task_history[0].source_platform);
}

TEST(LibraryRead, CreatesAMissingLibraryFile)
{
    TempDir dir;
    fs::path const file = dir / "新库/sub/lib.mvlb";
    // Unlike the recovery path used above, this call creates a file that is not there, along with
    // its parent folders, and names the library after the innermost folder.
    auto const created = compat::load_library_database(file, {}, fixed_clock);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ("sub", created->package_database_name);
    EXPECT_EQ("sub", created->settings.database_display_name);
    std::string const text = read_file(file);
    // The filter \"empty\" prints nothing, so the exit code tells whether a separate parser
    // accepts the file as JSON.
    EXPECT_EQ(0, test_support::run_program({"jq", "empty", file.string()}).exit_code) << text;
    // A position of 0 means the file begins with exactly this text, which pins the order of the
    // keys and the indentation as well as the values.
    EXPECT_EQ(
        0u,
        text.find("{\n  \"formatVersion\": 1,\n  \"appVersion\": \"7.35\",\n  \"databaseName\": \"sub\",\n"
                  "  \"exportedAt\": \"1741053600\",\n  \"packagePurpose\": \"workingLibrary\",\n"))
        << text;
    // There was no earlier file to preserve, so the first write leaves no copy behind.
    EXPECT_FALSE(fs::exists(dir / "新库/sub/.lib.mvlb.last-good"));
    // The file now exists, so this call reads back what the first one wrote.
    auto const reread = compat::load_library_database(file, {}, fixed_clock);
    ASSERT_TRUE(reread) << reread.error().message;
    EXPECT_EQ("sub", reread->settings.database_display_name);
    EXPECT_EQ("workingLibrary", reread->package_purpose);
    EXPECT_TRUE(reread->package_embedded_content.task_center_history);
}

TEST(LibraryList, MostRecordsFirstUnloadableLast)
{
    TempDir dir;
    write_file(dir / "a.mvlb", package_text("a", 1));
    write_file(dir / "b.movunadb", package_text("b", 3));
    // A file that cannot be decoded is still listed, with its time but without a count, and sorts
    // below a file with one record.
    write_file(dir / "c.mvlb", "broken");
    auto const listed = compat::movuna_files_in_root(dir.path());
    ASSERT_TRUE(listed);
    // Stops the test on a wrong length, before the entries are reached by index.
    ASSERT_EQ(3u, listed->size());
    EXPECT_EQ("b.movunadb", (*listed)[0].file_name);
    EXPECT_EQ(std::optional<std::uint64_t>(3), (*listed)[0].video_count);
    EXPECT_EQ("a.mvlb", (*listed)[1].file_name);
    EXPECT_EQ("c.mvlb", (*listed)[2].file_name);
    EXPECT_EQ(std::nullopt, (*listed)[2].video_count);
    ASSERT_TRUE((*listed)[2].modified_time);
    // The length of a text such as 1970-01-01 08:00:00; the value itself depends on when the test
    // runs.
    EXPECT_EQ(19u, (*listed)[2].modified_time->size());
}

// A working library's records are read from the file one at a time; whatever the text holds, the load
// gives what decoding its whole tree gives: the same records and facts, or the same refusal.
TEST(LibraryRead, RecordsReadOneByOneMatchTheWholeTree)
{
    // Members without their braces, to be joined into the texts below. The ids differ so that a
    // comparison can tell which of two repeated lists was kept.
    std::string const id1 = R"("id": "00000000-0000-4000-8000-000000000001")";
    std::string const id2 = R"("id": "00000000-0000-4000-8000-000000000002")";
    std::vector<std::string> const texts = {
        // Dates given as numbers inside records, unknown keys at every level, a key repeated in a record.
        R"({"formatVersion": 1, "zz": [1, {"createdAt": 5}], "state": {"settings": {"databaseDisplayName": "库"},
            "videos": [{)" + id1 + R"(, "downloadTime": 1700000000, "title": "a", "title": "b",
            "customFieldValues": {"__x": "1"}, "mine": {"updatedAt": 1.5}}, {)" + id2 + R"(}],
            "downloadTaskHistory": [{"id": "10000000-0000-4000-8000-000000000001", "folderId": "20000000-0000-4000-8000-000000000001", "sequenceDate": "20250301", "link": "https://www.douyin.com/video/1", "createdAt": 1700000001}]}})",
        // The records' key twice in "state": the last one counts, also when it is no list.
        R"({"state": {"videos": [{)" + id1 + R"(}], "videos": [{)" + id2 + R"(}]}})",
        R"({"state": {"videos": [{)" + id1 + R"(}], "videos": null}})",
        R"({"state": {"videos": null, "videos": [{)" + id2 + R"(}]}})",
        // "state" twice: the last one counts, with or without records.
        R"({"state": {"videos": [{)" + id1 + R"(}]}, "state": {"schemaVersion": 3}})",
        R"({"state": {"videos": [{)" + id1 + R"(}]}, "state": null})",
        // A key written with an escape is the same key.
        R"({"st\u0061te": {"vid\u0065os": [{)" + id1 + R"(}]}})",
        // Legacy settings keys beside the records.
        R"({"settings": {"enableOcr": true}, "state": {"settings": {"enableOcr": true}, "videos": [{)" + id1 + R"(}]}})",
        // Refusals: a record of the wrong shape, a syntax error after the records, trailing text, a
        // repeated record key that the tree keeps once and then finds of the wrong type.
        R"({"state": {"videos": [{)" + id1 + R"(}, {"id": 5}]}})",
        R"({"state": {"videos": [{"title": 7}], "settings": {"databaseDisplayName": 3}}})",
        R"({"state": {"videos": [{)" + id1 + R"(}]}, "x": })",
        R"({"state": {"videos": [{)" + id1 + R"(}]}} x)",
        R"({"state": {"videos": [{"title": "a", "title": 1}]}})",
        // A 2.1 candidate that has a "state" member goes to its own reader all the same.
        R"({"schema": "com.movuna.library", "state": {"videos": [{)" + id1 + R"(}]}})",
        // Not a package: the records of a plain document.
        R"({"videos": [{)" + id1 + R"(, "createdAt": 1700000000}]})",
    };
    TempDir dir;
    fs::path const file = dir / "库/lib.mvlb";
    for (auto const& text : texts)
    {
        SCOPED_TRACE(text);
        // Replaces the text of the previous round; no last-good copy is ever put beside it, and
        // the loader called below is the one without recovery.
        write_file(file, text);
        // Defaults the file leaves out (settings, the envelope's times) hold the moment of the read, so the
        // loaded one is compared with a whole read made on each side of it in the same second.
        auto whole = compat::decode_library_database_compat(text, file, {}, fixed_clock);
        auto loaded = compat::load_existing_library_database(file, {}, fixed_clock);
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            auto const after = compat::decode_library_database_compat(text, file, {}, fixed_clock);
            // Stops when a second decode agrees with the first, or when there is nothing to
            // compare because decoding fails. The order of the conditions matters: both results
            // are dereferenced only after they are known to hold a value.
            if (whole.has_value() != after.has_value() || !whole || *whole == *after)
            {
                break;
            }
            // The two decodes differ, so a default changed between them. Both sides are read
            // again, and the next round checks the new pair, five times at most.
            whole = compat::decode_library_database_compat(text, file, {}, fixed_clock);
            loaded = compat::load_existing_library_database(file, {}, fixed_clock);
        }
        ASSERT_EQ(whole.has_value(), loaded.has_value()) << (loaded ? "" : loaded.error().message);
        if (whole)
        {
            EXPECT_TRUE(*whole == *loaded);
            // A failed comparison above only says false; the two counts show at once whether
            // records were lost or added.
            EXPECT_EQ(whole->videos.size(), loaded->videos.size());
        }
        else
        {
            // The loader may add its own text around the reason, so the decoder's message has to
            // appear somewhere inside it.
            EXPECT_NE(std::string::npos, loaded.error().message.find(whole.error().message))
                << loaded.error().message << "\n" << whole.error().message;
        }
    }
}
