// The library's catalogue: the display texts of its catalogued error variants.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "messages/runtime.h"

namespace korvel::messages {

/// Every entry of this catalogue, sorted by key; a view of the constant table.
std::span<const CatalogueEntry> catalogue_entries() noexcept;

/// The text stored for exactly this locale tag and key.
std::optional<std::string_view> translate(std::string_view locale, std::string_view key);

/// The lookup with this catalogue's fallback, which ends with a last attempt in "en".
std::optional<std::string_view> translate_with_fallback(std::string_view locale,
                                                        std::string_view key);

/// The text of `key` in the current locale with its placeholders filled; the key itself when
/// no locale holds it.
std::string format_message(std::string_view key, std::span<const MessageArg> args);
std::string format_message(std::string_view key, std::initializer_list<MessageArg> args = {});

}  // namespace korvel::messages
