// A JSON reader and writer sized for JOSE headers and claims: strict RFC 8259 input with UTF-8
// checked, duplicate member names refused, bounded depth and size; members keep their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korva/engine/result.hpp"

namespace korva::engine::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// An integer outside the 64-bit range, kept as its decimal text (optional leading "-").
struct BigInt {
    std::string digits;
    bool operator==(const BigInt&) const = default;
};

enum class Type : unsigned char {
    null,
    boolean,
    integer,
    big_integer,
    number,
    string,
    array,
    object
};

class Value {
public:
    // Defined below, once Member is complete.
    Value() noexcept;
    Value(std::nullptr_t) noexcept;  // NOLINT(google-explicit-constructor)
    Value(bool b);                   // NOLINT(google-explicit-constructor)
    Value(int i);                    // NOLINT(google-explicit-constructor)
    Value(std::int64_t i);           // NOLINT(google-explicit-constructor)
    Value(double d);                 // NOLINT(google-explicit-constructor)
    Value(BigInt b);                 // NOLINT(google-explicit-constructor)
    Value(std::string s);            // NOLINT(google-explicit-constructor)
    Value(std::string_view s);       // NOLINT(google-explicit-constructor)
    Value(const char* s);            // NOLINT(google-explicit-constructor)
    Value(Array a);                  // NOLINT(google-explicit-constructor)
    Value(Object o);                 // NOLINT(google-explicit-constructor)
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    [[nodiscard]] Type type() const noexcept { return static_cast<Type>(v_.index()); }
    [[nodiscard]] bool is_null() const noexcept { return type() == Type::null; }
    [[nodiscard]] bool is_bool() const noexcept { return type() == Type::boolean; }
    [[nodiscard]] bool is_integer() const noexcept { return type() == Type::integer; }
    [[nodiscard]] bool is_big_integer() const noexcept { return type() == Type::big_integer; }
    [[nodiscard]] bool is_double() const noexcept { return type() == Type::number; }
    // Any JSON number: 64-bit integer, big integer or double.
    [[nodiscard]] bool is_number() const noexcept {
        const Type t = type();
        return t == Type::integer || t == Type::big_integer || t == Type::number;
    }
    [[nodiscard]] bool is_string() const noexcept { return type() == Type::string; }
    [[nodiscard]] bool is_array() const noexcept { return type() == Type::array; }
    [[nodiscard]] bool is_object() const noexcept { return type() == Type::object; }

    [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
    [[nodiscard]] std::int64_t as_integer() const { return std::get<std::int64_t>(v_); }
    [[nodiscard]] const BigInt& as_big_integer() const { return std::get<BigInt>(v_); }
    [[nodiscard]] double as_double() const { return std::get<double>(v_); }
    // Any number as a double (big integers rounded, saturating to +-infinity).
    [[nodiscard]] double to_double() const;
    [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(v_); }
    [[nodiscard]] std::string& as_string() { return std::get<std::string>(v_); }
    [[nodiscard]] const Array& as_array() const { return std::get<Array>(v_); }
    [[nodiscard]] Array& as_array() { return std::get<Array>(v_); }
    [[nodiscard]] const Object& as_object() const { return std::get<Object>(v_); }
    [[nodiscard]] Object& as_object() { return std::get<Object>(v_); }

    // The member named `key` of an object; nullptr when absent or when this is not an object.
    [[nodiscard]] const Value* find(std::string_view key) const noexcept;

    bool operator==(const Value&) const;

private:
    std::variant<std::monostate, bool, std::int64_t, BigInt, double, std::string, Array, Object> v_;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : v_(std::int64_t{i}) {}
inline Value::Value(std::int64_t i) : v_(i) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(BigInt b) : v_(std::move(b)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

struct Limits {
    std::size_t max_bytes = std::size_t{1} << 20;
    std::size_t max_depth = 128;            // nesting of arrays and objects
    std::size_t max_integer_digits = 4300;  // as CPython's int() accepts by default
};

// Parses one JSON text (surrounding whitespace allowed). Refuses invalid UTF-8, lone
// surrogates, duplicate member names, non-finite numbers and anything past the limits.
Result<Value> parse(std::string_view text, const Limits& limits = {});

struct WriteOptions {
    // Escape every character outside printable ASCII as \uXXXX (as Python's json module does
    // by default); otherwise UTF-8 is written as is and only quotes, backslashes and control
    // characters are escaped.
    bool ascii_only = true;
};

// Compact JSON ("," and ":" without blanks), members in their stored order. Doubles are written
// in the shortest form that reads back to the same value, formatted as Python's repr() does.
// Fails on strings that are not UTF-8 and on non-finite doubles.
Result<std::string> write(const Value& value, const WriteOptions& options = {});
Status write_to(std::string& out, const Value& value, const WriteOptions& options = {});

// Appends a JSON string literal (quotes included) for UTF-8 text.
Status write_string(std::string& out, std::string_view text, const WriteOptions& options = {});

// Appends a double as Python's repr() writes it; fails on non-finite values.
Status write_double(std::string& out, double value);

bool valid_utf8(std::string_view text) noexcept;

}  // namespace korva::engine::json
