// The clipboard's text on the real desktop layer, read from a thread other than the main thread as
// every command reads it: the text of our own process's clipboard, of another program's (xclip), and
// the empty text when the clipboard holds only a picture.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gtk/desktop.hpp"

extern char** environ;

namespace
{

// Runs the job on the main thread and waits for it.
void on_main(std::function<void()> job)
{
    std::promise<void> done;
    auto finished = done.get_future();
    gtk_cases::desktop().post(
        [&]
        {
            job();
            done.set_value();
        });
    ASSERT_EQ(std::future_status::ready, finished.wait_for(std::chrono::seconds(10)));
}

// Makes xclip the clipboard's owner with `text`; it stays behind, serving it, until another owner
// takes the clipboard. Its output goes nowhere, so nothing waits for the process it leaves.
void give_xclip(std::string const& text)
{
    int input[2];
    ASSERT_EQ(0, pipe(input));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char const* argv[] = {"xclip", "-selection", "clipboard", "-i", nullptr};
    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, "xclip", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    ASSERT_EQ(0, spawned);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(input[1], text.data(), text.size()));
    close(input[1]);
    // The first xclip ends once its child holds the selection.
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Until the X server's news that xclip took the clipboard reaches the main loop, GTK still answers
    // with what this process had put there: a failure budget, not a pause.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;)
    {
        auto const read = gtk_cases::desktop().clipboard_text();
        if (read && read.value() == text)
        {
            return;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xclip never served the clipboard";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(GtkClipboard, TextIsReadFromACommandThreadWhoeverOwnsIt)
{
    auto& desktop = gtk_cases::desktop();
    std::string const own = "看看 https://www.bilibili.com/video/BV1xx411c7mD 🎬";
    on_main([&] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), own.c_str(), -1); });
    auto read = desktop.clipboard_text();
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(own, read.value());

    std::string const other = "复制打开抖音 https://v.douyin.com/iRNBho6w/\n第二行";
    give_xclip(other);
    read = desktop.clipboard_text();
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(other, read.value());

    // Only a picture: no text, and no error.
    ASSERT_TRUE(desktop.set_clipboard_image(2, 2, std::vector<std::uint8_t>(16, 0x80)).has_value());
    read = desktop.clipboard_text();
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ("", read.value());
}

// The main window polls the clipboard every second. While another program is asked for the text, the
// main loop must go on at its own level: a nested loop there would run other windows' handlers in the
// middle of whatever the main thread was doing.
TEST(GtkClipboard, AReadRunsNoNestedMainLoop)
{
    auto& desktop = gtk_cases::desktop();
    give_xclip("https://www.youtube.com/watch?v=dQw4w9WgXcQ");
    struct Probe
    {
        std::atomic<bool> stop{false};
        std::atomic<int> deepest{0};
        std::promise<void> ended;
    };
    auto probe = std::make_shared<Probe>();
    auto ended = probe->ended.get_future();
    // Always ready again: a nested loop would dispatch it at once, one level deeper.
    std::shared_ptr<std::function<void()>> again = std::make_shared<std::function<void()>>();
    *again = [probe, again, &desktop]
    {
        probe->deepest = std::max(probe->deepest.load(), static_cast<int>(g_main_depth()));
        if (probe->stop)
        {
            probe->ended.set_value();
            *again = nullptr; // ends the cycle of the job holding itself
            return;
        }
        desktop.post([again] { (*again)(); });
    };
    desktop.post([again] { (*again)(); });
    auto const read = desktop.clipboard_text();
    probe->stop = true;
    ASSERT_EQ(std::future_status::ready, ended.wait_for(std::chrono::seconds(10)));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ("https://www.youtube.com/watch?v=dQw4w9WgXcQ", read.value());
    EXPECT_EQ(1, probe->deepest.load());
}

} // namespace
