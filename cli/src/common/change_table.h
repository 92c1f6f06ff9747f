// The change table: the packages a command is about to install or remove, one row each, the
// cells coloured by their operation.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "src/pkgspec.h"

namespace korvel::cli::common {

/// The operation words of the change table.
inline constexpr std::string_view kInstall = "install";
inline constexpr std::string_view kRemove = "remove";

/// One planned change as the change table shows it.
struct Change {
    /// How the package is referred to: the plan entry's spec or the installation's spec.
    PkgSpec pkgspec;
    /// The package's name, version and architecture.
    PkgIdent ident;
    /// `kInstall` or `kRemove`.
    std::string_view operation;
};

/// One row of the change table; the field names are the column headers.
struct ChangeRow {
    std::string pkgspec;
    std::string version;
    std::string operation;
    std::string notes;

    /// The spec's text, the identity's version text and the operation word, each coloured by
    /// the operation (`style_operation`); empty notes.
    static ChangeRow from_change(Change change);
    /// "pkgspec", "version", "operation", "notes".
    static std::array<std::string_view, 4> headers();
    /// The four texts in column order.
    std::array<std::string_view, 4> fields() const;
};

/// `text` in red for "remove", green for "install", blue for any other operation word, when
/// standard output shows colours (the colour rule); the plain text otherwise.
std::string style_operation(std::string_view operation, std::string_view text);

/// `style_operation` of a value's text form.
template <class T>
    requires requires(const T& value) {
        { value.fmt() } -> std::convertible_to<std::string>;
    }
std::string style_operation(std::string_view operation, const T& value) {
    return style_operation(operation, value.fmt());
}

/// Writes the change table of `changes`, in their order, fitted to `width` columns.
void write_change_table(std::ostream& out, std::vector<Change> changes, std::size_t width);

/// Writes the change table on standard output, fitted to the columns of its terminal (80 when
/// it is none or its size cannot be read).
void print_change_table(std::vector<Change> changes);

}  // namespace korvel::cli::common
