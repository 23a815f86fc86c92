/*
 * Builds the library folder and state store that command tests start from; both take the same
 * folder, so data and lib end up side by side.
 */
#include "support/library_store.hpp"

#include "support/temp_dir.hpp"

namespace test_support
{

namespace fs = std::filesystem;

std::unique_ptr<state_store::StateStore> make_state_store(fs::path const& folder, state::Clock const& clock)
{
    state_store::Services services;
    services.resolve_user_data_root = [data = folder / "data"]() -> Result<fs::path> { return data; };
    // Only the address is handed over, so the caller keeps ownership of the clock.
    services.clock = &clock;
    return std::make_unique<state_store::StateStore>(std::move(services));
}

state::ActiveLibrary open_test_library(fs::path const& folder)
{
    fs::create_directories(folder / "lib");
    write_file(folder / "lib" / "lib.mvlb", "{}");
    return state::ActiveLibrary{
        "lib", (folder / "lib").string(), (folder / "lib" / "lib.mvlb").string(), "已打开", false};
}

} // namespace test_support
