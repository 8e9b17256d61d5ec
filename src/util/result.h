// A value or the user's sentence about why there is none.
//
// Modules report failure by returning an Error whose text is exactly what the
// message line will show; nothing is thrown across a module boundary.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace util {

// Where a caller must decide by the kind of failure rather than by its text:
// a load abandoned by the user; a response past its bound; a Gemini server
// that wants a client certificate (status 60), does not accept the one sent
// (61) or finds it not valid (62); a pinned certificate whose date has
// passed, so that a new one may be pinned; a lock that could not be had.
enum class ErrorKind {
    Plain,
    Cancelled,
    TooLarge,
    CertificateRequired,
    NotAuthorised,
    CertificateNotValid,
    PinExpired,
    NotLocked,
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::Plain;
};

inline Error Err(std::string text, ErrorKind kind = ErrorKind::Plain) {
    return Error{std::move(text), kind};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }
    const std::string& errorText() const { return error().text; }
    ErrorKind errorKind() const { return error().kind; }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(failed_);
        return error_;
    }
    const std::string& errorText() const { return error().text; }
    ErrorKind errorKind() const { return error().kind; }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace util
