// The sample of the own process: CPU share, resident memory and threads, read from /proc.

#include "runtime/system_monitor.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "state/time_text.hpp"

namespace system_monitor
{

namespace
{

// An empty file gives an empty string and only a file that cannot be opened or read gives nothing.
// The text is streamed to its end because files under /proc report a size of zero.
std::optional<std::string> read_small_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
    {
        return std::nullopt;
    }
    return text.str();
}

// Reads the leading digits and ignores what follows, so "12 kB" gives 12. A leading blank or sign,
// an empty text and a number beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text)
{
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
    {
        return std::nullopt;
    }
    return value;
}

// utime + stime in clock ticks: fields 14 and 15 of stat, counted after the command name, which is
// in parentheses and may itself hold blanks and parentheses.
std::optional<std::uint64_t> cpu_ticks(std::string_view stat)
{
    auto const close = stat.rfind(')');
    if (close == std::string_view::npos)
    {
        return std::nullopt;
    }
    std::istringstream fields{std::string(stat.substr(close + 1))};
    std::string field;
    std::optional<std::uint64_t> utime;
    // Counting starts at 3 because the process id and the command name, fields 1 and 2, were cut
    // off with the parenthesis.
    for (int number = 3; fields >> field; ++number)
    {
        if (number == 14)
        {
            utime = parse_u64(field);
        }
        else if (number == 15)
        {
            auto const stime = parse_u64(field);
            if (!utime || !stime)
            {
                return std::nullopt;
            }
            return *utime + *stime;
        }
    }
    return std::nullopt;
}

// The second field of statm counts resident pages, not bytes: 1500 pages of 4096 bytes give
// 6144000. Zero stands for unknown.
std::uint64_t resident_bytes(std::optional<std::string> const& statm)
{
    if (!statm)
    {
        return 0;
    }
    std::istringstream fields{*statm};
    std::string size;
    std::string resident;
    if (!(fields >> size >> resident))
    {
        return 0;
    }
    auto const pages = parse_u64(resident);
    long const page_size = ::sysconf(_SC_PAGESIZE);
    return pages && page_size > 0 ? *pages * static_cast<std::uint64_t>(page_size) : 0;
}

std::uint32_t thread_count(std::optional<std::string> const& status)
{
    if (!status)
    {
        return 0;
    }
    std::istringstream lines{*status};
    for (std::string line; std::getline(lines, line);)
    {
        if (line.starts_with("Threads:"))
        {
            std::string_view rest(line);
            rest.remove_prefix(8);
            // parse_u64 accepts no leading blanks, so the tab after the label has to go first.
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            {
                rest.remove_prefix(1);
            }
            auto const n = parse_u64(rest);
            // Clamped while still 64 bits wide, before the cast narrows it.
            return n ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, MaxCountedThreads)) : 0;
        }
    }
    return 0;
}

} // namespace

ProcessSampler::ProcessSampler(std::filesystem::path proc_self, MonotonicNow now)
    : proc_self_(std::move(proc_self)), now_(now ? std::move(now) : MonotonicNow([] { return std::chrono::steady_clock::now(); }))
{
}

RuntimeResourceSnapshot ProcessSampler::sample(state::Clock const& clock)
{
    // Uptime counts from the first sample, not from construction. call_once also makes the stored
    // instant visible to every later caller, so it is read below without the mutex.
    std::call_once(started_once_, [this] { started_at_ = now_(); });
    RuntimeResourceSnapshot snapshot;
    if (auto guard = mutex_.lock())
    {
        auto const taken_at = now_();
        auto const stat = read_small_file(proc_self_ / "stat");
        auto const ticks = stat ? cpu_ticks(*stat) : std::nullopt;
        // Without the process's own entry nothing is known about it.
        if (ticks)
        {
            long const per_second = ::sysconf(_SC_CLK_TCK);
            // A share needs an earlier sample, so the first one leaves cpu_percent at its default.
            // A tick count lower than the last is skipped because the unsigned subtraction would
            // wrap.
            if (history_.cpu_ticks && per_second > 0 && *ticks >= *history_.cpu_ticks)
            {
                double const elapsed = std::chrono::duration<double>(taken_at - history_.taken_at).count();
                // With 100 ticks per second, 150 new ticks over 2 seconds are 1.5 busy seconds, or
                // 75 percent. Several busy threads can push the value above 100.
                double const busy = static_cast<double>(*ticks - *history_.cpu_ticks) / static_cast<double>(per_second);
                snapshot.cpu_percent = elapsed > 0 ? busy / elapsed * 100.0 : 0.0;
            }
            // Stored even when no share was computed, so the next call has a baseline. When stat
            // cannot be read the old baseline stays and the next share spans the longer interval.
            history_ = History{ticks, taken_at};
            snapshot.memory_bytes = resident_bytes(read_small_file(proc_self_ / "statm"));
            snapshot.thread_count = thread_count(read_small_file(proc_self_ / "status"));
        }
    }
    // Filled in even when the lock or /proc failed. The clamp keeps a clock that steps back from
    // turning into a huge unsigned number.
    snapshot.uptime_seconds = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now_() - started_at_).count()));
    snapshot.sampled_at = state::now_text(clock);
    return snapshot;
}

void ProcessSampler::mark_broken()
{
    if (auto guard = mutex_.lock())
    {
        guard->mark_broken();
    }
}

RuntimeResourceSnapshot runtime_resource_snapshot()
{
    // One for the process: the CPU share is the change since this sampler's previous sample.
    static ProcessSampler sampler;
    return sampler.sample();
}

} // namespace system_monitor
