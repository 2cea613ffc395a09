#include "Island/CostPanel.hpp"

#include <cmath>
#include <limits>

#include <QHBoxLayout>
#include <QPainter>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "Model/AppModel.hpp"
#include "Controls/BrandMark.hpp"
#include "Model/Brands.hpp"
#include "Controls/Controls.hpp"
#include "Controls/PanelText.hpp"
#include "Controls/Icons.hpp"
#include "RozuVadi/Format.hpp"
#include "Island/SessionMenu.hpp"

namespace Tollbeam {

namespace {
using RozuVadi::CacheState;
using RozuVadi::Estimate;
using RozuVadi::Format::usd;

QString q(const std::string& s) { return QString::fromStdString(s); }
QString money(std::optional<double> v) { return q(usd(v)); }

std::optional<double> inputSide(const RozuVadi::Scenario& s) {
    if (!s.cost) return std::nullopt;
    return s.cost->inputSide();
}

// A small filled capsule (the column's colour marker).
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
    Chip(const RozuVadi::ModelAlternative& a, QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("modelChip"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 3, 8, 3);
        row->setSpacing(4);
        row->addWidget(PanelText::line(q(a.displayName), 11, Ink::secondary()));
        row->addWidget(new PanelText::TabularLabel(money(a.perMessage), Style::font(11, QFont::Medium),
                                                   Ink::primary()));
        setToolTip(ModelRow::chipToolTip(a));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Style::continuousRect(rect(), height() / 2.0), QColor(255, 255, 255, qRound(0.07 * 255)));
    }
};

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

}  // namespace

// ---- Prices and rules -----------------------------------------------------------

CostPrices CostPrices::of(const Estimate& e) {
    CostPrices p;
    p.here = inputSide(e.continueHere);
    if (e.newSession) p.fresh = inputSide(*e.newSession);
    p.cold = inputSide(e.continueCold);
    const double inf = std::numeric_limits<double>::infinity();
    p.thisChatEmphasised = p.fresh.value_or(inf) >= p.here.value_or(inf);
    return p;
}

std::vector<RozuVadi::ModelAlternative> CostPanel::shownAlternatives(const Estimate& e,
                                                                     const RozuVadi::Estimator& est) {
    const double here = CostPrices::of(e).here.value_or(0);
    std::vector<RozuVadi::ModelAlternative> kept;
    for (auto& a : est.alternatives(e)) {
        if (a.perMessage < here) kept.push_back(std::move(a));
        if (kept.size() == 2) break;
    }
    return kept;
}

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
    if (dailyBudget > 0 && typical) {
        const double left = dailyBudget - todayTotal;
        if (left <= 0)
            return Hint{"exclamationmark.circle", Ink::over(), "You're past today's " + usd(dailyBudget) + " budget."};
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
    if (typical && e.typicalTurnRequests && *e.typicalTurnRequests >= 2)
        return Hint{"arrow.triangle.2.circlepath", Ink::tertiary(),
                    "These prices are for one request. A full reply here has usually cost ~" + usd(*typical) +
                        " over " + std::to_string(*e.typicalTurnRequests) + " requests."};
    return std::nullopt;
}

std::optional<CostPanel::Hint> CostPanel::hint(const Estimate& e, const RozuVadi::Estimator& est) const {
    if (!model_) return hint(e, est, 0, 0);
    return hint(e, est, model_->dailyBudget(), model_->todayTotal());
}

// ---- CostPanel ------------------------------------------------------------------

CostPanel::CostPanel(AppModel& model, std::optional<Estimate> e, QWidget* parent)
    : QWidget(parent), model_(&model), e_(std::move(e)) {
    setObjectName(QStringLiteral("costPanel"));
    layout_ = column(0, this);
    // What the panel reads besides the estimate; the host brings a new estimate every second.
    for (auto signal : {&AppModel::selectedSessionIdChanged, &AppModel::followLatestChanged,
                        &AppModel::sessionsChanged, &AppModel::estimatorChanged, &AppModel::liveTurnsChanged,
                        &AppModel::dailyBudgetChanged, &AppModel::todayTotalChanged})
        connect(&model, signal, this, &CostPanel::rebuild);
    rebuild();
}

void CostPanel::setEstimate(std::optional<Estimate> e) {
    e_ = std::move(e);
    rebuild();
}

void CostPanel::rebuild() {
    if (content_) {
        layout_->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = buildContent();
    layout_->addWidget(content_);
}

QWidget* CostPanel::buildContent() {
    auto* root = new QWidget(this);
    const auto session = model_ ? model_->selectedSession() : nullptr;
    const bool ready = e_ && session && model_ && model_->estimator();
    placeholder_ = !ready;
    if (!ready) {
        auto* l = column(0, root);
        auto* text = PanelText::wrapping(placeholderText, 12, Ink::secondary());
        text->setObjectName(QStringLiteral("costPlaceholder"));
        text->setAlignment(Qt::AlignCenter);
        l->addWidget(text, 1, Qt::AlignCenter);
        return root;
    }
    const Estimate& e = *e_;
    const auto& est = *model_->estimator();
    const auto prices = CostPrices::of(e);

    auto* stack = column(0, root);

    // Header: the session (a button that opens the session menu) and the cache timer.
    auto* titleContent = new QWidget;
    {
        auto* r = row(8, titleContent);
        r->addWidget(new BrandMark(Brand::forAgent(session->agent), 22), 0, Qt::AlignVCenter);
        auto* texts = column(2);
        auto* title = PanelText::line(q(session->displayTitle()), 13, Ink::primary(), QFont::Medium);
        title->setObjectName(QStringLiteral("sessionTitle"));
        texts->addWidget(title);
        const auto& live = model_->liveTurns();
        if (auto it = live.find(session->id); it != live.end()) {
            auto* w = new QWidget;
            auto* wr = row(5, w);
            wr->addWidget(new PulseDot(Ink::thisChat()), 0, Qt::AlignVCenter);
            const auto& t = it->second;
            auto* text = PanelText::line("Working \u00b7 " + money(t.cost) + " so far \u00b7 " +
                                             QString::number(t.requests) + " request" +
                                             (t.requests == 1 ? "" : "s"),
                                         10.5, Ink::secondary());
            text->setObjectName(QStringLiteral("sessionSubtitle"));
            wr->addWidget(text);
            wr->addStretch(1);
            texts->addWidget(w);
        } else {
            auto* text = PanelText::line(q(session->projectName()) + " \u00b7 " +
                                             q(RozuVadi::Format::tokens(e.contextTokens)) + " tokens in this chat",
                                         10.5, Ink::tertiary());
            text->setObjectName(QStringLiteral("sessionSubtitle"));
            texts->addWidget(text);
        }
        r->addLayout(texts, 1);
    }
    auto* header = row(8);
    // The header's highlight reaches 4 pt past the leading edge; its content lines up with the rows below.
    header->setContentsMargins(-4, 0, 0, 0);
    header->addWidget(new SessionHeader(*model_, session, titleContent), 0, Qt::AlignVCenter);
    header->addStretch(1);
    header->addSpacing(8);
    header->addWidget(new CacheTimer(e), 0, Qt::AlignVCenter);
    stack->addLayout(header);

    stack->addSpacing(9);
    stack->addWidget(new CacheLine(e));

    stack->addSpacing(12);
    auto* priceRow = row(0);
    priceRow->addWidget(new CostColumn(Ink::thisChat(), QStringLiteral("This chat"), prices.here,
                                       prices.thisChatEmphasised, QStringLiteral("To send your next message here")),
                        1, Qt::AlignTop);
    auto* divider = new QWidget;
    {
        auto* d = column(0, divider);
        d->setContentsMargins(16, 2, 16, 0);
        auto* line = new Capsule(Ink::hairline(), QSize(1, 52));
        d->addWidget(line);
        d->addStretch(1);
    }
    priceRow->addWidget(divider, 0, Qt::AlignTop);
    priceRow->addWidget(new CostColumn(Ink::newChat(), QStringLiteral("New chat"), prices.fresh,
                                       !prices.thisChatEmphasised, QStringLiteral("Same message, starting fresh")),
                        1, Qt::AlignTop);
    stack->addLayout(priceRow);

    stack->addSpacing(10);
    stack->addWidget(new ModelRow(e, shownAlternatives(e, est)));

    if (auto h = hint(e, est)) {
        stack->addSpacing(8);
        auto* hintRow = new QWidget;
        hintRow->setObjectName(QStringLiteral("costHint"));
        auto* hr = row(6, hintRow);
        auto* iconBox = new QWidget;
        auto* ib = column(0, iconBox);
        ib->setContentsMargins(0, 1, 0, 0);
        ib->addWidget(new SymbolView(q(h->symbol), 10, h->tint));
        ib->addStretch(1);
        hr->addWidget(iconBox, 0, Qt::AlignTop);
        auto* text = PanelText::wrapping(q(h->text), 10.5, Ink::secondary());
        text->setObjectName(QStringLiteral("hintText"));
        // At most two lines.
        text->setMaximumHeight(qCeil(QFontMetricsF(text->font()).lineSpacing() * 2) + 1);
        hr->addWidget(text, 1, Qt::AlignTop);
        stack->addWidget(hintRow);
    }
    stack->addStretch(1);
    return root;
}

// ---- CacheTimer -----------------------------------------------------------------

QString CacheTimer::clock(double seconds) {
    const double t = std::isfinite(seconds) ? std::trunc(seconds) : 0;
    const long long s = t <= 0 ? 0 : t >= 9e15 ? 9'000'000'000'000'000LL : static_cast<long long>(t);
    return QString::asprintf("%lld:%02lld", s / 60, s % 60);
}

CacheTimer::CacheTimer(const Estimate& e, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("cacheTimer"));
    setToolTip(QStringLiteral("After each message, the provider keeps this chat cached and re-reads it at a steep "
                              "discount. The timer shows how long that lasts."));
    auto* l = column(2, this);
    const bool cold = e.cacheState.kind == CacheState::Kind::cold;
    l->addWidget(new Eyebrow(cold ? QStringLiteral("Discount") : QStringLiteral("Discount for"), Ink::tertiary()), 0,
                 Qt::AlignRight);
    QWidget* value;
    if (cold) {
        value = PanelText::line(QStringLiteral("expired"), 13, Ink::cold(), QFont::Light);
    } else {
        const QColor c = e.cacheState.kind == CacheState::Kind::expiring ? Ink::warn() : Ink::primary();
        value = new PanelText::TabularLabel(clock(e.cacheState.remaining), Style::font(14, QFont::Light), c);
    }
    value->setObjectName(QStringLiteral("cacheClock"));
    l->addWidget(value, 0, Qt::AlignRight);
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
    // The host builds a new panel every second; the line slides on from where
    // the previous panel's line of the same session was heading.
    static std::pair<std::string, double> last{"", 0};
    if (last.first == e.sessionId && last.second != f_) from_ = last.second;
    last = {e.sessionId, f_};
}

void CacheLine::showEvent(QShowEvent*) {
    if (!from_ || Style::isSnapshot(this) || Style::reduceMotion()) return;
    auto* slide = new QVariantAnimation(this);
    slide->setStartValue(*from_);
    slide->setEndValue(f_);
    slide->setDuration(1000);
    slide->setEasingCurve(QEasingCurve::Linear);
    connect(slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        shown_ = v.toDouble();
        update();
    });
    shown_ = *from_;
    from_.reset();
    slide->start(QAbstractAnimation::DeleteWhenStopped);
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
    head->addWidget(new Eyebrow(title, emphasis ? Ink::secondary() : Ink::tertiary()));
    head->addStretch(1);
    l->addLayout(head);
    auto* figure = new Figure(value, 30, emphasis);
    figure->setObjectName(QStringLiteral("figure"));
    l->addWidget(figure);
    l->addWidget(PanelText::line(caption, 10, Ink::tertiary()));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// ---- ModelRow -------------------------------------------------------------------

QString ModelRow::chipToolTip(const RozuVadi::ModelAlternative& a) {
    return "Per message once this chat is cached on " + q(a.displayName) +
           ". The first message after switching costs about " + money(a.firstMessage) +
           ", because each model keeps its own cache.";
}

ModelRow::ModelRow(const Estimate&, const std::vector<RozuVadi::ModelAlternative>& alternatives, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("modelRow"));
    if (alternatives.empty()) {
        setFixedHeight(0);
        return;
    }
    auto* l = row(8, this);
    l->addWidget(new Eyebrow(QStringLiteral("Same message on"), Ink::tertiary()), 0, Qt::AlignVCenter);
    for (const auto& a : alternatives) l->addWidget(new Chip(a), 0, Qt::AlignVCenter);
    l->addStretch(1);
}

}  // namespace Tollbeam
