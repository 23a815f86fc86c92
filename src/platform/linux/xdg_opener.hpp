#pragma once

// Opening paths and links on a Linux desktop: `xdg-open` for files, folders and links; revealing asks
// the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems, through `gdbus`) to show the
// item selected, and opens the containing folder when no file manager answers.
//
// Threading contract: any thread may call. Opening starts the program and returns at once; a detached
// reaper thread waits for it and stops xdg-open itself after a minute, never what it started: without a
// desktop environment xdg-open runs the chosen application as its own child and waits for it. No
// descriptor of ours reaches the opener. Revealing waits up to five seconds for the D-Bus call.
// Errors: "无法打开路径：<reason>", "无法在文件管理器中显示路径：<reason>" or "无法打开链接：<reason>" when
// the program cannot be started.

#include <chrono>

#include "platform/platform.hpp"

namespace platform::xdg_opener
{

// The URI of a local path, every byte but unreserved ones and "/" percent-encoded.
[[nodiscard]] std::string file_uri(std::filesystem::path const& path);

class XdgOpener final : public Opener
{
  public:
    // `handoff_limit`: how long a started xdg-open is waited for before it alone is stopped.
    explicit XdgOpener(std::chrono::milliseconds handoff_limit = std::chrono::minutes(1))
        : handoff_limit_(handoff_limit)
    {
    }

    [[nodiscard]] Result<void> open_path(std::filesystem::path const& path) override;
    [[nodiscard]] Result<void> reveal_path(std::filesystem::path const& path) override;
    [[nodiscard]] Result<void> open_url(std::string_view url) override;

  private:
    std::chrono::milliseconds handoff_limit_;
};

} // namespace platform::xdg_opener
