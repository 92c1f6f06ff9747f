/*
 * Keeps the process-wide locale tag and does the catalogue lookups. An exact lookup finds the
 * locale's column in kCatalogueLocales and then the key by binary search. The fallback lookup
 * retries with ever shorter tags. fill_or_key puts "%{name}" values into whichever text was found,
 * or into the key itself.
 */
#include "messages/runtime.h"

#include <algorithm>

namespace korvel::messages {
namespace {

std::string& current_locale_storage() {
    // A function-local static, so the tag is set up on first use and never read before that.
    static std::string locale = "en";
    return locale;
}

}  // namespace

std::string_view current_locale() { return current_locale_storage(); }

void set_current_locale(std::string_view locale) { current_locale_storage().assign(locale); }

std::string replace_placeholders(std::string_view text, std::span<const MessageArg> args) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find("%{", pos);
        // An unclosed "%{" ends the scan; everything from pos on is copied unchanged by the final
        // append.
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) break;
        const std::string_view name = text.substr(open + 2, close - open - 2);
        const auto arg = std::find_if(args.begin(), args.end(),
                                      [&](const MessageArg& a) { return a.name == name; });
        out.append(text.substr(pos, open - pos));
        if (arg != args.end()) {
            out.append(arg->value);
        } else {
            out.append(text.substr(open, close + 1 - open));
        }
        // Scanning resumes after the placeholder in the source text, so an inserted value is never
        // expanded: "a %{n} b" with n = "X" gives "a X b", and an unknown name is copied with its
        // braces.
        pos = close + 1;
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

std::string replace_placeholders(std::string_view text, std::initializer_list<MessageArg> args) {
    return replace_placeholders(text, std::span<const MessageArg>(args.begin(), args.size()));
}

std::optional<std::string_view> lookup_exact(std::span<const CatalogueEntry> table,
                                             std::string_view locale, std::string_view key) {
    const auto column = std::find(kCatalogueLocales.begin(), kCatalogueLocales.end(), locale);
    if (column == kCatalogueLocales.end()) return std::nullopt;
    // Binary search by key, so the table must be sorted by key or present keys are missed.
    const auto entry = std::lower_bound(
        table.begin(), table.end(), key,
        [](const CatalogueEntry& e, std::string_view k) { return e.key < k; });
    if (entry == table.end() || entry->key != key) return std::nullopt;
    return entry->texts[static_cast<std::size_t>(column - kCatalogueLocales.begin())];
}

std::optional<std::string_view> next_fallback_candidate(std::string_view candidate) {
    const std::size_t dash = candidate.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view next = candidate.substr(0, dash);
    while (next.ends_with("-x")) next.remove_suffix(2);
    return next;
}

std::optional<std::string_view> lookup_with_fallback(std::span<const CatalogueEntry> table,
                                                     std::string_view locale,
                                                     std::string_view key) {
    std::optional<std::string_view> candidate = locale;
    // Each candidate is a shorter prefix of the one before, so the loop ends once no "-" remains.
    while (candidate) {
        if (auto text = lookup_exact(table, *candidate, key)) return text;
        candidate = next_fallback_candidate(*candidate);
    }
    return std::nullopt;
}

std::string fill_or_key(std::optional<std::string_view> text, std::string_view key,
                        std::span<const MessageArg> args) {
    const std::string_view found = text.value_or(key);
    // Without args the text is returned as stored, placeholders included.
    if (args.empty()) return std::string(found);
    return replace_placeholders(found, args);
}

}  // namespace korvel::messages
