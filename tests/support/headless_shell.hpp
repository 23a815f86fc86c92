#pragma once

// The application shell on the headless platform, as the command tests drive it: commands go in through
// the platform's invoke as a window's would.

#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/headless/headless_platform.hpp"
#include "shell/lib.hpp"

namespace test_support
{

// A shell whose user-data root is `user_data_root`, attached to `platform`, printing to `output`.
[[nodiscard]] std::unique_ptr<lib::Shell> make_headless_shell(platform::headless::HeadlessPlatform& platform,
                                                              std::FILE* output,
                                                              std::filesystem::path user_data_root);

} // namespace test_support
