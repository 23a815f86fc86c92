#pragma once

// Speech fixtures made at test time: spoken clips (espeak-ng, sox, ffmpeg) and a tiny model shaped
// like SenseVoiceSmall (written by the system's python3-onnx) with the Silero VAD file, and the
// manifest rows that describe exactly those files, so model verification accepts them.

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/service_endpoints.hpp"

namespace test_support
{

// An H.264/AAC mp4 whose audio speaks each utterance (Mandarin) with `gap_seconds` of silence around
// and between them; true when the tools made it.
[[nodiscard]] bool make_speech_clip(std::filesystem::path const& path,
                                    std::vector<std::string> const& utterances,
                                    double gap_seconds = 1.0);
// A silent mp4 of `seconds`.
[[nodiscard]] bool make_silent_clip(std::filesystem::path const& path, double seconds);

// The three model files in `folder` and the manifest that names them. The strings behind the
// manifest's views live in this object: keep it alive while the manifest is used.
class TinySpeechModel
{
  public:
    // Writes model.int8.onnx, tokens.txt and silero_vad.onnx into `folder`.
    explicit TinySpeechModel(std::filesystem::path folder);
    TinySpeechModel(TinySpeechModel const&) = delete;
    TinySpeechModel& operator=(TinySpeechModel const&) = delete;

    [[nodiscard]] bool ok() const noexcept { return ok_; }
    [[nodiscard]] std::filesystem::path const& folder() const noexcept { return folder_; }
    // Archive rows are left for the test that builds an archive (set_archive).
    [[nodiscard]] service_endpoints::SpeechModelManifest const& manifest() const noexcept { return manifest_; }
    void set_archive(std::filesystem::path const& archive);

  private:
    std::filesystem::path folder_;
    bool ok_ = false;
    std::vector<std::string> digests_; // model, tokens, vad, archive
    service_endpoints::SpeechModelManifest manifest_{};
};

// Lower-case SHA-256 of a file ("" when unreadable).
[[nodiscard]] std::string sha256_of(std::filesystem::path const& file);

} // namespace test_support
