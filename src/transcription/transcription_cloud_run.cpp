// Cloud transcription runs: the dispatcher, the audio extraction every client starts with, the three
// clients and the commit of their transcript.


#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "base/url.hpp"
#include "downloader/wechat.hpp"
#include "json/writer.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/task_update.hpp"
#include "repository/transcript.hpp"
#include "runtime/control_center.hpp"
#include "state/child_process.hpp"
#include "state/error_text.hpp"
#include "state/runtime_log.hpp"
#include "state/task_registries.hpp"
#include "state/text.hpp"
#include "transcription/srt.hpp"
#include "transcription/transcription_cloud.hpp"

namespace transcription
{

namespace
{

namespace fs = std::filesystem;
namespace tu = repository::task_update;
namespace ts = state::task_state;

// Lower-cases byte by byte for the keyword tests in this file. The lambda takes unsigned char
// because std::tolower is undefined for negative values, which the bytes of UTF-8 Chinese text are
// where plain char is signed.
std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim_text(std::string_view text)
{
    return std::string(state::trim(text));
}

Error failure(ErrorKind kind, std::string text)
{
    return make_error(kind, std::move(text));
}

CloudTaskContext task_context(RecognitionHost const& host, CloudRun const& run)
{
    return CloudTaskContext{host.backend, run.task_id};
}

// Two things end a run early: a stop asked for this task and the exit of the whole program. The
// job functions ask this before costly steps, and extraction hands it to the ffmpeg wait.
bool stopped(RecognitionHost const& host, uuid::Uuid const& task_id)
{
    return state::download_stop_requested(*host.backend.registries, task_id) || host.backend.registries->exit_requested();
}

// Reports a step of the run through update_task. A null state_raw is used by the steps after
// extraction, which move progress and message alone. Callers must check the result and give up on
// an error, so a task that can no longer be updated does not go on to upload or poll.
Result<void> stage(RecognitionHost const& host,
                   CloudRun const& run,
                   std::optional<std::string_view> state_raw,
                   double progress,
                   std::string const& text)
{
    return tu::update_task(host.update, host.backend, run.task_id, tu::stage_change(state_raw, progress, text));
}

// A temporary audio file removed when the run ends, whatever the outcome.
struct AudioFile
{
    fs::path path;
    AudioFile() = default;
    explicit AudioFile(fs::path p) : path(std::move(p)) {}
    // The source's path is emptied on a move, so the destructor of the moved-from object removes
    // nothing. Without this, returning the object from extract_cloud_audio inside a Result would
    // delete the file before it was uploaded. Copying is deleted for the same reason: two owners
    // would both remove one file.
    AudioFile(AudioFile&& other) noexcept : path(std::exchange(other.path, fs::path())) {}
    AudioFile(AudioFile const&) = delete;
    ~AudioFile()
    {
        if (!path.empty())
        {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
};

// What differs between the clients in extract_cloud_audio: two error prefixes, the file name
// prefix and extension, the codec arguments and the progress text. The views do not own their
// text. The callers here pass string literals, which outlive the call; a view of a temporary
// string kept in a named row would dangle.
struct AudioRow
{
    std::string_view prepare;
    std::string_view prefix;
    std::string_view extension;
    std::vector<std::string> codec;
    std::string_view stage_text;
    std::string_view failure;
};

// Turns the video into a mono 16 kHz audio file in the temp folder and hands its ownership to the
// caller. The file exists as long as the returned AudioFile, so the caller must keep that object
// alive until the upload is over.
Result<AudioFile> extract_cloud_audio(RecognitionHost const& host,
                                      CloudRun const& run,
                                      state::AppSettings const& settings,
                                      AudioRow const& row)
{
    // The finder is an optional callback. When the host sets none, the same error path is taken as
    // for a failed search, so both end as a Tool error with the client's own prefix.
    auto ffmpeg = host.find_ffmpeg ? host.find_ffmpeg(settings) : Result<fs::path>(failure(ErrorKind::NotFound, "未找到 FFmpeg"));
    if (!ffmpeg)
    {
        return failure(ErrorKind::Tool, std::string(row.prepare) + ffmpeg.error().message);
    }
    // The path gets its owner before ffmpeg starts, so every return below, including a failed or
    // stopped extraction, also removes a half-written file. The random UUID in the name keeps runs
    // that share the temp folder apart.
    AudioFile audio(host.temp_folder / (std::string(row.prefix) + uuid::to_string(uuid::new_v4()) + std::string(row.extension)));
    if (auto staged = stage(host, run, ts::Downloading, 0.12, std::string(row.stage_text)); !staged)
    {
        return staged.error();
    }
    // Order matters to ffmpeg: options after -i apply to the output. -vn drops the picture, -ac 1
    // and -ar 16000 give one channel at 16000 samples a second. -nostdin keeps ffmpeg from waiting
    // for keyboard input, and -loglevel error keeps standard error short enough to show in a
    // message.
    std::vector<std::string> args{"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", run.video_path,
                                  "-vn", "-ac", "1", "-ar", "16000"};
    // The codec arguments must stand between the input and the output path, which ffmpeg takes as
    // the last argument. Appending them after the path would not apply them to this file.
    args.insert(args.end(), row.codec.begin(), row.codec.end());
    args.push_back(url::utf8_lossy(audio.path.native()));
    auto child = child_process::ChildProcess::start(child_process::Command{*ffmpeg, args, std::nullopt},
                                                    child_process::TaskLink{host.backend.registries.get(), run.task_id});
    if (!child)
    {
        return failure(ErrorKind::Tool, "无法启动 ffmpeg：" + child.error().message);
    }
    child_process::WaitOptions options;
    options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(ExtractionTimeLimit);
    // The lambda refers to host and run by reference. That holds because the wait ends inside this
    // function, while both are still alive.
    options.stop_requested = [&] { return stopped(host, run.task_id); };
    auto finished = child->wait(options);
    if (!finished)
    {
        return failure(ErrorKind::Tool, "ffmpeg 执行失败：" + finished.error().message);
    }
    // Asked before the exit code is looked at. An ffmpeg that was ended by a stop would otherwise
    // be reported as a failed extraction instead of a cancelled task.
    if (stopped(host, run.task_id))
    {
        return failure(ErrorKind::Cancelled, std::string(CancelledText));
    }
    // A zero exit code alone is not enough: an ending other than Exited, such as a reached time
    // limit, also counts as failure. The standard error text goes through the sanitizer before it
    // joins the message, since ffmpeg may repeat its input there.
    if (finished->exit_code != 0 || finished->ending != child_process::Ending::Exited)
    {
        std::string const detail = trim_text(url::utf8_lossy(finished->standard_error));
        return failure(ErrorKind::Tool, std::string(row.failure) + downloader::wechat::sanitize_sensitive_text(detail));
    }
    return audio;
}

// Reads the whole file into memory, in binary mode so that no platform changes line ends inside
// the audio. An empty file gives an empty string, not an error.
Result<std::string> read_bytes(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        // A failed open need not leave a value in errno. ENOENT stands in for zero, because an
        // error code of zero would be shown as success.
        return failure(ErrorKind::Io, state::display_error(std::error_code(errno ? errno : ENOENT, std::generic_category())));
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Puts the separator between parts and never at the ends: three parts get two separators, one part
// gets none, and an empty list gives an empty string.
std::string join_parts(std::vector<std::string> const& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        out += (i > 0 ? std::string(separator) : std::string()) + parts[i];
    }
    return out;
}

// Cuts the host out of an absolute link. The text must contain "://"; is_fetchable_result_link has
// checked the scheme before it calls this. The authority ends at the first slash, question mark or
// hash, so "u@host:8443/a" after the scheme becomes "u@host:8443" and then "host".
std::string url_host(std::string_view link)
{
    auto const sep = link.find("://");
    std::string_view rest = link.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last @ ends the user part, so a user name that itself holds an @ cannot be taken for the
    // host.
    if (auto const at = authority.rfind('@'); at != std::string_view::npos)
    {
        authority.remove_prefix(at + 1);
    }
    // An IPv6 host stands in brackets and is full of colons. It has to be handled before the port
    // is cut off at the first colon, and it is returned without its brackets.
    if (!authority.empty() && authority.front() == '[')
    {
        return std::string(authority.substr(1, authority.find(']') - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

// ---- Aliyun ----

std::string aliyun_mime(fs::path const& path)
{
    // The comparison ignores case, and an extension that is not listed counts as WAV. The Aliyun
    // client extracts to ".m4a", so its upload is labelled audio/mp4. Changing the extension in
    // that client's AudioRow means checking that it has a branch here.
    std::string const ext = lower_ascii(path.extension().native());
    if (ext == ".flac")
    {
        return "audio/flac";
    }
    if (ext == ".mp3")
    {
        return "audio/mpeg";
    }
    if (ext == ".m4a")
    {
        return "audio/mp4";
    }
    if (ext == ".aac")
    {
        return "audio/aac";
    }
    return "audio/wav";
}

// The same headers serve the submit and the polls. The async header asks the service to queue the
// work, which is why the submit answer is searched for a task id.
HeaderList aliyun_headers(AliyunCloudConfig const& config)
{
    return {{"Authorization", "Bearer " + config.api_key}, {"X-DashScope-Async", "enable"}};
}

// Looks for the id at the top level first and then inside "output", in both spellings. A member
// that cannot be turned into text is passed over, and the search goes on with the next spelling or
// scope.
std::optional<std::string> aliyun_task_id(json::Value const& value)
{
    // A missing "output" gives a null entry, which the loop skips. Testing contains first is
    // needed because operator[] on a const value requires the key to exist.
    for (json::Value const* scope : {&value, value.is_object() && value.contains("output") ? &value["output"] : nullptr})
    {
        if (scope == nullptr || !scope->is_object())
        {
            continue;
        }
        for (char const* key : {"task_id", "taskId"})
        {
            if (auto const found = scope->find(key); found != scope->end())
            {
                if (auto text = json_value_to_text(*found))
                {
                    return text;
                }
            }
        }
    }
    return std::nullopt;
}

// Replaces curl's timeout wording with advice the user can act on. Every other transport error
// passes through unchanged.
std::string aliyun_transport_error(std::string const& text)
{
    std::string const l = lower_ascii(text);
    if (l.find("timed out") != std::string::npos || l.find("timeout") != std::string::npos)
    {
        return "阿里云请求超时，请检查网络或增大云识别超时时间。";
    }
    return text;
}

// An authentication problem is recognised by status 401 or 403 or by words in the body. A 400
// whose body says "InvalidApiKey" is thus reported as an authentication failure with "HTTP 400",
// and a plain 500 as a failure of the given stage.
std::string format_aliyun_http_error(std::string_view stage_word, std::uint16_t status, std::string const& body)
{
    std::string const l = lower_ascii(body);
    if (status == 401 || status == 403 || l.find("invalidapikey") != std::string::npos ||
        l.find("unauthorized") != std::string::npos || l.find("authentication") != std::string::npos)
    {
        return "阿里云鉴权失败：HTTP " + std::to_string(status) + " " + brief_volc_message(body);
    }
    return "阿里云" + std::string(stage_word) + "失败：HTTP " + std::to_string(status) + " " + brief_volc_message(body);
}

// The counterpart of format_aliyun_http_error for errors that arrive inside a readable answer,
// where there is no status to go by and the words alone decide. The Chinese words are looked for
// in the original text, the English ones in the lower-cased copy.
std::string format_aliyun_service_failure(std::string_view stage_word, std::string const& message)
{
    std::string const l = lower_ascii(message);
    bool auth = message.find("鉴权") != std::string::npos || message.find("权限") != std::string::npos;
    for (std::string_view const word : {"invalidapikey", "invalid_api_key", "unauthorized", "authentication",
                                         "accessdenied", "access denied", "permission"})
    {
        auth = auth || l.find(word) != std::string::npos;
    }
    return (auth ? std::string("阿里云鉴权失败：") : "阿里云" + std::string(stage_word) + "失败：") + brief_volc_message(message);
}

// An absent or empty code counts as no error, as do the four success codes in any case, so
// "Success" passes. Any other code is an error even when the HTTP status was 2xx. The text is the
// code alone, or code and message joined by a full-width colon.
std::optional<std::string> aliyun_service_error(json::Value const& value)
{
    std::string const code = first_json_text(value, {"code"});
    std::string const up = [&] { std::string u = code; std::transform(u.begin(), u.end(), u.begin(), ::toupper); return u; }();
    if (code.empty() || up == "0" || up == "OK" || up == "200" || up == "SUCCESS")
    {
        return std::nullopt;
    }
    std::string const message = first_json_text(value, {"message", "Message", "error"});
    return message.empty() ? code : code + "：" + brief_volc_message(message);
}

// Gives the output.results array, or null when any step on the way is missing or of another type.
// The pointer refers into the passed value, so it must not outlive that value.
json::Value const* aliyun_results(json::Value const& value)
{
    if (!value.is_object())
    {
        return nullptr;
    }
    auto const output = value.find("output");
    if (output == value.end() || !output->is_object())
    {
        return nullptr;
    }
    auto const results = output->find("results");
    return results != output->end() && results->is_array() ? &*results : nullptr;
}

// A subtask without a status is not a failed one: the empty string differs from "failed".
bool subtask_failed(json::Value const& element)
{
    std::string const status = element.contains("subtask_status") ? first_json_text(element, {"subtask_status"})
                                                                   : first_json_text(element, {"subtaskStatus"});
    return lower_ascii(status) == "failed";
}

// Finds the most specific reason: the first failed subtask, then the "output" object, then the top
// level. A returned text is no proof of failure, since a healthy answer may carry a message too.
// Callers must establish the failure first, by a subtask or by the task status.
std::optional<std::string> aliyun_failure_message(json::Value const& value)
{
    auto const compose = [](std::string const& code, std::string const& message) -> std::optional<std::string>
    {
        if (message.empty())
        {
            return code.empty() ? std::nullopt : std::optional<std::string>(code);
        }
        return code.empty() ? brief_volc_message(message) : code + "：" + brief_volc_message(message);
    };
    if (auto const* results = aliyun_results(value))
    {
        for (auto const& element : *results)
        {
            if (element.is_object() && subtask_failed(element))
            {
                auto out = compose(first_json_text(element, {"code"}), first_json_text(element, {"message", "error"}));
                // A failed subtask with neither code nor message still gets a text, so the caller
                // does not mistake it for an answer without failures.
                return out ? out : std::optional<std::string>("阿里云子任务失败");
            }
        }
    }
    // Both branches name an existing const value, so the reference binds without a copy. The
    // address comparison below relies on this: it tells whether "output" was used and the top
    // level still has to be tried.
    json::Value const& scope = value.is_object() && value.contains("output") && value["output"].is_object() ? value["output"] : value;
    auto own = compose(first_json_text(scope, {"code"}), first_json_text(scope, {"message", "error"}));
    if (!own && &scope != &value)
    {
        own = compose(first_json_text(value, {"code"}), first_json_text(value, {"message", "error"}));
    }
    return own;
}

// Returns the status in upper case so that query_aliyun_result can compare exact words. It is
// empty when the answer has no status, which the poll loop treats as still running.
std::string aliyun_task_status(json::Value const& value)
{
    json::Value const& scope = value.is_object() && value.contains("output") && value["output"].is_object() ? value["output"] : value;
    std::string status = scope.contains("task_status") ? first_json_text(scope, {"task_status"})
                                                       : first_json_text(scope, {"taskStatus"});
    std::transform(status.begin(), status.end(), status.begin(), ::toupper);
    return status;
}

// Polls one task until it yields text, fails, is stopped or runs out of time. Within each answer
// the order is HTTP status, service code, failed subtasks, failed task, inline transcript, then
// the result link. Failures come before text so that a partly failed task does not pass as a
// finished one.
Result<std::string> query_aliyun_result(CloudHost const& cloud,
                                        AliyunCloudConfig const& config,
                                        std::string const& task_id_raw,
                                        CloudTaskContext const& context)
{
    std::string const task_id = trim_text(task_id_raw);
    // The id comes from the service's answer and is pasted into the URL path. Characters that
    // would start another path segment, a query or a fragment, and white space, are therefore
    // refused rather than escaped.
    if (task_id.empty() || task_id.find_first_of(" \t\r\n#/?\\") != std::string::npos)
    {
        return failure(ErrorKind::Invalid, "阿里云 task_id 无效");
    }
    auto origin = aliyun_endpoint_origin(cloud, config.endpoint);
    if (!origin)
    {
        return origin.error();
    }
    std::string const url = *origin + "/api/v1/tasks/" + task_id;
    // The time allowed starts anew here and does not include the submit. It is tested before each
    // request, so a request already under way can run past it. steady_clock keeps a change of the
    // system time from ending or stretching the wait.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config.timeout_seconds);
    HeaderList const headers = aliyun_headers(config);
    for (;;)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return failure(ErrorKind::Network, "阿里云转写超时，请增大云识别超时时间后重试。");
        }
        // The backend may be absent from the context, in which case there is no task whose stop
        // could be asked for, and this test is skipped.
        if (context.backend && (state::download_stop_requested(*context.backend->registries, context.task_id)))
        {
            return failure(ErrorKind::Cancelled, std::string(CancelledText));
        }
        auto response = curl_get_text(cloud, url, headers, 20, context, "阿里云");
        if (!response)
        {
            return failure(response.error().kind, aliyun_transport_error(response.error().message));
        }
        if (response->status < 200 || response->status > 299)
        {
            return failure(ErrorKind::Network, format_aliyun_http_error("查询", response->status, response->body));
        }
        auto value = parse_service_json(response->body);
        if (!value)
        {
            return failure(ErrorKind::Network, "阿里云查询返回无法解析 JSON：" + brief_volc_message(response->body));
        }
        if (auto error = aliyun_service_error(*value))
        {
            return failure(ErrorKind::Network, format_aliyun_service_failure("查询", *error));
        }
        if (auto const* results = aliyun_results(*value))
        {
            auto message = aliyun_failure_message(*value);
            // The any_of is needed because aliyun_failure_message can also return a text from the
            // output or top level when no subtask failed. One failed subtask fails the whole task,
            // even if the others delivered text.
            if (message && std::any_of(results->begin(), results->end(), [](auto const& e) { return e.is_object() && subtask_failed(e); }))
            {
                return failure(ErrorKind::Network, format_aliyun_service_failure("任务", *message));
            }
        }
        std::string const status = aliyun_task_status(*value);
        if (status == "FAILED" || status == "CANCELED" || status == "CANCELLED")
        {
            return failure(ErrorKind::Network,
                           format_aliyun_service_failure("任务", aliyun_failure_message(*value).value_or("阿里云任务失败")));
        }
        // Text found in the answer ends the poll whatever the status says. The link below is
        // followed just when the answer itself holds no transcript.
        if (auto text = extract_aliyun_transcript_from_value(*value))
        {
            return *text;
        }
        // A finished task without inline text must name a result link. The first result object
        // whose link can be read as text is used and later ones are not downloaded. No link at all
        // is reported as an empty transcript.
        if (status == "SUCCEEDED" || status == "COMPLETED" || status == "SUCCESS")
        {
            std::optional<std::string> link;
            if (auto const* results = aliyun_results(*value))
            {
                for (auto const& element : *results)
                {
                    if (!element.is_object())
                    {
                        continue;
                    }
                    auto const found = element.contains("transcription_url") ? element.find("transcription_url")
                                                                            : element.find("transcriptionUrl");
                    if (found != element.end())
                    {
                        // The assignment inside the condition is meant, and the extra parentheses
                        // say so: link keeps the value and the loop stops once it has one.
                        if ((link = json_value_to_text(*found)))
                        {
                            break;
                        }
                    }
                }
            }
            if (!link)
            {
                return failure(ErrorKind::Network, "阿里云返回空文稿");
            }
            // The link comes from the service's answer: only http(s), never an address inside this
            // network unless the service itself runs on this computer.
            if (!is_fetchable_result_link(*link, config.endpoint))
            {
                return failure(ErrorKind::Network, "阿里云结果下载失败：结果链接无效");
            }
            // The header list is empty on purpose: the link may lead to another host, and the API
            // key in aliyun_headers must not be sent there.
            auto downloaded = curl_get_text(cloud, *link, {}, 30, context, "阿里云结果下载");
            if (!downloaded)
            {
                return failure(downloaded.error().kind, aliyun_transport_error(downloaded.error().message));
            }
            if (downloaded->status < 200 || downloaded->status > 299)
            {
                return failure(ErrorKind::Network, "阿里云结果下载失败：HTTP " + std::to_string(downloaded->status));
            }
            if (auto text = extract_aliyun_transcript_from_response_text(downloaded->body))
            {
                return *text;
            }
            return failure(ErrorKind::Network, "阿里云返回空文稿");
        }
        // Reached for a status that is neither failed nor finished, including an unknown or
        // missing one. An error from the wait ends the poll and is passed on unchanged.
        if (auto waited = wait_cloud_poll_interval(context, cloud.poll_interval); !waited)
        {
            return waited.error();
        }
    }
}

// Carries the audio through to the saved transcript: read, size check, submit, poll if needed,
// commit. Its error texts may still contain the key; run_aliyun_cloud_transcription masks them, so
// call it through that function.
Result<void> aliyun_job(RecognitionHost const& host, CloudHost const& cloud, CloudRun const& run, AliyunCloudConfig const& config,
                        fs::path const& audio)
{
    if (stopped(host, run.task_id))
    {
        return failure(ErrorKind::Cancelled, std::string(CancelledText));
    }
    auto bytes = read_bytes(audio);
    if (!bytes)
    {
        return bytes.error();
    }
    // The limit applies to the raw bytes, before base64 makes them a third longer. With a limit of
    // 10 the bound is 10485760 bytes, and a file of exactly that size still passes. The cast makes
    // the multiplication 64 bits wide.
    if (bytes->size() > static_cast<std::uint64_t>(config.max_file_size_mb) * 1048576ULL)
    {
        return failure(ErrorKind::Invalid, "当前音频超过阿里云小文件模式限制，请切换到火山引擎。");
    }
    if (auto staged = stage(host, run, std::nullopt, 0.34, "提交阿里 FunASR 云端任务（" + config.model + "）"); !staged)
    {
        return staged;
    }
    // The audio travels inside the request as a data URI, so there is no separate upload. array()
    // keeps the single file and the single language hint JSON lists, which a one-element brace
    // list does not guarantee on every compiler.
    json::Value const body{
        {"input", {{"file_urls", json::Value::array({"data:" + aliyun_mime(audio) + ";base64," + base64::encode(*bytes)})}}},
        {"model", config.model},
        {"parameters", {{"language_hints", json::Value::array({config.language_hint})}}},
    };
    CloudTaskContext const context = task_context(host, run);
    auto response = curl_post_json_for_service(cloud, config.endpoint, aliyun_headers(config), body, config.timeout_seconds,
                                               context, "阿里云");
    if (!response)
    {
        return failure(response.error().kind, aliyun_transport_error(response.error().message));
    }
    if (response->status < 200 || response->status > 299)
    {
        return failure(ErrorKind::Network, format_aliyun_http_error("提交", response->status, response->body));
    }
    auto value = parse_service_json(response->body);
    if (!value)
    {
        return failure(ErrorKind::Network, "阿里云提交返回无法解析 JSON：" + brief_volc_message(response->body));
    }
    if (auto error = aliyun_service_error(*value))
    {
        return failure(ErrorKind::Network, format_aliyun_service_failure("提交", *error));
    }
    std::string transcript;
    // An answer that already holds the transcript skips polling. A task id is looked for after
    // that, and an answer with neither is an error.
    if (auto text = extract_aliyun_transcript_from_value(*value))
    {
        transcript = *text;
    }
    else if (auto id = aliyun_task_id(*value))
    {
        // The progress step and the service's task id are written in one update, before the first
        // poll, so the id is on record even if polling fails or the program ends. The lambda holds
        // its own copy of the id.
        auto const change = [id = *id](state::DownloadTaskSnapshot& task)
        {
            tu::stage_change(std::nullopt, 0.64, "轮询阿里 FunASR 云端结果")(task);
            task.custom_field_values["aliyunDashScopeTaskID"] = id;
        };
        if (auto staged = tu::update_task(host.update, host.backend, run.task_id, change); !staged)
        {
            return staged;
        }
        auto queried = query_aliyun_result(cloud, config, *id, context);
        if (!queried)
        {
            return queried.error();
        }
        transcript = std::move(queried).value();
    }
    else
    {
        return failure(ErrorKind::Network, "阿里云返回缺少 task_id");
    }
    // An answer of white space alone would pass the checks above, so it is turned away here,
    // before the task is shown as writing its transcript.
    if (state::trim(transcript).empty())
    {
        return failure(ErrorKind::Network, "阿里云返回空文稿");
    }
    if (auto staged = stage(host, run, std::nullopt, 0.9, "写入阿里 FunASR 文稿"); !staged)
    {
        return staged;
    }
    fs::path const txt = repository::transcript::preferred_transcript_sidecar_path(fs::path(run.library_root), fs::path(run.video_path));
    // The metadata ends up in the custom fields of both the video and the task, recording which
    // provider and model produced the text.
    return persist_cloud_recognition_result(host, run, txt, transcript, "阿里 FunASR 云端转写完成",
                                            {{"cloudProvider", "aliyunFunASR"}, {"cloudModel", config.model}});
}

} // namespace

// ---- pure helpers ----

std::optional<std::string> normalize_cloud_transcript(std::string_view text)
{
    // Brings line ends to "\n", trims each line and drops blank ones. " a \r\n\r\n b" first
    // becomes " a \n\n b" and in the end "a\nb". The result is either non-empty text or nullopt,
    // so callers need no further test for blanks.
    std::string t;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\r')
        {
            t += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
            {
                // Skips the "\n" of a "\r\n" pair, which has just been written as one line end. A
                // lone "\r" also becomes a line end.
                ++i;
            }
            continue;
        }
        t += text[i];
    }
    std::string const whole = trim_text(t);
    // Services send these placeholders when there is nothing to say. They are compared as the
    // whole text, so a transcript that merely contains the word "null" is kept.
    if (whole.empty() || whole == "{}" || whole == "[]" || whole == "\"\"" || lower_ascii(whole) == "null")
    {
        return std::nullopt;
    }
    std::vector<std::string> lines;
    std::istringstream in(whole);
    for (std::string line; std::getline(in, line);)
    {
        if (std::string const l = trim_text(line); !l.empty())
        {
            lines.push_back(l);
        }
    }
    if (lines.empty())
    {
        return std::nullopt;
    }
    return join_parts(lines, "\n");
}

// Tries the places where a transcript may stand, outermost scope first: the value, its "output"
// and the "output" inside that. Each scope is searched for "transcripts", then for single text
// members, then for sentence.text. The output.results list comes last. The first hit wins, so the
// order decides which text is kept when an answer has several.
std::optional<std::string> extract_aliyun_transcript_from_value(json::Value const& value)
{
    std::vector<json::Value const*> candidates{&value};
    if (value.is_object() && value.contains("output"))
    {
        candidates.push_back(&value["output"]);
        if (value["output"].is_object() && value["output"].contains("output"))
        {
            candidates.push_back(&value["output"]["output"]);
        }
    }
    for (auto const* candidate : candidates)
    {
        if (!candidate->is_object())
        {
            continue;
        }
        if (auto const transcripts = candidate->find("transcripts"); transcripts != candidate->end() && transcripts->is_array())
        {
            std::vector<std::string> texts;
            for (auto const& element : *transcripts)
            {
                std::string text = first_json_text(element, {"text"});
                // The sentences are used just when the entry has no text of its own, which avoids
                // taking the same words twice. They are joined with spaces, whereas whole entries
                // are joined with line ends.
                if (text.empty() && element.is_object() && element.contains("sentences") && element["sentences"].is_array())
                {
                    std::vector<std::string> sentences;
                    for (auto const& s : element["sentences"])
                    {
                        if (std::string const st = first_json_text(s, {"text"}); !st.empty())
                        {
                            sentences.push_back(st);
                        }
                    }
                    text = join_parts(sentences, " ");
                }
                if (!text.empty())
                {
                    texts.push_back(text);
                }
            }
            // If every entry was blank, the search falls through to the other members instead of
            // returning an empty transcript.
            if (std::string const joined = trim_text(join_parts(texts, "\n")); !joined.empty())
            {
                return joined;
            }
        }
        for (char const* key : {"text", "transcript", "recognized_text"})
        {
            if (auto const found = candidate->find(key); found != candidate->end())
            {
                if (auto text = json_value_to_text(*found))
                {
                    return text;
                }
            }
        }
        if (auto const sentence = candidate->find("sentence"); sentence != candidate->end() && sentence->is_object())
        {
            if (auto const found = sentence->find("text"); found != sentence->end())
            {
                if (auto text = json_value_to_text(*found))
                {
                    return text;
                }
            }
        }
    }
    // Each result gives its "text" or, failing that, its "transcript", and the pieces keep the
    // order of the list. Entries with neither are left out without failing the rest.
    if (auto const* results = aliyun_results(value))
    {
        std::vector<std::string> texts;
        for (auto const& element : *results)
        {
            std::string text = first_json_text(element, {"text"});
            if (text.empty())
            {
                text = first_json_text(element, {"transcript"});
            }
            if (!text.empty())
            {
                texts.push_back(text);
            }
        }
        if (std::string const joined = trim_text(join_parts(texts, "\n")); !joined.empty())
        {
            return joined;
        }
    }
    return std::nullopt;
}

// A downloaded result may be JSON or plain text. A body that parses is searched and gives nullopt
// when no transcript is in it, so raw JSON is not stored as a transcript. A body that does not
// parse is itself taken as the text.
std::optional<std::string> extract_aliyun_transcript_from_response_text(std::string_view body)
{
    std::string const t = trim_text(body);
    if (t.empty() || t == "{}" || t == "[]" || lower_ascii(t) == "null")
    {
        return std::nullopt;
    }
    if (auto value = parse_service_json(t))
    {
        return extract_aliyun_transcript_from_value(*value);
    }
    return t;
}

// The scheme test has to come first because url_host needs the "://". It is made on a lower-cased
// copy, so an upper-case scheme is accepted. White space anywhere refuses the link, as does an
// empty host.
bool is_fetchable_result_link(std::string_view link, std::string_view submit_endpoint)
{
    std::string const l = lower_ascii(link);
    if ((!l.starts_with("http://") && !l.starts_with("https://")) || link.find_first_of(" \t\r\n") != std::string_view::npos)
    {
        return false;
    }
    std::string const host = url_host(link);
    if (host.empty())
    {
        return false;
    }
    // A private host is allowed when the submit endpoint is itself on this computer, as with a
    // local test service, whose result links would point back to it.
    return !http_client::is_private_host(host) || is_loopback_url(submit_endpoint);
}

// ---- commit ----

Result<void> persist_cloud_recognition_result(RecognitionHost const& host,
                                              CloudRun const& run,
                                              fs::path const& txt_path,
                                              std::string const& transcript,
                                              std::string const& completion,
                                              std::map<std::string, std::string> const& metadata)
{
    // Shared last step of the three clients. Everything from here to the save works on the state
    // loaded under one lock: check, write the text file, change the video and the task, save.
    // Blank text is refused before the lock is taken.
    if (state::trim(transcript).empty())
    {
        return failure(ErrorKind::Invalid, "云端转写没有返回可写入的文稿");
    }
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    if (auto valid = validate_transcription_commit_state(state, run.library_root, run.task_id, run.video_id); !valid)
    {
        return valid;
    }
    // The recognition may have taken minutes, so a stop is asked for again now that the state is
    // held. From here on a finished transcript would overwrite what the video had.
    if (state::download_stop_requested(*host.backend.registries, run.task_id))
    {
        return failure(ErrorKind::Cancelled, std::string(CancelledText));
    }
    // Copied before the first change, because the rollback needs the state as it was loaded.
    // Moving this below any edit would make the rollback restore edited data.
    state::AppState const backup = state;
    // The helper picks paths for a text and a subtitle file together. These runs have no
    // subtitles, so a dummy name fills the second place and the second result is not used. The
    // chosen text path may differ from txt_path, so the code below must use txt.
    auto const [txt, unused_srt] = unshared_transcript_paths(state, run.video_id, txt_path, txt_path.parent_path() / ".unused.srt");
    auto transaction = srt::begin_text_file_transaction(txt, transcript);
    if (!transaction)
    {
        return transaction.error();
    }
    auto video = state.videos.find_if([&](auto const& v) { return v.id == run.video_id; });
    if (video == state.videos.end())
    {
        return failure(ErrorKind::NotFound, "没有找到要保存云端文稿的视频记录");
    }
    auto* task = find_task(state, run.task_id);
    if (task == nullptr)
    {
        return failure(ErrorKind::NotFound, "没有找到要完成的云端转写任务");
    }
    // The task record is asked as well as the registry, since a pause or cancel may already be
    // stored there. Completing such a task would undo the user's choice.
    if (task->state_raw == ts::Paused || task->state_raw == ts::Cancelled)
    {
        return failure(ErrorKind::Cancelled, std::string(CancelledText));
    }
    std::string const txt_text = url::utf8_lossy(txt.native());
    video->transcript_text = transcript;
    video->transcript_path = txt_text;
    video->transcription_status = "completed";
    video->transcript_source = "speech";
    // The path is kept in the video's own field and in an extra field, and the task gets it too.
    // They must be changed together, or readers of one would find a different file from readers of
    // the other.
    repository::relink::set_video_extra_field(*video, hidden_keys::TranscriptTextPath, txt_text);
    video->custom_field_values[hidden_keys::TranscriptSource] = "speech";
    video->custom_field_values[hidden_keys::TranscriptStorageSchema] = "markdownTripleV2";
    // Rich text kept from an earlier transcript would no longer match the new words, so it is
    // removed here and on the task below.
    video->custom_field_values.erase(hidden_keys::TranscriptRichHtml);
    // Written after the fixed fields, so a metadata key equal to one of them would replace it. The
    // clients pass the provider and, for two of them, the model or resource.
    for (auto const& [key, value] : metadata)
    {
        video->custom_field_values[key] = value;
    }
    task->state_raw = std::string(ts::Completed);
    task->progress = 1.0;
    task->message = completion;
    task->transcript_text = transcript;
    task->completed_at = state::now_text(*host.clock);
    task->failed_at = std::nullopt;
    task->custom_field_values[hidden_keys::TranscriptTextPath] = txt_text;
    task->custom_field_values[hidden_keys::TranscriptSource] = "speech";
    task->custom_field_values[hidden_keys::TranscriptStorageSchema] = "markdownTripleV2";
    task->custom_field_values.erase(hidden_keys::TranscriptRichHtml);
    for (auto const& [key, value] : metadata)
    {
        task->custom_field_values[key] = value;
    }
    state.settings.transcription_status = completion;
    state.status_text = completion;
    state::push_task_runtime_log(state.runtime_logs, *task, *host.clock);
    // The save comes before the commit of the file. Until the save has succeeded the transaction
    // can still be rolled back, so file and library change together. If the save fails, the error
    // path gets the rollback and the copy of the old state.
    auto saved = host.store->save_library_and_state(state);
    if (saved)
    {
        transaction->commit();
        return {};
    }
    return rolled_back_commit_error(host, saved.error(), [&] { return transaction->rollback(); }, backup,
                                    "云端转写结果提交失败，已执行回滚：");
}

// ---- clients ----

Result<void> run_aliyun_cloud_transcription(RecognitionHost const& host, CloudHost const& cloud, CloudRun const& run,
                                            state::AppSettings const& settings)
{
    // Settings are resolved before extraction, so a missing key or a wrong endpoint is reported at
    // once and not after ffmpeg has worked through the whole video.
    auto config = resolve_aliyun_cloud_config(cloud, settings);
    if (!config)
    {
        return config.error();
    }
    // Compressed audio is chosen here because the job refuses files above its limit. At 64 kbit a
    // second, ten minutes take about 4.8 million bytes plus the container, against 19.2 million as
    // 16-bit samples.
    auto audio = extract_cloud_audio(host, run, settings,
                                     AudioRow{"阿里 FunASR 无法准备 FFmpeg：", "movuna-aliyun-", ".m4a",
                                              {"-c:a", "aac", "-b:a", "64k"}, "提取 M4A 音频用于阿里 FunASR 云端转写",
                                              "ffmpeg 提取阿里云音频失败："});
    if (!audio)
    {
        return audio.error();
    }
    auto done = aliyun_job(host, cloud, run, *config, audio->path);
    if (!done)
    {
        // The error is rebuilt with the key masked, as service answers may repeat it. The kind is
        // carried over so that a cancelled run can still be told from a failed one.
        return failure(done.error().kind, redact_known_cloud_secrets(done.error().message, {config->api_key}));
    }
    return {};
}

// Entry point for a run with any provider: check that the provider is ready, mark the task as
// started, then hand over to its client. An empty recorded name means "volcengine", while an
// unknown one ends in an error at the bottom.
Result<void> run_cloud_transcription(RecognitionHost const& host, CloudHost const& cloud, CloudRun const& run,
                                     std::string const& recorded)
{
    std::string const provider = recorded.empty() ? std::string("volcengine") : recorded;
    state::AppSettings settings;
    {
        // The block limits the life of the loaded state and its lock to this copy. The settings
        // are taken out by value, so nothing refers to the state once the block has ended.
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        settings = locked->state.settings;
    }
    // The readiness check must judge the provider this run was recorded with, not the one selected
    // in the settings now. The change is made to the local copy and is not saved.
    settings.cloud_provider = provider;
    auto const snapshot = inspect_speech_cloud_preflight(cloud, settings, "custom");
    if (!snapshot.ready)
    {
        return failure(ErrorKind::Invalid, snapshot.status_text);
    }
    if (auto staged = stage(host, run, ts::Downloading, 0.18, "准备云端转写（" + provider + "）"); !staged)
    {
        return staged;
    }
    {
        // Read a second time because the status update in between can take a while and the user
        // may have changed the settings. This replaces the local copy with its provider override
        // too, so the choice below goes by the provider variable and not by the settings.
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        settings = locked->state.settings;
    }
    if (provider == "volcengine")
    {
        return run_volc_cloud_transcription(host, cloud, run, settings);
    }
    if (provider == "xfyun")
    {
        return run_xfyun_cloud_transcription(host, cloud, run, settings);
    }
    if (provider == "aliyunFunASR")
    {
        return run_aliyun_cloud_transcription(host, cloud, run, settings);
    }
    return failure(ErrorKind::Invalid, "未知云端转写厂商：" + provider);
}


// ---- Volcengine ----

namespace
{

// Tells a resource the account may not use from other failures. volc_recognition acts on the
// difference: this one moves on to the next resource instead of trying the next way of signing in.
bool is_volc_resource_not_granted(std::string_view text)
{
    std::string const l = lower_ascii(text);
    return l.find("45000030") != std::string::npos || l.find("requested resource not granted") != std::string::npos ||
           text.find("资源未授权") != std::string::npos;
}

// Leaves a warning in the runtime log with the resource, the endpoint and where the pair came
// from. The app id appears merely as "configured" or "missing", and the service's detail is masked
// for both the id and the token. Logging is a side matter: if the state cannot be loaded or saved,
// the run goes on.
void append_volc_auth_detail_log(RecognitionHost const& host, CloudRun const& run, VolcCloudConfig const& config,
                                 VolcAttempt const& attempt, std::string const& detail)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return;
    }
    auto& state = locked->state;
    std::string message = "app_id=" + std::string(state::trim(config.app_id).empty() ? "missing" : "configured") +
                          " / resource_id=" + attempt.resource_id + " / endpoint=" + attempt.endpoint +
                          " / isConfiguredPair=" + (attempt.is_configured_pair ? "true" : "false") +
                          " / isCompatFallbackValue=" + (attempt.is_compat_fallback_value ? "true" : "false");
    if (!state::trim(detail).empty())
    {
        message += " / " + redact_known_cloud_secrets(detail, {config.app_id, config.access_token});
    }
    state::push_runtime_log(state.runtime_logs, "转写", "warn", find_task(state, run.task_id), "火山托管鉴权详情", message,
                            std::nullopt, *host.clock);
    (void)host.store->save_state(state);
}

// Remembers the pair that worked in the settings. Blank values are not stored, and the state is
// saved just when the pair differs from the stored one, which spares a write on repeated
// successes. A failure here does not harm the run, whose transcript is already in hand.
void cache_successful_volc_pair(RecognitionHost const& host, std::string const& resource, std::string const& endpoint)
{
    std::string const r = trim_text(resource);
    std::string const e = trim_text(endpoint);
    if (r.empty() || e.empty())
    {
        return;
    }
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return;
    }
    auto& settings = locked->state.settings;
    if (settings.managed_volc_compat_cached_resource_id != r || settings.managed_volc_compat_cached_endpoint != e)
    {
        settings.managed_volc_compat_cached_resource_id = r;
        settings.managed_volc_compat_cached_endpoint = e;
        (void)host.store->save_state(locked->state);
    }
}

// A UUID without its dashes: 36 characters less 4 leaves 32 hexadecimal digits. volc_try sends it
// with the submit and falls back to it as the job id.
std::string request_id()
{
    std::string id = uuid::to_string(uuid::new_v4());
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

bool ok_status(std::uint16_t status)
{
    return status >= 200 && status <= 299;
}

// One try of a pair and a variant: the transcript, or the try's error text.
Result<std::string> volc_try(RecognitionHost const& host, CloudHost const& cloud, CloudRun const& run,
                             VolcCloudConfig const& config, VolcAttempt const& attempt, VolcAuthVariant const& variant,
                             std::string const& audio)
{
    // Submits the audio and polls until there is text. Errors are returned as text without saying
    // which pair was tried, except for the timeout, because volc_recognition adds that prefix to
    // each line.
    CloudTaskContext const context = task_context(host, run);
    bool const v1 = is_volc_v1_endpoint(attempt.endpoint);
    // The id must be made before the submit, since the headers carry it and the polls may need the
    // same one.
    std::string const rid = request_id();
    json::Value const body =
        v1 ? json::Value{{"additions", {{"with_speaker_info", "False"}}},
                         {"app", {{"appid", config.app_id}, {"cluster", attempt.resource_id}, {"token", config.access_token}}},
                         {"audio", {{"data", audio}, {"format", "wav"}}},
                         {"user", {{"uid", config.app_id}}}}
           : json::Value{{"audio", {{"data", audio}}},
                         {"request", {{"language", config.language}, {"model_name", config.model_name}}},
                         {"user", {{"uid", config.app_id}}}};
    // The submit gets at most 120 seconds even when more is configured: 600 becomes 120, while 60
    // stays 60. The full configured time applies to the polling below.
    auto submitted = curl_post_json_for_service(cloud, attempt.endpoint, volc_headers(variant, attempt, rid), body,
                                                std::min<std::uint64_t>(config.timeout_seconds, 120), context, "火山");
    if (!submitted)
    {
        return submitted.error();
    }
    std::string const status = std::to_string(submitted->status);
    if (submitted->status == 401 || submitted->status == 403)
    {
        return failure(ErrorKind::Network, "火山鉴权失败：HTTP " + status + " " + brief_volc_message(submitted->body));
    }
    // A submit answer carries no transcript yet, so the whole body may be searched for markers.
    if (contains_volc_credential_error(submitted->body))
    {
        return failure(ErrorKind::Network, "火山鉴权失败：" + brief_volc_message(submitted->body));
    }
    // Placed after the two authentication tests, so that a credential error sent with, say, status
    // 400 is named as such and not reduced to a bare HTTP error.
    if (!ok_status(submitted->status))
    {
        return failure(ErrorKind::Network, "HTTP " + status + " " + brief_volc_message(submitted->body));
    }
    if (auto error = volc_service_error_from_text(submitted->body, false))
    {
        return failure(ErrorKind::Network, *error);
    }
    // The job is known by the id this side sent, unless the answer names one of its own. A body
    // that is not JSON or has a blank id leaves the sent id in place.
    std::string job = rid;
    if (auto value = parse_service_json(submitted->body))
    {
        if (std::string id = volc_response_envelope(*value).id; !state::trim(id).empty())
        {
            job = std::move(id);
        }
    }
    if (auto staged = stage(host, run, std::nullopt, 0.62, "火山云端转写轮询结果"); !staged)
    {
        return staged.error();
    }
    // Each try has its own deadline, counted from after the submit. Since volc_recognition goes on
    // after a timeout, a whole run can last the configured time multiplied by the number of pairs
    // and variants.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config.timeout_seconds);
    std::string const query = volc_query_endpoint_from_submit(cloud, attempt.endpoint);
    for (;;)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            // volc_recognition recognises this message by its opening bracket and its closing
            // words. Changing either end here means changing the test there, or the line would get
            // its prefix twice.
            return failure(ErrorKind::Network, "[" + attempt.resource_id + "][" + variant.name + "] 火山查询超时");
        }
        if (stopped(host, run.task_id))
        {
            return failure(ErrorKind::Cancelled, std::string(CancelledText));
        }
        // Polls go out with the job id in the headers. A v1 endpoint also wants a body that names
        // the job; the other kind gets an empty JSON object.
        auto answer = curl_post_json_for_service(cloud, query, volc_headers(variant, attempt, job),
                                                 v1 ? volc_v1_query_body(config, attempt, job) : json::Value(json::Object{}), 30,
                                                 context, "火山");
        if (!answer)
        {
            return answer.error();
        }
        std::string const code = std::to_string(answer->status);
        if (answer->status == 401 || answer->status == 403)
        {
            return failure(ErrorKind::Network, "火山查询鉴权失败：HTTP " + code + " " + brief_volc_message(answer->body));
        }
        // Only the answer's message fields can name a credential problem: the transcript may say "token".
        if (ok_status(answer->status) ? volc_answer_reports_credential_error(answer->body)
                                      : contains_volc_credential_error(answer->body))
        {
            return failure(ErrorKind::Network, "火山查询鉴权失败：" + brief_volc_message(answer->body));
        }
        if (!ok_status(answer->status))
        {
            return failure(ErrorKind::Network, "火山查询失败：HTTP " + code + " " + brief_volc_message(answer->body));
        }
        if (auto error = volc_service_error_from_text(answer->body, v1))
        {
            return failure(ErrorKind::Network, "火山查询失败：" + *error);
        }
        std::string const text = trim_text(answer->body);
        // An empty body or a placeholder means there is nothing yet, so the loop waits and asks
        // again instead of failing.
        if (!(text.empty() || lower_ascii(text) == "null" || text == "{}" || text == "[]"))
        {
            auto value = parse_service_json(text);
            if (!value)
            {
                // A successful answer that is not JSON is taken as the transcript itself. JSON
                // without a transcript is treated as unfinished and polled again until the
                // deadline.
                return text;
            }
            if (auto found = extract_transcript_from_any_value(*value))
            {
                return *found;
            }
        }
        if (auto waited = wait_cloud_poll_interval(context, cloud.poll_interval); !waited)
        {
            return waited.error();
        }
    }
}

Result<void> volc_recognition(RecognitionHost const& host, CloudHost const& cloud, CloudRun const& run,
                              VolcCloudConfig const& config, std::vector<VolcAttempt> const& attempts, fs::path const& wav)
{
    if (stopped(host, run.task_id))
    {
        return failure(ErrorKind::Cancelled, std::string(CancelledText));
    }
    if (auto staged = stage(host, run, std::nullopt, 0.28, "提交火山云端转写任务"); !staged)
    {
        return staged;
    }
    auto bytes = read_bytes(wav);
    if (!bytes)
    {
        return bytes.error();
    }
    // Encoded once and shared by all tries, as the text is a third longer than the audio and would
    // otherwise be built again for each variant.
    std::string const audio = base64::encode(*bytes);
    std::vector<std::string> lines;
    // Works through the candidate pairs and, for each, the ways of signing in, until one gives a
    // transcript. The first success is committed and returned, even if the commit itself fails.
    // Every failed try leaves a line for the summary at the end.
    for (auto const& attempt : attempts)
    {
        for (auto const& variant : volc_auth_variants(config, attempt))
        {
            if (auto staged = stage(host, run, std::nullopt, 0.36, "火山云端转写尝试：" + attempt.resource_id + " / " + variant.name);
                !staged)
            {
                return staged;
            }
            auto tried = volc_try(host, cloud, run, config, attempt, variant, audio);
            if (tried)
            {
                cache_successful_volc_pair(host, attempt.resource_id, attempt.endpoint);
                fs::path const txt =
                    repository::transcript::preferred_transcript_sidecar_path(fs::path(run.library_root), fs::path(run.video_path));
                return persist_cloud_recognition_result(host, run, txt, *tried, "火山云端转写完成",
                                                        {{"cloudProvider", "volcengine"}, {"cloudResourceID", attempt.resource_id}});
            }
            std::string const& error = tried.error().message;
            // A query timeout already names its pair and variant, so it is kept as it is. Other
            // errors get the "[resource][variant] " prefix, which the summary below reads back.
            bool const timeout_line = error.starts_with("[") && error.ends_with("火山查询超时");
            std::string const line = timeout_line ? error : "[" + attempt.resource_id + "][" + variant.name + "] " + error;
            lines.push_back(line);
            if (timeout_line)
            {
                continue;
            }
            // The refusal concerns the resource, so other variants of signing in would not help:
            // the break leaves the inner loop and the next pair is tried. A credential error, by
            // contrast, is logged and the next variant still gets its turn.
            if (is_volc_resource_not_granted(line))
            {
                append_volc_auth_detail_log(host, run, config, attempt, error);
                break;
            }
            if (contains_volc_credential_error(line))
            {
                append_volc_auth_detail_log(host, run, config, attempt, error);
            }
        }
    }
    std::vector<std::string> kept;
    for (auto const& line : lines)
    {
        // Repeated lines are kept once, in the order they first appeared. The search is linear,
        // which is fine for the few tries of one run.
        if (!state::trim(line).empty() && std::find(kept.begin(), kept.end(), line) == kept.end())
        {
            kept.push_back(line);
        }
    }
    std::string detail;
    if (kept.empty())
    {
        detail = "未知错误";
    }
    else if (std::all_of(kept.begin(), kept.end(), [](auto const& l) { return is_volc_resource_not_granted(l); }))
    {
        // Reached when every line says the resource is not granted. The user is then told which
        // resources were tried instead of reading the same refusal several times. The id is the
        // text in the first pair of brackets: "[res-a][x] ..." gives "res-a", listed once.
        std::vector<std::string> ids;
        for (auto const& line : kept)
        {
            if (line.starts_with("[") && line.find(']') != std::string::npos)
            {
                std::string const id = line.substr(1, line.find(']') - 1);
                if (std::find(ids.begin(), ids.end(), id) == ids.end())
                {
                    ids.push_back(id);
                }
            }
        }
        detail = "火山账号没有已授权的语音识别资源（已尝试：" + (ids.empty() ? std::string("默认资源") : join_parts(ids, ", ")) + "）";
    }
    else
    {
        // At most eight lines go into the message, to keep it readable. The min matters because
        // resize alone would lengthen a shorter list with empty strings.
        kept.resize(std::min<std::size_t>(kept.size(), 8));
        detail = join_parts(kept, " | ");
    }
    return failure(ErrorKind::Network, "火山云端转写失败：" + detail);
}

// ---- iFlytek ----

std::int64_t xfyun_duration_ms(RecognitionHost const& host, CloudRun const& run)
{
    // The length for the upload, in milliseconds. The stored seconds are used first and the
    // displayed duration text second, so 95 seconds gives 95000. An unreadable state, an unknown
    // video or a length that is missing or not positive gives 60000 instead of failing the run.
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return 60000;
    }
    auto const& videos = locked->state.videos;
    auto const video = videos.find_if([&](auto const& v) { return v.id == run.video_id; });
    if (video == videos.end())
    {
        return 60000;
    }
    std::optional<std::int64_t> seconds = video->duration_seconds;
    if (!seconds && video->duration_text)
    {
        seconds = control_center::duration_text_to_seconds(*video->duration_text);
    }
    if (!seconds || *seconds <= 0)
    {
        return 60000;
    }
    return std::max<std::int64_t>(*seconds * 1000, 1);
}

// Uploads the file and returns the order id that the polls need. The query must already contain
// the signature. The result is never blank: a success answer without an id is an error.
Result<std::string> submit_xfyun_task(CloudHost const& cloud, CloudTaskContext const& context, XfyunCloudConfig const& config,
                                      std::vector<std::pair<std::string, std::string>> const& query, fs::path const& wav)
{
    std::string const url = xfyun_standard_url(cloud, "upload", query);
    // The URL carries the app id and the signature: it goes to curl through its config file.
    std::string config_text = "url = " + curl_config_quote(url) + "\n" + "header = " + curl_config_quote("Accept: application/json") +
                              "\n" + "header = " + curl_config_quote("Content-Type: application/octet-stream") + "\n" +
                              "data-binary = " + curl_config_quote("@" + url::utf8_lossy(wav.native())) + "\n";
    // The configured time is held between 5 and 180 seconds for the upload: 600 becomes 180 and 2
    // becomes 5. The later polling uses the value as configured.
    auto response = curl_call_with_config(cloud, config_text, {"-X", "POST"},
                                          std::clamp<std::uint64_t>(config.timeout_seconds, 5, 180), context, "讯飞");
    if (!response)
    {
        return response.error();
    }
    std::string const status = std::to_string(response->status);
    if (response->status == 401 || response->status == 403)
    {
        return failure(ErrorKind::Network, "讯飞鉴权失败：HTTP " + status + " " + brief_volc_message(response->body));
    }
    if (contains_xfyun_credential_error(response->body))
    {
        return failure(ErrorKind::Network, "讯飞鉴权失败：" + brief_volc_message(response->body));
    }
    if (!ok_status(response->status))
    {
        return failure(ErrorKind::Network, "讯飞上传失败：HTTP " + status + " " + brief_volc_message(response->body));
    }
    auto value = parse_service_json(response->body);
    if (!value)
    {
        return failure(ErrorKind::Network, "讯飞上传返回不是 JSON：" + brief_volc_message(response->body));
    }
    if (is_xfyun_success_response(*value))
    {
        // The id is looked for at the top level first. If that gives nothing, the whole answer is
        // searched in depth, since the id may be nested.
        std::string order = or_else_non_empty(first_json_text(*value, {"orderId", "order_id", "content"}),
                                              [&]
                                              {
                                                  auto const* found = find_json_value_by_key(*value, {"orderId", "order_id", "content"});
                                                  return found ? json_value_to_text(*found).value_or("") : std::string();
                                              });
        if (state::trim(order).empty())
        {
            return failure(ErrorKind::Network, "讯飞上传返回缺少 orderId");
        }
        return order;
    }
    std::string const message = xfyun_response_message(*value, "讯飞上传失败");
    return failure(ErrorKind::Network, (contains_xfyun_credential_error(message) ? "讯飞鉴权失败：" : "讯飞上传失败：") +
                                           brief_volc_message(message));
}

// Signs, uploads, polls and commits for one extracted file. As with the Aliyun job, its error
// texts may still hold the app id or secret, and the caller masks them.
Result<void> xfyun_job(RecognitionHost const& host, CloudHost const& cloud, CloudRun const& run, XfyunCloudConfig const& config,
                       fs::path const& wav)
{
    if (stopped(host, run.task_id))
    {
        return failure(ErrorKind::Cancelled, std::string(CancelledText));
    }
    if (auto staged = stage(host, run, std::nullopt, 0.32, "提交讯飞云端转写任务"); !staged)
    {
        return staged;
    }
    std::int64_t const duration = xfyun_duration_ms(host, run);
    std::error_code ec;
    // The error_code form returns the failure instead of throwing, so a vanished temp file becomes
    // an ordinary Io error.
    auto const size = fs::file_size(wav, ec);
    if (ec)
    {
        return failure(ErrorKind::Io, state::display_error(ec));
    }
    std::string name = url::utf8_lossy(wav.filename().native());
    if (name.empty())
    {
        name = "movuna-xfyun.wav";
    }
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The signature is computed over this very timestamp. The pair is sent with the upload and
    // again with every poll, so one must not be renewed without the other.
    std::string const ts = std::to_string(now.count());
    auto signa = xfyun_standard_signa(config.app_id, ts, config.api_secret);
    if (!signa)
    {
        return signa.error();
    }
    CloudTaskContext const context = task_context(host, run);
    auto order = submit_xfyun_task(cloud, context, config,
                                   {{"appId", config.app_id}, {"ts", ts}, {"signa", *signa}, {"fileSize", std::to_string(size)},
                                    {"fileName", name}, {"duration", std::to_string(duration)}},
                                   wav);
    if (!order)
    {
        return order.error();
    }
    if (auto staged = stage(host, run, std::nullopt, 0.64, "轮询讯飞云端转写结果"); !staged)
    {
        return staged;
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config.timeout_seconds);
    // Built once before the loop because nothing in it changes from one poll to the next.
    std::string const url = xfyun_standard_url(
        cloud, "getResult", {{"appId", config.app_id}, {"ts", ts}, {"signa", *signa}, {"orderId", *order}, {"resultType", "transfer"}});
    std::string transcript;
    for (;;)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return failure(ErrorKind::Network, "讯飞云端转写超时");
        }
        if (stopped(host, run.task_id))
        {
            return failure(ErrorKind::Cancelled, std::string(CancelledText));
        }
        auto answer = curl_get_text(cloud, url, {{"Accept", "application/json"}}, 30, context, "讯飞");
        if (!answer)
        {
            return answer.error();
        }
        std::string const status = std::to_string(answer->status);
        // Parsed before the status is judged, because the credential test below needs to know
        // whether there is a JSON answer to read message fields from. The missing value is
        // reported further down, after the HTTP errors, so that an error page is shown with its
        // status.
        auto value = parse_service_json(answer->body);
        if (answer->status == 401 || answer->status == 403)
        {
            return failure(ErrorKind::Network, "讯飞查询鉴权失败：HTTP " + status + " " + brief_volc_message(answer->body));
        }
        // In a 2xx answer only the message fields can name a credential problem: a finished transcript
        // may well contain 权限 or "token".
        bool const refused = ok_status(answer->status) && value ? contains_xfyun_credential_error(xfyun_response_message(*value, ""))
                                                               : contains_xfyun_credential_error(answer->body);
        if (refused)
        {
            return failure(ErrorKind::Network, "讯飞查询鉴权失败：" + brief_volc_message(answer->body));
        }
        if (!ok_status(answer->status))
        {
            return failure(ErrorKind::Network, "讯飞查询失败：HTTP " + status + " " + brief_volc_message(answer->body));
        }
        if (!value)
        {
            return failure(ErrorKind::Network, "讯飞查询返回不是 JSON：" + brief_volc_message(answer->body));
        }
        std::optional<std::string> found;
        // The two payload members are tried before the answer as a whole, so that a message or
        // another text beside them is not taken for the transcript. A hit counts just when
        // something remains after normalizing; otherwise the next key is tried.
        for (std::string_view const key : {"orderResult", "content"})
        {
            if (auto const* hit = find_json_value_by_key(*value, {key}))
            {
                if (auto text = extract_xfyun_payload_transcript(*hit))
                {
                    found = normalize_cloud_transcript(*text);
                    if (found)
                    {
                        break;
                    }
                }
            }
        }
        if (!found)
        {
            found = extract_xfyun_payload_transcript(*value);
        }
        if (found)
        {
            transcript = *found;
            break;
        }
        // The status is consulted after the search for text, so an answer with a transcript
        // succeeds whatever its status. Without text, 4, 5 and -1 end the run as failed, 3 ends it
        // as an empty transcript, and other values lead to the code check and another poll.
        if (auto const task_status = first_json_i64_deep(*value))
        {
            if (*task_status == 4 || *task_status == 5 || *task_status == -1)
            {
                std::string const message = xfyun_response_message(*value, "讯飞任务失败");
                return failure(ErrorKind::Network, (contains_xfyun_credential_error(message) ? "讯飞查询鉴权失败：" : "讯飞任务失败：") +
                                                       brief_volc_message(message));
            }
            if (*task_status == 3)
            {
                return failure(ErrorKind::Network, "讯飞返回空文稿");
            }
        }
        // An answer may carry an error code without a task status. A missing code is no error, as
        // the order may still be in progress.
        std::string const code = first_json_text(*value, {"code", "err_no"});
        if (!code.empty() && !is_xfyun_success_response(*value))
        {
            std::string const message = xfyun_response_message(*value, "code=" + code);
            return failure(ErrorKind::Network, (contains_xfyun_credential_error(message) ? "讯飞查询鉴权失败：" : "讯飞查询失败：") +
                                                   brief_volc_message(message));
        }
        // Nothing was found and nothing failed, so the loop pauses. An error from the wait, such
        // as a stop, ends the run.
        if (auto waited = wait_cloud_poll_interval(context, cloud.poll_interval); !waited)
        {
            return waited;
        }
    }
    fs::path const txt = repository::transcript::preferred_transcript_sidecar_path(fs::path(run.library_root), fs::path(run.video_path));
    return persist_cloud_recognition_result(host, run, txt, transcript, "讯飞云端转写完成", {{"cloudProvider", "xfyun"}});
}

// Gathers the "w" strings of a nested result in depth-first order, an object's own word before
// those of its members. {"ws":[{"cw":[{"w":"你"}]},{"cw":[{"w":"好"}]}]} gives 你 and 好. Blank words
// are dropped, but the others keep their spaces, since the caller joins them without a separator.
void collect_words(json::Value const& value, std::vector<std::string>& out)
{
    if (value.is_array())
    {
        for (auto const& element : value)
        {
            collect_words(element, out);
        }
        return;
    }
    if (!value.is_object())
    {
        return;
    }
    if (auto const w = value.find("w"); w != value.end() && w->is_string() && !state::trim(w->get_ref<std::string const&>()).empty())
    {
        out.push_back(w->get<std::string>());
    }
    for (auto const& member : value.items())
    {
        collect_words(member.value(), out);
    }
}

} // namespace

Result<void> run_volc_cloud_transcription(RecognitionHost const& host, CloudHost const& cloud, CloudRun const& run,
                                          state::AppSettings const& settings)
{
    auto config = resolve_volc_cloud_config(cloud, settings);
    if (!config)
    {
        return config.error();
    }
    // The pairs are worked out before extraction, so a run with nothing to try ends without
    // starting ffmpeg.
    auto const attempts = volc_candidate_attempts(cloud, settings);
    if (attempts.empty())
    {
        return failure(ErrorKind::Invalid, "火山云端转写缺少可用 resource_id / endpoint 候选。");
    }
    // Uncompressed 16-bit samples, which is why volc_try can label the v1 audio as "wav". One
    // minute takes 16000 × 2 × 60 = 1920000 bytes, or 2560000 once encoded. The codec, the
    // extension and that label must stay in agreement.
    auto audio = extract_cloud_audio(host, run, settings,
                                     AudioRow{"火山识别无法准备 FFmpeg：", "movuna-volc-", ".wav", {"-c:a", "pcm_s16le"},
                                              "提取音频用于火山云端转写", "ffmpeg 提取音频失败："});
    if (!audio)
    {
        return audio.error();
    }
    auto done = volc_recognition(host, cloud, run, *config, attempts, audio->path);
    if (!done)
    {
        // Both the app id and the token are masked, because the message joins error texts from
        // several tries. The error kind stays as it was.
        return failure(done.error().kind, redact_known_cloud_secrets(done.error().message, {config->app_id, config->access_token}));
    }
    return {};
}

Result<void> run_xfyun_cloud_transcription(RecognitionHost const& host, CloudHost const& cloud, CloudRun const& run,
                                           state::AppSettings const& settings)
{
    auto config = resolve_xfyun_cloud_config(cloud, settings);
    if (!config)
    {
        return config.error();
    }
    // The audio object must live until xfyun_job returns, since curl reads the file by its path
    // during the upload. It is removed when this function ends, on success and on failure.
    auto audio = extract_cloud_audio(host, run, settings,
                                     AudioRow{"讯飞识别无法准备 FFmpeg：", "movuna-xfyun-", ".wav", {"-c:a", "pcm_s16le"},
                                              "提取音频用于讯飞云端转写", "ffmpeg 提取音频失败："});
    if (!audio)
    {
        return audio.error();
    }
    auto done = xfyun_job(host, cloud, run, *config, audio->path);
    if (!done)
    {
        return failure(done.error().kind, redact_known_cloud_secrets(done.error().message, {config->app_id, config->api_secret}));
    }
    return {};
}

namespace
{

// The Xfyun reader tries its own members, then the general transcript search over the same object,
// which reaches the members again; the memo answers those from the first search.
std::optional<std::string> xfyun_transcript(json::Value const& value, TranscriptSearchMemo& memo)
{
    // The counter is optional and shared by the nested searches, so it counts the values visited
    // in the whole call, including those inside JSON strings.
    if (memo.visited != nullptr)
    {
        ++*memo.visited;
    }
    if (value.is_string())
    {
        std::string const& text = value.get_ref<std::string const&>();
        // A string may hold JSON of its own, which is parsed and searched in turn. A string that
        // does not parse is the transcript itself. One that parses but yields nothing gives
        // nullopt, so raw JSON does not come out as text.
        auto parsed = parse_service_json(text);
        if (!parsed)
        {
            return normalize_cloud_transcript(text);
        }
        // A tree of its own: its memo lives as long as it does.
        TranscriptSearchMemo inner_memo{{}, memo.visited};
        auto inner = xfyun_transcript(*parsed, inner_memo);
        if (!inner)
        {
            if (auto text_found = remembered_transcript_search(*parsed, inner_memo))
            {
                inner = *text_found;
            }
        }
        return inner ? normalize_cloud_transcript(*inner) : std::nullopt;
    }
    if (value.is_array())
    {
        // Array elements are separate pieces and become separate lines. Elements without text are
        // skipped, and an array with none gives nullopt, because normalizing an empty string does.
        std::vector<std::string> parts;
        for (auto const& element : value)
        {
            if (auto text = xfyun_transcript(element, memo))
            {
                parts.push_back(*text);
            }
        }
        return normalize_cloud_transcript(join_parts(parts, "\n"));
    }
    if (!value.is_object())
    {
        return std::nullopt;
    }
    // The order sets the preference when an object has several of these. Each member is searched
    // by this same function, so it may be a string, a list or a deeper object. A blank one does
    // not end the search.
    for (char const* key : {"text", "transcript", "result", "recognized_text", "onebest", "best", "sentence"})
    {
        if (auto const found = value.find(key); found != value.end())
        {
            if (auto text = xfyun_transcript(*found, memo))
            {
                if (auto normal = normalize_cloud_transcript(*text))
                {
                    return normal;
                }
            }
        }
    }
    // A lattice holds one utterance in fragments, so its pieces are joined directly, unlike array
    // elements. For each fragment the words in json_1best come first, then the "onebest" string,
    // then the general search of the fragment.
    if (auto const lattice = value.find("lattice"); lattice != value.end() && lattice->is_array())
    {
        std::string joined;
        for (auto const& element : *lattice)
        {
            std::optional<std::string> piece;
            if (element.is_object())
            {
                if (auto const best = element.find("json_1best"); best != element.end() && best->is_string())
                {
                    // json_1best is itself a string of JSON. If it does not parse or contains no
                    // words, piece stays empty and the next source is tried.
                    if (auto parsed = parse_service_json(best->get_ref<std::string const&>()))
                    {
                        std::vector<std::string> words;
                        collect_words(*parsed, words);
                        piece = normalize_cloud_transcript(join_parts(words, ""));
                    }
                }
                if (!piece)
                {
                    if (auto const one = element.find("onebest"); one != element.end() && one->is_string())
                    {
                        piece = normalize_cloud_transcript(one->get_ref<std::string const&>());
                    }
                }
            }
            if (!piece)
            {
                piece = xfyun_transcript(element, memo);
            }
            if (piece)
            {
                joined += *piece;
            }
        }
        if (auto normal = normalize_cloud_transcript(joined))
        {
            return normal;
        }
    }
    // Last resort after the known members. It shares the memo with the searches above, so subtrees
    // already answered are not worked through again.
    if (auto text = remembered_transcript_search(value, memo))
    {
        return normalize_cloud_transcript(*text);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> extract_xfyun_payload_transcript(json::Value const& value, std::size_t* visited)
{
    // The memo belongs to this one call and this one value. Keeping it for another value could
    // return answers remembered for the wrong tree. A null visited switches the counting off.
    TranscriptSearchMemo memo{{}, visited};
    return xfyun_transcript(value, memo);
}

} // namespace transcription
