#include "base/thread_name.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>

TEST(ThreadName, TruncatesToFifteenBytesOnCharacterBoundary)
{
    struct Row
    {
        std::string input;
        std::string expected;
    };
    Row const rows[] = {
        {"dl-worker-3", "dl-worker-3"},
        {"123456789012345", "123456789012345"},
        {"1234567890123456", "123456789012345"},
        // 13 ASCII bytes + a 3-byte character would end at byte 16: the character is dropped whole.
        {"1234567890123转写", "1234567890123"},
        {"转写转写转写", "转写转写转"},
        {"", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.expected, thread_name::truncate_for_system(row.input));
    }
}

TEST(ThreadName, LongNameStillNamesTheThread)
{
    std::string seen;
    std::thread t([&] {
        thread_name::set_current("movuna-folder-events");
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen = buf;
    });
    t.join();
    EXPECT_EQ("movuna-folder-e", seen);
}
