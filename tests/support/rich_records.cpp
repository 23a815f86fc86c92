/*
 * Builds one application state by starting from the defaults and overwriting fields with values
 * that are hard to write as JSON. Four rounds of a loop each add a video, a task, an archived
 * record and a log entry; the round number decides which of them gets an extreme or missing value,
 * so ordinary and odd forms of a field occur side by side. odd_values and EscapeText are reused at
 * several depths.
 */
#include "support/rich_records.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "state/runtime_log.hpp"
#include "state/task_record.hpp"

namespace test_support
{

namespace
{

// A version 5 UUID is a hash of its name, so the same name gives the same id in every run and a
// second call can refer to a record made earlier.
uuid::Uuid id_of(std::string_view name)
{
    return uuid::v5_url(name);
}

// Every kind of JSON value, nested.
json::Value odd_values()
{
    json::Value value = json::Value::object();
    value["negativeZero"] = -0.0;
    // Past the signed 64-bit range, while the next value is that range's lower end: a writer that
    // puts both through one 64-bit integer type or through a double loses one of them.
    value["big"] = std::numeric_limits<std::uint64_t>::max();
    value["smallest"] = std::numeric_limits<std::int64_t>::min();
    value["floats"] = json::Value::array({0.1, 1e16, 1.5e-7, 12.5, 5.0, 123456789012345680.0, 1e-300, -2.5e300});
    value["emptyArray"] = json::Value::array();
    value["emptyObject"] = json::Value::object();
    value["nothing"] = nullptr;
    value["flags"] = json::Value::array({true, false, nullptr});
    value["nested"] = json::Value{{"deeper", json::Value::array({json::Value::array(), json::Value::object(),
                                                                 json::Value{{"k", "v\"\\"}}})}};
    // In byte order the keys here run Z (0x5A), _ (0x5F), the lower-case names, then this one,
    // which starts with 0xC3 in UTF-8. Sorting that ignores case or follows a language would give
    // another order.
    value["é中"] = "键按字节排序";
    value["Z"] = 1;
    value["_"] = -1;
    return value;
}

// The space after \x1f is needed: a hex escape takes every hex digit that follows, so without it
// the D and E of DEL would become part of the number.
std::string const EscapeText = std::string("引号\" 反斜杠\\ 换行\n 回车\r 制表\t 退格\b 换页\f 控制\x01\x1f DEL\x7f "
                                           "行分隔\u2028 表情😀 斜杠/ 结尾");

} // namespace

state::AppState rich_app_state(state::Clock const& clock)
{
    auto s = state::AppState::defaults(clock);
    s.active_library = state::ActiveLibrary{"旅行 \"库\"", "/lib/旅行", "/lib/旅行/旅行.mvlb", "已打开", false};
    s.settings.download_dir = "/home/u/下载";
    s.settings.download_cookie_browser = "chrome";
    s.settings.extra_fields["zzUnknown"] = odd_values();
    s.settings.extra_fields["apiToken"] = "secret-value";
    s.status_text = EscapeText;
    s.update_progress = -0.0;
    s.update_downloaded_bytes = std::numeric_limits<std::uint64_t>::max();
    s.library_extra_fields = odd_values().get<json::Object>();
    s.library_package_extra_fields = {{"pkgKey", "v"}, {"aFirst", json::Value::array()}, {"password", 7}};
    s.recent_repositories.push_back(state::RecentRepository::defaults(clock));

    for (int i = 0; i < 4; ++i)
    {
        auto const n = std::to_string(i);
        state::VideoItem video;
        video.id = id_of("video-" + n);
        video.sequence_date = "20250101";
        video.sequence_number = static_cast<std::uint32_t>(i);
        video.title = i == 0 ? EscapeText : "视频 " + n;
        video.file_name = n + ".mp4";
        video.platform = "抖音";
        video.source_link = "https://www.douyin.com/video/74" + n + "?token=abc&x=1";
        video.link = "https://v.douyin.com/" + n + "/?sign=zz";
        video.downloaded_video_path = "/lib/旅行/视频下载与文稿/" + n + ".mp4";
        video.post_cover_path = "/elsewhere/封面/" + n + ".jpg";
        video.duration_seconds = i == 1 ? std::numeric_limits<std::int64_t>::min() : 63;
        video.file_size_bytes = std::numeric_limits<std::int64_t>::max();
        video.tags = i == 2 ? std::vector<std::string>{} : std::vector<std::string>{"旅行", "", EscapeText};
        video.transcript_text = "正文 password=hunter2 结束";
        video.custom_field_values["__transcriptRichHTML"] =
            "<p><b>粗体</b> \"引号\" <span style=\"color:red\">红</span></p>\n<ul><li>一</li></ul>";
        video.custom_field_values["__repositoryRelativeVideoPath"] = "/lib/旅行/视频下载与文稿/" + n + ".mp4";
        video.custom_field_values["message"] = "详情 cookie: a=b";
        video.custom_field_values[""] = "空键";
        // The named title is set above as well, so the writer meets the same key from two sources.
        video.extra_fields["title"] = "unknown copy of a named key";
        video.extra_fields["aaa"] = odd_values();
        video.extra_fields["zzz"] = json::Value::array({odd_values(), EscapeText});
        video.extra_fields["detail"] = "see https://x.com/a?access_token=abc and token=xyz";
        video.extra_fields["requestUrl"] = json::Value{{"url", "https://x.com/?apikey=1"}};
        video.extra_fields["logs"] = json::Value::array({"line"});
        video.deleted = i == 3;
        s.videos.push_back(std::move(video));

        auto task = state::new_download_task(clock);
        task.id = id_of("task-" + n);
        task.folder_id = id_of("folder-" + n);
        task.link = "https://www.douyin.com/video/74" + n + "?authorization=x";
        task.message = "失败 https://x.com/v?token=abc " + EscapeText;
        task.progress = i == 0 ? -0.0 : 0.5;
        task.speed_bytes_per_second = 1.5e-7;
        task.publish_timestamp = 1e16;
        task.downloaded_bytes = std::numeric_limits<std::int64_t>::max();
        // The id is worked out again from the name because the video has already been moved into
        // the list.
        task.custom_field_values["__taskVideoId"] = uuid::to_string(id_of("video-" + n));
        task.extra_fields["errorMessage"] = "x-api-key: secret";
        task.extra_fields["cookieJar"] = json::Value{{"a", 1}};
        (i % 2 == 0 ? s.download_task_history : s.deleted_task_history).push_back(task);

        state::TaskCenterArchiveRecord archived;
        archived.id = id_of("archive-" + n);
        // Only round 0 lacks a task id and only round 1 has a progress, so each optional field
        // appears both set and unset.
        archived.task_id = i == 0 ? std::nullopt : std::optional<std::string>("t" + n);
        archived.title = EscapeText;
        archived.progress = i == 1 ? std::optional<double>(-0.0) : std::nullopt;
        archived.message = "bearer abc.def";
        s.task_center_archived_records.push_back(std::move(archived));

        // task was copied into its list, not moved, so its address still points at full data here.
        // Only round 0 passes it.
        state::push_runtime_log(s.runtime_logs, "下载", "info", i == 0 ? &task : nullptr, "标题 " + n, EscapeText,
                                i == 1 ? std::optional<std::string_view>("detail token=1") : std::nullopt, clock);
    }
    return s;
}

} // namespace test_support
