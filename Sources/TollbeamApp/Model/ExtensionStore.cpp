#include "Model/ExtensionStore.hpp"

#include <set>

#include <QPointer>

// Qt's `emit` keyword would rewrite a member of the same name in oneTBB's headers.
#pragma push_macro("emit")
#undef emit
#include <tbb/task_arena.h>
#pragma pop_macro("emit")

#include "Model/AppModel.hpp"
#include "Platform/SerialExecutor.hpp"
#include "RozuVadi/Pricing.hpp"

namespace Tollbeam {

ExtensionStore& ExtensionStore::shared() {
    // Never destroyed: a scan may still run on its worker when the process ends.
    static ExtensionStore* instance = new ExtensionStore(Options{});
    return *instance;
}

ExtensionStore::ExtensionStore(Options options) : options_(std::move(options)) {
    if (!options_.scanner)
        options_.scanner = [](const std::shared_ptr<const RozuVadi::PricingTable>& pricing, std::int64_t d,
                              const std::vector<std::string>& projects) {
            // The per-file work runs in an arena of its own at low priority: the
            // model's refresh, which shares the worker pool, goes first. Scans
            // never overlap, so one arena serves them all.
            static tbb::task_arena arena(tbb::task_arena::automatic, 1, tbb::task_arena::priority::low);
            return arena.execute([&] { return RozuVadi::ExtensionScanner::scan(pricing, d, projects); });
        };
    if (!options_.model) options_.model = [] { return &AppModel::shared(); };
    if (!options_.loadPricing) options_.loadPricing = [] { return RozuVadi::PricingTable::load(); };
    // The worker is made on the first scan, so a store that never scans starts no thread.
}

ExtensionStore::~ExtensionStore() = default;

ExtensionStore::Time ExtensionStore::now() const {
    return options_.now ? options_.now() : RozuVadi::ExtensionScanner::currentTime();
}

std::vector<std::string> ExtensionStore::claudeProjects(const RozuVadi::SessionList& sessions) {
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    for (const auto& s : sessions) {
        if (!s || s->agent != RozuVadi::Agent::claudeCode) continue;
        if (seen.insert(s->project).second) out.push_back(s->project);
    }
    return out;
}

void ExtensionStore::loadIfNeeded() {
    if (!report_ || !scannedAt_) {
        reload();
        return;
    }
    const double age = std::chrono::duration<double>(now() - *scannedAt_).count();
    if (age > staleAfter) reload();
}

void ExtensionStore::reload() {
    if (loading_) return;
    setLoading(true);
    // A scan still running (a preview cleared `loading` under it) publishes soon
    // and clears the flag again; a second one never runs beside it.
    if (running_) return;
    startScan();
}

void ExtensionStore::startScan() {
    std::shared_ptr<const RozuVadi::PricingTable> pricing;
    std::vector<std::string> projects;
    // The inputs are taken once, here, on the main thread: later refreshes of
    // the model do not reach a scan that has started.
    if (AppModel* model = options_.model ? options_.model() : nullptr) {
        if (model->estimator() && model->estimator()->pricing) pricing = model->estimator()->pricing;
        projects = claudeProjects(model->sessions());
    }
    if (!pricing) pricing = options_.loadPricing();

    running_ = true;
    ++scansStarted_;
    if (!options_.queue) options_.queue = std::make_shared<ThreadExecutor>("tollbeam.extensions");
    // The job holds only its inputs and a guarded way back, checked on the main
    // thread: a store that is gone by then (tests) simply drops the result.
    options_.queue->post([guard = QPointer<ExtensionStore>(this), scanner = options_.scanner,
                          pricing = std::move(pricing), projects = std::move(projects)]() mutable {
        // A scan that throws must not end the process, nor leave "Scanning…" up for good.
        std::shared_ptr<Report> result;
        try {
            result = std::make_shared<Report>(scanner(pricing, days, projects));
        } catch (...) {
            result = nullptr;
        }
        onMain(nullptr, [guard, result] {
            if (!guard) return;
            if (result) guard->publish(std::move(*result));
            else guard->publishFailure();
        });
    });
}

void ExtensionStore::publish(Report report) {
    running_ = false;
    report_ = std::move(report);
    Q_EMIT reportChanged(true);
    scannedAt_ = now();
    Q_EMIT scannedAtChanged();
    setLoading(false);
}

void ExtensionStore::publishFailure() {
    // What is known stays: the last report, else an empty one. The time of the
    // last good scan stays too, so the screen's next appearance tries again
    // when there was none.
    running_ = false;
    if (!report_) {
        report_ = Report{};
        report_->days = days;
        Q_EMIT reportChanged(false);
    }
    setLoading(false);
}

void ExtensionStore::setPreview(Report report) {
    report_ = std::move(report);
    Q_EMIT reportChanged(false);
    scannedAt_ = now();
    Q_EMIT scannedAtChanged();
    setLoading(false);
}

void ExtensionStore::setLoading(bool on) {
    if (loading_ == on) return;
    loading_ = on;
    Q_EMIT loadingChanged();
}

}  // namespace Tollbeam
