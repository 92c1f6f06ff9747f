// The error of every database operation: a failure of the SQLite library, or one of the
// database layer's own checks on statements, rows and column values.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korvel {

/// The storage class of one SQLite value, as the column reads report it.
enum class ColumnType { Null, Integer, Real, Text, Blob };

/// "Null", "Integer", "Real", "Text" or "Blob".
std::string_view column_type_name(ColumnType type);

/// Any error value with a display text, kept whole so that a translated text is produced in the
/// locale current when it is displayed, not when it was caught.
class ErrorCause {
public:
    template <class E>
        requires(!std::same_as<std::decay_t<E>, ErrorCause> && requires(const E& error) {
            { error.fmt() } -> std::convertible_to<std::string>;
        })
    explicit ErrorCause(E error) : holder_(std::make_shared<Model<E>>(std::move(error))) {}

    /// A cause that is nothing but its text.
    static ErrorCause plain(std::string text);

    /// The cause's display text.
    std::string fmt() const { return holder_->fmt(); }

private:
    struct Holder {
        virtual ~Holder() = default;
        virtual std::string fmt() const = 0;
    };
    template <class E>
    struct Model final : Holder {
        explicit Model(E inner) : error(std::move(inner)) {}
        std::string fmt() const override { return error.fmt(); }
        E error;
    };
    struct PlainText {
        std::string text;
        std::string fmt() const { return text; }
    };

    std::shared_ptr<const Holder> holder_;
};

/// The failure of a database operation on any connection ("local.db" and every "repo.db").
class DatabaseError {
public:
    /// SQLite itself failed: its extended result code and, as a rule, its message.
    struct Sqlite {
        int extended_code = 0;
        std::optional<std::string> message;
    };
    /// A query that must give a row gave none.
    struct NoRow {};
    /// A query that must give exactly one row gave a second one.
    struct MoreThanOneRow {};
    /// A column held a value of another storage class than the read asked for.
    struct WrongColumnType {
        int index = 0;
        std::string name;
        ColumnType type = ColumnType::Null;
    };
    /// A row has no column of this name.
    struct UnknownColumnName {
        std::string name;
    };
    /// A stored value was read but does not convert into the value asked for.
    struct Conversion {
        int index = 0;
        ColumnType type = ColumnType::Null;
        ErrorCause cause;
    };
    /// A statement used against its shape (parameter count, rows where none are expected,
    /// a column index out of range): a fault of the calling code, not of the data.
    struct Misuse {
        std::string message;
    };

    using Kind = std::variant<Sqlite, NoRow, MoreThanOneRow, WrongColumnType, UnknownColumnName,
                              Conversion, Misuse>;

    DatabaseError(Kind kind) : kind_(std::move(kind)) {}

    static DatabaseError sqlite(int extended_code, std::optional<std::string> message) {
        return Kind{Sqlite{extended_code, std::move(message)}};
    }
    static DatabaseError no_row() { return Kind{NoRow{}}; }
    static DatabaseError more_than_one_row() { return Kind{MoreThanOneRow{}}; }
    static DatabaseError wrong_column_type(int index, std::string name, ColumnType type) {
        return Kind{WrongColumnType{index, std::move(name), type}};
    }
    static DatabaseError unknown_column_name(std::string name) {
        return Kind{UnknownColumnName{std::move(name)}};
    }
    /// A conversion failure; `cause` is any error value with `fmt()`, or an `ErrorCause`.
    template <class E>
    static DatabaseError conversion(int index, ColumnType type, E cause) {
        if constexpr (std::same_as<E, ErrorCause>) {
            return Kind{Conversion{index, type, std::move(cause)}};
        } else {
            return Kind{Conversion{index, type, ErrorCause(std::move(cause))}};
        }
    }
    static DatabaseError misuse(std::string message) { return Kind{Misuse{std::move(message)}}; }

    const Kind& kind() const { return kind_; }
    /// The extended result code of an SQLite failure; nothing for the layer's own checks.
    std::optional<int> sqlite_code() const;

    /// The display text, e.g. "database is locked", "Query returned no rows" or
    /// "Invalid column type Null at index: 2, name: pkg_arch".
    std::string fmt() const;

private:
    Kind kind_;
};

}  // namespace korvel
