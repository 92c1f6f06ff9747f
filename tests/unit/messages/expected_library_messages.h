// Every text of the library catalogue, kept here as a checked copy: a typo on either side fails.
#pragma once

#include <array>
#include <string_view>

namespace korvel::test {

// One catalogue key with its expected text for each of the three locales the tests check. Every
// field is a view over a string literal, so the whole table can be constexpr with no storage of
// its own.
struct ExpectedMessage {
    // The dotted key, passed unchanged to translate for every locale in
    // EveryTextMatchesTheCheckedCopy.
    std::string_view key;
    // Expected result of translate("en", key). It is compared byte for byte, so a typo on either
    // side fails.
    std::string_view en;
    // Expected text for the tag "ja". Placeholders such as %{error} stay literal here, because
    // translate returns the text unfilled.
    std::string_view ja;
    // Expected text for the tag "zh-CN". The field uses an underscore because an identifier cannot
    // hold a dash; the lookup tag keeps the dash.
    std::string_view zh_cn;
};

// The count 20 is part of the type. An extra row fails to compile, while a dropped row leaves a
// value-initialised entry of empty views at the end. The raw literals with the txt delimiter let
// texts hold double quotes, as common.CopyError does, without escapes.
inline constexpr std::array<ExpectedMessage, 20> kExpectedLibraryMessages = {{
    {"BuildKorvelError.Lock",
     R"txt(failed to lock korvel database: %{error})txt",
     R"txt(Korvel データベースのロックに失敗しました：%{error})txt",
     R"txt(无法锁定 Korvel 数据库：%{error})txt"},
    {"common.CopyError",
     R"txt(failed to copy from "%{src}" to "%{dst}": %{error})txt",
     R"txt("%{src}" から "%{dst}" へのコピーに失敗しました：%{error})txt",
     R"txt(无法将 "%{src}" 复制到 "%{dst}"：%{error})txt"},
    {"graph.GraphError.NotFound",
     R"txt(item not found: %{item})txt",
     R"txt(項目が見つかりません：%{item})txt",
     R"txt(找不到项目：%{item})txt"},
    {"install.InstallError.AlreadyInstalled",
     R"txt(package already installed)txt",
     R"txt(パッケージはすでにインストールされています)txt",
     R"txt(此包已经安装)txt"},
    {"install.InstallError.Database",
     R"txt(local database error: %{error})txt",
     R"txt(ローカルデータベースエラー：%{error})txt",
     R"txt(本地数据库错误：%{error})txt"},
    {"install.InstallError.DependencyNotSatisfied",
     R"txt(dependency not satisfied: %{pkgspec})txt",
     R"txt(依存関係が満たされていません：%{pkgspec})txt",
     R"txt(依赖关系未满足：%{pkgspec})txt"},
    {"install.InstallError.DependencyRing",
     R"txt(dependency ring detected)txt",
     R"txt(依存関係の循環が検出されました)txt",
     R"txt(检测到依赖环)txt"},
    {"remove.RemoveError.Database",
     R"txt(local database error: %{error})txt",
     R"txt(ローカルデータベースエラー：%{error})txt",
     R"txt(本地数据库错误：%{error})txt"},
    {"remove.RemoveError.HasDependents",
     R"txt(some packages depends on the package to be removed)txt",
     R"txt(削除対象のパッケージに依存するパッケージが存在します)txt",
     R"txt(一些包依赖于即将被移除的包)txt"},
    {"remove.RemoveError.NotFound",
     R"txt(package not found)txt",
     R"txt(パッケージが見つかりません)txt",
     R"txt(找不到包)txt"},
    {"remove.RemoveError.NotUniquePkgSpec",
     R"txt(not unique package spec)txt",
     R"txt(パッケージ指定が一意ではありません)txt",
     R"txt(指定的包范围匹配到了多个包)txt"},
    {"remove.RemoveError.RemoveFiles",
     R"txt(failed to remove package files: %{error})txt",
     R"txt(パッケージファイルの削除に失敗しました：%{error})txt",
     R"txt(无法删除包文件：%{error})txt"},
    {"repo.RepoError.AllTriesFailed",
     R"txt(all tries failed)txt",
     R"txt(すべての試行に失敗しました)txt",
     R"txt(所有尝试均失败)txt"},
    {"repo.RepoError.Database",
     R"txt(repository database error: %{error})txt",
     R"txt(リポジトリデータベースエラー：%{error})txt",
     R"txt(软件包仓库数据库错误：%{error})txt"},
    {"repo.RepoError.NoSuchPackage",
     R"txt(no such package)txt",
     R"txt(指定されたパッケージが存在しません)txt",
     R"txt(找不到包)txt"},
    {"repo.RepoError.NoSuchRepo",
     R"txt(no such repository)txt",
     R"txt(指定されたリポジトリが存在しません)txt",
     R"txt(找不到仓库)txt"},
    {"repo.download.DownloadError.Checksum",
     R"txt(checksum failed)txt",
     R"txt(チェックサム検証に失敗しました)txt",
     R"txt(文件完整性检查失败)txt"},
    {"version.VersionError.ParseMain",
     R"txt(invalid version number)txt",
     R"txt(無効なバージョン番号です)txt",
     R"txt(无效的版本号)txt"},
    {"version.VersionError.ParseNamespace",
     R"txt(invalid version namespace)txt",
     R"txt(無効なバージョン名前空間です)txt",
     R"txt(无效的版本命名空间)txt"},
    {"version.VersionError.ParsePrerelease",
     R"txt(invalid version prerelease)txt",
     R"txt(無効なプレリリースバージョンです)txt",
     R"txt(无效的预发布版本)txt"},
}};

}  // namespace korvel::test
