#include "Island/UsagePanel.hpp"

#include <algorithm>
#include <map>

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

#include "Model/AppModel.hpp"
#include "Controls/Controls.hpp"
#include "Controls/PanelText.hpp"
#include "Controls/Icons.hpp"
#include "Island/PopupMenu.hpp"
#include "RozuVadi/Format.hpp"

namespace Tollbeam {

namespace {
using RozuVadi::Format::usd;

QString q(const std::string& s) { return QString::fromStdString(s); }

std::function<bool(const Brand&)>& installedCheck() {
    static std::function<bool(const Brand&)> check;
    return check;
}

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

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Style::capsule(rect()), Ink::hairline());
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
    QSize sizeHint() const override {
        const QFontMetricsF m(Style::font(11, QFont::Medium));
        return {qCeil(10 + 10 + 5 + m.horizontalAdvance(text()) + 10), qCeil(std::max<qreal>(m.height(), 10) + 10)};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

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
    bool hitButton(const QPoint& pos) const override { return Style::capsule(rect()).contains(pos); }

private:
    PressStyle* press_;
};

}  // namespace

// ---- UsagePanel -----------------------------------------------------------------

void UsagePanel::setInstalledCheckForTesting(std::function<bool(const Brand&)> check) {
    installedCheck() = std::move(check);
}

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

UsagePanel::UsagePanel(AppModel& model, QWidget* parent) : QWidget(parent), model_(&model) {
    setObjectName(QStringLiteral("usagePanel"));
    layout_ = column(0, this);
    for (auto signal : {&AppModel::todayTotalChanged, &AppModel::weekTotalChanged, &AppModel::dailyBudgetChanged,
                        &AppModel::weeklyBudgetChanged, &AppModel::reportChanged, &AppModel::rangeChanged})
        connect(&model, signal, this, &UsagePanel::rebuild);
    rebuild();
}

void UsagePanel::rebuild() {
    if (content_) {
        layout_->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    layout_->addWidget(content_);
    if (!model_) return;
    AppModel& m = *model_;

    auto* top = row(0, content_);

    auto* left = new QWidget;
    left->setFixedWidth(160);
    auto* lc = column(12, left);
    lc->addWidget(new SpendBlock(QStringLiteral("Today"), m.todayTotal(), m.dailyBudget(), 28));
    lc->addWidget(new SpendBlock(QStringLiteral("Last 7 days"), m.weekTotal(), m.weeklyBudget(), 18));
    auto* button = new BudgetButton(budgetButtonTitle(m.dailyBudget(), m.weeklyBudget()));
    connect(button, &QAbstractButton::clicked, this, [this, button] {
        if (Style::isSnapshot(this) || !model_) return;
        BudgetMenu::shared().show(*model_, button);
    });
    lc->addWidget(button, 0, Qt::AlignLeft);
    lc->addStretch(1);
    top->addWidget(left);

    top->addSpacing(16);
    auto* divider = new QWidget;
    divider->setObjectName(QStringLiteral("usageDivider"));
    divider->setFixedWidth(1);
    divider->setAutoFillBackground(true);
    PanelText::setColor(divider, Ink::hairline());
    {
        QPalette pal = divider->palette();
        pal.setColor(QPalette::Window, Ink::hairline());
        divider->setPalette(pal);
    }
    top->addWidget(divider);
    top->addSpacing(16);

    auto* right = new QWidget;
    auto* rc = column(7, right);
    auto* heading = new Eyebrow(QStringLiteral("By agent \u00b7 ") + q(toString(m.range())), Ink::tertiary());
    heading->setObjectName(QStringLiteral("byAgentHeading"));
    rc->addWidget(heading);
    const auto list = rows();
    for (std::size_t i = 0; i < list.size() && i < maxRows; ++i) {
        const auto& [brand, amount] = list[i];
        auto* r = new QWidget;
        r->setObjectName(QStringLiteral("agentRow:") + q(brand.id));
        auto* rl = row(9, r);
        rl->addWidget(new BrandMark(brand, 17, !amount), 0, Qt::AlignVCenter);
        rl->addWidget(PanelText::line(q(brand.name), 12, amount ? Ink::primary() : Ink::tertiary()), 0,
                      Qt::AlignVCenter);
        rl->addStretch(1);
        rl->addSpacing(6);
        if (amount)
            rl->addWidget(new PanelText::TabularLabel(q(usd(*amount)), Style::font(12), Ink::primary()), 0,
                          Qt::AlignVCenter);
        else
            rl->addWidget(PanelText::line(QStringLiteral("no token data"), 10, Ink::tertiary()), 0, Qt::AlignVCenter);
        rc->addWidget(r);
    }
    rc->addStretch(1);
    rc->addWidget(PanelText::line(QStringLiteral("At API prices"), 9.5, Ink::tertiary()));
    top->addWidget(right, 1);
}

// ---- SpendBlock -----------------------------------------------------------------

QString SpendBlock::budgetText(double value, double budget) {
    if (value / budget >= 1) return q(usd(value - budget)) + " over " + q(usd(budget));
    return q(usd(budget - value)) + " left of " + q(usd(budget));
}

QColor SpendBlock::budgetTextColor(double value, double budget) {
    return value / budget >= 1 ? Ink::over() : Ink::tertiary();
}

QColor SpendBlock::barColor(double value, double budget) {
    const double ratio = value / budget;
    if (ratio >= 1) return Ink::over();
    if (ratio >= 0.8) return Ink::warn();
    return QColor(255, 255, 255, qRound(0.6 * 255));
}

SpendBlock::SpendBlock(const QString& label, double value, double budget, qreal size, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("spendBlock:") + label);
    auto* l = column(3, this);
    l->addWidget(new Eyebrow(label, Ink::tertiary()));
    l->addWidget(new Figure(value, size, true));
    if (budget > 0) {
        l->addWidget(new BudgetBar(value / budget, barColor(value, budget)));
        auto* text = new PanelText::TabularLabel(budgetText(value, budget), Style::font(9.5),
                                                 budgetTextColor(value, budget));
        text->setObjectName(QStringLiteral("budgetText"));
        l->addWidget(text, 0, Qt::AlignLeft);
    }
}

// ---- BudgetMenu -----------------------------------------------------------------

BudgetMenu& BudgetMenu::shared() {
    static auto* menu = new BudgetMenu;
    return *menu;
}

int BudgetMenu::tag(const QAction* item) { return item ? item->property("tag").toInt() : -1; }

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
            item->setData(v);
            item->setCheckable(true);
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

void BudgetMenu::pick(const QAction* item) {
    if (!item) return;
    const QVariant v = item->data();
    if (v.typeId() != QMetaType::Double || !model_) return;
    if (tag(item) < weeklyTagBase) model_->setDailyBudget(v.toDouble());
    else model_->setWeeklyBudget(v.toDouble());
}

}  // namespace Tollbeam
