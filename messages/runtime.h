// The message-translation runtime shared by both catalogues: the process-wide current locale,
// exact lookups in a constant table, the fallback candidates of a locale tag, and placeholder
// filling.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::messages {

/// One named value handed to a message lookup.
struct MessageArg {
    std::string_view name;
    std::string_view value;
};

/// The locale tags a catalogue holds, in the column order of its table.
inline constexpr std::array<std::string_view, 3> kCatalogueLocales = {"en", "ja", "zh-CN"};

/// One key of a catalogue with its text in each of `kCatalogueLocales`.
struct CatalogueEntry {
    std::string_view key;
    std::array<std::string_view, kCatalogueLocales.size()> texts;
};

/// The current locale tag; "en" until the program entry sets it.
std::string_view current_locale();
/// Replaces the current locale tag (the program entry calls this once).
void set_current_locale(std::string_view locale);

/// Fills each "%{name}" whose name is among `args` with the first such value; other
/// placeholders stay as written and values are never scanned again.
std::string replace_placeholders(std::string_view text, std::span<const MessageArg> args);
std::string replace_placeholders(std::string_view text, std::initializer_list<MessageArg> args);

/// The text stored for exactly (locale, key) in a table sorted by key; allocates nothing.
std::optional<std::string_view> lookup_exact(std::span<const CatalogueEntry> table,
                                             std::string_view locale, std::string_view key);

/// The next locale tried after `candidate`: the part before its last "-", with every trailing
/// "-x" removed; nothing when `candidate` holds no "-". Always a prefix of `candidate`.
std::optional<std::string_view> next_fallback_candidate(std::string_view candidate);

/// Looks `key` up in `locale` and then in each fallback candidate; nothing when none holds it.
std::optional<std::string_view> lookup_with_fallback(std::span<const CatalogueEntry> table,
                                                     std::string_view locale,
                                                     std::string_view key);

/// The fetch both catalogues share: `text` or else the key itself, filled when there are args.
std::string fill_or_key(std::optional<std::string_view> text, std::string_view key,
                        std::span<const MessageArg> args);

}  // namespace korvel::messages
