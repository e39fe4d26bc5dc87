/*
 * Checks scope::matches against a table of granted and required scope pairs. The rows cover exact
 * matches, the bare star wildcard, resource and action wildcards split at the first colon, case
 * sensitivity, untrimmed blanks, empty texts and bare colons. Each row becomes its own named test,
 * so a failing rule shows up by its label.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "case_names.hpp"
#include "korva/engine/scope.hpp"

namespace {

using korva::engine::testing::case_name;
using korva::engine::testing::quoted;

// One table row: the granted scope, the required scope, and whether the granted scope must cover
// the required one.
struct Case {
    const char* granted;
    const char* required;
    bool expected;
};

// Builds the readable part of each test name; an empty scope is shown as the word empty.
std::string label(const Case& c) {
    const auto text = [](std::string_view t) {
        return t.empty() ? std::string("empty") : std::string(t);
    };
    return text(c.granted) + (c.expected ? " covers " : " misses ") + text(c.required);
}

// gtest prints this for a failing row, with both scopes quoted.
void PrintTo(const Case& c, std::ostream* os) {
    *os << "granted " << quoted(c.granted) << (c.expected ? " covers " : " misses ") << "required "
        << quoted(c.required);
}

class ScopeTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScopeTable, Matches) {
    const Case& c = GetParam();
    EXPECT_EQ(korva::engine::scope::matches(c.granted, c.required), c.expected)
        << "granted=" << c.granted << " required=" << c.required;
}

// The first colon splits resource from action. A resource wildcard therefore covers nested
// actions, but an action wildcard does not reach past the first colon.
INSTANTIATE_TEST_SUITE_P(
    Rules, ScopeTable,
    ::testing::Values(Case{"calendar:read", "calendar:read", true},
                      Case{"*", "calendar:read", true}, Case{"*", "read", true},
                      Case{"calendar:*", "calendar:read", true}, Case{"api:*", "docs:read", false},
                      Case{"*:read", "docs:read", true}, Case{"*:read", "api:write", false},
                      Case{"users:read", "users:write", false}, Case{"read", "read", true},
                      Case{"read", "api:read", false}, Case{"api:read", "read", false},
                      Case{"api:read", "api:*", false}, Case{"api:read", "*", false},
                      Case{"*", "*", true},
                      // first colon splits; the rest of the text is the action
                      Case{"calendar:*", "calendar:events:read", true},
                      Case{"*:read", "calendar:events:read", false},
                      Case{"calendar:events:*", "calendar:events:read", false},
                      // "*:*" is not a global wildcard
                      Case{"*:*", "calendar:*", true}, Case{"*:*", "*:read", true},
                      Case{"*:*", "calendar:read", false},
                      // case-sensitive, nothing trimmed
                      Case{"calendar:*", "Calendar:read", false},
                      Case{"calendar:*", " calendar:read", false},
                      // empty texts and bare colons
                      Case{"", "", true}, Case{"", "a", false}, Case{"*:", "calendar:", true},
                      Case{"*:", "calendar:read", false}, Case{":read", ":read", true},
                      Case{"calendar:", "calendar:", true}),
    [](const ::testing::TestParamInfo<Case>& info) {
        return case_name(info.index, label(info.param));
    });

}  // namespace
