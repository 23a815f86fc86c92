/*
 * Collects texts from several threads in an unnamed temporary file, then maps it read-only so that
 * they read back as plain memory. Writers claim their place through one atomic end offset;
 * SpilledRun batches one thread's texts in front of that and derives their offsets from the
 * batch's start. Sealing enters the mapping in a process-wide registry, which the destructor
 * leaves again and which spilled_source searches to turn an address back into a descriptor and
 * offset.
 */
#include "base/spilled_texts.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

struct Mapped
{
    char const* begin;
    char const* end;
    int fd;
};

// The sealed files' mappings. A handful at most are alive at once.
struct Registry
{
    std::mutex mutex;
    std::vector<Mapped> mapped;
    std::atomic<std::size_t> count{0};
};

Registry& registry()
{
    static Registry kept;
    return kept;
}

} // namespace

std::shared_ptr<SpilledTexts> SpilledTexts::create(std::filesystem::path const& folder)
{
    int const fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        return nullptr;
    }
    return std::make_shared<SpilledTexts>(fd);
}

SpilledTexts::~SpilledTexts()
{
    if (data_ != nullptr)
    {
        auto& kept = registry();
        {
            // The entry goes before the mapping and the descriptor do, so that no later lookup can
            // hand out a closed fd or match addresses the kernel has given to something else.
            std::lock_guard const lock(kept.mutex);
            std::erase_if(kept.mapped, [this](Mapped const& m) { return m.begin == data_; });
            kept.count.store(kept.mapped.size());
        }
        ::munmap(const_cast<char*>(data_), mapped_);
    }
    ::close(fd_);
}

std::optional<std::uint64_t> SpilledTexts::put(std::string_view bytes)
{
    // One atomic step claims the whole range, which keeps concurrent puts apart: with the end at
    // 100, puts of 30 and then 20 bytes begin at 100 and 130. A failed write leaves its range
    // claimed, so failed_ condemns the file as a whole.
    std::uint64_t const at = end_.fetch_add(bytes.size());
    std::size_t done = 0;
    while (done < bytes.size())
    {
        ssize_t const n =
            ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            failed_ = true;
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    return at;
}

bool SpilledTexts::seal()
{
    if (failed_ || data_ != nullptr)
    {
        return !failed_;
    }
    std::size_t const size = end_.load();
    // mmap refuses a length of zero, so an empty file counts as sealed without a mapping or a
    // registry entry.
    if (size == 0)
    {
        return true;
    }
    void* const at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED)
    {
        failed_ = true;
        return false;
    }
    data_ = static_cast<char const*>(at);
    mapped_ = size;
    auto& kept = registry();
    std::lock_guard const lock(kept.mutex);
    kept.mapped.push_back(Mapped{data_, data_ + size, fd_});
    kept.count.store(kept.mapped.size());
    return true;
}

std::optional<SpilledSource> spilled_source(std::string_view bytes) noexcept
{
    auto& kept = registry();
    if (kept.count.load(std::memory_order_relaxed) == 0 || bytes.empty())
    {
        return std::nullopt;
    }
    // Compared as addresses: bytes from anywhere else are simply not found.
    auto const begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    auto const end = begin + bytes.size();
    std::lock_guard const lock(kept.mutex);
    for (auto const& m : kept.mapped)
    {
        auto const from = reinterpret_cast<std::uintptr_t>(m.begin);
        if (begin >= from && end <= reinterpret_cast<std::uintptr_t>(m.end))
        {
            return SpilledSource{m.fd, begin - from};
        }
    }
    return std::nullopt;
}

SpilledRun::SpilledRun(SpilledTexts& file, std::span<SpilledSpot> spots) : file_(file), spots_(spots)
{
    stretch_.reserve(Stretch + Stretch / 4);
}

void SpilledRun::add(std::size_t k, std::string_view text)
{
    if (stretch_.empty())
    {
        from_ = k;
    }
    spots_[k].size = text.size();
    stretch_ += text;
    to_ = k + 1;
    if (stretch_.size() >= Stretch)
    {
        put();
    }
}

void SpilledRun::skip(std::size_t k)
{
    // put() hands out offsets to the unbroken index range from from_ up to to_, so a gap has to
    // end the stretch.
    put();
    spots_[k] = {};
}

void SpilledRun::put()
{
    if (stretch_.empty())
    {
        return;
    }
    if (auto const at = file_.put(stretch_))
    {
        std::uint64_t next = *at;
        for (std::size_t k = from_; k < to_; ++k)
        {
            spots_[k].at = next;
            next += spots_[k].size;
        }
    }
    stretch_.clear();
}
