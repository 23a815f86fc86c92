/*
 * Drives the v2.1 candidate decoder with one valid document and many faulty copies of it, and
 * checks either the exact refusal sentence or the library that comes out. Most tests are tables: a
 * row changes a fresh copy of a base document, the copy is opened, and the refusal is compared
 * with the expected text, where an empty text means that it opens. Other tests open a document
 * once and compare the mapped records field by field, or call the resource walk alone. The last
 * ones go through the compatibility reader, with text or a file on disk, to cover size and side
 * effects. The order of checks is part of what is tested, so rows with two faults matter as much
 * as rows with one.
 */
#include "repository/v21_candidate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/base64.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "repository/compatibility.hpp"
#include "state/record_digest.hpp"
#include "support/temp_dir.hpp"
#include "support/v21_document.hpp"

namespace
{

namespace fs = std::filesystem;
namespace v21 = repository::v21_candidate;
using json::Value;
using test_support::V21CoverAsset;
using test_support::V21DeletedTask;
using test_support::V21TaskOne;
using test_support::V21TaskThree;
using test_support::V21TaskTwo;

// Nothing is written at this path: the decoder gets the document in memory and takes the path for
// its metadata. The mapping test expects the parent folder as the root path and the full text as
// the database path, so a change here has to be carried over there.
fs::path const File = "/资料/候选库.mvlb";
// Head of the refusals that come from decoding the document's shape. A sentence without it comes
// from a later stage, so its presence in an expected text also states at which stage the document
// is stopped.
std::string const Structure = "v2.1 candidate 结构不兼容：";

// Takes the document by value and moves it into the decoder. A caller that needs its document
// afterwards passes an lvalue, which is copied, as the large document test does.
Result<state::LibraryDatabase> open(Value document)
{
    return v21::decode_v21_candidate_library(std::move(document), File);
}

// The refusal of a document, or "" when it opens.
std::string refusal_of(Value document)
{
    // Turning success into an empty text lets one equality check serve both kinds of row: an
    // unexpected refusal shows its sentence in the failure, and an unexpected opening shows up as
    // "".
    auto const opened = open(std::move(document));
    return opened ? std::string() : opened.error().message;
}

// Indexing with a pointer can add a last key that is absent, which the "unknown task key" row
// uses. Unknown keys are accepted by the decoder, so a misspelt pointer in a row would add a
// harmless key instead of changing the intended field.
Value& at(Value& document, std::string const& pointer)
{
    return document[Value::json_pointer(pointer)];
}

// Removal needs the container, so the pointer is split into its parent and its last part:
// "/library/extensions" erases the key "extensions" from "/library". The last part is used as an
// object key, so the pointer has to end in a member name, not in an array index.
void erase(Value& document, std::string const& pointer)
{
    Value::json_pointer const path(pointer);
    document[path.parent_pointer()].erase(path.back());
}

// One line of a table test. The name goes into the failure trace, since all rows of a table share
// a single check.
struct V21Row
{
    char const* name;
    // Works on the row's own copy, so it may change or remove whatever it likes without touching
    // the next row.
    std::function<void(Value&)> mutate;
    std::string expected; // the refusal, or "" when the document still opens
};

// Each row's mutation of `base` (the valid document unless given), opened.
void run_rows(std::vector<V21Row> const& rows, Value const& base = test_support::v21_document())
{
    for (auto const& row : rows)
    {
        // Adds the row's name to failures inside this pass of the loop; without it a failure would
        // not tell which row broke.
        SCOPED_TRACE(row.name);
        // A copy for each row keeps mutations from adding up. With large base documents this copy
        // is also the main cost of a row.
        Value document = base;
        row.mutate(document);
        // A non-fatal check, so one wrong sentence does not hide the results of the rows after it.
        EXPECT_EQ(row.expected, refusal_of(std::move(document)));
    }
}

// The closure owns both the pointer and the value, because it runs long after the temporaries of
// the table row are gone. It assigns a copy of the value, so the same closure can be applied to
// more than one document.
std::function<void(Value&)> set(std::string pointer, Value value)
{
    return [pointer = std::move(pointer), value = std::move(value)](Value& document) { at(document, pointer) = value; };
}

// The counterpart of set for a field that is absent. Absence and an explicit null are different
// cases to the decoder, so both helpers are needed.
std::function<void(Value&)> remove(std::string pointer)
{
    return [pointer = std::move(pointer)](Value& document) { erase(document, pointer); };
}

// Builds the sentences that name a task by id. With the rest "的 state 不受支持" it gives "任务 <id> 的
// state 不受支持", with one space on each side of the id.
std::string task_text(char const* id, std::string const& rest)
{
    return "任务 " + std::string(id) + " " + rest;
}

// The baseline of the tables below: if the unchanged document did not open, their rows would
// report that refusal instead of the one they aim at.
TEST(V21Candidate, AValidDocumentOpens)
{
    auto const opened = open(test_support::v21_document());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(v21::is_v21_candidate_library(*opened));
}

// Decoding: positional forms, the order of missing fields, UUID forms, integer bounds and nulls.
TEST(V21Candidate, DecodingFollowsTheRecordsStrictly)
{
    // A missing field and a null field are judged apart. Without the preferences' extensions the
    // document opens, yet a null there is refused as "expected a map"; the library's own
    // extensions may not even be left out. Optional fields such as selectedSource do accept null.
    // Numbers keep their written type: 2.0 is no u32 although its value is whole, and 4294967295
    // is the last number that fits, 4294967296 being 2^32.
    run_rows({
        {"library without extensions", remove("/library/extensions"), Structure + "missing field `extensions`"},
        {"preferences without extensions", remove("/library/preferences/extensions"), ""},
        {"null extensions in preferences",
         set("/library/preferences/extensions", nullptr),
         Structure + "invalid type: null, expected a map"},
        {"null extensions in a task", set("/tasks/0/extensions", nullptr), Structure + "invalid type: null, expected a map"},
        {"empty AI workspace", set("/tasks/0/transcripts/aiWorkspace", Value::object()), ""},
        {"segments missing", remove("/tasks/0/transcripts/speech/recognition/segments"), ""},
        {"segments null",
         set("/tasks/0/transcripts/speech/recognition/segments", nullptr),
         Structure + "invalid type: null, expected a sequence"},
        {"selected source null", set("/tasks/1/transcripts/selectedSource", nullptr), ""},
        {"speech missing", remove("/tasks/1/transcripts/speech"), ""},
        {"format version written as a float", set("/formatVersion", 2.0), Structure + "invalid type: floating point `2.0`, expected u32"},
        {"file size negative", set("/tasks/0/media/fileSizeBytes", -1), Structure + "invalid value: integer `-1`, expected u64"},
        {"sequence number beyond u32",
         set("/tasks/0/sequence/number", 4294967296ULL),
         Structure + "invalid value: integer `4294967296`, expected u32"},
        {"sequence number at the u32 maximum", set("/tasks/0/sequence/number", 4294967295ULL), ""},
        {"unknown task key", set("/tasks/0/notAField", Value{{"deep", 1}}), ""},
        {"library and tasks missing",
         [](Value& d)
         {
             // With both fields gone the refusal names just one, the library, which shows that
             // decoding stops at the first missing field and does not collect them.
             d.erase("library");
             d.erase("tasks");
         },
         Structure + "missing field `library`"},
        {"library missing, assets of a wrong type",
         [](Value& d)
         {
             // The wrong type of the assets is reported although the library is missing too. A
             // present field that cannot be read therefore wins over an absent one.
             d.erase("library");
             d["assets"] = "none";
         },
         Structure + "invalid type: string \"none\", expected struct CandidateAssets"},
        {"sequence in positional form", set("/tasks/0/sequence", Value::array({"20260105", 1})), ""},
        {"empty positional sequence",
         set("/tasks/0/sequence", Value::array()),
         Structure + "invalid length 0, expected struct CandidateSequence with 2 elements"},
        {"positional sequence too long",
         set("/tasks/0/sequence", Value::array({"20260105", 1, 2})),
         Structure + "invalid length 3, expected fewer elements in array"},
        // Only defaulted fields may be left off a positional array's end, not optional ones.
        {"positional segment ending before its optional fields",
         set("/tasks/0/transcripts/speech/recognition/segments", Value::array({Value::array({0.0, 1.5, "你好"})})),
         Structure + "invalid length 3, expected struct CandidateTimelineSegment with 7 elements"},
        {"positional segment without its defaulted tokens",
         set("/tasks/0/transcripts/speech/recognition/segments",
             Value::array({Value::array({0.0, 1.5, "你好", nullptr, nullptr, nullptr})})),
         ""},
        {"text where a number belongs", set("/revision", "7"), Structure + "invalid type: string \"7\", expected u64"},
        {"number where text belongs", set("/tasks/0/link", 5), Structure + "invalid type: integer `5`, expected a string"},
    });
    // Kept out of the table because the tail of this sentence is the UUID parser's own wording;
    // the table compares whole texts, while this check fixes the beginning alone.
    Value bad_id = test_support::v21_document();
    bad_id["tasks"][0]["id"] = "not-a-uuid";
    // rfind with start position 0 can match nowhere but at the beginning, so a result of 0 means
    // "starts with". The document is passed as an lvalue and copied, which leaves it intact for
    // the second call that prints the message.
    EXPECT_EQ(0u, refusal_of(bad_id).rfind(Structure + "UUID parsing failed: ", 0)) << refusal_of(bad_id);
}

// The spellings are upper case, in braces, as a URN and without hyphens. They have to meet in one
// id, because covers are stored under the id's text and repeated ids are refused by comparing ids.
TEST(V21Candidate, EveryUuidFormReadsAsTheSameId)
{
    std::string const upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    for (std::string const& form : {upper, "{" + std::string(V21TaskOne) + "}", "urn:uuid:" + std::string(V21TaskOne),
                                   std::string("0f8fad5bd9cb469fa16570867728950e")})
    {
        SCOPED_TRACE(form);
        Value document = test_support::v21_document();
        // Replaces the id of the first task alone. No other task carries this id, so none of the
        // spellings can run into the duplicate check.
        document["tasks"][0]["id"] = form;
        auto const opened = open(std::move(document));
        ASSERT_TRUE(opened) << opened.error().message;
        // The comparison goes through the id's printed form, so it covers both parsing and the
        // single form in which ids leave the decoder. Task one gives the first record, hence index
        // 0.
        EXPECT_EQ(V21TaskOne, uuid::to_string(opened->videos.at(0).id));
    }
}

// The contract header, in the order the opening tests it.
TEST(V21Candidate, ContractHeaderIsCheckedFieldByField)
{
    // The required reader version is compared as a pair, major number first. 1.9 opens although 9
    // is greater than the supported minor 1, and 3.0 is refused although 0 is smaller. Name
    // lengths count characters, not bytes: 200 times "库" is 600 bytes in UTF-8 and still opens,
    // while the 201st character is refused. The "reader 2.0" row changes the minor number alone
    // and relies on the base document's major number being 2.
    run_rows({
        {"another schema recognised by its status",
         set("/schema", "com.example.other"),
         "v2.1 candidate schema 必须为 com.movuna.library"},
        {"minor version 2",
         set("/formatMinorVersion", 2),
         "当前仅支持受控读取 .mvlb v2.1 candidate，收到 v2.2；源文件未修改"},
        {"major version 3", set("/formatVersion", 3), "当前仅支持受控读取 .mvlb v2.1 candidate，收到 v3.1；源文件未修改"},
        {"reader 1.9", [](Value& d) { d["minimumReaderVersion"] = 1, d["minimumReaderMinorVersion"] = 9; }, ""},
        {"reader 2.0", set("/minimumReaderMinorVersion", 0), ""},
        {"reader 2.2",
         set("/minimumReaderMinorVersion", 2),
         "该文件要求 reader v2.2，当前受控 reader 最高为 v2.1；源文件未修改"},
        {"reader 3.0",
         [](Value& d) { d["minimumReaderVersion"] = 3, d["minimumReaderMinorVersion"] = 0; },
         "该文件要求 reader v3.0，当前受控 reader 最高为 v2.1；源文件未修改"},
        {"released contract", set("/contractStatus", "released"), "v2.1 合同状态不是 candidate，已拒绝打开"},
        {"another intent", set("/writerIntent", "autosave"), "v2.1 writerIntent 不允许受控只读打开"},
        {"revision 0", set("/revision", 0), "v2.1 revision 必须大于零"},
        {"revision 1", set("/revision", 1), ""},
        {"blank app version", set("/appVersion", "  "), "appVersion 不能为空且最多 64 个字符"},
        {"app version of 65 characters", set("/appVersion", std::string(65, 'v')), "appVersion 不能为空且最多 64 个字符"},
        {"database name of 200 characters", set("/databaseName", [] { std::string s; for (int i = 0; i < 200; ++i) s += "库"; return s; }()), ""},
        {"database name of 201 characters", set("/databaseName", [] { std::string s; for (int i = 0; i < 201; ++i) s += "库"; return s; }()), "databaseName 不能为空且最多 200 个字符"},
        {"unknown writer platform", set("/writerPlatform", "linux-gtk"), "v2.1 writerPlatform 不受支持"},
        {"windows writer", set("/writerPlatform", "windows-desktop"), ""},
        {"swiftui writer", set("/writerPlatform", "macos-swiftui"), ""},
        {"portable save mode", set("/saveMode", "portable"), ""},
        {"other save mode", set("/saveMode", "Library"), "v2.1 saveMode 不受支持"},
    });
}

// Each limit of the walk at its boundary: the limit passes, one more fails with its sentence.
TEST(V21Candidate, ResourceLimitsHoldAtTheirExactBoundaries)
{
    // Wraps the number from the inside out, so nested(n) puts one scalar under exactly n arrays;
    // nested(2) is [[1]]. Value::array states the wrapping explicitly, where a bare list of one
    // element could be taken as a plain copy.
    auto nested = [](unsigned containers)
    {
        Value value = 1;
        for (unsigned i = 0; i < containers; ++i)
        {
            value = Value::array({std::move(value)});
        }
        return value;
    };
    // Decimal counters serve as keys because they cannot repeat; a repeated key would replace a
    // value and leave the object smaller than asked for.
    auto object_of = [](std::size_t keys)
    {
        Value value = Value::object();
        for (std::size_t i = 0; i < keys; ++i)
        {
            value[std::to_string(i)] = nullptr;
        }
        return value;
    };
    // Ten arrays of 99,999 nulls under one root hold 1,000,001 values; one null less, 1,000,000.
    auto values = [](std::size_t total)
    {
        Value root = Value::array();
        for (int i = 0; i < 10; ++i)
        {
            // 99,999 elements stay just under the limit of 100,000 for one array, so the total
            // number of values is what trips the walk. The parentheses choose the constructor that
            // takes a count and a value.
            root.push_back(Value(json::Array(99'999, nullptr)));
        }
        // The helper knows two totals: 1,000,000 takes one null away, and another argument gives
        // the full 1,000,001. The sum is 10 × 99,999 nulls, 10 arrays and the root.
        if (total == 1'000'000)
        {
            root[0].erase(0);
        }
        return root;
    };
    std::string const deep = "v2.1 candidate JSON 嵌套层级过深，已拒绝打开";
    std::string const long_key = "v2.1 candidate 含超长字段名，已拒绝打开";
    struct Limit
    {
        char const* name;
        // A function, not a finished value, so that a text of 16 MiB or a million values exists
        // just while its own row is walked, instead of all of them being held together in the
        // table.
        std::function<Value()> make;
        std::string expected;
    };
    // Limits come in pairs, the last size that passes and the first that does not. The key rows
    // put the long name inside extensions, which shows that free-form parts are walked as well.
    // The last two rows hold the same two faults with the names swapped: members are visited in
    // key order and the walk ends at the first fault, so "a…" decides the sentence before "b…" is
    // reached.
    std::vector<Limit> const rows = {
        {"text of 16 MiB", [] { return Value(std::string(v21::MaxTextBytes, 'a')); }, ""},
        {"text of 16 MiB and a byte", [] { return Value(std::string(v21::MaxTextBytes + 1, 'a')); },
         "v2.1 candidate 含超长文本字段，已拒绝打开"},
        {"array of 100,000", [] { return Value(json::Array(100'000, 0)); }, ""},
        {"array of 100,001", [] { return Value(json::Array(100'001, 0)); }, "v2.1 candidate 含超大数组，已拒绝打开"},
        {"object of 10,000 keys", [&] { return object_of(10'000); }, ""},
        {"object of 10,001 keys", [&] { return object_of(10'001); }, "v2.1 candidate 含字段过多的对象，已拒绝打开"},
        {"key of 4,096 bytes", [] { return Value{{"extensions", {{std::string(4096, 'k'), 1}}}}; }, ""},
        {"key of 4,097 bytes inside extensions",
         [] { return Value{{"extensions", {{std::string(4097, 'k'), 1}}}}; },
         long_key},
        {"scalar under 64 containers", [&] { return nested(64); }, ""},
        {"scalar under 65 containers", [&] { return nested(65); }, deep},
        {"1,000,000 values", [&] { return values(1'000'000); }, ""},
        {"1,000,001 values", [&] { return values(1'000'001); },
         "v2.1 candidate JSON 节点过多，已拒绝打开"},
        {"a long key sorted before a deep value",
         [&] { return Value{{"a" + std::string(5000, 'k'), 1}, {"b", nested(70)}}; },
         long_key},
        {"a long key sorted after a deep value",
         [&] { return Value{{"a", nested(70)}, {"b" + std::string(5000, 'k'), 1}}; },
         deep},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The walk is called directly, so these values need no schema or required fields. Through
        // the full opening they would also have to be valid documents.
        auto const walked = v21::validate_json_resource_limits(row.make());
        // An accepted value is mapped to an empty text, the same convention as in the document
        // tables.
        EXPECT_EQ(row.expected, walked ? std::string() : walked.error().message);
    }
}

// Counts as the walk does: each container and each scalar is one value, keys are not counted.
// {"a": [1, 2]} gives 4: the object, the array and the two numbers.
std::uint64_t values_in(Value const& value)
{
    std::uint64_t count = 1;
    if (value.is_structured())
    {
        for (auto const& member : value)
        {
            count += values_in(member);
        }
    }
    return count;
}

// The opening holds the walk's limits over the whole document, wherever its values sit: in the header
// and in tasks far apart, and at the depth a task's values have within the document.
TEST(V21Candidate, OpeningHoldsTheWalkLimitsAcrossTasks)
{
    // The tasks are many so that the bulk, the nesting and the limits can sit far apart in the
    // list.
    Value base = test_support::v21_document_with_tasks(2'100, 8);
    // The first and the last task carry five arrays of 90,000 nulls each, 900,000 nulls in ten
    // arrays, none above the limit for a single array. Neither task comes near the total alone, so
    // the limit can be met only by a count that runs across tasks.
    for (auto* task : {&base["tasks"][0], &base["tasks"][2'099]})
    {
        for (int i = 0; i < 5; ++i)
        {
            (*task)["extensions"]["bulk" + std::to_string(i)] = Value(json::Array(90'000, nullptr));
        }
    }
    // Solved from the limit: the base, the padding array itself and its nulls have to make exactly
    // 1,000,000 values. The base already holds more than 900,000, so the padding stays below
    // 100,000 elements and cannot trip the array limit instead.
    std::uint64_t const padding = 1'000'000 - values_in(base) - 1; // the padding's own array counts too
    // For a total of 1,000,001 the array gets padding + 1 nulls. The addition comes before the
    // subtraction, which keeps the unsigned intermediate result from going below zero.
    auto const with_values = [&](std::uint64_t total)
    {
        // The total is captured by copy, because the parameter is gone when the row runs; the
        // padding lives until the end of the test and may be captured by reference.
        return [&, total](Value& d)
        { d["extensions"]["padding"] = Value(json::Array(padding + total - 1'000'000, nullptr)); };
    };
    auto const nested = [](unsigned containers)
    {
        Value value = 1;
        for (unsigned i = 0; i < containers; ++i)
        {
            value = Value::array({std::move(value)});
        }
        return value;
    };
    // Root, task list, task and its extensions hold the nested arrays 4 levels down.
    auto const deep_in_task = [&](unsigned containers)
    { return [&, containers](Value& d) { d["tasks"][1'500]["extensions"]["deep"] = nested(containers); }; };
    // 60 arrays plus the 4 containers above them make 64, the deepest position allowed, and 61
    // make 65. A walk that started afresh at each task would let both through, so these rows hold
    // the depth count to the document's root.
    run_rows(
        {
            {"1,000,000 values", with_values(1'000'000), ""},
            {"1,000,001 values", with_values(1'000'001), "v2.1 candidate JSON 节点过多，已拒绝打开"},
            {"a task's scalar under 64 containers", deep_in_task(60), ""},
            {"a task's scalar under 65 containers",
             deep_in_task(61),
             "v2.1 candidate JSON 嵌套层级过深，已拒绝打开"},
        },
        base);
}

// The reader bounds a recognised file's size before anything else: 128 MiB pass, a byte more do not.
TEST(V21Candidate, SizeBoundOfTheFileText)
{
    // Works on text, not on a parsed value, since the bound concerns the bytes of the file.
    std::string const valid = json::write(test_support::v21_document());
    std::string text = valid;
    // Blanks after the closing brace are legal JSON whitespace, so the text reaches the bound to
    // the byte while the document stays valid.
    text.resize(repository::compatibility::MaxCandidateTextBytes, ' ');
    // Enters through the compatibility reader, which has to recognise the format itself; the
    // decoder used elsewhere receives a parsed document and has no text to measure.
    auto const at_bound = repository::compatibility::decode_library_database_compat(text, File, {});
    ASSERT_TRUE(at_bound) << at_bound.error().message;
    EXPECT_TRUE(v21::is_v21_candidate_library(*at_bound));
    // One more blank changes nothing in the content, so the refusal that follows can be due to the
    // size alone.
    text.push_back(' ');
    auto const over = repository::compatibility::decode_library_database_compat(text, File, {});
    ASSERT_FALSE(over);
    EXPECT_EQ(".mvlb v2.1 candidate 超过受控读取上限（128 MiB），源文件未修改", over.error().message);
}

// Gives the hexadecimal digest of the raw cover bytes, not of their base64 text. The row with the
// digest in upper case needs the true value, or it would fail on the digest and show nothing about
// case.
std::string digest_of(std::string const& bytes)
{
    state::Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

// One mutation of the valid document per row, in the order of the document checks (D), the task
// checks (T), the transcript checks (R) and the cover checks (A), each with its sentence.
TEST(V21Candidate, ValidationRefusesEachRuleWithItsSentence)
{
    std::string const one = V21TaskOne;
    // Prefix for the pointers into the one cover of the base document. The asset id is used as a
    // pointer part without escaping, so it may not contain a slash or a tilde.
    std::string const cover = std::string("/assets/covers/") + V21CoverAsset;
    std::string const bytes = test_support::v21_cover_bytes();
    // A backslash may separate folders, as in "视频下载与文稿\一号.mp4", but it gives no way round the
    // rules: "..\x.srt" is refused like "../x". Dates of tasks are checked by shape, so 20261399
    // passes. Segments may overlap and share a start; refused are an end that is not after its
    // start and a start before the previous one. Rows that expect "" mark the permitted side of a
    // rule and are as binding as the refusals.
    run_rows({
        // D
        {"D3 createdAt without a zone", set("/createdAt", "2026-01-01T00:00:00"), "createdAt 必须是带时区的 RFC 3339 时间"},
        {"D3 updatedAt with a space", set("/updatedAt", "2026-01-01 00:00:00Z"), "updatedAt 必须是带时区的 RFC 3339 时间"},
        {"D3 lower-case t and z", set("/createdAt", "2026-01-01t00:00:00z"), ""},
        {"D3 a zone of -0 after the seconds", set("/createdAt", "2026-01-01T00:00:00-0"), ""},
        {"D4 video folder climbing out", set("/library/videoFolder", "../视频"), "library.videoFolder 必须是无目录穿越的资料库相对路径"},
        {"D4 cover folder absolute", set("/library/coverFolder", "/封面图"), "library.coverFolder 必须是无目录穿越的资料库相对路径"},
        {"D4 attachment folder on a drive", set("/library/attachmentFolder", "C:附件"), "library.attachmentFolder 必须是无目录穿越的资料库相对路径"},
        {"D5 too many type options", set("/library/preferences/typeOptions", json::Array(1001, "x")), "v2.1 candidate 的资料库偏好项目过多"},
        {"D6 a repeated type option", set("/library/preferences/typeOptions", Value::array({"口播", "口播"})), "library.preferences.typeOptions 包含空值或重复值"},
        {"D6 a blank preview field", set("/library/preferences/previewFieldOrder", Value::array({" "})), "library.preferences.previewFieldOrder 包含空值或重复值"},
        {"D7 blank custom field id", set("/library/preferences/customFieldDefinitions/0/id", " "), "customFieldDefinition.id 不能为空且最多 200 个字符"},
        {"D7 blank custom field title", set("/library/preferences/customFieldDefinitions/0/title", ""), "customFieldDefinition.title 不能为空且最多 200 个字符"},
        {"D7 a repeated custom field id",
         [](Value& d) { d["library"]["preferences"]["customFieldDefinitions"].push_back({{"id", "custom1"}, {"title", "又一个"}}); },
         "自定义字段 ID 重复：custom1"},
        {"D10 a deleted task reusing a live id", set("/deletedTasks/0/id", one), "任务 ID 重复：" + one},
        {"D12 a completed deleted task counted", set("/statistics/completedCount", 2), "v2.1 statistics 与 tasks/deletedTasks 不一致"},
        {"D12 task count", set("/statistics/taskCount", 4), "v2.1 statistics 与 tasks/deletedTasks 不一致"},
        {"D12 deleted count", set("/statistics/deletedCount", 0), "v2.1 statistics 与 tasks/deletedTasks 不一致"},
        // T
        {"T2 a state in upper case", [](Value& d) { d["tasks"][0]["state"] = "Completed"; d["statistics"]["completedCount"] = 0; }, task_text(V21TaskOne, "的 state 不受支持")},
        {"T3 an empty sequence date", set("/tasks/0/sequence/date", ""), ""},
        {"T3 eight digits that are no date", set("/tasks/0/sequence/date", "20261399"), ""},
        {"T3 seven digits", set("/tasks/0/sequence/date", "2026010"), task_text(V21TaskOne, "的 sequence.date 必须是 YYYYMMDD")},
        {"T3 a date with hyphens", set("/tasks/0/sequence/date", "2026-01-05"), task_text(V21TaskOne, "的 sequence.date 必须是 YYYYMMDD")},
        {"T4 task createdAt", set("/tasks/0/createdAt", "yesterday"), "task.createdAt 必须是带时区的 RFC 3339 时间"},
        {"T4 task completedAt", set("/tasks/0/completedAt", "2026-01-05T09:00:00"), "task.completedAt 必须是带时区的 RFC 3339 时间"},
        {"T4 task deletedAt", set("/deletedTasks/0/deletedAt", ""), "task.deletedAt 必须是带时区的 RFC 3339 时间"},
        {"T5 a backslash path", set("/tasks/0/media/relativePath", "视频下载与文稿\\一号.mp4"), ""},
        {"T5 a dot part", set("/tasks/0/media/relativePath", "./一号.mp4"), "task.media.relativePath 必须是无目录穿越的资料库相对路径"},
        {"T5 a doubled slash", set("/tasks/0/media/relativePath", "视频下载与文稿//一号.mp4"), "task.media.relativePath 必须是无目录穿越的资料库相对路径"},
        {"T5 a trailing slash", set("/tasks/0/media/relativePath", "视频下载与文稿/"), "task.media.relativePath 必须是无目录穿越的资料库相对路径"},
        {"T5 an empty path", set("/tasks/0/media/relativePath", ""), "task.media.relativePath 必须是无目录穿越的资料库相对路径"},
        {"T5 a path of 4097 bytes", set("/tasks/0/media/relativePath", std::string(4097, 'p')), "task.media.relativePath 必须是无目录穿越的资料库相对路径"},
        {"T6 a negative duration", set("/tasks/0/media/durationSeconds", -1.5), "task.media.durationSeconds 必须是有限非负数"},
        {"T6 negative zero", set("/tasks/0/media/durationSeconds", -0.0), ""},
        {"T7 a short digest", set("/tasks/0/media/sha256", "abc"), "task.media.sha256 必须是 64 位十六进制 SHA-256"},
        {"T8 an unknown availability", set("/tasks/0/media/availabilityHint", "gone"), task_text(V21TaskOne, "的 availabilityHint 不受支持")},
        {"T10 a cover path climbing out", set("/tasks/0/cover/relativePath", "封面图/../../x.jpg"), "task.cover.relativePath 必须是无目录穿越的资料库相对路径"},
        {"T11 a missing embedded cover", set("/tasks/0/cover/embeddedAssetID", "cover-9"), task_text(V21TaskOne, "引用了不存在的内嵌封面 cover-9")},
        {"T12 progress 1.0000001", set("/tasks/0/runtime/progress", 1.0000001), "task.runtime.progress 必须位于 0..=1"},
        {"T13 a negative speed", set("/tasks/0/runtime/speedBytesPerSecond", -1), "task.runtime.speedBytesPerSecond 必须是有限非负数"},
        {"T14 too many attachments",
         [](Value& d)
         {
             // Task two starts without attachments, so the list holds exactly the 257 added here.
             auto& list = d["tasks"][1]["attachments"];
             for (int i = 0; i < 257; ++i)
             {
                 char id[40];
                 // Each attachment needs an id of its own, or the duplicate check would have a
                 // reason to refuse too. The counter fills the last group with zeros to twelve
                 // digits, which gives a well-formed id of 36 characters; the buffer of 40 has
                 // room for the end mark.
                 std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
                 list.push_back({{"id", id}, {"displayName", "a"}, {"relativePath", "附件/a"}, {"role", "other"}, {"extensions", Value::object()}});
             }
         },
         task_text(V21TaskTwo, "的附件数量超过受控读取上限")},
        {"T15 a repeated attachment id",
         [](Value& d) { d["tasks"][0]["attachments"].push_back(d["tasks"][0]["attachments"][0]); },
         task_text(V21TaskOne, "的附件 ID 重复：e4eaaaf2-d142-11e1-b3e4-080027620cdd")},
        {"T16 a blank attachment name", set("/tasks/0/attachments/0/displayName", "\u3000"), "attachment.displayName 不能为空且最多 255 个字符"},
        {"T17 an attachment path from the root", set("/tasks/0/attachments/0/relativePath", "/etc/passwd"), "attachment.relativePath 必须是无目录穿越的资料库相对路径"},
        {"T18 an unknown role", set("/tasks/0/attachments/0/role", "virus"), "附件 e4eaaaf2-d142-11e1-b3e4-080027620cdd 的 role 不受支持"},
        {"T19 an attachment digest", set("/tasks/0/attachments/0/sha256", std::string(64, 'g')), "attachment.sha256 必须是 64 位十六进制 SHA-256"},
        {"T19 an attachment time", set("/tasks/0/attachments/0/linkedAt", "2026"), "attachment.linkedAt 必须是带时区的 RFC 3339 时间"},
        // R
        {"R1 another transcript schema", set("/tasks/0/transcripts/schema", "v2"), task_text(V21TaskOne, "的 transcripts.schema 不受支持")},
        {"R2 creative 6", set("/tasks/0/transcripts/selectedSource", "creative.6"), task_text(V21TaskOne, "的 selectedSource 不受支持")},
        {"R3 six creative documents",
         [](Value& d)
         {
             // The indexes run from 1 to 6 without repetition, so a repeated number cannot be the
             // cause. The expected sentence speaks of the count, which places that check before
             // the one on the indexes.
             auto& list = d["tasks"][2]["transcripts"]["creativeTranscripts"];
             for (int i = 1; i <= 6; ++i)
             {
                 list.push_back({{"index", i}, {"name", "稿"}, {"markdown", ""}, {"extensions", Value::object()}});
             }
         },
         task_text(V21TaskThree, "的创作文稿超过五份")},
        {"R4 a repeated index", set("/tasks/0/transcripts/creativeTranscripts/1/index", 2), task_text(V21TaskOne, "的创作文稿编号无效或重复")},
        {"R4 index 0", set("/tasks/0/transcripts/creativeTranscripts/0/index", 0), task_text(V21TaskOne, "的创作文稿编号无效或重复")},
        {"R5 a blank name", set("/tasks/0/transcripts/creativeTranscripts/0/name", " "), "creativeTranscript.name 不能为空且最多 120 个字符"},
        {"R6 a creative path", set("/tasks/0/transcripts/creativeTranscripts/1/relativePath", "../x.md"), "creativeTranscript.relativePath 必须是无目录穿越的资料库相对路径"},
        {"R6 a creative time", set("/tasks/0/transcripts/creativeTranscripts/1/updatedAt", "x"), "creativeTranscript.updatedAt 必须是带时区的 RFC 3339 时间"},
        {"R7 creative 3 of two", set("/tasks/0/transcripts/selectedSource", "creative.3"), task_text(V21TaskOne, "选择了不存在的 creative.3")},
        {"R8 OCR chosen without OCR", set("/tasks/0/transcripts/selectedSource", "ocrSubtitle"), task_text(V21TaskOne, "的 selectedSource 没有对应文稿")},
        {"R9 speech text over 16 MiB", set("/tasks/0/transcripts/speech/text", std::string(v21::MaxTextBytes + 1, 'a')), "v2.1 candidate 含超长文本字段，已拒绝打开"},
        {"R10 speech path", set("/tasks/0/transcripts/speech/relativePath", "a//b"), "transcripts.speech.relativePath 必须是无目录穿越的资料库相对路径"},
        {"R10 speech time", set("/tasks/0/transcripts/speech/updatedAt", "2026-01-01T00:00:00"), "transcripts.speech.updatedAt 必须是带时区的 RFC 3339 时间"},
        {"R12 an unknown engine", set("/tasks/0/transcripts/speech/recognition/engine", "whisper"), task_text(V21TaskOne, "的 recognition.engine 不受支持")},
        {"R13 an unknown model source", set("/tasks/0/transcripts/speech/recognition/modelSource", "web"), task_text(V21TaskOne, "的 modelSource 不受支持")},
        {"R14 elapsed seconds negative", set("/tasks/0/transcripts/speech/recognition/elapsedSeconds", -1), "recognition.elapsedSeconds 必须是有限非负数"},
        {"R15 equal starts, overlapping ends",
         set("/tasks/0/transcripts/speech/recognition/segments",
             Value::array({{{"startSeconds", 0}, {"endSeconds", 2}, {"text", "a"}}, {{"startSeconds", 0}, {"endSeconds", 1}, {"text", "b"}}})),
         ""},
        {"R15 an end equal to its start", set("/tasks/0/transcripts/speech/recognition/segments/1/endSeconds", 1.5), "recognition.segments[1] 时间轴无效或未排序"},
        {"R15 starts going backwards", set("/tasks/0/transcripts/speech/recognition/segments/1/startSeconds", -0.5), "recognition.segments[1] 时间轴无效或未排序"},
        {"R17 SRT path", set("/tasks/0/transcripts/srtSubtitle/relativePath", "/a.srt"), "transcripts.srtSubtitle.relativePath 必须是无目录穿越的资料库相对路径"},
        {"R18 SRT encoding in upper case", set("/tasks/0/transcripts/srtSubtitle/encoding", "UTF-8"), task_text(V21TaskOne, "的 SRT 编码必须为 utf-8")},
        {"R19 a blank cue", set("/tasks/0/transcripts/srtSubtitle/cues/0/text", " "), "srtSubtitle.cues[0] 文本不能为空"},
        {"R19 a cue ending before it starts", set("/tasks/0/transcripts/srtSubtitle/cues/0/endSeconds", 0), "srtSubtitle.cues[0] 时间轴无效或未排序"},
        {"R20 a blank preset", set("/tasks/0/transcripts/srtSubtitle/style/presetID", ""), "subtitleStyle.presetID 不能为空且最多 120 个字符"},
        {"R20 a position outside the frame", set("/tasks/0/transcripts/srtSubtitle/style/normalizedX", 1.5), "subtitleStyle.normalizedX 必须位于 0..=1"},
        {"R21 SRT time", set("/tasks/0/transcripts/srtSubtitle/updatedAt", "now"), "transcripts.srtSubtitle.updatedAt 必须是带时区的 RFC 3339 时间"},
        {"R23 OCR SRT path", set("/tasks/1/transcripts/ocrSubtitle/srtRelativePath", "..\\x.srt"), "transcripts.ocrSubtitle.srtRelativePath 必须是无目录穿越的资料库相对路径"},
        {"R24 a region of width 0", set("/tasks/1/transcripts/ocrSubtitle/region/width", 0), "ocr.region.width 必须位于 0.0000000000000002220446049250313..=1"},
        {"R24 x 0.5 and width 0.5", [](Value& d) { d["tasks"][1]["transcripts"]["ocrSubtitle"]["region"]["x"] = 0.5; d["tasks"][1]["transcripts"]["ocrSubtitle"]["region"]["width"] = 0.5; }, ""},
        {"R24 x 0.5 and width 0.6", [](Value& d) { d["tasks"][1]["transcripts"]["ocrSubtitle"]["region"]["x"] = 0.5; d["tasks"][1]["transcripts"]["ocrSubtitle"]["region"]["width"] = 0.6; }, task_text(V21TaskTwo, "的 OCR 区域超出归一化画面")},
        {"R25 an AI index of 6", set("/tasks/0/transcripts/aiWorkspace/lastAppliedCreativeIndex", 6), task_text(V21TaskOne, "的 AI 文稿编号超出范围")},
        {"R26 speech twice", set("/tasks/0/transcripts/aiWorkspace/comparisonOrder", Value::array({"speech", "speech"})), "aiWorkspace.comparisonOrder 包含无效或重复来源"},
        {"R26 a hidden creative document", set("/tasks/0/transcripts/aiWorkspace/hiddenSystemDocuments", Value::array({"creative.1"})), "aiWorkspace.hiddenSystemDocuments 包含无效或重复来源"},
        {"R26 a creative and speech compared", set("/tasks/0/transcripts/aiWorkspace/comparisonOrder", Value::array({"creative.1", "speech"})), ""},
        // A
        {"A1 an unknown policy", set("/assets/coverPolicy", "all"), "v2.1 assets.coverPolicy 不受支持"},
        {"A2 a cover of 0 bytes", set(cover + "/byteLength", 0), "v2.1 candidate 的单个内嵌封面超过受控读取上限"},
        {"A2 a cover over 8 MiB", set(cover + "/byteLength", 8'388'609), "v2.1 candidate 的单个内嵌封面超过受控读取上限"},
        {"A4 covers over 64 MiB together",
         [](Value& d)
         {
             // Nine covers of 8,388,608 bytes declare 72 MiB, above the 64 MiB allowed together,
             // while each one sits exactly on the limit for a single cover and passes it.
             for (int i = 0; i < 9; ++i)
             {
                 // The copies keep the small base64 data of the original, so their declared size
                 // is false. The refusal still names the total, which shows that the declared
                 // sizes are added up before a mismatch with the data is reported.
                 Value big = d["assets"]["covers"][V21CoverAsset];
                 big["byteLength"] = 8'388'608;
                 d["assets"]["covers"]["big" + std::to_string(i)] = big;
             }
         },
         "v2.1 candidate 的内嵌封面总大小超过受控读取上限"},
        {"A5 a blank media type", set(cover + "/mimeType", " "), "coverAsset.mimeType 不能为空且最多 200 个字符"},
        {"A6 a long extension", set(cover + "/fileExtension", std::string(25, 'e')), "coverAsset.fileExtension 不能为空且最多 24 个字符"},
        {"A7 a digest of 63 digits", set(cover + "/sha256", std::string(63, 'a')), "coverAsset.sha256 必须是 64 位十六进制 SHA-256"},
        {"A8 base64 longer than the size allows", set(cover + "/base64Data", std::string(64, 'A')), std::string("内嵌封面 ") + V21CoverAsset + " 的 base64 长度异常"},
        {"A10 a size that does not match", set(cover + "/byteLength", bytes.size() + 1), std::string("内嵌封面 ") + V21CoverAsset + " 的 byteLength 不一致"},
        {"A11 another digest", set(cover + "/sha256", std::string(64, 'a')), std::string("内嵌封面 ") + V21CoverAsset + " 的 SHA-256 不一致"},
        {"A11 the digest in upper case",
         set(cover + "/sha256", [&] { std::string s = digest_of(bytes); for (auto& c : s) c = static_cast<char>(std::toupper(c)); return s; }()),
         ""},
        {"A9 a trailing newline is trimmed", set(cover + "/base64Data", base64::encode(bytes) + "\n"), ""},
    });
    // A9: the decoder's own words follow the sentence's head.
    Value broken = test_support::v21_document();
    // Starts from correct base64 so that the one fault is the cut made on the next line.
    std::string const data = base64::encode(bytes);
    // Without its last character the text no longer consists of whole groups of four, which the
    // decoder has to reject.
    at(broken, cover + "/base64Data") = data.substr(0, data.size() - 1);
    std::string const head = std::string("内嵌封面 ") + V21CoverAsset + " base64 损坏：";
    std::string const message = refusal_of(broken);
    EXPECT_EQ(0u, message.rfind(head, 0)) << message;
    // The message has to be longer than its head, or the decoder's reason would have been lost on
    // the way.
    EXPECT_GT(message.size(), head.size());
}

// The rich document as the library it becomes, key by key.
TEST(V21Candidate, MappingCarriesEveryFact)
{
    // Expected values are written out as literals and not read from the document, so a change to
    // the shared document in test_support has to be repeated here.
    auto const opened = open(test_support::v21_document());
    ASSERT_TRUE(opened) << opened.error().message;
    auto const& db = *opened;

    // Just the major number goes into this field; the read-only check relies on it being 2.
    EXPECT_EQ(2u, db.package_format_version);
    EXPECT_EQ("2.1.0", db.package_app_version);
    EXPECT_EQ("2026-01-06T12:30:00+08:00", db.package_exported_at);
    EXPECT_EQ("候选库", db.package_database_name);
    // The purpose and the first-frame covers stay empty in a library opened from a candidate.
    EXPECT_EQ("", db.package_purpose);
    EXPECT_TRUE(db.package_first_frame_assets_by_video_id.empty());
    EXPECT_EQ("候选库", db.repository_metadata.display_name);
    EXPECT_EQ("/资料", db.repository_metadata.root_path);
    EXPECT_EQ("/资料/候选库.mvlb", db.repository_metadata.database_path);
    EXPECT_EQ("2026-01-01T00:00:00Z", db.repository_metadata.created_at);
    // Compared as a whole object, so an additional key is a failure as well as a missing one.
    // Facts without a field of their own are kept here under prefixed names.
    EXPECT_EQ((json::Object{{"v21DatabaseID", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
                            {"v21Revision", 7},
                            {"v21WriterPlatform", "macos-appkit"},
                            {"v21SaveMode", "library"}}),
              db.repository_metadata.extra_fields);
    EXPECT_EQ("候选库", db.settings.database_display_name);
    EXPECT_EQ((std::vector<std::string>{"口播", "剧情"}), db.settings.type_options);
    EXPECT_EQ((std::vector<std::string>{"title", "author"}), db.settings.preview_field_order);
    EXPECT_EQ((json::Object{{"title", "标题名"}}), db.settings.completed_column_title_overrides);
    // Compared as parsed JSON, which leaves the order of object keys out of the comparison.
    EXPECT_EQ(json::parse(R"([{"id":"custom1","title":"客户"}])").value(),
              db.settings.extra_fields.at("__v21CandidateCustomFieldDefinitions"));
    EXPECT_EQ(json::parse(R"({"videoFolder":"视频下载与文稿","coverFolder":"封面图","attachmentFolder":"附件"})").value(),
              db.extra_fields.at("__v21CandidateLibraryFolders"));
    EXPECT_EQ((Value{{"theme", "dark"}}), db.extra_fields.at("__v21CandidateLibraryExtensions"));
    // The marker has to be the boolean true; the marker test shows that the text "true" is not
    // accepted.
    EXPECT_EQ(true, db.package_extra_fields.at("__v21CandidateReadOnly"));
    EXPECT_EQ("read-only; v1 production writer unchanged", db.package_extra_fields.at("__v21CandidateWritePolicy"));
    // The complete source document travels with the library, so facts that have no place in the
    // mapped records are still there in their original form.
    EXPECT_EQ(test_support::v21_document(), db.package_extra_fields.at("__v21CandidateOriginalDocument"));

    // Tasks one and two give records; three has neither path nor name; the deleted task gives none.
    ASSERT_EQ(2u, db.videos.size());
    // All three live tasks have a snapshot even though one of them has no record, so the two lists
    // do not share indexes in general.
    ASSERT_EQ(3u, db.download_task_history.size());
    ASSERT_EQ(1u, db.deleted_task_history.size());

    auto const& video = db.videos[0];
    EXPECT_EQ(V21TaskOne, uuid::to_string(video.id));
    EXPECT_EQ("20260105", video.sequence_date);
    EXPECT_EQ(1u, video.sequence_number);
    EXPECT_EQ("一号.mp4", video.file_name);
    EXPECT_EQ("抖音", video.platform);
    EXPECT_EQ("第一条的标题", video.title);
    EXPECT_EQ(video.title, video.original_title);
    EXPECT_EQ("作者甲", video.author_nickname);
    // One link in the document fills three fields of the record.
    EXPECT_EQ("https://v.example/v21/1", video.link);
    EXPECT_EQ(video.link, video.source_link);
    EXPECT_EQ(video.link, video.share_link);
    EXPECT_EQ("2026-01-04 20:00", video.publish_time);
    EXPECT_EQ("2026-01-05T09:00:00+08:00", video.download_time);
    EXPECT_EQ(13, video.duration_seconds) << "12.5 seconds round away from zero";
    EXPECT_EQ(1048576, video.file_size_bytes);
    EXPECT_EQ(3400, video.play_count);
    EXPECT_EQ(12, video.like_count);
    EXPECT_EQ("1080x1920", video.resolution_text);
    // A cover inside the library gets the prefix "file:", whereas the remote cover of task two is
    // passed on unchanged. Both cover fields hold the same text.
    EXPECT_EQ("file:封面图/一号.jpg", video.post_cover_path);
    EXPECT_EQ(video.post_cover_path, video.post_cover_url);
    EXPECT_EQ("视频下载与文稿/一号.mp4", video.downloaded_video_path);
    EXPECT_EQ("视频下载与文稿/一号.txt", video.transcript_path);
    EXPECT_EQ("大家好，这是第一条的语音文稿。", video.transcript_text);
    // The number of the chosen creative text is split off: this field says "creative", and
    // __selectedCreativeTranscriptIndex below holds the 2.
    EXPECT_EQ("creative", video.transcript_source);
    EXPECT_EQ("completed", video.download_status);
    EXPECT_EQ("completed", video.transcription_status);
    // Task one has no OCR text, so the status is absent and not an empty text.
    EXPECT_FALSE(video.ocr_status);
    EXPECT_EQ("口播", video.content_type);
    EXPECT_EQ("备注一", video.remark);
    EXPECT_FALSE(video.deleted);
    EXPECT_EQ((Value{{"pinned", true}}), video.extra_fields.at("__v21CandidateTaskExtensions"));
    // Optional attachment facts that are absent appear as explicit nulls, so a reader of this
    // field finds the same set of keys in each entry.
    EXPECT_EQ(json::parse(R"([{"id":"e4eaaaf2-d142-11e1-b3e4-080027620cdd","displayName":"脚本.pdf",
        "relativePath":"附件/脚本.pdf","role":"reference","mimeType":null,"byteLength":2048,"sha256":null,
        "linkedAt":null,"sourcePage":null,"extensions":{}}])").value(),
              video.extra_fields.at("__v21CandidateAttachments"));

    // These values are texts, numbers and lists included. The duration keeps its fraction here,
    // 12.5, while the record's own field holds the rounded 13, and the digest keeps the upper case
    // of the source. Creative text 1 uses the key without a number for its markdown, but text 2
    // uses ".2"; names carry the number in both cases.
    state::TextMap const expected_fields = {
        {"custom1", "客户甲"},
        {"__repositoryRelativeVideoPath", "视频下载与文稿/一号.mp4"},
        {"__repositoryMaterialMode", "repositoryAsset"},
        {"__repositoryRelativeCoverPath", "封面图/一号.jpg"},
        {"__repositoryVideoFileSize", "1048576"},
        {"__repositoryVideoDuration", "12.5"},
        {"__v21MediaWidth", "1080"},
        {"__v21MediaHeight", "1920"},
        {"__v21MediaSHA256", std::string(64, 'A')},
        {"__v21MediaAvailabilityHint", "missing"},
        {"__repositoryRelativeAttachmentPaths", R"(["附件/脚本.pdf"])"},
        {"__v21CandidateTranscriptSchema", "movuna.transcripts.v2.1-candidate"},
        {"__transcriptStorageSchema", "markdownTripleV2"},
        {"__transcriptSource", "creative"},
        {"__selectedCreativeTranscriptIndex", "2"},
        {"__transcriptTextPath", "视频下载与文稿/一号.txt"},
        {"__transcriptEngine", "sensevoice"},
        {"__sensevoice_model_name", "SenseVoiceSmall"},
        {"__sensevoice_model_source", "App 内置"},
        {"__sensevoice_elapsed_seconds", "1.25"},
        {"__sensevoice_media_duration_seconds", "12.5"},
        {"__sensevoice_peak_memory_bytes", "104857600"},
        {"__sensevoice_segments",
         R"([{"emotion":null,"endSeconds":1.5,"event":null,"language":"zh","startSeconds":0.0,"text":"大家好","tokens":["大","家","好"]},)"
         R"({"emotion":null,"endSeconds":4.0,"event":null,"language":null,"startSeconds":1.5,"text":"这是第一条的语音文稿。","tokens":[]}])"},
        {"__srtSubtitleRelativePath", "视频下载与文稿/一号.srt"},
        {"__srtSubtitleEncoding", "utf-8"},
        {"__srtSubtitleCues", R"([{"endSeconds":1.5,"startSeconds":0.0,"text":"大家好"}])"},
        {"__srtSubtitleStyle",
         R"({"backgroundColor":null,"extensions":{},"fontFamily":null,"fontSize":18.0,"foregroundColor":null,"normalizedX":null,"normalizedY":0.9,"presetID":"classic"})"},
        {"__creativeTranscriptMarkdown.2", "# 改写\n\n第二份"},
        {"__creativeTranscriptName.2", "改写稿"},
        {"__creativeTranscriptMarkdown", "- 要点"},
        {"__creativeTranscriptName.1", "提纲"},
        {"__creativeTranscriptRelativePath.1", "视频下载与文稿/一号.creative1.md"},
        {"__creativeTranscriptCount", "2"},
        {"__aiTranscriptComparisonOrder", R"(["speech","creative.1"])"},
        {"__aiTranscriptHiddenSystemDocuments", "[]"},
    };
    for (auto const& [key, value] : expected_fields)
    {
        SCOPED_TRACE(key);
        // Fatal, because at() on the next line would throw for a missing key.
        ASSERT_TRUE(video.custom_field_values.contains(key));
        EXPECT_EQ(value, video.custom_field_values.at(key));
    }
    // The loop proves that the expected keys are there, and the equal count that there are no
    // others. A new hidden key in the mapping therefore needs a line in the table above.
    EXPECT_EQ(expected_fields.size(), video.custom_field_values.size());

    auto const& task = db.download_task_history[0];
    EXPECT_EQ(V21TaskOne, uuid::to_string(task.id));
    // Parsed back to an id, since the folder id below is computed from its bytes.
    auto const task_id = uuid::parse(V21TaskOne).value();
    // The folder id is a name-based UUID with the library's id as namespace and the 16 raw bytes
    // of the task id as name, not its 36-character text. It is derived and not random, so opening
    // the same file again gives the same folder.
    EXPECT_EQ(uuid::v5(uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301").value(),
                       std::string_view(reinterpret_cast<char const*>(task_id.bytes.data()), 16)),
              task.folder_id);
    EXPECT_EQ("completed", task.state_raw);
    EXPECT_EQ(1.0, task.progress);
    EXPECT_EQ(1048576, task.downloaded_bytes);
    EXPECT_EQ("完成", task.message);
    EXPECT_EQ(13, task.video_duration_seconds);
    EXPECT_EQ("file:封面图/一号.jpg", task.post_cover_url);
    // The snapshot holds the same map as the record, so the long table above vouches for both.
    EXPECT_EQ(video.custom_field_values, task.custom_field_values);
    EXPECT_EQ("2026-01-04 20:00", task.extra_fields.at("publishedAt"));
    // The runtime block is kept whole as well, including its null speed and its own extensions,
    // besides the single fields checked above.
    EXPECT_EQ(json::parse(R"({"progress":1.0,"downloadedBytes":1048576,"totalBytes":1048576,"speedBytesPerSecond":null,
        "message":"完成","extensions":{"attempts":2}})").value(),
              task.extra_fields.at("__v21CandidateRuntime"));

    // Task two: only a drive path as a hint; the remote cover wins; OCR text shown and kept.
    auto const& two = db.videos[1];
    EXPECT_EQ("二号.mov", two.file_name);
    EXPECT_EQ("D:\\素材\\二号.mov", two.downloaded_video_path);
    EXPECT_EQ("https://img.example/2.jpg", two.post_cover_path);
    EXPECT_EQ("画面里的字", two.ocr_text);
    EXPECT_EQ("completed", two.ocr_status);
    // With no path inside the library the material counts as an external link, and the original
    // path is kept both in the record and under a hidden key.
    EXPECT_EQ("externalLink", two.custom_field_values.at("__repositoryMaterialMode"));
    EXPECT_EQ("D:\\素材\\二号.mov", two.custom_field_values.at("__repositoryOriginalVideoPath"));
    EXPECT_EQ(R"({"height":0.2,"width":0.8,"x":0.1,"y":0.7})", two.custom_field_values.at("__ocrSubtitleRegion"));
    EXPECT_EQ("视频下载与文稿/二号.ocr.srt", two.custom_field_values.at("__ocrTranscriptSrtPath"));
    // Empty collections are written out as "0" and "[]" and are not left off, so a reader can tell
    // "none" from "not recorded".
    EXPECT_EQ("0", two.custom_field_values.at("__creativeTranscriptCount"));
    EXPECT_EQ("[]", two.custom_field_values.at("__repositoryRelativeAttachmentPaths"));

    // Index 2 exists in the history alone; with neither a library path nor an outside one its
    // material is marked as missing.
    auto const& third = db.download_task_history[2];
    EXPECT_EQ("missing", third.custom_field_values.at("__repositoryMaterialMode"));
    auto const& deleted = db.deleted_task_history[0];
    EXPECT_EQ(V21DeletedTask, uuid::to_string(deleted.id));
    EXPECT_EQ("deleted", deleted.state_raw);
    EXPECT_EQ("2026-01-06T12:30:00+08:00", deleted.deleted_at);

    // Covers are stored under the id of the task that refers to them, not under their asset id,
    // which moves into the extra fields.
    ASSERT_EQ(1u, db.package_cover_assets_by_task_id.size());
    auto const& cover = db.package_cover_assets_by_task_id.at(V21TaskOne);
    EXPECT_EQ("png", cover.file_extension);
    // Compared after decoding, so a difference in how the base64 text is written does not count as
    // a change of the picture.
    EXPECT_EQ(test_support::v21_cover_bytes(), base64::decode(cover.base64_data).value());
    EXPECT_EQ(V21CoverAsset, cover.extra_fields.at("v21AssetID"));
    EXPECT_EQ(test_support::v21_cover_bytes().size(), cover.extra_fields.at("byteLength").get<std::size_t>());
}

// The snapshot and the record of one task both hold the texts they share; a task without a record, and
// a deleted one, keep theirs in the snapshot alone.
TEST(V21Candidate, SnapshotsAndRecordsEachKeepTheirOwnTexts)
{
    auto const opened = open(test_support::v21_document());
    ASSERT_TRUE(opened) << opened.error().message;
    auto const& video = opened->videos[0];
    auto const& one = opened->download_task_history[0];
    // The third snapshot has no record beside it, so its texts can be found nowhere else but here.
    auto const& three = opened->download_task_history[2];
    auto const& deleted = opened->deleted_task_history[0];
    using Text = std::optional<std::string>;
    // Pairs one text of the mapped library with its literal, so that snapshot and record can be
    // listed side by side.
    struct Case
    {
        char const* name;
        // An optional text, because "absent" and "empty" are different results: the deleted task's
        // video path has to be absent.
        Text actual;
        Text expected;
    };
    // The publish text is expected with its line breaks and outer blanks untouched. The shared
    // texts are compared with literals on both sides and not with each other, so losing one of
    // them in both places would be noticed.
    Case const cases[] = {
        {"snapshot link", one.link, "https://v.example/v21/1"},
        {"snapshot sequence date", one.sequence_date, "20260105"},
        {"record sequence date", video.sequence_date, "20260105"},
        {"snapshot created", one.created_at, "2026-01-05T08:00:00+08:00"},
        {"snapshot completed", one.completed_at, "2026-01-05T09:00:00+08:00"},
        {"record download time", video.download_time, "2026-01-05T09:00:00+08:00"},
        {"snapshot platform", one.source_platform, "抖音"},
        {"record platform", video.platform, "抖音"},
        {"snapshot resolution", one.resolution_text, "1080x1920"},
        {"record resolution", video.resolution_text, "1080x1920"},
        {"snapshot transcript", one.transcript_text, "大家好，这是第一条的语音文稿。"},
        {"record transcript", video.transcript_text, "大家好，这是第一条的语音文稿。"},
        {"snapshot author", one.author_nickname, "作者甲"},
        {"record author", video.author_nickname, "作者甲"},
        {"snapshot publish text", one.publish_text, "\n  第一条的标题  \n第二行说明"},
        {"record publish text", video.publish_text, "\n  第一条的标题  \n第二行说明"},
        {"snapshot content type", one.content_type, "口播"},
        {"record content type", video.content_type, "口播"},
        {"snapshot remark", one.remark, "备注一"},
        {"record remark", video.remark, "备注一"},
        {"snapshot state", one.state_raw, "completed"},
        {"record state", video.download_status, "completed"},
        {"record file name", video.file_name, "一号.mp4"},
        {"snapshot video path", one.downloaded_video_path, "视频下载与文稿/一号.mp4"},
        {"record video path", video.downloaded_video_path, "视频下载与文稿/一号.mp4"},
        {"snapshot creative text",
         one.custom_field_values.at("__creativeTranscriptMarkdown.2"),
         "# 改写\n\n第二份"},
        {"record custom field", video.custom_field_values.at("custom1"), "客户甲"},
        {"snapshot custom field", one.custom_field_values.at("custom1"), "客户甲"},
        {"taskless publish text", three.publish_text, "第三条只有任务"},
        {"taskless created", three.created_at, "2026-01-05T08:00:00+08:00"},
        {"taskless sequence date", three.sequence_date, "20260105"},
        {"taskless transcript schema",
         three.custom_field_values.at("__v21CandidateTranscriptSchema"),
         "movuna.transcripts.v2.1-candidate"},
        {"deleted sequence date", deleted.sequence_date, "20260105"},
        {"deleted video path", deleted.downloaded_video_path, std::nullopt},
    };
    for (auto const& row : cases)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, row.actual);
    }
    EXPECT_EQ((Value{{"pinned", true}}), one.extra_fields.at("__v21CandidateTaskExtensions"));
    // Attachments are JSON and not text, so they stand outside the table; the record's value has
    // already been checked against its literal in the mapping test.
    EXPECT_EQ(video.extra_fields.at("__v21CandidateAttachments"),
              one.extra_fields.at("__v21CandidateAttachments"));
}

// Numbers the library cannot hold stop the mapping with their names; durations round half away.
TEST(V21Candidate, NumberRulesOfTheMapping)
{
    // 9223372036854775808 is 2^63, one more than a signed 64-bit number can hold, and the row
    // below it uses the largest that fits. The document allows these values as u64, so decoding
    // and validation let them pass and the mapping is the first to refuse. 1e19 is likewise above
    // 2^63, about 9.22e18.
    run_rows({
        {"like count above the signed range",
         set("/tasks/0/metadata/likeCount", 9223372036854775808ULL),
         "metadata.likeCount 超出现有资料库可表示范围"},
        {"like count at the signed maximum", set("/tasks/0/metadata/likeCount", 9223372036854775807ULL), ""},
        {"file size above the signed range",
         set("/tasks/0/media/fileSizeBytes", 9223372036854775808ULL),
         "media.fileSizeBytes 超出现有资料库可表示范围"},
        {"downloaded bytes before counts",
         [](Value& d)
         {
             // Both numbers are too large and the runtime one is named, which fixes the order of
             // conversion within a task.
             d["tasks"][0]["runtime"]["downloadedBytes"] = 9223372036854775808ULL;
             d["tasks"][0]["metadata"]["likeCount"] = 9223372036854775808ULL;
         },
         "runtime.downloadedBytes 超出现有资料库可表示范围"},
        {"duration beyond 2^63",
         set("/tasks/0/media/durationSeconds", 1e19),
         "media.durationSeconds 超出现有资料库可表示范围"},
        {"deleted task's count after a live task's",
         [](Value& d)
         {
             // The live task's share count is named before the deleted task's like count: the
             // mapping finishes with the live list first.
             d["tasks"][2]["metadata"]["shareCount"] = 9223372036854775808ULL;
             d["deletedTasks"][0]["metadata"]["likeCount"] = 9223372036854775808ULL;
         },
         "metadata.shareCount 超出现有资料库可表示范围"},
    });
    // Every check of the document comes before a number the library cannot hold, whichever task holds it.
    auto const with_large_count = [](std::function<void(Value&)> also)
    {
        // Each row gets the unmappable count on the first task plus a second fault elsewhere. As
        // the second fault is the one named, validation must have covered the whole document
        // before the first number is converted.
        return [also = std::move(also)](Value& d)
        {
            d["tasks"][0]["metadata"]["likeCount"] = 9223372036854775808ULL;
            also(d);
        };
    };
    run_rows({
        {"a later task's state",
         with_large_count(set("/tasks/2/state", "bogus")),
         task_text(V21TaskThree, "的 state 不受支持")},
        {"a deleted task's date",
         with_large_count(set("/deletedTasks/0/sequence/date", "2026")),
         task_text(V21DeletedTask, "的 sequence.date 必须是 YYYYMMDD")},
        {"the cover policy",
         with_large_count(set("/assets/coverPolicy", "all")),
         "v2.1 assets.coverPolicy 不受支持"},
        {"the statistics",
         with_large_count(set("/statistics/taskCount", 9)),
         "v2.1 statistics 与 tasks/deletedTasks 不一致"},
    });
    // One duration and its two results: the whole seconds of the record and the text kept under
    // the hidden key.
    struct Duration
    {
        double seconds;
        std::int64_t whole;
        char const* text;
    };
    // Halves go up, 12.5 to 13, and 12.4999 stays at 12. The text is the shortest that gives the
    // same number back, written without an exponent: 0.0000001 in full, and 2^63 as
    // 9223372036854776000. That same 2^63 is one above the signed maximum, yet it opens with the
    // maximum as its whole seconds, while the larger 1e19 is refused in the table above. Negative
    // zero gives 0 but keeps its sign in the text.
    for (auto const& row : {Duration{12.5, 13, "12.5"}, Duration{12.4999, 12, "12.4999"}, Duration{-0.0, 0, "-0"},
                            Duration{3.0, 3, "3"}, Duration{12.25, 12, "12.25"}, Duration{0.0000001, 0, "0.0000001"},
                            Duration{9223372036854775808.0, 9223372036854775807, "9223372036854776000"}})
    {
        SCOPED_TRACE(row.text);
        Value document = test_support::v21_document();
        document["tasks"][0]["media"]["durationSeconds"] = row.seconds;
        auto const opened = open(std::move(document));
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(row.whole, opened->videos[0].duration_seconds);
        EXPECT_EQ(row.text, opened->videos[0].custom_field_values.at("__repositoryVideoDuration"));
    }
}

// With faults in several places, the refusal is the one the checks meet first: the document's
// structure, the contract, the header, each task in file order (its id before the rest), the covers.
TEST(V21Candidate, RefusalsOfSeveralFaultsKeepTheCheckedOrder)
{
    // Puts two faults into one document. The order in which they are written has no influence; the
    // expected sentence depends on the order in which the checks meet them.
    auto const both = [](std::function<void(Value&)> first, std::function<void(Value&)> second)
    {
        return [first = std::move(first), second = std::move(second)](Value& d)
        {
            first(d);
            second(d);
        };
    };
    // The structure of the whole file comes first, so a bad link in a deleted task wins over a bad
    // state in the first live one. Repeated ids are found when the second bearer is reached, not
    // in a pass of their own: a bad date in task three is named before a deleted task that repeats
    // an earlier id. The statistics are compared last, after the covers.
    run_rows({
        {"a task's state, then a deleted task's structure",
         both(set("/tasks/0/state", "bogus"), set("/deletedTasks/0/link", 5)),
         Structure + "invalid type: integer `5`, expected a string"},
        {"the header, then a task's structure",
         both(set("/createdAt", "yesterday"), set("/tasks/2/sequence/number", -1)),
         Structure + "invalid value: integer `-1`, expected u32"},
        {"the contract, then a task's state",
         both(set("/writerPlatform", "linux"), set("/tasks/0/state", "bogus")),
         "v2.1 writerPlatform 不受支持"},
        {"the header, then a task's state",
         both(set("/updatedAt", "now"), set("/tasks/0/state", "bogus")),
         "updatedAt 必须是带时区的 RFC 3339 时间"},
        {"two tasks' states",
         both(set("/tasks/2/state", "bogus"), set("/tasks/1/state", "Failed")),
         task_text(V21TaskTwo, "的 state 不受支持")},
        {"a repeated id before the same task's date",
         both(set("/deletedTasks/0/id", V21TaskThree), set("/deletedTasks/0/sequence/date", "2026")),
         std::string("任务 ID 重复：") + V21TaskThree},
        {"a task's date before a later repeated id",
         both(set("/tasks/2/sequence/date", "2026"), set("/deletedTasks/0/id", V21TaskOne)),
         task_text(V21TaskThree, "的 sequence.date 必须是 YYYYMMDD")},
        {"a repeated id before the covers",
         both(set("/assets/coverPolicy", "all"), set("/deletedTasks/0/id", V21TaskTwo)),
         std::string("任务 ID 重复：") + V21TaskTwo},
        {"the covers before the statistics",
         both(set("/statistics/failedCount", 0), set("/assets/coverPolicy", "all")),
         "v2.1 assets.coverPolicy 不受支持"},
    });
}

// A large document: every task in file order, live and deleted apart, records only where a task has a
// video, covers under their tasks' ids; and a fault anywhere named as in a small one.
TEST(V21Candidate, LargeDocumentsKeepFileOrderAndTheirFirstRefusal)
{
    constexpr std::size_t Live = 2'600;
    constexpr std::size_t Deleted = 1'500;
    // Builds all 4,100 tasks in one list and splits it afterwards, so that one index i runs
    // through live and deleted tasks alike.
    Value document = test_support::v21_document_with_tasks(Live + Deleted, 8);
    // The generated tasks are about to refer to the rich document's cover, and a reference to a
    // cover that does not exist would be refused.
    document["assets"] = test_support::v21_document()["assets"];
    auto& tasks = document["tasks"].get_ref<json::Array&>();
    auto& deleted = document["deletedTasks"].get_ref<json::Array&>();
    for (std::size_t i = 0; i < tasks.size(); ++i)
    {
        // A file name is enough to give a live task a video record, so every third task gets one
        // and the others stay without.
        if (i % 3 == 0)
        {
            tasks[i]["media"]["fileName"] = std::to_string(i) + ".mp4";
        }
        // Fives against threes give all four combinations of file name and cover: task 0 has both,
        // 3 a name, 5 a cover and 1 neither.
        if (i % 5 == 0)
        {
            tasks[i]["cover"]["embeddedAssetID"] = V21CoverAsset;
        }
    }
    // Moves the last 1,500 tasks over in their order. The names and covers had to be set before
    // this, while the index still ran over the whole list.
    deleted.assign(std::make_move_iterator(tasks.end() - Deleted), std::make_move_iterator(tasks.end()));
    // Drops the emptied elements that the move left at the end; they would otherwise be read as
    // tasks.
    tasks.resize(Live);
    // Has to be recounted after the split, since wrong statistics are refused. The completed count
    // covers the live tasks alone, although the deleted ones came from the same list.
    document["statistics"] = {
        {"taskCount", Live}, {"completedCount", Live}, {"failedCount", 0}, {"deletedCount", Deleted}};
    // Maps the common index back to the two lists: 2,600 is the first deleted task. It reads the
    // document by reference, so the document has to stay unmoved until the end of the test.
    auto const id_of = [&](std::size_t i)
    { return (i < Live ? tasks[i] : deleted[i - Live])["id"].get<std::string>(); };

    // Passes a copy on purpose: id_of and the rows further down still read this document.
    auto const opened = open(document);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_EQ(Live, opened->download_task_history.size());
    ASSERT_EQ(Deleted, opened->deleted_task_history.size());
    std::vector<std::string> videos;
    std::vector<std::string> covers;
    for (std::size_t i = 0; i < Live + Deleted; ++i)
    {
        auto const& snapshot =
            i < Live ? opened->download_task_history[i] : opened->deleted_task_history[i - Live];
        // Fatal, with the index in its message, so one shift in the order stops at the first wrong
        // task instead of reporting thousands.
        ASSERT_EQ(id_of(i), uuid::to_string(snapshot.id)) << i;
        // The generated text counts from 1, so index 0 carries "第1条", followed by the eight
        // letters asked for above. Together with the id it shows that texts have not been
        // exchanged between tasks.
        ASSERT_EQ("第" + std::to_string(i + 1) + "条\nxxxxxxxx", snapshot.publish_text) << i;
        // Deleted tasks are left out even when they have a file name, because they give no record.
        if (i < Live && i % 3 == 0)
        {
            videos.push_back(id_of(i));
        }
        // No such limit for covers: a deleted task keeps its embedded cover too.
        if (i % 5 == 0)
        {
            covers.push_back(id_of(i));
        }
    }
    std::vector<std::string> video_ids;
    for (auto const& video : opened->videos)
    {
        video_ids.push_back(uuid::to_string(video.id));
    }
    EXPECT_EQ(videos, video_ids);
    // The ids were collected in file order, whereas the library hands out its covers by task id,
    // so the expected list has to be sorted before comparing.
    std::sort(covers.begin(), covers.end());
    std::vector<std::string> cover_ids;
    for (auto const& [task_id, cover] : opened->package_cover_assets_by_task_id)
    {
        cover_ids.push_back(task_id);
    }
    EXPECT_EQ(covers, cover_ids);

    // The last deleted task is the last of the whole file, so a fault there is reached only after
    // all other tasks.
    std::string const last = "/deletedTasks/" + std::to_string(Deleted - 1);
    // The rows copy the large document, not the small default. They check that the size changes
    // neither the sentences nor which of two faults is named.
    run_rows(
        {
            {"the last task's state",
             set(last + "/state", "bogus"),
             "任务 " + id_of(Live + Deleted - 1) + " 的 state 不受支持"},
            {"an early and a late task's state",
             [&](Value& d)
             {
                 // The later fault is written first, yet task 10 has to be named: file order
                 // decides.
                 at(d, "/tasks/2000/state") = "bogus";
                 at(d, "/tasks/10/state") = "bogus";
             },
             "任务 " + id_of(10) + " 的 state 不受支持"},
            {"the last task repeating the first one's id",
             set(last + "/id", id_of(0)),
             "任务 ID 重复：" + id_of(0)},
            {"a late task's structure after an early task's date",
             [&](Value& d)
             {
                 // The bad date sits near the start and the bad link in the last live task, and
                 // the link wins, since decoding covers all tasks before the first date is
                 // checked.
                 at(d, "/tasks/3/sequence/date") = "1";
                 at(d, "/tasks/2599/link") = 5;
             },
             Structure + "invalid type: integer `5`, expected a string"},
            {"a late task's count the library cannot hold",
             set("/tasks/2598/metadata/likeCount", 9223372036854775808ULL),
             "metadata.likeCount 超出现有资料库可表示范围"},
        },
        document);
}

// A custom field named like a hidden key loses to the mapping; paths and sources follow their rules.
TEST(V21Candidate, HiddenKeysOverrideCustomFieldsAndFollowTheirSources)
{
    Value document = test_support::v21_document();
    // The task also has a path inside the library, which takes precedence: the material stays a
    // library asset, and this hint leaves no hidden key behind.
    document["tasks"][0]["media"]["originalPathHint"] = "/old/一号.mp4";
    document["tasks"][0]["transcripts"]["speech"]["recognition"]["modelSource"] = "customCloud";
    // Replaces the whole workspace, so the comparison order of the base document is gone as well
    // and the mapping has to supply its empty list.
    document["tasks"][0]["transcripts"]["aiWorkspace"] = {{"lastAppliedCreativeIndex", 2}};
    auto const opened = open(std::move(document));
    ASSERT_TRUE(opened) << opened.error().message;
    auto const& fields = opened->videos[0].custom_field_values;
    EXPECT_EQ("客户甲", fields.at("custom1"));
    EXPECT_EQ("repositoryAsset", fields.at("__repositoryMaterialMode"));
    EXPECT_FALSE(fields.contains("__repositoryOriginalVideoPath"));
    // This source passes through under its own name, whereas the one in the unchanged document is
    // stored as the text "App 内置".
    EXPECT_EQ("customCloud", fields.at("__sensevoice_model_source"));
    EXPECT_EQ("2", fields.at("__aiTranscriptLastAppliedIndex"));
    EXPECT_EQ("[]", fields.at("__aiTranscriptComparisonOrder"));
}

// The check needs two things at once, the format version 2 and the boolean marker. Each copy below
// spoils one of them and leaves the other in place.
TEST(V21Candidate, ReadOnlyMarker)
{
    auto opened = open(test_support::v21_document());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(v21::is_v21_candidate_library(*opened));
    auto version_one = *opened;
    version_one.package_format_version = 1;
    EXPECT_FALSE(v21::is_v21_candidate_library(version_one));
    auto text_marker = *opened;
    // A text that looks like the boolean does not count, so a marker that changed its type on the
    // way through another format is not recognised.
    text_marker.package_extra_fields["__v21CandidateReadOnly"] = "true";
    EXPECT_FALSE(v21::is_v21_candidate_library(text_marker));

    // The marker belongs to the library and not to its tasks, so a library without tasks has to
    // carry it too.
    Value empty = test_support::v21_document();
    empty["tasks"] = Value::array();
    empty["deletedTasks"] = Value::array();
    // The counts have to follow the emptied lists, or the document would be refused for its
    // statistics.
    empty["statistics"] = {{"taskCount", 0}, {"completedCount", 0}, {"failedCount", 0}, {"deletedCount", 0}};
    auto const none = open(std::move(empty));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->videos.empty());
    EXPECT_TRUE(none->download_task_history.empty());
    EXPECT_EQ("候选库", none->repository_metadata.display_name);
    EXPECT_TRUE(v21::is_v21_candidate_library(*none));
}

// Opening from disk through the library reader leaves the file exactly as it was.
TEST(V21Candidate, OpeningFromDiskNeverWrites)
{
    // A folder of its own, so the listing at the end contains nothing but what this test and the
    // reader put there.
    test_support::TempDir dir;
    auto const file = dir.path() / "候选.mvlb";
    std::string const text = json::write(test_support::v21_document());
    {
        // Binary mode keeps the bytes as they were produced, without translation of line ends.
        std::FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(nullptr, out);
        std::fwrite(text.data(), 1, text.size(), out);
        // Closed before the time is read, so that buffered data cannot reach the file later and
        // change its time.
        std::fclose(out);
    }
    // Taken right before loading; a rewrite by the reader would show as a later time, even with
    // the same content.
    auto const time = fs::last_write_time(file);
    auto const loaded = repository::compatibility::load_existing_library_database_with_recovery(file);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(v21::is_v21_candidate_library(loaded->database));
    // The root path follows the file that was opened, unlike in the other tests, where it comes
    // from the fixed path at the top.
    EXPECT_EQ(dir.path().string(), loaded->database.repository_metadata.root_path);
    EXPECT_EQ(time, fs::last_write_time(file));
    // The file has to be the single entry of the folder, so a backup, a lock or a temporary file
    // left beside it would fail the test as well.
    EXPECT_EQ(std::vector<fs::path>{file}, std::vector<fs::path>(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

} // namespace
