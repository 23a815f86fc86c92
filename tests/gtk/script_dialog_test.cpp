// A page's alert, confirm and prompt on the real desktop layer: each is the desktop's own message
// dialog, titled like its window, with Chinese buttons and the page's text, and the button the user
// presses is the answer the page gets.

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gtk/desktop.hpp"

namespace
{

using namespace std::chrono_literals;

constexpr char const* WindowLabel = "script-dialogs";
// test_window() finds the window by this title, and the dialogs must carry it too.
constexpr char const* WindowTitle = "对话测试窗口";
// A limit for failing runs; the waits that use it return as soon as their condition holds.
constexpr auto Budget = 20s;

// Runs `job` on the main thread, where GTK must be used, and blocks until it has answered. The
// main thread itself must not call it, as it would wait for its own queue.
template <typename Job>
auto on_main(Job job) -> decltype(job())
{
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto answer = task.get_future();
    auto shared = std::make_shared<decltype(task)>(std::move(task));
    gtk_cases::desktop().post([shared] { (*shared)(); });
    return answer.get();
}

// What a case reads off the dialog on screen.
struct ShownQuestion
{
    std::string title;
    std::string message;
    std::vector<std::string> buttons; // in screen order
    // No value means the dialog has no text field; an empty string means the field is there but
    // empty.
    std::optional<std::string> entry; // prompts only
    bool modal = false;
    bool over_its_window = false;
};

// Finds the page's window by title, or gives null. Main thread only, and the pointer is borrowed,
// so use it within the same job.
GtkWindow* test_window()
{
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next)
    {
        GtkWindow* window = GTK_WINDOW(item->data);
        char const* title = gtk_window_get_title(window);
        // The page's dialogs have the same title as their window, so without the dialog test a
        // message dialog could be taken for it.
        if (!GTK_IS_DIALOG(window) && title != nullptr && std::string(title) == WindowTitle)
        {
            found = window;
        }
    }
    g_list_free(windows);
    return found;
}

// Message dialogs the toolkit shows now; main thread.
std::vector<GtkMessageDialog*> shown_dialogs()
{
    std::vector<GtkMessageDialog*> shown;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next)
    {
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
        {
            shown.push_back(GTK_MESSAGE_DIALOG(item->data));
        }
    }
    g_list_free(windows);
    return shown;
}

std::vector<GtkButton*> dialog_buttons(GtkMessageDialog* dialog)
{
    std::vector<GtkButton*> buttons;
    // GTK 3 marks the action area as deprecated, yet it is where the buttons sit; the macros
    // silence the warning for this one call.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
    G_GNUC_END_IGNORE_DEPRECATIONS
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* item = children; item != nullptr; item = item->next)
    {
        if (GTK_IS_BUTTON(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
        {
            buttons.push_back(GTK_BUTTON(item->data));
        }
    }
    g_list_free(children);
    return buttons;
}

// Looks in the message area, next to the labels. Null when there is no text field, which is how
// alert and confirm differ from prompt.
GtkEntry* dialog_entry(GtkMessageDialog* dialog)
{
    GtkEntry* entry = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(dialog)));
    for (GList* item = children; item != nullptr; item = item->next)
    {
        if (GTK_IS_ENTRY(item->data))
        {
            entry = GTK_ENTRY(item->data);
        }
    }
    g_list_free(children);
    return entry;
}

// Copies everything into plain strings and flags, so the result can leave the main thread and
// outlive the dialog.
ShownQuestion read_question(GtkMessageDialog* dialog)
{
    ShownQuestion shown;
    char const* title = gtk_window_get_title(GTK_WINDOW(dialog));
    shown.title = title != nullptr ? title : "";
    gchar* text = nullptr;
    // g_object_get hands over a fresh copy of the text, which is freed below; the window title and
    // button labels are borrowed and are not.
    g_object_get(dialog, "text", &text, nullptr);
    shown.message = text != nullptr ? text : "";
    g_free(text);
    for (GtkButton* button : dialog_buttons(dialog))
    {
        char const* label = gtk_button_get_label(button);
        shown.buttons.emplace_back(label != nullptr ? label : "");
    }
    if (GtkEntry* entry = dialog_entry(dialog))
    {
        shown.entry = gtk_entry_get_text(entry);
    }
    shown.modal = gtk_window_get_modal(GTK_WINDOW(dialog)) != FALSE;
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    // Without the null test, a dialog with no parent would pass whenever test_window() finds
    // nothing, since null equals null.
    shown.over_its_window = parent != nullptr && parent == test_window();
    return shown;
}

// The page asks the questions of its address's query one after the other and posts each answer.
std::string dialog_page()
{
    // In a raw string the \n of the alert text reaches the script as an escape, and the script
    // turns it into the line break the case expects. JSON.stringify tells a cancelled prompt,
    // prompt:null, from typed text, which comes in quotes.
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>)" + std::string(WindowTitle) +
           R"(</title></head><body><script>
const post = (text) => window.webkit.messageHandlers.movuna.postMessage(text);
const asks = {
  alert: () => { alert("文稿已保存到视频库。\n可以继续编辑。"); return "alert"; },
  confirm: () => "confirm:" + confirm("确定删除这 3 条记录吗？"),
  prompt: () => "prompt:" + JSON.stringify(prompt("视图方案名称", "我的方案 1")),
};
(async () => {
  for (const name of new URLSearchParams(location.search).get("ask").split(",")) {
    await post(asks[name]());
  }
})();
</script></body></html>)";
}

class ScriptDialogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The message handler stores answers while the case thread waits for them in next_answer,
        // hence the mutex and the condition variable.
        gtk_cases::set_page_handlers(
            [this](platform::PageMessage message, platform::ReplyPtr reply)
            {
                // The page awaits this reply before it asks its next question, so a page with
                // several questions would stop after the first one without it.
                reply->send(true, "null");
                std::scoped_lock lock(mutex_);
                answers_.push_back(message.text);
                arrived_.notify_all();
            },
            [](std::string_view path)
            {
                platform::PageResponse page;
                // The request path includes the query, as in "/dialogs.html?ask=alert"; the script
                // reads the list of questions from it. Other paths get a 404.
                if (path.starts_with("/dialogs.html?"))
                {
                    std::string const body = dialog_page();
                    page.content_type = "text/html; charset=utf-8";
                    page.body.assign(body.begin(), body.end());
                }
                else
                {
                    page.status = 404;
                }
                return page;
            });
    }

    void TearDown() override
    {
        // The order matters: the message handler uses this fixture, so the window has to be gone
        // before the handlers are reset and the fixture is destroyed. A case that failed with a
        // dialog open is cleaned up here as well.
        gtk_cases::desktop().close_window(WindowLabel);
        EXPECT_TRUE(eventually([] { return shown_dialogs().empty() && test_window() == nullptr; }))
            << "a dialog or its window was left on screen";
        gtk_cases::set_page_handlers({}, {});
    }

    // `asks` is a comma-separated list of alert, confirm and prompt; the page puts those questions
    // in that order.
    void open_page(std::string const& asks)
    {
        bool const created = on_main(
            [&asks]
            {
                platform::WindowOptions options;
                options.label = WindowLabel;
                options.url = "dialogs.html?ask=" + asks;
                options.title = WindowTitle;
                options.width = 480;
                options.height = 320;
                return gtk_cases::desktop().create_window(options);
            });
        ASSERT_TRUE(created);
    }

    // Polls the main thread until `ready` holds; the page's questions come from WebKit's own processes.
    template <typename Check>
    static bool eventually(Check ready)
    {
        auto const deadline = std::chrono::steady_clock::now() + Budget;
        while (std::chrono::steady_clock::now() < deadline)
        {
            // Each check is a job of its own, so between two checks the main thread is free to
            // handle the events that make the condition true.
            if (on_main(ready))
            {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Waits until exactly one dialog is shown and reads it in a second job. No value means that
    // none, or more than one, was there until the time ran out.
    std::optional<ShownQuestion> wait_for_question()
    {
        if (!eventually([] { return shown_dialogs().size() == 1; }))
        {
            return std::nullopt;
        }
        return on_main([] { return read_question(shown_dialogs().front()); });
    }

    // Types `text` (when given) and presses the button labelled `label`, as the user would.
    static void answer(std::string const& label, std::optional<std::string> const& text = std::nullopt)
    {
        on_main(
            [&]
            {
                // front() needs a dialog on screen, so call this after wait_for_question has
                // returned one.
                GtkMessageDialog* dialog = shown_dialogs().front();
                if (GtkEntry* entry = dialog_entry(dialog); entry != nullptr && text)
                {
                    gtk_entry_set_text(entry, text->c_str());
                }
                for (GtkButton* button : dialog_buttons(dialog))
                {
                    // The click destroys the dialog with its buttons.
                    if (label == gtk_button_get_label(button))
                    {
                        gtk_button_clicked(button);
                        // The remaining pointers in the list may belong to destroyed buttons by
                        // now, so the loop must not go on.
                        break;
                    }
                }
            });
    }

    // Takes the oldest answer not yet read, or gives no value when the time runs out. The
    // predicate also covers an answer that came before the wait began.
    std::optional<std::string> next_answer()
    {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, Budget, [this] { return !answers_.empty(); }))
        {
            return std::nullopt;
        }
        std::string text = answers_.front();
        answers_.pop_front();
        return text;
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> answers_; // guarded by mutex_
};

TEST_F(ScriptDialogTest, EachQuestionIsTheDesktopsDialogAndThePressedButtonIsThePagesAnswer)
{
    struct Row
    {
        char const* ask;
        std::string message;
        std::vector<std::string> buttons;
        std::optional<std::string> entry;
        std::string press;
        std::optional<std::string> type;
        std::string answer;
    };
    // Both buttons are tried for confirm and prompt. The last row types text and then cancels, so
    // the text must not reach the page. In the row before, the curly quotes stay as typed and
    // JSON.stringify adds the straight ones around them.
    std::vector<Row> const rows{
        {"alert", "文稿已保存到视频库。\n可以继续编辑。", {"确定"}, std::nullopt, "确定", std::nullopt, "alert"},
        {"confirm", "确定删除这 3 条记录吗？", {"取消", "确定"}, std::nullopt, "确定", std::nullopt, "confirm:true"},
        {"confirm", "确定删除这 3 条记录吗？", {"取消", "确定"}, std::nullopt, "取消", std::nullopt, "confirm:false"},
        {"prompt", "视图方案名称", {"取消", "确定"}, "我的方案 1", "确定", "剪辑 “精选”", "prompt:\"剪辑 “精选”\""},
        {"prompt", "视图方案名称", {"取消", "确定"}, "我的方案 1", "取消", "不会交出", "prompt:null"},
    };
    // Gives "alert,confirm,confirm,prompt,prompt": one window asks all five questions, so each
    // answer must also let the page go on to the next.
    std::string asks;
    for (auto const& row : rows)
    {
        asks += (asks.empty() ? "" : ",") + std::string(row.ask);
    }
    open_page(asks);
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.ask) + " answered " + row.press);
        auto shown = wait_for_question();
        ASSERT_TRUE(shown.has_value()) << "no dialog appeared";
        EXPECT_EQ(WindowTitle, shown->title);
        EXPECT_EQ(row.message, shown->message);
        EXPECT_EQ(row.buttons, shown->buttons);
        EXPECT_EQ(row.entry, shown->entry);
        EXPECT_TRUE(shown->modal);
        EXPECT_TRUE(shown->over_its_window);
        answer(row.press, row.type);
        // Reading the answer here keeps the rows in step, as the queue is empty again before the
        // next question is checked.
        EXPECT_EQ(std::optional<std::string>(row.answer), next_answer());
    }
}

TEST_F(ScriptDialogTest, AWindowTheApplicationClosesWhileItsQuestionIsOpenClosesAndTakesTheDialogWithIt)
{
    // The alert stands second in the list, so a page that lived on after its confirm would show
    // another dialog and fail the check below.
    open_page("confirm,alert");
    auto shown = wait_for_question();
    ASSERT_TRUE(shown.has_value()) << "no dialog appeared";
    EXPECT_EQ("确定删除这 3 条记录吗？", shown->message);

    // The question is still open when the application closes its window: the modal question must not
    // hold the close back, and the dialog goes with its window.
    gtk_cases::desktop().close_window(WindowLabel);
    // Also makes sure the label and title are free again before a second window takes them.
    EXPECT_TRUE(eventually([] { return shown_dialogs().empty() && test_window() == nullptr; }));
    {
        std::scoped_lock lock(mutex_);
        // Closing may have ended the open confirm with an answer of its own; a leftover one would
        // be taken for the new window's.
        answers_.clear();
    }

    // A new window asks again, and the desktop still answers it.
    open_page("alert");
    shown = wait_for_question();
    ASSERT_TRUE(shown.has_value()) << "no dialog appeared in the new window";
    EXPECT_EQ(std::vector<std::string>{"确定"}, shown->buttons);
    answer("确定");
    EXPECT_EQ(std::optional<std::string>("alert"), next_answer());
}

} // namespace
