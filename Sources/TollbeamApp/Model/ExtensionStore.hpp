#pragma once
// The application's owner of the extension cost analysis: decides when the scan
// of Claude Code's skills, plugins and MCP servers runs, runs it off the main
// thread over the last 30 days and keeps its last report for the screen.
// Published values change only on the main thread; each has its own signal.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "RozuVadi/Extensions.hpp"
#include "RozuVadi/Estimator.hpp"
#include "RozuVadi/Models.hpp"

namespace RozuVadi {
class PricingTable;
}

namespace Tollbeam {

class AppModel;
class SerialExecutor;

class ExtensionStore final : public QObject {
    Q_OBJECT
public:
    using Time = RozuVadi::Time;
    using Report = RozuVadi::ExtensionReport;
    using Scanner = std::function<Report(const std::shared_ptr<const RozuVadi::PricingTable>& pricing,
                                         std::int64_t days, const std::vector<std::string>& projects)>;

    // A result older than this (seconds) is scanned again when the screen appears.
    static constexpr double staleAfter = 600;
    static constexpr std::int64_t days = 30;
    // The fade of a newly published report.
    static constexpr int fadeMs = 250;

    static ExtensionStore& shared();

    // What a store is built from; tests hand in their own clock, scanner and queue.
    struct Options {
        Scanner scanner;                            // default: the core's scan
        std::shared_ptr<SerialExecutor> queue;      // default: a low-priority worker thread
        std::function<Time()> now;                  // default: the system clock
        // The model whose estimator and sessions a scan starts from; null: none.
        std::function<AppModel*()> model;           // default: the shared model
        // The price table when the model has no estimator yet.
        std::function<std::shared_ptr<const RozuVadi::PricingTable>()> loadPricing;  // default: PricingTable::load
    };
    explicit ExtensionStore(Options options);
    ~ExtensionStore() override;

    const std::optional<Report>& report() const { return report_; }
    bool loading() const { return loading_; }
    const std::optional<Time>& scannedAt() const { return scannedAt_; }

    // Scans when there is no report or the last one is older than 600 s.
    void loadIfNeeded();
    // Scans unless a scan is running.
    void reload();
    // Shows `report` without scanning (renders).
    void setPreview(Report report);

    // True while a scan runs on the worker, whatever `loading` says (a preview
    // set during a scan clears `loading`, not the scan).
    bool scanning() const { return running_; }
    // The number of scans started so far.
    std::uint64_t scansStarted() const { return scansStarted_; }

    // The Claude Code project folders of `sessions`, each once, in first-seen order.
    static std::vector<std::string> claudeProjects(const RozuVadi::SessionList& sessions);

Q_SIGNALS:
    // `animated`: the views fade the new report in (a scan's result, not a preview).
    void reportChanged(bool animated);
    void loadingChanged();
    void scannedAtChanged();

private:
    void startScan();
    void publish(Report report);
    void publishFailure();
    void setLoading(bool on);
    Time now() const;

    Options options_;
    std::optional<Report> report_;
    bool loading_ = false;
    std::optional<Time> scannedAt_;
    bool running_ = false;
    std::uint64_t scansStarted_ = 0;
};

}  // namespace Tollbeam
