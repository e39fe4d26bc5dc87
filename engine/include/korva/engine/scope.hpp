// Wildcard scope matching for scopes of the form "{service}:{action}".
#pragma once

#include <string_view>

namespace korva::engine::scope {

// Whether one granted scope covers the required scope. Wildcards count on the granted side only.
bool matches(std::string_view granted, std::string_view required) noexcept;

}  // namespace korva::engine::scope
