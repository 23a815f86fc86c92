/*
 * Each function turns a path macro, which must be set at compile time, into a fresh string.
 */
#include "support/build_paths.hpp"

namespace test_support
{

std::string fixtures_dir()
{
    return MOVUNA_TEST_FIXTURES;
}

std::string tools_dir()
{
    return MOVUNA_TOOLS_DIR;
}

std::string speech_library_dir()
{
    return MOVUNA_SPEECH_LIBRARY_DIR;
}

std::string silero_vad_model()
{
    return MOVUNA_SILERO_VAD_MODEL;
}

} // namespace test_support
