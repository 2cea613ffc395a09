#pragma once
// The island's "Now" tab: what the selected session's next message costs here
// and in a new chat, how long the cache discount lasts, cheaper models and one
// line of advice. The panel is built once; each new estimate (every second
// while the island is open) sets its figures on the same views, so the digits
// roll, the timer counts down and the cache line slides.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QTimer>
#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "RozuVadi/Estimator.hpp"
#include "RozuVadi/Models.hpp"

class QVariantAnimation;

class QVBoxLayout;

namespace Tollbeam {

class AppModel;
class BrandMark;
class CacheLine;
class CacheTimer;
class CostColumn;
class Eyebrow;
class ModelRow;
class OneLineLabel;
class SessionHeader;

namespace PanelText {
class TabularLabel;
}

// The prices the panel compares, input side only.
struct CostPrices {
    std::optional<double> here;
    std::optional<double> fresh;
    std::optional<double> cold;
    // Continuing is no dearer than starting fresh (absent counts as infinity).
    bool thisChatEmphasised = true;

    static CostPrices of(const RozuVadi::Estimate& e);
};

// Wrapped text cut after its last allowed line, which then ends in "…".
class LineLimitedText final : public QLabel {
    Q_OBJECT
public:
    LineLimitedText(const QString& text, const QFont& font, const QColor& color, int maxLines,
                    QWidget* parent = nullptr);
    int maxLines() const { return maxLines_; }
    void setMaxLines(int lines);
    // The lines shown at `width`, the last one cut when more text follows.
    QStringList shownLines(int width) const;
    // The height of the text at `width` within `lines` lines.
    int heightFor(int width, int lines) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return heightFor(width, maxLines_); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QStringList linesFor(int width, int lines) const;
    int maxLines_;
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
    static constexpr int hintLines = 2;

    CostPanel(AppModel& model, std::optional<RozuVadi::Estimate> e, QWidget* parent = nullptr);

    const std::optional<RozuVadi::Estimate>& estimate() const { return e_; }
    // A new estimate: its figures are set on the views the panel shows.
    void setEstimate(std::optional<RozuVadi::Estimate> e);
    // True while the panel shows its placeholder sentence.
    bool showsPlaceholder() const { return placeholder_; }
    // The lines the hint gets in the panel's height now (0: hidden).
    int hintLinesShown() const;
    // The host's padding under the panel, given to the panel as its last `px`:
    // the rows keep above it, and only the hint's lines may run into it. At
    // their sizes the rows with a two-line hint are taller than the island's
    // panel, and the padding is where the stack runs on to.
    void setRoomBelow(int px);
    int roomBelow() const { return roomBelow_; }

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

    QSize sizeHint() const override { return {440, 182}; }
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void build();
    void refresh();
    void place();
    QPointer<AppModel> model_;
    std::optional<RozuVadi::Estimate> e_;
    bool placeholder_ = true;
    bool hasHint_ = false;
    int roomBelow_ = 0;

    QLabel* placeholderLabel_ = nullptr;
    QWidget* content_ = nullptr;
    SessionHeader* header_ = nullptr;
    BrandMark* mark_ = nullptr;
    OneLineLabel* title_ = nullptr;
    QVBoxLayout* texts_ = nullptr;
    QWidget* subtitle_ = nullptr;
    OneLineLabel* subtitleText_ = nullptr;
    bool subtitleWorking_ = false;
    CacheTimer* timer_ = nullptr;
    CacheLine* line_ = nullptr;
    CostColumn* here_ = nullptr;
    QWidget* divider_ = nullptr;
    CostColumn* fresh_ = nullptr;
    ModelRow* models_ = nullptr;
    QWidget* hintRow_ = nullptr;
    QWidget* hintIcon_ = nullptr;
    LineLimitedText* hintText_ = nullptr;
};

// The time the cache discount has left, or "expired".
class CacheTimer final : public QWidget {
    Q_OBJECT
public:
    explicit CacheTimer(const RozuVadi::Estimate& e, QWidget* parent = nullptr);
    // Whole minutes and seconds: 299.7 s is "4:59", 3600 s "60:00".
    static QString clock(double seconds);
    // A new estimate: a changed clock counts down into place.
    void set(const RozuVadi::Estimate& e);
    PanelText::TabularLabel* clockLabel() const { return clock_; }
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void place();
    Eyebrow* eyebrow_;
    QWidget* value_ = nullptr;                    // the clock or "expired"
    PanelText::TabularLabel* clock_ = nullptr;    // while warm
};

// A thin line that drains as the discount runs out.
class CacheLine final : public QWidget {
    Q_OBJECT
public:
    static constexpr int slideMs = 1000;
    explicit CacheLine(const RozuVadi::Estimate& e, QWidget* parent = nullptr);
    // The share of the cache lifetime left, 0 ... 1.
    static double fraction(const RozuVadi::Estimate& e);
    double fraction() const { return f_; }
    // The share drawn now: a new share is reached over 1 s, linearly.
    double shown() const { return shown_; }
    void set(const RozuVadi::Estimate& e);
    QSize sizeHint() const override { return {40, 2}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void showShare(double share);
    void step();

    double f_;
    double shown_;
    bool expiring_;
    // The slide to a new share: from, to, and since when. Its steps come only as
    // often as the line's end moves a quarter pixel (a pixel or two a second), not
    // at every frame the screen could draw.
    double slideFrom_ = 0, slideTo_ = 0;
    QElapsedTimer slideClock_;
    QTimer* slide_ = nullptr;
};

// One price column: marker, caption eyebrow, the figure and a caption under it.
class CostColumn final : public QWidget {
    Q_OBJECT
public:
    CostColumn(const QColor& marker, const QString& title, std::optional<double> value, bool emphasis,
               const QString& caption, QWidget* parent = nullptr);
    bool emphasis() const { return emphasis_; }
    void set(std::optional<double> value, bool emphasis);

private:
    bool emphasis_;
    Eyebrow* eyebrow_;
    class Figure* figure_;
};

// Up to two cheaper models for the same message; empty without alternatives.
class ModelRow final : public QWidget {
    Q_OBJECT
public:
    ModelRow(const RozuVadi::Estimate& e, const std::vector<RozuVadi::ModelAlternative>& alternatives,
             QWidget* parent = nullptr);
    static QString chipToolTip(const RozuVadi::ModelAlternative& a);
    // New prices: the chips stay while the same models are listed.
    void set(const std::vector<RozuVadi::ModelAlternative>& alternatives);
    bool empty() const { return models_.empty(); }
    QSize sizeHint() const override;

private:
    std::vector<std::string> models_;
    std::vector<QWidget*> chips_;
    QWidget* eyebrow_;
};

}  // namespace Tollbeam
