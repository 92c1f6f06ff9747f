// The front end's catalogue: every message the command line prints from a key.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "messages/runtime.h"

namespace korvel::cli::messages {

using korvel::messages::MessageArg;

/// Every entry of this catalogue, sorted by key; a view of the constant table.
std::span<const korvel::messages::CatalogueEntry> catalogue_entries() noexcept;

/// The text stored for exactly this locale tag and key.
std::optional<std::string_view> translate(std::string_view locale, std::string_view key);

/// The lookup with this catalogue's fallback; unlike the library's it makes no attempt in "en".
std::optional<std::string_view> translate_with_fallback(std::string_view locale,
                                                        std::string_view key);

/// The text of `key` in the current locale with its placeholders filled; the key itself when
/// the lookup finds nothing.
std::string format_message(std::string_view key, std::span<const MessageArg> args);
std::string format_message(std::string_view key, std::initializer_list<MessageArg> args = {});

}  // namespace korvel::cli::messages
