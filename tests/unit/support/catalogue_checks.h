// Checks both catalogue tests make: the generated table holds exactly the keys of its checked
// copy, and each key names the same placeholders in every locale.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "messages/runtime.h"
#include "tests/unit/messages/expected_library_messages.h"

namespace korvel::test {

/// The names of the "%{name}" placeholders in `text`, found as the runtime finds them.
inline std::set<std::string_view> placeholder_names(std::string_view text) {
    std::set<std::string_view> names;
    std::size_t open = text.find("%{");
    while (open != std::string_view::npos) {
        const std::size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) break;
        names.insert(text.substr(open + 2, close - open - 2));
        open = text.find("%{", close + 1);
    }
    return names;
}

/// The keys of `table` with no entry in `copy`, then those of `copy` with none in `table`.
inline void expect_same_keys(std::span<const messages::CatalogueEntry> table,
                             std::span<const ExpectedMessage> copy) {
    std::set<std::string_view> table_keys;
    for (const auto& entry : table) table_keys.insert(entry.key);
    std::set<std::string_view> copy_keys;
    for (const auto& expected : copy) {
        EXPECT_TRUE(copy_keys.insert(expected.key).second) << "repeated in the copy: " << expected.key;
    }
    std::vector<std::string_view> only_in_table;
    std::set_difference(table_keys.begin(), table_keys.end(), copy_keys.begin(), copy_keys.end(),
                        std::back_inserter(only_in_table));
    std::vector<std::string_view> only_in_copy;
    std::set_difference(copy_keys.begin(), copy_keys.end(), table_keys.begin(), table_keys.end(),
                        std::back_inserter(only_in_copy));
    EXPECT_EQ(only_in_table, std::vector<std::string_view>{}) << "keys missing from the copy";
    EXPECT_EQ(only_in_copy, std::vector<std::string_view>{}) << "keys missing from the catalogue";
}

/// Every locale's text of each key names the same placeholders as its English text.
inline void expect_same_placeholders_in_every_locale(
    std::span<const messages::CatalogueEntry> table) {
    for (const auto& entry : table) {
        const auto english = placeholder_names(entry.texts[0]);
        for (std::size_t i = 1; i < entry.texts.size(); ++i) {
            EXPECT_EQ(placeholder_names(entry.texts[i]), english)
                << entry.key << " in " << messages::kCatalogueLocales[i];
        }
    }
}

}  // namespace korvel::test
