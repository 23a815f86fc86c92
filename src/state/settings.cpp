/*
 * Maps the application settings to and from JSON, both as text and as a value tree, from a single
 * table of keys and members. The table is visible in this source file alone, so other code reaches
 * it through the functions and the two json specialisations defined below it. Reading fills a
 * fresh settings object and hands it over when the whole record has been accepted, so a failed
 * read leaves the caller's object as it was. Writing passes the settings straight to the record
 * functions. The table has to stay above the code that uses it, since a template specialisation
 * must be declared before its first use.
 */
#include "state/settings.hpp"

#include <array>
#include <utility>

#include "state/settings_type_script.hpp"

// The one field table of the settings, in writing order. It lives here rather than in the header so
// that the 139-field tuple is instantiated once, not in every file that holds settings.
template <>
struct json::RecordTraits<state::AppSettings>
{
    using S = state::AppSettings;
    static constexpr std::string_view name = "AppSettings";
    // Each row ties a JSON key to the member that holds its value. The keys are spelled out
    // because they can't be derived from the member names: "exportPerDownloadVideoTXT",
    // "controlServerURL" and "enableOCR" keep capitals, while "whisperCliPath" does not. Changing
    // a key changes the stored format, and values saved under the old spelling no longer match the
    // row. Moving a row changes the order in which keys are written. The row for enable_ocr also
    // carries a second spelling, "enableOcr", and has to name its presence mode explicitly because
    // that argument comes before the spelling.
    static constexpr auto fields = std::make_tuple(
        json::field("userDataRootPath", &S::user_data_root_path),
        json::field("databaseDisplayName", &S::database_display_name),
        json::field("activeRepositoryRootPath", &S::active_repository_root_path),
        json::field("activeRepositoryDatabasePath", &S::active_repository_database_path),
        json::field("activeRepositoryBookmarkData", &S::active_repository_bookmark_data),
        json::field("activeMovunaFileAutoNameEnabled", &S::active_movuna_file_auto_name_enabled),
        json::field("activeMovunaFileManualName", &S::active_movuna_file_manual_name),
        json::field("activeMovunaFileCreationDateText", &S::active_movuna_file_creation_date_text),
        json::field("recentRepositories", &S::recent_repositories),
        json::field("downloadDir", &S::download_dir),
        json::field("toolsDir", &S::tools_dir),
        json::field("downloadCookieBrowser", &S::download_cookie_browser),
        json::field("downloadCookiesFile", &S::download_cookies_file),
        json::field("stabilityWindowSeconds", &S::stability_window_seconds),
        json::field("maxConcurrentJobs", &S::max_concurrent_jobs),
        json::field("videoLibraryDir", &S::video_library_dir),
        json::field("taskCenterRetention", &S::task_center_retention),
        json::field("douyinAntiThrottleEnabled", &S::douyin_anti_throttle_enabled),
        json::field("douyinAntiThrottleMaxConcurrent", &S::douyin_anti_throttle_max_concurrent),
        json::field("douyinAntiThrottleMinStartIntervalSeconds",
                    &S::douyin_anti_throttle_min_start_interval_seconds),
        json::field("douyinAntiThrottleFailureWindowSeconds",
                    &S::douyin_anti_throttle_failure_window_seconds),
        json::field("douyinAntiThrottleFailureThreshold", &S::douyin_anti_throttle_failure_threshold),
        json::field("douyinAntiThrottleCooldownSeconds", &S::douyin_anti_throttle_cooldown_seconds),
        json::field("douyinHomepageCookieBrowser", &S::douyin_homepage_cookie_browser),
        json::field("bilibiliDownloadMode", &S::bilibili_download_mode),
        json::field("bilibiliVideoQuality", &S::bilibili_video_quality),
        json::field("bilibiliCookieBrowser", &S::bilibili_cookie_browser),
        json::field("independentWindowVideoPlayback", &S::independent_window_video_playback),
        json::field("repeatLinkPromptEnabled", &S::repeat_link_prompt_enabled),
        json::field("allowAddTypeOnPick", &S::allow_add_type_on_pick),
        json::field("firstLaunchAt", &S::first_launch_at),
        json::field("exportPerDownloadVideoTXT", &S::export_per_download_video_txt),
        json::field("deleteLocalFileWhenRemoveRecord", &S::delete_local_file_when_remove_record),
        json::field("autoUpdateAllTranscripts", &S::auto_update_all_transcripts),
        json::field("allTranscriptsFilename", &S::all_transcripts_filename),
        json::field("autoDownloadFromClipboard", &S::auto_download_from_clipboard),
        json::field("autoTranscribeWatchedFolderVideos", &S::auto_transcribe_watched_folder_videos),
        json::field("clipboardPollSeconds", &S::clipboard_poll_seconds),
        json::field("clipboardAutoDetectDouyin", &S::clipboard_auto_detect_douyin),
        json::field("clipboardAutoDetectWeChatChannels", &S::clipboard_auto_detect_wechat_channels),
        json::field("weChatSphParserEnabled", &S::wechat_sph_parser_enabled),
        json::field("weChatSphParserEndpoint", &S::wechat_sph_parser_endpoint),
        json::field("clipboardAutoDetectXiaohongshu", &S::clipboard_auto_detect_xiaohongshu),
        json::field("clipboardAutoDetectBilibili", &S::clipboard_auto_detect_bilibili),
        json::field("clipboardAutoDetectKuaishou", &S::clipboard_auto_detect_kuaishou),
        json::field("clipboardAutoDetectYouTube", &S::clipboard_auto_detect_youtube),
        json::field("clipboardAutoDetectOtherVideo", &S::clipboard_auto_detect_other_video),
        json::field("libraryScanDirectories", &S::library_scan_directories),
        json::field("watchedFolderPaths", &S::watched_folder_paths),
        json::field("autoTranscribeAfterDownload", &S::auto_transcribe_after_download),
        json::field("automaticTranscriptRecognitionMethod", &S::automatic_transcript_recognition_method),
        json::field("maxConcurrentDownloadTasks", &S::max_concurrent_download_tasks),
        json::field("showLargeCoverPreview", &S::show_large_cover_preview),
        json::field("thumbnailQuality", &S::thumbnail_quality),
        json::field("completedListLightweightMode", &S::completed_list_lightweight_mode),
        json::field("workspaceContentLayoutMode", &S::workspace_content_layout_mode),
        json::field("completedViewMode", &S::completed_view_mode),
        json::field("completedIconGridImageSourceMode", &S::completed_icon_grid_image_source_mode),
        json::field("completedIconGridImageMode", &S::completed_icon_grid_image_mode),
        json::field("completedIconGridCoverAspectRatio", &S::completed_icon_grid_cover_aspect_ratio),
        json::field("completedListImageMode", &S::completed_list_image_mode),
        json::field("completedIconGridField1", &S::completed_icon_grid_field1),
        json::field("completedIconGridField2", &S::completed_icon_grid_field2),
        json::field("completedIconGridField3", &S::completed_icon_grid_field3),
        json::field("completedIconGridField4", &S::completed_icon_grid_field4),
        json::field("completedIconGridField5", &S::completed_icon_grid_field5),
        json::field("completedIconGridField6", &S::completed_icon_grid_field6),
        json::field("completedIconGridPrimaryField", &S::completed_icon_grid_primary_field),
        json::field("completedIconGridMetricFields", &S::completed_icon_grid_metric_fields),
        json::field("completedIconGridTertiaryField", &S::completed_icon_grid_tertiary_field),
        json::field("completedIconGridVideoParameterFields", &S::completed_icon_grid_video_parameter_fields),
        json::field("completedIconGridCardSize", &S::completed_icon_grid_card_size),
        json::field("completedIconGridSpacing", &S::completed_icon_grid_spacing),
        json::field("completedGroupMode", &S::completed_group_mode),
        json::field("completedSortMode", &S::completed_sort_mode),
        json::field("completedDurationGroupShortUpperBound", &S::completed_duration_group_short_upper_bound),
        json::field("completedDurationGroupMediumShortUpperBound",
                    &S::completed_duration_group_medium_short_upper_bound),
        json::field("completedDurationGroupMediumUpperBound",
                    &S::completed_duration_group_medium_upper_bound),
        json::field("completedDurationGroupLongUpperBound", &S::completed_duration_group_long_upper_bound),
        json::field("completedMetricGroupLowUpperBound", &S::completed_metric_group_low_upper_bound),
        json::field("completedMetricGroupMediumUpperBound", &S::completed_metric_group_medium_upper_bound),
        json::field("completedMetricGroupHighUpperBound", &S::completed_metric_group_high_upper_bound),
        json::field("completedListActiveFieldPresetID", &S::completed_list_active_field_preset_id),
        json::field("completedListFieldPresets", &S::completed_list_field_presets),
        json::field("interfaceScalePreset", &S::interface_scale_preset),
        json::field("transcriptEditorFontScale", &S::transcript_editor_font_scale),
        json::field("videoDurationDisplayStyle", &S::video_duration_display_style),
        json::field("previewFieldOrder", &S::preview_field_order),
        json::field("completedColumnTitleOverrides", &S::completed_column_title_overrides),
        json::field("completedListColumnWidths", &S::completed_list_column_widths),
        json::field("mainSidebarCollapsed", &S::main_sidebar_collapsed),
        json::field("markdownExportDir", &S::markdown_export_dir),
        json::field("markdownExportFolderPath", &S::markdown_export_folder_path),
        json::field("markdownExportSubdirRule", &S::markdown_export_subdir_rule),
        json::field("markdownExportFileNameTemplate", &S::markdown_export_file_name_template),
        json::field("markdownExportIncludeCoverImage", &S::markdown_export_include_cover_image),
        json::field("markdownExportIncludeLocalVideoLink", &S::markdown_export_include_local_video_link),
        json::field("markdownExportIncludePublishText", &S::markdown_export_include_publish_text),
        json::field("markdownExportIncludeTranscriptText", &S::markdown_export_include_transcript_text),
        json::field("clientAutoBackupFolderPath", &S::client_auto_backup_folder_path),
        json::field("clientAutoBackupMaxFiles", &S::client_auto_backup_max_files),
        json::field("clientAutoBackupEveryNewTasks", &S::client_auto_backup_every_new_tasks),
        json::field("typeOptions", &S::type_options),
        json::field("completedListHideVideoFirstFrame", &S::completed_list_hide_video_first_frame),
        json::field("completedListHidePostCover", &S::completed_list_hide_post_cover),
        json::field("completedListHidePublishText", &S::completed_list_hide_publish_text),
        json::field("completedListDisableInlineRemarkEditing",
                    &S::completed_list_disable_inline_remark_editing),
        json::field("completedListDisableInlineTypeEditing", &S::completed_list_disable_inline_type_editing),
        json::field("controlServerURL", &S::control_server_url),
        json::field("cloudProvider", &S::cloud_provider),
        json::field("cloudRecognitionChoice", &S::cloud_recognition_choice),
        json::field("managedVolcResourceID", &S::managed_volc_resource_id),
        json::field("managedVolcEndpoint", &S::managed_volc_endpoint),
        json::field("managedVolcResourceIDCandidates", &S::managed_volc_resource_id_candidates),
        json::field("managedVolcEndpointCandidates", &S::managed_volc_endpoint_candidates),
        json::field("managedVolcTokenOnlyCompat", &S::managed_volc_token_only_compat),
        json::field("managedVolcCompatCachedResourceID", &S::managed_volc_compat_cached_resource_id),
        json::field("managedVolcCompatCachedEndpoint", &S::managed_volc_compat_cached_endpoint),
        json::field("volcCloudModel", &S::volc_cloud_model),
        json::field("xfyunCloudModel", &S::xfyun_cloud_model),
        json::field("aliyunCloudModel", &S::aliyun_cloud_model),
        json::field("cloudFallbackToLocal", &S::cloud_fallback_to_local),
        json::field("cloudLanguageCode", &S::cloud_language_code),
        json::field("cloudTimeoutSeconds", &S::cloud_timeout_seconds),
        json::field("transcriptionEngine", &S::transcription_engine),
        json::field("selectedModelTier", &S::selected_model_tier),
        json::field("transcriptionMode", &S::transcription_mode),
        json::field("transcriptionStatus", &S::transcription_status),
        json::field("whisperCliPath", &S::whisper_cli_path),
        json::field("whisperModelPath", &S::whisper_model_path),
        json::field("whisperLanguage", &S::whisper_language),
        json::field("whisperThreads", &S::whisper_threads),
        json::field("enableOCR", &S::enable_ocr, json::Presence::Default, "enableOcr"),
        json::field("ocrFrameIntervalSeconds", &S::ocr_frame_interval_seconds),
        json::field("ocrStatus", &S::ocr_status),
        json::field("ocrLanguage", &S::ocr_language),
        json::field("tesseractCliPath", &S::tesseract_cli_path),
        json::field("ocrOutputFormat", &S::ocr_output_format),
        json::field("ocrSkipExisting", &S::ocr_skip_existing));
    // Names the member for keys that have no row above, so settings this build does not know have
    // a place to stay between reading and writing. Removing a row therefore turns its key into one
    // of these extra fields.
    static constexpr auto unknown = &S::extra_fields;
    // Member initialisers already hold the defaults, with the time of construction as first launch.
    static S make_default() { return S{}; }
};

// Stops the build when the table and the declared key count disagree. The table has 139 rows, from
// "userDataRootPath" to "ocrSkipExisting"; adding one makes 140 and needs the constant in the
// header raised with it. An accidentally deleted row is caught in the same way.
static_assert(json::detail::FieldCount<state::AppSettings> == state::AppSettingsKeyCount);

// Adds the settings fields to the type script shapes. The definition has to be in this file
// because add_fields works from the field table, which code elsewhere cannot see. Since the same
// table drives the JSON functions, a new row reaches the type description without a second list to
// maintain.
void json::type_script::External<state::AppSettings>::describe(Shapes& shapes)
{
    shapes.add_fields<state::AppSettings>();
}

namespace state
{

namespace
{

using Table = json::detail::Table<AppSettings>;

// Turns a plain message into a failed result of kind Invalid. T appears only in the return type,
// so the caller has to name it, as in invalid<AppSettings>.
template <typename T>
Result<T> invalid(std::string message)
{
    return make_error(ErrorKind::Invalid, std::move(message));
}

} // namespace

// Gives a new settings object whose first launch time comes from the supplied clock. All other
// values are those of the member initialisers, the same ones make_default uses, so a default is
// changed in one place. With a fixed clock the first launch time is repeatable.
AppSettings AppSettings::defaults(Clock const& clock)
{
    AppSettings out;
    // Replaces the time that construction already stored, which did not come from this clock.
    out.first_launch_at = now_text(clock);
    return out;
}

// Returns a view of the table's static key array, not a copy, so the span stays valid after the
// call and the caller has nothing to free.
std::span<std::string_view const> app_settings_keys()
{
    return Table::keys;
}

// Looks a key up in the field table and gives its index, or nothing when the key has no row.
std::optional<std::size_t> app_settings_field_for_key(std::string_view key)
{
    std::size_t const index = Table::find(key, 0);
    // The lookup reports a miss by an index outside the table rather than by a separate flag. With
    // 139 rows, 0 to 138 are usable and anything from 139 up becomes an empty optional, so callers
    // never index with the miss value.
    if (index >= Table::N)
    {
        return std::nullopt;
    }
    return index;
}

// Converts an already parsed value tree. The converter reports failure as a plain string, which is
// wrapped here as an Invalid error; the partly filled object is dropped with it.
Result<AppSettings> app_settings_from_json_value(json::Value value)
{
    AppSettings out;
    std::string error;
    if (!json::record_from_tree(value, out, error))
    {
        return invalid<AppSettings>(std::move(error));
    }
    return out;
}

// Reads one settings record at the reader's current position and leaves the rest of the input
// alone, so it can also serve where the settings are part of a larger document. On false the
// details remain in the reader, and the caller fetches them from there.
bool decode_app_settings_text(json::Reader& reader, AppSettings& out)
{
    AppSettings value;
    if (!json::read_record(reader, value))
    {
        return false;
    }
    // Assigned only after the complete record was read, so `out` never holds a mix of old and new
    // values.
    out = std::move(value);
    return true;
}

// Reads a text that must consist of one settings record and nothing more. Unlike
// decode_app_settings_text it owns the reader, so it also has to check the end of the input and
// convert the reader's error.
Result<AppSettings> app_settings_from_text(std::string_view text)
{
    json::Reader reader(text);
    AppSettings out;
    // The order matters: finish runs only after a successful decode, so a failed decode keeps its
    // own error. For a valid record followed by another value, the decode succeeds and finish is
    // what rejects the text.
    if (!decode_app_settings_text(reader, out) || !reader.finish())
    {
        return json::to_error(reader.error());
    }
    return out;
}

// Writes the settings as one record at the writer's current position. The caller owns the writer
// and with it the style and the surrounding text.
void write_app_settings(json::Writer& writer, AppSettings const& settings)
{
    json::write_record(writer, settings);
}

std::string app_settings_to_text(AppSettings const& settings, json::Style style)
{
    // Declared before the writer that fills it, so the buffer outlives the writer.
    std::string out;
    json::Writer writer(out, style);
    write_app_settings(writer, settings);
    return out;
}

// Builds the tree from the same table as the text form, without going through text;
// app_settings_from_json_value is the way back.
json::Value app_settings_to_json_value(AppSettings const& settings)
{
    return json::record_to_tree(settings);
}

} // namespace state

// Lets the settings be read as a value nested in another tree. It does the same conversion as
// app_settings_from_json_value, but returns false and passes the message up in `error`, so the
// enclosing reader decides how to report it.
bool json::Codec<state::AppSettings>::from_tree(Value const& value,
                                                state::AppSettings& out,
                                                std::string& error)
{
    // A separate object takes the conversion, because it may stop halfway; `out` is replaced only
    // on success.
    state::AppSettings settings;
    if (!json::record_from_tree(value, settings, error))
    {
        return false;
    }
    out = std::move(settings);
    return true;
}
