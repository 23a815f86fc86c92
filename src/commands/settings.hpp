#pragma once

// The settings patch: the preferences window sends only the keys the user changed, with the database
// path of the library it was editing; the patch is laid over the current settings, normalised and
// saved with the library.
//
// Threading: runs on a command thread and holds the state lock from load to save; the watched-folder
// registry's lock is taken last, inside it.
// Errors: "视频库已切换，已拒绝把旧视频库的设置写入当前视频库", "当前设置格式无效", the settings
// reader's error, user-data root and save errors, "监听目录状态锁已损坏".

#include <optional>
#include <string>
#include <string_view>

#include "commands/library.hpp"
#include "json/value.hpp"

namespace commands::settings
{

inline constexpr std::string_view LibrarySwitchedText = "视频库已切换，已拒绝把旧视频库的设置写入当前视频库";
inline constexpr std::string_view SettingsSavedText = "设置已保存";

[[nodiscard]] Result<void>
guard_expected_settings_library(state::AppState const& state,
                                std::optional<std::string> const& expected_database_path);
// The patch's values replace whole values; keys the settings do not know are kept.
[[nodiscard]] Result<state::AppSettings> app_settings_with_patch(state::AppSettings const& current,
                                                                 json::Object const& patch);
[[nodiscard]] Result<state::AppState>
update_settings_patch(library::Context& context,
                      json::Object const& patch,
                      std::optional<std::string> const& expected_database_path);

} // namespace commands::settings
