#include "state/settings_normalize.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "runtime/control_center_routes.hpp"
#include "runtime/service_endpoints.hpp"
#include "state/field_presets.hpp"
#include "state/text.hpp"

namespace state
{

namespace
{

template <typename T>
void clamp_to(T& value, T low, T high)
{
    if (value < low)
    {
        value = low;
    }
    else if (value > high)
    {
        value = high;
    }
}

// "at least `floor` + 1", saturating at the type's maximum.
template <typename T>
void raise_above(T& value, T floor)
{
    T const least = floor == std::numeric_limits<T>::max() ? floor : static_cast<T>(floor + 1);
    if (value <= floor)
    {
        value = least;
    }
}

void enum_text(std::string& value, std::initializer_list<std::string_view> allowed, std::string_view fallback)
{
    value = normalize_enum_text(value, allowed, fallback);
}

void enum_text(std::string& value, std::span<std::string_view const> allowed, std::string_view fallback)
{
    value = normalize_enum_text(value, allowed, fallback);
}

void non_empty(std::string& value, std::string_view fallback)
{
    value = normalize_non_empty_text(value, fallback);
}

void trim_in_place(std::string& value)
{
    value = std::string(trim(value));
}

constexpr std::array<std::string_view, 10> CookieBrowsers = {
    "auto", "edge", "chrome", "firefox", "brave", "none", "off", "false", "不使用", "关闭"};

constexpr std::array<std::string_view, 3> CloudProviders = {"volcengine", "xfyun", "aliyunFunASR"};

constexpr std::array<std::string_view, 10> GroupModes = {"none",
                                                         "author",
                                                         "duration",
                                                         "likeCount",
                                                         "playCount",
                                                         "platform",
                                                         "contentType",
                                                         "remark",
                                                         "downloadDate",
                                                         "publishDate"};

constexpr std::array<std::string_view, 33> SortModes = {
    "none",
    "downloadTimeNewest",
    "downloadTimeOldest",
    "publishTimeNewest",
    "publishTimeOldest",
    "durationShortest",
    "durationLongest",
    "likeCountHighest",
    "likeCountLowest",
    "commentCountHighest",
    "commentCountLowest",
    "shareCountHighest",
    "shareCountLowest",
    "favoriteCountHighest",
    "favoriteCountLowest",
    "playCountHighest",
    "playCountLowest",
    "fileNameAZ",
    "fileNameZA",
    "authorAZ",
    "authorZA",
    "fileSizeLargest",
    "fileSizeSmallest",
    "sequenceAscending",
    "sequenceDescending",
    "platformAZ",
    "platformZA",
    "contentTypeAZ",
    "contentTypeZA",
    "transcriptCharCountHighest",
    "transcriptCharCountLowest",
    "resolutionHighest",
    "resolutionLowest",
};

void normalize_grouping_bounds(AppSettings& s)
{
    std::uint32_t* const durations[] = {&s.completed_duration_group_short_upper_bound,
                                        &s.completed_duration_group_medium_short_upper_bound,
                                        &s.completed_duration_group_medium_upper_bound,
                                        &s.completed_duration_group_long_upper_bound};
    for (std::uint32_t* bound : durations)
    {
        clamp_to<std::uint32_t>(*bound, 1, 86400);
    }
    // Each bound ends above the one before; a raised bound may pass 86400 (at most 86403).
    for (std::size_t i = 1; i < std::size(durations); ++i)
    {
        raise_above(*durations[i], *durations[i - 1]);
    }

    if (s.completed_metric_group_low_upper_bound == 0)
    {
        s.completed_metric_group_low_upper_bound = 1;
    }
    raise_above(s.completed_metric_group_medium_upper_bound, s.completed_metric_group_low_upper_bound);
    raise_above(s.completed_metric_group_high_upper_bound, s.completed_metric_group_medium_upper_bound);
}

void normalize_column_titles(json::Object& titles)
{
    json::Object out;
    for (auto& [key, value] : titles)
    {
        auto const column = canonical_completed_column_key(key);
        if (column && value.is_string())
        {
            out.insert_or_assign(std::string(*column), std::move(value));
        }
    }
    titles = std::move(out);
}

void normalize_column_widths(json::Object& widths)
{
    json::Object out;
    for (auto const& [key, value] : widths)
    {
        auto const column = canonical_completed_column_key(key);
        if (!column || !value.is_number())
        {
            continue;
        }
        // Rounded and clamped as a double first: converting an out-of-range double is undefined.
        double const rounded = std::clamp(std::round(value.get<double>()), 56.0, 720.0);
        out.insert_or_assign(std::string(*column), json::Value(static_cast<std::uint64_t>(rounded)));
    }
    widths = std::move(out);
}

} // namespace

void normalize_app_settings(AppSettings& s, Clock const& clock)
{
    // Numeric ranges.
    clamp_to<std::uint16_t>(s.stability_window_seconds, 1, 600);
    clamp_to<std::uint8_t>(s.max_concurrent_jobs, 1, 5);
    clamp_to<std::uint8_t>(s.max_concurrent_download_tasks, 1, 20);
    clamp_to<std::uint8_t>(s.clipboard_poll_seconds, 1, 10);
    clamp_to<std::uint8_t>(s.thumbnail_quality, 30, 95);
    clamp_to<std::uint8_t>(s.douyin_anti_throttle_max_concurrent, 1, 20);
    clamp_to(s.douyin_anti_throttle_min_start_interval_seconds, 0.0, 30.0);
    clamp_to<std::uint16_t>(s.douyin_anti_throttle_failure_window_seconds, 10, 600);
    clamp_to<std::uint8_t>(s.douyin_anti_throttle_failure_threshold, 1, 20);
    clamp_to<std::uint16_t>(s.douyin_anti_throttle_cooldown_seconds, 5, 600);
    clamp_to<std::uint16_t>(s.cloud_timeout_seconds, 30, 1800);

    // Interface scale.
    enum_text(s.interface_scale_preset, {"small", "medium", "large"}, "medium");

    // Float ranges.
    clamp_to(s.transcript_editor_font_scale, 0.6, 2.4);
    clamp_to(s.completed_icon_grid_spacing, 2.0, 24.0);
    clamp_to(s.ocr_frame_interval_seconds, 0.2, 10.0);

    // Grouping bounds.
    normalize_grouping_bounds(s);

    // Automatic backups.
    clamp_to<std::uint32_t>(s.client_auto_backup_max_files, 1, 20);
    clamp_to<std::uint32_t>(s.client_auto_backup_every_new_tasks, 1, 50);

    // First launch; a non-blank value is kept exactly, spaces included.
    if (is_blank(s.first_launch_at))
    {
        s.first_launch_at = now_text(clock);
    }

    // The export folder's first pass.
    if (is_blank(s.markdown_export_folder_path))
    {
        s.markdown_export_folder_path = std::string(trim(s.markdown_export_dir));
    }

    // Language, download and platform texts.
    non_empty(s.cloud_language_code, "zh");
    enum_text(s.download_cookie_browser, CookieBrowsers, "auto");
    enum_text(s.douyin_homepage_cookie_browser, CookieBrowsers, "auto");
    non_empty(s.wechat_sph_parser_endpoint, service_endpoints::DefaultWeChatSphParserEndpoint);
    enum_text(s.bilibili_download_mode, {"default", "balanced", "qualityFirst", "sizeFirst"}, "qualityFirst");
    enum_text(s.bilibili_video_quality, {"bestAvailable", "p1080", "p720", "p480"}, "bestAvailable");
    enum_text(s.bilibili_cookie_browser, {"auto", "edge", "chrome", "firefox", "safari"}, "auto");

    // Cloud speech recognition. Legacy values compare untrimmed, before the allowed-value rule.
    if (s.cloud_provider == "aliyun")
    {
        s.cloud_provider = "aliyunFunASR";
    }
    enum_text(s.cloud_provider, CloudProviders, "volcengine");
    enum_text(s.cloud_recognition_choice, CloudProviders, s.cloud_provider);
    trim_in_place(s.managed_volc_resource_id);
    trim_in_place(s.managed_volc_endpoint);
    dedupe_string_vec(s.managed_volc_resource_id_candidates, {"volc.seedasr.auc", "volc.bigasr.auc"});
    dedupe_string_vec(s.managed_volc_endpoint_candidates,
                      {std::string(service_endpoints::VolcengineSubmitBigModel),
                       std::string(service_endpoints::VolcengineSubmitClassic)});
    trim_in_place(s.managed_volc_compat_cached_resource_id);
    trim_in_place(s.managed_volc_compat_cached_endpoint);
    non_empty(s.volc_cloud_model, "auto");
    non_empty(s.xfyun_cloud_model, "autodialect");
    if (s.aliyun_cloud_model == "fun-asr-flash")
    {
        s.aliyun_cloud_model = "fun-asr-flash-2026-06-15";
    }
    else if (s.aliyun_cloud_model == "funASR")
    {
        s.aliyun_cloud_model = "fun-asr";
    }
    enum_text(s.aliyun_cloud_model, {"fun-asr", "fun-asr-flash-2026-06-15", "custom"}, "fun-asr");

    // Transcription and OCR.
    s.selected_model_tier = "sensevoice-small-int8";
    if (s.transcription_mode == "hybrid")
    {
        s.transcription_mode = "cloud";
    }
    enum_text(s.transcription_mode, {"local", "cloud"}, "local");
    enum_text(
        s.automatic_transcript_recognition_method, {"localAudio", "cloudAudio", "ocrVideo"}, "localAudio");
    s.cloud_fallback_to_local = false;
    s.transcription_engine = "sensevoice";
    non_empty(s.ocr_language, "chi_sim+eng");
    s.ocr_output_format = "ocrTxt";

    // Update server; an unusable list never survives.
    non_empty(s.control_server_url, service_endpoints::DefaultControlServerUrl);
    auto routes = control_center_routes::normalize_control_center_configuration(s.control_server_url);
    s.control_server_url =
        routes ? std::move(*routes) : std::string(service_endpoints::DefaultControlServerUrl);

    // Exports. The folder keys end equal.
    non_empty(s.all_transcripts_filename, "AllTranscripts.txt");
    s.markdown_export_folder_path =
        normalize_non_empty_text(s.markdown_export_folder_path, s.markdown_export_dir);
    s.markdown_export_dir = s.markdown_export_folder_path;

    // Completed-list view. The icon-grid fields are free texts; only blanks are replaced.
    enum_text(s.completed_view_mode, {"list", "iconGrid"}, "list");
    enum_text(s.workspace_content_layout_mode, {"vertical", "horizontal"}, "vertical");
    enum_text(s.completed_icon_grid_image_source_mode, {"postCover", "videoFirstFrame"}, "postCover");
    if (s.completed_icon_grid_image_mode == "contain")
    {
        s.completed_icon_grid_image_mode = "fit";
    }
    enum_text(s.completed_icon_grid_image_mode, {"fit", "crop"}, "crop");
    enum_text(s.completed_icon_grid_cover_aspect_ratio,
              {"portraitThreeFour", "landscapeFourThree", "portraitNineSixteen", "landscapeSixteenNine"},
              "portraitThreeFour");
    enum_text(s.completed_list_image_mode, {"fit", "crop"}, "fit");
    non_empty(s.completed_icon_grid_field1, "author");
    non_empty(s.completed_icon_grid_field2, "none");
    non_empty(s.completed_icon_grid_field3, "duration");
    non_empty(s.completed_icon_grid_field4, "publishText");
    non_empty(s.completed_icon_grid_field5, "none");
    non_empty(s.completed_icon_grid_field6, "none");
    non_empty(s.completed_icon_grid_primary_field, "author");
    non_empty(s.completed_icon_grid_tertiary_field, "duration");
    enum_text(
        s.completed_icon_grid_card_size, {"extraSmall", "small", "medium", "large", "extraLarge"}, "medium");
    enum_text(s.completed_group_mode, GroupModes, "none");
    enum_text(s.completed_sort_mode, SortModes, "none");
    enum_text(s.video_duration_display_style, {"minuteSecond", "totalSeconds"}, "minuteSecond");

    // Lists of texts.
    dedupe_string_vec(s.library_scan_directories, {});
    dedupe_string_vec(s.watched_folder_paths, {});
    // An emptied list falls back to the same defaults a new installation gets.
    AppSettings const defaults;
    dedupe_string_vec(s.completed_icon_grid_metric_fields, defaults.completed_icon_grid_metric_fields);
    dedupe_string_vec(s.completed_icon_grid_video_parameter_fields, defaults.completed_icon_grid_video_parameter_fields);
    dedupe_string_vec(s.preview_field_order, defaults.preview_field_order);
    dedupe_string_vec(s.type_options, defaults.type_options);

    // Presets, column titles and widths.
    normalize_completed_list_field_presets(s.completed_list_field_presets,
                                           s.completed_list_active_field_preset_id);
    normalize_column_titles(s.completed_column_title_overrides);
    normalize_column_widths(s.completed_list_column_widths);

    // An old key whose content moved into the records.
    s.extra_fields.erase("customVideoFields");
}

} // namespace state
