// The staged file of an identity in a served directory, which a run holds locked while it
// changes the identity, and which is removed when dropped unless kept. Not for use outside
// src/repo/.
#pragma once

#include <unistd.h>

#include <filesystem>

#include "src/common/file.h"
#include "src/repo/served.h"

namespace korvel::repo::detail {

// The file "IDENT.pkg.staged" that a run creates and holds locked while it changes IDENT's
// archive or rows: the copy of a new archive, or an empty file while it rewrites rows,
// removes the package or fetches its archive for a clone. Another run working on IDENT waits
// for it; recovery leaves it alone. Unless kept, it is removed when dropped, before its lock
// goes.
class StagedCopy {
public:
    static Result<StagedCopy, ServedRepoError> create(RepoDb& db,
                                                      const std::filesystem::path& archive);

    StagedCopy(StagedCopy&&) noexcept = default;
    StagedCopy& operator=(StagedCopy&&) = delete;
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;
    ~StagedCopy() = default;

    const std::filesystem::path& path() const { return removal_.path(); }
    const common::FileDescriptor& file() const { return file_; }
    // The copy stays at its name, for its rename or, should that fail, for the next run.
    void keep() { removal_.keep(); }

private:
    StagedCopy(std::filesystem::path path, common::FileDescriptor file)
        : file_(std::move(file)), removal_(std::move(path)) {}

    // Declared first so that it is released last: a copy not kept goes while its lock is held.
    common::FileDescriptor file_;
    common::RemovedUnlessKept removal_;
};

}  // namespace korvel::repo::detail
