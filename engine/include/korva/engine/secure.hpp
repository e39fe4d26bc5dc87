// Helpers for handling secrets: constant-time comparison and wiping.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva::engine::secure {

// Compares two byte strings without an early exit on the first difference.
// A length mismatch returns false (lengths are not secret here).
bool equal(std::string_view a, std::string_view b) noexcept;
bool equal(std::span<const unsigned char> a, std::span<const unsigned char> b) noexcept;

// Overwrites memory in a way the optimiser cannot drop.
void wipe(void* data, std::size_t size) noexcept;
void wipe(std::string& s) noexcept;
void wipe(std::vector<unsigned char>& v) noexcept;

// A string that wipes its contents when destroyed.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string s) : s_(std::move(s)) {}
    SecretString(const SecretString&) = default;
    SecretString& operator=(const SecretString&) = default;
    SecretString(SecretString&&) noexcept = default;
    SecretString& operator=(SecretString&&) noexcept = default;
    ~SecretString() { wipe(s_); }
    [[nodiscard]] const std::string& str() const noexcept { return s_; }
    [[nodiscard]] std::string_view view() const noexcept { return s_; }

private:
    std::string s_;
};

}  // namespace korva::engine::secure
