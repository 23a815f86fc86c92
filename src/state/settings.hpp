#pragma once

// AppSettings: the one settings record, stored as the "settings" object of state.json and inside every
// library file, and edited by the preferences window through settings patches.
//
// It holds 139 named keys in a fixed order (also the writing order) and a map of the keys it does not
// know, written after them in ascending byte order. Every named key is always written; a missing key
// takes its value from the default record made at the end of the read. "enableOcr" is read as
// `enableOCR` and refused as a repeat of it; every other older spelling is an unknown key here (see
// state/settings_legacy.hpp for the move that runs on trees before reading).
//
// Two readers with the same keys, kinds, widths and texts:
//   - the tree reader (app_settings_from_json_value) meets keys in ascending byte order and reports
//     "invalid type: …, expected …", "invalid value: integer `300`, expected u8" or
//     "duplicate field `enableOCR`" without a position;
//   - the text reader (decode_app_settings_text) meets keys in the order of the text, refuses every
//     named key written twice, and its messages end with " at line L column C".
// Neither repairs a value: ranges, allowed values and blanks are state::normalize_app_settings' job.
//
// Threading: plain value type; the functions are re-entrant. Errors: readers return the failure and
// leave their out-value untouched; writers cannot fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "runtime/service_endpoints.hpp"
#include "state/field_presets.hpp"
#include "state/recent_repository.hpp"
#include "state/time_text.hpp"

namespace state
{

inline constexpr std::size_t AppSettingsKeyCount = 139;

// Member initialisers hold the defaults; `first_launch_at` is the time the record was made.
struct AppSettings
{
    // Open library, folders, downloads, clipboard and watched folders.
    std::string user_data_root_path;
    std::string database_display_name = "未命名数据库";
    std::string active_repository_root_path;
    std::string active_repository_database_path;
    std::optional<std::string> active_repository_bookmark_data;
    bool active_movuna_file_auto_name_enabled = true;
    bool active_movuna_file_manual_name = false;
    std::string active_movuna_file_creation_date_text;
    std::vector<RecentRepository> recent_repositories;
    std::string download_dir;
    std::string tools_dir;
    std::string download_cookie_browser = "auto";
    std::string download_cookies_file;
    std::uint16_t stability_window_seconds = 10;
    std::uint8_t max_concurrent_jobs = 1;
    std::string video_library_dir;
    std::string task_center_retention = "保留全部任务";
    bool douyin_anti_throttle_enabled = true;
    std::uint8_t douyin_anti_throttle_max_concurrent = 1;
    double douyin_anti_throttle_min_start_interval_seconds = 2.5;
    std::uint16_t douyin_anti_throttle_failure_window_seconds = 120;
    std::uint8_t douyin_anti_throttle_failure_threshold = 3;
    std::uint16_t douyin_anti_throttle_cooldown_seconds = 120;
    std::string douyin_homepage_cookie_browser = "auto";
    std::string bilibili_download_mode = "qualityFirst";
    std::string bilibili_video_quality = "bestAvailable";
    std::string bilibili_cookie_browser = "auto";
    bool independent_window_video_playback = true;
    bool repeat_link_prompt_enabled = true;
    bool allow_add_type_on_pick = true;
    std::string first_launch_at = now_text();
    bool export_per_download_video_txt = true;
    bool delete_local_file_when_remove_record = true;
    bool auto_update_all_transcripts = false;
    std::string all_transcripts_filename = "AllTranscripts.txt";
    bool auto_download_from_clipboard = true;
    bool auto_transcribe_watched_folder_videos = true;
    std::uint8_t clipboard_poll_seconds = 1;
    bool clipboard_auto_detect_douyin = true;
    bool clipboard_auto_detect_wechat_channels = true;
    bool wechat_sph_parser_enabled = true;
    std::string wechat_sph_parser_endpoint = std::string(service_endpoints::DefaultWeChatSphParserEndpoint);
    bool clipboard_auto_detect_xiaohongshu = true;
    bool clipboard_auto_detect_bilibili = true;
    bool clipboard_auto_detect_kuaishou = true;
    bool clipboard_auto_detect_youtube = true;
    bool clipboard_auto_detect_other_video = false;
    std::vector<std::string> library_scan_directories;
    std::vector<std::string> watched_folder_paths;
    bool auto_transcribe_after_download = false;
    std::string automatic_transcript_recognition_method = "localAudio";
    std::uint8_t max_concurrent_download_tasks = 20;

    // Record list and workspace display.
    bool show_large_cover_preview = true;
    std::uint8_t thumbnail_quality = 80;
    bool completed_list_lightweight_mode = false;
    std::string workspace_content_layout_mode = "vertical";
    std::string completed_view_mode = "list";
    std::string completed_icon_grid_image_source_mode = "postCover";
    std::string completed_icon_grid_image_mode = "crop";
    std::string completed_icon_grid_cover_aspect_ratio = "portraitThreeFour";
    std::string completed_list_image_mode = "fit";
    std::string completed_icon_grid_field1 = "author";
    std::string completed_icon_grid_field2 = "none";
    std::string completed_icon_grid_field3 = "duration";
    std::string completed_icon_grid_field4 = "publishText";
    std::string completed_icon_grid_field5 = "none";
    std::string completed_icon_grid_field6 = "none";
    std::string completed_icon_grid_primary_field = "author";
    std::vector<std::string> completed_icon_grid_metric_fields = {"likeCount", "playCount", "shareCount"};
    std::string completed_icon_grid_tertiary_field = "duration";
    std::vector<std::string> completed_icon_grid_video_parameter_fields = {
        "duration", "fileSize", "resolution"};
    std::string completed_icon_grid_card_size = "medium";
    double completed_icon_grid_spacing = 8.0;
    std::string completed_group_mode = "none";
    std::string completed_sort_mode = "none";
    std::uint32_t completed_duration_group_short_upper_bound = 60;
    std::uint32_t completed_duration_group_medium_short_upper_bound = 180;
    std::uint32_t completed_duration_group_medium_upper_bound = 300;
    std::uint32_t completed_duration_group_long_upper_bound = 600;
    std::uint64_t completed_metric_group_low_upper_bound = 100;
    std::uint64_t completed_metric_group_medium_upper_bound = 1000;
    std::uint64_t completed_metric_group_high_upper_bound = 10000;
    std::string completed_list_active_field_preset_id = "preset1";
    std::vector<json::Value> completed_list_field_presets = default_completed_list_field_presets();
    std::string interface_scale_preset = "medium";
    double transcript_editor_font_scale = 1.0;
    std::string video_duration_display_style = "minuteSecond";
    std::vector<std::string> preview_field_order = {"sequence",
                                                    "fileName",
                                                    "platform",
                                                    "resolution",
                                                    "fileSize",
                                                    "author",
                                                    "playCount",
                                                    "likeCount",
                                                    "commentCount",
                                                    "shareCount",
                                                    "favoriteCount",
                                                    "contentType",
                                                    "remark",
                                                    "link"};
    json::Object completed_column_title_overrides;
    json::Object completed_list_column_widths;
    bool main_sidebar_collapsed = false;

    // Export, backup and recognition.
    std::string markdown_export_dir;
    std::string markdown_export_folder_path;
    std::string markdown_export_subdir_rule = "Movuna素材/平台名称";
    std::string markdown_export_file_name_template = "{{序号}}-{{平台}}-{{作者昵称}}-{{标题}}.md";
    bool markdown_export_include_cover_image = true;
    bool markdown_export_include_local_video_link = true;
    bool markdown_export_include_publish_text = true;
    bool markdown_export_include_transcript_text = true;
    std::string client_auto_backup_folder_path;
    std::uint32_t client_auto_backup_max_files = 10;
    std::uint32_t client_auto_backup_every_new_tasks = 10;
    std::vector<std::string> type_options = {
        "同城", "创始人IP-自我介绍", "教剪辑", "图文", "教自媒体", "直播干货"};
    bool completed_list_hide_video_first_frame = false;
    bool completed_list_hide_post_cover = false;
    bool completed_list_hide_publish_text = false;
    bool completed_list_disable_inline_remark_editing = false;
    bool completed_list_disable_inline_type_editing = false;
    std::string control_server_url = std::string(service_endpoints::DefaultControlServerUrl);
    std::string cloud_provider = "volcengine";
    std::string cloud_recognition_choice = "volcengine";
    std::string managed_volc_resource_id;
    std::string managed_volc_endpoint;
    std::vector<std::string> managed_volc_resource_id_candidates = {"volc.seedasr.auc", "volc.bigasr.auc"};
    std::vector<std::string> managed_volc_endpoint_candidates = {
        std::string(service_endpoints::VolcengineSubmitBigModel),
        std::string(service_endpoints::VolcengineSubmitClassic)};
    bool managed_volc_token_only_compat = false;
    std::string managed_volc_compat_cached_resource_id;
    std::string managed_volc_compat_cached_endpoint;
    std::string volc_cloud_model = "auto";
    std::string xfyun_cloud_model = "autodialect";
    std::string aliyun_cloud_model = "fun-asr";
    bool cloud_fallback_to_local = false;
    std::string cloud_language_code = "zh";
    std::uint16_t cloud_timeout_seconds = 180;
    std::string transcription_engine = "sensevoice";
    std::string selected_model_tier = "sensevoice-small-int8";
    std::string transcription_mode = "local";
    std::string transcription_status = "未转写";
    std::string whisper_cli_path;
    std::string whisper_model_path;
    std::string whisper_language = "zh";
    std::uint8_t whisper_threads = 4;
    bool enable_ocr = true;
    double ocr_frame_interval_seconds = 0.5;
    std::string ocr_status = "未识别";
    std::string ocr_language = "chi_sim+eng";
    std::string tesseract_cli_path;
    std::string ocr_output_format = "ocrTxt";
    bool ocr_skip_existing = true;

    // Keys this record does not know, with their values as read; never holds a named key.
    json::Object extra_fields;

    // The default record; `firstLaunchAt` is the clock's time now.
    [[nodiscard]] static AppSettings defaults(Clock const& clock = system_clock());

    friend bool operator==(AppSettings const&, AppSettings const&) = default;
};

// The 139 named keys in writing order.
[[nodiscard]] std::span<std::string_view const> app_settings_keys();

// The index (in app_settings_keys()) of the field a decoded member key names, or nothing for a key the
// record does not know. Exact comparison; "enableOcr" names `enableOCR`.
[[nodiscard]] std::optional<std::size_t> app_settings_field_for_key(std::string_view key);

// Tree reader. Texts without position.
[[nodiscard]] Result<AppSettings> app_settings_from_json_value(json::Value value);

// Text reader over the reader of a whole state text, positioned at the settings value; afterwards the
// reader stands behind the closing brace. On failure returns false, `out` is untouched and
// reader.error() holds the failure with its position.
[[nodiscard]] bool decode_app_settings_text(json::Reader& reader, AppSettings& out);

// A text holding only a settings object (nothing but blanks around it), read by the text reader.
[[nodiscard]] Result<AppSettings> app_settings_from_text(std::string_view text);

// Writers: named keys in order, then unknown keys in ascending order (text); every object sorted (tree).
void write_app_settings(json::Writer& writer, AppSettings const& settings);
[[nodiscard]] std::string app_settings_to_text(AppSettings const& settings,
                                               json::Style style = json::Style::Compact);
[[nodiscard]] json::Value app_settings_to_json_value(AppSettings const& settings);

} // namespace state

// Lets records that hold settings (the application state, library documents) read and write them through
// the record framework, while the 139-field table is instantiated only in settings.cpp.
template <>
struct json::Codec<state::AppSettings>
{
    static std::string_view expected() { return "struct AppSettings"; }
    static bool read(Reader& reader, state::AppSettings& out)
    {
        return state::decode_app_settings_text(reader, out);
    }
    static bool from_tree(Value const& value, state::AppSettings& out, std::string& error);
    static void write(Writer& writer, state::AppSettings const& value)
    {
        state::write_app_settings(writer, value);
    }
    static Value to_tree(state::AppSettings const& value) { return state::app_settings_to_json_value(value); }
};
