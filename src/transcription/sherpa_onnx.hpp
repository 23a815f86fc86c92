#pragma once

// The part of the sherpa-onnx 1.13.4 C interface that local speech recognition calls: the structs it
// passes, laid out as the library's x86-64 build expects them, and the 18 functions, resolved at run
// time from libsherpa-onnx-c-api.so in the application's library folder (ONNX Runtime is found beside
// it through the library's own $ORIGIN run path). The library ships without a header; the field order
// here follows the library's own JavaScript bindings of the same release.
//
// Threading: `Library::load` may be called from any thread; the loaded function table is immutable
// and the functions themselves are safe for one recogniser or detector per thread.
// Errors: load fails with "SenseVoiceSmall 模型初始化失败" when the library or a function is missing;
// the reason goes to standard error.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/result.hpp"

namespace sherpa_onnx
{

extern "C" {

struct SherpaOnnxFeatureConfig
{
    std::int32_t sample_rate;
    std::int32_t feature_dim;
};

struct SherpaOnnxOfflineTransducerModelConfig
{
    char const* encoder;
    char const* decoder;
    char const* joiner;
};

struct SherpaOnnxOfflineOneModelConfig
{
    char const* model;
};

struct SherpaOnnxOfflineWhisperModelConfig
{
    char const* encoder;
    char const* decoder;
    char const* language;
    char const* task;
    std::int32_t tail_paddings;
    std::int32_t enable_token_timestamps;
    std::int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineSenseVoiceModelConfig
{
    char const* model;
    char const* language;
    std::int32_t use_itn;
};

struct SherpaOnnxOfflineMoonshineModelConfig
{
    char const* preprocessor;
    char const* encoder;
    char const* uncached_decoder;
    char const* cached_decoder;
    char const* merged_decoder;
};

struct SherpaOnnxOfflineFireRedAsrModelConfig
{
    char const* encoder;
    char const* decoder;
};

struct SherpaOnnxOfflineCanaryModelConfig
{
    char const* encoder;
    char const* decoder;
    char const* src_lang;
    char const* tgt_lang;
    std::int32_t use_pnc;
};

struct SherpaOnnxOfflineFunAsrNanoModelConfig
{
    char const* encoder_adaptor;
    char const* llm;
    char const* embedding;
    char const* tokenizer;
    char const* system_prompt;
    char const* user_prompt;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    char const* language;
    std::int32_t itn;
    char const* hotwords;
};

struct SherpaOnnxOfflineQwen3AsrModelConfig
{
    char const* conv_frontend;
    char const* encoder;
    char const* decoder;
    char const* tokenizer;
    std::int32_t max_total_len;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    char const* hotwords;
};

struct SherpaOnnxOfflineCohereTranscribeModelConfig
{
    char const* encoder;
    char const* decoder;
    char const* language;
    std::int32_t use_punct;
    std::int32_t use_itn;
};

struct SherpaOnnxOfflineModelConfig
{
    SherpaOnnxOfflineTransducerModelConfig transducer;
    SherpaOnnxOfflineOneModelConfig paraformer;
    SherpaOnnxOfflineOneModelConfig nemo_ctc;
    SherpaOnnxOfflineWhisperModelConfig whisper;
    SherpaOnnxOfflineOneModelConfig tdnn;
    char const* tokens;
    std::int32_t num_threads;
    std::int32_t debug;
    char const* provider;
    char const* model_type;
    char const* modeling_unit;
    char const* bpe_vocab;
    char const* telespeech_ctc;
    SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
    SherpaOnnxOfflineMoonshineModelConfig moonshine;
    SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
    SherpaOnnxOfflineOneModelConfig dolphin;
    SherpaOnnxOfflineOneModelConfig zipformer_ctc;
    SherpaOnnxOfflineCanaryModelConfig canary;
    SherpaOnnxOfflineOneModelConfig wenet_ctc;
    SherpaOnnxOfflineOneModelConfig omnilingual;
    SherpaOnnxOfflineOneModelConfig medasr;
    SherpaOnnxOfflineFunAsrNanoModelConfig funasr_nano;
    SherpaOnnxOfflineOneModelConfig fire_red_asr_ctc;
    SherpaOnnxOfflineQwen3AsrModelConfig qwen3_asr;
    SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct SherpaOnnxOfflineLMConfig
{
    char const* model;
    float scale;
};

struct SherpaOnnxHomophoneReplacerConfig
{
    char const* dict_dir;
    char const* lexicon;
    char const* rule_fsts;
};

struct SherpaOnnxOfflineRecognizerConfig
{
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOfflineModelConfig model_config;
    SherpaOnnxOfflineLMConfig lm_config;
    char const* decoding_method;
    std::int32_t max_active_paths;
    char const* hotwords_file;
    float hotwords_score;
    char const* rule_fsts;
    char const* rule_fars;
    float blank_penalty;
    SherpaOnnxHomophoneReplacerConfig hr;
};

struct SherpaOnnxVadModelOneConfig
{
    char const* model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    std::int32_t window_size;
    float max_speech_duration;
};

struct SherpaOnnxVadModelConfig
{
    SherpaOnnxVadModelOneConfig silero_vad;
    std::int32_t sample_rate;
    std::int32_t num_threads;
    char const* provider;
    std::int32_t debug;
    SherpaOnnxVadModelOneConfig ten_vad;
};

struct SherpaOnnxWave
{
    float const* samples;
    std::int32_t sample_rate;
    std::int32_t num_samples;
};

struct SherpaOnnxSpeechSegment
{
    std::int32_t start;
    float* samples;
    std::int32_t n;
};

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;
struct SherpaOnnxVoiceActivityDetector;

} // extern "C"

// The library reads these structs by offset: a field added or moved here would hand it garbage.
static_assert(sizeof(void*) == 8, "the layouts below are those of the 64-bit build");
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
static_assert(sizeof(SherpaOnnxWave) == 16);
static_assert(sizeof(SherpaOnnxSpeechSegment) == 24);

inline constexpr char const* CApiLibraryName = "libsherpa-onnx-c-api.so";

// The functions of one loaded library. Every pointer is set once `Library::load` succeeded.
struct Api
{
    SherpaOnnxWave const* (*read_wave)(char const* filename);
    void (*free_wave)(SherpaOnnxWave const* wave);
    SherpaOnnxOfflineRecognizer const* (*create_offline_recognizer)(SherpaOnnxOfflineRecognizerConfig const* config);
    void (*destroy_offline_recognizer)(SherpaOnnxOfflineRecognizer const* recognizer);
    SherpaOnnxOfflineStream const* (*create_offline_stream)(SherpaOnnxOfflineRecognizer const* recognizer);
    void (*destroy_offline_stream)(SherpaOnnxOfflineStream const* stream);
    void (*accept_waveform_offline)(SherpaOnnxOfflineStream const* stream,
                                    std::int32_t sample_rate,
                                    float const* samples,
                                    std::int32_t n);
    void (*decode_offline_stream)(SherpaOnnxOfflineRecognizer const* recognizer, SherpaOnnxOfflineStream const* stream);
    char const* (*get_offline_stream_result_as_json)(SherpaOnnxOfflineStream const* stream);
    void (*destroy_offline_stream_result_json)(char const* json);
    SherpaOnnxVoiceActivityDetector const* (*create_voice_activity_detector)(SherpaOnnxVadModelConfig const* config,
                                                                             float buffer_size_in_seconds);
    void (*destroy_voice_activity_detector)(SherpaOnnxVoiceActivityDetector const* vad);
    void (*vad_accept_waveform)(SherpaOnnxVoiceActivityDetector const* vad, float const* samples, std::int32_t n);
    std::int32_t (*vad_empty)(SherpaOnnxVoiceActivityDetector const* vad);
    void (*vad_pop)(SherpaOnnxVoiceActivityDetector const* vad);
    SherpaOnnxSpeechSegment const* (*vad_front)(SherpaOnnxVoiceActivityDetector const* vad);
    void (*destroy_speech_segment)(SherpaOnnxSpeechSegment const* segment);
    void (*vad_flush)(SherpaOnnxVoiceActivityDetector const* vad);
};

class Library
{
  public:
    // Opens `folder`/libsherpa-onnx-c-api.so and resolves every function. The library stays loaded
    // for the life of the process (unloading ONNX Runtime while its threads wind down is unsafe).
    [[nodiscard]] static Result<std::shared_ptr<Library const>> load(std::filesystem::path const& folder);

    [[nodiscard]] Api const& api() const noexcept { return api_; }

  private:
    Api api_{};
};

} // namespace sherpa_onnx
