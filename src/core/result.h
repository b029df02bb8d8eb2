#pragma once
// Value-or-error result used on every path that can fail, including paths the
// audio thread reaches: no exceptions, and no allocation unless the error type
// itself allocates (audio-path errors are small enum-like records).

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace solka {

template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
    return {std::forward<E>(e)};
}
inline Failure<std::string> fail(const char* text) { return {std::string(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
        requires std::is_constructible_v<E, F>
    Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F>
        requires std::is_constructible_v<E, F>
    Result(Failure<F> f) : error_(E(std::move(f.error))) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const { return *error_; }

private:
    std::optional<E> error_;
};

using Status = Result<void, std::string>;

}  // namespace solka
