#pragma once

// A long text kept as its own short text with shared pieces put in at places: the library file is
// mostly record texts kept from earlier saves, and writing them from where they are kept spares
// copying 40 MB together (and a second copy of the file held in memory) on every save.
//
// Threading: a value type; the pieces are immutable and shared, so copies may go to other threads.
// Errors: none.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A piece to be kept for many saves, made from a text built up by appending: held at its own size, as
// appending leaves up to as much room again unused, and ten thousand kept records waste megabytes.
[[nodiscard]] inline std::shared_ptr<std::string const> kept_piece(std::string text)
{
    text.shrink_to_fit();
    return std::make_shared<std::string const>(std::move(text));
}

class PiecedText
{
  public:
    PiecedText() = default;
    explicit PiecedText(std::string whole) : own_(std::move(whole)) {}

    // The text between the pieces; appending to it appends to the whole text.
    [[nodiscard]] std::string& own() noexcept { return own_; }
    [[nodiscard]] std::string const& own() const noexcept { return own_; }

    // `piece` follows what the own text holds so far.
    void append_piece(std::shared_ptr<std::string const> piece)
    {
        auto const size = piece->size();
        append_piece(std::move(piece), size);
    }
    // The same, `size` being piece->size() as the caller already knows it (so that appending a piece
    // referenced elsewhere need not read it).
    void append_piece(std::shared_ptr<std::string const> piece, std::size_t size)
    {
        size_ += size;
        std::string_view const view(*piece);
        pieces_.push_back({own_.size(), std::move(piece), view});
    }
    // `view` follows what the own text holds so far; `owner` keeps the bytes it shows alive (a whole
    // file read once, of which each record's text is a stretch).
    void append_piece(std::shared_ptr<void const> owner, std::string_view view)
    {
        size_ += view.size();
        pieces_.push_back({own_.size(), std::move(owner), view});
    }

    [[nodiscard]] std::size_t size() const noexcept { return own_.size() + size_; }

    // The whole text's parts in order (views into this text and its pieces).
    [[nodiscard]] std::vector<std::string_view> parts() const
    {
        std::vector<std::string_view> out;
        out.reserve(pieces_.size() * 2 + 1);
        std::size_t at = 0;
        for (auto const& piece : pieces_)
        {
            if (piece.offset > at)
            {
                out.emplace_back(own_.data() + at, piece.offset - at);
            }
            out.emplace_back(piece.view);
            at = piece.offset;
        }
        if (own_.size() > at)
        {
            out.emplace_back(own_.data() + at, own_.size() - at);
        }
        return out;
    }

    [[nodiscard]] std::string joined() const
    {
        std::string out;
        out.reserve(size());
        for (auto const part : parts())
        {
            out += part;
        }
        return out;
    }

  private:
    struct Piece
    {
        std::size_t offset = 0;             // in own_
        std::shared_ptr<void const> owner;  // of the bytes `view` shows
        std::string_view view;
    };
    std::string own_;
    std::vector<Piece> pieces_;
    std::size_t size_ = 0; // of the pieces
};
