/*
 * Ties the shared runtime to this library's generated table kCatalogue: exact lookups, lookups
 * that fall back along the locale tag and then to "en", and formatting in the process's current
 * locale.
 */
#include "messages/messages.h"

namespace korvel::messages {
namespace {

#include "messages/library_catalogue.inc"

}  // namespace

std::span<const CatalogueEntry> catalogue_entries() noexcept { return kCatalogue; }

std::optional<std::string_view> translate(std::string_view locale, std::string_view key) {
    return lookup_exact(kCatalogue, locale, key);
}

std::optional<std::string_view> translate_with_fallback(std::string_view locale,
                                                        std::string_view key) {
    if (auto text = lookup_with_fallback(kCatalogue, locale, key)) return text;
    // Reached only when neither the locale nor any shorter tag holds the key; a key that "en"
    // lacks too gives nothing.
    return translate("en", key);
}

std::string format_message(std::string_view key, std::span<const MessageArg> args) {
    return fill_or_key(translate_with_fallback(current_locale(), key), key, args);
}

std::string format_message(std::string_view key, std::initializer_list<MessageArg> args) {
    return format_message(key, std::span<const MessageArg>(args.begin(), args.size()));
}

}  // namespace korvel::messages
