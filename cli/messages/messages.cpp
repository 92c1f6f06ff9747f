/*
 * Answers the command line's message lookups from the one table included below, passing that table
 * to the shared messages runtime for exact lookups, fallback lookups and placeholder filling in
 * the current locale.
 */
#include "cli/messages/messages.h"

namespace korvel::cli::messages {
namespace {

using korvel::messages::CatalogueEntry;

#include "cli/messages/cli_catalogue.inc"

}  // namespace

std::span<const CatalogueEntry> catalogue_entries() noexcept { return kCatalogue; }

std::optional<std::string_view> translate(std::string_view locale, std::string_view key) {
    return korvel::messages::lookup_exact(kCatalogue, locale, key);
}

std::optional<std::string_view> translate_with_fallback(std::string_view locale,
                                                        std::string_view key) {
    return korvel::messages::lookup_with_fallback(kCatalogue, locale, key);
}

std::string format_message(std::string_view key, std::span<const MessageArg> args) {
    // A key with no text in any fallback locale comes back as the key itself, args unused.
    return korvel::messages::fill_or_key(
        translate_with_fallback(korvel::messages::current_locale(), key), key, args);
}

std::string format_message(std::string_view key, std::initializer_list<MessageArg> args) {
    // The span views the list's own array, which lives until this call returns.
    return format_message(key, std::span<const MessageArg>(args.begin(), args.size()));
}

}  // namespace korvel::cli::messages
