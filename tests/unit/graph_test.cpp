/*
 * Checks the dependency planner (select_newest, plan_install, expand, the dedup helpers,
 * plan_upgrade and GraphError's texts) by turning every plan into strings and comparing ordered
 * lists. Small worlds are built in a fresh PackageWorld from tables of package definitions and
 * installations. A reference walk (plain_expand, plain_dedup, plain_plan_install,
 * plain_plan_upgrade_of) restates the planning rules as a stack walk that remembers nothing.
 * Random ring-free worlds over two or three repositories must give the same texts from both, for
 * plans and failures alike. Layered graphs check that a package reached by a huge number of paths
 * is planned once, in the plain walk's order.
 */
#include "src/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "src/korvel.h"
#include "src/local/installation.h"
#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/package_world.h"

namespace korvel::graph {
namespace {

using test::LocaleGuard;
using test::must_ident;
using test::must_spec;
using test::PackageDef;
using test::PackageWorld;

using Texts = std::vector<std::string>;

// "SPEC => IDENT", then " (auto)" for a dependency; "REPO:" before the identity when asked.
std::string entry_text(const PlanEntry& entry, bool with_repo = false) {
    // Example: spec "d (>=1)" chosen as d=1.0@h from repository "main" as a dependency gives "d
    // (>=1) => main:d=1.0@h (auto)" with with_repo, or "d (>=1) => d=1.0@h (auto)" without. The
    // spec comes first, so two entries that resolve to one identity through different specs still
    // give different texts.
    std::string text = entry.pkgspec.fmt() + " => ";
    // A record with no repository prints "-", so such entries still format.
    if (with_repo) text += entry.package.repo.value_or("-") + ":";
    text += entry.package.ident().fmt();
    if (entry.auto_install) text += " (auto)";
    return text;
}

// Keeps the entries' order, since every test compares plans as ordered lists.
Texts entry_texts(const std::vector<PlanEntry>& entries, bool with_repo = false) {
    Texts texts;
    for (const auto& entry : entries) texts.push_back(entry_text(entry, with_repo));
    return texts;
}

// One formatted identity per input, in order; repeats are kept.
Texts ident_texts(const std::vector<PkgIdent>& idents) {
    Texts texts;
    for (const auto& ident : idents) texts.push_back(ident.fmt());
    return texts;
}

// Each text goes through must_spec in order, so a request keeps the order it is written in.
std::vector<PkgSpec> specs_of(const Texts& texts) {
    std::vector<PkgSpec> specs;
    for (const auto& text : texts) specs.push_back(must_spec(text));
    return specs;
}

// An installed package and the spec it was installed by (its name when empty).
struct Installed {
    PackageDef package;
    std::string spec = {};
};

// Every table world has a single repository, "main", configured before anything is published to
// it. Installations follow in list order, each recorded under its spec, so listing one identity
// twice gives two rows.
void build(PackageWorld& world, const std::vector<PackageDef>& index,
           const std::vector<Installed>& installed) {
    world.configure("main");
    world.publish_all("main", index);
    for (const auto& item : installed) world.install(item.package, item.spec);
}

// ---- select_newest

TEST(SelectNewest, PrefersTheHostArchitectureThenTheNewestThenTheOneFoundLast) {
    // One row: the candidate identities in the order they are found, and the identity expected
    // back.
    struct Case {
        Texts candidates;
        std::string chosen;
    };
    // The rows expect these rules in turn: "@h" beats any other architecture whatever its version
    // (a=1.0@h over a=2.0@o, and over the unknown "zzz"); among the rest the newest version wins;
    // on a tie the later candidate wins, whatever the names.
    const Case cases[] = {
        {{"a=1.0@h"}, "a=1.0@h"},
        {{"a=1.0@h", "a=2.0@h", "a=1.5@h"}, "a=2.0@h"},
        {{"a=2.0@o", "a=1.0@h"}, "a=1.0@h"},
        {{"a=1.0@h", "a=2.0@zzz"}, "a=1.0@h"},
        {{"a=1.0@o", "a=3.0@p", "a=2.0@q"}, "a=3.0@p"},
        // Equal versions: the one found last.
        {{"a=1.0@h", "p=1.0@h"}, "p=1.0@h"},
        {{"p=1.0@h", "a=1.0@h"}, "a=1.0@h"},
        {{"a=1.0@o", "b=1.0@p"}, "b=1.0@p"},
        {{"a=1.0@o", "b=1.0@p", "c=0.5@h"}, "c=0.5@h"},
        // Names play no part in the order.
        {{"z=1.0@h", "a=2.0@h"}, "a=2.0@h"},
        {{"a=1.0-rc.1@h", "a=1.0@h", "a=1:0.1@h"}, "a=1:0.1@h"},
    };
    // Each row is parsed, ranked against kHostArch and compared as text; on failure the candidate
    // list is printed so the row can be found.
    for (const auto& c : cases) {
        std::vector<PkgIdent> idents;
        for (const auto& text : c.candidates) idents.push_back(must_ident(text));
        EXPECT_EQ(select_newest(idents, PackageWorld::kHostArch).fmt(), c.chosen)
            << ::testing::PrintToString(c.candidates);
    }
}

// ---- plan_install as a table of small worlds

struct InstallCase {
    // Label passed to SCOPED_TRACE, naming the case in failure output.
    std::string what;
    std::vector<PackageDef> index;
    std::vector<Installed> installed;
    Texts request;
    // Written as {} in most rows, giving the default options.
    PlanOptions options;
    // The plan's entries, or the error's text.
    Texts expected;
};

// Collapses both outcomes into one list, the error's single text or the entries without
// repositories, so one EXPECT_EQ covers success rows and failure rows alike.
Texts plan_texts(PackageWorld& world, const Texts& request, PlanOptions options) {
    auto plan = plan_install(world.korvel(), specs_of(request), options);
    if (!plan) return {plan.error().fmt()};
    return entry_texts(*plan);
}

TEST(PlanInstall, GivesThePlanOfEachSmallWorld) {
    // Failure rows hold English text such as "item not found: gone (>=2.0)", so the locale is
    // fixed for the whole table.
    const LocaleGuard english("en");
    // Each PackageDef reads identity, dependencies, recommendations, provided concepts. First row
    // traced: r needs d1 and d2 and recommends c, and d1 needs e; the plan lists e before d1, then
    // d2, then c, and r last, with every entry but the requested r marked auto. The failure rows
    // expect one unresolvable spec anywhere to fail the whole request, and the installed r=0.5@h
    // to end a's walk before it can come back round to r.
    const InstallCase cases[] = {
        {"dependencies, then recommendations, in post-order",
         {{"r=1.0@h", {"d1", "d2"}, {"c"}},
          {"d1=1.0@h", {"e"}},
          {"d2=1.0@h"},
          {"c=1.0@h"},
          {"e=1.0@h"}},
         {},
         {"r"},
         {},
         {"e => e=1.0@h (auto)", "d1 => d1=1.0@h (auto)", "d2 => d2=1.0@h (auto)",
          "c => c=1.0@h (auto)", "r => r=1.0@h"}},
        {"an installed dependency is neither planned nor followed",
         {{"r=1.0@h", {"d", "f"}}, {"d=2.0@h", {"e"}}, {"e=1.0@h"}, {"f=1.0@h"}},
         {{{"d=1.0@h"}}},
         {"r"},
         {},
         {"f => f=1.0@h (auto)", "r => r=1.0@h"}},
        {"a diamond plans the shared package once, ahead of both",
         {{"r=1.0@h", {"a", "b"}}, {"a=1.0@h", {"l"}}, {"b=1.0@h", {"l (>=1)"}}, {"l=1.0@h"}},
         {},
         {"r"},
         {},
         {"l => l=1.0@h (auto)", "a => a=1.0@h (auto)", "b => b=1.0@h (auto)", "r => r=1.0@h"}},
        {"a requested package that is also a dependency keeps the user's spec",
         {{"r=1.0@h", {"d"}}, {"d=1.0@h"}},
         {},
         {"r", "d (>=1)"},
         {},
         {"d (>=1) => d=1.0@h", "r => r=1.0@h"}},
        {"two requested specs of one package: the first one named",
         {{"foo=1.0@h"}},
         {},
         {"foo", "foo (>=1)"},
         {},
         {"foo => foo=1.0@h"}},
        {"the host architecture before a newer one",
         {{"foo=2.0@o"}, {"foo=1.0@h"}, {"bar=3.0@o"}, {"bar=2.0@p"}},
         {},
         {"foo", "bar"},
         {},
         {"foo => foo=1.0@h", "bar => bar=3.0@o"}},
        {"equal versions: the candidate found later, a provider after the name",
         {{"x=1.0@h"}, {"p=1.0@h", {}, {}, {"x"}}},
         {},
         {"x"},
         {},
         {"x => p=1.0@h"}},
        {"a requirement is not applied to providers",
         {{"x=1.0@h"}, {"p=0.1@h", {}, {}, {"x"}}},
         {},
         {"x (>=1)"},
         {},
         {"x (>=1) => x=1.0@h"}},
        {"no recommendations: nor what only they pull in",
         {{"r=1.0@h", {"d"}, {"c"}}, {"d=1.0@h"}, {"c=1.0@h", {"f"}}, {"f=1.0@h"}},
         {},
         {"r"},
         {.no_recommends = true, .reinstall = false},
         {"d => d=1.0@h (auto)", "r => r=1.0@h"}},
        {"an installed request plans nothing",
         {{"r=2.0@h", {"d"}}, {"d=1.0@h"}},
         {{{"r=1.0@h"}}},
         {"r"},
         {},
         {}},
        {"an installed request with reinstall is planned, its installed needs are not",
         {{"r=2.0@h", {"d", "e"}}, {"d=1.0@h"}, {"e=1.0@h"}},
         {{{"r=1.0@h"}}, {{"d=1.0@h"}}},
         {"r"},
         {.no_recommends = false, .reinstall = true},
         {"e => e=1.0@h (auto)", "r => r=2.0@h"}},
        {"a spec without candidates fails the whole plan",
         {{"r=1.0@h", {"d"}}, {"d=1.0@h", {"gone (>=2.0)"}}, {"gone=1.0@h"}, {"s=1.0@h"}},
         {},
         {"s", "r"},
         {},
         {"item not found: gone (>=2.0)"}},
        {"the first failure in the walk's own order is reported",
         {{"r=1.0@h", {"m1 @x", "m2"}}},
         {},
         {"r"},
         {},
         {"item not found: m2"}},
        {"a candidate is needed even when the spec is installed",
         {{"r=1.0@h", {"d"}}},
         {{{"d=1.0@h"}}},
         {"r"},
         {},
         {"item not found: d"}},
        {"a package that depends on itself",
         {{"r=1.0@h", {"r"}}},
         {},
         {"r"},
         {},
         {"dependency ring detected"}},
        {"a ring through two packages",
         {{"r=1.0@h", {"a"}}, {"a=1.0@h", {"b (>=1)"}}, {"b=1.0@h", {"a"}}},
         {},
         {"r"},
         {},
         {"dependency ring detected"}},
        {"a ring through a recommendation",
         {{"r=1.0@h", {}, {"c"}}, {"c=1.0@h", {"r"}}},
         {},
         {"r"},
         {},
         {"dependency ring detected"}},
        {"the same ring without recommendations",
         {{"r=1.0@h", {}, {"c"}}, {"c=1.0@h", {"r"}}},
         {},
         {"r"},
         {.no_recommends = true, .reinstall = false},
         {"r => r=1.0@h"}},
        {"a ring through a concept",
         {{"r=1.0@h", {"virt"}}, {"impl=1.0@h", {"r (>=1)"}, {}, {"virt"}}},
         {},
         {"r"},
         {},
         {"dependency ring detected"}},
        {"an installed package breaks a ring",
         {{"r=1.0@h", {"a"}}, {"a=1.0@h", {"r"}}},
         {{{"r=0.5@h"}}},
         {"a"},
         {},
         {"a => a=1.0@h"}},
        {"a ring met after a failure elsewhere: the failure the plain walk meets first",
         {{"r=1.0@h", {"a", "gone"}}, {"a=1.0@h", {"a"}}},
         {},
         {"r"},
         {},
         {"item not found: gone"}},
    };
    // A new PackageWorld per row keeps installations and indexes from leaking between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PackageWorld world;
        build(world, c.index, c.installed);
        EXPECT_EQ(plan_texts(world, c.request, c.options), c.expected);
    }
}

// Both repositories hold an identical foo=1.0@h; the first key that open_repo_dbs iterates is
// taken as the repository expected to win.
TEST(PlanInstall, TheSameIdentityInTwoRepositoriesIsPlannedFromTheOneSearchedFirst) {
    PackageWorld world;
    world.publish("a", {"foo=1.0@h"});
    world.publish("b", {"foo=1.0@h"});
    const std::string first = repo::open_repo_dbs(world.korvel()).begin()->first;
    auto plan = plan_install(world.korvel(), {must_spec("foo")}, {});
    ASSERT_TRUE(plan) << plan.error().fmt();
    EXPECT_EQ(entry_texts(*plan, true), Texts{"foo => " + first + ":foo=1.0@h"});
    // The whole record is copied.
    repo::RepoPackage expected = test::repo_package_of({"foo=1.0@h"});
    expected.repo = first;
    EXPECT_EQ((*plan)[0].package, expected);
}

TEST(PlanInstall, ARepositoryWithoutAnIndexIsPassedOver) {
    PackageWorld world;
    // "never" is configured but nothing is published to it, so only "main" has an index; the plan
    // must still come from "main" with no error.
    world.configure("never");
    world.publish("main", {"foo=1.0@h"});
    EXPECT_EQ(plan_texts(world, {"foo"}, {}), Texts{"foo => foo=1.0@h"});
}

TEST(Expand, ListsEveryPackageOnceWithTheRequestLast) {
    PackageWorld world;
    // r names a twice ("a" and "a (>=1)") and a and b share l; expand must still list each package
    // once, shared l first and the request last, here with both flags false.
    build(world,
          {{"r=1.0@h", {"a", "b", "a (>=1)"}}, {"a=1.0@h", {"l"}}, {"b=1.0@h", {"l"}}, {"l=1.0@h"}},
          {});
    auto entries = expand(world.korvel(), must_spec("r"), false, false);
    ASSERT_TRUE(entries) << entries.error().fmt();
    EXPECT_EQ(entry_texts(*entries), (Texts{"l => l=1.0@h (auto)", "a => a=1.0@h (auto)",
                                            "b => b=1.0@h (auto)", "r => r=1.0@h"}));
}

// Three variants in three locales; the Database variant reads "Query returned no rows" in every
// locale, while the other two are translated.
TEST(GraphErrorText, EachVariantInEachLocale) {
    const std::pair<std::string_view, Texts> expected[] = {
        {"en", {"item not found: foo (>=2.0)", "dependency ring detected", "Query returned no rows"}},
        {"ja", {"項目が見つかりません：foo (>=2.0)", "依存関係の循環が検出されました",
                "Query returned no rows"}},
        {"zh-CN", {"找不到项目：foo (>=2.0)", "检测到依赖环", "Query returned no rows"}},
    };
    for (const auto& [locale, texts] : expected) {
        const LocaleGuard guard(locale);
        EXPECT_EQ((Texts{GraphError(GraphError::NotFound{"foo (>=2.0)"}).fmt(),
                         GraphError(GraphError::DependencyRing{"foo"}).fmt(),
                         GraphError(GraphError::Database{DatabaseError::no_row()}).fmt()}),
                  texts);
    }
}

TEST(Dedup, KeepsTheFirstOfEachIdentityAndNotesTheRequestedPairsInOrder) {
    // Builds an entry whose record comes from the identity alone, with auto_install set directly.
    const auto entry = [](std::string spec, std::string ident, bool auto_install) {
        return PlanEntry{must_spec(spec), test::repo_package_of({std::move(ident)}), auto_install};
    };
    // Four entries: a as an auto dependency, b requested, "a (>=1)" requested for the same a=1@h,
    // and "c" requested but resolved to b=1@h.
    const std::vector<PlanEntry> entries = {entry("a", "a=1@h", true), entry("b", "b=1@h", false),
                                            entry("a (>=1)", "a=1@h", false),
                                            entry("c", "b=1@h", false)};
    // dedup_entries keeps the first entry of each identity as it was, so a stays auto under spec
    // "a" though a later entry requested it directly, and c's entry is dropped behind b's.
    EXPECT_EQ(entry_texts(dedup_entries(entries)), (Texts{"a => a=1@h (auto)", "b => b=1@h"}));
    // Three pairs are expected, matching the three non-auto entries in order; the second pairs
    // a=1@h with "a (>=1)" and the third keeps spec "c" even though its identity repeats the first
    // pair's.
    const auto pairs = requested_pairs(entries);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[1].first.fmt(), "a=1@h");
    EXPECT_EQ(pairs[1].second.fmt(), "a (>=1)");
    EXPECT_EQ(pairs[2].second.fmt(), "c");
    // a=1@o differs from a=1@h only in architecture and is kept, while the repeated a=1@h is
    // dropped.
    EXPECT_EQ(ident_texts(dedup_idents({must_ident("a=1@h"), must_ident("b=1@h"),
                                        must_ident("a=1@h"), must_ident("a=1@o")})),
              (Texts{"a=1@h", "b=1@h", "a=1@o"}));
}

// ---- plan_upgrade as a table of small worlds

struct UpgradeCase {
    // Label for SCOPED_TRACE.
    std::string what;
    std::vector<PackageDef> index;
    std::vector<Installed> installed;
    // Specs passed to plan_upgrade; an empty list asks for every installation.
    Texts request;
    // Identities expected in plan->remove, in order.
    Texts remove;
    // Entries expected in plan->install, without repositories.
    Texts install;
};

TEST(PlanUpgrade, GivesThePlanOfEachSmallWorld) {
    // Third row traced: foo=1.0@h is installed, and old=1.0@h under "old (>=1)"; the index offers
    // foo=2.0@h needing old and new. Only foo is asked for, so foo=1.0@h is removed, the installed
    // old is neither planned nor followed, and new comes in as auto ahead of foo=2.0@h. The first
    // two rows show that an offer equal to the installed identity changes nothing, while a lower
    // one still replaces it.
    const UpgradeCase cases[] = {
        {"only the installed identity is offered: nothing changes",
         {{"foo=1.0@h"}},
         {{{"foo=1.0@h"}}},
         {},
         {},
         {}},
        {"only a lower version is offered: it replaces the installed one",
         {{"foo=0.9@h"}},
         {{{"foo=1.0@h"}}},
         {},
         {"foo=1.0@h"},
         {"foo => foo=0.9@h"}},
        {"a newer version with a new dependency and an installed one",
         {{"foo=2.0@h", {"old", "new"}}, {"old=2.0@h"}, {"new=1.0@h"}},
         {{{"foo=1.0@h", {"old"}}}, {{"old=1.0@h"}, "old (>=1)"}},
         {"foo"},
         {"foo=1.0@h"},
         {"new => new=1.0@h (auto)", "foo => foo=2.0@h"}},
        {"every installation when no spec is given, with its recorded spec",
         {{"foo=2.0@h"}, {"lib=1.5@h"}},
         {{{"foo=1.0@h", {"lib"}}}, {{"lib=1.0@h"}, "lib (>=1)"}},
         {},
         {"foo=1.0@h", "lib=1.0@h"},
         {"foo => foo=2.0@h", "lib (>=1) => lib=1.5@h"}},
        {"two specs matching one installation list it once",
         {{"foo=2.0@h"}},
         {{{"foo=1.0@h"}}},
         {"foo", "foo (>=1)"},
         {"foo=1.0@h"},
         {"foo => foo=2.0@h"}},
        {"a shared new dependency once",
         {{"a=2.0@h", {"n"}}, {"b=2.0@h", {"n"}}, {"n=1.0@h"}},
         {{{"a=1.0@h"}}, {{"b=1.0@h"}}},
         {},
         {"a=1.0@h", "b=1.0@h"},
         {"n => n=1.0@h (auto)", "a => a=2.0@h", "b => b=2.0@h"}},
        {"another architecture on the host replaces the installed one",
         {{"foo=1.0@h"}},
         {{{"foo=1.0@o"}}},
         {},
         {"foo=1.0@o"},
         {"foo => foo=1.0@h"}},
        {"a concept's provider found later replaces the installed provider",
         {{"impl1=1.0@h", {}, {}, {"virt"}}, {"impl2=1.0@h", {}, {}, {"virt"}}},
         {{{"impl1=1.0@h", {}, {}, {"virt"}}, "virt"}},
         {},
         {"impl1=1.0@h"},
         {"virt => impl2=1.0@h"}},
        {"an installation whose expansion fails is left as it is",
         {{"a=2.0@h", {"gone"}}, {"b=2.0@h"}},
         {{{"a=1.0@h"}}, {{"b=1.0@h"}}},
         {},
         {"b=1.0@h"},
         {"b => b=2.0@h"}},
        {"a ring through the upgraded package's own spec is left as it is",
         {{"a=2.0@h", {"b"}}, {"b=1.0@h", {"a"}}, {"c=2.0@h"}},
         {{{"a=1.0@h"}}, {{"c=1.0@h"}}},
         {},
         {"c=1.0@h"},
         {"c => c=2.0@h"}},
        {"a spec that matches nothing installed contributes nothing",
         {{"foo=2.0@h"}},
         {{{"foo=1.0@h"}}},
         {"bar"},
         {},
         {}},
    };
    // Every row expects success, so a planning error stops the test with the error's text and the
    // row's label.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PackageWorld world;
        build(world, c.index, c.installed);
        auto plan = plan_upgrade(world.korvel(), specs_of(c.request));
        ASSERT_TRUE(plan) << plan.error().fmt();
        EXPECT_EQ(ident_texts(plan->remove), c.remove);
        EXPECT_EQ(entry_texts(plan->install), c.install);
    }
}

TEST(PlanUpgrade, ARingThroughTheUpgradedPackagesOwnSpecFailsItsExpansion) {
    PackageWorld world;
    // a=1.0@h is installed, while the index's a=2.0@h needs b, which needs a.
    build(world, {{"a=2.0@h", {"b"}}, {"b=1.0@h", {"a"}}}, {{{"a=1.0@h"}}});
    // With reinstall the requested a does not end the walk, so a → b → a closes a ring, reported
    // with item "a".
    auto entries = expand(world.korvel(), must_spec("a"), false, true);
    ASSERT_FALSE(entries);
    const auto* ring = std::get_if<GraphError::DependencyRing>(&entries.error().kind());
    ASSERT_NE(ring, nullptr) << entries.error().fmt();
    EXPECT_EQ(ring->item, "a");
    // Without reinstall the installed "a" ends the walk.
    auto plain = expand(world.korvel(), must_spec("b"), false, false);
    ASSERT_TRUE(plain) << plain.error().fmt();
    // b itself is not installed, so it is planned as the requested entry, not as auto.
    EXPECT_EQ(entry_texts(*plain), Texts{"b => b=1.0@h"});
}

TEST(PlanUpgrade, AnInstallationThatCannotBeReadAgainFailsWithItsIdentity) {
    const LocaleGuard english("en");
    PackageWorld world;
    build(world, {{"foo=2.0@h"}}, {{{"foo=1.0@h"}}});
    // A second row of the same identity: the lookup by identity finds more than one.
    world.install({"foo=1.0@h"});
    // With no specs every installation is re-read by identity; the duplicate makes that read fail,
    // and the error names the identity as not found.
    auto plan = plan_upgrade(world.korvel(), {});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().fmt(), "item not found: foo=1.0@h");
}

TEST(PlanUpgrade, AnUnreadableListOfInstallationsFailsTheUpgradeOfEverything) {
    PackageWorld world;
    build(world, {{"foo=2.0@h"}}, {{{"foo=1.0@h"}}});
    // Rewrites install_pkgspec on every installation row with text that does not parse as a spec,
    // so the list of installations can no longer be read.
    auto broken = world.korvel().local_db.execute_batch(
        "UPDATE \"installation\" SET \"install_pkgspec\" = 'bad name (>=x)'");
    ASSERT_TRUE(broken);
    // With no specs the whole list is read, and its failure comes back as GraphError::Database.
    auto plan = plan_upgrade(world.korvel(), {});
    ASSERT_FALSE(plan);
    EXPECT_TRUE(std::holds_alternative<GraphError::Database>(plan.error().kind()))
        << plan.error().fmt();
    // With a spec, the failed lookup only counts as nothing matching.
    auto some = plan_upgrade(world.korvel(), {must_spec("foo")});
    ASSERT_TRUE(some);
    // Nothing is removed, so there is nothing to replace.
    EXPECT_TRUE(some->remove.empty());
}

// ---- The plain walk, as the resolver's rules state it, against the resolver

// One expansion by the plain rules: a stack of specs, every path walked anew, nothing
// remembered. Fails with the error's text. Only for graphs without rings.
std::optional<std::string> plain_expand(Korvel& korvel, const PkgSpec& requested,
                                        bool no_recommends, bool reinstall,
                                        std::vector<PlanEntry>& out) {
    // Opens the same repository databases the resolver searches, once per expansion.
    repo::RepoDbs dbs = repo::open_repo_dbs(korvel);
    std::vector<PkgSpec> stack{requested};
    std::vector<PlanEntry> result;
    // Depth-first: the spec pushed last is taken next, and each visit is appended in pre-order.
    // Nothing marks a spec as seen, so one reached by two paths is visited twice; plain_dedup
    // removes the repeats later.
    while (!stack.empty()) {
        const PkgSpec spec = stack.back();
        stack.pop_back();
        // Candidates are looked up before the installed check, so a spec without candidates fails
        // even when it is installed.
        const auto candidates = repo::find_candidates(dbs, spec);
        // The first spec without candidates, in the walk's own order, ends the expansion with its
        // NotFound text.
        if (candidates.empty()) return GraphError(GraphError::NotFound{spec.fmt()}).fmt();
        std::vector<PkgIdent> idents;
        for (const auto& candidate : candidates) idents.push_back(candidate.ident());
        const PkgIdent chosen = select_newest(idents, korvel.profile.host_arch);
        // Takes the record whose identity select_newest chose; when one identity sits in several
        // repositories, the first record in the candidate order is used.
        const auto& package = *std::find_if(candidates.begin(), candidates.end(),
                                            [&](const auto& c) { return c.ident() == chosen; });
        auto installed = local::find_installed(korvel, spec);
        const bool is_installed = installed && !installed->empty();
        // An installed spec is skipped and its needs are not followed, unless it is the requested
        // spec and reinstall is set. A dependency spec equal to the requested one counts as the
        // request here too.
        if (is_installed && (!(spec == requested) || !reinstall)) continue;
        // Every entry but the requested spec's is auto.
        result.push_back(PlanEntry{spec, package, !(spec == requested)});
        // Dependencies are pushed before recommendations, so recommendations are popped first;
        // after the reversal dependencies come before recommendations.
        for (const auto& dependency : package.manifest.dependencies) stack.push_back(dependency);
        if (!no_recommends) {
            for (const auto& recommendation : package.manifest.recommendations) {
                stack.push_back(recommendation);
            }
        }
    }
    // Reversing pre-order gives needs before needers. Trace of r needing d1 and d2 and
    // recommending c, with d1 needing e: visits r, c, d2, d1, e; reversed e, d1, d2, c, r.
    out.assign(result.rbegin(), result.rend());
    return std::nullopt;
}

std::vector<PlanEntry> plain_dedup(const std::vector<PlanEntry>& entries) {
    // Keeps the first entry of each identity by comparing it against every kept entry; later
    // repeats are dropped with their spec and auto flag.
    std::vector<PlanEntry> kept;
    for (const auto& entry : entries) {
        const bool seen = std::any_of(kept.begin(), kept.end(), [&](const PlanEntry& k) {
            return k.package.ident() == entry.package.ident();
        });
        if (!seen) kept.push_back(entry);
    }
    return kept;
}

// The plan's entries, or the error's text.
Texts plain_plan_install(Korvel& korvel, const std::vector<PkgSpec>& specs, PlanOptions options) {
    std::vector<PlanEntry> joined;
    // Expands each requested spec on its own; the first failing one ends the plan with its text,
    // and later specs are not tried.
    for (const auto& spec : specs) {
        std::vector<PlanEntry> expansion;
        if (auto error = plain_expand(korvel, spec, options.no_recommends, options.reinstall,
                                      expansion)) {
            return {*error};
        }
        joined.insert(joined.end(), expansion.begin(), expansion.end());
    }
    // Deduplicated in request order, so the first expansion to reach an identity sets its
    // position.
    std::vector<PlanEntry> plan = plain_dedup(joined);
    // A kept entry then takes the spec of the first non-auto entry of its identity anywhere in the
    // joined list. Example: request "r", "d (>=1)" with r needing d: joined is d (auto), r, d
    // (>=1); dedup keeps d (auto) and r; the pass rewrites the first to "d (>=1) => d=1.0@h".
    for (auto& entry : plan) {
        for (const auto& noted : joined) {
            if (!noted.auto_install && noted.package.ident() == entry.package.ident()) {
                entry.auto_install = false;
                entry.pkgspec = noted.pkgspec;
                break;
            }
        }
    }
    // With repositories, so the comparison also checks which repository each entry comes from.
    return entry_texts(plan, true);
}

// The upgrade by the plain rules for `specs` (every installation when empty), on the
// statements: its lists, or the error's text.
Texts plain_plan_upgrade_of(Korvel& korvel, const std::vector<PkgSpec>& specs) {
    std::vector<Installation> gathered;
    if (specs.empty()) {
        // A failure to read the full list becomes the Database error's text.
        auto all = local::all_installations(korvel.local_db);
        if (!all) return {GraphError(GraphError::Database{all.error()}).fmt()};
        gathered = *all;
    }
    for (const auto& spec : specs) {
        // A failed lookup is passed over as no match; a spec matching several installations adds
        // them all, and two specs may add the same installation twice.
        auto found = local::find_installed(korvel, spec);
        if (found) gathered.insert(gathered.end(), found->begin(), found->end());
    }
    std::vector<PkgIdent> remove;
    std::vector<PlanEntry> install;
    for (const auto& installation : gathered) {
        // Each gathered installation is read again by identity; a failed read ends the whole
        // upgrade with NotFound naming that identity.
        auto current = local::get_installation(korvel.local_db, installation.ident());
        if (!current) return {GraphError(GraphError::NotFound{installation.ident().fmt()}).fmt()};
        std::vector<PlanEntry> expansion;
        // The recorded spec is expanded with recommendations followed and reinstall set, so the
        // installed package does not end its own walk; an expansion that fails leaves that
        // installation out.
        if (plain_expand(korvel, current->install_pkgspec, false, true, expansion)) continue;
        // The last entry is the requested spec's choice, since the request is visited first and
        // the list is reversed; when it equals the installed identity nothing needs replacing.
        if (expansion.back().package.ident() == installation.ident()) continue;
        // An installation gathered twice is listed for removal once.
        if (std::find(remove.begin(), remove.end(), installation.ident()) == remove.end()) {
            remove.push_back(installation.ident());
        }
        // Entries from all installations are joined and deduplicated once, at the end.
        install.insert(install.end(), expansion.begin(), expansion.end());
    }
    Texts texts = ident_texts(remove);
    // "--" separates removals from installs, so one list compares both.
    texts.push_back("--");
    for (const auto& text : entry_texts(plain_dedup(install), true)) texts.push_back(text);
    return texts;
}

Texts upgrade_texts_of(Korvel& korvel, const std::vector<PkgSpec>& specs) {
    // Same text shape as plain_plan_upgrade_of, so the two compare directly.
    auto plan = plan_upgrade(korvel, specs);
    if (!plan) return {plan.error().fmt()};
    Texts texts = ident_texts(plan->remove);
    texts.push_back("--");
    for (const auto& text : entry_texts(plan->install, true)) texts.push_back(text);
    return texts;
}

// Both wrappers pass no specs, which asks for every installation.
Texts plain_plan_upgrade(Korvel& korvel) { return plain_plan_upgrade_of(korvel, {}); }

Texts upgrade_texts(Korvel& korvel) { return upgrade_texts_of(korvel, {}); }

// A random world without rings: package i needs only packages of higher numbers, by name
// (with or without a requirement or an architecture) or through a concept that only
// higher-numbered packages provide, in two repositories that share some identities.
void random_world(PackageWorld& world, std::mt19937& random, std::size_t count) {
    // roll(n) draws evenly from 0 to n − 1; roll(4) == 0 happens one time in four.
    const auto roll = [&](unsigned sides) { return std::uniform_int_distribution<unsigned>(0, sides - 1)(random); };
    const auto name = [](std::size_t i) { return "p" + std::to_string(i); };
    std::vector<std::vector<PackageDef>> repos(2);
    for (std::size_t i = 0; i < count; ++i) {
        // One or two versions per package, each on "h" except one in four on "o".
        const unsigned versions = 1 + roll(2);
        for (unsigned v = 1; v <= versions; ++v) {
            PackageDef def;
            const char* arch = roll(4) == 0 ? "o" : "h";
            def.ident = name(i) + "=" + std::to_string(v) + ".0@" + arch;
            // Only later packages are named, which keeps the world free of rings.
            for (std::size_t j = i + 1; j < count; ++j) {
                const unsigned pick = roll(10);
                const std::string target = pick < 6 ? name(j) : "c" + std::to_string(j - 1);
                std::string spec = target;
                if (roll(5) == 0) spec += " (>=2)";
                if (roll(8) == 0) spec += " @h";
                // Of pick's ten outcomes, 0 and 1 add a dependency, 2 a recommendation, and the
                // rest add nothing.
                if (pick < 2) {
                    def.dependencies.push_back(spec);
                } else if (pick < 3) {
                    def.recommendations.push_back(spec);
                }
            }
            // Package i may provide c<k> for some k < i, so every provider of c<k> is numbered
            // above k.
            if (i > 0 && roll(3) == 0) def.provides.push_back("c" + std::to_string(roll(static_cast<unsigned>(i))));
            // One version in six needs a name no package has, which gives the failures the test
            // counts.
            if (roll(6) == 0) def.dependencies.push_back("missing" + std::to_string(i));
            // where 0 puts the version in "one" only, 1 in "two" only, 2 in both, so some
            // identities are shared.
            const unsigned where = roll(3);
            if (where != 1) repos[0].push_back(def);
            if (where != 0) repos[1].push_back(def);
            // One version in five is installed, under its name or with an empty spec.
            if (roll(5) == 0) {
                world.install(def, roll(2) == 0 ? std::string(name(i)) : std::string());
            }
        }
    }
    world.publish_all("one", repos[0]);
    world.publish_all("two", repos[1]);
}

TEST(PlainWalkEquality, RandomWorldsWithoutRingsGiveThePlainWalksPlans) {
    std::size_t failures_compared = 0, plans_compared = 0;
    PackageWorld world;
    // Each seed drives its own mt19937, so a failing seed reproduces exactly.
    for (unsigned seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // One world, emptied for each seed: creating the files anew would only cost time.
        world.begin_local();
        // Installations and concepts of the local database, and packages and concepts of both
        // indexes, are emptied before the new world is written.
        test::must(world.korvel().local_db.execute_batch(
            "DELETE FROM \"installation\"; DELETE FROM \"concept\";"));
        for (const std::string repo_name : {"one", "two"}) {
            test::must(world.index(repo_name).conn.execute_batch(
                "DELETE FROM \"package\"; DELETE FROM \"concept\";"));
        }
        // 4 to 12 packages, depending on the seed.
        random_world(world, random, 4 + seed % 9);
        world.commit_local();

        // Same expression as the size passed to random_world, so every requested name exists.
        const std::size_t count = 4 + seed % 9;
        for (int round = 0; round < 3; ++round) {
            std::vector<PkgSpec> request;
            // One to three requests, each some p<k>; repeats are allowed.
            const std::size_t wanted = 1 + random() % 3;
            for (std::size_t k = 0; k < wanted; ++k) {
                request.push_back(must_spec("p" + std::to_string(random() % count)));
            }
            // Recommendations are skipped half the time and reinstall is set one time in three.
            const PlanOptions options{.no_recommends = random() % 2 == 0,
                                      .reinstall = random() % 3 == 0};
            const Texts expected = plain_plan_install(world.korvel(), request, options);
            auto plan = plan_install(world.korvel(), request, options);
            const Texts got = plan ? entry_texts(*plan, true) : Texts{plan.error().fmt()};
            // The first difference stops the test, and the trace names the seed.
            ASSERT_EQ(got, expected);
            (plan ? plans_compared : failures_compared)++;
        }
        // The upgrade of every installation is compared once per seed.
        ASSERT_EQ(upgrade_texts(world.korvel()), plain_plan_upgrade(world.korvel()));
    }
    // The worlds reach both outcomes often enough to mean something.
    EXPECT_GT(plans_compared, 200u);
    // Lower bounds on how often each outcome occurred across all seeds.
    EXPECT_GT(failures_compared, 50u);
    // Counts are printed so the spread of outcomes shows in the test log.
    std::printf("compared %zu plans and %zu failures\n", plans_compared, failures_compared);
}

// ---- The plan made with its lookups shared, against the plain walk on per-lookup statements

// A random world without rings over three repositories: packages named p<i> in several
// versions and three architectures, needing higher-numbered packages by name (with a
// requirement, an architecture, or both) or through concepts that only higher-numbered
// packages provide, with and without an architecture; the same identity often in several
// repositories; installations by name, by requirement, by concept and of packages no index
// offers any more, some of them twice; and local concept rows of packages not installed, which
// make the installed-package lookup of that concept fail.
void random_wide_world(PackageWorld& world, std::mt19937& random, std::size_t count) {
    // roll(n) draws evenly from 0 to n − 1.
    const auto roll = [&](unsigned sides) {
        return std::uniform_int_distribution<unsigned>(0, sides - 1)(random);
    };
    const auto name = [](std::size_t i) { return "p" + std::to_string(i); };
    const char* const arches[] = {"h", "o", "x"};
    std::vector<std::vector<PackageDef>> repos(3);
    for (std::size_t i = 0; i < count; ++i) {
        // One to three versions per package, each on one of three architectures.
        const unsigned versions = 1 + roll(3);
        for (unsigned v = 1; v <= versions; ++v) {
            PackageDef def;
            def.ident = name(i) + "=" + std::to_string(v) + ".0@" + arches[roll(3)];
            for (std::size_t j = i + 1; j < count; ++j) {
                // pick 0 and 1 add a dependency, 2 a recommendation, 3 to 11 nothing, so about one
                // later package in four is named.
                const unsigned pick = roll(12);
                if (pick >= 3) continue;
                // One name in three goes through concept c<j-1>, which only packages above j − 1
                // provide.
                std::string spec = roll(3) == 0 ? "c" + std::to_string(j - 1) : name(j);
                // One in four gets a requirement of 1 to 3, one in five an architecture,
                // independently.
                if (roll(4) == 0) spec += " (>=" + std::to_string(1 + roll(3)) + ")";
                if (roll(5) == 0) spec += std::string(" @") + arches[roll(3)];
                (pick < 2 ? def.dependencies : def.recommendations).push_back(spec);
            }
            // Half the packages above p0 provide a lower-numbered concept, a third of them with an
            // architecture, one in four listing it twice.
            if (i > 0 && roll(2) == 0) {
                std::string provided = "c" + std::to_string(roll(static_cast<unsigned>(i)));
                if (roll(3) == 0) provided += std::string("@") + arches[roll(3)];
                def.provides.push_back(provided);
                if (roll(4) == 0) def.provides.push_back(provided);  // the same row twice
            }
            // One version in eight needs a name no package has.
            if (roll(8) == 0) def.dependencies.push_back("missing" + std::to_string(i));
            bool anywhere = false;
            // Each repository takes the version independently with even odds, so it may be in
            // none, some or all three; anywhere records whether any index offers it.
            for (auto& repo : repos) {
                if (roll(2) == 0) {
                    repo.push_back(def);
                    anywhere = true;
                }
            }
            if (roll(4) == 0) {
                // how 0 installs under the name, 1 under a requirement on its own version, 2 under
                // its first provided concept when it has one, otherwise with an empty spec.
                const unsigned how = roll(4);
                const std::string spec = how == 0   ? name(i)
                                         : how == 1 ? name(i) + " (>=" + std::to_string(v) + ")"
                                         : how == 2 && !def.provides.empty()
                                             ? def.provides.front()
                                             : std::string();
                world.install(def, spec);
                // A second identical installation is made only for versions no index offers.
                if (!anywhere && roll(2) == 0) world.install(def, spec);  // two rows alike
            }
        }
    }
    // In one world in three a concept c0 to c3 gets a row for nowhere=1.0@h, which has no
    // installation.
    if (roll(3) == 0) {
        // A concept row whose provider has no installation.
        test::must(local::insert_concept(world.korvel().local_db,
                                         Concept::from_str("c" + std::to_string(roll(4))),
                                         must_ident("nowhere=1.0@h")));
    }
    // Repositories are named r0, r1 and r2.
    for (std::size_t r = 0; r < repos.size(); ++r) {
        world.publish_all("r" + std::to_string(r), repos[r]);
    }
}

TEST(SharedLookups, RandomWorldsGiveThePlansOfThePerLookupStatements) {
    std::size_t plans = 0, failures = 0, upgrades = 0, replaced = 0;
    PackageWorld world;
    for (unsigned seed = 1; seed <= 250; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Seeds are spread by a fixed multiplier so each world gets its own stream.
        std::mt19937 random(seed * 7919);
        world.begin_local();
        test::must(world.korvel().local_db.execute_batch(
            "DELETE FROM \"installation\"; DELETE FROM \"concept\";"));
        for (const std::string repo_name : {"r0", "r1", "r2"}) {
            test::must(world.index(repo_name).conn.execute_batch(
                "DELETE FROM \"package\"; DELETE FROM \"concept\";"));
        }
        // 3 to 12 packages, depending on the seed.
        const std::size_t count = 3 + seed % 10;
        random_wide_world(world, random, count);
        world.commit_local();

        // kind 0 (one in five) asks for a concept, kind 1 for a name on "@h", the other three for
        // a plain name.
        const auto random_spec = [&] {
            const unsigned kind = static_cast<unsigned>(random() % 5);
            const std::string target = kind == 0 ? "c" + std::to_string(random() % count)
                                                 : "p" + std::to_string(random() % count);
            return must_spec(kind == 1 ? target + " @h" : target);
        };
        for (int round = 0; round < 4; ++round) {
            std::vector<PkgSpec> request;
            // One to four specs per install request.
            for (std::size_t k = 0, wanted = 1 + random() % 4; k < wanted; ++k) {
                request.push_back(random_spec());
            }
            const PlanOptions options{.no_recommends = random() % 2 == 0,
                                      .reinstall = random() % 3 == 0};
            const Texts expected = plain_plan_install(world.korvel(), request, options);
            auto plan = plan_install(world.korvel(), request, options);
            ASSERT_EQ(plan ? entry_texts(*plan, true) : Texts{plan.error().fmt()}, expected);
            (plan ? plans : failures)++;
        }
        for (int round = 0; round < 3; ++round) {
            std::vector<PkgSpec> specs;
            // Round 0 passes no specs, so every installation is upgraded; rounds 1 and 2 pass one
            // to three specs.
            for (std::size_t k = 0, wanted = round == 0 ? 0 : 1 + random() % 3; k < wanted; ++k) {
                specs.push_back(random_spec());
            }
            const Texts expected = plain_plan_upgrade_of(world.korvel(), specs);
            ASSERT_EQ(upgrade_texts_of(world.korvel(), specs), expected);
            ++upgrades;
            // The position of "--" is the number of removed identities: {"a=1.0@h", "--", ...}
            // adds 1.
            replaced += static_cast<std::size_t>(
                std::find(expected.begin(), expected.end(), "--") - expected.begin());
        }
    }
    // The worlds reach every outcome often enough to mean something.
    EXPECT_GT(plans, 300u);
    EXPECT_GT(failures, 100u);
    EXPECT_GT(replaced, 200u);
    std::printf("compared %zu plans, %zu failures, %zu upgrades replacing %zu\n", plans,
                failures, upgrades, replaced);
}

// Layers of packages, each needing every package of the next layer: the number of paths
// grows as width^depth, the graph only as width^2 * depth.
std::vector<PackageDef> layered(std::size_t depth, std::size_t width) {
    // Names read n<layer>x<k>.
    const auto name = [](std::size_t layer, std::size_t k) {
        return "n" + std::to_string(layer) + "x" + std::to_string(k);
    };
    // Each package needs the even ones of the next layer and recommends the odd ones.
    const auto needing_layer = [&](std::string ident, std::size_t next_layer) {
        PackageDef def{std::move(ident)};
        // Packages of the last layer need nothing, since their next_layer exceeds depth.
        if (next_layer > depth) return def;
        for (std::size_t next = 0; next < width; ++next) {
            (next % 2 == 0 ? def.dependencies : def.recommendations)
                .push_back(name(next_layer, next));
        }
        return def;
    };
    // root needs layer 1, then layers 1 to depth hold width packages each, 1 + depth × width in
    // all: 16 for depth 5 and width 3.
    std::vector<PackageDef> defs{needing_layer("root=1.0@h", 1)};
    for (std::size_t layer = 1; layer <= depth; ++layer) {
        for (std::size_t k = 0; k < width; ++k) {
            defs.push_back(needing_layer(name(layer, k) + "=1.0@h", layer + 1));
        }
    }
    return defs;
}

TEST(LayeredGraph, ASmallOneGivesThePlainWalksOrder) {
    PackageWorld world;
    world.publish_all("main", layered(5, 3));  // 3^5 paths to each bottom package
    auto plan = plan_install(world.korvel(), {must_spec("root")}, {});
    ASSERT_TRUE(plan) << plan.error().fmt();
    // At this size the plain walk's repeated visits are still cheap, so its plan can be run and
    // compared.
    EXPECT_EQ(entry_texts(*plan, true), plain_plan_install(world.korvel(), {must_spec("root")}, {}));
    // 1 + 5 × 3 = 16 packages, each planned once.
    EXPECT_EQ(plan->size(), 16u);
}

TEST(LayeredGraph, MillionsOfPathsArePlannedOnceEachInTheSameOrder) {
    // plain_plan_install is not run here, since the plain walk remembers nothing and would visit
    // every path; the expected list, 3 × 24 + 1 = 73 entries, is written out instead.
    const std::size_t depth = 24, width = 3;  // 3^24 paths, about 2.8e11
    PackageWorld world;
    world.publish_all("main", layered(depth, width));
    auto plan = plan_install(world.korvel(), {must_spec("root")}, {});
    ASSERT_TRUE(plan) << plan.error().fmt();
    // The walk goes down the first children to the last layer, so layers come deepest first,
    // each in manifest order: the order the small graph above shows the plain walk giving.
    Texts expected;
    // The check layer >= 1 fails once layer reaches 0, so the unsigned counter never wraps.
    for (std::size_t layer = depth; layer >= 1; --layer) {
        // Dependencies (the even ones) before recommendations.
        for (const std::size_t k : {std::size_t{0}, std::size_t{2}, std::size_t{1}}) {
            const std::string name = "n" + std::to_string(layer) + "x" + std::to_string(k);
            expected.push_back(name + " => " + name + "=1.0@h (auto)");
        }
    }
    // root comes last and is not auto, being the request.
    expected.push_back("root => root=1.0@h");
    EXPECT_EQ(entry_texts(*plan), expected);
}

}  // namespace
}  // namespace korvel::graph
