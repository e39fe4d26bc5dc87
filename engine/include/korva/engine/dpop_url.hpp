// The URL form that DPoP compares: "scheme://netloc/path" as Python's urllib.parse.urlparse
// splits a URL, so proofs checked here and URLs compared by Python callers agree exactly.
#pragma once

#include <string>
#include <string_view>

#include "korva/engine/result.hpp"

namespace korva::engine::dpop {

// Splits `url` (UTF-8; lone surrogates as WTF-8 are tolerated) the way urlparse() does and
// returns scheme + "://" + netloc + path: the scheme lower-cased, the network location exactly
// as written, the path without query, fragment and the ";" parameters of its last segment
// (for the schemes whose parameters urlparse splits). Fails, as urlparse raises ValueError,
// for an unbalanced or invalid bracketed host and for a network location that changes under
// NFKC normalisation into URL delimiters.
Result<std::string> normalize_url(std::string_view url);

// Whether `host` is an IPv6 address as Python's ipaddress.IPv6Address accepts it (scope id
// included), e.g. "::1", "fe80::1%eth0", "::ffff:192.0.2.1".
bool is_ipv6_address(std::string_view host) noexcept;

// Whether `host` is a dotted-quad IPv4 address as ipaddress.IPv4Address accepts it (no leading
// zeros, each octet at most 255).
bool is_ipv4_address(std::string_view host) noexcept;

}  // namespace korva::engine::dpop
