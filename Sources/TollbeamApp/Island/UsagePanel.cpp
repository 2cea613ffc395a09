/*
 * Lays out spend figures with their budgets beside a list of agent products, and offers a menu of
 * budget presets. Model signals lead to UsagePanel::refresh(), which pushes the totals into the
 * two SpendBlocks and updates or rebuilds the product rows. The budget button opens the shared
 * BudgetMenu, whose pick() writes the chosen amount to the model; the panel learns of it through
 * the model's change signals, not from the menu. Widgets are kept between refreshes where possible
 * and get new values through their set() methods.
 */
#include "Island/UsagePanel.hpp"

#include <algorithm>
#include <map>

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

#include "Model/AppModel.hpp"
#include "Controls/Controls.hpp"
#include "Controls/OneLine.hpp"
#include "Controls/PanelText.hpp"
#include "Controls/Icons.hpp"
#include "Island/IslandFades.hpp"
#include "Island/PopupMenu.hpp"
#include "RozuVadi/Format.hpp"

namespace Tollbeam {

namespace {
using RozuVadi::Format::usd;

QString q(const std::string& s) { return QString::fromStdString(s); }

// The replacement for the installation check; while it is empty, rows() falls back to
// Brand::isInstalled().
std::function<bool(const Brand&)>& installedCheck() {
    static std::function<bool(const Brand&)> check;
    return check;
}

// Clears the style's default margins, so spacing is only what the caller asks for. Given a parent,
// the layout is installed on it; without one, the caller must add it to another layout.
QVBoxLayout* column(int spacing, QWidget* parent = nullptr) {
    auto* l = new QVBoxLayout(parent);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

QHBoxLayout* row(int spacing, QWidget* parent = nullptr) {
    auto* l = new QHBoxLayout(parent);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

// The bar under a spend figure: the share of the budget spent, capped at full width.
class BudgetBar final : public QWidget {
public:
    BudgetBar(double ratio, QColor fill, QWidget* parent = nullptr)
        : QWidget(parent), ratio_(ratio), fill_(std::move(fill)) {
        setObjectName(QStringLiteral("budgetBar"));
        setFixedHeight(3);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void set(double ratio, QColor fill) {
        ratio_ = ratio;
        fill_ = std::move(fill);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Style::capsule(rect()), Ink::hairline());
        // A ratio that is infinite or not a number fills the bar, and a negative one leaves it
        // empty. At 160 wide, 0.5 fills 80 and 1.5 fills all 160. The finite test has to come
        // first, since std::clamp needs a comparable value.
        const double share = std::isfinite(ratio_) ? std::clamp(ratio_, 0.0, 1.0) : 1.0;
        const qreal w = width() * share;
        if (w > 0) p.fillPath(Style::capsule(QRectF(0, 0, w, height())), fill_);
    }

private:
    double ratio_;
    QColor fill_;
};

// The capsule that opens the budget menu.
class BudgetButton final : public QAbstractButton {
public:
    explicit BudgetButton(const QString& title, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("budgetButton"));
        setText(title);
        setToolTip(QStringLiteral("Get a heads-up in the notch at 80% and 100% of your budget"));
        setFocusPolicy(Qt::NoFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        press_ = new PressStyle(this);
    }
    // Left margin 10, icon 10, gap 5, the text, right margin 10: a text 80 wide makes a button 115
    // wide. paintEvent() draws the text at x = 25, the sum of the first three, so both must change
    // together.
    QSize sizeHint() const override {
        const QFontMetricsF m(Style::font(11, QFont::Medium));
        return {qCeil(10 + 10 + 5 + m.horizontalAdvance(text()) + 10), qCeil(std::max<qreal>(m.height(), 10) + 10)};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The hinted width depends on the title, so a new one needs a fresh layout as well as a
    // repaint; an unchanged one costs neither.
    void setTitle(const QString& title) {
        if (title == text()) return;
        setText(title);
        updateGeometry();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        press_->apply(p, rect());
        p.fillPath(Style::capsule(rect()), QColor(255, 255, 255, qRound(0.08 * 255)));
        Icons::paint(p, QStringLiteral("gauge.with.dots.needle.67percent"), QRectF(10, (height() - 10) / 2.0, 10, 10),
                     Ink::secondary(), 10);
        const QFont f = Style::font(11, QFont::Medium);
        const QFontMetricsF m(f);
        p.setFont(f);
        p.setPen(Ink::secondary());
        p.drawText(QPointF(25, (height() + m.ascent() - m.descent()) / 2.0), text());
    }
    // Only the capsule reacts to clicks; the corners of the widget's rectangle outside the curve
    // do not.
    bool hitButton(const QPoint& pos) const override { return Style::capsule(rect()).contains(pos); }

private:
    PressStyle* press_;
};

}  // namespace

// ---- UsagePanel -----------------------------------------------------------------

void UsagePanel::setInstalledCheckForTesting(std::function<bool(const Brand&)> check) {
    installedCheck() = std::move(check);
}

// Goes through the brands, not the report, so spend under a key that no tracked brand has is not
// listed. A tracked brand missing from the report counts as 0 and is then kept only if installed;
// one with spend stays listed even when it is no longer installed.
std::vector<UsagePanel::Row> UsagePanel::rows(const RozuVadi::UsageReport& report,
                                              const std::function<bool(const Brand&)>& installed) {
    std::map<std::string, double> spend;
    for (const auto& r : report.byAgent) spend[r.key] = r.cost.total();
    std::vector<Row> out;
    for (const auto& brand : Brand::all()) {
        if (brand.tracked) {
            auto it = spend.find(std::string(RozuVadi::toString(*brand.tracked)));
            const double amount = it == spend.end() ? 0 : it->second;
            if (amount > 0 || installed(brand)) out.emplace_back(brand, amount);
        } else if (installed(brand)) {
            out.emplace_back(brand, std::nullopt);
        }
    }
    // A missing amount sorts as -1, below a real 0. With A at 0, B without an amount and C at 4.20
    // the order is C, A, B. The stable sort leaves ties in the order of Brand::all().
    std::stable_sort(out.begin(), out.end(),
                     [](const Row& a, const Row& b) { return a.second.value_or(-1) > b.second.value_or(-1); });
    return out;
}

std::vector<UsagePanel::Row> UsagePanel::rows() const {
    if (!model_) return {};
    std::function<bool(const Brand&)> check = installedCheck();
    if (!check) check = [](const Brand& b) { return b.isInstalled(); };
    return rows(model_->report(), check);
}

QString UsagePanel::budgetButtonTitle(double dailyBudget, double weeklyBudget) {
    return dailyBudget > 0 || weeklyBudget > 0 ? QStringLiteral("Change budgets") : QStringLiteral("Set a budget");
}

// Builds the fixed-width spend column, the divider and the product column. The zeros and empty
// heading given here are placeholders: refresh() at the end fills in the model's values, so it
// must come after every widget it touches has been made.
UsagePanel::UsagePanel(AppModel& model, QWidget* parent) : QWidget(parent), model_(&model) {
    setObjectName(QStringLiteral("usagePanel"));
    auto* top = row(0, this);

    auto* left = new QWidget;
    left->setFixedWidth(160);
    auto* lc = column(12, left);
    today_ = new SpendBlock(QStringLiteral("Today"), 0, 0, 28);
    lc->addWidget(today_);
    week_ = new SpendBlock(QStringLiteral("Last 7 days"), 0, 0, 18);
    lc->addWidget(week_);
    auto* button = new BudgetButton(budgetButtonTitle(0, 0));
    connect(button, &QAbstractButton::clicked, this, [this, button] {
        if (Style::isSnapshot(this) || !model_) return;
        BudgetMenu::shared().show(*model_, button);
    });
    button_ = button;
    lc->addWidget(button, 0, Qt::AlignLeft);
    lc->addStretch(1);
    top->addWidget(left);

    top->addSpacing(16);
    auto* divider = new QWidget;
    divider->setObjectName(QStringLiteral("usageDivider"));
    divider->setFixedWidth(1);
    divider->setAutoFillBackground(true);
    {
        // The divider has no painting of its own; auto-fill paints its background in the palette's
        // Window colour.
        QPalette pal = divider->palette();
        pal.setColor(QPalette::Window, Ink::hairline());
        divider->setPalette(pal);
    }
    top->addWidget(divider);
    top->addSpacing(16);

    auto* right = new QWidget;
    auto* rc = column(7, right);
    heading_ = new Eyebrow(QString(), Ink::tertiary());
    heading_->setObjectName(QStringLiteral("byAgentHeading"));
    rc->addWidget(heading_);
    rowsBox_ = column(7);
    rc->addLayout(rowsBox_);
    rc->addStretch(1);
    rc->addWidget(PanelText::line(QStringLiteral("At API prices"), 9.5, Ink::tertiary()));
    top->addWidget(right, 1);

    // The braced list compiles only while all these signals have the same type, so one with other
    // parameters needs its own connect. With the panel as receiver, the connections end when it is
    // destroyed.
    for (auto signal : {&AppModel::todayTotalChanged, &AppModel::weekTotalChanged, &AppModel::dailyBudgetChanged,
                        &AppModel::weeklyBudgetChanged, &AppModel::reportChanged, &AppModel::rangeChanged})
        connect(&model, signal, this, &UsagePanel::refresh);
    refresh();
}

namespace {

// One product: its mark, its name and what it cost (or "no token data").
class ProductRow final : public QWidget {
public:
    // Whether there is an amount is settled here for the row's lifetime: without one no amount
    // label exists, and set() does nothing. A product that gains or loses its amount therefore
    // needs a new row.
    ProductRow(const Brand& brand, std::optional<double> amount, QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("agentRow:") + q(brand.id));
        auto* rl = row(9, this);
        rl->addWidget(new BrandMark(brand, 17, !amount), 0, Qt::AlignVCenter);
        rl->addWidget(PanelText::line(oneLine(brand.name), 12, amount ? Ink::primary() : Ink::tertiary()), 0,
                      Qt::AlignVCenter);
        rl->addStretch(1);
        rl->addSpacing(6);
        if (amount) {
            amount_ = new PanelText::TabularLabel(q(usd(*amount)), Style::font(12), Ink::primary());
            rl->addWidget(amount_, 0, Qt::AlignVCenter);
        } else {
            rl->addWidget(PanelText::line(QStringLiteral("no token data"), 10, Ink::tertiary()), 0, Qt::AlignVCenter);
        }
    }
    bool tracked() const { return amount_ != nullptr; }
    void set(double amount) {
        if (amount_) amount_->setText(q(usd(amount)));
    }

private:
    PanelText::TabularLabel* amount_ = nullptr;
};

}  // namespace

// Updates the figures on every call but rebuilds the product rows only if the list itself has
// changed. Does nothing once the model is gone.
void UsagePanel::refresh() {
    if (!model_) return;
    AppModel& m = *model_;
    today_->set(m.todayTotal(), m.dailyBudget());
    week_->set(m.weekTotal(), m.weeklyBudget());
    // button_ is declared as a plain QAbstractButton because BudgetButton is local to this file;
    // the constructor stores no other type in it, which makes the cast valid.
    static_cast<BudgetButton*>(button_)->setTitle(budgetButtonTitle(m.dailyBudget(), m.weeklyBudget()));
    heading_->setText(QStringLiteral("By agent \u00b7 ") + q(toString(m.reportRange())));

    const auto list = rows();
    std::vector<std::string> ids;
    // The "?" marks a product without an amount, so gaining or losing one changes the key and
    // forces a rebuild, though the id is the same. Only the first maxRows products count; changes
    // further down do not disturb the rows.
    for (std::size_t i = 0; i < list.size() && i < maxRows; ++i)
        ids.push_back(list[i].first.id + (list[i].second ? "" : "?"));
    if (ids == listed_) {
        // The same products in the same order: only their amounts change.
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (list[i].second) static_cast<ProductRow*>(rows_[i])->set(*list[i].second);
        return;
    }
    // deleteLater() leaves the old rows as children until control returns to the event loop;
    // hiding them keeps them from showing among the new ones until then.
    for (QWidget* r : rows_) {
        rowsBox_->removeWidget(r);
        r->hide();
        r->deleteLater();
    }
    rows_.clear();
    listed_ = ids;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto* r = new ProductRow(list[i].first, list[i].second);
        rowsBox_->addWidget(r);
        rows_.push_back(r);
    }
}

// ---- SpendBlock -----------------------------------------------------------------

QString SpendBlock::budgetText(double value, double budget) {
    // Needs a budget above 0, which set() ensures. 24 of 30 leaves 6 and 45 of 30 is 15 over;
    // spending exactly the budget already counts as over, by 0.
    if (value / budget >= 1) return q(usd(value - budget)) + " over " + q(usd(budget));
    return q(usd(budget - value)) + " left of " + q(usd(budget));
}

// Uses the same limit as budgetText(), so the colour changes together with the wording.
QColor SpendBlock::budgetTextColor(double value, double budget) {
    return value / budget >= 1 ? Ink::over() : Ink::tertiary();
}

// With a budget of 50 the bar takes the warning colour from 40 and the over colour from 50. The
// higher limit has to be tested first, because such a ratio passes the 0.8 test too.
QColor SpendBlock::barColor(double value, double budget) {
    const double ratio = value / budget;
    if (ratio >= 1) return Ink::over();
    if (ratio >= 0.8) return Ink::warn();
    return QColor(255, 255, 255, qRound(0.6 * 255));
}

SpendBlock::SpendBlock(const QString& label, double value, double budget, qreal size, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("spendBlock:") + label);
    // set() casts this widget's layout back to QVBoxLayout to append the bar, so the layout must
    // stay of that type.
    auto* l = column(3, this);
    l->addWidget(new Eyebrow(label, Ink::tertiary()));
    figure_ = new Figure(value, size, true);
    l->addWidget(figure_);
    set(value, budget);
}

void SpendBlock::set(double value, double budget) {
    figure_->setValue(value);
    // The bar and its text come with a budget and go with it.
    auto* l = static_cast<QVBoxLayout*>(layout());
    // Created only on the change from no budget to a budget; while one stays set, the same widgets
    // are reused. The starting ratio and colours are replaced further down in the same call.
    if (budget > 0 && !bar_) {
        bar_ = new BudgetBar(0, Ink::hairline(), this);
        l->addWidget(bar_);
        text_ = new PanelText::TabularLabel(QString(), Style::font(9.5), Ink::tertiary(), this);
        text_->setObjectName(QStringLiteral("budgetText"));
        l->addWidget(text_, 0, Qt::AlignLeft);
    } else if (budget <= 0 && bar_) {
        // Both widgets leave the layout before they are handed to retire(). The members are then
        // cleared, so the code below skips them and a later budget builds a new pair.
        for (QWidget* w : {bar_, static_cast<QWidget*>(text_)}) {
            l->removeWidget(w);
            IslandFades::retire(w, 0);
        }
        bar_ = nullptr;
        text_ = nullptr;
    }
    if (bar_) {
        static_cast<BudgetBar*>(bar_)->set(value / budget, barColor(value, budget));
        text_->setText(budgetText(value, budget));
        text_->setColor(budgetTextColor(value, budget));
    }
}

// ---- BudgetMenu -----------------------------------------------------------------

BudgetMenu& BudgetMenu::shared() {
    static auto* menu = new BudgetMenu;
    return *menu;
}

// A null item gives -1, but an action without the property gives 0, the same as the first daily
// preset. A tag alone therefore does not prove that an item is a preset; pick() checks the data
// type as well.
int BudgetMenu::tag(const QAction* item) { return item ? item->property("tag").toInt() : -1; }

// Builds both preset groups and remembers the model for pick(). Tags are the group's base plus the
// preset's index: daily 10 gets 1 and weekly 100 gets 102. A daily list of more than 100 presets
// would run into the weekly tags.
std::unique_ptr<QMenu> BudgetMenu::build(AppModel& model) {
    model_ = &model;
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("budgetMenu"));
    auto addGroup = [&](const QString& heading, const std::vector<double>& presets, int tagBase, double current) {
        menu->addAction(heading)->setEnabled(false);
        for (std::size_t i = 0; i < presets.size(); ++i) {
            const double v = presets[i];
            // Items are indented one level under their heading, in the drawing:
            // the item's text is the amount alone.
            const QString title = v == 0 ? QStringLiteral("No limit") : q(usd(v));
            auto* item = PopupMenu::addRichItem(*menu, title, title, QString(), {}, 1);
            item->setProperty("tag", tagBase + static_cast<int>(i));
            // Stored as a double, the only type pick() accepts.
            item->setData(v);
            item->setCheckable(true);
            // An exact comparison: a budget that equals none of the presets leaves its group
            // without a check mark.
            item->setChecked(v == current);
            connect(item, &QAction::triggered, this, [this, item] { pick(item); });
        }
    };
    addGroup(QStringLiteral("Daily budget"), dailyPresets, 0, model.dailyBudget());
    menu->addSeparator();
    addGroup(QStringLiteral("Weekly budget"), weeklyPresets, weeklyTagBase, model.weeklyBudget());
    menu->addSeparator();
    menu->addAction(QStringLiteral("You'll get a notch alert at 80% and 100%"))->setEnabled(false);
    return menu;
}

void BudgetMenu::show(AppModel& model, const QWidget* from) {
    if (from && Style::isSnapshot(from)) return;
    auto menu = build(model);
    PopupMenu::show(*menu, from);
}

// The amount comes from the item's data and the group from its tag, since 0, 50 and 100 occur in
// both lists. Tag 103 with 250 sets the weekly budget to 250; an amount of 0 is the "No limit"
// item and is written like any other.
void BudgetMenu::pick(const QAction* item) {
    if (!item) return;
    const QVariant v = item->data();
    if (v.typeId() != QMetaType::Double || !model_) return;
    if (tag(item) < weeklyTagBase) model_->setDailyBudget(v.toDouble());
    else model_->setWeeklyBudget(v.toDouble());
}

}  // namespace Tollbeam
