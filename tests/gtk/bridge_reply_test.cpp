// The page bridge on the real desktop layer: answers that come long after the page last spoke. WebKit
// drops the script context it converts replies with after ten seconds of bridge silence, so a command
// answered later (a picker left open, a long import) is the case that once corrupted the heap.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gtk/desktop.hpp"

namespace
{

using namespace std::chrono_literals;

constexpr int Cycles = 3;
constexpr auto PageSilence = 11s;
constexpr int Burst = 100;          // answered at once after each late one
constexpr std::size_t AnswerPadding = 32 * 1024;

// Posts the same message again and again for every cycle, each as soon as the one before was answered,
// and reports how many answers were right and the first wrong one (or the error a call rejected with).
std::string answer_to(std::string const& message)
{
    return "\"" + message + ":" + std::string(AnswerPadding, 'x') + "\"";
}

std::string bridge_page()
{
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>bridge</title></head><body><script>
const post = (text) => window.webkit.messageHandlers.movuna.postMessage(text);
(async () => {
  const padding = "x".repeat()" + std::to_string(AnswerPadding) + R"();
  let right = 0;
  let wrong = "";
  for (let i = 0; i < )" + std::to_string(Cycles) + R"(; i++) {
    for (let again = 0; again <= )" + std::to_string(Burst) + R"(; again++) {
      const asked = "ask:" + i;
      let answer;
      try { answer = await post(asked); } catch (e) { answer = "rejected: " + e; }
      if (answer === JSON.stringify({ ok: true, value: asked + ":" + padding })) right++;
      else if (wrong === "") wrong = String(answer).slice(0, 200);
    }
  }
  post("done:" + right + " " + wrong);
})();
</script></body></html>)";
}

class BridgeReplyTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        gtk_cases::set_page_handlers({}, {});
        for (auto& late : late_answers_)
        {
            late.join();
        }
    }

    std::vector<std::thread> late_answers_;
};

TEST_F(BridgeReplyTest, AnAnswerAfterLongPageSilenceArrivesAndSoDoesTheNextOne)
{
    std::promise<std::string> report;
    auto reported = report.get_future();
    std::mutex mutex;
    std::set<std::string> asked; // guarded by mutex
    gtk_cases::set_page_handlers(
        [&](platform::PageMessage message, platform::ReplyPtr reply)
        {
            std::string const& text = message.text;
            std::scoped_lock lock(mutex);
            // The first of the two is answered after the page has been silent for a while, the second
            // at once, with the same text.
            if (text.starts_with("ask:") && asked.insert(text).second)
            {
                late_answers_.emplace_back(
                    [reply, value = answer_to(text)]
                    {
                        std::this_thread::sleep_for(PageSilence);
                        reply->send(true, value);
                    });
            }
            else if (text.starts_with("done:"))
            {
                reply->send(true, "null");
                report.set_value(text.substr(5));
            }
            else
            {
                reply->send(true, answer_to(text));
            }
        },
        [](std::string_view path)
        {
            platform::PageResponse page;
            if (path == "/bridge.html")
            {
                std::string const body = bridge_page();
                page.content_type = "text/html; charset=utf-8";
                page.body.assign(body.begin(), body.end());
            }
            else
            {
                page.status = 404;
            }
            return page;
        });

    std::promise<bool> created;
    gtk_cases::desktop().post(
        [&created]
        {
            platform::WindowOptions options;
            options.label = "bridge-reply";
            options.url = "bridge.html";
            options.title = "bridge";
            options.width = 320;
            options.height = 240;
            // Never mapped, so the suite's other cases still see no window on the display; its page runs.
            options.visible = false;
            options.focus = false;
            options.background_throttling_disabled = true;
            created.set_value(gtk_cases::desktop().create_window(options));
        });
    ASSERT_TRUE(created.get_future().get());

    ASSERT_EQ(std::future_status::ready, reported.wait_for(Cycles * (PageSilence + 20s)))
        << "the page never reported its answers";
    EXPECT_EQ(std::to_string(Cycles * (1 + Burst)) + " ", reported.get()) << "answers right, then the first wrong one";
    gtk_cases::desktop().close_window("bridge-reply");
}

} // namespace
