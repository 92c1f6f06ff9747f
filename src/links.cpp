#include "src/links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "src/common/file.h"
#include "src/common/utf8.h"
#include "src/korvel.h"

namespace korvel::links {
namespace {

using common::IoError;
using common::JsonError;
using common::JsonReader;

// Errors of a kind alone carry the kind's description as their text.
IoError invalid_input() { return IoError::custom("invalid input parameter"); }
IoError invalid_data() { return IoError::custom("invalid data"); }
IoError not_found() { return IoError::custom("entity not found"); }

enum class Field : std::uint8_t { From, To, Default };
constexpr std::string_view kKeys[] = {"from", "to", "default"};
constexpr std::size_t kRequiredFieldCount = 2;  // from, to

Result<void, JsonError> read_field(JsonReader& reader, Field field, LinkDescription& link) {
    switch (field) {
        case Field::From: return reader.read_string_into(link.from);
        case Field::To: return reader.read_string_into(link.to);
        case Field::Default: {
            auto value = reader.read_bool();
            if (!value) return Fail{std::move(value).error()};
            link.default_ = *value;
            return {};
        }
    }
    return {};
}

constexpr common::JsonRecordShape kShape{
    .keys = kKeys,
    .required = kRequiredFieldCount,
    .expecting = LinkDescription::expecting,
    .expecting_elements = LinkDescription::expecting_elements,
    .unknown_keys_once = true,
};

// A path split the way paths compare: whether it begins at the root, then its names. Empty
// names (repeated or trailing "/") and "." are left out, except a leading "." of a relative
// path, which says the path is explicitly relative.
struct PathComponents {
    bool absolute = false;
    std::vector<std::string_view> names;

    explicit PathComponents(std::string_view path) : absolute(!path.empty() && path[0] == '/') {
        bool first = true;
        while (!path.empty()) {
            const std::size_t slash = path.find('/');
            const std::string_view name = path.substr(0, slash);
            const bool leading_dot = first && !absolute && name == ".";
            if (!name.empty() && (name != "." || leading_dot)) names.push_back(name);
            first = false;
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
    }

    friend bool operator==(const PathComponents&, const PathComponents&) = default;

    // The path without its last name: nothing when there is no name to drop (the empty path or
    // the root); the empty path for a single relative name (the working directory).
    std::optional<std::string> parent() const {
        if (names.empty()) return std::nullopt;
        std::string text = absolute ? "/" : "";
        for (std::size_t i = 0; i + 1 < names.size(); ++i) {
            if (i > 0) text += '/';
            text += names[i];
        }
        return text;
    }

    void drop_last() { names.pop_back(); }
};

// A NUL byte would cut the path short where the system reads it, so that another path than the
// one written would be used.
bool usable_paths(const LinkDescription& link) {
    return link.from.find('\0') == std::string::npos && link.to.find('\0') == std::string::npos;
}

std::filesystem::path target_of(const Korvel& korvel, const PkgIdent& ident,
                                const LinkDescription& link) {
    // The usual join: a `from` beginning with "/" replaces the store directory.
    return korvel.store_dir(ident) / link.from;
}

Result<std::string, IoError> read_link_text(const std::string& path) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
        if (length < 0) return Fail{IoError::last()};
        // A text that fills the buffer may have been cut off: read again with more room.
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

// The directories of `dir` and its ancestors that do not exist yet, deepest first; `dir` empty
// stands for the working directory, which exists.
std::vector<std::filesystem::path> missing_directories(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = dir; !at.empty() && ::access(at.c_str(), F_OK) != 0;
         at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    return missing;
}

// A link is on disk once its directory is synced, and so is each directory made for it once
// the directory holding it is.
Result<void, IoError> sync_entries(const std::filesystem::path& dir,
                                   const std::vector<std::filesystem::path>& made) {
    if (auto synced = common::sync_directory(dir.empty() ? "." : dir); !synced) return synced;
    for (const auto& made_dir : made) {
        const std::filesystem::path holder = made_dir.parent_path();
        if (auto synced = common::sync_directory(holder.empty() ? "." : holder); !synced) {
            return synced;
        }
    }
    return {};
}

}  // namespace

Result<void, IoError> remove_empty_ancestors(std::string_view path) {
    std::optional<IoError> failed;
    PathComponents ancestor(path);
    while (auto parent = ancestor.parent()) {
        if (!parent->empty() && ::rmdir(parent->c_str()) != 0 && !failed) {
            IoError error = IoError::last();
            if (error.is_system_failure()) failed = std::move(error);
        }
        ancestor.drop_last();
    }
    if (failed) return Fail{std::move(*failed)};
    return {};
}

Result<LinkDescription, JsonError> LinkDescription::deserialize(std::string_view text) {
    JsonReader reader(text);
    LinkDescription link;
    auto read = reader.read_record(
        kShape,
        [&](JsonReader& field_reader, std::size_t index) {
            return read_field(field_reader, static_cast<Field>(index), link);
        },
        [](JsonReader&, char) { return Result<void, JsonError>(); });
    if (!read) return Fail{std::move(read).error()};
    if (auto finished = reader.finish(); !finished) return Fail{std::move(finished).error()};
    return link;
}

LinksReader::LinksReader(std::unique_ptr<common::FileDescriptor> file)
    : file_(std::move(file)), buffer_(kBufferSize) {}

Result<LinksReader, IoError> open_links_file(const std::filesystem::path& path) {
    auto file = std::make_unique<common::FileDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file->valid()) return Fail{IoError::last()};
    return LinksReader(std::move(file));
}

bool LinksReader::fill() {
    // One failed read may be a passing fault; a second in a row is taken for a device that
    // keeps failing, which ends the file.
    for (int failures = 0; failures < 2;) {
        const ssize_t count = ::read(file_->get(), buffer_.data(), buffer_.size());
        if (count > 0) {
            start_ = 0;
            end_ = static_cast<std::size_t>(count);
            return true;
        }
        if (count == 0) return false;
        if (errno != EINTR) ++failures;
    }
    return false;
}

std::optional<std::string> LinksReader::next_line() {
    if (!file_) return std::nullopt;
    std::string line;
    for (;;) {
        if (start_ == end_ && !fill()) break;
        const char* begin = buffer_.data() + start_;
        const auto* line_feed = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
        if (line_feed != nullptr) {
            line.append(begin, line_feed);
            start_ += static_cast<std::size_t>(line_feed - begin) + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        line.append(begin, end_ - start_);
        start_ = end_;
    }
    // The end of the file (or a file that cannot be read any further): a last line without
    // a line end is still a line.
    file_.reset();
    if (!line.empty()) return line;
    return std::nullopt;
}

std::optional<LinksItem> LinksReader::next() {
    for (;;) {
        auto line = next_line();
        if (!line) return std::nullopt;
        // A line that is not text is no description at all; it is passed over silently.
        if (!common::utf8::is_valid(*line)) continue;
        auto link = LinkDescription::deserialize(*line);
        if (!link) return LinksItem(Fail{IoError::custom(link.error().fmt())});
        return LinksItem(std::move(link).value());
    }
}

Result<void, IoError> create_link(Korvel& korvel, const PkgIdent& ident,
                                  const LinkDescription& link) {
    if (!usable_paths(link)) return Fail{invalid_input()};
    const std::filesystem::path target = target_of(korvel, ident, link);
    const auto parent = PathComponents(link.to).parent();
    if (!parent) return Fail{invalid_input()};
    const std::vector<std::filesystem::path> made = missing_directories(*parent);
    if (!parent->empty()) {
        // Each missing directory with mode 0777 less the umask; an existing one is fine.
        std::error_code error;
        std::filesystem::create_directories(*parent, error);
        if (error) return Fail{IoError::from_code(error.value())};
    }
    // Never replaces what is there: an existing file or link makes this fail with EEXIST.
    if (::symlink(target.c_str(), link.to.c_str()) != 0) return Fail{IoError::last()};
    return sync_entries(*parent, made);
}

Result<void, IoError> remove_link(Korvel& korvel, const PkgIdent& ident,
                                  const LinkDescription& link,
                                  const std::function<void(const std::string&)>& before_unlink) {
    if (!usable_paths(link)) return Fail{invalid_input()};
    const std::filesystem::path target = target_of(korvel, ident, link);
    auto text = read_link_text(link.to);
    if (!text) return Fail{std::move(text).error()};
    // Only a link into this package's own store directory is ours: one that another package
    // has taken over stays.
    if (!(PathComponents(*text) == PathComponents(target.native()))) return Fail{invalid_data()};
    struct stat status {};
    if (::stat(link.to.c_str(), &status) != 0) return Fail{not_found()};
    if (!read_link_text(link.to)) return Fail{invalid_data()};
    if (before_unlink) before_unlink(link.to);
    return remove_link_at(link.to);
}

Result<void, IoError> remove_link_at(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return Fail{IoError::last()};
    auto emptied = remove_empty_ancestors(path);
    // The nearest directory left holds the last entry that went: the link, or the highest
    // directory emptied with it. Unsynced, a power cut could bring the link back.
    std::filesystem::path kept = path;
    do {
        kept = kept.parent_path();
    } while (!kept.empty() && ::access(kept.c_str(), F_OK) != 0 && kept != kept.parent_path());
    if (kept.empty()) kept = ".";
    if (auto synced = common::sync_directory(kept); !synced) return synced;
    return emptied;
}

}  // namespace korvel::links
