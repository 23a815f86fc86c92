#pragma once

// A list of values that copies cheaply what is sealed: the state's records and tasks (10,000 and more)
// are copied out of the store's cache by every operation that loads the state, and most operations
// change one of them or none. A sealed item is immutable and shared by every list copied from one that
// holds it; it is copied the first time it is reached for writing, in that list only. An item that is
// not sealed belongs to one list: copying the list copies it, and writing changes it in place. Only the
// owner of the state seals (the state store, for what it keeps), so a reference someone obtained for
// writing never reaches a sealed item.
//
// Apart from that it behaves like std::vector of the values (a value type, equal when the values are),
// except that references to items stay valid when the list grows, and that reaching an item for writing
// (non-const access, a non-const iterator's dereference) may put a new item in its place: references
// obtained through const access before that keep showing the old value.
//
// Threading: as std::vector; sealed items may be read by any number of threads.
// Errors: none (allocation failures throw, as std::vector).

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

template <typename T>
class SharedList
{
    struct Item
    {
        explicit Item(T v) : value(std::move(v)) {}

        T value;
        bool sealed = false;
        // Words derived from the sealed value (see derived()): each `word` is written once, before its
        // `key` is published, and never again.
        struct Kept
        {
            mutable std::atomic<std::uint64_t> key{NoKey};
            mutable std::uint64_t word = 0;
        };
        Kept kept[3];
    };
    static constexpr std::uint64_t NoKey = 0;
    static constexpr std::uint64_t Claimed = 1;
    using Slot = std::shared_ptr<Item>;
    using Slots = std::vector<Slot>;

    static Slot fresh(T value) { return std::make_shared<Item>(std::move(value)); }
    // The slot's value for writing: a sealed item is first copied into a new one of this list's own.
    static T& open(Slot& slot)
    {
        if (slot->sealed)
        {
            slot = fresh(slot->value);
        }
        return slot->value;
    }
    static Slot copied(Slot const& slot) { return slot->sealed ? slot : fresh(slot->value); }

  public:
    template <bool Const>
    class Iterator
    {
        using Base = std::conditional_t<Const, typename Slots::const_iterator, typename Slots::iterator>;

      public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, T const&, T&>;
        using pointer = std::conditional_t<Const, T const*, T*>;

        Iterator() = default;
        explicit Iterator(Base at) : at_(at) {}
        template <bool Other>
            requires(Const && !Other)
        Iterator(Iterator<Other> const& other) : at_(other.base())
        {
        }

        [[nodiscard]] Base base() const { return at_; }
        reference operator*() const
        {
            if constexpr (Const)
            {
                return (*at_)->value;
            }
            else
            {
                return open(*at_);
            }
        }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }

        Iterator& operator++()
        {
            ++at_;
            return *this;
        }
        Iterator operator++(int)
        {
            auto was = *this;
            ++at_;
            return was;
        }
        Iterator& operator--()
        {
            --at_;
            return *this;
        }
        Iterator operator--(int)
        {
            auto was = *this;
            --at_;
            return was;
        }
        Iterator& operator+=(difference_type n)
        {
            at_ += n;
            return *this;
        }
        Iterator& operator-=(difference_type n)
        {
            at_ -= n;
            return *this;
        }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(Iterator const& a, Iterator const& b) { return a.at_ - b.at_; }
        friend bool operator==(Iterator const& a, Iterator const& b) { return a.at_ == b.at_; }
        friend auto operator<=>(Iterator const& a, Iterator const& b) { return a.at_ <=> b.at_; }

      private:
        Base at_{};
    };

    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = T const&;
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    SharedList() = default;
    SharedList(std::initializer_list<T> values) : SharedList(values.begin(), values.end()) {}
    template <std::input_iterator It>
    SharedList(It first, It last)
    {
        for (; first != last; ++first)
        {
            slots_.push_back(fresh(*first));
        }
    }
    explicit SharedList(size_type count, T const& value = T{})
    {
        resize(count, value);
    }
    SharedList(SharedList const& other)
    {
        slots_.reserve(other.slots_.size());
        for (auto const& slot : other.slots_)
        {
            slots_.push_back(copied(slot));
        }
    }
    SharedList(SharedList&&) noexcept = default;
    SharedList& operator=(SharedList const& other)
    {
        if (this != &other)
        {
            SharedList copy(other);
            slots_.swap(copy.slots_);
        }
        return *this;
    }
    SharedList& operator=(SharedList&&) noexcept = default;
    ~SharedList() = default;

    [[nodiscard]] size_type size() const noexcept { return slots_.size(); }
    [[nodiscard]] bool empty() const noexcept { return slots_.empty(); }
    void reserve(size_type count) { slots_.reserve(count); }
    void clear() noexcept { slots_.clear(); }

    [[nodiscard]] T const& operator[](size_type i) const { return slots_[i]->value; }
    [[nodiscard]] T& operator[](size_type i) { return open(slots_[i]); }
    [[nodiscard]] T const& at(size_type i) const { return slots_.at(i)->value; }
    [[nodiscard]] T& at(size_type i) { return open(slots_.at(i)); }
    [[nodiscard]] T const& front() const { return slots_.front()->value; }
    [[nodiscard]] T& front() { return open(slots_.front()); }
    [[nodiscard]] T const& back() const { return slots_.back()->value; }
    [[nodiscard]] T& back() { return open(slots_.back()); }

    [[nodiscard]] iterator begin() noexcept { return iterator(slots_.begin()); }
    [[nodiscard]] iterator end() noexcept { return iterator(slots_.end()); }
    [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(slots_.begin()); }
    [[nodiscard]] const_iterator end() const noexcept { return const_iterator(slots_.end()); }
    [[nodiscard]] const_iterator cbegin() const noexcept { return begin(); }
    [[nodiscard]] const_iterator cend() const noexcept { return end(); }
    [[nodiscard]] reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
    [[nodiscard]] reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
    [[nodiscard]] const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    [[nodiscard]] const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

    // Puts `value` in item i's place. Assigning through operator[] would first copy a sealed item only
    // to overwrite the copy.
    void replace(size_type i, T value) { slots_[i] = fresh(std::move(value)); }
    void push_back(T value) { slots_.push_back(fresh(std::move(value))); }
    template <typename... Args>
    T& emplace_back(Args&&... args)
    {
        slots_.push_back(std::make_shared<Item>(T(std::forward<Args>(args)...)));
        return slots_.back()->value;
    }
    void pop_back() { slots_.pop_back(); }
    iterator insert(const_iterator at, T value) { return iterator(slots_.insert(at.base(), fresh(std::move(value)))); }
    template <std::input_iterator It>
    iterator insert(const_iterator at, It first, It last)
    {
        Slots added;
        for (; first != last; ++first)
        {
            added.push_back(fresh(*first));
        }
        return iterator(slots_.insert(at.base(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end())));
    }
    template <typename... Args>
    iterator emplace(const_iterator at, Args&&... args)
    {
        return insert(at, T(std::forward<Args>(args)...));
    }
    iterator erase(const_iterator at) { return iterator(slots_.erase(at.base())); }
    iterator erase(const_iterator first, const_iterator last) { return iterator(slots_.erase(first.base(), last.base())); }
    void resize(size_type count, T const& value = T{})
    {
        if (count < slots_.size())
        {
            slots_.resize(count);
        }
        slots_.reserve(count);
        while (slots_.size() < count)
        {
            slots_.push_back(fresh(value));
        }
    }
    template <std::input_iterator It>
    void assign(It first, It last)
    {
        SharedList list(first, last);
        swap(list);
    }
    void swap(SharedList& other) noexcept { slots_.swap(other.slots_); }
    friend void swap(SharedList& a, SharedList& b) noexcept { a.swap(b); }

    // The first item `wanted` holds for (given each item for reading), else end(): unlike std::find_if
    // through non-const iterators, the items passed over are not reached for writing.
    template <typename Predicate>
    [[nodiscard]] iterator find_if(Predicate wanted)
    {
        return iterator(std::find_if(slots_.begin(), slots_.end(), [&wanted](Slot const& slot)
                                     { return wanted(std::as_const(slot->value)); }));
    }
    template <typename Predicate>
    [[nodiscard]] const_iterator find_if(Predicate wanted) const
    {
        return const_iterator(std::find_if(slots_.begin(), slots_.end(), [&wanted](Slot const& slot)
                                           { return wanted(std::as_const(slot->value)); }));
    }

    // Sorts the items by `less` (given them for reading), keeping the order of equal ones: unlike
    // std::stable_sort through non-const iterators, no item is reached for writing, so the sealed ones
    // stay shared.
    template <typename Compare>
    void stable_sort(Compare less)
    {
        std::stable_sort(slots_.begin(),
                         slots_.end(),
                         [&less](Slot const& a, Slot const& b)
                         { return less(std::as_const(a->value), std::as_const(b->value)); });
    }

    // Calls change(item) for each item `wanted` holds for (given each item for reading), in order: unlike
    // a loop through non-const iterators, the items passed over are not reached for writing.
    template <typename Predicate, typename Change>
    void change_where(Predicate wanted, Change change)
    {
        for (auto& slot : slots_)
        {
            if (wanted(std::as_const(slot->value)))
            {
                change(open(slot));
            }
        }
    }

    // Removes the items `keep_out` holds for (given each item for reading); the count removed.
    template <typename Predicate>
    friend size_type erase_if(SharedList& list, Predicate keep_out)
    {
        auto const was = list.slots_.size();
        std::erase_if(list.slots_, [&keep_out](Slot const& slot) { return keep_out(std::as_const(slot->value)); });
        return was - list.slots_.size();
    }

    // Seals every item: from here on they are shared by copies of this list (see above). An item sealed
    // already is left untouched: other threads may be reading it.
    void seal() noexcept
    {
        for (auto& slot : slots_)
        {
            if (!slot->sealed)
            {
                slot->sealed = true;
            }
        }
    }
    // make(item i's value): a word that depends only on the value and `key` (a fingerprint under a
    // seed). A sealed item keeps the words of the first three keys it is asked with, so that the lists
    // sharing it pay for each once; any other key, and an item not sealed (which may still change),
    // make it anew.
    template <typename Make>
    [[nodiscard]] std::uint64_t derived(size_type i, std::uint64_t key, Make const& make) const
    {
        Item const& item = *slots_[i];
        if (!item.sealed || key == NoKey || key == Claimed)
        {
            return make(item.value);
        }
        for (auto const& kept : item.kept)
        {
            if (kept.key.load(std::memory_order_acquire) == key)
            {
                return kept.word;
            }
        }
        auto const word = make(item.value);
        for (auto const& kept : item.kept)
        {
            auto expected = NoKey;
            auto const held = kept.key.load(std::memory_order_relaxed);
            if (held == key)
            {
                break; // kept meanwhile by another thread: one slot per key
            }
            if (held == NoKey && kept.key.compare_exchange_strong(expected, Claimed, std::memory_order_relaxed))
            {
                kept.word = word;
                kept.key.store(key, std::memory_order_release);
                break;
            }
        }
        return word;
    }

    // Whether reaching item i for writing would first copy it (it is sealed): a caller about to change
    // the copy anyway may rather make its own and put it in with replace().
    [[nodiscard]] bool sealed(size_type i) const noexcept { return slots_[i]->sealed; }

    // Whether item i of this list and item j of `other` are one shared item (so certainly equal).
    [[nodiscard]] bool same_item(size_type i, SharedList const& other, size_type j) const noexcept
    {
        return slots_[i] == other.slots_[j];
    }

    // A copy in which item i is item from[i] of `other` where from[i] is an index of it (the caller
    // found the two equal) and that item is sealed, else copied as the copy constructor does.
    [[nodiscard]] SharedList copy_taking(SharedList const& other, std::vector<size_type> const& from) const
    {
        SharedList out;
        out.slots_.reserve(slots_.size());
        for (size_type i = 0; i < slots_.size(); ++i)
        {
            size_type const j = i < from.size() ? from[i] : other.slots_.size();
            bool const take = j < other.slots_.size() && other.slots_[j]->sealed;
            out.slots_.push_back(take ? other.slots_[j] : copied(slots_[i]));
        }
        return out;
    }

    // copy_taking for a list that is given up: the items not taken from `other` are moved out of this
    // one rather than copied (a sealed one is shared either way). This list is left empty.
    [[nodiscard]] SharedList move_taking(SharedList const& other, std::vector<size_type> const& from)
    {
        SharedList out;
        out.slots_.reserve(slots_.size());
        for (size_type i = 0; i < slots_.size(); ++i)
        {
            size_type const j = i < from.size() ? from[i] : other.slots_.size();
            bool const take = j < other.slots_.size() && other.slots_[j]->sealed;
            out.slots_.push_back(take ? other.slots_[j] : std::move(slots_[i]));
        }
        slots_.clear();
        return out;
    }

    // The place of the item at `item` (an address this list gave out), else size().
    [[nodiscard]] size_type index_of(T const* item) const noexcept
    {
        for (size_type i = 0; i < slots_.size(); ++i)
        {
            if (&slots_[i]->value == item)
            {
                return i;
            }
        }
        return slots_.size();
    }

    friend bool operator==(SharedList const& a, SharedList const& b)
    {
        if (a.slots_.size() != b.slots_.size())
        {
            return false;
        }
        for (size_type i = 0; i < a.slots_.size(); ++i)
        {
            if (a.slots_[i] != b.slots_[i] && !(a.slots_[i]->value == b.slots_[i]->value))
            {
                return false;
            }
        }
        return true;
    }

  private:
    Slots slots_;
};
