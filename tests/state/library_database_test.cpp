/*
 * Checks how library documents and database packages are read from JSON, written back, and
 * exchanged with the application state. Literal JSON goes through tree() into the reader
 * functions, and the results are compared with hand-built records or exact error messages. Other
 * cases start from an AppState, convert it to a LibraryDatabase, or copy a database's metadata
 * back into a state. A shared fixed clock makes the time-derived text predictable.
 */
#include "state/library_database.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixed_clock.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace
{

// Times taken from this clock appear in records as decimal seconds, so the tests can expect the
// literal text "1700000123".
test_support::FixedClock const clock_at{1'700'000'123};

// A parse failure is recorded without stopping the test. The caller then gets a default
// json::Value, so a broken literal shows up first as its own failure, printed with the text.
[[nodiscard]] json::Value tree(std::string_view text)
{
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : json::Value();
}

// One table row: JSON input and the exact message expected from the reader. Two tests below share
// this shape.
struct ReadRow
{
    std::string input;
    std::string error; // empty: reads
};

} // namespace

TEST(LibraryDatabaseRecord, ReadsAndRefusesByKind)
{
    // The two integers just outside the u32 range, -1 and 4294967296, are reported as an invalid
    // value, while another JSON kind is an invalid type. 2.0 is refused although it is a whole
    // number. A present null is refused too and is not treated as an absent key. The last row
    // shows that key matching respects case: "SchemaVersion" neither duplicates nor overrides
    // "schemaVersion".
    std::vector<ReadRow> const rows = {
        {R"({"schemaVersion": "2"})", "invalid type: string \"2\", expected u32"},
        {R"({"schemaVersion": 2.0})", "invalid type: floating point `2.0`, expected u32"},
        {R"({"schemaVersion": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"schemaVersion": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"schemaVersion": null})", "invalid type: null, expected u32"},
        {R"({"repositoryMetadata": null})", "invalid type: null, expected struct RepositoryMetadata"},
        {R"({"videos": null})", "invalid type: null, expected a sequence"},
        {R"({"repositoryMetadata": {"rootPath": null}})", "invalid type: null, expected a string"},
        {R"([])", "invalid type: sequence, expected struct LibraryDatabase"},
        {R"({"schemaVersion": 0, "SchemaVersion": 7})", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        auto const read = state::library_database_from_json_value(tree(row.input), clock_at);
        if (row.error.empty())
        {
            // The fatal form ends the test function here, so the rows after a failing one do not
            // run.
            ASSERT_TRUE(read) << read.error().message;
        }
        else
        {
            // The message may be read just when the result holds an error, so this check has to
            // stop the test before the comparison.
            ASSERT_FALSE(read);
            EXPECT_EQ(row.error, read.error().message);
        }
    }
}

TEST(LibraryDatabaseRecord, EmptyObjectGivesTheDefaultDocument)
{
    // An object without keys must read without error, with absent fields taking their defaults.
    auto const read = state::library_database_from_json_value(json::Value::object(), clock_at);
    ASSERT_TRUE(read);
    auto expected = state::LibraryDatabase::defaults(clock_at);
    // Copying the settings across takes them out of the comparison below, so the remaining fields
    // can be compared as a whole.
    expected.settings = read->settings; // firstLaunchAt comes from the system clock of the reader
    EXPECT_EQ(expected, *read);
    EXPECT_EQ(2u, read->schema_version);
    EXPECT_EQ("未命名数据库", read->package_database_name);
    EXPECT_EQ("1700000123", read->package_exported_at);

    // An explicit 0 must stay 0 when read, although an absent schemaVersion gives 2. Unknown keys
    // are collected at the level where they stand: "SchemaVersion", "aa" and "zz" in the document,
    // "mine" in the repository metadata.
    auto const kept = state::library_database_from_json_value(
        tree(R"({"schemaVersion": 0, "SchemaVersion": 7, "zz": [1], "aa": null,
                 "repositoryMetadata": {"displayName": "库", "mine": 1}})"),
        clock_at);
    ASSERT_TRUE(kept);
    EXPECT_EQ(0u, kept->schema_version) << "versions are kept as read";
    // A null under an unknown key is kept as a value and not dropped.
    EXPECT_EQ((json::Object{{"SchemaVersion", 7u}, {"aa", nullptr}, {"zz", json::Value::array({1})}}),
              kept->extra_fields);
    state::RepositoryMetadata metadata;
    metadata.display_name = "库";
    metadata.extra_fields = {{"mine", 1u}};
    EXPECT_EQ(metadata, kept->repository_metadata);
    // Written straight to text, unknown keys follow runtimeLogs in key order.
    std::string const text = json::to_text(*kept);
    // Key order here is byte order, so the upper-case "S" sorts before "a" and "z".
    EXPECT_LT(text.find("\"runtimeLogs\""), text.find("\"SchemaVersion\""));
    EXPECT_LT(text.find("\"SchemaVersion\""), text.find("\"aa\""));
    EXPECT_LT(text.find("\"aa\""), text.find("\"zz\""));
}

TEST(LibraryDatabaseRecord, ConversionFromTheState)
{
    auto s = state::AppState::defaults(clock_at);
    // Without an active library the metadata stays at its defaults. Even the clock's time is left
    // out of it.
    auto converted = state::LibraryDatabase::from(s, clock_at);
    EXPECT_EQ(state::RepositoryMetadata{}, converted.repository_metadata) << "no open library";

    s.active_library = state::ActiveLibrary{"旅行", "/v/旅行", "/v/旅行/a.mvlb", "已打开", false};
    s.settings.active_movuna_file_creation_date_text = "20240105";
    s.settings.database_display_name = "  ";
    // Zero stands for "not set" in the conversion: schema 0 becomes 2 and compatibility 0 becomes
    // 1. The format version 3 is not zero and passes through.
    s.library_schema_version = 0;
    s.library_compatibility_version = 0;
    s.library_format_version = 3;
    // A version made of spaces counts as blank, so the running build's display version replaces
    // it.
    s.library_app_version = "   ";
    s.library_extra_fields = {{"doc", 1u}};
    s.library_package_extra_fields = {{"pkg", true}};
    s.library_cover_assets_by_task_id["t"].base64_data = "AA==";
    auto task = state::new_download_task(clock_at);
    // This marks the task as hidden, to prove that the conversion copies the history without
    // leaving such tasks out.
    task.custom_field_values[std::string(state::task_key::CenterHidden)] = "1";
    s.download_task_history.push_back(task);
    state::push_runtime_log(s.runtime_logs, "下载", "info", nullptr, "t", "m", std::nullopt, clock_at);

    converted = state::LibraryDatabase::from(s, clock_at);
    // Three members come from the active library, the creation date text comes from the settings,
    // and the last text is the clock's time. The empty braces are the extra fields.
    EXPECT_EQ((state::RepositoryMetadata{"旅行", "/v/旅行", "/v/旅行/a.mvlb", "20240105", "1700000123", {}}),
              converted.repository_metadata);
    EXPECT_EQ(2u, converted.schema_version);
    EXPECT_EQ(1u, converted.compatibility_version);
    EXPECT_EQ(3u, converted.package_format_version);
    EXPECT_EQ(state::running_build_info().display_version, converted.package_app_version);
    EXPECT_EQ("  ", converted.package_database_name) << "copied unchanged, blank included";
    EXPECT_EQ(s.library_extra_fields, converted.extra_fields);
    EXPECT_EQ(s.library_package_extra_fields, converted.package_extra_fields);
    EXPECT_EQ(s.library_cover_assets_by_task_id, converted.package_cover_assets_by_task_id);
    EXPECT_EQ(s.download_task_history, converted.download_task_history) << "hidden tasks are not filtered";
    EXPECT_EQ(s.runtime_logs, converted.runtime_logs);
    EXPECT_EQ(s.settings, converted.settings);

    // Trimming serves just to detect a blank version. A version with content keeps its surrounding
    // spaces, so " 7.1 " comes out as it went in. Likewise schema 1 is not raised to 2, because
    // just zero is replaced.
    s.library_app_version = " 7.1 ";
    s.library_schema_version = 1;
    // Passing a temporary copy exercises the conversion from an rvalue and leaves s intact for the
    // comparisons that follow.
    auto const moved = state::LibraryDatabase::from(state::AppState(s), clock_at);
    EXPECT_EQ(" 7.1 ", moved.package_app_version);
    EXPECT_EQ(1u, moved.schema_version);
    EXPECT_EQ(s.download_task_history, moved.download_task_history);
}

TEST(MacDatabasePackageRecord, AliasesDefaultsAndOrder)
{
    // An empty nested state is enough for a package. Its format version defaults to 1, unlike the
    // nested document's schema version, which defaults to 2.
    auto const only_state = state::mac_database_package_from_json_value(tree(R"({"state": {}})"), clock_at);
    ASSERT_TRUE(only_state) << only_state.error().message;
    EXPECT_EQ(1u, only_state->format_version);
    EXPECT_EQ("未命名数据库", only_state->database_name);
    EXPECT_EQ("", only_state->package_purpose);
    EXPECT_EQ(state::DatabaseEmbeddedContent{}, only_state->embedded_content);

    // The reader accepts the "Id" spelling as a second name for the field, while writing uses the
    // "ID" spelling. Documents therefore change spelling after one read and write.
    auto const alias = state::mac_database_package_from_json_value(
        tree(R"({"coverAssetsByTaskId": {"t": {"base64Data": "AA=="}}, "x": 1})"), clock_at);
    ASSERT_TRUE(alias) << alias.error().message;
    ASSERT_EQ(1u, alias->cover_assets_by_task_id.count("t"));
    auto const written = json::to_tree(*alias);
    EXPECT_TRUE(written.contains("coverAssetsByTaskID"));
    EXPECT_FALSE(written.contains("coverAssetsByTaskId"));
    std::vector<std::string> keys;
    for (auto const& [key, value] : written.items())
    {
        keys.push_back(key);
    }
    // A tree lists its keys in sorted order, known and unknown together. "x" comes last because of
    // its letter, not because it is unknown.
    std::vector<std::string> const expected_keys = {"appVersion",
                                                    "coverAssetsByTaskID",
                                                    "databaseName",
                                                    "embeddedContent",
                                                    "exportedAt",
                                                    "firstFrameAssetsByVideoID",
                                                    "formatVersion",
                                                    "packagePurpose",
                                                    "state",
                                                    "x"};
    EXPECT_EQ(expected_keys, keys);

    // The two spellings are different JSON keys, so both survive parsing and collide when they
    // fill the same field. The error names the "ID" spelling. 4294967295 is the largest u32 and
    // must still read, and an empty appVersion is valid text, unlike null.
    std::vector<ReadRow> const rows = {
        {R"({"coverAssetsByTaskID": {}, "coverAssetsByTaskId": {}})", "duplicate field `coverAssetsByTaskID`"},
        {R"({"formatVersion": 4294967295})", ""},
        {R"({"formatVersion": "1"})", "invalid type: string \"1\", expected u32"},
        {R"({"appVersion": null})", "invalid type: null, expected a string"},
        {R"({"appVersion": ""})", ""},
        {R"({"firstFrameAssetsByVideoID": {"v": 1}})", "invalid type: integer `1`, expected struct DatabaseCoverAsset"},
        {R"({"state": null})", "invalid type: null, expected struct LibraryDatabase"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        auto const read = state::mac_database_package_from_json_value(tree(row.input), clock_at);
        if (row.error.empty())
        {
            EXPECT_TRUE(read) << read.error().message;
        }
        else
        {
            // As in the document test, the error is read after this check has confirmed that there
            // is one.
            ASSERT_FALSE(read);
            EXPECT_EQ(row.error, read.error().message);
        }
    }
}

TEST(LibraryDatabaseRecord, MetadataGoesBackIntoTheState)
{
    auto database = state::LibraryDatabase::defaults(clock_at);
    // These values differ from the fallbacks used in the other direction, so a field that was not
    // copied would be noticed.
    database.schema_version = 7;
    database.compatibility_version = 3;
    database.package_format_version = 2;
    database.package_app_version = "6.0";
    database.package_exported_at = "5";
    database.package_cover_assets_by_task_id["t"].mime_type = "image/png";
    database.extra_fields = {{"doc", 1u}};
    database.package_extra_fields = {{"pkg", 2u}};
    auto s = state::AppState::defaults(clock_at);
    // The copy takes no clock: the exported time "5" arrives as stored in the database and is not
    // replaced by the current time.
    state::copy_library_metadata_into_state(s, database);
    EXPECT_EQ(7u, s.library_schema_version);
    EXPECT_EQ(3u, s.library_compatibility_version);
    EXPECT_EQ(2u, s.library_format_version);
    EXPECT_EQ("6.0", s.library_app_version);
    EXPECT_EQ("5", s.library_exported_at);
    EXPECT_EQ(database.package_cover_assets_by_task_id, s.library_cover_assets_by_task_id);
    // Document extras and package extras have separate places in the state. Mixing them up would
    // write unknown keys back at the wrong level.
    EXPECT_EQ(database.extra_fields, s.library_extra_fields);
    EXPECT_EQ(database.package_extra_fields, s.library_package_extra_fields);
}
