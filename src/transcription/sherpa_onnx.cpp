/*
 * Opens the speech library at run time and fills a table of function pointers from it by symbol
 * name. Library::load runs dlopen, then resolve for one symbol after another, and returns an error
 * rather than a partly filled table. Whichever step fails, the caller gets the same short text,
 * while the detail that tells a missing file from a missing symbol goes to standard error.
 */
#include "transcription/sherpa_onnx.hpp"

#include <cstdio>
#include <string>

#include <dlfcn.h>

namespace sherpa_onnx
{

namespace
{

constexpr char const* InitFailedText = "SenseVoiceSmall 模型初始化失败";

// F is deduced from the Api member passed in, so the cast follows that member's declared
// signature. Nothing compares it with the real function: a wrong declaration in Api still resolves
// here.
template <typename F>
bool resolve(void* handle, char const* name, F& out)
{
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr)
    {
        std::fprintf(stderr, "movuna: %s lacks %s\n", CApiLibraryName, name);
        return false;
    }
    out = reinterpret_cast<F>(symbol);
    return true;
}

} // namespace

Result<std::shared_ptr<Library const>> Library::load(std::filesystem::path const& folder)
{
    std::filesystem::path const file = folder / CApiLibraryName;
    // Never closed: the dynamic loader counts the opens, so a second load is only a lookup.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // With RTLD_NOW an undefined function in the library or its dependencies shows up here as a
    // null handle, not later in the middle of a call.
    if (handle == nullptr)
    {
        char const* reason = ::dlerror();
        std::fprintf(stderr, "movuna: %s\n", reason != nullptr ? reason : file.c_str());
        return make_error(ErrorKind::Tool, InitFailedText);
    }
    auto library = std::make_shared<Library>();
    Api& a = library->api_;
    // The chain stops at the first missing symbol, so one line is logged per failed load. A new
    // Api member needs its own entry here, or it stays null.
    bool const ok = resolve(handle, "SherpaOnnxReadWave", a.read_wave) &&
                    resolve(handle, "SherpaOnnxFreeWave", a.free_wave) &&
                    resolve(handle, "SherpaOnnxCreateOfflineRecognizer", a.create_offline_recognizer) &&
                    resolve(handle, "SherpaOnnxDestroyOfflineRecognizer", a.destroy_offline_recognizer) &&
                    resolve(handle, "SherpaOnnxCreateOfflineStream", a.create_offline_stream) &&
                    resolve(handle, "SherpaOnnxDestroyOfflineStream", a.destroy_offline_stream) &&
                    resolve(handle, "SherpaOnnxAcceptWaveformOffline", a.accept_waveform_offline) &&
                    resolve(handle, "SherpaOnnxDecodeOfflineStream", a.decode_offline_stream) &&
                    resolve(handle, "SherpaOnnxGetOfflineStreamResultAsJson", a.get_offline_stream_result_as_json) &&
                    resolve(handle, "SherpaOnnxDestroyOfflineStreamResultJson", a.destroy_offline_stream_result_json) &&
                    resolve(handle, "SherpaOnnxCreateVoiceActivityDetector", a.create_voice_activity_detector) &&
                    resolve(handle, "SherpaOnnxDestroyVoiceActivityDetector", a.destroy_voice_activity_detector) &&
                    resolve(handle, "SherpaOnnxVoiceActivityDetectorAcceptWaveform", a.vad_accept_waveform) &&
                    resolve(handle, "SherpaOnnxVoiceActivityDetectorEmpty", a.vad_empty) &&
                    resolve(handle, "SherpaOnnxVoiceActivityDetectorPop", a.vad_pop) &&
                    resolve(handle, "SherpaOnnxVoiceActivityDetectorFront", a.vad_front) &&
                    resolve(handle, "SherpaOnnxDestroySpeechSegment", a.destroy_speech_segment) &&
                    resolve(handle, "SherpaOnnxVoiceActivityDetectorFlush", a.vad_flush);
    if (!ok)
    {
        return make_error(ErrorKind::Tool, InitFailedText);
    }
    return std::shared_ptr<Library const>(std::move(library));
}

} // namespace sherpa_onnx
