#include "base/thread_name.hpp"

#include <pthread.h>

namespace thread_name
{

std::string truncate_for_system(std::string_view name)
{
    constexpr std::size_t MaxBytes = 15;
    if (name.size() <= MaxBytes)
    {
        return std::string(name);
    }
    std::size_t end = MaxBytes;
    // Step back over continuation bytes so a multi-byte character is dropped whole.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0U) == 0x80U)
    {
        --end;
    }
    return std::string(name.substr(0, end));
}

void set_current(std::string_view name)
{
    std::string const cut = truncate_for_system(name);
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

} // namespace thread_name
