#include "Model/ExtensionStore.hpp"

#include <set>

#include <QPointer>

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
            return RozuVadi::ExtensionScanner::scan(pricing, d, projects);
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
        auto result = std::make_shared<Report>(scanner(pricing, days, projects));
        onMain(nullptr, [guard, result] {
            if (guard) guard->publish(std::move(*result));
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
