/*
 * Turns tool diagnostics and two login checks into one ordered list of readiness rows. The entry
 * point copies the settings out under the state lock, gathers the three inputs after letting it
 * go, and hands them to a builder that only assembles rows. A failed load is the one error
 * returned here; a missing tool or login shows up as a row's status.
 */
#include "runtime/runtime_health.hpp"

#include "state/text.hpp"

namespace runtime_health
{

namespace
{

constexpr std::string_view UnknownLoginText = "未检测到登录状态";

std::string status_or_unknown(std::string const& text)
{
    return state::is_blank(text) ? std::string(UnknownLoginText) : text;
}

} // namespace

StartupHealthItem tool_health_item(std::string_view id,
                                   std::string_view title,
                                   state::ToolStatusSnapshot const& tool,
                                   std::string_view fix_action,
                                   std::string_view fix_label)
{
    // Filled by position: the three empty braces are status, status_text and detail, set below.
    // All the fields are strings, so reordering them in the struct would still compile and put
    // texts in the wrong place.
    StartupHealthItem item{std::string(id), std::string(title), {}, {}, {}, std::string(fix_action), std::string(fix_label)};
    // An exact match, so any other text, blank included, makes the row an "error".
    bool const ready = tool.status_text == "正常";
    item.status = !ready ? "error" : (tool.outdated ? "warning" : "ok");
    // A tool reading "正常" but outdated gives "warning" with "正常（版本较旧）".
    item.status_text = tool.outdated ? tool.status_text + "（版本较旧）" : tool.status_text;
    // The path stands in when the diagnostics have no detail to show.
    item.detail = state::is_blank(tool.detail_text) ? tool.path_text : tool.detail_text;
    return item;
}

StartupHealthSnapshot build_startup_health(toolchain::ToolDiagnosticsSnapshot const& tools,
                                           commands::PlatformLoginStatusSnapshot const& bilibili,
                                           yuanbao::YuanbaoSessionStatusSnapshot const& yuanbao,
                                           state::Clock const& clock)
{
    StartupHealthSnapshot health;
    // Stamped when the rows are assembled, so after any probes have finished.
    health.sampled_at = state::now_text(clock);
    auto& items = health.items;
    items.push_back(tool_health_item("ytDlp", "yt-dlp", tools.yt_dlp, "repair:yt-dlp", "自动修复"));
    items.push_back(tool_health_item("ffmpeg", "FFmpeg", tools.ffmpeg, "repair:ffmpeg", "自动修复"));
    // FFprobe comes with FFmpeg, so it is repaired through it.
    items.push_back(tool_health_item("ffprobe", "FFprobe", tools.ffprobe, "repair:ffmpeg", "自动修复"));
    items.push_back(tool_health_item("whisper", "SenseVoiceSmall", tools.whisper, "transcription", "打开转写设置"));
    items.push_back(tool_health_item("tesseract", "Tesseract", tools.tesseract, "transcription", "打开 OCR 设置"));
    // Login rows are never "error": the flag picks "ok" or "warning", and the text is taken
    // separately.
    items.push_back(StartupHealthItem{"bilibili", "B站登录", bilibili.likely_valid ? "ok" : "warning",
                                      status_or_unknown(bilibili.status_text),
                                      "只读取本机 Cookie 数据库中的域名与登录标记，不上传 Cookie 内容。", "bilibiliLogin",
                                      "打开 B站登录页"});
    // A website session not yet proven with a real video link is not enough.
    items.push_back(StartupHealthItem{"yuanbao", "腾讯元宝登录", yuanbao.verified_by_real_link ? "ok" : "warning",
                                      status_or_unknown(yuanbao.status_text),
                                      "启动健康检查只读取进程内脱敏状态，不上传 Cookie，也不写入真实账号数据。",
                                      "yuanbaoLogin", "打开腾讯元宝"});
    return health;
}

// `host.store` and `host.clock` are dereferenced unchecked, and `store` defaults to null, so the
// caller must set it.
Result<StartupHealthSnapshot> get_startup_health_snapshot(HealthHost const& host)
{
    state::AppSettings settings;
    {
        // Only the settings need the lock: the probes and the cookie scan below can take a minute,
        // and every command that changes the state would wait that long behind them.
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        // Moved out because the loaded state ends with this block, while the probes below still
        // need the settings.
        settings = std::move(locked->state.settings);
    }
    auto const tools = toolchain::build_tool_diagnostics_cached(host.diagnostics, settings, false);
    // Calling an empty std::function throws, hence the test and the fallback to the direct check.
    auto const bilibili = host.bilibili_login ? host.bilibili_login() : commands::check_bilibili_login_status(std::nullopt);
    auto const session = host.yuanbao_status ? host.yuanbao_status() : yuanbao::YuanbaoSessionStatusSnapshot{};
    return build_startup_health(tools, bilibili, session, *host.clock);
}

} // namespace runtime_health
