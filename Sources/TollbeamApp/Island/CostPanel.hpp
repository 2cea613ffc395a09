#pragma once
// The island's "Now" tab: what the selected session's next message costs here
// and in a new chat, how long the cache discount lasts, cheaper models and one
// line of advice. The host builds it anew every second with a fresh estimate.
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QPointer>
#include <QWidget>

#include "RozuVadi/Estimator.hpp"

class QVBoxLayout;

namespace Tollbeam {

class AppModel;

// The prices the panel compares, input side only.
struct CostPrices {
    std::optional<double> here;
    std::optional<double> fresh;
    std::optional<double> cold;
    // Continuing is no dearer than starting fresh (absent counts as infinity).
    bool thisChatEmphasised = true;

    static CostPrices of(const RozuVadi::Estimate& e);
};

class CostPanel final : public QWidget {
    Q_OBJECT
public:
    struct Hint {
        std::string symbol;
        QColor tint;
        std::string text;
        bool operator==(const Hint&) const = default;
    };

    CostPanel(AppModel& model, std::optional<RozuVadi::Estimate> e, QWidget* parent = nullptr);

    const std::optional<RozuVadi::Estimate>& estimate() const { return e_; }
    void setEstimate(std::optional<RozuVadi::Estimate> e);
    // True while the panel shows its placeholder sentence.
    bool showsPlaceholder() const { return placeholder_; }

    // The advice line, first matching rule wins; the budgets are the model's daily
    // budget and today's spend.
    static std::optional<Hint> hint(const RozuVadi::Estimate& e, const RozuVadi::Estimator& est, double dailyBudget,
                                    double todayTotal);
    std::optional<Hint> hint(const RozuVadi::Estimate& e, const RozuVadi::Estimator& est) const;
    // The cheaper models shown: strictly below this chat's price, at most two.
    static std::vector<RozuVadi::ModelAlternative> shownAlternatives(const RozuVadi::Estimate& e,
                                                                     const RozuVadi::Estimator& est);

    static inline const QString placeholderText =
        QStringLiteral("Open a Claude Code, Codex or OpenCode session to see what your next message costs.");

private:
    void rebuild();
    QWidget* buildContent();
    QPointer<AppModel> model_;
    std::optional<RozuVadi::Estimate> e_;
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
    bool placeholder_ = true;
};

// The time the cache discount has left, or "expired".
class CacheTimer final : public QWidget {
    Q_OBJECT
public:
    explicit CacheTimer(const RozuVadi::Estimate& e, QWidget* parent = nullptr);
    // Whole minutes and seconds: 299.7 s is "4:59", 3600 s "60:00".
    static QString clock(double seconds);
};

// A thin line that drains as the discount runs out.
class CacheLine final : public QWidget {
    Q_OBJECT
public:
    explicit CacheLine(const RozuVadi::Estimate& e, QWidget* parent = nullptr);
    // The share of the cache lifetime left, 0 ... 1.
    static double fraction(const RozuVadi::Estimate& e);
    double fraction() const { return f_; }
    // The share drawn now: it moves to fraction() over 1 s, linearly.
    double shown() const { return shown_; }
    QSize sizeHint() const override { return {40, 2}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;

private:
    double f_;
    double shown_;
    std::optional<double> from_;
    bool expiring_;
};

// One price column: marker, caption eyebrow, the figure and a caption under it.
class CostColumn final : public QWidget {
    Q_OBJECT
public:
    CostColumn(const QColor& marker, const QString& title, std::optional<double> value, bool emphasis,
               const QString& caption, QWidget* parent = nullptr);
    bool emphasis() const { return emphasis_; }

private:
    bool emphasis_;
};

// Up to two cheaper models for the same message; empty without alternatives.
class ModelRow final : public QWidget {
    Q_OBJECT
public:
    ModelRow(const RozuVadi::Estimate& e, const std::vector<RozuVadi::ModelAlternative>& alternatives,
             QWidget* parent = nullptr);
    static QString chipToolTip(const RozuVadi::ModelAlternative& a);
};

}  // namespace Tollbeam
