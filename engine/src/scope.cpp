/*
 * Matches permission scopes of the form service:action, where "*" can stand for the whole scope,
 * the service or the action.
 */
#include "korva/engine/scope.hpp"

namespace korva::engine::scope {

// An exact match or a bare "*" grant always succeeds; otherwise both strings are split at their
// first ':'. Examples: "billing:*" matches "billing:read", "*:read" matches "users:read", and
// "*:*" does not match "a:b".
bool matches(std::string_view granted, std::string_view required) noexcept {
    if (granted == required) return true;
    if (granted == "*") return true;
    const auto gpos = granted.find(':');
    if (gpos == std::string_view::npos) return false;
    const auto rpos = required.find(':');
    if (rpos == std::string_view::npos) return false;
    const std::string_view g_service = granted.substr(0, gpos);
    const std::string_view g_action = granted.substr(gpos + 1);
    const std::string_view r_service = required.substr(0, rpos);
    const std::string_view r_action = required.substr(rpos + 1);
    if (g_action == "*" && g_service == r_service) return true;
    if (g_service == "*" && g_action == r_action) return true;
    return false;
}

}  // namespace korva::engine::scope
