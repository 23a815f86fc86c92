/*
 * Reads, writes, copies, renames and removes files by way of an open descriptor of the folder they
 * lie in, so the folder that was checked against the library root is the one acted on.
 * LibraryFolderAccess::open does that check and hands out a LibraryFolder, whose Place goes to the
 * internal helpers that make temporaries, check final names and rename. Writes and removals that
 * must keep their order carry a revision into write_at_revision. While a CaptureScope lives,
 * library_remove_file and library_write_text without keep_last_good only record into a
 * WriteCapture; write_captured_files and remove_captured_file later carry the records out under
 * the revisions issued at recording time.
 */
#include "repository/fs_utils.hpp"
#include "repository/fs_utils_internal.hpp"

#include <cstring>
#include <new>

#include <sys/mman.h>

namespace repository::fs_utils
{

namespace fs = std::filesystem;

using namespace internal;


namespace
{

// Where an open folder really is, every link and ".." resolved by the system itself.
[[nodiscard]] std::optional<fs::path> real_path_of(int fd)
{
#ifdef __APPLE__
    // F_GETPATH is told no length, so the buffer must have the full PATH_MAX bytes it may fill.
    char buffer[PATH_MAX];
    if (::fcntl(fd, F_GETPATH, buffer) == 0)
    {
        return fs::path(buffer);
    }
    return std::nullopt;
#else
    std::error_code error;
    // The entry for a descriptor under /proc/self/fd is a link the kernel makes, naming the folder
    // that was opened, whatever path led to it. If /proc can't be read the answer is empty, and
    // open() then refuses the folder.
    auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error || !target.is_absolute())
    {
        return std::nullopt;
    }
    return target;
#endif
}

// Compares whole path elements, not characters: with root "/data/lib", "/data/lib/a" lies in it
// and "/data/library" doesn't, since "library" != "lib". The root itself counts as inside. No
// links or ".." are resolved here, so both paths must come in resolved.
[[nodiscard]] bool lies_in(fs::path const& root, fs::path const& path)
{
    auto p = path.begin();
    for (auto const& part : root)
    {
        if (part.empty())
        {
            continue; // the trailing empty element of a root written with a final "/"
        }
        if (p == path.end() || *p != part)
        {
            return false;
        }
        ++p;
    }
    return true;
}

// Sole owner of a file descriptor, with -1 for none. It closes what it holds on each early return
// of open(), until release() gives the number away.
class Descriptor
{
  public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other)
        {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor() { reset(-1); }
    // Closes the old descriptor only after the caller has computed the new one, so in
    // `reset(open(...))` both are open for a moment.
    void reset(int fd) noexcept
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
        fd_ = fd;
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// O_DIRECTORY makes opening anything but a folder fail, and O_CLOEXEC keeps the descriptor from
// programs started by this process.
constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

} // namespace

// The one way from a LibraryFolder to its descriptor for the free functions below, and the place
// where a folder is proved to lie in the library.
struct LibraryFolderAccess
{
    // The Place borrows the descriptor's number without owning it, so it is usable only while
    // `folder` lives and hasn't been moved from.
    [[nodiscard]] static Place place(LibraryFolder const& folder) { return Place{folder.fd_, folder.shown_}; }

    // `create`: make missing components (a rename's source folder must exist already).
    [[nodiscard]] static Result<LibraryFolder>
    open(fs::path const& library_root,
         fs::path const& folder,
         FileAccess access,
         bool create,
         fs::path const& shown)
    {
        // A NUL would end the string early in the system calls, which would then act on a shorter
        // path than the one given.
        if (holds_nul(library_root) || holds_nul(folder))
        {
            return io_error(EINVAL);
        }
        std::error_code error;
        // The root must exist, even with `create`. It is resolved because lies_in compares it with
        // a path the system has resolved too.
        fs::path const root = fs::canonical(library_root, error);
        if (error)
        {
            return make_error(ErrorKind::Io, state::display_error(error));
        }
        // The deepest folder that exists, and the names below it that do not yet.
        std::vector<fs::path> missing;
        // A bare file name such as "a.txt" has an empty parent, which stands for the current
        // folder.
        fs::path existing = folder.empty() ? fs::path(".") : folder;
        Descriptor fd(::open(existing.c_str(), FolderFlags));
        // Climbs until something opens. For "/lib/a/b/c" with only "/lib" present, `missing`
        // becomes c, b, a and `existing` "/lib". Errors other than ENOENT, such as a lack of
        // permission, end the climb and are reported below.
        while (fd.get() < 0 && errno == ENOENT && create)
        {
            // A path with a final "/" has an empty last name; it is dropped, and the next step up
            // yields the real name.
            if (auto const name = existing.filename(); !name.empty())
            {
                missing.push_back(name);
            }
            fs::path parent = existing.parent_path();
            if (parent.empty())
            {
                parent = ".";
            }
            // The top is reached: the parent of "/" is "/" again, and "." gives an empty parent
            // that was just turned into ".". Without this the loop would not end.
            if (parent == existing)
            {
                break;
            }
            existing = std::move(parent);
            // `fd` holds -1 here, so reset closes nothing and the errno tested by the loop is
            // still the one from this open.
            fd.reset(::open(existing.c_str(), FolderFlags));
        }
        if (fd.get() < 0)
        {
            return io_error(errno);
        }
        // Asked of the open descriptor, not of the path, so a link swapped in afterwards changes
        // nothing. It comes before the first mkdirat, so nothing is created under a folder that
        // leads out of the library.
        auto real = real_path_of(fd.get());
        if (!real || !lies_in(root, *real))
        {
            return outside_refusal(shown);
        }
        // Applies only to folders made below; those already there keep their mode. The process's
        // umask narrows it further.
        mode_t const mode = access == FileAccess::Private ? 0700 : 0777;
        // The names were gathered from the deepest up, so the reverse order creates a, then b
        // inside a, then c inside b.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        {
            if (*it == ".")
            {
                continue;
            }
            // Going up could leave the library, and the containment check was made only for the
            // folder the walk started from. In "x/../y" with x missing, the ".." lands in
            // `missing` and is refused.
            if (*it == "..")
            {
                return outside_refusal(shown);
            }
            // EEXIST is accepted because another thread or process may have made the folder
            // meanwhile. It is also the answer for a link that points nowhere, which the open
            // below then turns away.
            if (::mkdirat(fd.get(), it->c_str(), mode) != 0 && errno != EEXIST)
            {
                return io_error(errno);
            }
            // Entered without following: a link put in place of the new folder ends the walk here.
            Descriptor next(::openat(fd.get(), it->c_str(), FolderFlags | O_NOFOLLOW));
            if (next.get() < 0)
            {
                // With O_NOFOLLOW and O_DIRECTORY together, a link gives ELOOP or ENOTDIR
                // depending on the system. ENOTDIR also covers a plain file of that name.
                return errno == ELOOP || errno == ENOTDIR ? outside_refusal(shown) : io_error(errno);
            }
            // The assignment closes the parent's descriptor. The name just entered is no link, so
            // adding it to `real` keeps that path resolved without asking the system again.
            fd = std::move(next);
            *real /= *it;
        }
        // release() passes ownership on; otherwise `fd` would close the descriptor on return and
        // leave the LibraryFolder with a dead number.
        return LibraryFolder(fd.release(), folder, std::move(*real));
    }
};

LibraryFolder::LibraryFolder(int fd, fs::path shown, fs::path real_path)
    : fd_(fd), shown_(std::move(shown)), real_path_(std::move(real_path))
{
}

// The source is left with -1, so that its destructor doesn't close the descriptor the new object
// now owns.
LibraryFolder::LibraryFolder(LibraryFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), shown_(std::move(other.shown_)),
      real_path_(std::move(other.real_path_))
{
}

LibraryFolder::~LibraryFolder()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

// Creates missing folders on the way. The folder itself serves as the path named in a refusal.
Result<LibraryFolder>
LibraryFolder::open(fs::path const& library_root, fs::path const& folder, FileAccess access)
{
    return LibraryFolderAccess::open(library_root, folder, access, true, folder);
}

// `name` must be a single name: a "/" would lead into another folder than the one opened, and is
// refused like a path outside the library. This takes no revision and doesn't consult t_capture.
Result<void> LibraryFolder::write_bytes(std::string const& name, std::string_view content) const
{
    fs::path const target = shown_ / name;
    if (name.find('/') != std::string::npos || holds_nul(target))
    {
        return outside_refusal(target);
    }
    return write_in_place(LibraryFolderAccess::place(*this),
                          target,
                          std::span<std::string_view const>(&content, 1),
                          false,
                          FileAccess::Shared);
}

// The descriptor is closed on return, so the caller gets the path as it was resolved at that
// moment, not a hold on the folder.
Result<fs::path> prepare_library_folder(fs::path const& library_root, fs::path const& folder)
{
    auto opened = LibraryFolder::open(library_root, folder);
    if (!opened)
    {
        return std::move(opened).error();
    }
    return opened->real_path();
}

namespace
{

// `create` is false for a rename's source and for a removal, which must not make folders just to
// find nothing there. The whole file path is passed as the one to show, so a refusal names the
// file and not its folder.
[[nodiscard]] Result<LibraryFolder>
open_parent(fs::path const& library_root, fs::path const& file, bool create)
{
    if (holds_nul(file))
    {
        return io_error(EINVAL);
    }
    return LibraryFolderAccess::open(library_root, file.parent_path(), FileAccess::Shared, create, file);
}

// An opened library folder in the shape copy_nonempty_regular_file wants.
struct OpenedLibraryFolder
{
    LibraryFolder folder;
    [[nodiscard]] Place place() const { return LibraryFolderAccess::place(folder); }
};

} // namespace

namespace
{

[[nodiscard]] Result<void> library_write_parts(fs::path const& library_root,
                                               fs::path const& target,
                                               std::span<std::string_view const> parts,
                                               bool keep_last_good)
{
    // A captured write returns success with nothing on disk; its folder and final name are checked
    // only when the batch is staged. Writes with keep_last_good go to disk even under a capture,
    // as the captured File has no field for that wish.
    if (t_capture != nullptr && !keep_last_good)
    {
        t_capture->put(library_root, target, parts, issue_write_revision());
        return {};
    }
    return write_at_revision(
        issue_write_revision(),
        target,
        [&]() -> Result<void>
        {
            // Opened inside the action, so a write that is skipped for a later one creates no
            // folders either.
            auto folder = open_parent(library_root, target, true);
            if (!folder)
            {
                return std::move(folder).error();
            }
            return write_in_place(
                LibraryFolderAccess::place(*folder), target, parts, keep_last_good, FileAccess::Shared);
        });
}

} // namespace

Result<void> library_write_text(fs::path const& library_root,
                                fs::path const& target,
                                std::string_view content,
                                bool keep_last_good)
{
    // The span points at the local `content` view, which lasts for the call; the capture copies
    // the bytes and keeps no reference to it.
    return library_write_parts(library_root, target, std::span<std::string_view const>(&content, 1), keep_last_good);
}

Result<void> library_write_text(fs::path const& library_root,
                                fs::path const& target,
                                PiecedText const& content,
                                bool keep_last_good)
{
    auto const parts = content.parts();
    return library_write_parts(library_root, target, parts, keep_last_good);
}

// What a staged text needs until its commit. Members are destroyed in reverse order, so
// `temporary` goes before `folder` closes the descriptor it was created through; keep `folder`
// declared first. For stage_text `folder` stays empty.
struct StagedText::Parts
{
    std::optional<LibraryFolder> folder; // the library folder the place lies in, held open until the commit
    Place place;
    fs::path target;
    std::unique_ptr<TempFile> temporary;
    bool keep_last_good = false;
    FileAccess access = FileAccess::Shared;
    bool flushed = false;
};

// Defined below Parts because the unique_ptr needs the complete type to destroy it. A moved-from
// StagedText has no parts, so flush() and commit() must not be called on it.
StagedText::StagedText(std::unique_ptr<Parts> parts) noexcept : parts_(std::move(parts)) {}
StagedText::StagedText(StagedText&&) noexcept = default;
StagedText::~StagedText() = default;

// Must succeed before commit(). A failure leaves `flushed` as it was, so a text that has not been
// flushed yet still can't be committed.
Result<void> StagedText::flush()
{
    if (int const failed = parts_->temporary->flush(); failed != 0)
    {
        return io_error(failed);
    }
    parts_->flushed = true;
    return {};
}

Result<void> StagedText::commit()
{
    if (!parts_->flushed)
    {
        return io_error(EINVAL); // never renamed in before its bytes are on the disk
    }
    // The revision is issued at the commit, not at staging: if A is staged before B but committed
    // after it, A is the later write.
    return write_at_revision(
        issue_write_revision(),
        parts_->target,
        [this]() -> Result<void>
        {
            // Checked again: the final name may have become a link since the text was staged.
            if (auto checked = check_final_name(parts_->place, parts_->target, true); !checked)
            {
                return checked;
            }
            return put_in_place(
                parts_->place, parts_->target, *parts_->temporary, parts_->keep_last_good, parts_->access);
        });
}

namespace
{

// Check, create, write: the text is left unflushed for StagedText::flush(). On a failure `parts`
// is destroyed here, and the temporary with it.
[[nodiscard]] Result<StagedText> stage_in_place(std::unique_ptr<StagedText::Parts> parts,
                                                PiecedText const& content)
{
    if (auto checked = check_final_name(parts->place, parts->target, true); !checked)
    {
        return std::move(checked).error();
    }
    // Created through the target's own Place, as the commit puts it in place through that same
    // descriptor.
    parts->temporary =
        std::make_unique<TempFile>(parts->place.dirfd, parts->place.at(new_temporary_path(parts->target)));
    if (int const failed = parts->temporary->write_unflushed(content.parts(), parts->access); failed != 0)
    {
        return io_error(failed);
    }
    return StagedText(std::move(parts));
}

} // namespace

// For targets outside any library: missing folders are created, and no containment is checked.
Result<StagedText>
stage_text(fs::path const& target, PiecedText const& content, bool keep_last_good, FileAccess access)
{
    if (holds_nul(target))
    {
        return io_error(EINVAL);
    }
    if (auto made = create_folders(target.parent_path(), access); !made)
    {
        return std::move(made).error();
    }
    auto parts = std::make_unique<StagedText::Parts>();
    // No folder is held open here. A relative target is looked up from the working directory at
    // each step, so that must not change between staging and commit.
    parts->place = Place{AT_FDCWD, parent_or_current(target)};
    parts->target = target;
    parts->keep_last_good = keep_last_good;
    parts->access = access;
    return stage_in_place(std::move(parts), content);
}

Result<StagedText> stage_library_text(fs::path const& library_root,
                                      fs::path const& target,
                                      PiecedText const& content,
                                      bool keep_last_good)
{
    auto folder = open_parent(library_root, target, true);
    if (!folder)
    {
        return std::move(folder).error();
    }
    auto parts = std::make_unique<StagedText::Parts>();
    // Stored before the Place is taken: after the move `*folder` holds -1, and a Place made from
    // it would lead nowhere.
    parts->folder.emplace(std::move(*folder));
    parts->place = LibraryFolderAccess::place(*parts->folder);
    parts->target = target;
    parts->keep_last_good = keep_last_good;
    return stage_in_place(std::move(parts), content);
}

namespace
{

// Opens (creating) the target's folder inside the library for a copy.
[[nodiscard]] auto library_copy_folder(fs::path const& library_root, fs::path const& target)
{
    // Holds references to the caller's paths, so the callable must not outlive them. The copies
    // below use it only within the call that makes it.
    return [&library_root, &target](fs::path const& folder) -> Result<OpenedLibraryFolder>
    {
        auto opened = LibraryFolderAccess::open(library_root, folder, FileAccess::Shared, true, target);
        if (!opened)
        {
            return std::move(opened).error();
        }
        return OpenedLibraryFolder{std::move(*opened)};
    };
}

} // namespace

// Only the target's folder is tied to the library; `source` is handed on without being compared
// with `library_root`. The three copies differ in their CopyRules alone.
Result<void> library_copy_file(fs::path const& library_root, fs::path const& source, fs::path const& target)
{
    return copy_regular_file(source, target, CopyRules{}, library_copy_folder(library_root, target));
}

Result<void> library_copy_nonempty_regular_file(fs::path const& library_root,
                                                fs::path const& source,
                                                fs::path const& target)
{
    return copy_regular_file(source, target, CopyRules{true, true, true}, library_copy_folder(library_root, target));
}

Result<void> library_copy_new_file(fs::path const& library_root, fs::path const& source, fs::path const& target)
{
    return copy_regular_file(source, target, CopyRules{true, false, true}, library_copy_folder(library_root, target));
}

Result<void>
library_rename(fs::path const& library_root, fs::path const& from, fs::path const& to, RenameMode mode)
{
    // Opened first and without creating, so that a missing source folder fails before any folder
    // is made for the target. Both folders stay open until return, since the two Places borrow
    // their descriptors.
    auto from_folder = open_parent(library_root, from, false);
    if (!from_folder)
    {
        return std::move(from_folder).error();
    }
    auto to_folder = open_parent(library_root, to, true);
    if (!to_folder)
    {
        return std::move(to_folder).error();
    }
    Place const source = LibraryFolderAccess::place(*from_folder);
    Place const target = LibraryFolderAccess::place(*to_folder);
    if (auto checked = check_final_name(source, from, false); !checked)
    {
        return checked;
    }
    if (auto checked = check_final_name(target, to, false); !checked)
    {
        return checked;
    }
    auto const from_name = source.at(from);
    auto const to_name = target.at(to);
    if (mode == RenameMode::NoReplace)
    {
        return rename_no_replace_at(source.dirfd, from_name.c_str(), target.dirfd, to_name.c_str());
    }
    // A plain rename replaces a file already at `to` in one step, which is why NoReplace takes
    // another way above.
    if (::renameat(source.dirfd, from_name.c_str(), target.dirfd, to_name.c_str()) != 0)
    {
        return io_error(errno);
    }
    return {};
}

// A best effort: failures to open or to flush are dropped. A read-only descriptor is enough, since
// fdatasync writes out the file's data whichever descriptor it was written through.
void write_out_file(fs::path const& file) noexcept
{
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
    {
        (void)::fdatasync(fd);
        (void)::close(fd);
    }
}

namespace
{

// A removal ordered with the writes to the file as one of them: skipped when a later-issued write is on
// disk, and a batch's put of an earlier-issued text (write_captured_files, off the state lock) skipped
// after it. A file already missing counts as removed for that order (a put still under way must not
// bring it back), while the caller still hears that it was missing.
[[nodiscard]] Result<void> remove_at_revision(std::uint64_t revision, fs::path const& library_root, fs::path const& file)
{
    int missing = 0;
    auto removed = write_at_revision(
        revision,
        file,
        [&]() -> Result<void>
        {
            auto folder = open_parent(library_root, file, false);
            if (!folder)
            {
                return std::move(folder).error();
            }
            Place const place = LibraryFolderAccess::place(*folder);
            if (auto checked = check_final_name(place, file, false); !checked)
            {
                return checked;
            }
            if (::unlinkat(place.dirfd, place.at(file).c_str(), 0) != 0)
            {
                if (errno != ENOENT)
                {
                    return io_error(errno);
                }
                missing = ENOENT;
            }
            // Success also for a missing file, so that write_at_revision counts the removal as
            // done; `missing` carries the ENOENT past it to the caller.
            return {};
        });
    if (removed && missing != 0)
    {
        return io_error(missing);
    }
    return removed;
}

} // namespace

Result<void> library_remove_file(fs::path const& library_root, fs::path const& file)
{
    // Under a capture the answer is success even if no such file exists; that shows only when
    // remove_captured_file runs.
    if (t_capture != nullptr)
    {
        t_capture->remove(library_root, file, issue_write_revision());
        return {};
    }
    return remove_at_revision(issue_write_revision(), library_root, file);
}

// Uses the revision issued when the removal was asked for, so a write issued after that still
// wins.
Result<void> remove_captured_file(WriteCapture::Removal const& removal)
{
    return remove_at_revision(removal.revision, removal.root, removal.file);
}

// The captured texts, one after another in blocks mapped apart from the heap, so that a block given back
// leaves no gaps among the heap's live blocks and returns its pages at once.
class WriteCapture::Blocks
{
  public:
    Blocks() = default;
    // A copy would unmap the same blocks a second time.
    Blocks(Blocks const&) = delete;
    Blocks& operator=(Blocks const&) = delete;
    ~Blocks()
    {
        for (auto& block : blocks_)
        {
            unmap(block);
        }
    }

    // Room for `size` bytes in one piece, for the text of files_[owner].
    [[nodiscard]] char* room(std::size_t size, std::size_t owner)
    {
        // An empty text needs no room; put() then makes a view of null and length 0, which is
        // valid.
        if (size == 0)
        {
            return nullptr;
        }
        // `used_` doesn't exceed the last block's size, so the subtraction can't wrap. Room left
        // in a block that is too full is given up, as texts only go into the last one.
        if (blocks_.empty() || blocks_.back().data == nullptr || blocks_.back().size - used_ < size)
        {
            std::size_t const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            // Rounds up to whole pages, with BlockBytes as the minimum. With 4096-byte pages, 100
            // bytes get a block of 8388608, and 10000000 bytes get 2442 pages, 10002432 bytes.
            std::size_t const bytes = std::max(BlockBytes, (size + page - 1) / page * page);
            void* const mapped =
                ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED)
            {
                throw std::bad_alloc();
            }
            blocks_.push_back(Block{static_cast<char*>(mapped), bytes, owner});
            used_ = 0;
        }
        auto& block = blocks_.back();
        // The maximum, because a file written again may put an early owner into a late block: if
        // files 9 and then 2 write here, the block must wait until file 9 is done.
        block.last_owner = std::max(block.last_owner, owner);
        char* const at = block.data + used_;
        used_ += size;
        return at;
    }

    // Gives back every block whose texts all belong to files before `done`.
    void let_go_below(std::size_t done)
    {
        char const* const last = blocks_.empty() ? nullptr : blocks_.back().data;
        for (auto& block : blocks_)
        {
            if (block.data != nullptr && block.last_owner < done)
            {
                unmap(block);
            }
        }
        std::erase_if(blocks_, [](Block const& block) { return block.data == nullptr; });
        // `used_` describes only the last block. Say an older block belongs to file 5 and the last
        // holds just a new text of file 0: let_go_below(1) drops the last, and the older one
        // becomes the back with its fill unknown. Counting it as full keeps its live texts from
        // being overwritten.
        if (!blocks_.empty() && blocks_.back().data != last)
        {
            used_ = blocks_.back().size; // the block texts went on into is gone: the next takes a new one
        }
    }

    // Counts whole blocks, not text: a single 10-byte text already reports 8388608.
    [[nodiscard]] std::size_t held_bytes() const noexcept
    {
        std::size_t bytes = 0;
        for (auto const& block : blocks_)
        {
            bytes += block.size;
        }
        return bytes;
    }

  private:
    // Large enough that a library's texts take a few hundred blocks at most, small enough that the
    // last one's unused room is nothing beside them (pages never written are never resident).
    static constexpr std::size_t BlockBytes = std::size_t{8} << 20;
    struct Block
    {
        char* data = nullptr;
        std::size_t size = 0;
        std::size_t last_owner = 0; // the last file whose text lies here (an upper bound)
    };
    static void unmap(Block& block) noexcept
    {
        if (block.data != nullptr)
        {
            (void)::munmap(block.data, block.size);
        }
        // Null marks the block for the erase in let_go_below and keeps a second unmap from acting
        // on it.
        block.data = nullptr;
        block.size = 0;
    }

    std::vector<Block> blocks_;
    std::size_t used_ = 0; // of the last block
};

// Defaulted here, below Blocks, because destroying or moving `blocks_` needs the complete type.
WriteCapture::WriteCapture() = default;
WriteCapture::~WriteCapture() = default;
WriteCapture::WriteCapture(WriteCapture&&) noexcept = default;
WriteCapture& WriteCapture::operator=(WriteCapture&&) noexcept = default;

// Copies the parts into one piece, so the caller's views need to last only for the call. A file
// captured before keeps its position and root and gets the new text and revision.
void WriteCapture::put(fs::path const& root,
                       fs::path const& target,
                       std::span<std::string_view const> parts,
                       std::uint64_t revision)
{
    auto key = capture_key(target);
    // The new text overrides a removal recorded earlier for the same file.
    std::erase_if(removals_, [&](Removal const& removal) { return capture_key(removal.file) == key; });
    auto const found = index_.find(key);
    // The position the file has, or the one it will get when pushed below.
    std::size_t const owner = found != index_.end() ? found->second : files_.size();
    std::size_t size = 0;
    for (auto const part : parts)
    {
        size += part.size();
    }
    if (!blocks_)
    {
        blocks_ = std::make_unique<Blocks>();
    }
    // A file written again takes new room: its old text stays where it was until its block goes.
    char* const at = blocks_->room(size, owner);
    std::size_t written = 0;
    for (auto const part : parts)
    {
        // Empty parts may have a null pointer, and `at` is null when the whole text is empty;
        // memcpy must get neither.
        if (!part.empty())
        {
            std::memcpy(at + written, part.data(), part.size());
            written += part.size();
        }
    }
    std::string_view const text(at, size);
    if (found != index_.end())
    {
        auto& file = files_[found->second];
        file.text = text;
        file.revision = revision;
        if (told_)
        {
            // The reference points into `files_`, whose elements a later put or remove may move,
            // so it shouldn't be kept.
            told_(file);
        }
        return;
    }
    index_.emplace(std::move(key), files_.size());
    files_.push_back(File{root, target, text, revision});
    if (told_)
    {
        told_(files_.back());
    }
}

void WriteCapture::remove(fs::path const& root, fs::path const& file, std::uint64_t revision)
{
    auto const key = capture_key(file);
    if (auto const found = index_.find(key); found != index_.end())
    {
        // Written and then removed in one pass: neither reaches the disk but the removal. (The files
        // after it move up one place; their blocks' owners only overstate, so none goes early.)
        files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(found->second));
        // Erasing shifts the positions: with A, B, C captured, removing A makes B 0 and C 1 while
        // the index still says 1 and 2. It is therefore rebuilt from the targets.
        index_.clear();
        for (std::size_t i = 0; i < files_.size(); ++i)
        {
            index_.emplace(capture_key(files_[i].target), i);
        }
    }
    // Recorded even when a captured text was just dropped, since an earlier version of the file
    // may be on disk.
    removals_.push_back(Removal{root, file, revision});
}

// No value means the file isn't captured, which differs from an empty view. The view points into
// the blocks and lasts only until its block is let go or the capture is destroyed.
std::optional<std::string_view> WriteCapture::find(fs::path const& path) const
{
    if (files_.empty())
    {
        return std::nullopt;
    }
    auto const found = index_.find(capture_key(path));
    if (found == index_.end())
    {
        return std::nullopt;
    }
    return files_[found->second].text;
}

// The entries stay, so positions and index remain right; their views are emptied before the memory
// may go. Copies of these Files held elsewhere still point into the blocks, so call this only once
// they are done with. A block shared with a later file stays mapped.
void WriteCapture::let_go_of_first(std::size_t done)
{
    done = std::min(done, files_.size());
    for (std::size_t i = 0; i < done; ++i)
    {
        files_[i].text = {};
    }
    if (blocks_)
    {
        blocks_->let_go_below(done);
    }
}

std::size_t WriteCapture::held_bytes() const noexcept
{
    return blocks_ ? blocks_->held_bytes() : 0;
}

// Remembers the capture active before, so scopes may nest and must end in reverse order. `capture`
// has to outlive the scope.
CaptureScope::CaptureScope(WriteCapture& capture) noexcept : previous_(t_capture)
{
    t_capture = &capture;
}

CaptureScope::~CaptureScope()
{
    t_capture = previous_;
}

WriteCapture const* current_capture() noexcept
{
    return t_capture;
}

namespace
{

// One captured file written into its temporary file, waiting for its flush and its rename.
struct BatchFile
{
    // Not owned: points into the caller's vector, which must not grow or go while the batch runs.
    WriteCapture::File const* file = nullptr;
    Place place;
    std::unique_ptr<TempFile> temporary;
    // The error number of the flush, or 0. Set by a flushing thread and read after the threads are
    // joined.
    int flush_failed = 0;
    bool flushed = false; // staged ahead: written and flushed already
};

} // namespace

// The folders a chunk's files lie in, each opened (and checked to lie in its library) once. Outside the
// unnamed namespace: the files staged ahead keep one.
class BatchFolders
{
  public:
    [[nodiscard]] Result<Place> place_of(WriteCapture::File const& file)
    {
        // Root and folder are joined by a NUL, which can't occur in a valid path, so "/a" with
        // "b/c" and "/ab" with "/c" give different keys.
        auto key = file.root.native();
        key.push_back('\0');
        key.append(file.target.parent_path().native());
        if (auto const found = index_.find(key); found != index_.end())
        {
            return LibraryFolderAccess::place(folders_[found->second]);
        }
        auto folder = open_parent(file.root, file.target, true);
        if (!folder)
        {
            return std::move(folder).error();
        }
        // Only folders that opened are remembered, so a failed one is tried again for the next
        // file. The returned Place borrows from the stored folder and lasts as long as this
        // object.
        folders_.push_back(std::move(*folder));
        index_.emplace(std::move(key), folders_.size() - 1);
        return LibraryFolderAccess::place(folders_.back());
    }

  private:
    std::deque<LibraryFolder> folders_; // stays where it is as it grows
    std::map<std::string, std::size_t> index_;
};

namespace
{

// Fills in `place` and `temporary` for the file `staged.file` points to. The text is written but
// not flushed; flush_side_by_side does that for the whole chunk.
[[nodiscard]] Result<void> stage_batch_file(BatchFile& staged, BatchFolders& folders)
{
    auto const& file = *staged.file;
    auto place = folders.place_of(file);
    if (!place)
    {
        return std::move(place).error();
    }
    staged.place = *place;
    if (auto checked = check_final_name(staged.place, file.target, true); !checked)
    {
        return checked;
    }
    staged.temporary =
        std::make_unique<TempFile>(staged.place.dirfd, staged.place.at(new_temporary_path(file.target)));
    std::string_view const text = file.text;
    if (int const failed =
            staged.temporary->write_unflushed(std::span<std::string_view const>(&text, 1), FileAccess::Shared);
        failed != 0)
    {
        return io_error(failed);
    }
    return {};
}

// The revision keys of a chunk's files (path_key), each folder resolved once: a file put in place
// through its folder's descriptor is no link (check_final_name), so before and after the rename its
// canonical path is its folder's and its name. Resolving each file's whole path twice walked every
// folder on the way for every file.
class FolderKeys
{
  public:
    [[nodiscard]] std::string of(fs::path const& target)
    {
        auto const folder = target.parent_path();
        // The first file of a folder resolves it and the rest reuse the answer. If "/lib/link"
        // leads to "/lib/real", "/lib/link/a.txt" gets the key "/lib/real/a.txt". A failure is
        // remembered as an empty value, and path_key then serves each file of that folder.
        auto const [found, added] = folders_.try_emplace(folder.native());
        if (added && !folder.empty())
        {
            std::error_code error;
            auto resolved = fs::weakly_canonical(folder, error);
            if (!error)
            {
                found->second = std::move(resolved);
            }
        }
        return found->second ? (*found->second / target.filename()).native() : path_key(target);
    }

  private:
    std::map<std::string, std::optional<fs::path>> folders_;
};

// The flushes of one chunk on a few threads: the disk takes them together.
void flush_side_by_side(std::vector<BatchFile>& chunk)
{
    std::vector<BatchFile*> pending;
    pending.reserve(chunk.size());
    for (auto& staged : chunk)
    {
        if (!staged.flushed)
        {
            pending.push_back(&staged);
        }
    }
    if (pending.empty())
    {
        return;
    }
    // One worker for each 8 files, at least 1 and at most 16: 5 files give 1, 40 give 5, and 200
    // would give 25 but get 16.
    std::size_t const workers = std::min<std::size_t>(16, std::max<std::size_t>(1, pending.size() / 8));
    auto flush_range = [&pending, workers](std::size_t worker)
    {
        // Each worker takes every `workers`-th file: of 3, worker 1 takes 1, 4, 7. No two touch
        // the same BatchFile, so no lock is needed.
        for (std::size_t i = worker; i < pending.size(); i += workers)
        {
            pending[i]->flush_failed = pending[i]->temporary->flush();
            // Set on failure too; callers have to look at `flush_failed` to learn how it went.
            pending[i]->flushed = true;
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (std::size_t worker = 1; worker < workers; ++worker)
    {
        threads.emplace_back(
            [&flush_range, worker]
            {
                thread_name::set_current("lib-flush");
                flush_range(worker);
            });
    }
    // The calling thread is worker 0, so a small chunk starts no thread.
    flush_range(0);
    // The threads use this function's locals, so they must end before it returns; joining also
    // makes their results visible to the caller.
    for (auto& thread : threads)
    {
        thread.join();
    }
}

} // namespace

struct StagedAhead::Parts
{
    struct Entry
    {
        fs::path root;
        // An owned copy, not a view: the capture's block may be gone by the time take() compares
        // it.
        std::string text;
        Place place;
        std::unique_ptr<TempFile> temporary;
    };
    BatchFolders folders; // outlives the entries, which use its descriptors
    std::unordered_map<std::string, Entry> by_target;
};

struct StagedAheadAccess
{
    // Moves the file staged ahead for `file` into `into` when its text is the one `file` holds.
    [[nodiscard]] static bool take(StagedAhead& ahead, WriteCapture::File const& file, BatchFile& into)
    {
        auto& entries = ahead.parts_->by_target;
        auto const found = entries.find(capture_key(file.target));
        // Root and full text must both match; a file rewritten since it was staged fails here and
        // is staged anew by the batch. The outdated entry stays until its target is staged again
        // or the StagedAhead goes.
        if (found == entries.end() || found->second.root != file.root || found->second.text != file.text)
        {
            return false;
        }
        // The place still borrows a descriptor from `ahead`, which must therefore outlive the
        // batch file.
        into.place = found->second.place;
        into.temporary = std::move(found->second.temporary);
        into.flushed = true;
        entries.erase(found);
        return true;
    }
};

StagedAhead::StagedAhead() : parts_(std::make_unique<Parts>()) {}

StagedAhead::~StagedAhead() = default;

std::size_t StagedAhead::size() const noexcept
{
    return parts_->by_target.size();
}

// Work done in advance, with no error reported: a stop or a failure just ends it. Finished chunks
// stay usable, and write_captured_files stages whatever isn't here. The texts behind `files` must
// stay mapped during the call.
void StagedAhead::stage(std::vector<WriteCapture::File> files, std::size_t chunk, std::function<bool()> const& stop)
{
    std::size_t const per_chunk = std::max<std::size_t>(chunk, 1);
    for (std::size_t begin = 0; begin < files.size(); begin += per_chunk)
    {
        // Asked only between chunks, so a chunk once begun is finished unless it fails.
        if (stop && stop())
        {
            return;
        }
        std::size_t const end = std::min(files.size(), begin + per_chunk);
        std::vector<BatchFile> staged(end - begin);
        for (std::size_t i = begin; i < end; ++i)
        {
            staged[i - begin].file = &files[i];
            if (auto written = stage_batch_file(staged[i - begin], parts_->folders); !written)
            {
                return;
            }
        }
        flush_side_by_side(staged);
        for (auto& one : staged)
        {
            if (one.flush_failed != 0)
            {
                return;
            }
        }
        // Entries are made only after the whole chunk is flushed, which lets take() mark what it
        // hands over as flushed.
        for (std::size_t i = begin; i < end; ++i)
        {
            auto& one = staged[i - begin];
            one.temporary->release_lock_early();
            auto& file = files[i];
            parts_->by_target.insert_or_assign(
                capture_key(file.target),
                Parts::Entry{std::move(file.root), std::string(file.text), one.place, std::move(one.temporary)});
        }
    }
}

// Runs chunk by chunk: stage, flush, then rename, with the folders synced at the end. Returns true
// when the run completes and false when `put_chunk` declined; chunks already put stay in place,
// also after an error.
Result<bool> write_captured_files(std::vector<WriteCapture::File> const& files, BatchSteps const& steps)
{
    // At least 1, as a chunk of 0 would keep `begin` from advancing.
    std::size_t const per_chunk = std::max<std::size_t>(steps.chunk, 1);
    std::vector<fs::path> folders;
    std::set<std::string> seen_folders;
    std::size_t done = 0;
    for (std::size_t begin = 0; begin < files.size(); begin += per_chunk)
    {
        std::size_t const end = std::min(files.size(), begin + per_chunk);
        BatchFolders chunk_folders; // outlives the chunk's files, which use its descriptors
        std::vector<BatchFile> chunk(end - begin);
        for (std::size_t i = begin; i < end; ++i)
        {
            chunk[i - begin].file = &files[i];
            if (steps.ahead != nullptr && StagedAheadAccess::take(*steps.ahead, files[i], chunk[i - begin]))
            {
                continue;
            }
            if (auto staged = stage_batch_file(chunk[i - begin], chunk_folders); !staged)
            {
                return std::move(staged).error();
            }
        }
        // The whole chunk is flushed before its first rename, so a failed flush leaves none of the
        // chunk's files put in place.
        flush_side_by_side(chunk);
        for (auto const& staged : chunk)
        {
            if (staged.flush_failed != 0)
            {
                return io_error(staged.flush_failed);
            }
        }
        // Handed to `put_chunk`, which decides when it runs. It refers to this round's `chunk`, so
        // it must be called before `put_chunk` returns and not kept.
        auto put = [&chunk]() -> Result<void>
        {
            FolderKeys keys;
            for (auto& staged : chunk)
            {
                auto const& target = staged.file->target;
                auto const key = keys.of(target);
                // Goes by the revision from the capture, so a write issued later and already on
                // disk isn't overwritten by this older text.
                auto placed = write_at_revision_keyed(
                    staged.file->revision,
                    key,
                    [&] { return key; },
                    [&]() -> Result<void>
                    {
                        // Checked again: the final name may have become a link since it was staged.
                        if (auto checked = check_final_name(staged.place, target, true); !checked)
                        {
                            return checked;
                        }
                        return put_in_place(staged.place,
                                            target,
                                            *staged.temporary,
                                            false,
                                            FileAccess::Shared,
                                            Durability::Content);
                    });
                if (!placed)
                {
                    return placed;
                }
            }
            return {};
        };
        // Without `put_chunk` the false is only a placeholder; the branch below then calls put()
        // directly and doesn't look at it.
        auto allowed = steps.put_chunk ? steps.put_chunk(put) : Result<bool>(false);
        if (!allowed)
        {
            return std::move(allowed).error();
        }
        if (!steps.put_chunk)
        {
            if (auto placed = put(); !placed)
            {
                return std::move(placed).error();
            }
        }
        else if (!*allowed)
        {
            return false;
        }
        for (auto const& staged : chunk)
        {
            auto folder = staged.file->target.parent_path();
            // Collects each folder once, in order of first use, and only after its chunk was put.
            if (seen_folders.insert(folder.native()).second)
            {
                folders.push_back(std::move(folder));
            }
        }
        done += chunk.size();
        if (steps.progress)
        {
            steps.progress(done, files.size());
        }
    }
    // A rename lasts through a crash only once its folder is synced. Doing this at the end costs
    // one sync for each folder: 1000 files in 3 folders need 3.
    for (auto const& folder : folders)
    {
        if (int const failed = sync_folder(folder); failed != 0)
        {
            return io_error(failed);
        }
    }
    return true;
}

} // namespace repository::fs_utils
