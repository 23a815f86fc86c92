#pragma once

// The dialog plugin's file pickers as pages call them: "plugin:dialog|open" and "plugin:dialog|save".
//
// Payload {"options": {"title"?, "defaultPath"?, "directory"?, "multiple"?, "filters"?: [{"name",
// "extensions": [..]}]}}; null and absent members take their defaults, unknown members are ignored
// ("directory" and "multiple" mean nothing to a save picker). Answers: null when the user cancelled;
// otherwise the chosen path as a string, or (open with "multiple") an array of paths.
//
// The permission check comes first and is the shell's: only the application's own pages in its own
// windows reach these.
//
// Threading: `run_dialog_command` may be called from any thread and never waits; the page is answered
// when the picker closes.
// Errors: a payload of the wrong shape is refused with "文件选择参数无效：…" before any picker shows; a
// picker that cannot be shown rejects with the platform's sentence.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "ipc/bridge_message.hpp"
#include "platform/platform.hpp"

namespace ipc::dialog_plugin
{

inline constexpr std::string_view OpenCommand = "plugin:dialog|open";
inline constexpr std::string_view SaveCommand = "plugin:dialog|save";

// True for the two picker commands.
[[nodiscard]] bool is_picker_command(std::string_view command);

// Reads the payload of `command` (OpenCommand or SaveCommand).
[[nodiscard]] Result<platform::PickerRequest> decode_picker_request(std::string_view command, Payload const& payload);

// The page's answer for what the user chose (nullopt: cancelled).
[[nodiscard]] std::string picker_answer_json(platform::PickerRequest const& request,
                                             std::optional<std::vector<std::string>> const& chosen);

// Decodes, shows the picker over `window_label` and answers `reply` when it closes. `saved`, when set,
// hears the path a save picker returned (on the main thread, before the page does), so that a later
// write can check that the user chose it.
void run_dialog_command(platform::Platform& platform, InvokeMessage const& message, std::string window_label,
                        platform::ReplyPtr reply,
                        std::function<void(std::string const&)> saved = {});

} // namespace ipc::dialog_plugin
