/*
 * Checks how the dispatcher turns a command name and a payload into a handler call, and the
 * outcome of that call into a reply. DispatcherTest binds one recording handler to a small command
 * table and runs jobs inline, so a test can read the answer and the decoded arguments as soon as
 * dispatch returns. Arguments are checked against the command's table row first, and several
 * refusal tests also confirm that the handler's call count did not move. The DispatcherCaps tests
 * need no dispatcher: they call decode_argument and decode_bridge_message directly to check size
 * limits.
 */
#include "ipc/dispatcher.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>

namespace
{

// Runs a job at once on the calling thread and counts it by kind. Nothing is deferred, so the
// tests need no waiting, and the counters show which run kind the dispatcher picked.
class InlineExecutor final : public ipc::Executor
{
public:
    void run_sync(std::function<void()> job) override
    {
        ++sync_jobs;
        job();
    }
    void run_async(std::function<void()> job) override
    {
        ++async_jobs;
        job();
    }
    void run_long(std::function<void()> job) override
    {
        ++long_jobs;
        job();
    }
    int sync_jobs = 0;
    int async_jobs = 0;
    int long_jobs = 0;
};

// The order is visible to the page: the refusal of an unknown action lists the values as they
// stand here.
constexpr std::array<std::string_view, 5> Actions{"pause", "resume", "cancel", "retry", "copyLog"};

// Shapes taken from the application's commands; one row per argument kind.
constexpr std::array<ipc::ArgSpec, 2> AddTaskArgs{{
    {"link", ipc::ArgKind::Text},
    {"allowDuplicate", ipc::ArgKind::Flag, true},
}};
constexpr std::array<ipc::ArgSpec, 1> TranscribeArgs{{{"id", ipc::ArgKind::Uuid}}};
// A third value of `true` makes an argument optional, so it may be absent or null. The order
// matters as well: with several required keys missing, the first one here is reported.
constexpr std::array<ipc::ArgSpec, 4> ThumbnailArgs{{
    {"imagePath", ipc::ArgKind::Text},
    {"quality", ipc::ArgKind::U8},
    {"taskId", ipc::ArgKind::Text, true},
    {"pixelWidth", ipc::ArgKind::U32, true},
}};
constexpr std::array<ipc::ArgSpec, 2> TrashArgs{{
    {"ids", ipc::ArgKind::UuidList},
    {"deleteLocalFiles", ipc::ArgKind::Flag},
}};
// The optional flag is spelled out as `false` because the type name and the permitted values come
// after it.
constexpr std::array<ipc::ArgSpec, 2> ActivityArgs{{
    {"activityId", ipc::ArgKind::Text},
    {"action", ipc::ArgKind::Enum, false, "RuntimeActivityAction", Actions},
}};
constexpr std::array<ipc::ArgSpec, 3> MiscArgs{{
    {"ratio", ipc::ArgKind::Number},
    {"titles", ipc::ArgKind::TextMap, true},
    {"onEvent", ipc::ArgKind::Channel, true},
}};

// `misc_async` is the one Async row, so async_jobs counts calls of that command alone.
constexpr std::array<ipc::CommandSpec, 7> TestTable{{
    {"add_download_task", ipc::RunKind::Sync, AddTaskArgs, "AppState"},
    {"transcribe_video", ipc::RunKind::Sync, TranscribeArgs, "AppState"},
    {"prepare_thumbnail", ipc::RunKind::Sync, ThumbnailArgs, "string"},
    {"move_videos_to_trash", ipc::RunKind::Sync, TrashArgs, "AppState"},
    {"perform_runtime_activity_action", ipc::RunKind::Sync, ActivityArgs, "null"},
    {"misc_async", ipc::RunKind::Async, MiscArgs, "null"},
    {"not_bound_yet", ipc::RunKind::Sync, {}, "null"},
}};

struct Answer
{
    bool ok = false;
    std::string json;
    // Tells a refusal from no reply at all, since `ok` is false in both cases.
    bool answered = false;
};

class DispatcherTest : public ::testing::Test
{
protected:
    DispatcherTest()
    {
        // The transparent comparator lets the map be searched with a string_view without building
        // a std::string.
        std::map<std::string, ipc::Handler, std::less<>> handlers;
        for (auto const& spec : TestTable)
        {
            // Left without a handler on purpose, so the table holds a name that is known but has
            // nothing to run. FunctionErrorsAndFaultsBecomeRejections checks that it is answered
            // differently from an unknown name.
            if (spec.name == "not_bound_yet")
            {
                continue;
            }
            handlers.emplace(spec.name, [this](ipc::Invocation const& call, ipc::Args const& args) -> Result<std::string> {
                ++calls;
                last_caller = call.caller_label;
                // Copied so that a test can inspect the arguments after the handler has returned.
                // The pointer stays null until a handler has run.
                last_args = std::make_unique<ipc::Args>(args);
                // The activityId chooses the outcome: "fail" returns an error, "throw" raises an
                // exception and "misread" reads an undeclared key. The command is compared first
                // because the other rows declare no `activityId`, and reading it for them would
                // itself be a fault.
                if (call.command == "perform_runtime_activity_action" && args.text("activityId") == "fail")
                {
                    return make_error(ErrorKind::Invalid, "没有找到这个任务");
                }
                if (call.command == "perform_runtime_activity_action" && args.text("activityId") == "throw")
                {
                    throw std::runtime_error("boom");
                }
                if (call.command == "perform_runtime_activity_action" && args.text("activityId") == "misread")
                {
                    return args.text("activity"); // a key the row does not declare
                }
                return std::string("null");
            });
        }
        dispatcher = std::make_unique<ipc::Dispatcher>(TestTable, std::move(handlers), executor);
    }

    Answer call(std::string_view command, ipc::Payload payload)
    {
        // Shared between this function and the callback, so the callback's target stays valid for
        // as long as the reply exists.
        auto answer = std::make_shared<Answer>();
        auto reply = std::make_shared<platform::Reply>([answer](bool ok, std::string json) {
            answer->ok = ok;
            answer->json = std::move(json);
            answer->answered = true;
        });
        // The local `reply` is kept until the answer has been copied for the return. A reply that
        // dispatch left unused therefore shows as `answered == false`, and not as the generic
        // answer it gives when dropped.
        bool const handled = dispatcher->dispatch(ipc::InvokeMessage{std::string(command), std::move(payload)}, "main", reply);
        EXPECT_TRUE(handled) << command;
        return *answer;
    }

    // Parsing stores non-negative integers as unsigned, unlike payloads built in code, which
    // IntegerWidthsJudgeTheNumberNotItsStorage covers.
    Answer call_json(std::string_view command, std::string_view args) { return call(command, nlohmann::json::parse(args)); }

    // Errors reach the page as a JSON string, so expected texts get the same quoting: a `"yes"`
    // inside the message becomes `\"yes\"` in the answer.
    static std::string rejected(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

    // Declared before `dispatcher`, which is built on it, so it is also destroyed after it.
    InlineExecutor executor;
    std::unique_ptr<ipc::Dispatcher> dispatcher;
    std::atomic<int> calls{0};
    std::string last_caller;
    std::unique_ptr<ipc::Args> last_args;
};

TEST_F(DispatcherTest, UnknownNamesAreNotHandledAndMatchExactly)
{
    // A trailing space, a capital, a shortened name, an empty one and an extended one: matching
    // does no trimming, case folding or prefix search.
    for (std::string_view name : {"add_download_task ", "Add_download_task", "add_download", "", "add_download_taskx"})
    {
        SCOPED_TRACE(name);
        bool replied = false;
        auto reply = std::make_shared<platform::Reply>([&](bool, std::string) { replied = true; });
        EXPECT_FALSE(dispatcher->dispatch(ipc::InvokeMessage{std::string(name), nlohmann::json::object()}, "main", reply));
        reply.reset(); // an unhandled call is the caller's to answer; dropping it answers generically
        EXPECT_TRUE(replied);
    }
    // The name is quoted unchanged, so its trailing space and the separator make two spaces before
    // "not found".
    EXPECT_EQ("Command load_app_state  not found", ipc::Dispatcher::not_found_text("load_app_state "));
    EXPECT_EQ(0, calls);
}

TEST_F(DispatcherTest, RefusalTextsNameKeyAndCommand)
{
    struct Row
    {
        std::string_view command;
        std::string_view args;
        std::string_view expected;
    };
    // A missing key and a null one get different texts, and an optional argument is still refused
    // when its value has the wrong type. A number that is whole but out of range is an "invalid
    // value", as 256 is for u8 (largest 255) and 4294967296 for u32 (one past the largest). A
    // fraction such as 80.5 is an "invalid type". In a list, the text names the offending item,
    // here the 7 after a valid UUID.
    Row const rows[] = {
        {"add_download_task", "{}",
         "invalid args `link` for command `add_download_task`: command add_download_task missing required key link"},
        {"add_download_task", R"({"link":null})",
         "invalid args `link` for command `add_download_task`: invalid type: null, expected a string"},
        {"add_download_task", R"({"link":5})",
         "invalid args `link` for command `add_download_task`: invalid type: integer `5`, expected a string"},
        {"add_download_task", R"({"link":"x","allowDuplicate":"yes"})",
         "invalid args `allowDuplicate` for command `add_download_task`: invalid type: string \"yes\", expected a boolean"},
        {"prepare_thumbnail", R"({"imagePath":"a.jpg","quality":300})",
         "invalid args `quality` for command `prepare_thumbnail`: invalid value: integer `300`, expected u8"},
        {"prepare_thumbnail", R"({"imagePath":"a.jpg","quality":256})",
         "invalid args `quality` for command `prepare_thumbnail`: invalid value: integer `256`, expected u8"},
        {"prepare_thumbnail", R"({"imagePath":"a.jpg","quality":80.5})",
         "invalid args `quality` for command `prepare_thumbnail`: invalid type: floating point `80.5`, expected u8"},
        {"prepare_thumbnail", R"({"imagePath":"a.jpg","quality":80,"pixelWidth":-1})",
         "invalid args `pixelWidth` for command `prepare_thumbnail`: invalid value: integer `-1`, expected u32"},
        {"prepare_thumbnail", R"({"imagePath":"a.jpg","quality":80,"pixelWidth":4294967296})",
         "invalid args `pixelWidth` for command `prepare_thumbnail`: invalid value: integer `4294967296`, expected u32"},
        // Two keys missing: only the first in the table's order is reported.
        {"prepare_thumbnail", "{}",
         "invalid args `imagePath` for command `prepare_thumbnail`: command prepare_thumbnail missing required key imagePath"},
        {"move_videos_to_trash", R"({"ids":["6f9619ff-8b86-4d01-b42d-00c04fc964ff",7],"deleteLocalFiles":true})",
         "invalid args `ids` for command `move_videos_to_trash`: invalid type: integer `7`, expected a UUID string"},
        {"perform_runtime_activity_action", R"({"activityId":"a","action":"stop"})",
         "invalid args `action` for command `perform_runtime_activity_action`: unknown variant `stop`, expected one of "
         "`pause`, `resume`, `cancel`, `retry`, `copyLog`"},
        {"misc_async", R"({"ratio":"1"})",
         "invalid args `ratio` for command `misc_async`: invalid type: string \"1\", expected f64"},
        {"misc_async", R"({"ratio":1,"titles":{"a":1}})",
         "invalid args `titles` for command `misc_async`: invalid type: integer `1`, expected a string"},
        {"misc_async", R"({"ratio":1,"onEvent":"__CHANNEL__:x"})",
         "invalid args `onEvent` for command `misc_async`: invalid channel value `\"__CHANNEL__:x\"`, expected a string "
         "in the `__CHANNEL__:ID` format"},
        // A payload that is not an object holds no keys.
        {"add_download_task", "[\"https://a\"]",
         "invalid args `link` for command `add_download_task`: command add_download_task missing required key link"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.args);
        Answer const answer = call_json(row.command, row.args);
        // Needed before the check of `ok`, which would pass on a default Answer even if no reply
        // had come.
        ASSERT_TRUE(answer.answered);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(rejected(row.expected), answer.json);
    }
    EXPECT_EQ(0, calls) << "no implementing function may run after a refused argument";
}

TEST_F(DispatcherTest, BytesPayloadIsRefusedOnTheFirstKey)
{
    // Bytes have no keys to look up, so the first declared key is blamed, with a text of its own
    // that differs from the one for a missing key.
    Answer const answer = call("add_download_task", ipc::BytesPayload{"AAEC"});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(rejected("invalid args `link` for command `add_download_task`: command add_download_task expected a value "
                       "for key link but the IPC call used a bytes payload"),
              answer.json);
    EXPECT_EQ(0, calls);
}

TEST(DispatcherCaps, OutsideTextIsCappedBeforeTheCommandRuns)
{
    constexpr std::array<std::string_view, 0> NoValues{};
    struct Row
    {
        ipc::ArgSpec spec;
        nlohmann::json value;
        // The whole message is compared: these refusals are plain sentences without the "invalid
        // args" prefix, so the command name passed below does not show up in them.
        std::string refusal; // empty: accepted
    };
    auto const text = [](std::size_t bytes) { return std::string(bytes, 'x'); };
    // Limits in bytes: 65,536 for pasted links, 1,048,576 for ordinary text and 16,777,216 for
    // transcripts.
    constexpr std::size_t Paste = 64 * 1024;
    constexpr std::size_t Short = 1024 * 1024;
    constexpr std::size_t Long = 16 * 1024 * 1024;
    std::string const paste = "粘贴的内容过长，请只粘贴视频链接或分享文案";
    std::string const too_long = "输入的文字过长（单项最多 1 MiB），请缩短后再试";
    std::string const too_long_document = "输入的文稿过长（单项最多 16 MiB），请缩短后再试";
    // For the two smaller limits, a text of exactly the limit passes and one byte more is refused.
    // The limit depends on the key or record name as well as the kind: `link` and `links` get the
    // smallest, `transcriptText` and the transcript record the largest, and the other rows the
    // middle one. The text measured can also be a list item, a map key, a map value or a string
    // nested in an object.
    std::vector<Row> const rows{
        {{"link", ipc::ArgKind::Text}, text(Paste), ""},
        {{"link", ipc::ArgKind::Text}, text(Paste + 1), paste},
        {{"links", ipc::ArgKind::TextList}, nlohmann::json::array({"a", text(Paste + 1)}), paste},
        {{"remark", ipc::ArgKind::Text, true}, text(Short), ""},
        {{"remark", ipc::ArgKind::Text, true}, text(Short + 1), too_long},
        {{"title", ipc::ArgKind::Text, true}, text(Short + 1), too_long},
        {{"transcriptText", ipc::ArgKind::Text, true}, text(Short + 1), ""},
        {{"transcriptText", ipc::ArgKind::Text, true}, text(Long + 1), too_long_document},
        {{"customFieldValues", ipc::ArgKind::TextMap, true}, {{"备注", text(Short + 1)}}, too_long},
        {{"customFieldValues", ipc::ArgKind::TextMap, true}, {{text(Short + 1), "v"}}, too_long},
        {{"patch", ipc::ArgKind::Object}, {{"nested", {{"value", text(Short + 1)}}}}, too_long},
        {{"request", ipc::ArgKind::Record, false, "SaveTranscriptWorkspaceRequest", NoValues},
         {{"documents", nlohmann::json::array({text(Short + 1)})}},
         ""},
        {{"request", ipc::ArgKind::Record, false, "SaveTranscriptWorkspaceRequest", NoValues},
         {{"documents", nlohmann::json::array({text(Long + 1)})}},
         too_long_document},
    };
    for (auto const& row : rows)
    {
        // Shows the size and not the value, which can be more than 16 MiB long.
        SCOPED_TRACE(std::string(row.spec.key) + " " + std::to_string(row.value.dump().size()));
        // The nested braces make a JSON object with a single member, because the inner pair starts
        // with a string.
        ipc::Payload const payload = nlohmann::json{{std::string(row.spec.key), row.value}};
        auto decoded = ipc::decode_argument("cmd", row.spec, payload);
        if (row.refusal.empty())
        {
            EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
        }
        else
        {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(row.refusal, decoded.error().message);
        }
    }
}

TEST(DispatcherCaps, OversizedMessageIsRefusedBeforeParsing)
{
    // Not even valid JSON: the size alone decides.
    std::string const message(64 * 1024 * 1024 + 1, '[');
    // The message is 67,108,865 brackets, one byte over the limit. A parser would complain about
    // syntax, so the expected text shows that the length was checked first.
    auto decoded = ipc::decode_bridge_message(message);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ("请求内容过大（超过 64 MiB），已拒绝", decoded.error().message);
    // The counterpart: a small, well-formed message must still get through the same function.
    std::string const fits =
        "{\"kind\":\"invoke\",\"cmd\":\"x\",\"args\":{\"link\":\"" + std::string(1000, 'a') + "\"}}";
    EXPECT_TRUE(ipc::decode_bridge_message(fits).has_value());
}

TEST_F(DispatcherTest, BadUuidIsRefusedWithParserText)
{
    Answer const answer = call_json("transcribe_video", R"({"id":"not-a-uuid"})");
    EXPECT_FALSE(answer.ok);
    // The JSON quoting is undone first, and then just the start is compared, because the rest is
    // the UUID parser's own wording.
    EXPECT_TRUE(nlohmann::json::parse(answer.json).get<std::string>().starts_with(
        "invalid args `id` for command `transcribe_video`: UUID parsing failed: "))
        << answer.json;
    EXPECT_EQ(0, calls);
}

TEST_F(DispatcherTest, OptionalNullEqualsAbsentAndExtraKeysAreIgnored)
{
    // The same link three times: with the flag absent, with it null, and with a key the row does
    // not declare. The handler must see no difference between them.
    for (std::string_view args : {R"({"link":"https://v.douyin.com/x/"})", R"({"link":"https://v.douyin.com/x/","allowDuplicate":null})",
                                  R"({"link":"https://v.douyin.com/x/","somethingElse":[1,2]})"})
    {
        SCOPED_TRACE(args);
        Answer const answer = call_json("add_download_task", args);
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ("null", answer.json);
        ASSERT_TRUE(last_args);
        // Both declared keys have an entry even when one was not given, and the undeclared key
        // adds none.
        ASSERT_EQ(2U, last_args->size());
        EXPECT_EQ("https://v.douyin.com/x/", last_args->text("link"));
        EXPECT_FALSE(last_args->given("allowDuplicate"));
    }
    Answer const with_flag = call_json("add_download_task", R"({"link":"l","allowDuplicate":true})");
    EXPECT_TRUE(with_flag.ok);
    // The flag reads as a filled optional here, so a value that was sent can be told from one left
    // out.
    EXPECT_EQ(std::optional<bool>(true), last_args->optional_flag("allowDuplicate"));
}

TEST_F(DispatcherTest, DecodedValuesReachTheFunction)
{
    Answer const thumb = call_json("prepare_thumbnail", R"({"imagePath":"a.jpg","quality":80,"pixelWidth":null})");
    ASSERT_TRUE(thumb.ok) << thumb.json;
    EXPECT_EQ(80U, last_args->unsigned_number("quality"));
    EXPECT_FALSE(last_args->given("pixelWidth"));

    // The UUID is sent in capitals and comes back in lower case, which shows that the handler
    // receives a parsed id and not the page's text.
    Answer const trash = call_json("move_videos_to_trash",
                                   R"({"ids":["6F9619FF-8B86-4D01-B42D-00C04FC964FF"],"deleteLocalFiles":false})");
    ASSERT_TRUE(trash.ok) << trash.json;
    ASSERT_EQ(1U, last_args->id_list("ids").size());
    EXPECT_EQ("6f9619ff-8b86-4d01-b42d-00c04fc964ff", uuid::to_string(last_args->id_list("ids")[0]));

    // The whole number 2 is accepted where a Number is declared and reads as 2.0. A channel stays
    // text, prefix included, once its ID has passed the format check.
    Answer const misc = call_json("misc_async", R"({"ratio":2,"titles":{"b":"二","a":"一"},"onEvent":"__CHANNEL__:12"})");
    ASSERT_TRUE(misc.ok) << misc.json;
    EXPECT_EQ(2.0, last_args->number("ratio"));
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "一"}, {"b", "二"}}), last_args->text_map("titles"));
    EXPECT_EQ("__CHANNEL__:12", last_args->text("onEvent"));
    // The two calls before this one are Sync commands, so a count of one belongs to `misc_async`.
    EXPECT_EQ(1, executor.async_jobs);
    EXPECT_EQ("main", last_caller);
}

// Object and array arguments also reach the function as the page wrote them, so that a record reader
// can refuse a key the tree has already collapsed.
TEST_F(DispatcherTest, ObjectArgumentsKeepTheirWrittenText)
{
    struct Row
    {
        std::string_view args;
        std::string_view titles; // the text the function sees for `titles`
    };
    std::vector<Row> const rows = {
        {R"({"ratio":1,"titles":{"a":"一","a":"二"}})", R"({"a":"一","a":"二"})"},
        {R"( { "titles" : { "b" : "x" } , "ratio" : 1 } )", R"({ "b" : "x" })"},
        // A repeated argument keeps its last text, as the tree keeps its last value.
        {R"({"ratio":1,"titles":{"a":"old"},"titles":{"a":"new","a":"newer"}})", R"({"a":"new","a":"newer"})"},
        {R"({"ratio":1,"nested":{"titles":{"z":"1"}},"titles":{"q":"\u4e00"}})", R"({"q":"\u4e00"})"},
        {R"({"ratio":1})", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.args);
        // Built as a complete bridge message because the written text has to be picked up from the
        // raw message. call_json would hand over a parsed tree, in which the repeated keys are
        // already gone.
        std::string const text = R"({"kind":"invoke","cmd":"misc_async","args":)" + std::string(row.args) + "}";
        auto decoded = ipc::decode_bridge_message(text);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        // The fixture is shared by the rows, so the counter starts again to let each row expect
        // exactly one call.
        calls = 0;
        bool ok = false;
        auto reply = std::make_shared<platform::Reply>([&ok](bool answer_ok, std::string) { ok = answer_ok; });
        ASSERT_TRUE(dispatcher->dispatch(std::get<ipc::InvokeMessage>(std::move(decoded).value()), "main", reply));
        ASSERT_EQ(1, calls);
        EXPECT_TRUE(ok);
        ASSERT_TRUE(last_args);
        EXPECT_EQ(row.titles, last_args->written_text("titles"));
        // `ratio` is given in every row, yet has no written text, since that is kept for objects
        // and arrays.
        EXPECT_EQ("", last_args->written_text("ratio"));
    }
}

// Payloads built in the program rather than parsed hold small numbers as signed integers.
TEST_F(DispatcherTest, IntegerWidthsJudgeTheNumberNotItsStorage)
{
    // The literal 80 is an int, so the tree stores it as signed. A width check that looked for
    // unsigned storage would refuse this valid quality.
    Answer const in_range = call("prepare_thumbnail", nlohmann::json{{"imagePath", "a.jpg"}, {"quality", 80}});
    ASSERT_TRUE(in_range.ok) << in_range.json;
    EXPECT_EQ(80U, last_args->unsigned_number("quality"));

    Answer const over = call("prepare_thumbnail", nlohmann::json{{"imagePath", "a.jpg"}, {"quality", 256}});
    EXPECT_EQ(rejected("invalid args `quality` for command `prepare_thumbnail`: invalid value: integer `256`, expected u8"),
              over.json);
    Answer const negative = call("prepare_thumbnail", nlohmann::json{{"imagePath", "a.jpg"}, {"quality", -3}});
    EXPECT_EQ(rejected("invalid args `quality` for command `prepare_thumbnail`: invalid value: integer `-3`, expected u8"),
              negative.json);
    // The first call alone reached the handler; 256 and -3 were stopped while decoding.
    EXPECT_EQ(1, calls);
}

TEST_F(DispatcherTest, FunctionErrorsAndFaultsBecomeRejections)
{
    // An error returned by the handler goes to the page word for word. The action must be a
    // permitted one in these calls, or decoding would refuse them before the handler could run.
    Answer const failed = call_json("perform_runtime_activity_action", R"({"activityId":"fail","action":"copyLog"})");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(rejected("没有找到这个任务"), failed.json);

    Answer const thrown = call_json("perform_runtime_activity_action", R"({"activityId":"throw","action":"pause"})");
    EXPECT_FALSE(thrown.ok);
    // The exception's own text, "boom", does not reach the page, which gets a general sentence
    // instead.
    EXPECT_EQ(rejected("操作失败：程序内部错误，请重试或查看运行日志。"), thrown.json);

    // A binding that reads a key its row does not have is a fault of the program, not of the page.
    Answer const misread = call_json("perform_runtime_activity_action", R"({"activityId":"misread","action":"pause"})");
    EXPECT_FALSE(misread.ok);
    EXPECT_EQ(rejected("操作失败：程序内部错误，请重试或查看运行日志。"), misread.json);

    // The name is in the table, so dispatch reports it as handled and answers with a sentence
    // naming the command, where an unknown name would be left to the caller.
    Answer const unbound = call_json("not_bound_yet", "{}");
    EXPECT_FALSE(unbound.ok);
    EXPECT_EQ(rejected("该功能尚未完成：not_bound_yet"), unbound.json);
}

} // namespace
