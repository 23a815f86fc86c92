// The cloud transport, the JSON helpers, the pieces of the three services' conversations shared with
// the checks, and the readiness check and connection test.

#include "transcription/transcription_cloud.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/base64.hpp"
#include "base/url.hpp"
#include "downloader/wechat.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "runtime/service_endpoints.hpp"
#include "state/child_process.hpp"
#include "state/error_text.hpp"
#include "state/task_registries.hpp"
#include "state/text.hpp"

namespace transcription
{

namespace
{

namespace fs = std::filesystem;
using credential_store::CloudCredentialKey;

// Each byte goes through unsigned char because std::tolower is undefined for negative values,
// which UTF-8 bytes above 127 would be where char is signed.
std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trimmed(std::string_view text)
{
    return std::string(state::trim(text));
}

// A plain substring test, so "auth" also matches inside "authorization". Callers that need to
// ignore case pass lowered text, so the words they list must be lower case as well. An empty list
// gives false.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words)
{
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

Error invalid(std::string text)
{
    return make_error(ErrorKind::Invalid, std::move(text));
}

Error network(std::string text)
{
    return make_error(ErrorKind::Network, std::move(text));
}

// True when this task was asked to stop or the whole program is exiting. A context without a
// backend never reports a stop, so such a call ends only by finishing, failing or reaching curl's
// time limit.
bool stop_requested(CloudTaskContext const& context)
{
    return context.backend && (state::download_stop_requested(*context.backend->registries, context.task_id) ||
                               context.backend->registries->exit_requested());
}

// A private 0700 folder for one call's files, removed with everything in it on every path.
class CallFolder
{
  public:
    static Result<CallFolder> create(fs::path const& temp)
    {
        // mkdtemp overwrites the six X characters in place, so after success this string holds the
        // real folder path. That is why it must be a writable std::string and not a path or a
        // literal.
        std::string pattern = (temp / "movuna-cloud-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr)
        {
            return make_error(ErrorKind::Io, state::display_error(std::error_code(errno, std::generic_category())));
        }
        return CallFolder(fs::path(pattern));
    }
    // The source is left with an empty path, which the destructor takes as "nothing to remove".
    // Otherwise the moved-from object could delete the folder while the new owner still needs it.
    CallFolder(CallFolder&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}
    CallFolder(CallFolder const&) = delete;
    ~CallFolder()
    {
        if (!path_.empty())
        {
            std::error_code ignored;
            // A destructor has no way to return a failure, so the error goes into a local code and
            // is dropped; a folder that can't be removed doesn't change the result of the call.
            fs::remove_all(path_, ignored);
        }
    }
    [[nodiscard]] fs::path const& path() const { return path_; }

    // Creates `name` exclusively, owner-only, with `content`.
    [[nodiscard]] Result<fs::path> write(std::string const& name, std::string_view content) const
    {
        fs::path const file = path_ / name;
        // O_EXCL makes a second write of the same name fail, so each name can be used once per
        // folder. O_CLOEXEC keeps the descriptor from being inherited by programs started while it
        // is open.
        int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
        {
            return make_error(ErrorKind::Io, state::display_error(std::error_code(errno, std::generic_category())));
        }
        std::size_t done = 0;
        // write may accept fewer bytes than asked, so the loop continues from the count reached so
        // far. An interrupted call is repeated; a result of 0 counts as a failure, since repeating
        // it could loop for ever.
        while (done < content.size())
        {
            ssize_t const n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                // errno is kept before close, because close may set it too and the message would
                // then describe the wrong failure.
                int const saved = errno;
                ::close(fd);
                return make_error(ErrorKind::Io, state::display_error(std::error_code(saved, std::generic_category())));
            }
            done += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at close, so the path is returned only once
        // close has succeeded. Empty content skips the loop and yields an empty file.
        if (::close(fd) != 0)
        {
            return make_error(ErrorKind::Io, state::display_error(std::error_code(errno, std::generic_category())));
        }
        return file;
    }

  private:
    explicit CallFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// One "Name: value" line per header, the form curl reads when its header option names a file with
// a leading @.
std::string header_file_text(HeaderList const& headers)
{
    std::string out;
    for (auto const& [name, value] : headers)
    {
        out += name + ": " + value + "\n";
    }
    return out;
}

// The config lines naming the URL and, when there are headers, the call's header file.
Result<std::string> url_and_headers_config(CallFolder const& folder, std::string const& url, HeaderList const& headers)
{
    // The URL and the headers reach curl through files, so the signature and app id in an iFlytek
    // query, or an access token in a header, don't show up in the process arguments.
    std::string config = "url = " + curl_config_quote(url) + "\n";
    if (!headers.empty())
    {
        auto file = folder.write("request.headers", header_file_text(headers));
        if (!file)
        {
            return file.error();
        }
        // The leading @ tells curl to read headers from that file instead of sending the text
        // itself as a header.
        config += "header = " + curl_config_quote("@" + file->native()) + "\n";
    }
    return config;
}

// Runs curl with fixed options and `config` (URL and file references) read through -K.
Result<HttpTextResponse> run_curl_call(CloudHost const& host,
                                       CallFolder const& folder,
                                       std::vector<std::string> arguments,
                                       std::string const& config,
                                       CloudTaskContext const& context,
                                       std::string_view label)
{
    // curl opens this file, and the files it refers to, after it has started. The caller's
    // CallFolder must therefore stay alive until this function returns, which holds because each
    // caller keeps it as a local variable.
    auto config_file = folder.write("request.curlrc", config);
    if (!config_file)
    {
        return config_file.error();
    }
    arguments.push_back("-K");
    arguments.push_back(config_file->native());
    // A stop that arrived while the files were being prepared is honoured here, before any process
    // starts or anything is sent.
    if (stop_requested(context))
    {
        return make_error(ErrorKind::Cancelled, "语音识别已取消");
    }
    std::optional<child_process::TaskLink> link;
    if (context.backend)
    {
        // The link gives the child process the task registries and the id of the task it works
        // for. Calls without a backend, such as the connection tests, run unlinked.
        link = child_process::TaskLink{context.backend->registries.get(), context.task_id};
    }
    auto child = child_process::ChildProcess::start(child_process::Command{host.curl, std::move(arguments), std::nullopt}, link);
    if (!child)
    {
        return make_error(ErrorKind::Tool, "无法启动 curl 调用" + std::string(label) + "接口：" + child.error().message);
    }
    std::uint64_t received = 0;
    child_process::WaitOptions options;
    // Only standard output is counted, since it carries the answer; curl's error text on the other
    // stream doesn't use up the size limit.
    options.on_line = [&](child_process::Stream stream, std::string_view line)
    {
        if (stream == child_process::Stream::Output)
        {
            received += line.size();
        }
    };
    // One predicate ends the wait for two reasons, an oversize answer or a stop. The 64 extra
    // bytes leave room for the status marker and code that curl prints after the body, so a body
    // right at the limit still passes.
    options.stop_requested = [&] { return received > MaxResponseBytes + 64 || stop_requested(context); };
    auto finished = child->wait(options);
    if (!finished)
    {
        return make_error(ErrorKind::Tool, "curl 调用" + std::string(label) + "接口失败：" + finished.error().message);
    }
    // Asked again after the wait, and before the size check, because a stopped child also ends
    // with an unusual exit. Without this order a cancelled call could be reported as a curl or
    // size failure.
    if (stop_requested(context))
    {
        return make_error(ErrorKind::Cancelled, "语音识别已取消");
    }
    // curl's own --max-filesize stops a declared oversize answer (exit 63); the count stops the rest.
    if (received > MaxResponseBytes + 64 || finished->exit_code == 63)
    {
        return network(std::string(label) + "接口响应过大");
    }
    return parse_curl_text_output(CurlOutput{finished->exit_code, std::move(finished->standard_output),
                                             std::move(finished->standard_error)},
                                  label);
}

// "-sS" hides the progress meter but keeps error messages, which parse_curl_text_output puts into
// its own error. The "=" in the protocol lists means exactly these protocols, also after a
// redirect. The -w text puts a newline, the marker and the HTTP status behind the body, where the
// parser looks for them.
std::vector<std::string> base_arguments(std::uint64_t timeout_seconds)
{
    return {"-sS",
            "--max-time",
            max_time_argument(timeout_seconds),
            "--max-filesize",
            std::to_string(MaxResponseBytes),
            "--proto",
            "=http,https",
            "--proto-redir",
            "=http,https",
            "-w",
            "\n" + std::string(StatusMarker) + "%{http_code}"};
}

// Turns a string, number or boolean into text, so a code sent as 1000 and one sent as "1000"
// compare equal later. Null, arrays and objects set ok to false. An empty string sets ok to true
// and still returns empty text.
std::string scalar_text(json::Value const& value, bool& ok)
{
    ok = true;
    if (value.is_string())
    {
        return trimmed(value.get_ref<std::string const&>());
    }
    // Unsigned numbers are read as 64-bit unsigned, so an id above INT64_MAX prints in full
    // instead of turning negative.
    if (value.is_number_unsigned())
    {
        return std::to_string(value.get<std::uint64_t>());
    }
    if (value.is_number_integer())
    {
        return std::to_string(value.get<std::int64_t>());
    }
    if (value.is_number_float())
    {
        return json::float_display_text(value.get<double>());
    }
    if (value.is_boolean())
    {
        return value.get<bool>() ? "true" : "false";
    }
    ok = false;
    return {};
}

// Accepts surrounding blanks and one sign: " +5 " gives 5 and "-7" gives -7, while "", "+-3",
// "1.5" and 9223372036854775808 give nothing.
std::optional<std::int64_t> parse_i64(std::string_view text)
{
    std::string_view t = state::trim(text);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-'))
    {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        return std::nullopt;
    }
    // from_chars accepts a leading minus but not a plus, so the plus is dropped and the minus put
    // back. Parsing with the minus in place also lets the smallest 64-bit value through, whose
    // positive form would overflow.
    std::string const digits = (negative ? "-" : "") + std::string(t);
    std::int64_t out = 0;
    auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || end != digits.data() + digits.size())
    {
        return std::nullopt;
    }
    return out;
}

std::uint64_t clamp_timeout(std::uint16_t seconds)
{
    // Keeps a setting within 30 seconds to 30 minutes: 0 becomes 30, 600 stays 600 and 7200
    // becomes 1800.
    return std::clamp<std::uint64_t>(seconds, 30, 1800);
}

// The stored credential wins; the environment variables are read in the order listed, and only
// while the value so far is blank. When nothing is set the result is empty, which callers treat as
// missing.
std::string first_of(CloudHost const& host, CloudCredentialKey key, std::initializer_list<std::string_view> variables)
{
    std::string value = host.credentials->credential_value(key);
    for (auto const name : variables)
    {
        if (!state::trim(value).empty())
        {
            break;
        }
        value = host.credentials->environment_value(name);
    }
    return trimmed(value);
}

// Scheme, host and the rest of an http(s) URL; nothing for another form.
struct UrlParts
{
    std::string scheme; // lower case
    std::string host;
};

std::optional<UrlParts> split_url(std::string_view url)
{
    // Text without "://" has no scheme to judge and yields nothing. An empty host is still
    // returned as parts, so callers that need a host must check for it.
    auto const sep = url.find("://");
    if (sep == std::string_view::npos)
    {
        return std::nullopt;
    }
    UrlParts parts{lower(url.substr(0, sep)), {}};
    std::string_view rest = url.substr(sep + 3);
    auto const end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // Anything before the last @ is user information, not the host. Left in place, a URL whose
    // user part reads "localhost" would be taken for one on this computer.
    if (auto const at = authority.rfind('@'); at != std::string_view::npos)
    {
        authority.remove_prefix(at + 1);
    }
    // An IPv6 host stands in brackets because it contains colons itself. Cutting at the first
    // colon, as done for other hosts to drop the port, would leave only a piece of it.
    if (!authority.empty() && authority.front() == '[')
    {
        auto const close = authority.find(']');
        parts.host = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    else
    {
        parts.host = std::string(authority.substr(0, authority.find(':')));
    }
    return parts;
}

std::string volc_default(CloudHost const& host, std::string_view path)
{
    return host.origins.volcengine + std::string(path);
}

} // namespace

CloudOrigins default_cloud_origins()
{
    // The search for a slash starts three characters after the position of "://", past the
    // scheme's own slashes, so the cut falls where the path begins. A URL without a path is
    // returned whole.
    auto const origin = [](std::string_view url) { return std::string(url.substr(0, url.find('/', url.find("://") + 3))); };
    return CloudOrigins{origin(service_endpoints::VolcengineSubmitBigModel), std::string(service_endpoints::XfyunOrigin),
                        std::string(service_endpoints::DashScopeOrigin)};
}

// ---- transport ----

std::string max_time_argument(std::uint64_t timeout_seconds)
{
    // curl reads a limit of 0 as no limit at all, so the lower bound of 5 also makes sure that
    // every call has an end: 0 and 3 both become "5".
    return std::to_string(std::max<std::uint64_t>(timeout_seconds, 5));
}

// Makes one quoted value for a curl config file. A raw quote would end the value early and a raw
// line break would start a new option, so both are escaped. Each character is handled once, so an
// added backslash isn't escaped again: a"b becomes "a\"b".
std::string curl_config_quote(std::string_view text)
{
    std::string out = "\"";
    for (char const c : text)
    {
        switch (c)
        {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

Result<HttpTextResponse> curl_get_text(CloudHost const& host,
                                       std::string const& url,
                                       HeaderList const& headers,
                                       std::uint64_t timeout_seconds,
                                       CloudTaskContext const& context,
                                       std::string_view label)
{
    // The folder must be created before, and outlive, everything placed in it. As a local variable
    // it is removed when this function returns, after curl has ended, on failures too.
    auto folder = CallFolder::create(host.temp_folder);
    if (!folder)
    {
        return folder.error();
    }
    auto config = url_and_headers_config(*folder, url, headers);
    if (!config)
    {
        return config.error();
    }
    return run_curl_call(host, *folder, base_arguments(timeout_seconds), *config, context, label);
}

Result<HttpTextResponse> curl_post_json_for_service(CloudHost const& host,
                                                    std::string const& url,
                                                    HeaderList const& headers,
                                                    json::Value const& body,
                                                    std::uint64_t timeout_seconds,
                                                    CloudTaskContext const& context,
                                                    std::string_view label)
{
    auto folder = CallFolder::create(host.temp_folder);
    if (!folder)
    {
        return folder.error();
    }
    // The body goes to curl as a file, so neither its size nor any credentials in it touch the
    // argument list. The fresh id keeps the name different from the fixed names used for the
    // headers and the config.
    auto request = folder->write("movuna-cloud-" + uuid::to_string(uuid::new_v4()) + ".json", json::write(body));
    if (!request)
    {
        return request.error();
    }
    auto config = url_and_headers_config(*folder, url, headers);
    if (!config)
    {
        return config.error();
    }
    *config += "data-binary = " + curl_config_quote("@" + request->native()) + "\n";
    // These two headers are the same for every call and hold nothing private, so they may stand on
    // the command line; the caller's headers travel in the header file.
    auto arguments = base_arguments(timeout_seconds);
    for (std::string_view a : {"-X", "POST", "-H", "Content-Type: application/json", "-H", "Accept: application/json"})
    {
        arguments.emplace_back(a);
    }
    return run_curl_call(host, *folder, std::move(arguments), *config, context, label);
}

// The config text is handed to curl as it is. The caller must put the URL in it, pass values
// through curl_config_quote, and keep any files it names until this returns, because the folder
// made here holds only the config file.
Result<HttpTextResponse> curl_call_with_config(CloudHost const& host,
                                               std::string const& config,
                                               std::vector<std::string> const& arguments,
                                               std::uint64_t timeout_seconds,
                                               CloudTaskContext const& context,
                                               std::string_view label)
{
    auto folder = CallFolder::create(host.temp_folder);
    if (!folder)
    {
        return folder.error();
    }
    auto all = base_arguments(timeout_seconds);
    // The caller's arguments follow the base ones, and for an option that takes a single value
    // curl uses the last one given. Passing such an option again therefore replaces the time or
    // size limit set above.
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_curl_call(host, *folder, std::move(all), config, context, label);
}

Result<HttpTextResponse> parse_curl_text_output(CurlOutput const& output, std::string_view label)
{
    // A nonzero exit means there is no complete HTTP exchange to read, so only curl's own message
    // is used. An HTTP error status such as 404 still exits with 0 under these options and is
    // returned as a normal response for the caller to judge.
    if (output.exit_code != 0)
    {
        std::string const err = trimmed(url::utf8_lossy(output.standard_error));
        return network(err.empty() ? "curl.exe 调用" + std::string(label) + "接口失败"
                                   : "curl.exe 调用" + std::string(label) + "接口失败：" + err);
    }
    std::string const text = url::utf8_lossy(output.standard_output);
    std::string const with_newline = "\n" + std::string(StatusMarker);
    // The search runs from the end because curl writes the marker last, while a body might contain
    // the same text. For a body {"a":1}, a newline, the marker and 200, this yields status 200 and
    // the body {"a":1}.
    std::size_t at = text.rfind(with_newline);
    std::size_t marker_length = with_newline.size();
    if (at == std::string::npos)
    {
        // A marker without a newline before it is accepted too. If there is none at all, the
        // output was cut short or isn't from this -w setting, and no status can be given.
        at = text.rfind(StatusMarker);
        marker_length = StatusMarker.size();
    }
    if (at == std::string::npos)
    {
        return network(std::string(label) + "接口响应缺少 HTTP 状态码");
    }
    std::string_view status_text = state::trim(std::string_view(text).substr(at + marker_length));
    std::string_view digits = status_text;
    // from_chars doesn't accept a leading plus, so it is removed here; "+200" then reads as 200.
    if (!digits.empty() && digits.front() == '+')
    {
        digits.remove_prefix(1);
    }
    // The number is read into 32 bits although the result has 16, so 70000 parses and can be named
    // as too large instead of wrapping to 4464. Text such as "20x" parses as 20 but stops before
    // its end, and is reported as an invalid digit.
    std::uint32_t status = 0;
    auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    std::string reason;
    if (digits.empty())
    {
        reason = "cannot parse integer from empty string";
    }
    else if (ec == std::errc::result_out_of_range || (ec == std::errc() && status > 65535))
    {
        reason = "number too large to fit in target type";
    }
    else if (ec != std::errc() || end != digits.data() + digits.size())
    {
        reason = "invalid digit found in string";
    }
    if (!reason.empty())
    {
        return network(std::string(label) + "接口 HTTP 状态码解析失败：" + reason);
    }
    return HttpTextResponse{static_cast<std::uint16_t>(status), trimmed(std::string_view(text).substr(0, at))};
}

Result<void> wait_cloud_poll_interval(CloudTaskContext const& context, std::chrono::milliseconds interval)
{
    // In slices, so that a stop is seen within one.
    constexpr std::chrono::milliseconds Slice{250};
    // An interval of 600 ms sleeps 250, 250 and 100 ms, with the stop looked at before each sleep.
    // A zero or negative interval returns success at once without looking at it.
    for (auto left = interval; left > std::chrono::milliseconds::zero(); left -= Slice)
    {
        if (stop_requested(context))
        {
            return make_error(ErrorKind::Cancelled, "语音识别已取消");
        }
        std::this_thread::sleep_for(std::min(left, Slice));
    }
    return {};
}

std::string redact_known_cloud_secrets(std::string_view text, std::vector<std::string> const& secrets)
{
    std::string out = downloader::wechat::sanitize_sensitive_text(text);
    for (auto const& raw : secrets)
    {
        std::string const secret = trimmed(raw);
        // An empty search text is found at every position, so an unset secret would fill the
        // message with placeholders and never finish.
        if (secret.empty())
        {
            continue;
        }
        // The next search starts 10 characters on, the length of "[REDACTED]". Searching the
        // placeholder again could loop without end when the secret is a piece of it, such as
        // "RED".
        for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 10))
        {
            out.replace(at, secret.size(), "[REDACTED]");
        }
    }
    return out;
}

// ---- JSON helpers ----

std::optional<json::Value> parse_service_json(std::string_view body)
{
    auto parsed = json::parse(body);
    if (!parsed)
    {
        return std::nullopt;
    }
    return std::move(parsed).value();
}

// The first key that is present decides, whatever it holds. With keys code and err_no, the object
// {"code":null,"err_no":5} gives empty text and not "5". Callers thus can't tell an absent key
// from a null, structured or blank value.
std::string first_json_text(json::Value const& value, std::vector<std::string_view> const& keys)
{
    if (!value.is_object())
    {
        return {};
    }
    for (auto const key : keys)
    {
        auto const found = value.find(std::string(key));
        if (found == value.end())
        {
            continue;
        }
        bool ok = false;
        return scalar_text(*found, ok);
    }
    return {};
}

std::optional<std::string> json_value_to_text(json::Value const& value)
{
    bool ok = false;
    std::string text = scalar_text(value, ok);
    if (!ok || text.empty())
    {
        return std::nullopt;
    }
    return text;
}

// An object's own keys are tried first, in the order of the list, before any member is entered.
// For {"data":{"msg":"a"},"desc":"b"} with keys msg and desc the answer is "b". The pointer leads
// into the given value and is valid only as long as that value lives unchanged.
json::Value const* find_json_value_by_key(json::Value const& value, std::vector<std::string_view> const& keys)
{
    if (value.is_object())
    {
        for (auto const key : keys)
        {
            if (auto const found = value.find(std::string(key)); found != value.end())
            {
                return &*found;
            }
        }
        for (auto const& member : value.items())
        {
            if (auto const* hit = find_json_value_by_key(member.value(), keys))
            {
                return hit;
            }
        }
        return nullptr;
    }
    if (value.is_array())
    {
        for (auto const& element : value)
        {
            if (auto const* hit = find_json_value_by_key(element, keys))
            {
                return hit;
            }
        }
    }
    return nullptr;
}

std::optional<std::int64_t> first_json_i64_deep(json::Value const& value)
{
    if (value.is_object())
    {
        if (auto const found = value.find("status"); found != value.end())
        {
            // A number above INT64_MAX doesn't fit the result and is passed over, as are
            // fractions. Text counts when parse_i64 accepts it, so "4" and 4 give the same status.
            if (found->is_number_unsigned() && found->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            {
                return static_cast<std::int64_t>(found->get<std::uint64_t>());
            }
            if (found->is_number_integer() && !found->is_number_unsigned())
            {
                return found->get<std::int64_t>();
            }
            if (found->is_string())
            {
                if (auto parsed = parse_i64(found->get_ref<std::string const&>()))
                {
                    return parsed;
                }
            }
        }
        // A "status" that isn't a usable number doesn't end the search; its own content is entered
        // like that of any other member. So {"status":{"status":4}} gives 4, and
        // {"status":"done","data":{"status":2}} gives 2.
        for (auto const& member : value.items())
        {
            if (auto hit = first_json_i64_deep(member.value()))
            {
                return hit;
            }
        }
        return std::nullopt;
    }
    if (value.is_array())
    {
        for (auto const& element : value)
        {
            if (auto hit = first_json_i64_deep(element))
            {
                return hit;
            }
        }
    }
    return std::nullopt;
}

namespace
{

using SharedText = std::shared_ptr<std::string const>;

// The order is a priority: in each object the first of these keys whose value yields text supplies
// the whole answer. Moving an entry changes which text wins when an answer carries several.
constexpr std::array<std::string_view, 9> TranscriptKeys{
    "text", "transcript", "result", "recognized_text", "onebest", "best", "sentence", "utterances", "sentences"};
// Members with these names are skipped when an object has no transcript key that yields text, so
// that an id, a code or an error message isn't returned as if it were speech.
constexpr std::array<std::string_view, 13> NonTranscriptKeys{"id",      "msg",     "code",       "desc",
                                                             "error",   "err_no",  "failed",     "taskID",
                                                             "message", "task_id", "statusCode", "error_code",
                                                             "status_code"};

bool is_among(std::string_view key, auto const& keys)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Texts go up shared: an object's answer is one of its members', and a chain of objects holds one copy.
SharedText search_transcript(json::Value const& value, TranscriptSearchMemo* memo, std::size_t* visited)
{
    // Results are remembered by the address of the value, so the JSON tree must stay alive,
    // unmoved and unchanged while the memo is in use. A stored null is an answer as well: it means
    // this value was searched and holds no text.
    if (memo != nullptr)
    {
        if (auto const known = memo->found.find(&value); known != memo->found.end())
        {
            return known->second;
        }
    }
    // Counted after the memo lookup, so the number shows values really searched, not answers taken
    // from memory.
    if (visited != nullptr)
    {
        ++*visited;
    }
    if (value.is_string())
    {
        std::string text = trimmed(value.get_ref<std::string const&>());
        // A service can spell out an empty result as text. Treating these strings as nothing lets
        // the search go on to other keys instead of returning "null" as a transcript.
        if (text.empty() || text == "{}" || text == "[]" || lower(text) == "null")
        {
            return nullptr;
        }
        return std::make_shared<std::string const>(std::move(text));
    }
    if (value.is_array())
    {
        std::vector<SharedText> parts;
        for (auto const& element : value)
        {
            // All elements contribute, in order, while an object stops at its first hit. The array
            // ["one", "", {"text":"two"}] gives "one" and "two" on separate lines.
            if (auto text = search_transcript(element, memo, visited); text && !state::trim(*text).empty())
            {
                parts.push_back(std::move(text));
            }
        }
        // A single part is passed up as the same shared string, without a copy; a new string is
        // built only when there are at least two to join.
        if (parts.size() <= 1)
        {
            return parts.empty() ? nullptr : std::move(parts.front());
        }
        std::string out;
        for (auto const& part : parts)
        {
            if (&part != &parts.front())
            {
                out += '\n';
            }
            out += *part;
        }
        return std::make_shared<std::string const>(std::move(out));
    }
    if (value.is_object())
    {
        for (auto const key : TranscriptKeys)
        {
            if (auto const found = value.find(std::string(key)); found != value.end())
            {
                // A key that is present but yields nothing doesn't end the search:
                // {"text":"","result":"abc"} goes on to "result" and returns "abc".
                if (auto text = search_transcript(*found, memo, visited))
                {
                    return text;
                }
            }
        }
        // The members searched above found nothing and would find nothing again; searching them twice
        // made every level of nesting double the work.
        for (auto const& member : value.items())
        {
            // Other members are entered whatever their name, so wrappers need no list of their
            // own: {"id":"7","data":{"text":"hi"}} skips the id and finds "hi" under data.
            if (is_among(member.key(), NonTranscriptKeys) || is_among(member.key(), TranscriptKeys))
            {
                continue;
            }
            if (auto text = search_transcript(member.value(), memo, visited))
            {
                return text;
            }
        }
    }
    // Numbers, booleans and null end here, since they are never taken as spoken text.
    return nullptr;
}

} // namespace

// Runs without a memo, so repeated calls on the same value search it again. The shared text is
// copied into the result, which makes the answer independent of the JSON value.
std::optional<std::string> extract_transcript_from_any_value(json::Value const& value, std::size_t* visited)
{
    auto text = search_transcript(value, nullptr, visited);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

SharedText remembered_transcript_search(json::Value const& value, TranscriptSearchMemo& memo)
{
    auto text = search_transcript(value, &memo, memo.visited);
    // Only the value passed in is stored, not the values searched beneath it. A later search gains
    // when it meets a value that was passed here earlier, such as an inner object asked about
    // before the one that holds it.
    memo.found.emplace(&value, text);
    return text;
}

std::string or_else_non_empty(std::string text, std::function<std::string()> const& fallback)
{
    // The fallback runs only when the text is blank, so costly work can be placed in it. Text that
    // isn't blank is returned as given, with its outer blanks.
    if (!state::trim(text).empty())
    {
        return text;
    }
    return fallback();
}

// ---- endpoints ----

bool is_loopback_url(std::string_view url)
{
    auto const parts = split_url(url);
    if (!parts)
    {
        return false;
    }
    std::string const host = lower(parts->host);
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

bool is_acceptable_endpoint(std::string_view url)
{
    // Blanks at the ends count too, so callers must trim the text first, as the Volcengine list
    // does.
    if (url.find_first_of(" \t\r\n") != std::string_view::npos)
    {
        return false;
    }
    auto const parts = split_url(url);
    if (!parts || parts->host.empty())
    {
        return false;
    }
    // split_url has already lowered the scheme, so "HTTPS" is accepted as well; schemes other than
    // these two are refused.
    return parts->scheme == "https" || (parts->scheme == "http" && is_loopback_url(url));
}

// ---- Volcengine ----

Result<VolcCloudConfig> resolve_volc_cloud_config(CloudHost const& host, state::AppSettings const& settings)
{
    VolcCloudConfig config;
    config.app_id = first_of(host, CloudCredentialKey::VolcAppId, {"VOLCENGINE_APP_ID", "VOLC_APP_ID"});
    config.access_token = first_of(host, CloudCredentialKey::VolcToken, {"VOLCENGINE_ACCESS_TOKEN", "VOLC_ACCESS_TOKEN"});
    // Both values are needed even where a later sign-in variant sends only the token, because
    // app_id also goes into other headers and the v1 query body.
    if (config.app_id.empty() || config.access_token.empty())
    {
        return invalid("自备火山 API 缺少 App ID 或 Access Token。");
    }
    std::string const model = trimmed(settings.volc_cloud_model);
    // A model name that isn't known here falls back to "bigmodel" instead of failing, so a blank
    // or outdated setting still gives a usable configuration.
    config.model_name = model == "bigmodel_zh" || model == "bigmodel_multilang" ? model : "bigmodel";
    config.language = trimmed(settings.cloud_language_code);
    if (config.language.empty())
    {
        config.language = "zh";
    }
    config.timeout_seconds = clamp_timeout(settings.cloud_timeout_seconds);
    config.token_only_compat = settings.managed_volc_token_only_compat;
    return config;
}

// The list is in order of preference: the user's own choice, then the cached pair, then
// combinations of the candidates. The connection test uses only its first entry, so changing the
// order changes what is tested.
std::vector<VolcAttempt> volc_candidate_attempts(CloudHost const& host, state::AppSettings const& settings)
{
    std::vector<VolcAttempt> out;
    auto const push = [&](std::string_view resource, std::string_view endpoint, bool configured, bool compat)
    {
        std::string const r = trimmed(resource);
        std::string const e = trimmed(endpoint);
        // Keys must not travel in clear: an http endpoint only on this computer.
        if (r.empty() || e.empty() || !is_acceptable_endpoint(e))
        {
            return;
        }
        // A pair already in the list keeps the flags of its first entry. A configured pair that
        // turns up again among the candidates therefore stays marked as configured and isn't
        // turned into a compatibility attempt.
        if (std::any_of(out.begin(), out.end(), [&](auto const& a) { return a.resource_id == r && a.endpoint == e; }))
        {
            return;
        }
        out.push_back(VolcAttempt{r, e, configured, compat});
    };
    std::string const v3_submit = volc_default(host, "/api/v3/auc/bigmodel/submit");
    std::string const v1_submit = volc_default(host, "/api/v1/auc/submit");
    std::string const r = trimmed(settings.managed_volc_resource_id);
    std::string const e = trimmed(settings.managed_volc_endpoint);
    // When only one half is set, the other is filled in below: a resource alone gets the v3 submit
    // address, an endpoint alone gets "volc.seedasr.auc".
    bool const explicit_pair = !r.empty() && !e.empty();
    if (!r.empty() && !e.empty())
    {
        push(r, e, true, false);
    }
    else if (!r.empty())
    {
        push(r, v3_submit, true, false);
    }
    else if (!e.empty())
    {
        push("volc.seedasr.auc", e, true, false);
    }
    // With no cached pair both texts are blank and push drops the entry, so no check is needed
    // here.
    push(settings.managed_volc_compat_cached_resource_id, settings.managed_volc_compat_cached_endpoint, false, true);
    // Blank and repeated items are removed while the order is kept; the built-in list is used only
    // when nothing remains.
    auto const cleaned = [](std::vector<std::string> const& list, std::vector<std::string> fallback)
    {
        std::vector<std::string> outl;
        for (auto const& item : list)
        {
            std::string const t = trimmed(item);
            if (!t.empty() && std::find(outl.begin(), outl.end(), t) == outl.end())
            {
                outl.push_back(t);
            }
        }
        return outl.empty() ? fallback : outl;
    };
    auto const resources = cleaned(settings.managed_volc_resource_id_candidates, {"volc.seedasr.auc", "volc.bigasr.auc"});
    auto const endpoints = cleaned(settings.managed_volc_endpoint_candidates, {v3_submit, v1_submit});
    // Combinations are added for a full explicit pair, for the compatibility setting, or when the
    // list is still empty, which includes a configured endpoint that push refused. The built-in
    // lists give four: v3 with both resources, then v1 with both.
    if (explicit_pair || settings.managed_volc_token_only_compat || out.empty())
    {
        for (auto const& endpoint : endpoints)
        {
            for (auto const& resource : resources)
            {
                push(resource, endpoint, false, true);
            }
        }
    }
    return out;
}

std::vector<VolcAuthVariant> volc_auth_variants(VolcCloudConfig const& config, VolcAttempt const& attempt)
{
    std::vector<VolcAuthVariant> out{
        {"X-Api-App-Key/X-Api-Access-Key", {{"X-Api-App-Key", config.app_id}, {"X-Api-Access-Key", config.access_token}}},
    };
    // An ordinary attempt has one way to sign in; a compatibility attempt has four, in the order
    // they are to be tried. The last two send the token without the app id and differ only in the
    // semicolon after "Bearer".
    if (config.token_only_compat || attempt.is_compat_fallback_value)
    {
        out.push_back({"Authorization Bearer + X-Api-App-Key",
                       {{"Authorization", "Bearer " + config.access_token}, {"X-Api-App-Key", config.app_id}}});
        out.push_back({"Authorization Bearer; token", {{"Authorization", "Bearer; " + config.access_token}}});
        out.push_back({"Authorization Bearer token", {{"Authorization", "Bearer " + config.access_token}}});
    }
    return out;
}

bool is_volc_v1_endpoint(std::string_view endpoint)
{
    return lower(state::trim(endpoint)).find("/api/v1/auc") != std::string::npos;
}

HeaderList volc_headers(VolcAuthVariant const& variant, VolcAttempt const& attempt, std::string const& request_id)
{
    HeaderList out = variant.headers;
    out.emplace_back("X-Api-Resource-Id", attempt.resource_id);
    // The v3 query body is empty, so the request id header is what names the job. The v1 interface
    // gets its job id in the body instead, and these two headers are left out.
    if (!is_volc_v1_endpoint(attempt.endpoint))
    {
        out.emplace_back("X-Api-Request-Id", request_id);
        out.emplace_back("X-Api-Sequence", "-1");
    }
    return out;
}

// For v1 the app id and token are repeated inside the body, and the attempt's resource id is sent
// under the name "cluster".
json::Value volc_v1_query_body(VolcCloudConfig const& config, VolcAttempt const& attempt, std::string const& job_id)
{
    return json::Value{{"appid", config.app_id}, {"cluster", attempt.resource_id}, {"id", job_id}, {"token", config.access_token}};
}

std::string volc_query_endpoint_from_submit(CloudHost const& host, std::string_view submit)
{
    std::string const e = trimmed(submit);
    if (e.empty())
    {
        return volc_default(host, "/api/v3/auc/bigmodel/query");
    }
    // The ending is compared without regard to case but cut from the original text, which works
    // because lowering keeps the length. The 7 is the length of "/submit", so ".../auc/submit"
    // becomes ".../auc/query" on the same host.
    if (lower(e).ends_with("/submit"))
    {
        return e.substr(0, e.size() - 7) + "/query";
    }
    // An address with another ending isn't edited. Its query goes to the default Volcengine
    // origin, with the v1 or v3 path chosen by the version found in the address.
    return is_volc_v1_endpoint(e) ? volc_default(host, "/api/v1/auc/query") : volc_default(host, "/api/v3/auc/bigmodel/query");
}

VolcEnvelope volc_response_envelope(json::Value const& value)
{
    // The fields are read from one place only: "resp" if it is an object, else "header", else the
    // value itself.
    json::Value const* scope = &value;
    if (value.is_object())
    {
        if (auto const r = value.find("resp"); r != value.end() && r->is_object())
        {
            scope = &*r;
        }
        else if (auto const h = value.find("header"); h != value.end() && h->is_object())
        {
            scope = &*h;
        }
    }
    VolcEnvelope out;
    out.code = first_json_text(*scope, {"code", "status_code", "statusCode", "error_code", "err_no"});
    out.message = first_json_text(*scope, {"message", "msg", "error", "desc", "failed"});
    out.id = first_json_text(*scope, {"id", "task_id", "taskID"});
    // The job id may stand beside the envelope and not in it. For {"resp":{"code":1000},"id":"x"}
    // the code comes from resp and the id from the outer object.
    if (trimmed(out.id).empty())
    {
        out.id = first_json_text(value, {"id", "task_id", "taskID"});
    }
    return out;
}

// Nothing returned means that no error was recognised, which also covers a body that isn't JSON or
// has no code. Callers that need a valid answer must check that separately.
std::optional<std::string> volc_service_error_from_text(std::string_view body, bool accept_v1_pending)
{
    auto const value = parse_service_json(body);
    if (!value)
    {
        return std::nullopt;
    }
    auto const envelope = volc_response_envelope(*value);
    std::string const& code = envelope.code;
    if (code.empty() || code == "0" || code == "200" || code == "1000" || code == "20000000")
    {
        return std::nullopt;
    }
    // Codes 2000 and 2001 pass as no error only when the caller asks for it, as the connection
    // test does for v1 endpoints. Otherwise they are reported like other codes.
    if (accept_v1_pending && (code == "2000" || code == "2001"))
    {
        return std::nullopt;
    }
    return envelope.message.empty() ? "code=" + code : "code=" + code + ", message=" + envelope.message;
}

std::string brief_volc_message(std::string_view text)
{
    std::string out = downloader::wechat::sanitize_sensitive_text(text);
    std::replace(out.begin(), out.end(), '\n', ' ');
    std::replace(out.begin(), out.end(), '\r', ' ');
    out = trimmed(out);
    // Counts characters, not bytes: a byte of the form 10xxxxxx continues a UTF-8 character and
    // isn't counted. Cutting at the start of the 241st character never splits one, so 300 Chinese
    // characters keep 240 (720 bytes) plus "...", and exactly 240 stay as they are.
    std::size_t count = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80)
        {
            if (count == 240)
            {
                return out.substr(0, i) + "...";
            }
            ++count;
        }
    }
    return out;
}

bool contains_volc_credential_error(std::string_view text)
{
    return contains_any(lower(text), {"45000010", "45000030", "auth", "token", "appid", "signature", "forbidden",
                                      "unauthorized", "verify", "permission", "鉴权", "权限", "签名", "资源未授权"});
}

bool volc_answer_reports_credential_error(std::string_view body)
{
    auto const value = parse_service_json(body);
    if (!value)
    {
        // Text that isn't JSON, such as a gateway's error page, has no fields to pick from, so all
        // of it is searched.
        return contains_volc_credential_error(body);
    }
    // The outer object and both possible envelopes are each examined, unlike
    // volc_response_envelope, which picks one. Only message fields count, so a key or a transcript
    // that contains a word such as "token" isn't taken for a refusal.
    for (auto const* scope : {&*value, value->is_object() && value->contains("resp") ? &(*value)["resp"] : nullptr,
                              value->is_object() && value->contains("header") ? &(*value)["header"] : nullptr})
    {
        if (scope == nullptr || !scope->is_object())
        {
            continue;
        }
        // Each key is asked for in its own call because first_json_text stops at the first key
        // present; a single call with all four would miss an "error" that stands beside a
        // "message".
        std::string const fields = first_json_text(*scope, {"message"}) + " " + first_json_text(*scope, {"msg"}) + " " +
                                   first_json_text(*scope, {"error"}) + " " + first_json_text(*scope, {"desc"});
        if (contains_volc_credential_error(fields))
        {
            return true;
        }
    }
    return false;
}

// ---- iFlytek ----

Result<XfyunCloudConfig> resolve_xfyun_cloud_config(CloudHost const& host, state::AppSettings const& settings)
{
    std::string const app_id = first_of(host, CloudCredentialKey::XfyunAppId, {"XFYUN_APP_ID"});
    std::string const api_key = first_of(host, CloudCredentialKey::XfyunApiKey, {"XFYUN_API_KEY"});
    std::string const secret = first_of(host, CloudCredentialKey::XfyunApiSecret, {"XFYUN_API_SECRET"});
    // All three values must be present, but the API key isn't carried into the result: the
    // signature needs only the app id and the secret.
    if (app_id.empty() || api_key.empty() || secret.empty())
    {
        return invalid("自备讯飞 API 缺少 App ID、API Key 或 API Secret。");
    }
    return XfyunCloudConfig{app_id, secret, clamp_timeout(settings.cloud_timeout_seconds)};
}

Result<std::string> xfyun_standard_signa(std::string_view app_id, std::string_view ts, std::string_view secret)
{
    // The signature is the Base64 text of an HMAC-SHA1, keyed with the secret, over the MD5 of app
    // id and timestamp. The same timestamp text must go into the request, or the service computes
    // another signature.
    std::string const input = std::string(app_id) + std::string(ts);
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int md5_length = 0;
    if (EVP_Digest(input.data(), input.size(), md5, &md5_length, EVP_md5(), nullptr) != 1)
    {
        return invalid("讯飞签名计算失败");
    }
    // The HMAC runs over the 32 lower-case hex characters, not over the 16 raw MD5 bytes.
    // Upper-case digits would give a different signature.
    static constexpr char Hex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < md5_length; ++i)
    {
        hex += Hex[md5[i] >> 4];
        hex += Hex[md5[i] & 15];
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<unsigned char const*>(hex.data()),
             hex.size(), mac, &mac_length) == nullptr)
    {
        return invalid("讯飞签名计算失败");
    }
    // The 20-byte HMAC becomes 28 characters that may include "+", "/" and "=", so the result must
    // be percent-encoded before it goes into a URL.
    return base64::encode(std::string_view(reinterpret_cast<char const*>(mac), mac_length));
}

// Works byte by byte, so a UTF-8 character becomes several escapes. "a+b=" becomes "a%2Bb%3D"; a
// bare plus could be read as a space by the receiver and spoil a signature.
std::string xfyun_encode(std::string_view value)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char const c : value)
    {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~')
        {
            out += static_cast<char>(c);
        }
        else if (c == ' ')
        {
            out += "%20";
        }
        else
        {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    return out;
}

std::string xfyun_standard_url(CloudHost const& host,
                               std::string_view operation,
                               std::vector<std::pair<std::string, std::string>> const& query)
{
    std::string joined;
    for (auto const& [name, value] : query)
    {
        // Only values are encoded, so names must already be plain URL text. The pairs keep the
        // order in which they are given.
        joined += (joined.empty() ? "" : "&") + name + "=" + xfyun_encode(value);
    }
    return host.origins.xfyun + "/v2/api/" + std::string(operation) + "?" + joined;
}

bool is_xfyun_success_response(json::Value const& value)
{
    // The first of these keys that is present decides. Comparing as text lets the number 0 and the
    // string "000000" both count as success.
    std::string const code = first_json_text(value, {"ok", "code", "err_no"});
    return code == "000000" || code == "200" || code == "0";
}

std::string xfyun_response_message(json::Value const& value, std::string_view fallback)
{
    // The message is looked for at any depth, with outer objects first. If the match holds an
    // object, an array, null or blank text, the fallback is returned and no further match is
    // tried.
    if (auto const* found = find_json_value_by_key(value, {"failed", "message", "desc", "error", "errorMsg", "msg"}))
    {
        if (auto text = json_value_to_text(*found))
        {
            return *text;
        }
    }
    return std::string(fallback);
}

bool contains_xfyun_credential_error(std::string_view text)
{
    return contains_any(lower(text), {"auth", "token", "appid", "app_id", "secret", "apikey", "api_key", "signature",
                                      "signa", "verify fail", "forbidden", "unauthorized", "26601"}) ||
           contains_any(text, {"鉴权", "权限", "签名"});
}

// ---- Aliyun ----

std::string default_aliyun_submit_endpoint(CloudOrigins const& origins)
{
    return origins.dashscope + std::string(credential_store::DefaultAliyunPath);
}

Result<std::string> normalize_aliyun_submit_endpoint(CloudHost const& host, std::string_view text)
{
    std::string url = trimmed(text);
    if (url.empty())
    {
        url = default_aliyun_submit_endpoint(host.origins);
    }
    if (url.find("://") != std::string::npos)
    {
        std::string const l = lower(url);
        if (!l.starts_with("http://") && !l.starts_with("https://"))
        {
            return invalid("阿里云 Endpoint 无效：只支持 http/https 地址");
        }
    }
    else
    {
        url = "https://" + url;
    }
    std::string_view const rest = std::string_view(url).substr(url.find("://") + 3);
    std::string_view const host_part = rest.substr(0, rest.find_first_of("/?#"));
    // isspace covers the ASCII blanks; the two byte sequences are the UTF-8 forms of the no-break
    // space and the full-width space, which look like ordinary blanks in an input field. Only the
    // host is checked for these, while line breaks are refused anywhere in the URL.
    bool const blank_inside =
        std::any_of(host_part.begin(), host_part.end(), [](unsigned char c) { return std::isspace(c) != 0; }) ||
        host_part.find("\xc2\xa0") != std::string_view::npos || host_part.find("\xe3\x80\x80") != std::string_view::npos;
    if (host_part.empty() || blank_inside || url.find_first_of("\r\n") != std::string::npos)
    {
        return invalid("阿里云 Endpoint 无效");
    }
    // The key is sent to this address: cleartext only to this computer.
    if (lower(url).starts_with("http://") && !is_loopback_url(url))
    {
        return invalid("阿里云 Endpoint 无效：非本机地址只支持 https");
    }
    return url;
}

Result<std::string> aliyun_endpoint_origin(CloudHost const& host, std::string_view text)
{
    auto url = normalize_aliyun_submit_endpoint(host, text);
    if (!url)
    {
        return url;
    }
    // Normalizing made sure that "://" is present, so this position is valid. The result keeps a
    // port but has no trailing slash; with no path the end is npos and the whole URL is returned.
    std::size_t const start = url->find("://") + 3;
    std::size_t const end = url->find_first_of("/?#", start);
    return url->substr(0, end);
}

// A custom choice with a blank name, and a setting not known here, both end as "fun-asr", so the
// result is never empty. The two flash spellings lead to one dated model name.
std::string aliyun_model_for(std::string_view setting, std::string_view custom_name)
{
    std::string const s = trimmed(setting);
    if (s == "custom")
    {
        std::string const name = trimmed(custom_name);
        return name.empty() ? "fun-asr" : name;
    }
    if (s == "fun-asr-flash-2026-06-15" || s == "fun-asr-flash")
    {
        return "fun-asr-flash-2026-06-15";
    }
    return "fun-asr";
}

Result<AliyunCloudConfig> resolve_aliyun_cloud_config(CloudHost const& host, state::AppSettings const& settings)
{
    AliyunCloudConfig config;
    // Unlike the other two services, no environment variable is named as a fallback here, so a
    // blank stored key ends the call with an error.
    config.api_key = trimmed(host.credentials->credential_value(CloudCredentialKey::AliyunDashScopeApiKey));
    if (config.api_key.empty())
    {
        return invalid("请填写阿里云 DashScope API Key");
    }
    // A blank endpoint is replaced by the default one, but one that is present and not acceptable
    // fails the whole configuration and isn't silently swapped.
    auto endpoint =
        normalize_aliyun_submit_endpoint(host, host.credentials->credential_value(CloudCredentialKey::AliyunFunasrEndpoint));
    if (!endpoint)
    {
        return endpoint.error();
    }
    config.endpoint = std::move(endpoint).value();
    config.model = aliyun_model_for(settings.aliyun_cloud_model,
                                    host.credentials->credential_value(CloudCredentialKey::AliyunFunasrCustomModelName));
    config.max_file_size_mb =
        credential_store::max_file_size_mb(host.credentials->credential_value(CloudCredentialKey::AliyunFunasrMaxFileSizeMb));
    config.language_hint = trimmed(settings.cloud_language_code);
    if (config.language_hint.empty())
    {
        config.language_hint = "zh";
    }
    config.timeout_seconds = clamp_timeout(settings.cloud_timeout_seconds);
    return config;
}

// ---- readiness and connection test ----

SpeechCloudPreflightSnapshot
inspect_speech_cloud_preflight(CloudHost const& host, state::AppSettings const& settings, std::string_view mode)
{
    // Nothing is sent over the network here. Ready means that the settings and credentials can be
    // resolved for the chosen provider, not that the service accepts them.
    std::string const m = trimmed(mode);
    if (m != "custom" && m != "customAPI")
    {
        return {m, "", false, std::string(NotCustomModeText)};
    }
    std::string const provider = trimmed(settings.cloud_provider);
    std::optional<Error> error;
    if (provider == "volcengine")
    {
        if (auto c = resolve_volc_cloud_config(host, settings); !c)
        {
            error = c.error();
        }
    }
    else if (provider == "xfyun")
    {
        if (auto c = resolve_xfyun_cloud_config(host, settings); !c)
        {
            error = c.error();
        }
    }
    else if (provider == "aliyunFunASR" || provider == "aliyun")
    {
        if (auto c = resolve_aliyun_cloud_config(host, settings); !c)
        {
            error = c.error();
        }
    }
    else
    {
        error = invalid("未知云端转写厂商：" + provider);
    }
    // Both accepted mode names are reported as "custom", so later code has one value to compare
    // with. An unknown provider arrives here as an error too, with its name in the text.
    return {"custom", provider, !error, error ? error->message : std::string(ReadyText)};
}

Result<void> ensure_active_speech_cloud_preflight(CloudHost const& host, state::AppSettings const& settings)
{
    // Only the exact mode "local" skips the check. Any other mode is inspected as "custom", so a
    // missing credential is reported before work starts.
    if (settings.transcription_mode == "local")
    {
        return {};
    }
    auto const snapshot = inspect_speech_cloud_preflight(host, settings, "custom");
    if (!snapshot.ready)
    {
        return invalid(snapshot.status_text);
    }
    return {};
}

// The connection tests ask for a task that was never created. An answer saying so shows that the
// service took the credentials and looked up the id, which is why callers count it as success.
bool is_missing_probe_task_response(std::string_view text)
{
    return contains_any(lower(text), {"not found", "not_found", "not exist", "task_not_exist", "orderid", "10163"}) ||
           contains_any(text, {"任务不存在", "订单不存在", "未找到任务"});
}

namespace
{

Result<std::string> test_xfyun(CloudHost const& host, state::AppSettings const& settings)
{
    auto config = resolve_xfyun_cloud_config(host, settings);
    if (!config)
    {
        return config.error();
    }
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // One timestamp text serves both the signature and the query below; taking the time twice
    // could make the two disagree.
    std::string const ts = std::to_string(now.count());
    auto signa = xfyun_standard_signa(config->app_id, ts, config->api_secret);
    if (!signa)
    {
        return signa.error();
    }
    std::string const url = xfyun_standard_url(host, "getResult",
                                               {{"appId", config->app_id},
                                                {"ts", ts},
                                                {"signa", *signa},
                                                {"orderId", "movuna-preflight-" + uuid::to_string(uuid::new_v4())},
                                                {"resultType", "transfer,predict"}});
    std::vector<std::string> const secrets{config->app_id, config->api_secret};
    // Failures after this point pass through here, so the app id and the secret are removed from
    // service text before it reaches the user.
    auto const fail = [&](std::string text) { return Result<std::string>(network(redact_known_cloud_secrets(text, secrets))); };
    // The configured timeout is at least 30 seconds, so the smaller value is always 20 and a test
    // doesn't wait as long as a real job might.
    auto response = curl_get_text(host, url, {{"Accept", "application/json"}}, std::min<std::uint64_t>(config->timeout_seconds, 20),
                                  CloudTaskContext{}, "讯飞");
    if (!response)
    {
        return fail(response.error().message);
    }
    std::string const status = std::to_string(response->status);
    bool const ok_status = response->status >= 200 && response->status <= 299;
    auto const value = parse_service_json(response->body);
    // In a 2xx answer only the message fields can name a credential problem (a transcript may say 权限).
    bool const refused = response->status == 401 || response->status == 403 ||
                         (ok_status && value ? contains_xfyun_credential_error(xfyun_response_message(*value, ""))
                                             : contains_xfyun_credential_error(response->body));
    // Tested before the general status check, so that 401, 403 or an answer naming a credential
    // problem gives the sign-in message and not the plain connection one.
    if (refused)
    {
        return fail("讯飞 API 鉴权失败：HTTP " + status + " " + brief_volc_message(response->body));
    }
    if (!ok_status)
    {
        return fail("讯飞 API 连接失败：HTTP " + status + " " + brief_volc_message(response->body));
    }
    if (!value)
    {
        return fail("讯飞 API 返回无法解析：" + brief_volc_message(response->body));
    }
    // A failure code is the expected answer for the made-up order id, so it counts against the
    // connection only when its message says something other than that the order is unknown.
    if (!is_xfyun_success_response(*value))
    {
        std::string const message = xfyun_response_message(*value, response->body);
        if (!is_missing_probe_task_response(message))
        {
            return fail("讯飞 API 连接失败：" + brief_volc_message(message));
        }
    }
    return std::string("自备讯飞 API 连接测试通过（仅查询不存在的测试任务）。");
}

Result<std::string> test_volc(CloudHost const& host, state::AppSettings const& settings)
{
    auto config = resolve_volc_cloud_config(host, settings);
    if (!config)
    {
        return config.error();
    }
    auto const attempts = volc_candidate_attempts(host, settings);
    if (attempts.empty())
    {
        return invalid("火山 API 缺少 resource_id / endpoint。");
    }
    // Only the preferred resource and endpoint are tested; the remaining attempts aren't tried, so
    // success says nothing about them.
    VolcAttempt const& attempt = attempts.front();
    std::string const probe = uuid::to_string(uuid::new_v4());
    std::string const query = volc_query_endpoint_from_submit(host, attempt.endpoint);
    bool const v1 = is_volc_v1_endpoint(attempt.endpoint);
    std::vector<std::string> const secrets{config->app_id, config->access_token};
    auto const fail = [&](std::string text) { return Result<std::string>(network(redact_known_cloud_secrets(text, secrets))); };
    std::optional<std::string> refused;
    // A refused sign-in moves on to the next variant with the same probe id. Any other failure
    // ends the test at once, since other headers wouldn't cure a network or service fault.
    for (auto const& variant : volc_auth_variants(*config, attempt))
    {
        json::Value const body = v1 ? volc_v1_query_body(*config, attempt, probe) : json::Value(json::Object{});
        auto response = curl_post_json_for_service(host, query, volc_headers(variant, attempt, probe), body,
                                                   std::min<std::uint64_t>(config->timeout_seconds, 20), CloudTaskContext{}, "火山");
        if (!response)
        {
            return fail(response.error().message);
        }
        std::string const status = std::to_string(response->status);
        bool const ok_status = response->status >= 200 && response->status <= 299;
        if (response->status == 401 || response->status == 403 ||
            (ok_status ? volc_answer_reports_credential_error(response->body) : contains_volc_credential_error(response->body)))
        {
            refused = "火山 API 鉴权失败：HTTP " + status + " " + brief_volc_message(response->body);
            continue;
        }
        if (!ok_status)
        {
            return fail("火山 API 连接失败：HTTP " + status + " " + brief_volc_message(response->body));
        }
        // Passing v1 here lets the pending codes 2000 and 2001 count as no error for v1 endpoints,
        // because they too show that the request was accepted.
        auto const error = volc_service_error_from_text(response->body, v1);
        if (error && !is_missing_probe_task_response(*error))
        {
            return fail("火山 API 连接失败：" + brief_volc_message(*error));
        }
        return std::string("自备火山 API 连接测试通过（未提交转写任务）。");
    }
    // Reached when every variant was refused; the message describes the last refusal.
    return fail(refused.value_or("火山 API 鉴权失败"));
}

} // namespace

// No request is made: the key, endpoint and model are only resolved, and the returned text tells
// the user that real use will be the first proof.
Result<std::string> test_aliyun_funasr_configuration(CloudHost const& host, state::AppSettings const& settings)
{
    auto config = resolve_aliyun_cloud_config(host, settings);
    if (!config)
    {
        return config.error();
    }
    if (auto origin = aliyun_endpoint_origin(host, config->endpoint); !origin)
    {
        return origin.error();
    }
    return "阿里云配置已保存（模型：" + config->model + "，文件上限：" + std::to_string(config->max_file_size_mb) +
           " MB），实际可用性将在转写小文件时验证。";
}

Result<std::string> test_speech_cloud_connection(CloudHost const& host, state::AppSettings const& settings, std::string_view mode)
{
    // The preflight comes first, so a missing credential or a wrong mode is reported without any
    // network traffic. The provider is then taken from the snapshot, where it is already trimmed.
    auto const snapshot = inspect_speech_cloud_preflight(host, settings, mode);
    if (!snapshot.ready)
    {
        return invalid(snapshot.status_text);
    }
    if (snapshot.provider == "xfyun")
    {
        return test_xfyun(host, settings);
    }
    if (snapshot.provider == "volcengine")
    {
        return test_volc(host, settings);
    }
    if (snapshot.provider == "aliyunFunASR" || snapshot.provider == "aliyun")
    {
        return test_aliyun_funasr_configuration(host, settings);
    }
    return invalid("未知云端转写厂商：" + snapshot.provider);
}

} // namespace transcription
