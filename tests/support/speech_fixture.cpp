/*
 * Makes speech input for tests by chaining outside programs, each step reading the file the one
 * before it wrote and failing the whole when a tool exits with anything but 0. The model class has
 * a script write a small model, adds the voice detection file, then measures and hashes what is on
 * disk, so its manifest follows the files and not fixed numbers.
 */
#include "support/speech_fixture.hpp"

#include <system_error>

#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "transcription/sensevoice.hpp"

namespace test_support
{

namespace
{

namespace fs = std::filesystem;

std::string number(double value)
{
    return std::to_string(value);
}

} // namespace

bool make_speech_clip(fs::path const& path, std::vector<std::string> const& utterances, double gap_seconds)
{
    fs::path const work = path.parent_path() / (path.stem().string() + "-speech");
    fs::create_directories(work);
    std::vector<std::string> sox = {"sox"};
    for (std::size_t i = 0; i < utterances.size(); ++i)
    {
        fs::path const raw = work / ("u" + std::to_string(i) + ".wav");
        fs::path const padded = work / ("p" + std::to_string(i) + ".wav");
        // Silence goes before each utterance and after the last one only, so gaps do not double:
        // two utterances with a gap of 1 give 1 s, speech, 1 s, speech, 1 s. The parts share one
        // rate, channel count and sample size, which lets sox join them end to end.
        if (run_program({"espeak-ng", "-v", "cmn", "-w", raw.string(), utterances[i]}).exit_code != 0 ||
            run_program({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", padded.string(), "pad",
                         number(gap_seconds), i + 1 == utterances.size() ? number(gap_seconds) : "0"})
                    .exit_code != 0)
        {
            return false;
        }
        sox.push_back(padded.string());
    }
    fs::path const joined = work / "speech.wav";
    if (utterances.size() == 1)
    {
        fs::copy_file(work / "p0.wav", joined, fs::copy_options::overwrite_existing);
    }
    else
    {
        sox.push_back(joined.string());
        if (run_program(sox).exit_code != 0)
        {
            return false;
        }
    }
    // The black picture has no end of its own; -shortest stops it where the speech ends.
    bool const made = run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:size=160x120:rate=10",
                                   "-i", joined.string(), "-shortest", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                   "-c:a", "aac", path.string()})
                          .exit_code == 0;
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return made;
}

bool make_silent_clip(fs::path const& path, double seconds)
{
    return run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=black:size=160x120:rate=10:duration=" + number(seconds), "-f", "lavfi", "-i",
                        "anullsrc=r=16000:cl=mono", "-t", number(seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264",
                        "-c:a", "aac", path.string()})
               .exit_code == 0;
}

std::string sha256_of(fs::path const& file)
{
    auto digest = sensevoice::sha256_file(file);
    return digest ? digest.value() : std::string();
}

TinySpeechModel::TinySpeechModel(fs::path folder) : folder_(std::move(folder))
{
    fs::create_directories(folder_);
    ok_ = run_program({"/usr/bin/python3", test_support::fixtures_dir() + "/make_tiny_sensevoice.py",
                       folder_.string()})
              .exit_code == 0;
    std::error_code ec;
    fs::copy_file(test_support::silero_vad_model(), folder_ / "silero_vad.onnx", fs::copy_options::overwrite_existing,
                  ec);
    ok_ = ok_ && !ec;
    // Order matters: the manifest's views below point into these strings, so the list must be
    // filled first and not grow or be reassigned afterwards. The fourth place is kept for the
    // archive.
    digests_ = {sha256_of(folder_ / "model.int8.onnx"), sha256_of(folder_ / "tokens.txt"),
                sha256_of(folder_ / "silero_vad.onnx"), std::string()};
    auto const size = [&](char const* name)
    {
        std::error_code size_ec;
        auto const bytes = fs::file_size(folder_ / name, size_ec);
        // A file that cannot be measured counts as 0 bytes instead of throwing.
        return size_ec ? std::uint64_t{0} : static_cast<std::uint64_t>(bytes);
    };
    // Fields not set below keep the values of this constant.
    manifest_ = service_endpoints::SenseVoiceSmallManifest;
    manifest_.model = {"model.int8.onnx", size("model.int8.onnx"), digests_[0]};
    manifest_.tokens = {"tokens.txt", size("tokens.txt"), digests_[1]};
    manifest_.vad = {"silero_vad.onnx", size("silero_vad.onnx"), digests_[2]};
}

void TinySpeechModel::set_archive(fs::path const& archive)
{
    // Only the fourth string is replaced, so the views of the other three stay valid.
    digests_[3] = sha256_of(archive);
    std::error_code ec;
    manifest_.archive_size = static_cast<std::uint64_t>(fs::file_size(archive, ec));
    manifest_.archive_sha256 = digests_[3];
}

} // namespace test_support
