// The shell's recognition side: the recognition request commands, the local speech model's commands,
// and the hosts through which the transcription queue, its worker and the model job reach the store,
// the registries, the tools and the windows.

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "commands/download_tasks.hpp"
#include "commands/speech_service.hpp"
#include "commands/srt_subtitles.hpp"
#include "commands/transcript.hpp"
#include "ocr/ocr.hpp"
#include "ocr/worker.hpp"
#include "runtime/toolchain.hpp"
#include "shell/lib.hpp"
#include "state/text.hpp"

namespace lib
{

namespace
{

namespace fs = std::filesystem;

// "lib" beside the running executable.
std::optional<fs::path> executable_library_folder()
{
    std::error_code ec;
    fs::path const self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
    {
        return std::nullopt;
    }
    return self.parent_path() / "lib";
}

std::vector<std::string> id_texts(std::vector<uuid::Uuid> const& ids)
{
    std::vector<std::string> out;
    for (auto const& id : ids)
    {
        out.push_back(uuid::to_string(id));
    }
    return out;
}

Result<std::string> answer_status(Result<sensevoice::SenseVoiceModelStatus> result)
{
    if (!result)
    {
        return std::move(result).error();
    }
    return sensevoice::status_json(result.value());
}

} // namespace

sensevoice::ModelLocations Shell::model_locations()
{
    sensevoice::ModelLocations locations;
    locations.user_data_root = options_.user_data_root ? options_.user_data_root
                                                       : []() -> Result<fs::path>
    { return make_error(ErrorKind::NotFound, "无法确定用户数据目录"); };
    locations.resource_folder = options_.resource_folder;
    locations.manifest = options_.speech_model_manifest;
    return locations;
}

sensevoice::ModelDownloadHost Shell::model_download_host()
{
    sensevoice::ModelDownloadHost host;
    host.locations = model_locations();
    host.origin = options_.speech_model_origin;
    host.emit = [this](std::string_view event, std::string const& payload)
    { platform_.emit(event, payload, std::nullopt); };
    // Tracked, so the exit waits for the job; the job treats the exit like a cancel.
    host.spawn = [this](std::string name, std::function<void()> body)
    { return static_cast<bool>(state::spawn_tracked_monitor(*backend_.registries, std::move(name), std::move(body))); };
    host.exiting = [this] { return backend_.registries->exit_requested(); };
    return host;
}

transcription::RecognitionHost Shell::recognition_host()
{
    transcription::RecognitionHost host;
    host.store = store_.get();
    host.backend = backend_.clone();
    host.update = downloads_->update;
    host.skipped = skipped_transcriptions_;
    host.spawn = [this](std::function<void()> body)
    { return static_cast<bool>(state::spawn_tracked_monitor(*backend_.registries, "transcribe", std::move(body))); };
    host.find_ffmpeg = [this](state::AppSettings const& settings) -> Result<fs::path>
    {
        toolchain::ToolSearch search;
        if (!settings.user_data_root_path.empty())
        {
            search.user_data_bin = fs::path(settings.user_data_root_path) / "bin";
        }
        search.search_directories = tool_directories();
        if (auto found = toolchain::find_tool(search, {"ffmpeg"}))
        {
            return *found;
        }
        auto installed = toolchain::install_ffmpeg(downloads_->install_sources);
        if (!installed)
        {
            return make_error(ErrorKind::Tool, "自动安装受控 FFmpeg 失败：" + installed.error().message);
        }
        return installed.value();
    };
    host.resolve_model_files = [locations = model_locations()] { return sensevoice::resolve_sensevoice_model_files(locations); };
    auto const folder = options_.speech_library_folder ? options_.speech_library_folder : executable_library_folder();
    host.load_engine = [folder]() -> Result<std::shared_ptr<sherpa_onnx::Library const>>
    {
        if (!folder)
        {
            return make_error(ErrorKind::Tool, "SenseVoiceSmall 模型初始化失败");
        }
        return sherpa_onnx::Library::load(*folder);
    };
    host.run_cloud = [host, cloud = cloud_host()](uuid::Uuid const& task_id, uuid::Uuid const& video_id,
                                                  std::string const& video_path, std::string const& library_root,
                                                  std::string const& provider)
    {
        return transcription::run_cloud_transcription(host, cloud, {task_id, video_id, video_path, library_root}, provider);
    };
    return host;
}

transcription::CloudHost Shell::cloud_host()
{
    transcription::CloudHost host;
    host.credentials = credentials_.get();
    host.origins = options_.cloud_origins;
    return host;
}

ocr::OcrHost Shell::ocr_host()
{
    ocr::OcrHost host;
    host.store = store_.get();
    host.backend = backend_.clone();
    host.update = downloads_->update;
    host.slots = ocr_slots_;
    host.skipped = skipped_ocr_;
    host.spawn = [this](std::function<void()> body)
    { return state::spawn_tracked_monitor(*backend_.registries, "ocr", std::move(body)); };
    host.find_ffmpeg = [this](state::AppSettings const& settings) { return find_ffmpeg(settings); };
    host.find_ffprobe = [this](state::AppSettings const& settings) { return import_tools(settings).ffprobe; };
    host.find_tesseract = [this](state::AppSettings const& settings) -> std::optional<fs::path>
    {
        auto const tools = toolchain_host();
        toolchain::ToolSearch search;
        if (!settings.user_data_root_path.empty())
        {
            search.user_data_bin = fs::path(settings.user_data_root_path) / "bin";
        }
        search.tools_folders = tools.diagnostics.tools_folders;
        search.search_directories = tools.diagnostics.search_directories;
        return toolchain::find_tesseract(search, settings.tesseract_cli_path);
    };
    return host;
}

Result<void> Shell::drain_ocr_queue()
{
    return ocr::drain_ocr_queue(ocr_host());
}

transcription::WatchHost Shell::watch_host()
{
    transcription::WatchHost host;
    host.backend = backend_.clone();
    host.store = store_.get();
    host.drain_transcription_queue = [this] { return transcription::drain_transcription_queue(recognition_host()); };
    host.drain_ocr_queue = [this] { return drain_ocr_queue(); };
    host.import_tools = [this](state::AppSettings const& settings) { return import_tools(settings); };
    return host;
}

void Shell::add_transcription_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    namespace ct = commands::transcript;
    namespace ss = commands::speech_service;
    auto host = [this]
    {
        ct::CommandHost out;
        out.store = store_.get();
        out.backend = backend_.clone();
        out.drain_downloads = [this] { return downloader::download_queue::drain_download_queue(downloads_->queue); };
        out.drain_transcription = [this] { return transcription::drain_transcription_queue(recognition_host()); };
        out.cloud_preflight = [this](state::AppSettings const& settings)
        { return ss::preflight_cloud_speech(cloud_host(), settings); };
        out.drain_ocr = [this] { return drain_ocr_queue(); };
        return out;
    };
    auto speech = [this]
    { return ss::Host{store_.get(), backend_.clone(), cloud_host()}; };
    auto const credential_status = [](Result<credential_store::CloudCredentialStatusSnapshot> result) -> Result<std::string>
    {
        if (!result)
        {
            return std::move(result).error();
        }
        return json::to_text(*result);
    };
    auto const sentence = [](Result<std::string> result) -> Result<std::string>
    {
        if (!result)
        {
            return std::move(result).error();
        }
        return nlohmann::json(*result).dump();
    };
    handlers.emplace("set_cloud_credential",
                     [speech, credential_status](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return credential_status(ss::set_cloud_credential(speech(), args.text("key"), args.text("value"))); });
    handlers.emplace("get_cloud_credential_status",
                     [speech, credential_status](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return credential_status(ss::get_cloud_credential_status(speech())); });
    handlers.emplace("test_aliyun_funasr_config",
                     [speech, sentence](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return sentence(ss::test_aliyun_funasr_config(speech(), args.optional_text("model"))); });
    handlers.emplace("inspect_speech_cloud_preflight_command",
                     [speech](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto snapshot = ss::inspect_speech_cloud_preflight_command(speech(), args.text("mode"));
                         if (!snapshot)
                         {
                             return std::move(snapshot).error();
                         }
                         return json::to_text(*snapshot);
                     });
    handlers.emplace("test_speech_cloud_connection_command",
                     [speech, sentence](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return sentence(ss::test_speech_cloud_connection_command(speech(), args.text("mode"))); });
    handlers.emplace("transcribe_video", [this, host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_state(*store_, ct::transcribe_video(host(), uuid::to_string(args.id("id")))); });
    handlers.emplace("add_batch_transcription_tasks",
                     [this, host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_state(*store_, ct::add_batch_transcription_tasks(host(), id_texts(args.id_list("ids")))); });
    handlers.emplace("recognize_ocr_text", [this, host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_state(*store_, ct::recognize_ocr_text(host(), uuid::to_string(args.id("id")))); });
    handlers.emplace("add_batch_ocr_tasks", [this, host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_state(*store_, ct::add_batch_ocr_tasks(host(), id_texts(args.id_list("ids")), args.flag("forceOverwrite"))); });
    auto const subtitle = [](Result<ct::SrtSubtitleSnapshot> result) -> Result<std::string>
    {
        if (!result)
        {
            return std::move(result).error();
        }
        return json::to_text(*result);
    };
    handlers.emplace("load_srt_subtitle",
                     [host, subtitle](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return subtitle(ct::load_srt_subtitle(host(), uuid::to_string(args.id("videoId")))); });
    handlers.emplace("save_srt_subtitle",
                     [host, subtitle](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return subtitle(ct::save_srt_subtitle(host(), uuid::to_string(args.id("videoId")), args.text("srtText"))); });
    handlers.emplace("start_sensevoice_model_download",
                     [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer_status(ct::start_sensevoice_model_download(model_download_host(), model_runtime_)); });
    handlers.emplace("update_sensevoice_model",
                     [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer_status(ct::update_sensevoice_model(model_download_host(), model_runtime_)); });
    handlers.emplace("get_sensevoice_model_status",
                     [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer_status(sensevoice::sensevoice_model_status(model_locations(), model_runtime_)); });
    handlers.emplace("cancel_sensevoice_model_download",
                     [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     {
                         sensevoice::cancel_sensevoice_model_download_job(model_runtime_);
                         return answer_status(sensevoice::sensevoice_model_status(model_locations(), model_runtime_));
                     });
}

} // namespace lib
