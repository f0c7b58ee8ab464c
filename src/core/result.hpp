// Failures are values: an operation answers its value or an error. The usual error is a
// complete English sentence meant for the user; a protocol layer whose callers need the
// error's kind (a VISCA error code, say) uses its own error type.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kelmar {

struct Error {
    std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

namespace detail {
// What error() shows: the sentence for Error, the error itself otherwise.
template <class E>
const E& error_view(const E& e) { return e; }
inline const std::string& error_view(const Error& e) { return e.message; }
}  // namespace detail

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    decltype(auto) error() const { return detail::error_view(std::get<1>(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E e) : e_(std::move(e)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    decltype(auto) error() const { return detail::error_view(*e_); }

private:
    std::optional<E> e_;
};

}  // namespace kelmar
