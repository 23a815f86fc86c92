#pragma once

// The addresses of the outside services that the settings name by default: the update server, the
// WeChat Channels resolver service, the Volcengine recording-file recognition service, the DeepSeek API and the
// release-asset server of the local speech model. This is the
// one place that names these hosts; tests reach loopback servers through constructor parameters,
// never through these values.
//
// Threading: constants only. Errors: none.

#include <cstdint>
#include <string_view>

namespace service_endpoints
{

// The update server: HTTPS, no path. Also the default of the `controlServerURL` setting.
inline constexpr std::string_view DefaultControlServerUrl = "https://updates.movuna.app";

// Base address of the remote WeChat Channels resolver used when local resolution fails. Blank by
// default: no service is run for this program, so a failed share link goes nowhere until the user
// names one.
inline constexpr std::string_view DefaultWeChatSphParserEndpoint = "";

// The two submit addresses of Volcengine's recording-file recognition, in the order they are tried.
inline constexpr std::string_view VolcengineSubmitBigModel =
    "https://openspeech.bytedance.com/api/v3/auc/bigmodel/submit";
inline constexpr std::string_view VolcengineSubmitClassic =
    "https://openspeech.bytedance.com/api/v1/auc/submit";

// The iFlytek recorded-audio transcription origin and the Aliyun DashScope API origin.
inline constexpr std::string_view XfyunOrigin = "https://raasr.xfyun.cn";
inline constexpr std::string_view DashScopeOrigin = "https://dashscope.aliyuncs.com";

// The DeepSeek API origin, no path: the default service address of the AI assistant.
inline constexpr std::string_view DeepSeekBaseUrl = "https://api.deepseek.com";


// The release-asset server of the local speech model and the files taken from it. The sizes and
// SHA-256 digests are those of the files the paths name; the installed folder is checked against the
// same three member rows.
struct ModelFileRow
{
    std::string_view name;   // file name in the model folder
    std::uint64_t size;      // exact byte size
    std::string_view sha256; // 64 lower-case hexadecimal characters
};

struct SpeechModelManifest
{
    std::string_view archive_path;   // on the server
    std::uint64_t archive_size;
    std::string_view archive_sha256;
    std::string_view archive_folder; // the members' folder inside the archive
    std::string_view vad_path;       // on the server
    ModelFileRow model;              // model.int8.onnx
    ModelFileRow tokens;             // tokens.txt
    ModelFileRow vad;                // silero_vad.onnx
};

inline constexpr std::string_view SpeechModelOrigin = "https://github.com";

inline constexpr SpeechModelManifest SenseVoiceSmallManifest{
    "/k2-fsa/sherpa-onnx/releases/download/asr-models/"
    "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17.tar.bz2",
    163'002'883,
    "7d1efa2138a65b0b488df37f8b89e3d91a60676e416f515b952358d83dfd347e",
    "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17",
    "/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx",
    {"model.int8.onnx", 239'233'841, "c71f0ce00bec95b07744e116345e33d8cbbe08cef896382cf907bf4b51a2cd51"},
    {"tokens.txt", 315'894, "f449eb28dc567533d7fa59be34e2abca8784f771850c78a47fb731a31429a1dc"},
    {"silero_vad.onnx", 643'854, "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6"},
};

} // namespace service_endpoints
