// Installing packages ahead of their commits.
#include "src/install/ahead.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "src/common/quiet_thread.h"
#include "src/korvel.h"
#include "src/local.h"

namespace korvel::install {

struct InstallsAhead::Pending {
    PreparedInstall prepared;
    Steps steps;
};

// Commits the rows of one package at a time on a thread of its own, through a connection of
// its own, so that the caller's thread goes on while the commit's flushes are waited for.
class InstallsAhead::Committer {
public:
    // None when no connection or no thread can be had: the caller then commits itself.
    static std::unique_ptr<Committer> start(const Korvel& korvel) {
        auto db = local::open(local::database_path(korvel.state_dir));
        if (!db) return nullptr;
        std::unique_ptr<Committer> committer(new Committer(std::move(*db)));
        auto thread = common::start_quiet_thread([raw = committer.get()] { raw->run(); });
        if (!thread) return nullptr;
        committer->thread_ = std::move(*thread);
        return committer;
    }

    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;

    // A package handed over is committed before the thread ends: its commit was decided.
    ~Committer() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    bool busy() const {
        const std::lock_guard lock(mutex_);
        return handed_.has_value();
    }

    /// Whether the package handed over must come before the package of manifest `next`.
    bool busy_with_one_before(const PkgManifest& next) const {
        const std::lock_guard lock(mutex_);
        // Its manifest and identity are not what the committing thread changes.
        return handed_ && handed_->prepared.must_follow(next);
    }

    /// Hands `pending` over, its rows committed next; the one before must have been taken back.
    void hand_over(Pending pending) {
        {
            const std::lock_guard lock(mutex_);
            handed_.emplace(std::move(pending));
        }
        changed_.notify_all();
    }

    /// Waits for the rows of the package handed over and takes it back, with their outcome.
    std::pair<Pending, Result<void, InstallError>> take_back() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return outcome_.has_value(); });
        std::pair<Pending, Result<void, InstallError>> back{std::move(*handed_),
                                                            std::move(*outcome_)};
        handed_.reset();
        outcome_.reset();
        return back;
    }

private:
    explicit Committer(common::Connection db) : db_(std::move(db)) {}

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || (handed_ && !outcome_); });
            if (!handed_ || outcome_) return;
            // The caller touches the package again only once its outcome is there.
            PreparedInstall& prepared = handed_->prepared;
            lock.unlock();
            auto rows = prepared.commit_rows(db_);
            lock.lock();
            outcome_.emplace(std::move(rows));
            changed_.notify_all();
        }
    }

    common::Connection db_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Pending> handed_;
    std::optional<Result<void, InstallError>> outcome_;
    bool stopping_ = false;
    std::thread thread_;
};

InstallsAhead::InstallsAhead(Korvel& korvel) : korvel_(korvel) {}

InstallsAhead::~InstallsAhead() {
    // `catch_up` has taken a package handed over back unless a command returned past it: its
    // commit was decided, so what follows the commit is done all the same.
    if (committer_ && committer_->busy()) {
        auto [pending, rows] = committer_->take_back();
        if (rows) static_cast<void>(std::move(pending.prepared).complete());
        spent_.push_back(std::move(pending.prepared));
    }
    drop_waiting();
}

void InstallsAhead::drop_waiting() {
    // The latest first: each removal of files put in place undoes what came after the one
    // before it.
    while (!pending_.empty()) pending_.pop_back();
}

Result<void, InstallError> InstallsAhead::complete(Pending pending,
                                                   Result<void, InstallError> rows) {
    if (pending.steps.starting) pending.steps.starting();
    if (rows) rows = std::move(pending.prepared).complete();
    spent_.push_back(std::move(pending.prepared));
    if (!rows) {
        // Nothing after a failed package is committed: it would change the order.
        drop_waiting();
        return rows;
    }
    if (pending.steps.done) pending.steps.done();
    return {};
}

Result<void, InstallError> InstallsAhead::catch_up() {
    if (!committer_ || !committer_->busy()) return {};
    auto [pending, rows] = committer_->take_back();
    return complete(std::move(pending), std::move(rows));
}

Result<void, InstallError> InstallsAhead::commit_oldest() {
    if (auto caught_up = catch_up(); !caught_up) return caught_up;
    Pending pending = std::move(pending_.front());
    pending_.pop_front();
    auto rows = pending.prepared.commit_rows(korvel_.local_db);
    return complete(std::move(pending), std::move(rows));
}

Result<void, InstallError> InstallsAhead::hand_oldest_over() {
    if (auto caught_up = catch_up(); !caught_up) return caught_up;
    if (!committer_tried_) {
        committer_tried_ = true;
        committer_ = Committer::start(korvel_);
    }
    if (!committer_) return commit_oldest();
    committer_->hand_over(std::move(pending_.front()));
    pending_.pop_front();
    return {};
}

Result<void, InstallError> InstallsAhead::commit_first(std::size_t count) {
    if (auto caught_up = catch_up(); !caught_up) return caught_up;
    for (std::size_t i = 0; i < count && !pending_.empty(); ++i) {
        if (auto committed = commit_oldest(); !committed) return committed;
    }
    return {};
}

InstallError InstallsAhead::fail(InstallError error, Steps steps) {
    // This one's failure comes after the ones before are committed, as it would one at a time.
    if (auto committed = finish(); !committed) return std::move(committed).error();
    if (steps.starting) steps.starting();
    return error;
}

Result<void, InstallError> InstallsAhead::commit_before(const PkgManifest& next) {
    for (std::size_t i = pending_.size(); i > 0; --i) {
        if (pending_[i - 1].prepared.must_follow(next)) return commit_first(i);
    }
    if (committer_ && committer_->busy_with_one_before(next)) return catch_up();
    return {};
}

Result<void, InstallError> InstallsAhead::add(ReadyPackage package, const InstallOptions& options,
                                              Steps steps) {
    if (auto committed = commit_before(package.manifest()); !committed) return committed;
    auto prepared = prepare_install(korvel_, std::move(package), options);
    if (!prepared) return Fail{fail(std::move(prepared).error(), std::move(steps))};
    pending_.push_back(Pending{std::move(*prepared), std::move(steps)});
    if (pending_.size() > kAhead) return hand_oldest_over();
    return {};
}

Result<void, InstallError> InstallsAhead::finish() { return commit_first(pending_.size()); }

}  // namespace korvel::install
