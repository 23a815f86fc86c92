// Leaks the sanitizer should not pin on us: ONNX Runtime (loaded at run time for local speech
// recognition) keeps its processor description for the life of the process and never frees it.

extern "C" char const* __lsan_default_suppressions();

extern "C" char const* __lsan_default_suppressions()
{
    return "leak:libonnxruntime.so\n";
}
