/*
 * Checks the path of a file-picker request from the page's JSON to the platform picker, and the
 * path of the picker's answer back to the page. The plain tests call decode_picker_request
 * directly and compare the decoded request or the exact refusal text. The fixture tests send the
 * command through a Shell attached to a HeadlessPlatform, which hands out answers queued
 * beforehand and records the requests that reached it. A test that expects a picker result
 * therefore queues the answer first, invokes the command, and then reads picker_calls().
 */
#include "ipc/dialog_plugin.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/headless/headless_platform.hpp"
#include "shell/lib.hpp"

namespace
{

using platform::FileFilter;
using platform::PickerRequest;

TEST(DialogPluginTest, DecodesPickerOptions)
{
    // Expected requests start from the defaults and set what the payload should change, so they
    // also state which fields the payload must leave alone.
    PickerRequest full;
    full.title = "导入本地视频";
    full.default_path = "/home/u/视频";
    full.multiple = true;
    full.filters = {FileFilter{"视频文件", {"mp4", "mov"}}};
    PickerRequest folder;
    folder.directory = true;
    PickerRequest save;
    save.save = true;
    save.title = "导出表格";
    save.default_path = "Movuna-导出表格.xls";
    // The payload for this one lists the extensions ".mp4", "" and "MOV": the leading dot goes,
    // the blank entry is dropped and the capitals stay. The second filter, whose extension list is
    // empty, disappears as a whole.
    PickerRequest trimmed_filters;
    trimmed_filters.filters = {FileFilter{"视频文件", {"mp4", "MOV"}}};
    struct Row
    {
        char const* name;
        std::string_view command;
        char const* payload;
        PickerRequest expected;
    };
    // The first payload is two adjacent raw literals joined into one string, so the comma that
    // ends the first half is part of the JSON. Rows ending in `{}` expect a default-constructed
    // request.
    Row const rows[] = {
        {"every option", ipc::dialog_plugin::OpenCommand,
         R"({"options":{"title":"导入本地视频","defaultPath":"/home/u/视频","multiple":true,"directory":false,)"
         R"("filters":[{"name":"视频文件","extensions":["mp4","mov"]}]}})",
         full},
        {"folder", ipc::dialog_plugin::OpenCommand, R"({"options":{"directory":true}})", folder},
        {"save ignores directory and multiple", ipc::dialog_plugin::SaveCommand,
         R"({"options":{"title":"导出表格","defaultPath":"Movuna-导出表格.xls","directory":true,"multiple":true}})", save},
        {"nulls take defaults", ipc::dialog_plugin::OpenCommand,
         R"({"options":{"title":null,"defaultPath":null,"directory":null,"multiple":null,"filters":null}})", {}},
        {"no options", ipc::dialog_plugin::OpenCommand, R"({})", {}},
        {"null options", ipc::dialog_plugin::OpenCommand, R"({"options":null})", {}},
        {"null payload", ipc::dialog_plugin::OpenCommand, R"(null)", {}},
        {"unknown members ignored", ipc::dialog_plugin::OpenCommand, R"({"options":{"canCreateDirectories":true}})", {}},
        {"dots and blanks in extensions, empty filters dropped", ipc::dialog_plugin::OpenCommand,
         R"({"options":{"filters":[{"name":"视频文件","extensions":[".mp4","","MOV"]},{"name":"空","extensions":[]}]}})",
         trimmed_filters},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto decoded = ipc::dialog_plugin::decode_picker_request(row.command, ipc::Payload{nlohmann::json::parse(row.payload)});
        // Stops the whole test on a refusal, because value() below needs a decoded request; a mere
        // mismatch there still lets the remaining rows run.
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(row.expected, decoded.value());
    }
}

TEST(DialogPluginTest, RefusesOptionsOfTheWrongShape)
{
    struct Row
    {
        char const* payload;
        char const* message;
    };
    // Each row breaks one thing, and the text names the member at fault. Look-alikes are not
    // converted: "true" and 1 are both refused as booleans. A filter without `extensions` and one
    // with a number in the list share a text.
    Row const rows[] = {
        {R"([])", "文件选择参数无效：应为 {options: {...}}"},
        {R"({"options":[]})", "文件选择参数无效：options 应为对象"},
        {R"({"options":{"title":1}})", "文件选择参数无效：title 应为文本"},
        {R"({"options":{"defaultPath":["/a"]}})", "文件选择参数无效：defaultPath 应为文本"},
        {R"({"options":{"multiple":"true"}})", "文件选择参数无效：multiple 应为 true 或 false"},
        {R"({"options":{"directory":1}})", "文件选择参数无效：directory 应为 true 或 false"},
        {R"({"options":{"filters":{"name":"x"}}})", "文件选择参数无效：filters 应为列表"},
        {R"({"options":{"filters":["mp4"]}})", "文件选择参数无效：filters 的每一项应为 {name, extensions}"},
        {R"({"options":{"filters":[{"name":"x"}]}})", "文件选择参数无效：filters 的 extensions 应为文本列表"},
        {R"({"options":{"filters":[{"name":"x","extensions":[4]}]}})", "文件选择参数无效：filters 的 extensions 应为文本列表"},
        {R"({"options":{"filters":[{"name":7,"extensions":["mp4"]}]}})", "文件选择参数无效：name 应为文本"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.payload);
        auto decoded =
            ipc::dialog_plugin::decode_picker_request(ipc::dialog_plugin::OpenCommand, ipc::Payload{nlohmann::json::parse(row.payload)});
        ASSERT_FALSE(decoded);
        EXPECT_EQ(row.message, decoded.error().message);
    }
    // Bytes hold no JSON object, so they get the same refusal as `[]` above, this time through the
    // save command.
    auto bytes = ipc::dialog_plugin::decode_picker_request(ipc::dialog_plugin::SaveCommand, ipc::Payload{ipc::BytesPayload{"AA=="}});
    ASSERT_FALSE(bytes);
    EXPECT_EQ("文件选择参数无效：应为 {options: {...}}", bytes.error().message);
}

class DialogCommandTest : public ::testing::Test
{
protected:
    // The temporary file is opened in the initializer list because the shell built in the body
    // receives it in its options.
    DialogCommandTest() : output(std::tmpfile())
    {
        shell = std::make_unique<lib::Shell>(platform, lib::LaunchContext{{"movuna"}, "/"},
                                             [](std::string_view) { return platform::PageResponse{}; },
                                             lib::ShellOptions{output, false, nullptr});
        // Joins the two halves: the shell is constructed from the platform, and the platform then
        // needs the finished shell to pass calls to.
        platform.attach(*shell);
    }
    ~DialogCommandTest() override
    {
        // Members outlive the destructor body, so without this reset the shell would still exist,
        // holding a closed FILE*, after fclose.
        shell.reset();
        std::fclose(output);
    }

    platform::headless::HeadlessPlatform platform;
    std::FILE* output;
    std::unique_ptr<lib::Shell> shell;
};

TEST_F(DialogCommandTest, AnswersWhatThePickerGives)
{
    using Chosen = std::optional<std::vector<std::string>>;
    struct Row
    {
        char const* name;
        std::string_view command;
        char const* options;
        // Either an error or an optional list of paths. An empty optional means the user
        // cancelled, which is a successful call answered with `null`.
        platform::PickerAnswer picked;
        bool ok;
        std::string json;
    };
    std::vector<Row> rows;
    rows.push_back({"cancelled open", "plugin:dialog|open", R"({})", Chosen{}, true, "null"});
    rows.push_back({"one file", "plugin:dialog|open", R"({})", Chosen{{"/视频/a #1.mp4"}}, true, R"("/视频/a #1.mp4")"});
    // The shape of the answer follows the `multiple` option and not the number of paths: one path
    // is a bare string without it and a one-item list with it.
    rows.push_back({"multiple with one file is still a list", "plugin:dialog|open", R"({"multiple":true})",
                    Chosen{{"/v/a.mp4"}}, true, R"(["/v/a.mp4"])"});
    rows.push_back({"multiple files", "plugin:dialog|open", R"({"multiple":true})", Chosen{{"/v/a.mp4", "/v/b.mov"}},
                    true, R"(["/v/a.mp4","/v/b.mov"])"});
    rows.push_back({"folder", "plugin:dialog|open", R"({"directory":true})", Chosen{{"/库"}}, true, R"("/库")"});
    rows.push_back({"save", "plugin:dialog|save", R"({"defaultPath":"/tmp/x.xls"})", Chosen{{"/tmp/新.xls"}}, true,
                    R"("/tmp/新.xls")"});
    rows.push_back({"cancelled save", "plugin:dialog|save", R"({})", Chosen{}, true, "null"});
    // The byte FF cannot occur in UTF-8, so the page is expected to get U+FFFD (bytes EF BF BD) in
    // its place instead of an error.
    rows.push_back({"a name that is not UTF-8 still arrives", "plugin:dialog|open", R"({})",
                    Chosen{{std::string("/v/a\xff.mp4")}}, true, "\"/v/a\xEF\xBF\xBD.mp4\""});
    rows.push_back({"picker failure", "plugin:dialog|open", R"({})",
                    platform::PickerAnswer(make_error(ErrorKind::Io, "无法打开文件选择窗口")), false,
                    nlohmann::json("无法打开文件选择窗口").dump()});
    // Not const, because the queued answer is moved out of the row.
    for (auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        platform.queue_picker_answer(std::move(row.picked));
        auto const answer = platform.invoke(row.command, std::string(R"({"options":)") + row.options + "}");
        EXPECT_EQ(row.ok, answer.ok);
        EXPECT_EQ(row.json, answer.json);
    }
    auto const calls = platform.picker_calls();
    // One picker per row, cancelled and failed ones included. The indexes below follow the order
    // of the rows: 2 is the first `multiple` row, 4 the folder and 5 the save, so inserting a row
    // before them shifts the checks.
    ASSERT_EQ(rows.size(), calls.size());
    EXPECT_EQ("main", calls[0].parent_label);
    EXPECT_TRUE(calls[2].request.multiple);
    EXPECT_TRUE(calls[4].request.directory);
    EXPECT_TRUE(calls[5].request.save);
    EXPECT_EQ("/tmp/x.xls", calls[5].request.default_path);
}

TEST_F(DialogCommandTest, BadOptionsShowNoPicker)
{
    auto const answer = platform.invoke("plugin:dialog|open", R"({"options":{"multiple":"yes"}})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(nlohmann::json("文件选择参数无效：multiple 应为 true 或 false").dump(), answer.json);
    // Decoding has to fail before the platform is asked; a picker shown for a refused request
    // would be recorded here.
    EXPECT_TRUE(platform.picker_calls().empty());
}

TEST_F(DialogCommandTest, WithoutADesktopPickerTheCallFailsWithASentence)
{
    // No answer is queued in this test, which is how the headless platform plays a desktop without
    // a picker.
    auto const answer = platform.invoke("plugin:dialog|open", R"({"options":{}})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(nlohmann::json("没有可用的文件选择窗口").dump(), answer.json);
}

TEST_F(DialogCommandTest, OnlyTheApplicationsOwnPagesInItsWindowsOpenPickers)
{
    std::string const message = R"({"kind":"invoke","cmd":"plugin:dialog|open","args":{"options":{}}})";
    struct Row
    {
        char const* window;
        char const* url;
        bool ok;
        std::string json;
    };
    // Window and address both count. The application's own page is refused in the browser window
    // with the "not allowed" text, while an outside address gets a different sentence, even in
    // `main`.
    Row const rows[] = {
        {"main", "movuna-app://localhost/index.html", true, R"("/a")"},
        {"movuna-settings", "movuna-app://localhost/index.html#settings", true, R"("/a")"},
        {"movuna-player-2", "movuna-app://localhost/index.html", true, R"("/a")"},
        {"movuna-douyin-browser", "movuna-app://localhost/index.html", false,
         nlohmann::json("plugin:dialog|open not allowed").dump()},
        {"movuna-douyin-browser", "https://www.douyin.com/video/1", false, nlohmann::json("该页面无权调用 Movuna 的功能").dump()},
        {"main", "https://www.douyin.com/video/1", false, nlohmann::json("该页面无权调用 Movuna 的功能").dump()},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.window) + " " + row.url);
        // The platform keeps its record across rows, so the check compares growth: one more call
        // for an allowed row, none for a refused one.
        std::size_t const before = platform.picker_calls().size();
        if (row.ok)
        {
            platform.queue_picker_answer(std::optional<std::vector<std::string>>{{"/a"}});
        }
        auto const answer = platform.send_page_message(row.window, row.url, message).get();
        EXPECT_EQ(row.ok, answer.ok);
        EXPECT_EQ(row.json, answer.json);
        EXPECT_EQ(before + (row.ok ? 1 : 0), platform.picker_calls().size());
    }
}

} // namespace
