/*
 * Exercises the Unix socket through which a second launch hands its arguments and working
 * directory to the instance already running. InstanceServer::listen() creates the socket file and
 * passes each message to a handler, while forward_to_running_instance() plays the second launch.
 * The tests look at the handler's effects as soon as a forward returns true, without waiting, so
 * they rely on the handler having run by then. The rest covers a leftover socket file, an
 * excessive length header, the message encoding and the choice of path.
 */
#include "platform/linux/instance_socket.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (its header is not installed with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(void const volatile*,
                                                                             std::size_t),
                                                         void (*free_hook)(void const volatile*));
#endif

#include "platform/headless/headless_platform.hpp"
#include "shell/tray_lifecycle.hpp"

namespace
{

namespace fs = std::filesystem;
using platform::instance_socket::InstanceServer;
using platform::instance_socket::LaunchMessage;

// Gives each test an empty directory for its socket. The process id keeps test processes that run
// side by side apart; within one process the name repeats, so SetUp clears it first. A server is
// local to the test body and is gone before TearDown runs.
class InstanceSocketTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("movuna-inst-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The whole path has to fit into sun_path, 108 bytes on Linux with the terminator, so
        // these names must stay short.
        path_ = root_ / "movuna-instance.sock";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    fs::path path_;
};

TEST_F(InstanceSocketTest, SecondLaunchReachesTheFirstInstanceQueue)
{
    // The first instance: its lifecycle queue behind the socket, as main wires it.
    platform::headless::HeadlessPlatform desktop;
    platform::WindowOptions main;
    main.label = "main";
    desktop.create_window(main);
    tray_lifecycle::StandaloneBackend backend;
    tray_lifecycle::Lifecycle lifecycle(desktop, backend);
    fs::create_directories(root_ / "lib");
    std::ofstream(root_ / "clip.mp4") << "x";
    // Declared after lifecycle and so destroyed before it, which matters because the handler
    // refers to lifecycle.
    auto server = InstanceServer::listen(
        path_,
        [&lifecycle](LaunchMessage message)
        { lifecycle.handle_second_instance(std::move(message.arguments), message.working_directory); });
    ASSERT_NE(nullptr, server);
    struct stat info
    {
    };
    ASSERT_EQ(0, ::stat(path_.c_str(), &info));
    // st_mode also carries the file type, so the mask leaves just the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(0600U, info.st_mode & 0777U);

    // A second instance cannot listen there while the first answers.
    EXPECT_EQ(nullptr, InstanceServer::listen(path_, [](LaunchMessage) {}));

    std::string const clip = (root_ / "clip.mp4").string();
    // The relative lib/My.mvlb is resolved against the message's working directory, here root_.
    // The leading "movuna" is the program name and yields no target.
    ASSERT_TRUE(platform::instance_socket::forward_to_running_instance(
        path_, LaunchMessage{{"movuna", "https://v.example.com/video/9", "lib/My.mvlb"}, (root_).string()}));
    ASSERT_TRUE(platform::instance_socket::forward_to_running_instance(
        path_, LaunchMessage{{"movuna", "movuna://open?path=" + clip}, "/"}));
    auto taken = lifecycle.consume_lifecycle_open_targets();
    ASSERT_TRUE(taken);
    EXPECT_EQ(
        (std::vector<tray_lifecycle::LifecycleOpenTarget>{{"link", "https://v.example.com/video/9"},
                                                          {"libraryFile", (root_ / "lib/My.mvlb").string()},
                                                          {"open", clip}}),
        taken.value());
    EXPECT_EQ((std::vector<platform::headless::OpenerCall>{{"open_path", fs::canonical(clip).string()}}),
              desktop.recording_opener().calls());
}

TEST_F(InstanceSocketTest, StaleSocketIsReplacedAndNobodyAnswersWithoutServer)
{
    EXPECT_FALSE(
        platform::instance_socket::forward_to_running_instance(path_, LaunchMessage{{"movuna"}, "/"}));
    // Left behind as after a crash: a socket file nobody listens on.
    {
        int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        // bind() creates the socket file and closing the descriptor does not delete it, so a plain
        // bind() to this path would now fail with EADDRINUSE.
        ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        ::close(fd);
        ASSERT_TRUE(fs::is_socket(path_));
    }
    {
        auto again = InstanceServer::listen(path_, [](LaunchMessage) {});
        ASSERT_NE(nullptr, again);
    }
    // The server went out of scope with the block above and took its socket file with it.
    EXPECT_FALSE(fs::exists(path_));
}

#if defined(__SANITIZE_ADDRESS__)
// The largest single allocation the process made since the hook was armed.
std::atomic<bool> watching_allocations{false};
std::atomic<std::size_t> largest_allocation{0};

// Runs for allocations on any thread, so it must not allocate itself. A failed exchange reloads
// seen: with 100 seen and 300 to store, if another thread stores 500 first, the loop ends and 500
// stays.
void note_allocation(void const volatile*, std::size_t size)
{
    if (!watching_allocations.load(std::memory_order_relaxed))
    {
        return;
    }
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed))
    {
    }
}

// The hooks are installed as a pair, so one for frees is needed although frees are not counted.
void note_free(void const volatile*) {}
#endif

TEST_F(InstanceSocketTest, OversizedLengthIsRefusedBeforeAnythingIsAllocated)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the sanitizer's allocation hooks";
#else
    std::atomic<int> handled{0};
    auto server = InstanceServer::listen(path_, [&handled](LaunchMessage) { ++handled; });
    ASSERT_NE(nullptr, server);
    // The result is the number of the hook pair, so 1 means the first pair installed in this
    // process; 0 would mean failure.
    ASSERT_EQ(1, __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free));
    // Switched on only now, so that setting up the server is not measured.
    watching_allocations = true;

    // Four header bytes that claim a 256 MiB message, and nothing after them.
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // The most significant byte comes first: 0x10000000 is 268,435,456 bytes, or 256 MiB.
    char const header[4] = {0x10, 0x00, 0x00, 0x00};
    ASSERT_EQ(4, ::send(fd, header, sizeof header, MSG_NOSIGNAL));
    char ack = 0;
    // recv() blocks until the server closes the connection and then returns 0, so the header has
    // been dealt with before watching stops.
    EXPECT_EQ(0, ::recv(fd, &ack, 1, 0)); // closed without an answer
    ::close(fd);
    watching_allocations = false;
    // The bound is 16 MiB, far below the claimed 256 MiB yet roomy for ordinary allocations.
    EXPECT_LT(largest_allocation.load(), std::size_t{16} << 20U);

    // The listener goes on serving.
    EXPECT_TRUE(
        platform::instance_socket::forward_to_running_instance(path_, LaunchMessage{{"movuna"}, "/"}));
    // Only the valid message was counted; the oversized one never reached the handler.
    EXPECT_EQ(1, handled.load());
#endif
}

TEST(InstanceSocket, MessagesRoundTripAndGarbageIsRefused)
{
    LaunchMessage const message{{"movuna", "视频.mvlb", "--x"}, "/home/用户"};
    EXPECT_EQ(message, platform::instance_socket::decode(platform::instance_socket::encode(message)));
    // Both fields are required, and arguments must be an array of strings: a bare string, a number
    // inside the array or a missing workingDirectory is refused.
    for (std::string_view text : {"",
                                  "[]",
                                  R"({"arguments":"x","workingDirectory":"/"})",
                                  R"({"arguments":[1],"workingDirectory":"/"})",
                                  R"({"arguments":[]})"})
    {
        SCOPED_TRACE(text);
        EXPECT_FALSE(platform::instance_socket::decode(text));
    }
}

TEST(InstanceSocket, SocketPathFollowsTheUserDataRootWhenMoved)
{
    EXPECT_EQ(fs::path("/run/user/1000/movuna-instance.sock"),
              platform::instance_socket::socket_path("/run/user/1000", "/data/MovunaData", false));
    // The flag wins even though a runtime directory is given.
    EXPECT_EQ(fs::path("/data/MovunaData/movuna-instance.sock"),
              platform::instance_socket::socket_path("/run/user/1000", "/data/MovunaData", true));
    // Without a runtime directory the data root is used, although the flag is false.
    EXPECT_EQ(fs::path("/data/MovunaData/movuna-instance.sock"),
              platform::instance_socket::socket_path(std::nullopt, "/data/MovunaData", false));
}

} // namespace
