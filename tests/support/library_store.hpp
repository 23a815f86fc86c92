#pragma once

// The open library most command tests start from: a library folder with an empty library file and a
// state store beside it, both under one temporary folder.

#include <filesystem>
#include <memory>

#include "state/active_library.hpp"
#include "state/state_store.hpp"
#include "state/time_text.hpp"

namespace test_support
{

// A state store whose user-data root is `folder`/data.
[[nodiscard]] std::unique_ptr<state_store::StateStore> make_state_store(std::filesystem::path const& folder,
                                                                        state::Clock const& clock);

// Creates `folder`/lib with the library file "lib.mvlb" holding "{}" and answers the open library
// that names them.
[[nodiscard]] state::ActiveLibrary open_test_library(std::filesystem::path const& folder);

} // namespace test_support
