/*
 * Builds and lays out the panel that compares what the next message costs in the current chat and
 * in a new one. An estimate arrives through the constructor or setEstimate(), and refresh() turns
 * it, with the selected session and live turns read from the model, into texts, prices and at most
 * one hint. Without an estimate, a session or an estimator the panel shows a placeholder, and each
 * change between the two forms retires one widget tree and builds the other. The child widgets
 * take new values through their own set() methods, so they survive from one estimate to the next.
 * Each refresh() ends in place(), which positions the rows by hand because their heights may have
 * changed.
 */
#include "Island/CostPanel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <QHBoxLayout>
#include <QPainter>
#include <QTextLayout>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "Controls/BrandMark.hpp"
#include "Controls/Controls.hpp"
#include "Controls/Icons.hpp"
#include "Controls/OneLine.hpp"
#include "Controls/PanelText.hpp"
#include "Island/IslandFades.hpp"
#include "Island/SessionMenu.hpp"
#include "Model/AppModel.hpp"
#include "Model/Brands.hpp"
#include "RozuVadi/Format.hpp"

namespace Tollbeam {

namespace {
using RozuVadi::CacheState;
using RozuVadi::Estimate;
using RozuVadi::Format::usd;

QString q(const std::string& s) { return QString::fromStdString(s); }
QString money(std::optional<double> v) { return q(usd(v)); }

// A scenario without a cost gives no value rather than 0, so an unknown price is never compared as
// a free one.
std::optional<double> inputSide(const RozuVadi::Scenario& s) {
    if (!s.cost) return std::nullopt;
    return s.cost->inputSide();
}

// A small filled capsule (the column's colour marker, the divider).
class Capsule final : public QWidget {
public:
    Capsule(QColor color, QSize size, QWidget* parent = nullptr) : QWidget(parent), color_(std::move(color)) {
        setFixedSize(size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Style::capsule(rect()), color_);
    }

private:
    QColor color_;
};

// One cheaper model: its name and price on a faint capsule.
class Chip final : public QWidget {
public:
    explicit Chip(const RozuVadi::ModelAlternative& a, QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("modelChip"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 3, 8, 3);
        row->setSpacing(4);
        name_ = PanelText::line(oneLine(a.displayName), 11, Ink::secondary());
        row->addWidget(name_);
        price_ = new PanelText::TabularLabel(money(a.perMessage), Style::font(11, QFont::Medium), Ink::primary());
        row->addWidget(price_);
        // The chip keeps its natural size in both directions; the stretch at the end of ModelRow
        // takes up the spare width.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        set(a);
    }
    // The name is left as the constructor set it. That holds because ModelRow::set() reuses a chip
    // only for the same model id.
    void set(const RozuVadi::ModelAlternative& a) {
        price_->setText(money(a.perMessage));
        setToolTip(ModelRow::chipToolTip(a));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Style::continuousRect(rect(), height() / 2.0), QColor(255, 255, 255, qRound(0.07 * 255)));
    }

private:
    OneLineLabel* name_;
    PanelText::TabularLabel* price_;
};

// The hint's symbol, whose name and tint follow the hint shown.
class HintIcon final : public QWidget {
public:
    explicit HintIcon(QWidget* parent) : QWidget(parent) {}
    // refresh() calls this for each estimate that has a hint, so an unchanged symbol and tint
    // return before asking for a repaint.
    void set(const QString& symbol, const QColor& tint) {
        if (symbol == symbol_ && tint == tint_) return;
        symbol_ = symbol;
        tint_ = tint;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The symbol's box is as wide as the widget and no taller than it is wide: a 10 × 12
        // widget paints into 10 × 10 at the top, level with the hint's first line.
        Icons::paint(p, symbol_, QRectF(0, 0, width(), std::min(width(), height())), tint_, 10);
    }

private:
    QString symbol_;
    QColor tint_;
};

// With a `parent` the layout installs itself on that widget; without one the caller must add it to
// another layout, which then owns it.
QHBoxLayout* row(int spacing, QWidget* parent = nullptr) {
    auto* l = new QHBoxLayout(parent);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

QVBoxLayout* column(int spacing, QWidget* parent = nullptr) {
    auto* l = new QVBoxLayout(parent);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

// The space between the panel's rows.
constexpr int gapLine = 9, gapPrices = 12, gapModels = 10, gapHint = 8;
// The divider between the price columns: 1 wide, 52 high, 16 on each side, 2 above.
constexpr int dividerSide = 16, dividerHeight = 52, dividerTop = 2;

}  // namespace

// ---- Prices and rules -----------------------------------------------------------

CostPrices CostPrices::of(const Estimate& e) {
    CostPrices p;
    p.here = inputSide(e.continueHere);
    if (e.newSession) p.fresh = inputSide(*e.newSession);
    p.cold = inputSide(e.continueCold);
    const double inf = std::numeric_limits<double>::infinity();
    // A missing price counts as infinitely high, and a tie goes to this chat. With 0.05 here and
    // 0.02 fresh the new chat is emphasised; with no price on either side, infinity >= infinity
    // still picks this chat.
    p.thisChatEmphasised = p.fresh.value_or(inf) >= p.here.value_or(inf);
    return p;
}

std::vector<RozuVadi::ModelAlternative> CostPanel::shownAlternatives(const Estimate& e,
                                                                     const RozuVadi::Estimator& est) {
    // With no price for this chat the limit is 0, so an alternative with a price of 0 or more is
    // not offered: there is nothing to call it cheaper than.
    const double here = CostPrices::of(e).here.value_or(0);
    std::vector<RozuVadi::ModelAlternative> kept;
    for (auto& a : est.alternatives(e)) {
        if (a.perMessage < here) kept.push_back(std::move(a));
        // Stops at two, in the order the estimator lists them, so that order decides which of
        // several cheaper models are shown.
        if (kept.size() == 2) break;
    }
    return kept;
}

// The checks run from most to least pressing, and the first that matches wins: discount ending,
// unreliable cache, daily budget, advice to start a fresh chat, and last the note on requests per
// reply. Reordering them changes which hint the user sees when several apply.
std::optional<CostPanel::Hint> CostPanel::hint(const Estimate& e, const RozuVadi::Estimator& est, double dailyBudget,
                                               double todayTotal) {
    const auto prices = CostPrices::of(e);
    if (e.cacheState.kind == CacheState::Kind::expiring)
        return Hint{"timer", Ink::warn(),
                    "The discount on this chat ends in " + RozuVadi::Format::duration(e.cacheState.remaining) +
                        ". After that your next message costs " + usd(prices.cold) + "."};
    if (e.bestEffortCache && e.cacheState.kind == CacheState::Kind::warm)
        return Hint{"exclamationmark.triangle", Ink::warn(),
                    "If the provider's cache misses, this chat costs " + usd(prices.cold) + " instead."};
    const auto& typical = e.typicalTurnInputCost;
    // A budget of 0 turns the budget hints off, and both of them also need a known typical turn
    // cost.
    if (dailyBudget > 0 && typical) {
        const double left = dailyBudget - todayTotal;
        if (left <= 0)
            return Hint{"exclamationmark.circle", Ink::over(), "You're past today's " + usd(dailyBudget) + " budget."};
        // With a budget of 5.00, 4.80 spent and a typical turn of 0.30, 0.20 is left and the
        // warning shows. A turn that would use up exactly what is left gives no warning.
        if (left < *typical)
            return Hint{"gauge.with.dots.needle.67percent", Ink::warn(),
                        "A typical turn here (~" + usd(*typical) + ") would take you past today's budget \u2014 " +
                            usd(left) + " left."};
    }
    if (auto advice = est.freshChatAdvice(e))
        return Hint{"sparkles", Ink::newChat(),
                    "This chat is long, so every step re-reads it. A full turn costs ~" + usd(advice->turnHere) +
                        " here vs ~" + usd(advice->turnFresh) + " in a new chat" +
                        (e.agent == RozuVadi::Agent::claudeCode ? " (or run /compact)" : "") + "."};
    // With a single request per turn the prices above already describe the whole reply, so the
    // note starts at two.
    if (typical && e.typicalTurnRequests && *e.typicalTurnRequests >= 2)
        return Hint{"arrow.triangle.2.circlepath", Ink::tertiary(),
                    "These prices are for one request. A full reply here has usually cost ~" + usd(*typical) +
                        " over " + std::to_string(*e.typicalTurnRequests) + " requests."};
    return std::nullopt;
}

std::optional<CostPanel::Hint> CostPanel::hint(const Estimate& e, const RozuVadi::Estimator& est) const {
    // Without a model there is no budget to read; passing 0 skips the budget hints and leaves the
    // others working.
    if (!model_) return hint(e, est, 0, 0);
    return hint(e, est, model_->dailyBudget(), model_->todayTotal());
}

// ---- LineLimitedText ------------------------------------------------------------

LineLimitedText::LineLimitedText(const QString& text, const QFont& font, const QColor& color, int maxLines,
                                 QWidget* parent)
    : QLabel(text, parent), maxLines_(std::max(0, maxLines)) {
    setTextFormat(Qt::PlainText);
    setFont(font);
    PanelText::setColor(this, color);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void LineLimitedText::setMaxLines(int lines) {
    // A negative count is treated as 0, which shows no lines at all.
    lines = std::max(0, lines);
    // CostPanel::place() calls this on each pass, so an unchanged count must not ask for a new
    // layout or repaint.
    if (lines == maxLines_) return;
    maxLines_ = lines;
    updateGeometry();
    update();
}

// Breaks the text into at most `lines` lines of `width`. heightFor() and paintEvent() both go
// through here, so the measured height and the drawn lines agree as long as they use the same
// width and line count.
QStringList LineLimitedText::linesFor(int width, int lines) const {
    QStringList out;
    if (lines <= 0 || width <= 0) return out;
    const QString t = text();
    QTextLayout layout(t, font());
    QTextOption option;
    // A word wider than the line is broken inside the word instead of running past the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    const QFontMetricsF m(font());
    for (int n = 0; n < lines; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        const int from = line.textStart();
        // Applies only on the last allowed line with text still to come. If the text needs three
        // lines and two are allowed, the second is built from everything after the first and cut
        // at the end; a text that fits gets no ellipsis.
        if (n == lines - 1 && from + line.textLength() < t.size()) {
            // The last line allowed holds what is left, cut with an ellipsis.
            out << m.elidedText(t.mid(from).simplified(), Qt::ElideRight, width);
            break;
        }
        // Trimming drops the space at which the line wrapped, which belongs to the line's range in
        // the layout.
        out << t.mid(from, line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
}

QStringList LineLimitedText::shownLines(int width) const { return linesFor(width, maxLines_); }

int LineLimitedText::heightFor(int width, int lines) const {
    const int n = int(linesFor(width, lines).size());
    if (n == 0) return 0;
    const QFontMetricsF m(font());
    // Only the steps between lines use the full line spacing; the last line adds just its own
    // height. Three lines with a spacing of 14 and a height of 13 give 2 × 14 + 13 = 41.
    return qCeil(m.lineSpacing() * (n - 1) + m.height());
}

QSize LineLimitedText::sizeHint() const {
    // The hint is measured for at least 200 pixels, so a label that is still very narrow doesn't
    // ask for a tall stack of short lines.
    const int w = std::max(width(), 200);
    return {w, heightFor(w, maxLines_)};
}

// Lets the label shrink to nothing; the line limit, not a minimum size, governs how much is shown.
QSize LineLimitedText::minimumSizeHint() const { return {0, 0}; }

void LineLimitedText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    const QFontMetricsF m(font());
    // drawText() places text by its baseline, so the first line starts one ascent below the top.
    qreal y = m.ascent();
    for (const QString& line : shownLines(width())) {
        p.drawText(QPointF(0, y), line);
        y += m.lineSpacing();
    }
}

// ---- CostPanel ------------------------------------------------------------------

CostPanel::CostPanel(AppModel& model, std::optional<Estimate> e, QWidget* parent)
    : QWidget(parent), model_(&model), e_(std::move(e)) {
    setObjectName(QStringLiteral("costPanel"));
    // What the panel reads besides the estimate; the host brings a new estimate every second.
    for (auto signal : {&AppModel::selectedSessionIdChanged, &AppModel::followLatestChanged,
                        &AppModel::sessionsChanged, &AppModel::estimatorChanged, &AppModel::liveTurnsChanged,
                        &AppModel::dailyBudgetChanged, &AppModel::todayTotalChanged})
        connect(&model, signal, this, &CostPanel::refresh);
    refresh();
}

// Passing no estimate is valid and brings the panel back to its placeholder.
void CostPanel::setEstimate(std::optional<Estimate> e) {
    e_ = std::move(e);
    refresh();
}

// Creates the price form with blank values; refresh() must fill it right after. The subtitle and
// the hint row are not made here, because refresh() chooses their form from the session and the
// estimate.
void CostPanel::build() {
    content_ = new QWidget(this);
    const Estimate blank;

    // The title content: mark, the session's title and its subtitle line.
    auto* titleContent = new QWidget;
    {
        auto* r = row(8, titleContent);
        mark_ = new BrandMark(Brand::forAgent(RozuVadi::Agent::claudeCode), 22);
        r->addWidget(mark_, 0, Qt::AlignVCenter);
        auto* texts = column(2);
        title_ = PanelText::line(QString(), 13, Ink::primary(), QFont::Medium);
        title_->setObjectName(QStringLiteral("sessionTitle"));
        texts->addWidget(title_);
        // Kept so that refresh() can swap the subtitle under the title without rebuilding the
        // header.
        texts_ = texts;
        r->addLayout(texts, 1);
    }
    header_ = new SessionHeader(*model_, nullptr, titleContent, content_);
    timer_ = new CacheTimer(blank, content_);
    line_ = new CacheLine(blank, content_);
    here_ = new CostColumn(Ink::thisChat(), QStringLiteral("This chat"), std::nullopt, true,
                           QStringLiteral("To send your next message here"), content_);
    here_->setObjectName(QStringLiteral("thisChatColumn"));
    divider_ = new Capsule(Ink::hairline(), QSize(1, dividerHeight), content_);
    fresh_ = new CostColumn(Ink::newChat(), QStringLiteral("New chat"), std::nullopt, false,
                            QStringLiteral("Same message, starting fresh"), content_);
    fresh_->setObjectName(QStringLiteral("newChatColumn"));
    models_ = new ModelRow(blank, {}, content_);

    // These two belonged to the content that was retired before. Clearing them makes refresh()
    // create new ones inside the new content.
    subtitle_ = nullptr;
    hintRow_ = nullptr;
    // A child created after its parent is on screen stays hidden until it is shown explicitly.
    content_->show();
}

void CostPanel::refresh() {
    const auto session = model_ ? model_->selectedSession() : nullptr;
    // Everything below the placeholder branch dereferences the estimate, the session and the
    // estimator, so all of them must be present here.
    const bool ready = e_ && session && model_ && model_->estimator();
    placeholder_ = !ready;
    // The placeholder and the prices are two forms of the panel: switching builds the other one.
    if (!ready) {
        // Clearing content_ is what makes place() stop before it touches the header, timer and
        // columns, which are children of the retired widget.
        IslandFades::retire(std::exchange(content_, nullptr), 0);
        if (!placeholderLabel_) {
            placeholderLabel_ = PanelText::wrapping(placeholderText, 12, Ink::secondary(), this);
            placeholderLabel_->setObjectName(QStringLiteral("costPlaceholder"));
            placeholderLabel_->setAlignment(Qt::AlignCenter);
            placeholderLabel_->show();
        }
        place();
        return;
    }
    IslandFades::retire(std::exchange(placeholderLabel_, nullptr), 0);
    if (!content_) build();
    const Estimate& e = *e_;
    const auto& est = *model_->estimator();
    const auto prices = CostPrices::of(e);

    mark_->setBrand(Brand::forAgent(session->agent));
    title_->setText(oneLine(session->displayTitle()));
    const auto& live = model_->liveTurns();
    const auto turn = live.find(session->id);
    // A turn counts as running when the live turns hold an entry under this session's id.
    const bool working = turn != live.end();
    // A null subtitle means the content has just been built. Otherwise the widget is replaced only
    // when work starts or ends, so a running pulse isn't restarted by each estimate.
    if (!subtitle_ || working != subtitleWorking_) {
        // The line changes form (the working line with its pulse, or the project line).
        if (subtitle_) {
            texts_->removeWidget(subtitle_);
            IslandFades::retire(subtitle_, 0);
        }
        subtitleWorking_ = working;
        if (working) {
            subtitle_ = new QWidget;
            auto* wr = row(5, subtitle_);
            wr->addWidget(new PulseDot(Ink::thisChat()), 0, Qt::AlignVCenter);
            subtitleText_ = PanelText::line(QString(), 10.5, Ink::secondary());
            wr->addWidget(subtitleText_);
            wr->addStretch(1);
        } else {
            subtitleText_ = PanelText::line(QString(), 10.5, Ink::tertiary());
            // In this form the label is the whole subtitle, so both pointers name one widget; in
            // the working form the text sits in a row beside the pulse.
            subtitle_ = subtitleText_;
        }
        subtitleText_->setObjectName(QStringLiteral("sessionSubtitle"));
        texts_->addWidget(subtitle_);
    }
    if (working) {
        const auto& t = turn->second;
        subtitleText_->setText("Working \u00b7 " + money(t.cost) + " so far \u00b7 " + QString::number(t.requests) +
                               " request" + (t.requests == 1 ? "" : "s"));
    } else {
        subtitleText_->setText(oneLine(session->projectName()) + " \u00b7 " +
                               q(RozuVadi::Format::tokens(e.contextTokens)) + " tokens in this chat");
    }
    header_->setSession(session);  // its content's size may have changed

    timer_->set(e);
    line_->set(e);
    here_->set(prices.here, prices.thisChatEmphasised);
    // The exact opposite of the line above, so one column is emphasised at a time.
    fresh_->set(prices.fresh, !prices.thisChatEmphasised);
    models_->set(shownAlternatives(e, est));

    const auto h = hint(e, est);
    hasHint_ = h.has_value();
    // The row is made only once there is something to say, and it isn't shown here: place() shows
    // it if at least one line fits.
    if (h && !hintRow_) {
        hintRow_ = new QWidget(content_);
        hintRow_->setObjectName(QStringLiteral("costHint"));
        hintIcon_ = new HintIcon(hintRow_);
        hintText_ = new LineLimitedText(QString(), Style::font(10.5), Ink::secondary(), hintLines, hintRow_);
        hintText_->setObjectName(QStringLiteral("hintText"));
    } else if (!h && hintRow_) {
        IslandFades::retire(std::exchange(hintRow_, nullptr), 0);
    }
    if (h) {
        // The cast holds because hintIcon_ is only assigned a HintIcon, together with its row.
        static_cast<HintIcon*>(hintIcon_)->set(q(h->symbol), h->tint);
        hintText_->setText(q(h->text));
    }
    place();
}

void CostPanel::resizeEvent(QResizeEvent*) { place(); }

// Sets how much of the panel's bottom lies outside its own frame. The placeholder is centred
// without that strip, while the hint may use it.
void CostPanel::setRoomBelow(int px) {
    px = std::max(0, px);
    if (px == roomBelow_) return;
    roomBelow_ = px;
    place();
}

// A hint that exists but found no room is hidden by place() and counts as 0 lines.
int CostPanel::hintLinesShown() const { return hintRow_ && !hintRow_->isHidden() ? hintText_->maxLines() : 0; }

void CostPanel::place() {
    // H is the panel's own frame; the hint alone may reach on to the bottom, `reach`.
    const int W = width(), reach = height(), H = std::max(0, reach - roomBelow_);
    if (placeholderLabel_) placeholderLabel_->setGeometry(0, 0, W, H);
    if (!content_) return;
    content_->setGeometry(0, 0, W, reach);

    // Every row keeps its natural height; only the hint gives way when the panel is short.
    const QSize timer = timer_->sizeHint();
    const QSize head = header_->sizeHint();
    const int headH = std::max(head.height(), timer.height());
    // The header's highlight reaches 4 pt past the leading edge; its content lines up with the rows below.
    const int headW = std::max(0, std::min(head.width(), W - timer.width() - 8 + 4));
    header_->setGeometry(-4, (headH - head.height()) / 2, headW, head.height());
    timer_->setGeometry(W - timer.width(), (headH - timer.height()) / 2, timer.width(), timer.height());
    int y = headH + gapLine;
    line_->setGeometry(0, y, W, 2);
    y += 2 + gapPrices;

    // Two equal columns share what the divider and its margins leave. W = 301 gives (301 - 32 - 1)
    // / 2 = 134: the divider stands at 150 and the right column starts at 167. At an even width
    // the rounded-off pixel falls to the right of the divider.
    const int colW = std::max(0, (W - 2 * dividerSide - 1) / 2);
    const int colH = std::max(here_->sizeHint().height(), fresh_->sizeHint().height());
    here_->setGeometry(0, y, colW, colH);
    divider_->move(colW + dividerSide, y + dividerTop);
    fresh_->setGeometry(W - colW, y, colW, colH);
    // The divider takes 2 + 52 = 54 in height, so the next row clears it even when the columns are
    // shorter.
    y += std::max(colH, dividerTop + dividerHeight) + gapModels;

    // Without alternatives this is 0 and the hint moves up by the height of the row.
    const int modelsH = models_->sizeHint().height();
    models_->setGeometry(0, y, W, modelsH);
    y += modelsH;

    int lines = 0, textH = 0;
    const int iconW = 10, gap = 6;
    const int textW = std::max(0, W - iconW - gap);
    if (!hintRow_) return;
    if (hasHint_) {
        // Tries the full number of lines first, then fewer, until the text ends inside the panel.
        // With 30 left below the gap, three lines measuring 41 fail and two measuring 27 fit. If
        // not even one fits, the count reaches 0 and the hint is hidden.
        for (lines = hintLines; lines > 0; --lines) {
            textH = hintText_->heightFor(textW, lines);
            if (y + gapHint + textH <= reach) break;
        }
    }
    if (lines > 0) {
        // The label must get the same limit that was just measured, or it would draw more lines
        // than its height holds.
        hintText_->setMaxLines(lines);
        hintRow_->setGeometry(0, y + gapHint, W, textH);
        hintIcon_->setGeometry(0, 1, iconW, std::min(textH, 12));
        hintText_->setGeometry(iconW + gap, 0, textW, textH);
        hintRow_->show();
    } else {
        hintRow_->hide();
    }
}

// ---- CacheTimer -----------------------------------------------------------------

QString CacheTimer::clock(double seconds) {
    // Fractions are cut, not rounded, so 299.9 shows as 4:59. NaN and infinity become 0.
    const double t = std::isfinite(seconds) ? std::trunc(seconds) : 0;
    // The bounds come before the cast, since converting a double too large for long long is
    // undefined. Minutes don't roll over into hours: 3600 seconds read 60:00.
    const long long s = t <= 0 ? 0 : t >= 9e15 ? 9'000'000'000'000'000LL : static_cast<long long>(t);
    return QString::asprintf("%lld:%02lld", s / 60, s % 60);
}

CacheTimer::CacheTimer(const Estimate& e, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("cacheTimer"));
    setToolTip(QStringLiteral("After each message, the provider keeps this chat cached and re-reads it at a steep "
                              "discount. The timer shows how long that lasts."));
    eyebrow_ = new Eyebrow(QString(), Ink::tertiary(), this);
    eyebrow_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    set(e);
}

void CacheTimer::set(const Estimate& e) {
    // Taken before any text changes, so that the comparison further down can tell whether the
    // parent layout needs to know.
    const QSize before = sizeHint();
    const bool cold = e.cacheState.kind == CacheState::Kind::cold;
    eyebrow_->setText(cold ? QStringLiteral("Discount") : QStringLiteral("Discount for"));
    // clock_ is null exactly when the "expired" form is up, so this is true on the first call and
    // whenever the state moves into or out of cold.
    if (!value_ || cold != (clock_ == nullptr)) {
        // The clock and "expired" are two forms: a change of form builds the other one.
        IslandFades::retire(value_, 0);
        value_ = nullptr;
        clock_ = nullptr;
        if (cold) {
            value_ = PanelText::line(QStringLiteral("expired"), 13, Ink::cold(), QFont::Light, this);
        } else {
            clock_ = new PanelText::TabularLabel(clock(e.cacheState.remaining), Style::font(14, QFont::Light),
                                                 Ink::primary(), this);
            value_ = clock_;
        }
        value_->setObjectName(QStringLiteral("cacheClock"));
        value_->show();
    }
    if (clock_) {
        clock_->setColor(e.cacheState.kind == CacheState::Kind::expiring ? Ink::warn() : Ink::primary());
        // A new time counts down into place.
        clock_->setText(clock(e.cacheState.remaining), PanelText::TabularLabel::Roll::down);
    }
    // Each second brings a new time, mostly of the same width: that needs no layout.
    if (sizeHint() != before) updateGeometry();
    // Needed even if the widget's own size stays the same: the value is aligned right, so a
    // narrower or wider time has to move.
    place();
}

QSize CacheTimer::sizeHint() const {
    const QSize top = eyebrow_->sizeHint();
    const QSize value = value_ ? value_->sizeHint() : QSize();
    return {std::max(top.width(), value.width()), top.height() + 2 + value.height()};
}

void CacheTimer::resizeEvent(QResizeEvent*) { place(); }

void CacheTimer::place() {
    const QSize top = eyebrow_->sizeHint();
    eyebrow_->setGeometry(0, 0, width(), top.height());
    if (!value_) return;
    const QSize v = value_->sizeHint();
    value_->setGeometry(width() - v.width(), top.height() + 2, v.width(), v.height());
}

// ---- CacheLine ------------------------------------------------------------------

double CacheLine::fraction(const Estimate& e) {
    if (e.cacheState.kind == CacheState::Kind::cold) return 0;
    const double f = e.cacheState.remaining / std::max(e.cacheTTL, 1.0);
    if (!std::isfinite(f) || f < 0) return 0;
    return std::min(f, 1.0);
}

CacheLine::CacheLine(const Estimate& e, QWidget* parent)
    : QWidget(parent), f_(fraction(e)), shown_(f_), expiring_(e.cacheState.kind == CacheState::Kind::expiring) {
    setObjectName(QStringLiteral("cacheLine"));
    setFixedHeight(2);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CacheLine::set(const Estimate& e) {
    const bool expiring = e.cacheState.kind == CacheState::Kind::expiring;
    // The colour may change while the share doesn't, so it asks for its own full repaint before
    // the early return below.
    if (std::exchange(expiring_, expiring) != expiring) update();
    const double f = fraction(e);
    // The same target leaves a slide that is already under way to finish.
    if (f == f_) return;
    f_ = f;
    if (slide_) slide_->stop();
    // When nobody can see the motion, or it isn't wanted, the line jumps straight to its new
    // length. The old slide was stopped above, so it can't pull the line back.
    if (!isVisible() || Style::isSnapshot(this) || Style::reduceMotion()) {
        shown_ = f_;
        update();
        return;
    }
    // Linear over a second: with a new estimate every second the line drains smoothly.
    if (!slide_) {
        slide_ = new QTimer(this);
        slide_->setTimerType(Qt::PreciseTimer);
        connect(slide_, &QTimer::timeout, this, [this] { step(); });
    }
    // Starts from the length on screen rather than the previous target, so a new estimate in the
    // middle of a slide causes no jump.
    slideFrom_ = shown_;
    slideTo_ = f_;
    slideClock_.start();
    const double quarters = std::abs(slideTo_ - slideFrom_) * width() * devicePixelRatioF() * 4;
    slide_->start(std::clamp(int(slideMs / std::max(1.0, quarters)), 16, slideMs));
}

void CacheLine::step() {
    const double t = std::min(1.0, double(slideClock_.elapsed()) / slideMs);
    // The last step takes the target itself, so rounding in the interpolation leaves no remainder.
    showShare(t >= 1 ? slideTo_ : slideFrom_ + (slideTo_ - slideFrom_) * t);
    if (t >= 1) slide_->stop();
}

void CacheLine::showShare(double share) {
    // The line drains a pixel or two a second: a step draws anew only the strip
    // round the line's end, and only once the end has moved a quarter pixel.
    const qreal dpr = devicePixelRatioF();
    // Positions are compared on a fixed grid, so small steps add up instead of being lost. At a
    // ratio of 1, moving from 10.05 to 10.1 stays on step 40, and the move on to 10.15 reaches 41
    // and repaints.
    const auto quarter = [&](double s) { return std::lround(width() * s * dpr * 4); };
    const bool moved = quarter(share) != quarter(shown_);
    const qreal from = width() * shown_, to = width() * share;
    shown_ = share;
    if (!moved) return;
    const qreal cap = height();  // the rounded end reaches back by half the height, and antialiasing a pixel
    update(QRectF(std::min(from, to) - cap - 1, 0, std::abs(to - from) + 2 * cap + 2, height()).toAlignedRect());
}

void CacheLine::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    p.fillPath(Style::capsule(r), Ink::hairline());
    const qreal w = std::max<qreal>(0, r.width() * shown_);
    if (w > 0)
        p.fillPath(Style::capsule(QRectF(0, 0, w, r.height())),
                   expiring_ ? Ink::warn() : QColor(255, 255, 255, qRound(0.55 * 255)));
}

// ---- CostColumn -----------------------------------------------------------------

CostColumn::CostColumn(const QColor& marker, const QString& title, std::optional<double> value, bool emphasis,
                       const QString& caption, QWidget* parent)
    : QWidget(parent), emphasis_(emphasis) {
    auto* l = column(3, this);
    auto* head = row(5);
    head->addWidget(new Capsule(marker, QSize(10, 2)), 0, Qt::AlignVCenter);
    eyebrow_ = new Eyebrow(title, emphasis ? Ink::secondary() : Ink::tertiary());
    head->addWidget(eyebrow_);
    head->addStretch(1);
    l->addLayout(head);
    figure_ = new Figure(value, 30, emphasis);
    figure_->setObjectName(QStringLiteral("figure"));
    l->addWidget(figure_);
    l->addWidget(PanelText::line(caption, 10, Ink::tertiary()));
    // place() gives both columns the height of the taller one; the stretch keeps the contents at
    // the top, so the two figures stay level.
    l->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void CostColumn::set(std::optional<double> value, bool emphasis) {
    emphasis_ = emphasis;
    eyebrow_->setColor(emphasis ? Ink::secondary() : Ink::tertiary());
    figure_->setEmphasis(emphasis);
    figure_->setValue(value);
}

// ---- ModelRow -------------------------------------------------------------------

QString ModelRow::chipToolTip(const RozuVadi::ModelAlternative& a) {
    return "Per message once this chat is cached on " + oneLine(a.displayName) +
           ". The first message after switching costs about " + money(a.firstMessage) +
           ", because each model keeps its own cache.";
}

ModelRow::ModelRow(const Estimate&, const std::vector<RozuVadi::ModelAlternative>& alternatives, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("modelRow"));
    auto* l = row(8, this);
    eyebrow_ = new Eyebrow(QStringLiteral("Same message on"), Ink::tertiary());
    l->addWidget(eyebrow_, 0, Qt::AlignVCenter);
    l->addStretch(1);
    set(alternatives);
}

void ModelRow::set(const std::vector<RozuVadi::ModelAlternative>& alternatives) {
    // The ids are compared in order, so the same models in another order also get new chips. That
    // keeps chips_[i] matched to alternatives[i].
    std::vector<std::string> ids;
    for (const auto& a : alternatives) ids.push_back(a.model);
    auto* l = static_cast<QHBoxLayout*>(layout());
    if (ids != models_) {
        // Another set of models: new chips (an open chip tooltip belongs to a model).
        for (QWidget* chip : chips_) {
            // deleteLater() only acts once control is back in the event loop, so the old chips
            // leave the layout and the screen now, before the new ones go in.
            l->removeWidget(chip);
            chip->hide();
            chip->deleteLater();
        }
        chips_.clear();
        models_ = ids;
        for (std::size_t i = 0; i < alternatives.size(); ++i) {
            auto* chip = new Chip(alternatives[i], this);
            // Index 0 is the eyebrow and the stretch comes last, so chips go in from 1: two chips
            // take places 1 and 2 and push the stretch to 3.
            l->insertWidget(int(i) + 1, chip, 0, Qt::AlignVCenter);
            chips_.push_back(chip);
        }
        eyebrow_->setVisible(!models_.empty());
        updateGeometry();
    } else {
        // Equal ids mean equal counts, so the index is valid for both lists and only prices and
        // tooltips need to change.
        for (std::size_t i = 0; i < alternatives.size(); ++i) static_cast<Chip*>(chips_[i])->set(alternatives[i]);
    }
}

QSize ModelRow::sizeHint() const {
    // An empty row asks for no space, although its layout would still count its fixed parts;
    // CostPanel::place() relies on this to close the row up.
    if (models_.empty()) return {0, 0};
    return layout()->sizeHint();
}

}  // namespace Tollbeam
