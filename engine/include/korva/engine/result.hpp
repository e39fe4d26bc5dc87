// Expected failures travel as values; the binding maps them to Python exceptions or Results.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace korva::engine {

enum class ErrorKind {
    invalid_input,  // malformed bytes, text or structure
    invalid_signature,
    unsupported,  // algorithm, curve or key type not accepted
    expired,
    not_yet_valid,
    claim_invalid,   // a registered claim failed its check
    crypto_failure,  // the library refused an operation
    internal,
};

struct Error {
    ErrorKind kind;
    std::string message;  // never contains secret or token text
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    [[nodiscard]] const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;

// A value or the refusal that ended a sequence of checks. Unlike Error, a refusal is an expected
// answer to hostile or stale input and carries what the caller reports (for DPoP: the rule that
// failed, its message and error code).
template <class T, class Refusal>
class Checked {
public:
    Checked(T value) : v_(std::move(value)) {}            // NOLINT(google-explicit-constructor)
    Checked(Refusal refusal) : v_(std::move(refusal)) {}  // NOLINT(google-explicit-constructor)
    [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    [[nodiscard]] const Refusal& refusal() const { return std::get<1>(v_); }
    Refusal&& take_refusal() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Refusal> v_;
};

inline Error make_error(ErrorKind kind, std::string message) {
    return Error{kind, std::move(message)};
}

}  // namespace korva::engine
