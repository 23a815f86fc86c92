#pragma once

// Texts made ahead of the write that needs them, kept in a file of their own instead of the heap: a
// large library's state-file texts of its records are hundreds of MiB, made while both record sets are
// held for a layout switch. The file has no name (it goes with its last descriptor, also after a crash)
// and lies in a folder of the file the texts are for, so that the kernel can copy between the two.
// Once every text is in, it is read through a read-only mapping: a reader sees plain bytes, which the
// kernel brings in only when touched, and a write of them into a file (spilled_source) copies them
// inside the kernel, so the texts reach their file without coming into the process at all.
//
// Threading: `put` is safe from several threads at once; `seal` once, after the last `put`; the views
// and spilled_source from any thread after it. The registry of sealed files has a lock of its own.
// Errors: a folder that takes no such file, a failed write or map: the caller keeps its texts in memory.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class SpilledTexts
{
  public:
    // An empty file in `folder`; none when the folder cannot take one.
    [[nodiscard]] static std::shared_ptr<SpilledTexts> create(std::filesystem::path const& folder);
    explicit SpilledTexts(int fd) noexcept : fd_(fd) {}
    ~SpilledTexts();
    SpilledTexts(SpilledTexts const&) = delete;
    SpilledTexts& operator=(SpilledTexts const&) = delete;

    // Writes `bytes` at the end of what was put so far; where they begin, none when the write failed.
    [[nodiscard]] std::optional<std::uint64_t> put(std::string_view bytes);
    // After the last put: maps what was put. False when any put or the mapping failed.
    [[nodiscard]] bool seal();
    // `size` bytes from `at` (after seal).
    [[nodiscard]] std::string_view view(std::uint64_t at, std::size_t size) const noexcept
    {
        return {data_ + at, size};
    }

  private:
    int fd_;
    std::atomic<std::uint64_t> end_{0};
    std::atomic<bool> failed_{false};
    char const* data_ = nullptr;
    std::size_t mapped_ = 0;
};

// Where bytes of a sealed file's mapping come from: `size` bytes of `fd` from `offset`.
struct SpilledSource
{
    int fd = -1;
    std::uint64_t offset = 0;
};

// The file `bytes` were read from when they lie wholly in a sealed SpilledTexts that is still alive
// (its owner keeps it so while the bytes are used), else none. Cheap while no file is sealed.
[[nodiscard]] std::optional<SpilledSource> spilled_source(std::string_view bytes) noexcept;

// Where one text lies in a SpilledTexts; size 0 for a text that is not in it.
struct SpilledSpot
{
    std::uint64_t at = 0;
    std::size_t size = 0;
};

// One thread's run of texts, gathered and put into their file a stretch at a time rather than one write
// each; a text's spot is known once its stretch is in. A put that fails shows at the file's seal.
class SpilledRun
{
  public:
    static constexpr std::size_t Stretch = std::size_t{1} << 20;

    SpilledRun(SpilledTexts& file, std::span<SpilledSpot> spots);
    // Text `k` of `spots`, after the run's earlier ones.
    void add(std::size_t k, std::string_view text);
    // Text `k` will not be in the file: what was gathered goes in now and its spot stays empty.
    void skip(std::size_t k);
    // After the run's last text.
    void finish() { put(); }

  private:
    void put();

    SpilledTexts& file_;
    std::span<SpilledSpot> spots_;
    std::string stretch_;
    std::size_t from_ = 0; // the first text in stretch_
    std::size_t to_ = 0;   // one past the last
};
