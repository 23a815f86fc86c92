#pragma once

// Result<T>: a value or an Error, for every call that can fail.
//
// g++ 12 in C++20 mode has no std::expected, so this small type stands in for it. `Error::message` is
// the exact sentence the user sees (a Chinese sentence for operations, or a reader's own text such as
// "missing field `x`" that a caller wraps); technical detail belongs in the log, never here.
//
// Threading: plain values; no synchronisation.
// Errors: accessing value() of an error, or error() of a value, is a programming fault (asserted).

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

enum class ErrorKind : unsigned char
{
    Invalid,     // bad input: argument, file content, link
    NotFound,    // a file, record or task that does not exist
    Io,          // the file system or a pipe failed
    Tool,        // an external program failed
    Network,     // a transfer failed
    Cancelled,   // the user or the system stopped the work
    BrokenLock,  // a lock whose holder ended abnormally
    Internal,    // a fault of the program itself
};

struct Error
{
    ErrorKind kind = ErrorKind::Internal;
    std::string message;
};

[[nodiscard]] inline Error make_error(ErrorKind kind, std::string message)
{
    return Error{kind, std::move(message)};
}

template <typename T>
class [[nodiscard]] Result
{
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool has_value() const noexcept { return data_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    [[nodiscard]] T& value() &
    {
        assert(has_value());
        return std::get<0>(data_);
    }
    [[nodiscard]] T const& value() const&
    {
        assert(has_value());
        return std::get<0>(data_);
    }
    [[nodiscard]] T&& value() &&
    {
        assert(has_value());
        return std::get<0>(std::move(data_));
    }
    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    T const& operator*() const& { return value(); }

    [[nodiscard]] Error const& error() const&
    {
        assert(!has_value());
        return std::get<1>(data_);
    }
    [[nodiscard]] Error&& error() &&
    {
        assert(!has_value());
        return std::get<1>(std::move(data_));
    }

private:
    std::variant<T, Error> data_;
};

// Result<void>: success carries nothing.
template <>
class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    [[nodiscard]] bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return !failed_; }

    [[nodiscard]] Error const& error() const&
    {
        assert(failed_);
        return error_;
    }
    [[nodiscard]] Error&& error() &&
    {
        assert(failed_);
        return std::move(error_);
    }

private:
    Error error_;
    bool failed_ = false;
};
