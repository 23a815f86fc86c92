/*
 * Checks that the built-in front-end assets and texts become a finished ApplicationContext, or a
 * precise failure. The first tests call build_application_context directly, where a failure comes
 * back as a value carrying a message. The start-up tests go through build_on_startup_thread, which
 * returns a plain context, so its failures show up as an exit code and a line on stderr. Those
 * cases therefore run as death tests, in a child process.
 */
#include "app_context/application_context.hpp"

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_context/asset_server.hpp"
#include "movuna_test_assets.hpp"
#include "support/asset_fixture.hpp"

namespace
{

using namespace app_context::application_context;

// Names of this process's threads, from /proc.
std::vector<std::string> thread_names()
{
    // A thread can end between the directory listing and the open of its comm file; the read then
    // fails and an empty name is added. The kernel keeps at most 15 characters of a thread name,
    // so StartupThreadName has to fit in that for a comparison with this list to mean anything.
    std::vector<std::string> names;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

TEST(ApplicationContext, FinishedRecordHoldsEveryMember)
{
    auto built = build_application_context(movuna_test_assets::front_end_assets());
    ASSERT_TRUE(built.has_value()) << built.error().message;
    // This refers into built, so built has to stay alive for the rest of the test.
    ApplicationContext const& context = *built;

    ASSERT_EQ(1U, context.configuration.application.windows.size());
    EXPECT_EQ("main", context.configuration.application.windows[0].label);

    ASSERT_NE(nullptr, context.asset_provider);
    EXPECT_EQ(5U, context.asset_provider->list().size());

    ASSERT_TRUE(context.window_icon.has_value());
    EXPECT_EQ(128U, context.window_icon->width);
    EXPECT_EQ(128U, context.window_icon->height);
    // 128 * 128 pixels * 4 bytes each = 65536.
    EXPECT_EQ(65536U, context.window_icon->bytes().size());
    EXPECT_FALSE(context.application_icon.has_value());
    EXPECT_FALSE(context.tray_image.has_value());
    EXPECT_FALSE(context.plugin_global_scripts.has_value());

    EXPECT_EQ("Movuna", context.package_information.name);
    EXPECT_EQ("7.35.0", app_context::package_information::to_text(context.package_information.version));
    EXPECT_EQ("movuna-windows", context.package_information.package_name);
    EXPECT_EQ("Movuna Windows desktop foundation", context.package_information.description);
    // The configured version text and the parsed package version agree.
    EXPECT_EQ(context.configuration.version,
              app_context::package_information::to_text(context.package_information.version));

    EXPECT_EQ(IpcPattern::Direct, context.ipc_pattern);
    EXPECT_FALSE(context.permission_state.app_commands_checked);
    // An exact count, so a change to the set of allowed commands has to be matched here.
    EXPECT_EQ(109U, context.permission_state.allowed.size());
    EXPECT_TRUE(context.permission_state.denied.empty());
    // The one scope entry: link opening's default URL scope.
    EXPECT_EQ(1U, context.permission_state.scopes_by_key.size());
    EXPECT_TRUE(context.permission_state.scopes_by_plugin.empty());
}

TEST(ApplicationContext, ProviderServesTheTableItWasGiven)
{
    auto built = build_application_context(movuna_test_assets::front_end_assets());
    ASSERT_TRUE(built.has_value()) << built.error().message;
    // The request path "/" becomes the key "/index.html" in serve_app_request; the provider itself
    // looks up exact keys and has no entry for "/".
    auto const served = app_context::asset_server::serve_app_request(*built->asset_provider, "/");
    EXPECT_EQ(200, served.status);
    EXPECT_EQ("/index.html", served.served_key);
    std::string const page = test_support::fixture_file("/index.html");
    EXPECT_EQ(std::vector<std::uint8_t>(page.begin(), page.end()), served.body);
}

TEST(ApplicationContext, RefusesDefectiveBuiltInTexts)
{
    struct Row
    {
        BuiltInTexts texts;
        std::string message;
    };
    std::vector<Row> const rows{
        {{.version = "7.35", .development_url = "http://127.0.0.1:1420/"},
         "version \"7.35\" does not parse: expected major.minor.patch"},
        {{.version = "7.35.0", .development_url = "127.0.0.1:1420"},
         "development URL \"127.0.0.1:1420\" does not parse: relative URL without a base"},
    };
    for (Row const& row : rows)
    {
        SCOPED_TRACE(row.message);
        auto const built = build_application_context(movuna_test_assets::front_end_assets(), row.texts);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(row.message, built.error().message);
    }
}

TEST(ApplicationContextStartup, ReturnsTheRecordOnlyAfterTheThreadHasEnded)
{
    // No has_value() check is possible here: a failed build ends the process instead of returning.
    ApplicationContext const context = build_on_startup_thread(movuna_test_assets::front_end_assets());
    ASSERT_NE(nullptr, context.asset_provider);
    EXPECT_EQ("7.35.0", app_context::package_information::to_text(context.package_information.version));
    // The start-up thread was joined, not left running beside the caller.
    EXPECT_THAT(thread_names(), testing::Not(testing::Contains(std::string(StartupThreadName))));
}

// GoogleTest runs suites whose names end in DeathTest before the others, so keep the suffix when
// renaming.
TEST(ApplicationContextStartupDeathTest, DefectiveVersionEndsTheProcessWith101)
{
    // The threadsafe style starts the test binary afresh for the child instead of continuing from
    // a bare fork, which matters because the statement creates a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StartupOptions options;
    options.texts.version = "7.35";
    // Eq compares the child's whole stderr, so one extra line of output there fails the test.
    // After the fixed prefix comes the same message that build_application_context returns for
    // this version.
    EXPECT_EXIT((void)build_on_startup_thread(movuna_test_assets::front_end_assets(), options),
                testing::ExitedWithCode(101),
                testing::Eq("movuna: the generated application context failed during its creation: "
                            "version \"7.35\" does not parse: expected major.minor.patch\n"));
}

TEST(ApplicationContextStartupDeathTest, DefectiveDevelopmentUrlEndsTheProcessWith101)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StartupOptions options;
    // Scheme and host are well formed here, so parsing gets as far as the port and stops at the
    // "x" in "1420x".
    options.texts.development_url = "http://127.0.0.1:1420x/";
    EXPECT_EXIT(
        (void)build_on_startup_thread(movuna_test_assets::front_end_assets(), options),
        testing::ExitedWithCode(101),
        testing::Eq("movuna: the generated application context failed during its creation: "
                    "development URL \"http://127.0.0.1:1420x/\" does not parse: invalid port number\n"));
}

TEST(ApplicationContextStartupDeathTest, ThreadThatCannotBeCreatedStopsStartUp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 2^50 bytes is 1 PiB, while a 47-bit user address space holds 128 TiB. The shift starts from
    // a std::size_t because shifting a 32-bit int that far is undefined.
    StartupOptions options;
    // More address space than the machine has: the stack cannot be mapped.
    options.stack_bytes = std::size_t{1} << 50U;
    // Exit code 1 tells a thread that never started from a failed build, which gives 101. Only the
    // start of the message is compared, leaving the text after the colon open.
    EXPECT_EXIT((void)build_on_startup_thread(movuna_test_assets::front_end_assets(), options),
                testing::ExitedWithCode(1),
                testing::StartsWith("unable to create thread with 8MiB stack: "));
}

} // namespace
