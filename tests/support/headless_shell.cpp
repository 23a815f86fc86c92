/*
 * Builds a shell with a fixed launch context and a page handler that answers every request with a
 * default response, then attaches it to the platform.
 */
#include "support/headless_shell.hpp"

namespace test_support
{

std::unique_ptr<lib::Shell> make_headless_shell(platform::headless::HeadlessPlatform& platform,
                                                std::FILE* output,
                                                std::filesystem::path user_data_root)
{
    lib::ShellOptions options{output, false, nullptr};
    // The lambda owns its copy of the root, so it stays valid after this function returns.
    options.user_data_root = [root = std::move(user_data_root)]() -> Result<std::filesystem::path>
    { return root; };
    auto shell = std::make_unique<lib::Shell>(
        platform,
        lib::LaunchContext{{"movuna"}, "/"},
        [](std::string_view) { return platform::PageResponse{}; },
        std::move(options));
    platform.attach(*shell);
    return shell;
}

} // namespace test_support
