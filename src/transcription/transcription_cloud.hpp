#pragma once

// Cloud speech with the user's own keys: the curl transport every cloud call goes through, the tolerant
// readers of the services' JSON answers, the pieces of the Volcengine, iFlytek and Aliyun DashScope
// conversations that the readiness check and the connection test share, and those two checks.
//
// Transport: one /usr/bin/curl process per call, run as a child of the task when there is one (then
// stoppable and registered). Nothing secret ever reaches curl's argv: the URL (an iFlytek URL carries
// the app id and the signature), the headers (tokens, keys) and the POST body go into files created
// O_EXCL 0600 in a private 0700 folder that is removed on every path; argv holds only fixed options.
// curl runs with `--proto =http,https --proto-redir =http,https`; its output is capped at 32 MiB.
// Service JSON is read with the project's reader and its nesting limit, which also bounds the
// recursive helpers below.
//
// Keys over cleartext: an http endpoint is accepted only for a loopback host.
//
// Threading: every function runs on its caller's thread (a task worker, or a command thread for the
// checks); none holds a lock across a curl run or a wait.
// Errors: complete Chinese sentences; texts leaving a conversation pass through
// `redact_known_cloud_secrets`, so no credential value reaches a task, the log or the screen.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "state/movuna_backend.hpp"
#include "state/settings.hpp"
#include "state/work_folder.hpp"
#include "transcription/credential_store.hpp"
#include "transcription/transcription.hpp"

namespace transcription
{

inline constexpr std::string_view StatusMarker = "__MOVUNA_HTTP_STATUS__:";
inline constexpr std::uint64_t MaxResponseBytes = 32ULL * 1024 * 1024;
inline constexpr std::string_view ReadyText = "自备 API 预检通过，可执行连接测试。";
inline constexpr std::string_view NotCustomModeText = "当前识别方式不是自备 API，请先在偏好设置中选择“云端模型－自备 API”。";

// The services' origins; the tests pass loopback ones.
struct CloudOrigins
{
    std::string volcengine;
    std::string xfyun;
    std::string dashscope;
};
[[nodiscard]] CloudOrigins default_cloud_origins();

// How long a cloud job waits between two polls of its result.
inline constexpr std::chrono::milliseconds CloudPollInterval{2000};

// What every cloud call needs from the application.
struct CloudHost
{
    credential_store::CredentialStore const* credentials = nullptr; // required
    CloudOrigins origins = default_cloud_origins();
    std::filesystem::path curl = "/usr/bin/curl";
    std::filesystem::path temp_folder = work_folder::temp_folder();
    // Tests against loopback services shorten it; the application keeps the default.
    std::chrono::milliseconds poll_interval = CloudPollInterval;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpTextResponse
{
    std::uint16_t status = 0;
    std::string body;
};

// With a backend the call is stoppable and curl is registered as the task's child.
struct CloudTaskContext
{
    std::optional<movuna_backend::MovunaBackend> backend;
    uuid::Uuid task_id{};
};

// What curl printed, and how it ended.
struct CurlOutput
{
    int exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

// ---- transport ----

[[nodiscard]] Result<HttpTextResponse> curl_get_text(CloudHost const& host,
                                                     std::string const& url,
                                                     HeaderList const& headers,
                                                     std::uint64_t timeout_seconds,
                                                     CloudTaskContext const& context,
                                                     std::string_view label);
[[nodiscard]] Result<HttpTextResponse> curl_post_json_for_service(CloudHost const& host,
                                                                  std::string const& url,
                                                                  HeaderList const& headers,
                                                                  json::Value const& body,
                                                                  std::uint64_t timeout_seconds,
                                                                  CloudTaskContext const& context,
                                                                  std::string_view label);
// A prepared call of a client's own (the iFlytek upload): `config` holds the URL, headers and body
// reference as curl config lines; `arguments` only fixed options. Runs like the two calls above.
[[nodiscard]] Result<HttpTextResponse> curl_call_with_config(CloudHost const& host,
                                                             std::string const& config,
                                                             std::vector<std::string> const& arguments,
                                                             std::uint64_t timeout_seconds,
                                                             CloudTaskContext const& context,
                                                             std::string_view label);
[[nodiscard]] std::string curl_config_quote(std::string_view text);
[[nodiscard]] Result<HttpTextResponse> parse_curl_text_output(CurlOutput const& output, std::string_view label);
[[nodiscard]] Result<void> wait_cloud_poll_interval(CloudTaskContext const& context,
                                                  std::chrono::milliseconds interval = CloudPollInterval);
[[nodiscard]] std::string redact_known_cloud_secrets(std::string_view text, std::vector<std::string> const& secrets);
[[nodiscard]] std::string max_time_argument(std::uint64_t timeout_seconds);

// ---- JSON helpers ----

[[nodiscard]] std::string first_json_text(json::Value const& value, std::vector<std::string_view> const& keys);
[[nodiscard]] std::optional<std::string> json_value_to_text(json::Value const& value);
[[nodiscard]] json::Value const* find_json_value_by_key(json::Value const& value, std::vector<std::string_view> const& keys);
[[nodiscard]] std::optional<std::int64_t> first_json_i64_deep(json::Value const& value);
// The first transcript text in a service answer, depth first: a non-blank string; an array's texts
// joined by line breaks; in an object "text", "transcript", "result", "recognized_text", "onebest",
// "best", "sentence", "utterances", "sentences" first, then the other members in key order but for the
// id, code and message ones. Each value is looked at once; `visited`, when given, counts them.
[[nodiscard]] std::optional<std::string> extract_transcript_from_any_value(json::Value const& value,
                                                                         std::size_t* visited = nullptr);
// What the transcript search found at values of one tree (null: nothing), for a reader that searches
// parts of a tree and then the tree itself: a value searched once answers from here, so the reader stays
// linear. Valid while its tree lives; `visited` (optional) counts the values looked at.
struct TranscriptSearchMemo
{
    std::unordered_map<json::Value const*, std::shared_ptr<std::string const>> found;
    std::size_t* visited = nullptr;
};
// extract_transcript_from_any_value through `memo`, which learns the answer at `value`.
[[nodiscard]] std::shared_ptr<std::string const> remembered_transcript_search(json::Value const& value,
                                                                            TranscriptSearchMemo& memo);
[[nodiscard]] std::string or_else_non_empty(std::string text, std::function<std::string()> const& fallback);
// Service JSON through the project's reader (nesting limit); nothing when it is not JSON.
[[nodiscard]] std::optional<json::Value> parse_service_json(std::string_view body);

// ---- Volcengine pieces ----

struct VolcCloudConfig
{
    std::string app_id;
    std::string access_token;
    std::string model_name;
    std::string language;
    std::uint64_t timeout_seconds = 180;
    bool token_only_compat = false;
};
struct VolcAttempt
{
    std::string resource_id;
    std::string endpoint;
    bool is_configured_pair = false;
    bool is_compat_fallback_value = false;
};
struct VolcAuthVariant
{
    std::string name;
    HeaderList headers;
};

[[nodiscard]] Result<VolcCloudConfig> resolve_volc_cloud_config(CloudHost const& host, state::AppSettings const& settings);
[[nodiscard]] std::vector<VolcAttempt> volc_candidate_attempts(CloudHost const& host, state::AppSettings const& settings);
[[nodiscard]] std::vector<VolcAuthVariant> volc_auth_variants(VolcCloudConfig const& config, VolcAttempt const& attempt);
[[nodiscard]] HeaderList volc_headers(VolcAuthVariant const& variant, VolcAttempt const& attempt, std::string const& request_id);
[[nodiscard]] json::Value volc_v1_query_body(VolcCloudConfig const& config, VolcAttempt const& attempt, std::string const& job_id);
[[nodiscard]] std::string volc_query_endpoint_from_submit(CloudHost const& host, std::string_view submit);
[[nodiscard]] bool is_volc_v1_endpoint(std::string_view endpoint);
// The code, message and id of an answer: read in "resp" when it is an object, else in "header", else
// in the answer itself; a blank id is looked up again on the whole answer.
struct VolcEnvelope
{
    std::string code;
    std::string message;
    std::string id;
};
[[nodiscard]] VolcEnvelope volc_response_envelope(json::Value const& value);
[[nodiscard]] std::optional<std::string> volc_service_error_from_text(std::string_view body, bool accept_v1_pending);
[[nodiscard]] std::string brief_volc_message(std::string_view text);
[[nodiscard]] bool contains_volc_credential_error(std::string_view text);
// The message and error fields of a 2xx answer only, so a transcript that says "token" is no refusal.
[[nodiscard]] bool volc_answer_reports_credential_error(std::string_view body);
// http only for a loopback host; other schemes and hosts with blanks or line breaks are refused.
[[nodiscard]] bool is_acceptable_endpoint(std::string_view url);
[[nodiscard]] bool is_loopback_url(std::string_view url);

// ---- iFlytek pieces ----

struct XfyunCloudConfig
{
    std::string app_id;
    std::string api_secret;
    std::uint64_t timeout_seconds = 180;
};
[[nodiscard]] Result<XfyunCloudConfig> resolve_xfyun_cloud_config(CloudHost const& host, state::AppSettings const& settings);
[[nodiscard]] Result<std::string> xfyun_standard_signa(std::string_view app_id, std::string_view ts, std::string_view secret);
[[nodiscard]] std::string xfyun_standard_url(CloudHost const& host,
                                             std::string_view operation,
                                             std::vector<std::pair<std::string, std::string>> const& query);
[[nodiscard]] std::string xfyun_encode(std::string_view value);
[[nodiscard]] bool is_xfyun_success_response(json::Value const& value);
[[nodiscard]] std::string xfyun_response_message(json::Value const& value, std::string_view fallback);
[[nodiscard]] bool contains_xfyun_credential_error(std::string_view text);

// ---- Aliyun pieces ----

struct AliyunCloudConfig
{
    std::string api_key;
    std::string endpoint;
    std::string model;
    std::string language_hint;
    std::int64_t max_file_size_mb = 8;
    std::uint64_t timeout_seconds = 180;
};
[[nodiscard]] std::string default_aliyun_submit_endpoint(CloudOrigins const& origins);
[[nodiscard]] Result<AliyunCloudConfig> resolve_aliyun_cloud_config(CloudHost const& host, state::AppSettings const& settings);
[[nodiscard]] Result<std::string> normalize_aliyun_submit_endpoint(CloudHost const& host, std::string_view text);
[[nodiscard]] Result<std::string> aliyun_endpoint_origin(CloudHost const& host, std::string_view text);
[[nodiscard]] std::string aliyun_model_for(std::string_view setting, std::string_view custom_name);

// ---- readiness and connection test ----

struct SpeechCloudPreflightSnapshot
{
    std::string mode;
    std::string provider;
    bool ready = false;
    std::string status_text;
};

[[nodiscard]] SpeechCloudPreflightSnapshot
inspect_speech_cloud_preflight(CloudHost const& host, state::AppSettings const& settings, std::string_view mode);
[[nodiscard]] Result<void> ensure_active_speech_cloud_preflight(CloudHost const& host, state::AppSettings const& settings);
[[nodiscard]] Result<std::string>
test_speech_cloud_connection(CloudHost const& host, state::AppSettings const& settings, std::string_view mode);
[[nodiscard]] bool is_missing_probe_task_response(std::string_view text);
[[nodiscard]] Result<std::string> test_aliyun_funasr_configuration(CloudHost const& host, state::AppSettings const& settings);

// ---- cloud runs ----

// One cloud transcription: the task, its video and the library it started in.
struct CloudRun
{
    uuid::Uuid task_id;
    uuid::Uuid video_id;
    std::string video_path;
    std::string library_root;
};

// The dispatcher: readiness of the recorded provider ("volcengine" when blank), the first stage, then
// the provider's client with a fresh settings copy. The client commits on success.
[[nodiscard]] Result<void> run_cloud_transcription(RecognitionHost const& host,
                                                   CloudHost const& cloud,
                                                   CloudRun const& run,
                                                   std::string const& provider);
[[nodiscard]] Result<void> run_volc_cloud_transcription(RecognitionHost const& host, CloudHost const& cloud,
                                                        CloudRun const& run, state::AppSettings const& settings);
[[nodiscard]] Result<void> run_xfyun_cloud_transcription(RecognitionHost const& host, CloudHost const& cloud,
                                                         CloudRun const& run, state::AppSettings const& settings);
[[nodiscard]] Result<void> run_aliyun_cloud_transcription(RecognitionHost const& host, CloudHost const& cloud,
                                                          CloudRun const& run, state::AppSettings const& settings);

// CR LF and CR to LF, lines trimmed, empty lines dropped; nothing for blank, "{}", "[]", "\"\"", null.
[[nodiscard]] std::optional<std::string> normalize_cloud_transcript(std::string_view text);
// The TXT transcript and the record's and task's fields, under the state lock, all or nothing.
[[nodiscard]] Result<void> persist_cloud_recognition_result(RecognitionHost const& host,
                                                            CloudRun const& run,
                                                            std::filesystem::path const& txt_path,
                                                            std::string const& transcript,
                                                            std::string const& completion,
                                                            std::map<std::string, std::string> const& metadata);
// The transcript of an Aliyun answer, or of a downloaded result file.
[[nodiscard]] std::optional<std::string> extract_aliyun_transcript_from_value(json::Value const& value);
[[nodiscard]] std::optional<std::string> extract_aliyun_transcript_from_response_text(std::string_view body);
// Each value is looked at a bounded number of times; `visited`, when given, counts the looks.
[[nodiscard]] std::optional<std::string> extract_xfyun_payload_transcript(json::Value const& value,
                                                                        std::size_t* visited = nullptr);
// A result link the client may fetch: http(s), and no loopback, private or link-local host unless
// the submit endpoint itself is on this computer.
[[nodiscard]] bool is_fetchable_result_link(std::string_view link, std::string_view submit_endpoint);

} // namespace transcription

template <>
struct json::RecordTraits<transcription::SpeechCloudPreflightSnapshot>
{
    using T = transcription::SpeechCloudPreflightSnapshot;
    static constexpr std::string_view name = "SpeechCloudPreflightSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("mode", &T::mode),
                                                   json::field("provider", &T::provider),
                                                   json::field("ready", &T::ready),
                                                   json::field("statusText", &T::status_text));
    static T make_default() { return T{}; }
};
