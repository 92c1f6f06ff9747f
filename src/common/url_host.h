// The host parser of URLs: domains (through UTS #46), IPv4, IPv6 and opaque hosts. Used only by
// src/common/url.
#pragma once

#include <string>
#include <string_view>

#include "src/common/result.h"
#include "src/common/url.h"

namespace korvel::common {

/// Parses the host text of an authority (as written, still percent-encoded) and gives its
/// serialisation. `special` selects domain rules (http, file, ...) over opaque-host rules.
Result<std::string, UrlError> parse_url_host(std::string_view input, bool special);

}  // namespace korvel::common
