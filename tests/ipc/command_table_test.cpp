// The real command table: its shape, and the decoding of every declared argument through the dispatcher.

#include "ipc/command_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "support/ipc_harness.hpp"

namespace
{

using ipc::ArgKind;
using ipc::ArgSpec;
using ipc::CommandSpec;
using test_support::IpcAnswer;
using test_support::IpcHarness;

// Builds the full refusal text that the tests compare by equality, so a change of one character in
// the dispatcher's wording fails them. With command `prepare_thumbnail`, key `quality` and a
// detail ending in "expected u8", the result starts "invalid args `quality` for command
// `prepare_thumbnail`: " and the detail follows unchanged.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(detail);
}

// Nests the missing-key sentence inside the text of invalid_args, so command and key both appear
// twice. For `add_download_task` and `link` it gives "invalid args `link` for command
// `add_download_task`: command add_download_task missing required key link".
std::string missing_key(std::string_view command, std::string_view key)
{
    return invalid_args(
        command, key, "command " + std::string(command) + " missing required key " + std::string(key));
}

// What the reader names as expected for each kind ("invalid type: {found}, expected {this}").
std::string expected_name(ArgSpec const& arg)
{
    // The switch has no default label, so a compiler that warns about unhandled enumerators can
    // point here when a kind is added. valid_value and expect_valid_value_received are written the
    // same way.
    switch (arg.kind)
    {
    // An enum shares the wording of plain text because a value that is no string fails on its
    // type, before any variant is compared. The "unknown variant" message in NamedEdgeCases is for
    // strings that match none of the listed names.
    case ArgKind::Text:
    case ArgKind::Enum:
        return "a string";
    case ArgKind::Uuid:
        return "a UUID string";
    case ArgKind::Flag:
        return "a boolean";
    case ArgKind::U8:
        return "u8";
    case ArgKind::U16:
        return "u16";
    case ArgKind::U32:
        return "u32";
    case ArgKind::U64:
        return "u64";
    case ArgKind::Number:
        return "f64";
    case ArgKind::TextList:
    case ArgKind::UuidList:
    case ArgKind::RecordList:
        return "a sequence";
    case ArgKind::TextMap:
    case ArgKind::Object:
        return "a map";
    // Records are the one kind whose expected text depends on the argument itself: a type_name of
    // RuntimeStateCursor gives "struct RuntimeStateCursor".
    case ArgKind::Record:
        return "struct " + std::string(arg.type_name);
    // Channels have a refusal sentence of their own without an "expected" type name. The tests
    // that go through all kinds build that sentence themselves and leave this empty text out.
    case ArgKind::Channel:
        return "";
    }
    return "";
}

// The hyphenated lowercase form is what uuid::to_string is expected to return, so the other
// spellings in valid_value are compared with this text after decoding.
constexpr std::string_view IdA = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";
constexpr std::string_view IdB = "0e3b1a52-5c1d-4d43-9e2f-1f6a7b8c9d0e";

// A value every argument of this kind accepts, in the less usual spellings where there are several.
nlohmann::json valid_value(ArgSpec const& arg)
{
    switch (arg.kind)
    {
    // The outer spaces and the non-ASCII characters are there to show up trimming or a damaged
    // encoding on the way to the function.
    case ArgKind::Text:
        return " 文本 a ";
    // This is IdA in capitals and without hyphens. The function must receive the same id, which
    // the check proves by printing it back in the hyphenated lowercase form.
    case ArgKind::Uuid:
        return "6F9619FF8B864D01B42D00C04FC964FF";
    case ArgKind::Flag:
        return true;
    // The integer kinds use the largest value of their width, so a decoder that narrows too far or
    // treats the top bit as a sign would change the number seen by the function.
    case ArgKind::U8:
        return 255;
    case ArgKind::U16:
        return 65535;
    case ArgKind::U32:
        return 4294967295U;
    case ArgKind::U64:
        // Parsed from text so that the value takes the same route as a number in a real payload.
        // The JSON library stores it as an unsigned integer, since it is above the signed 64-bit
        // maximum of 9223372036854775807.
        return nlohmann::json::parse("18446744073709551615");
    case ArgKind::Number:
        return 2.5;
    case ArgKind::TextList:
        return nlohmann::json::array({"a", ""});
    // Two more spellings, braces with capitals for IdA and the urn prefix for IdB. Having two
    // different ids in the list also lets the check see whether their order is kept.
    case ArgKind::UuidList:
        return nlohmann::json::array(
            {"{6F9619FF-8B86-4D01-B42D-00C04FC964FF}", "urn:uuid:" + std::string(IdB)});
    case ArgKind::TextMap:
        return nlohmann::json::object({{"b", "二"}, {"a", ""}});
    case ArgKind::Object:
        return nlohmann::json::object({{"x", nlohmann::json::array({1, nullptr})}});
    case ArgKind::Record:
        return nlohmann::json::object({{"videoId", std::string(IdA)}});
    case ArgKind::RecordList:
        return nlohmann::json::parse(
            R"([{"id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","videoFirstFramePath":"/a.jpg"}])");
    // Takes the last listed name, so a search that stops too early in the list would be noticed.
    // back() needs a list that is not empty, which
    // ArgumentKeysAreUniqueCamelCaseAndTypedWhereNamed checks for every enum argument in the
    // table.
    case ArgKind::Enum:
        return std::string(arg.enum_values.back());
    case ArgKind::Channel:
        return "__CHANNEL__:7";
    }
    // Reached for a kind that no case handles. Null counts as absent for an optional argument and
    // is refused for a required one, so such a kind cannot pass as a valid value unnoticed.
    return nullptr;
}

// Checks what the function received for `valid_value(arg)`.
void expect_valid_value_received(ArgSpec const& arg, ipc::Args const& args)
{
    auto const key = arg.key;
    SCOPED_TRACE(arg.key);
    // Stops this helper before an accessor is asked for a value that did not arrive. A fatal
    // assertion in a helper leaves the helper alone, so the calling test goes on with its next
    // argument.
    ASSERT_TRUE(args.given(key));
    switch (arg.kind)
    {
    case ArgKind::Text:
        EXPECT_EQ(" 文本 a ", args.text(key)); // passed on untrimmed
        break;
    case ArgKind::Uuid:
        EXPECT_EQ(IdA, uuid::to_string(args.id(key)));
        break;
    case ArgKind::Flag:
        EXPECT_TRUE(args.flag(key));
        break;
    case ArgKind::U8:
        EXPECT_EQ(255U, args.unsigned_number(key));
        break;
    case ArgKind::U16:
        EXPECT_EQ(65535U, args.unsigned_number(key));
        break;
    case ArgKind::U32:
        EXPECT_EQ(4294967295U, args.unsigned_number(key));
        break;
    case ArgKind::U64:
        EXPECT_EQ(18446744073709551615U, args.unsigned_number(key));
        break;
    case ArgKind::Number:
        EXPECT_EQ(2.5, args.number(key));
        break;
    case ArgKind::TextList:
        EXPECT_EQ((std::vector<std::string>{"a", ""}), args.text_list(key));
        break;
    // The ids are turned back into text before the comparison, so a failure prints readable ids.
    // The vector comparison also demands the order in which the payload listed them.
    case ArgKind::UuidList:
    {
        std::vector<std::string> ids;
        for (auto const& id : args.id_list(key))
        {
            ids.push_back(uuid::to_string(id));
        }
        EXPECT_EQ((std::vector<std::string>{std::string(IdA), std::string(IdB)}), ids);
        break;
    }
    // The payload names "b" before "a", but std::map sorts its keys, so the order of writing does
    // not matter here. The empty value under "a" must survive as an entry.
    case ArgKind::TextMap:
        EXPECT_EQ((std::map<std::string, std::string>{{"a", ""}, {"b", "二"}}), args.text_map(key));
        break;
    // These kinds reach the function as JSON, without conversion into a struct by the dispatcher,
    // so they are compared with a newly built copy of the value that was sent.
    case ArgKind::Object:
    case ArgKind::Record:
    case ArgKind::RecordList:
        EXPECT_EQ(valid_value(arg), args.value(key));
        break;
    // Both arrive as plain text. A channel keeps its whole spelling, prefix included:
    // "__CHANNEL__:7" and not 7.
    case ArgKind::Enum:
    case ArgKind::Channel:
        EXPECT_EQ(valid_value(arg).get<std::string>(), args.text(key));
        break;
    }
}

// Fills in every declared argument, optional ones too. The refusal tests start from this payload
// and spoil a single key, so the refusal they get back can come from that key alone.
nlohmann::json valid_payload(CommandSpec const& command)
{
    // Starts as an explicit object, because a default JSON value is null and a command without
    // arguments would then send null instead of {}.
    auto payload = nlohmann::json::object();
    for (auto const& arg : command.args)
    {
        payload[std::string(arg.key)] = valid_value(arg);
    }
    return payload;
}

// Sync commands run one at a time for every window, so none of them may run a child process, reach
// the network, wait for the user or read or write in proportion to outside files or to the library
// beyond one save: these do, and each gets a thread of its own. The short pool stays free for what the
// windows need all the time.
TEST(CommandTable, SlowCommandsRunOnThreadsOfTheirOwnAndRefreshKeepsTheShortPool)
{
    struct Row
    {
        std::string_view name;
        ipc::RunKind run;
    };
    constexpr ipc::RunKind Long = ipc::RunKind::Long;
    constexpr ipc::RunKind Async = ipc::RunKind::Async;
    constexpr ipc::RunKind Sync = ipc::RunKind::Sync;
    // A chosen set of names, not the whole table: the loop below walks these rows, so a command
    // that is missing here has its run kind unchecked by this test. Add a row when a new command
    // belongs to one of these groups.
    std::vector<Row> const rows{
        // login checks: yt-dlp runs, browser cookie stores are read, the network is reached
        {"check_bilibili_login_status", Long},
        {"check_douyin_login_status", Long},
        {"check_wechat_yuanbao_login_status", Long},
        // cover identification and first frames: ffmpeg runs
        {"identify_post_covers", Long},
        {"generate_video_first_frame_for_optimization", Long},
        {"regenerate_video_first_frames", Long},
        {"set_video_first_frame_as_post_cover", Long},
        {"set_video_frame_at_timestamp", Long},
        {"apply_video_first_frame_optimization", Long},
        {"prepare_video_timeline_frames", Long},
        // speech services: connection tests and the cloud preflight before queueing
        {"test_speech_cloud_connection_command", Long},
        {"test_aliyun_funasr_config", Long},
        {"inspect_speech_cloud_preflight_command", Long},
        {"transcribe_video", Long},
        {"add_batch_transcription_tasks", Long},
        // file and folder inspection
        {"inspect_movuna_files", Long},
        {"inspect_movuna_open_context", Long},
        {"inspect_complete_video_library_package", Long},
        {"preview_table_import", Long},
        {"list_video_attachments", Long},
        {"scan_video_library", Long},
        // imports, library files from outside, relinks that copy or move
        {"import_local_videos", Long},
        {"import_table_to_active_library", Long},
        {"import_video_attachments", Long},
        {"append_movuna_file_to_active_library", Long},
        {"open_standalone_movuna_read_only", Long},
        {"open_video_library", Long},
        {"convert_standalone_movuna_to_library", Long},
        {"relink_missing_videos_from_folder", Long},
        {"relink_video_file", Long},
        {"migrate_user_data_root", Long},
        // exports, packages, backups and file removals
        {"export_completed_table_report", Long},
        {"export_markdown_records", Long},
        {"export_videos_to_movuna_file", Long},
        {"package_complete_video_library", Long},
        {"save_video_library_copy", Long},
        {"clear_all_completed_records_with_backup", Long},
        {"restore_last_cleared_records", Long},
        {"move_videos_to_trash", Long},
        {"purge_videos_from_trash", Long},
        {"clear_thumbnail_cache", Long},
        // pages and services reached over the network, programs the desktop starts
        {"resolve_douyin_homepage_preview", Long},
        {"resolve_douyin_browser_homepage_snapshot", Long},
        {"open_external_link", Long},
        {"open_path_in_explorer", Long},
        {"open_video_in_explorer", Long},
        {"open_video_attachment", Long},
        {"open_bilibili_login_page", Long},
        {"open_douyin_login_page", Long},
        {"open_wechat_yuanbao_login", Long},
        {"prepare_video_attachment_preview", Long},
        {"read_clipboard_text", Long},
        {"copy_video_image_to_clipboard", Long},
        // AI generation may run for over an hour; updates, tools and accounts reach the network
        {"generate_ai_transcript", Long},
        {"get_deepseek_balance", Long},
        {"get_deepseek_models", Long},
        {"check_app_update", Long},
        {"install_app_update", Long},
        {"inspect_toolchain", Long},
        {"repair_toolchain", Long},
        {"get_startup_health_snapshot", Long},
        // what the windows ask for all the time finds the short pool free
        {"get_runtime_state_delta", Async},
        {"get_runtime_video_page", Async},
        {"get_runtime_task_overview", Async},
        {"get_runtime_activity_center_snapshot", Async},
        {"get_runtime_resource_snapshot", Async},
        {"prepare_thumbnail", Async},
        // short work keeps its order
        {"pause_download_task", Sync},
        {"update_video_item", Sync},
        {"load_app_state", Sync},
        {"get_default_user_data_root", Sync},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        CommandSpec const* spec = ipc::find_command(row.name);
        // Fatal because the next line reads through the pointer. The first name missing from the
        // table therefore ends the test, and the rows after it are not looked at.
        ASSERT_NE(nullptr, spec);
        // Compared as integers so that a mismatch prints as two numbers, in the order of the
        // RunKind enumerators, instead of as raw bytes of a scoped enum.
        EXPECT_EQ(static_cast<int>(row.run), static_cast<int>(spec->run));
    }
}

TEST(CommandTable, NamesAreUniqueSortedSnakeCaseOfThirteenToFortyThreeCharacters)
{
    auto const table = ipc::command_table();
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < table.size(); ++i)
    {
        auto const name = table[i].name;
        SCOPED_TRACE(name);
        EXPECT_TRUE(names.insert(name).second) << "duplicate";
        // Both bounds are inclusive. `notify_action` has exactly 13 characters and so sits on the
        // lower one; a shorter or longer new name needs the limits and the test's own name
        // changed.
        EXPECT_GE(name.size(), 13U);
        EXPECT_LE(name.size(), 43U);
        // Digits are refused along with capitals, spaces and hyphens, since the list holds
        // lowercase letters and the underscore alone.
        EXPECT_EQ(std::string_view::npos, name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"));
        if (i > 0)
        {
            // Strictly ascending by byte value, where the underscore sorts before the lowercase
            // letters. A new entry has to be inserted at its place in that order, not in one that
            // ignores underscores.
            EXPECT_LT(table[i - 1].name, name);
        }
        // Compares addresses, not contents. The table must therefore be a view of lasting storage,
        // and find_command must return a pointer into that same storage; a table copied on each
        // call would fail here.
        EXPECT_EQ(&table[i], ipc::find_command(name));
    }
    // A trailing space, a capital letter and an empty name each give a null pointer: the lookup
    // neither trims nor folds case.
    EXPECT_EQ(nullptr, ipc::find_command("load_app_state "));
    EXPECT_EQ(nullptr, ipc::find_command("Load_app_state"));
    EXPECT_EQ(nullptr, ipc::find_command(""));
}

TEST(CommandTable, ArgumentKeysAreUniqueCamelCaseAndTypedWhereNamed)
{
    for (auto const& command : ipc::command_table())
    {
        SCOPED_TRACE(command.name);
        std::set<std::string_view> keys;
        for (auto const& arg : command.args)
        {
            SCOPED_TRACE(arg.key);
            EXPECT_TRUE(keys.insert(arg.key).second) << "duplicate key";
            // Fatal because the next check reads the first character, which an empty key does not
            // have.
            ASSERT_FALSE(arg.key.empty());
            EXPECT_TRUE(arg.key[0] >= 'a' && arg.key[0] <= 'z');
            EXPECT_EQ(std::string_view::npos, arg.key.find('_'));
            // These four kinds carry a type_name and the others must leave it empty. For records
            // the name ends up in refusal texts as "struct " and the type_name, so a missing one
            // would cut the message short.
            bool const named = arg.kind == ArgKind::Record || arg.kind == ArgKind::RecordList ||
                               arg.kind == ArgKind::Enum || arg.kind == ArgKind::Channel;
            EXPECT_EQ(named, !arg.type_name.empty());
            // Holds in both directions: an enum without names could accept nothing, and names on
            // another kind would have no meaning. valid_value relies on this when it takes the
            // last name.
            EXPECT_EQ(arg.kind == ArgKind::Enum, !arg.enum_values.empty());
        }
    }
}

// The five known exceptions, and the clipboard read, which the platform layer serves.
TEST(CommandTable, CommandsBearTheirFunctionsNamesSaveKnownExceptions)
{
    // An entry belongs here when the last part of its implementation differs from the command
    // name. The comparison below works both ways, so a listed command that gets a matching
    // function name must be taken off the list again.
    std::set<std::string_view> const renamed{"notify_action",
                                             "refresh_video_metadata_batch",
                                             "get_wechat_yuanbao_status",
                                             "get_sensevoice_model_status",
                                             "cancel_sensevoice_model_download",
                                             "read_clipboard_text"};
    for (auto const& command : ipc::command_table())
    {
        SCOPED_TRACE(command.name);
        // The "::" is part of the suffix, so the whole last name has to match. A function
        // `x::my_open_video_library` would not count as `open_video_library`, though its text ends
        // the same way.
        bool const same = command.implementation.ends_with("::" + std::string(command.name));
        EXPECT_EQ(!renamed.contains(command.name), same) << command.implementation;
    }
    // This command stands among the exceptions because its implementation is an empty text, which
    // cannot end with "::notify_action".
    EXPECT_EQ("", ipc::find_command("notify_action")->implementation);
}

TEST(CommandTable, OnlyTheInAppBrowserCommandsAreGivenTheCallingWindow)
{
    std::set<std::string_view> with_caller;
    for (auto const& command : ipc::command_table())
    {
        for (auto const& injected : command.injected)
        {
            // An injected runtime has to say which type it is, and the other injected kinds, the
            // caller among them, must leave the type name empty.
            bool const runtime =
                injected.kind == ipc::Injected::Runtime || injected.kind == ipc::Injected::AiRuntime;
            EXPECT_EQ(runtime, !injected.type_name.empty()) << command.name;
            if (injected.kind == ipc::Injected::Caller)
            {
                with_caller.insert(command.name);
            }
        }
    }
    // Compares whole sets, so the test fails both when one of these commands loses the calling
    // window and when another command starts to receive it.
    EXPECT_EQ((std::set<std::string_view>{"clear_douyin_browser_resources",
                                          "enqueue_douyin_browser_capture",
                                          "get_douyin_browser_status",
                                          "open_douyin_browser",
                                          "resolve_douyin_browser_homepage_snapshot"}),
              with_caller);
}

// Runs every command of the real table with recorders in place of the implementing functions.
class RealTableDecoding : public ::testing::Test
{
  protected:
    // GoogleTest builds a new fixture object for each test, so call counts and executor job counts
    // start afresh with this harness. Tests that compare totals for the whole table, or expect
    // zero calls, depend on that.
    RealTableDecoding() : harness(ipc::command_table()) {}

    IpcHarness harness;
};

TEST_F(RealTableDecoding, EmptyPayloadRefusesOnTheFirstRequiredKeyOrRuns)
{
    for (auto const& command : ipc::command_table())
    {
        SCOPED_TRACE(command.name);
        // Arguments are decoded in the order of the table, so with nothing given the refusal names
        // the first one that is not optional. Reordering the arguments of a command changes this
        // message.
        auto const first_required = std::find_if(
            command.args.begin(), command.args.end(), [](ArgSpec const& a) { return !a.optional; });
        // The harness serves the whole loop and its count keeps growing, so each step compares
        // with the count taken just before its own call.
        int const calls_before = harness.calls;
        IpcAnswer const answer = harness.call_json(command.name, "{}");
        ASSERT_TRUE(answer.handled);
        ASSERT_TRUE(answer.answered);
        // With no required argument the command has to run. This covers commands that declare no
        // arguments and those whose arguments are all optional.
        if (first_required == command.args.end())
        {
            EXPECT_TRUE(answer.ok) << answer.json;
            EXPECT_EQ(calls_before + 1, harness.calls);
            ASSERT_TRUE(harness.last_args);
            // An absent optional argument still has its place in the decoded list, so the size
            // equals the number of declared arguments. Whether a value came with it is answered by
            // given().
            ASSERT_EQ(command.args.size(), harness.last_args->size());
            for (std::size_t i = 0; i < command.args.size(); ++i)
            {
                EXPECT_FALSE(harness.last_args->given(command.args[i].key)) << command.args[i].key;
            }
        }
        else
        {
            // A refusal must come before the function is reached, which is why the call count may
            // not move.
            EXPECT_EQ(missing_key(command.name, first_required->key), IpcHarness::rejection(answer));
            EXPECT_EQ(calls_before, harness.calls);
        }
    }
}

TEST_F(RealTableDecoding, BytesPayloadRefusesOnTheFirstKeyOfAnyCommandThatReadsOne)
{
    for (auto const& command : ipc::command_table())
    {
        SCOPED_TRACE(command.name);
        int const calls_before = harness.calls;
        IpcAnswer const answer = harness.call(command.name, ipc::BytesPayload{"AAEC"});
        ASSERT_TRUE(answer.answered);
        // A command that declares no arguments looks up no key, so the form of its payload cannot
        // matter and it runs.
        if (command.args.empty())
        {
            EXPECT_TRUE(answer.ok) << answer.json;
            EXPECT_EQ(calls_before + 1, harness.calls);
            continue;
        }
        // Here the first key counts even when it is optional, unlike with an empty JSON object. A
        // bytes payload has no keys to be absent, so the attempt to read one is itself the error.
        std::string const key(command.args.front().key);
        EXPECT_EQ(invalid_args(command.name,
                               key,
                               "command " + std::string(command.name) + " expected a value for key " + key +
                                   " but the IPC call used a bytes payload"),
                  IpcHarness::rejection(answer));
        EXPECT_EQ(calls_before, harness.calls);
    }
}

TEST_F(RealTableDecoding, ValidValuesOfEveryKindReachTheFunctionAndExtraKeysAreIgnored)
{
    for (auto const& command : ipc::command_table())
    {
        SCOPED_TRACE(command.name);
        auto payload = valid_payload(command);
        // A key that no command declares. It must neither cause a refusal nor turn up in the
        // decoded arguments, which the size check below confirms.
        payload["notAnArgument"] = nlohmann::json::array({1, "x"});
        IpcAnswer const answer = harness.call(command.name, payload);
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(command.name, harness.last_command);
        // Comes before the loop so that a list of another length ends the test at once, before
        // single values are compared.
        ASSERT_EQ(command.args.size(), harness.last_args->size());
        for (std::size_t i = 0; i < command.args.size(); ++i)
        {
            expect_valid_value_received(command.args[i], *harness.last_args);
        }
    }
    // The loop above has called each command exactly once on a new harness, so the number of jobs
    // per executor queue must equal the number of table entries with that run kind. Another call
    // added to this test would upset the totals.
    auto const table = ipc::command_table();
    auto const count = [&](ipc::RunKind kind)
    { return std::count_if(table.begin(), table.end(), [kind](auto const& c) { return c.run == kind; }); };
    EXPECT_EQ(count(ipc::RunKind::Async), harness.executor.async_jobs);
    EXPECT_EQ(count(ipc::RunKind::Long), harness.executor.long_jobs);
    EXPECT_EQ(count(ipc::RunKind::Sync), harness.executor.sync_jobs);
}

TEST_F(RealTableDecoding, OptionalArgumentsTreatNullAndAbsentAlike)
{
    for (auto const& command : ipc::command_table())
    {
        for (std::size_t i = 0; i < command.args.size(); ++i)
        {
            auto const& arg = command.args[i];
            if (!arg.optional)
            {
                continue;
            }
            SCOPED_TRACE(std::string(command.name) + "." + std::string(arg.key));
            // Both forms are tried for each optional argument, with the payload built anew each
            // time so that the first change does not carry over into the second.
            for (bool as_null : {true, false})
            {
                auto payload = valid_payload(command);
                if (as_null)
                {
                    payload[std::string(arg.key)] = nullptr;
                }
                else
                {
                    payload.erase(std::string(arg.key));
                }
                IpcAnswer const answer = harness.call(command.name, payload);
                ASSERT_TRUE(answer.ok) << answer.json;
                // The function runs and sees the argument as not given, so from given() it cannot
                // tell an explicit null from a key that was left out.
                EXPECT_FALSE(harness.last_args->given(arg.key));
            }
        }
    }
}

TEST_F(RealTableDecoding, RequiredArgumentsRefuseNull)
{
    for (auto const& command : ipc::command_table())
    {
        for (auto const& arg : command.args)
        {
            if (arg.optional)
            {
                continue;
            }
            SCOPED_TRACE(std::string(command.name) + "." + std::string(arg.key));
            auto payload = valid_payload(command);
            payload[std::string(arg.key)] = nullptr;
            // A channel refusal quotes the offending JSON value in backticks, while the other
            // kinds name the type that was found and the type that was expected.
            std::string const detail = arg.kind == ArgKind::Channel
                                           ? "invalid channel value `null`, expected a string in the "
                                             "`__CHANNEL__:ID` format"
                                           : "invalid type: null, expected " + expected_name(arg);
            EXPECT_EQ(invalid_args(command.name, arg.key, detail),
                      IpcHarness::rejection(harness.call(command.name, payload)));
        }
    }
}

// One value of the wrong JSON type per kind, with how the reader names it.
struct WrongValue
{
    nlohmann::json value;
    std::string found;
};

WrongValue wrong_value(ArgSpec const& arg)
{
    switch (arg.kind)
    {
    // The string spells a valid boolean, which shows that text is not converted. The number kinds
    // below do the same with "1".
    case ArgKind::Flag:
        return {"true", "string \"true\""};
    case ArgKind::U8:
    case ArgKind::U16:
    case ArgKind::U32:
    case ArgKind::U64:
    case ArgKind::Number:
        return {"1", "string \"1\""};
    // The object's key looks like a list index, yet it must still be read as a map and refused
    // where a sequence is expected.
    case ArgKind::TextList:
    case ArgKind::UuidList:
    case ArgKind::RecordList:
        return {nlohmann::json::object({{"0", "a"}}), "map"};
    case ArgKind::TextMap:
    case ArgKind::Object:
        return {nlohmann::json::array({"a"}), "sequence"};
    // A boolean is used because an array is no sure mistake for a record: NamedEdgeCases has
    // `apply_video_first_frame_optimization` accept a list element written as an array.
    case ArgKind::Record:
        return {false, "boolean `false`"};
    // Covers the kinds that are written as strings: text, UUID, enum and channel. For a channel
    // the `found` text goes unused, as its refusal quotes the value `5` directly.
    default:
        return {5, "integer `5`"};
    }
}

TEST_F(RealTableDecoding, WrongJsonTypesAreRefusedWithFoundAndExpected)
{
    for (auto const& command : ipc::command_table())
    {
        for (auto const& arg : command.args)
        {
            SCOPED_TRACE(std::string(command.name) + "." + std::string(arg.key));
            auto const wrong = wrong_value(arg);
            auto payload = valid_payload(command);
            payload[std::string(arg.key)] = wrong.value;
            // The channel sentence is spelled out with the literal `5`, so it depends on the
            // default case of wrong_value and has to follow a change there.
            std::string const detail =
                arg.kind == ArgKind::Channel
                    ? "invalid channel value `5`, expected a string in the `__CHANNEL__:ID` format"
                    : "invalid type: " + wrong.found + ", expected " + expected_name(arg);
            int const calls_before = harness.calls;
            EXPECT_EQ(invalid_args(command.name, arg.key, detail),
                      IpcHarness::rejection(harness.call(command.name, payload)));
            EXPECT_EQ(calls_before, harness.calls);
        }
    }
}

TEST_F(RealTableDecoding, ListAndMapElementsOfTheWrongTypeRefuseTheWholeArgument)
{
    // Counts the arguments that were really tried, because the switch skips most kinds and a table
    // without lists or maps would otherwise let the test pass with nothing checked.
    int checked = 0;
    for (auto const& command : ipc::command_table())
    {
        for (auto const& arg : command.args)
        {
            nlohmann::json bad;
            std::string detail;
            switch (arg.kind)
            {
            case ArgKind::TextList:
                // In each of these samples the first element is acceptable and the second is not.
                // The refusal must cover the whole argument: the good element may not reach the
                // function on its own.
                bad = nlohmann::json::array({"a", 1});
                detail = "invalid type: integer `1`, expected a string";
                break;
            case ArgKind::UuidList:
                bad = nlohmann::json::array({std::string(IdA), "6f9619ff-8b86-4d01-b42d-00c04fc964fg"});
                // Positions in the parser's message count from 1. The text has 36 characters with
                // its hyphens and the `g` is the last of them, hence 36.
                detail = "UUID parsing failed: invalid character: found `g` at 36";
                break;
            case ArgKind::TextMap:
                bad = nlohmann::json::object({{"a", "x"}, {"b", nullptr}});
                detail = "invalid type: null, expected a string";
                break;
            case ArgKind::RecordList:
                // The empty object comes first and the message is about "x", so a record without
                // fields passes at this stage and just its JSON type is looked at.
                bad = nlohmann::json::array({nlohmann::json::object(), "x"});
                detail = "invalid type: string \"x\", expected struct " + std::string(arg.type_name);
                break;
            default:
                // Inside the switch, `continue` belongs to the loop over the arguments, so kinds
                // without elements to check skip both the call and the count.
                continue;
            }
            SCOPED_TRACE(std::string(command.name) + "." + std::string(arg.key));
            auto payload = valid_payload(command);
            payload[std::string(arg.key)] = bad;
            int const calls_before = harness.calls;
            EXPECT_EQ(invalid_args(command.name, arg.key, detail),
                      IpcHarness::rejection(harness.call(command.name, payload)));
            EXPECT_EQ(calls_before, harness.calls);
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST_F(RealTableDecoding, IntegerArgumentsKeepToTheirWidth)
{
    struct Width
    {
        ArgKind kind;
        std::string_view name;
        std::string_view max;
        std::string_view over; // empty: nothing above the width is an integer in JSON
    };
    // `over` is the first integer above the width, one more than `max`. For 64 bits there is none
    // to test, since the JSON library reads a larger number as floating point.
    Width const widths[] = {
        {ArgKind::U8, "u8", "255", "256"},
        {ArgKind::U16, "u16", "65535", "65536"},
        {ArgKind::U32, "u32", "4294967295", "4294967296"},
        {ArgKind::U64, "u64", "18446744073709551615", ""},
    };
    int checked = 0;
    for (auto const& command : ipc::command_table())
    {
        for (std::size_t i = 0; i < command.args.size(); ++i)
        {
            auto const& arg = command.args[i];
            auto const width = std::find_if(
                std::begin(widths), std::end(widths), [&](Width const& w) { return w.kind == arg.kind; });
            if (width == std::end(widths))
            {
                continue;
            }
            SCOPED_TRACE(std::string(command.name) + "." + std::string(arg.key));
            std::string const key(arg.key);
            auto payload = valid_payload(command);
            // Replaces the one key in the shared payload, runs the command and returns the refusal
            // text, which is empty when the function ran. The number is parsed from text so that
            // "3.0" stays a floating point value and does not become the integer 3.
            auto refusal = [&](std::string_view number)
            {
                payload[key] = nlohmann::json::parse(number);
                return IpcHarness::rejection(harness.call(command.name, payload));
            };
            auto const expected = ", expected " + std::string(width->name);
            // A negative integer has the right type but the wrong value, so it is reported as
            // "invalid value". A fraction fails already on its type and gets "invalid type".
            EXPECT_EQ(invalid_args(command.name, key, "invalid value: integer `-1`" + expected),
                      refusal("-1"));
            EXPECT_EQ(invalid_args(command.name, key, "invalid type: floating point `2.5`" + expected),
                      refusal("2.5"));
            // A whole number written with a decimal point is still floating point in JSON and is
            // refused, with its ".0" kept in the message.
            EXPECT_EQ(invalid_args(command.name, key, "invalid type: floating point `3.0`" + expected),
                      refusal("3.0"));
            if (!width->over.empty())
            {
                EXPECT_EQ(
                    invalid_args(command.name,
                                 key,
                                 "invalid value: integer `" + std::string(width->over) + "`" + expected),
                    refusal(width->over));
            }
            EXPECT_EQ("", refusal("0"));
            // Reads the arguments of the call on the line above, so it has to stay directly after
            // the accepted zero: the next call replaces them.
            EXPECT_EQ(0U, harness.last_args->unsigned_number(arg.key));
            // The upper limit itself must be accepted. With the `over` row this fixes the edge
            // exactly: for u8, 255 runs and 256 is refused.
            EXPECT_EQ("", refusal(width->max));
            ++checked;
        }
    }
    // Makes sure that at least one integer argument was found, though not that each of the four
    // widths occurs in the table.
    EXPECT_GT(checked, 0);
}

// The cases the command contract names one by one.
TEST_F(RealTableDecoding, NamedEdgeCases)
{
    struct Row
    {
        std::string_view command;
        std::string_view payload;
        std::string_view refusal; // empty: the function runs
    };
    std::string const id(IdA);
    // Several rows show which check comes first. An empty `ids` list is valid, so the missing
    // `forceOverwrite` is what gets reported; a null `cursor` is refused on its type and not as
    // missing; the third id "xyz" fails at position 1 within its own text, not within the list.
    // Others show what is not converted: `likeCount` takes no number, `request` takes no JSON
    // packed in a string, and `Action` does not stand for `action`.
    Row const rows[] = {
        {"add_download_task",
         "{}",
         "invalid args `link` for command `add_download_task`: command add_download_task missing required "
         "key link"},
        {"add_download_task",
         R"({"allowDuplicate":true})",
         "invalid args `link` for command `add_download_task`: command add_download_task missing required "
         "key link"},
        {"prepare_thumbnail",
         R"({"imagePath":"a.jpg","quality":300})",
         "invalid args `quality` for command `prepare_thumbnail`: invalid value: integer `300`, expected u8"},
        {"prepare_thumbnail",
         R"({"imagePath":"a.jpg","quality":256})",
         "invalid args `quality` for command `prepare_thumbnail`: invalid value: integer `256`, expected u8"},
        {"prepare_thumbnail",
         R"({"imagePath":"a.jpg","quality":80,"pixelWidth":-1})",
         "invalid args `pixelWidth` for command `prepare_thumbnail`: invalid value: integer `-1`, expected "
         "u32"},
        {"prepare_thumbnail",
         R"({"imagePath":"a.jpg","quality":80,"pixelWidth":4294967296})",
         "invalid args `pixelWidth` for command `prepare_thumbnail`: invalid value: integer `4294967296`, "
         "expected u32"},
        {"prepare_thumbnail", R"({"imagePath":"a.jpg","quality":80})", ""},
        {"move_videos_to_trash",
         R"({"ids":["6f9619ff-8b86-4d01-b42d-00c04fc964ff","0e3b1a52-5c1d-4d43-9e2f-1f6a7b8c9d0e","xyz"],"deleteLocalFiles":true})",
         "invalid args `ids` for command `move_videos_to_trash`: UUID parsing failed: invalid character: "
         "found `x` at 1"},
        {"add_batch_ocr_tasks",
         R"({"ids":["6f9619ff-8b86-4d01-b42d-00c04fc964ff","6f9619ff"],"forceOverwrite":false})",
         "invalid args `ids` for command `add_batch_ocr_tasks`: UUID parsing failed: invalid length: found "
         "8"},
        {"add_batch_ocr_tasks",
         R"({"ids":[]})",
         "invalid args `forceOverwrite` for command `add_batch_ocr_tasks`: command add_batch_ocr_tasks "
         "missing required "
         "key forceOverwrite"},
        {"perform_runtime_activity_action",
         R"({"activityId":"a","action":"stop"})",
         "invalid args `action` for command `perform_runtime_activity_action`: unknown variant `stop`, "
         "expected one of "
         "`pause`, `resume`, `cancel`, `retry`, `copyLog`"},
        {"perform_runtime_activity_action",
         R"({"activityId":"a","action":"CopyLog"})",
         "invalid args `action` for command `perform_runtime_activity_action`: unknown variant `CopyLog`, "
         "expected one "
         "of `pause`, `resume`, `cancel`, `retry`, `copyLog`"},
        {"perform_runtime_activity_action", R"({"activityId":"a","action":"copyLog"})", ""},
        {"update_video_item",
         R"({"id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","likeCount":12})",
         "invalid args `likeCount` for command `update_video_item`: invalid type: integer `12`, expected a "
         "string"},
        {"update_video_item", R"({"id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","title":"新标题"})", ""},
        {"get_runtime_state_delta",
         R"({"cursor":null,"lightweight":true})",
         "invalid args `cursor` for command `get_runtime_state_delta`: invalid type: null, expected struct "
         "RuntimeStateCursor"},
        {"get_runtime_state_delta", R"({"cursor":{"revision":3}})", ""},
        {"get_runtime_video_page",
         R"({"token":"t","offset":-5,"limit":10})",
         "invalid args `offset` for command `get_runtime_video_page`: invalid value: integer `-5`, expected "
         "u64"},
        {"apply_video_first_frame_optimization",
         R"({"updates":[],"failedCount":-1})",
         "invalid args `failedCount` for command `apply_video_first_frame_optimization`: invalid value: "
         "integer `-1`, "
         "expected u64"},
        {"apply_video_first_frame_optimization",
         R"({"updates":[],"failedCount":2.5})",
         "invalid args `failedCount` for command `apply_video_first_frame_optimization`: invalid type: "
         "floating point "
         "`2.5`, expected u64"},
        {"apply_video_first_frame_optimization",
         R"({"updates":[["6f9619ff-8b86-4d01-b42d-00c04fc964ff","/f.jpg"]],"failedCount":3})",
         ""},
        {"relink_missing_videos_from_folder",
         R"({"materialDir":"/m","moveIntoRepository":true})",
         "invalid args `copyIntoRepository` for command `relink_missing_videos_from_folder`: command "
         "relink_missing_videos_from_folder missing required key copyIntoRepository"},
        {"set_video_frame_at_timestamp",
         R"({"id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","timestampSeconds":3,"targetKind":"postCover"})",
         ""},
        {"save_ai_assistant_preferences",
         R"({"request":"{}"})",
         "invalid args `request` for command `save_ai_assistant_preferences`: invalid type: string \"{}\", "
         "expected "
         "struct SaveAiPreferencesRequest"},
        {"install_app_update", R"({"onEvent":"__CHANNEL__:3"})", ""},
        {"install_app_update",
         R"({"onEvent":"3"})",
         "invalid args `onEvent` for command `install_app_update`: invalid channel value `\"3\"`, expected a "
         "string in "
         "the `__CHANNEL__:ID` format"},
        {"notify_action", R"({"action":"保存设置"})", ""},
        {"notify_action",
         R"({"Action":"保存设置"})",
         "invalid args `action` for command `notify_action`: command notify_action missing required key "
         "action"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.command) + " " + std::string(row.payload));
        int const calls_before = harness.calls;
        IpcAnswer const answer = harness.call_json(row.command, row.payload);
        ASSERT_TRUE(answer.answered);
        // rejection() gives an empty text for a command that ran, so one comparison serves both
        // the refused and the accepted rows.
        EXPECT_EQ(row.refusal, IpcHarness::rejection(answer));
        // An accepted row must run its function exactly once and a refused one not at all.
        EXPECT_EQ(calls_before + (row.refusal.empty() ? 1 : 0), harness.calls);
    }
}

TEST_F(RealTableDecoding, DecodedValuesOfTheNamedCases)
{
    ASSERT_TRUE(harness
                    .call_json("prepare_thumbnail",
                               R"({"imagePath":"a.jpg","quality":80,"pixelWidth":null,"cacheOnly":false})")
                    .ok);
    // Four keys were sent but seven entries are expected, one for each declared argument. Adding
    // an argument to this command means changing the number.
    ASSERT_EQ(7U, harness.last_args->size());
    EXPECT_EQ(80U, harness.last_args->unsigned_number("quality"));
    EXPECT_FALSE(harness.last_args->given("pixelWidth"));
    // An explicit false has to stay apart from an absent flag: the optional holds a value, and
    // that value is false.
    EXPECT_EQ(std::optional<bool>(false), harness.last_args->optional_flag("cacheOnly"));

    ASSERT_TRUE(
        harness
            .call_json(
                "set_video_frame_at_timestamp",
                R"({"id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","timestampSeconds":3,"targetKind":"x"})")
            .ok);
    // The payload has the integer 3, which a floating point argument accepts and widens. The
    // integer arguments allow no such change the other way round.
    EXPECT_EQ(3.0, harness.last_args->number("timestampSeconds"));

    ASSERT_TRUE(
        harness.call_json("perform_runtime_activity_action", R"({"activityId":"a","action":"copyLog"})").ok);
    EXPECT_EQ("copyLog", harness.last_args->text("action"));

    // Leaving the key out and sending null must both come back as an empty optional from the typed
    // accessor, not just as a false from given().
    for (std::string_view payload : {R"({})", R"({"model":null})"})
    {
        SCOPED_TRACE(payload);
        ASSERT_TRUE(harness.call_json("test_aliyun_funasr_config", payload).ok);
        EXPECT_EQ(std::nullopt, harness.last_args->optional_text("model"));
    }
}

TEST_F(RealTableDecoding, TranscribeVideoRefusesATextThatIsNoUuidWithTheParsersText)
{
    IpcAnswer const answer = harness.call_json("transcribe_video", R"({"id":"not-a-uuid"})");
    std::string const refusal = IpcHarness::rejection(answer);
    EXPECT_TRUE(
        refusal.starts_with("invalid args `id` for command `transcribe_video`: UUID parsing failed: "))
        << refusal;
    // Takes the expected detail from uuid::parse itself, so the test demands that the dispatcher
    // passes the parser's message on unchanged, whatever its wording.
    EXPECT_EQ(invalid_args("transcribe_video", "id", uuid::parse("not-a-uuid").error().message), refusal);
    // Zero is right as an absolute number because this test has its own harness and makes just
    // this one call.
    EXPECT_EQ(0, harness.calls);
}

TEST_F(RealTableDecoding, CommandsThatTakeNothingIgnoreAnyPayload)
{
    for (std::string_view name : {"check_bilibili_login_status",
                                  "read_clipboard_text",
                                  "open_douyin_login_page",
                                  "open_bilibili_login_page",
                                  "get_runtime_resource_snapshot"})
    {
        SCOPED_TRACE(name);
        auto const* command = ipc::find_command(name);
        ASSERT_NE(nullptr, command);
        // Checked first because the three calls below depend on it: a command that declared even
        // one optional key would refuse the bytes payload.
        EXPECT_TRUE(command->args.empty());
        EXPECT_TRUE(command->injected.empty());
        EXPECT_TRUE(harness.call_json(name, R"({"anything":[1,{"x":null}]})").ok);
        // Null is not an object, yet the command runs, because with no declared arguments no key
        // is ever looked up in the payload.
        EXPECT_TRUE(harness.call_json(name, "null").ok);
        EXPECT_TRUE(harness.call(name, ipc::BytesPayload{"AAEC"}).ok);
    }
}

TEST_F(RealTableDecoding, NamesMatchExactly)
{
    for (std::string_view name :
         {"load_app_state ", "Load_app_state", "load_app_stat", " load_app_state", "LOAD_APP_STATE"})
    {
        SCOPED_TRACE(name);
        IpcAnswer const answer = harness.call_json(name, "{}");
        // An unknown name is left unhandled and also unanswered. That differs from a refused
        // argument, where an answer carrying the error text comes back.
        EXPECT_FALSE(answer.handled);
        EXPECT_FALSE(answer.answered);
    }
    // The counterpart on the same harness: the exact name runs, so the failures above are due to
    // the spelling and not to the setup.
    EXPECT_TRUE(harness.call_json("load_app_state", "{}").ok);
}

} // namespace
