#pragma once

// The application updater's side of start-up: the order of program versions, and the settling of an
// update that a restart interrupted. A status that says an update was still being downloaded or
// installed when the program last stopped is replaced by a final one with its text, so the user
// never sees a download or install that nothing is running any more.
//
// Threading: version comparison and `settle_interrupted_update` are pure. The start-up call takes the
// state lock itself, from load to save; call it without holding that lock, from any thread.
// Errors: "更新状态锁已损坏" for a broken state lock; the load's and the save's own sentences.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "app_context/package_information.hpp"
#include "movuna_backend.hpp"
#include "result.hpp"
#include "state/app_state.hpp"
#include "state_store.hpp"

namespace updater
{

inline constexpr std::string_view UpdateStateLockBrokenText = "更新状态锁已损坏";
inline constexpr std::string_view InstalledAfterRestartText = "更新已安装并完成重启，可再次检查更新";
inline constexpr std::string_view InstallUnfinishedText =
    "上次安装未完成，当前旧版本仍可使用，请重新检查更新";
inline constexpr std::string_view InstallUnfinishedErrorText =
    "安装或重启未完成，当前旧版本和用户数据保持不变";
inline constexpr std::string_view UpdateUnfinishedText = "上次更新未完成，请重新检查更新";

// SemVer 2.0.0 precedence, then build metadata: none lowest, identifiers in turn, numeric ones by value
// (equal values: fewer leading zeros first) and below the others, the others by their bytes, and a
// list that ends first lower.
[[nodiscard]] std::strong_ordering
compare_versions(app_context::package_information::SemanticVersion const& a,
                 app_context::package_information::SemanticVersion const& b);

// The version and build number of the program that is running.
struct RunningBuild
{
    std::string version;
    std::uint64_t build_number = 0;
};

// This build's version text and build number.
[[nodiscard]] RunningBuild running_build();

// Replaces an unfinished update status ("downloading", "downloaded", "verified", "preparing",
// "installing", compared exactly) by its final one; "installing" counts as done when `running` is at
// least the offered version and build. Returns whether anything changed; other statuses stay as
// they are.
[[nodiscard]] bool settle_interrupted_update(state::AppState& state, RunningBuild const& running);

// Under the state lock: load, settle, and save only when something changed.
[[nodiscard]] Result<void>
normalize_app_update_state_on_startup(movuna_backend::MovunaBackend const& backend,
                                      state_store::StateStore& store,
                                      RunningBuild const& running = running_build());

} // namespace updater
