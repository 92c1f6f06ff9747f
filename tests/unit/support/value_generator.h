// A deterministic, seeded generator of versions, requirements, identities and specs for
// property tests. Each alphabet choice says which texts the generated value may hold.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "src/pkgspec.h"
#include "src/version.h"

namespace korvel::test {

class ValueGenerator {
public:
    explicit ValueGenerator(std::uint64_t seed) : random_(seed) {}

    bool chance(std::uint64_t percent) { return pick(0, 99) < percent; }

    std::uint64_t pick(std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
    }

    std::uint32_t number() {
        switch (pick(0, 3)) {
            case 0:
                return static_cast<std::uint32_t>(pick(0, 9));
            case 1:
                return static_cast<std::uint32_t>(pick(0, 1000));
            case 2:
                return std::numeric_limits<std::uint32_t>::max();
            default:
                return static_cast<std::uint32_t>(
                    pick(0, std::numeric_limits<std::uint32_t>::max()));
        }
    }

    /// Up to `max_length` characters, each taken from `alphabet`'s UTF-8 characters.
    std::string text(const std::vector<std::string_view>& alphabet, std::size_t max_length) {
        std::string out;
        const auto length = pick(0, max_length);
        for (std::uint64_t i = 0; i < length; ++i) out += alphabet[pick(0, alphabet.size() - 1)];
        return out;
    }

    /// A version whose tag and build take characters from the alphabets given (the tag never
    /// holds "." or "+", as no version text can give it one).
    Version version(const std::vector<std::string_view>& tag_alphabet,
                    const std::vector<std::string_view>& build_alphabet) {
        Version version;
        version.namespace_ = chance(70) ? 0 : number();
        const auto count = pick(1, 5);
        for (std::uint64_t i = 0; i < count; ++i) version.numbers.push_back(number());
        if (chance(40)) {
            std::string tag = text(tag_alphabet, 6);
            std::erase_if(tag, [](char c) { return c == '.' || c == '+'; });
            version.prerelease = Prerelease{std::move(tag), number()};
        }
        if (chance(40)) version.build = text(build_alphabet, 6);
        return version;
    }

    /// A requirement: one of the six single kinds, or a list of two to four of them.
    VersionReq requirement(const std::vector<std::string_view>& alphabet) {
        if (chance(20)) {
            VersionReq::All all;
            const auto count = pick(2, 4);
            for (std::uint64_t i = 0; i < count; ++i) {
                all.parts.push_back(single_requirement(alphabet));
            }
            return VersionReq{std::move(all)};
        }
        return single_requirement(alphabet);
    }

    VersionReq single_requirement(const std::vector<std::string_view>& alphabet) {
        switch (pick(0, 5)) {
            case 0:
                return VersionReq{VersionReq::Any{}};
            case 1:
                return VersionReq{VersionReq::LessEq{version(alphabet, alphabet)}};
            case 2:
                return VersionReq{VersionReq::GreaterEq{version(alphabet, alphabet)}};
            case 3:
                return VersionReq{VersionReq::Exact{version(alphabet, alphabet)}};
            case 4:
                return VersionReq{VersionReq::Compatible{version(alphabet, alphabet)}};
            default:
                return VersionReq{VersionReq::Build{text(alphabet, 6)}};
        }
    }

    /// A spec: a name, then an exact version (as the identity form gives) or any requirement,
    /// then an architecture or none; versions, requirements and architectures take their
    /// characters from the alphabets given, which may hold what a spec text cannot carry.
    PkgSpec spec(const std::vector<std::string_view>& requirement_alphabet,
                 const std::vector<std::string_view>& arch_alphabet) {
        PkgSpec spec{name(), VersionReq{VersionReq::Any{}}, std::nullopt};
        spec.version_req = chance(40) ? VersionReq{VersionReq::Exact{version(
                                            requirement_alphabet, requirement_alphabet)}}
                                      : requirement(requirement_alphabet);
        if (chance(60)) spec.arch = text(arch_alphabet, 8);
        return spec;
    }

    /// A text of up to `max_length` pieces of `kSpecTextPieces`: the separators of spec and
    /// identity texts, white space the readers trim, and pieces of names and versions.
    std::string spec_text(std::size_t max_length) { return text(kSpecTextPieces, max_length); }

    static inline const std::vector<std::string_view> kSpecTextPieces = {
        "a", "x", "1", "0", ".", "+", "-", ":", ",", "(", ")", " ", "@", "=", "*",
        "~", ">=", "<=", "\t", "\xc2\xa0", "rc.1", "1.0", "(*)"};

    /// A name of allowed characters that neither begins nor ends with white space.
    std::string name() {
        std::string name = text(kNameInner, 8);
        if (name.empty()) return name;
        return std::string(kNameEdge[pick(0, kNameEdge.size() - 1)]) + name +
               std::string(kNameEdge[pick(0, kNameEdge.size() - 1)]);
    }

    /// Characters allowed in names, some of them white space; never a forbidden one.
    static inline const std::vector<std::string_view> kNameInner = {
        "a", "z", "0", "9", "+", "-", ".", "_", "`", "\t", "\x01", "\x7f",
        "\xc3\xa9", "\xe2\x80\x83", "\xe6\x97\xa5"};
    /// Characters allowed in names that are not white space.
    static inline const std::vector<std::string_view> kNameEdge = {
        "a", "Z", "5", "+", "-", "_", "\xc3\xa9", "\xe6\x97\xa5"};

private:
    std::mt19937_64 random_;
};

}  // namespace korvel::test
