#include "Window/ExtensionTables.hpp"

#include <algorithm>
#include <cmath>

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "Controls/Controls.hpp"
#include "Controls/Icons.hpp"
#include "Controls/OneLine.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/Models.hpp"

namespace Tollbeam {

namespace {

QColor white(qreal opacity) { return QColor(255, 255, 255, qRound(opacity * 255)); }

QString q(const std::string& s) { return QString::fromStdString(s); }

QString usd(double v) { return q(RozuVadi::Format::usd(v)); }
QString tokens(std::int64_t n) { return q(RozuVadi::Format::tokens(n)); }

const QString dash = QStringLiteral("\u2014");

// A 1-point line across the full width.
class Line : public QWidget {
public:
    explicit Line(QWidget* parent = nullptr) : QWidget(parent) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Win::stroke()); }
};

// The transport icon of a server row: a symbol on a small rounded tile.
class TransportIcon : public QWidget {
public:
    TransportIcon(const QString& name, QWidget* parent = nullptr) : QWidget(parent), name_(name) {
        setObjectName(QStringLiteral("transportIcon"));
        setProperty("symbol", name);
        setFixedSize(26, 26);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Style::continuousRect(QRectF(rect()), 7), white(0.05));
        Icons::paint(p, name_, QRectF(rect()), Ink::tertiary(), 11);
    }

private:
    QString name_;
};

// The plugin's enabled dot.
class StatusDot : public QWidget {
public:
    explicit StatusDot(bool enabled, QWidget* parent = nullptr) : QWidget(parent), enabled_(enabled) {
        setObjectName(QStringLiteral("statusDot"));
        setFixedSize(6, 6);
        setToolTip(enabled ? QStringLiteral("Enabled") : QStringLiteral("Disabled"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(white(enabled_ ? 0.6 : 0.15));
        p.drawEllipse(QRectF(rect()));
    }

private:
    bool enabled_;
};

struct Column {
    QString title;
    int width;  // 0: the flexible first column
};

// The column titles: the first one, a flexible space, then each other title
// trailing-aligned in its column's width.
QWidget* headerRow(const std::vector<Column>& columns) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("tableHeader"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    QFont f = Style::font(10, QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& c = columns[i];
        auto* t = new CellText(c.title, f, Ink::tertiary(), i == 0 ? Qt::AlignLeft : Qt::AlignRight);
        if (i == 0) {
            h->addWidget(t);
            h->addStretch(1);
        } else {
            t->setFixedWidth(c.width);
            h->addWidget(t);
        }
    }
    return row;
}

QFont numberFont() { return Style::font(11.5); }

CellText* numberCell(const QString& text, int width, const QString& tip = {}) {
    auto* c = new CellText(text, numberFont(), Ink::secondary(), Qt::AlignRight, true);
    c->setFixedWidth(width);
    if (!tip.isEmpty()) c->setToolTip(tip);
    return c;
}

QString count(std::int64_t n) { return n >= 1 ? QString::number(n) : dash; }

// One record's row content: [lead] name block, a flexible space of at least 8,
// the number columns and the cost cell.
QWidget* rowContent(QWidget* lead, QWidget* nameBlock, const std::vector<QWidget*>& numbers, double cost,
                    double maxCost) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(10);
    if (lead) h->addWidget(lead, 0, Qt::AlignVCenter);
    nameBlock->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    h->addWidget(nameBlock, 0, Qt::AlignVCenter);
    h->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    for (auto* n : numbers) h->addWidget(n, 0, Qt::AlignVCenter);
    h->addWidget(new CostCell(cost, maxCost), 0, Qt::AlignVCenter);
    return row;
}

// Names, descriptions and tool names come from the user's and plugins' files: on
// one line, cut to what the widest table can show before anything measures them.
QString tableLine(const std::string& text) { return oneLine(text, rowCharacters); }

// The name and its labels on one line, from the leading edge. The labels say
// where a record comes from, so they keep their width and a long name is cut,
// down to its first dozen letters or so; only where that leaves no room do the
// labels give way, the first one first, and then the name again.
class NameLine : public QWidget {
public:
    static constexpr int spacing = 7;
    static constexpr int nameFloor = 96;

    NameLine(QWidget* name, const std::vector<QWidget*>& tags, QWidget* parent = nullptr)
        : QWidget(parent), name_(name), tags_(tags) {
        setObjectName(QStringLiteral("nameLine"));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        name_->setParent(this);
        for (auto* t : tags_) t->setParent(this);
    }

    QSize sizeHint() const override { return measure(&QWidget::sizeHint); }
    QSize minimumSizeHint() const override { return measure(&QWidget::minimumSizeHint); }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
    void showEvent(QShowEvent*) override { place(); }

private:
    QSize measure(QSize (QWidget::*size)() const) const {
        int w = (name_->*size)().width();
        int h = name_->sizeHint().height();
        for (auto* t : tags_) {
            w += spacing + (t->*size)().width();
            h = std::max(h, t->sizeHint().height());
        }
        return {w, h};
    }

    void place() {
        const int total = width();
        int tagsWidth = 0;
        for (auto* t : tags_) tagsWidth += spacing + t->sizeHint().width();
        const int nameMin = name_->minimumSizeHint().width();
        const int nameWant = std::max(nameMin, name_->sizeHint().width());
        int tagsLeast = 0;
        for (auto* t : tags_) tagsLeast += spacing + t->minimumSizeHint().width();
        // The name keeps its floor while the labels can still give way, and goes below it only when they cannot.
        const int floor = std::clamp(total - tagsLeast, nameMin, std::max(nameMin, std::min(nameWant, nameFloor)));
        const int nameWidth = std::clamp(total - tagsWidth, floor, nameWant);
        // From the last label to the first, each takes its full width where the
        // room allows it while the earlier ones keep at least their shortest.
        std::vector<int> widths(tags_.size());
        int room = total - nameWidth;
        int earlierLeast = tagsLeast;
        for (std::size_t i = tags_.size(); i-- > 0;) {
            const int least = tags_[i]->minimumSizeHint().width();
            earlierLeast -= spacing + least;
            widths[i] = std::clamp(room - earlierLeast - spacing, least, std::max(least, tags_[i]->sizeHint().width()));
            room -= spacing + widths[i];
        }
        const int h = height();
        const auto put = [h](QWidget* w, int x, int width) {
            const int wh = w->sizeHint().height();
            w->setGeometry(x, (h - wh) / 2, width, wh);
        };
        int x = 0;
        put(name_, x, nameWidth);
        x += nameWidth;
        for (std::size_t i = 0; i < tags_.size(); ++i) {
            x += spacing;
            put(tags_[i], x, widths[i]);
            x += widths[i];
        }
    }

    QWidget* name_;
    std::vector<QWidget*> tags_;
};

// The name block: the name with its labels, then a second line when it has one
// (or always, when `keepSecond`: an empty line still takes its height).
QWidget* nameBlock(const QString& name, const std::vector<QWidget*>& tags, const QString& second,
                   bool keepSecond = false) {
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("nameBlock"));
    auto* v = new QVBoxLayout(block);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(3);
    auto* title = new CellText(name, Style::font(12.5, QFont::Medium), Ink::primary());
    title->setObjectName(QStringLiteral("name"));
    title->setElides(true);
    v->addWidget(new NameLine(title, tags));
    if (!second.isEmpty() || keepSecond) {
        auto* line = new CellText(second, Style::font(11), Ink::tertiary());
        line->setObjectName(QStringLiteral("secondLine"));
        line->setElides(true);
        v->addWidget(line);
    }
    return block;
}

}  // namespace

// MARK: - Texts

namespace ExtText {

QString usageLine(const RozuVadi::MCPInfo& server) {
    if (!server.tools.empty()) {
        const auto n = server.tools.size();
        QStringList first;
        // std::set keeps the names in ascending byte order.
        for (const auto& t : server.tools) {
            if (first.size() == 3) break;
            first << tableLine(t);
        }
        return QString::number(n) + QStringLiteral(" tool") + (n == 1 ? QString() : QStringLiteral("s")) +
               QStringLiteral(" used \u00B7 ") + first.join(QStringLiteral(", "));
    }
    if (!server.transport.empty()) return tableLine(server.transport) + QStringLiteral(" \u00B7 not used in 30 days");
    return QStringLiteral("Not used in 30 days");
}

QString contents(const RozuVadi::PluginInfo& plugin) {
    QStringList parts;
    if (!plugin.skills.empty()) {
        const auto n = plugin.skills.size();
        parts << QString::number(n) + QStringLiteral(" skill") + (n == 1 ? QString() : QStringLiteral("s"));
    }
    if (!plugin.mcpServers.empty()) parts << QString::number(plugin.mcpServers.size()) + QStringLiteral(" MCP");
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString shortVersion(const std::string& version) {
    // Counted in characters (grapheme clusters), never cutting one in two.
    if (RozuVadi::Text::characterCount(version) > 10) return oneLine(RozuVadi::Text::prefix(version, 7));
    return oneLine(version);
}

bool showsRemoved(const RozuVadi::SkillInfo& skill) {
    if (skill.installed) return false;
    return skill.source == RozuVadi::ExtensionScanner::personal || skill.source.starts_with("Plugin");
}

}  // namespace ExtText

// MARK: - CellText

CellText::CellText(const QString& text, const QFont& font, const QColor& color, Qt::Alignment align, bool tabular,
                   QWidget* parent)
    : QLabel(parent), color_(color), tabular_(tabular) {
    // Drawn as it is, never as markup.
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(font);
    setAlignment(align | Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void CellText::setElides(bool on) {
    elides_ = on;
    updateGeometry();
}

qreal CellText::naturalWidth() const {
    if (measuredWidth_ < 0 || measuredText_ != text() || measuredFont_ != font()) {
        measuredText_ = text();
        measuredFont_ = font();
        measuredWidth_ = tabular_ ? Style::tabularWidth(text(), font()) : QFontMetricsF(font()).horizontalAdvance(text());
        shownFor_ = -1;
    }
    return measuredWidth_;
}

const QString& CellText::shownAt(qreal width) const {
    const qreal natural = naturalWidth();
    if (shownFor_ != width) {
        shownFor_ = width;
        if (natural <= width) {
            shown_ = text();
            shownWidth_ = natural;
        } else {
            const QFontMetricsF m(font());
            shown_ = m.elidedText(text(), Qt::ElideRight, width);
            shownWidth_ = m.horizontalAdvance(shown_);
        }
    }
    return shown_;
}

QSize CellText::sizeHint() const {
    return {qCeil(naturalWidth()), qCeil(QFontMetricsF(font()).height())};
}

QSize CellText::minimumSizeHint() const {
    const QSize s = sizeHint();
    return elides_ ? QSize(std::min(s.width(), 24), s.height()) : s;
}

void CellText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(color_);
    const QFontMetricsF m(font());
    const QRectF r(rect());
    const qreal baseline = r.top() + (r.height() - m.height()) / 2 + m.ascent();
    if (tabular_) {
        const qreal w = Style::tabularWidth(text(), font());
        const qreal x = (alignment() & Qt::AlignRight) ? r.right() - w
                        : (alignment() & Qt::AlignHCenter) ? r.center().x() - w / 2
                                                           : r.left();
        Style::drawTabular(p, QPointF(x, baseline), text(), font());
        return;
    }
    p.setFont(font());
    const QString& shown = shownAt(r.width());
    const qreal w = shownWidth_;
    const qreal x = (alignment() & Qt::AlignRight) ? r.right() - w
                    : (alignment() & Qt::AlignHCenter) ? r.center().x() - w / 2
                                                       : r.left();
    p.drawText(QPointF(x, baseline), shown);
}

// MARK: - ExtStat

ExtStat::ExtStat(const QString& title, const QString& value, const QString& sub, const QString& icon, QWidget* parent)
    : QWidget(parent), title_(title), value_(value), sub_(sub), icon_(icon) {
    setObjectName(QStringLiteral("extStat"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(16, 16, 16, 16);
    v->setSpacing(6);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    top->setContentsMargins(0, 0, 0, 0);
    const qreal titleHeight = QFontMetricsF(Style::font(11.5)).height();
    top->addWidget(new SymbolView(icon, 10.5, Ink::tertiary(), QSizeF(12, titleHeight)), 0, Qt::AlignVCenter);
    auto* t = new CellText(title, Style::font(11.5), Ink::secondary());
    t->setObjectName(QStringLiteral("statTitle"));
    t->setElides(true);
    top->addWidget(t, 1, Qt::AlignVCenter);
    v->addLayout(top);
    QFont valueFont = Style::font(20);
    valueFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
    auto* val = new CellText(value, valueFont, Ink::primary(), Qt::AlignLeft, true);
    val->setObjectName(QStringLiteral("statValue"));
    v->addWidget(val);
    auto* s = new CellText(sub, Style::font(11), Ink::tertiary());
    s->setObjectName(QStringLiteral("statSub"));
    s->setElides(true);
    // An empty sub-text still takes its line, so the four tiles stay one height.
    v->addWidget(s);
}

void ExtStat::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    p.fillPath(Style::continuousRect(r, radius), Win::card());
    p.strokePath(Style::continuousRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5), QPen(Win::stroke(), 1));
}

// MARK: - TableRows

TableRows::TableRows(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tableRows"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TableRows::setRows(std::size_t count, RowMaker make, RowShape shape, RowKey key) {
    // The rows of the last list wait to be taken up again by the same records.
    for (auto& [i, row] : made_) {
        if (key && key_) {
            reusable_.emplace(key_(i), row);
        } else {
            retire(row);
        }
    }
    made_.clear();
    delete empty_.data();
    delete layout();
    make_ = std::move(make);
    shape_ = std::move(shape);
    key_ = std::move(key);
    count_ = count;
    tops_.assign(1, 0);
    if (count == 0) {
        auto* v = new QVBoxLayout(this);
        v->setContentsMargins(0, 0, 0, 0);
        empty_ = new EmptyRows;
        v->addWidget(empty_);
        empty_->show();
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        // Every row below the first carries a 1-point line above it.
        tops_.reserve(count + 1);
        for (std::size_t i = 0; i < count; ++i)
            tops_.push_back(tops_.back() + shapeHeight(shape_(i), i) + (i > 0 ? 1 : 0));
        setFixedHeight(tops_.back());
        if (isVisible()) updateRows();
        else
            for (std::size_t i = 0; i < std::min(count, firstRows); ++i) made_[i] = this->make(i);
    }
    for (auto& [k, row] : reusable_) retire(row);
    reusable_.clear();
}

void TableRows::retire(RowHover* row) {
    row->hide();
    // A widget deleted redraws where it was, shown or not: moved out of sight
    // first, it costs no frame.
    row->move(-row->width() - 1, row->y());
    // Later, not now: the row may be the one an event is being delivered to.
    row->deleteLater();
}

int TableRows::shapeHeight(int shape, std::size_t index) {
    auto it = shapeHeights_.find(shape);
    if (it != shapeHeights_.end()) return it->second;
    // Measured once per shape on a row of it, as it is laid out.
    RowHover sample(false, make_(index));
    const int h = sample.sizeHint().height();
    shapeHeights_.emplace(shape, h);
    return h;
}

RowHover* TableRows::make(std::size_t index) {
    if (key_ && !reusable_.empty()) {
        auto it = reusable_.find(key_(index));
        if (it != reusable_.end() && it->second->divider() == (index > 0)) {
            RowHover* row = it->second;
            reusable_.erase(it);
            row->setGeometry(rowRect(index));
            return row;
        }
    }
    auto* row = new RowHover(index > 0, make_(index), this);
    row->setGeometry(rowRect(index));
    row->show();
    // Laid out now: a row made while a frame is being drawn (a scroll, a render) shows whole in it.
    row->layout()->activate();
    return row;
}

QRect TableRows::rowRect(std::size_t index) const {
    if (index >= count_) return {};
    return QRect(0, tops_[index], width(), tops_[index + 1] - tops_[index]);
}

std::vector<RowHover*> TableRows::madeRows() const {
    std::vector<RowHover*> out;
    out.reserve(made_.size());
    for (const auto& [i, row] : made_) out.push_back(row);
    return out;
}

std::pair<std::size_t, std::size_t> TableRows::wantedRows() const {
    if (count_ == 0) return {0, 0};
    // The part of this widget that its ancestors leave in view (a scrolling
    // page's viewport, the window), in this widget's coordinates.
    QRect seen = rect();
    QPoint offset(0, 0);
    for (const QWidget* w = this; !w->isWindow() && w->parentWidget();) {
        offset += w->pos();
        w = w->parentWidget();
        seen &= w->rect().translated(-offset);
    }
    if (seen.isEmpty()) return {0, 0};
    const int top = seen.top() - reach, bottom = seen.bottom() + 1 + reach;
    // tops_[i] is row i's top edge; rows [first, last) reach into [top, bottom).
    const auto first = std::size_t(std::upper_bound(tops_.begin(), tops_.end(), top) - tops_.begin());
    const auto last = std::size_t(std::lower_bound(tops_.begin(), tops_.end(), bottom) - tops_.begin());
    return {first > 0 ? first - 1 : 0, std::min(last, count_)};
}

void TableRows::updateRows() {
    // Also while hidden: a render of a screen never shown makes the rows its size shows.
    if (count_ == 0) return;
    const auto [first, last] = wantedRows();
    for (auto it = made_.begin(); it != made_.end();) {
        if (it->first < first || it->first >= last) {
            retire(it->second);
            it = made_.erase(it);
        } else {
            ++it;
        }
    }
    for (std::size_t i = first; i < last; ++i)
        if (!made_.count(i)) made_[i] = make(i);
}

void TableRows::watchAncestors() {
    for (const auto& w : watched_)
        if (w) w->removeEventFilter(this);
    watched_.clear();
    // Scrolling moves an ancestor (the page's content); a window resized resizes them.
    for (QWidget* w = parentWidget(); w; w = w->isWindow() ? nullptr : w->parentWidget()) {
        w->installEventFilter(this);
        watched_.emplace_back(w);
    }
}

bool TableRows::event(QEvent* e) {
    switch (e->type()) {
    case QEvent::Show:
        watchAncestors();
        updateRows();
        break;
    case QEvent::ParentChange:
        if (isVisible()) watchAncestors();
        break;
    case QEvent::Resize:
        for (auto& [i, row] : made_) row->setGeometry(rowRect(i));
        updateRows();
        break;
    case QEvent::Move:
        updateRows();
        break;
    default:
        break;
    }
    return QWidget::event(e);
}

bool TableRows::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::Move || e->type() == QEvent::Resize) updateRows();
    return QWidget::eventFilter(watched, e);
}

// MARK: - TableShell

namespace {
// How far a smooth corner of a table's card reaches along its edges.
int cornerReach() { return qCeil(TableShell::radius * 1.53) + 2; }
}  // namespace

TableShell::TableShell(QWidget* header, QWidget* rows, QWidget* parent)
    : QWidget(parent), header_(header), rows_(rows) {
    setObjectName(QStringLiteral("tableShell"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* head = new QWidget;
    head->setFixedHeight(headerHeight);
    auto* hl = new QHBoxLayout(head);
    hl->setContentsMargins(16, 0, 16, 0);
    hl->addWidget(header, 1, Qt::AlignVCenter);
    v->addWidget(head);
    v->addWidget(new Line);
    v->addWidget(rows);
    // The rows are clipped to the card's rounded shape, wherever they move.
    rows_->installEventFilter(this);
}

bool TableShell::eventFilter(QObject* watched, QEvent* event) {
    if (watched == rows_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) clipRows();
    return QWidget::eventFilter(watched, event);
}

void TableShell::resizeEvent(QResizeEvent* e) {
    // The card's corners move with its size, whether or not the rows moved.
    clipRows();
    QWidget::resizeEvent(e);
}

void TableShell::clipRows() {
    // The rounded corners as a region, built from two short strips of the
    // outline: a region made from the outline of a table thousands of rows
    // tall would be built line by line.
    const QRect r = rect();
    const int band = cornerReach();
    QRegion clip;
    if (r.height() <= 4 * band) {
        clip = QRegion(shape().toFillPolygon().toPolygon());
    } else {
        const QRegion ends(Style::continuousRect(QRectF(0, 0, r.width(), 4 * band), radius).toFillPolygon().toPolygon());
        clip = (ends & QRect(0, 0, r.width(), 2 * band)) +
               QRect(0, 2 * band, r.width(), r.height() - 4 * band) +
               (ends & QRect(0, 2 * band, r.width(), 2 * band)).translated(0, r.height() - 4 * band);
    }
    rows_->setMask(clip.translated(-rows_->pos()));
}

QPainterPath TableShell::shape() const { return Style::continuousRect(QRectF(rect()), radius); }

void TableShell::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A table can be thousands of rows tall: the card is filled and outlined only
    // around the part being painted, with its rounded ends where they show.
    QRectF r(rect());
    const QRect area = e->rect();
    const int margin = 2 * cornerReach();
    if (area.top() - margin > r.top()) r.setTop(area.top() - margin);
    if (area.bottom() + 1 + margin < r.bottom()) r.setBottom(area.bottom() + 1 + margin);
    p.setClipRect(area);
    p.fillPath(Style::continuousRect(r, radius), Win::card());
    p.strokePath(Style::continuousRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5), QPen(Win::stroke(), 1));
}

// MARK: - RowHover

RowHover::RowHover(bool divider, QWidget* content, QWidget* parent)
    : QWidget(parent), divider_(divider), content_(content) {
    setObjectName(QStringLiteral("rowHover"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    if (divider) v->addWidget(new Line);
    auto* pad = new QVBoxLayout;
    pad->setContentsMargins(16, 10, 16, 10);
    pad->addWidget(content);
    v->addLayout(pad);
}

void RowHover::enterEvent(QEnterEvent* e) {
    hover_ = true;
    update();
    QWidget::enterEvent(e);
}

void RowHover::leaveEvent(QEvent* e) {
    hover_ = false;
    update();
    QWidget::leaveEvent(e);
}

void RowHover::paintEvent(QPaintEvent*) {
    if (!hover_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF tint(rect());
    if (divider_) tint.setTop(1);
    // The last row's tint must follow the card's rounded corners, inside its border.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* shell = qobject_cast<TableShell*>(w)) {
            const QPoint offset = mapTo(shell, QPoint(0, 0));
            const QRectF inner = QRectF(shell->rect()).adjusted(1, 1, -1, -1);
            p.setClipPath(Style::continuousRect(inner, TableShell::radius - 1).translated(-offset));
            break;
        }
    }
    p.fillRect(tint, white(0.03));
}

// MARK: - EmptyRows

EmptyRows::EmptyRows(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("emptyRows"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(24, 24, 24, 24);
    v->addWidget(new CellText(QStringLiteral("Nothing matches."), Style::font(12), Ink::tertiary(), Qt::AlignHCenter));
}

// MARK: - CostCell

CostCell::CostCell(double cost, double maxCost, QWidget* parent) : QWidget(parent), cost_(cost), maxCost_(maxCost) {
    setObjectName(QStringLiteral("costCell"));
    setFixedSize(sizeHint());
}

qreal CostCell::barWidth(double cost, double maxCost, qreal track) {
    if (!(cost > 0)) return 0;
    const double fraction = maxCost > 0 ? cost / maxCost : 0;
    return std::max(track * fraction, minimumBar);
}

QString CostCell::amount() const { return cost_ > 0 ? usd(cost_) : dash; }
QColor CostCell::amountColor() const { return cost_ > 0 ? Ink::primary() : Ink::tertiary(); }

QSize CostCell::sizeHint() const {
    return {cellWidth, qCeil(QFontMetricsF(Style::font(12.5, QFont::Medium)).height())};
}

void CostCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    // The cell is trailing-aligned: amount at the right edge, the bar before it.
    const QRectF amountBox(r.right() - amountWidth, r.top(), amountWidth, r.height());
    const QRectF track(amountBox.left() - spacing - trackWidth, r.center().y() - trackHeight / 2, trackWidth,
                       trackHeight);
    p.fillPath(Style::capsule(track), white(0.05));
    // A bar wider than the track (a cost above the scale) stays inside it.
    const qreal w = std::min(barWidth(cost_, maxCost_), trackWidth);
    if (w > 0) p.fillPath(Style::capsule(QRectF(track.left(), track.top(), w, trackHeight)), white(0.4));
    const QFont f = Style::font(12.5, QFont::Medium);
    const QFontMetricsF m(f);
    const QString text = amount();
    const qreal tw = Style::tabularWidth(text, f);
    p.setPen(amountColor());
    Style::drawTabular(p, QPointF(amountBox.right() - tw, r.top() + (r.height() - m.height()) / 2 + m.ascent()), text,
                       f);
}

// MARK: - SourceTag

SourceTag::SourceTag(const QString& text, QWidget* parent)
    : QWidget(parent), text_(oneLine(text)),
      textWidth_(QFontMetricsF(Style::font(10, QFont::Medium)).horizontalAdvance(text_)) {
    setObjectName(QStringLiteral("sourceTag"));
    // Where the row is narrow the tag gives way (cut with "…") before the number columns do.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(height);
}

QSize SourceTag::sizeHint() const {
    return {qCeil(textWidth_ + 12), height};
}

QSize SourceTag::minimumSizeHint() const {
    if (ellipsisWidth_ < 0)
        ellipsisWidth_ = QFontMetricsF(Style::font(10, QFont::Medium)).horizontalAdvance(QStringLiteral("…"));
    return {std::min(sizeHint().width(), qCeil(ellipsisWidth_ + 12) + 14), height};
}

QString SourceTag::shownText() const {
    const qreal room = std::max<qreal>(0, width() - 12);
    if (textWidth_ <= room) return text_;
    const QFontMetricsF m(Style::font(10, QFont::Medium));
    return m.elidedText(text_, Qt::ElideRight, room);
}

void SourceTag::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(Style::continuousRect(QRectF(rect()), 5), white(0.06));
    const QFont f = Style::font(10, QFont::Medium);
    const QFontMetricsF m(f);
    p.setFont(f);
    p.setPen(Ink::secondary());
    p.drawText(QPointF(6, (height - m.height()) / 2 + m.ascent()), shownText());
}

// MARK: - Tables

namespace {

QWidget* skillRow(const RozuVadi::SkillInfo& s, double maxCost) {
    std::vector<QWidget*> tags{new SourceTag(q(s.source))};
    if (ExtText::showsRemoved(s)) tags.push_back(new SourceTag(QStringLiteral("Removed")));
    auto* block = nameBlock(tableLine(s.name), tags, tableLine(s.description));
    const std::vector<QWidget*> numbers{
        numberCell(s.loadTokens >= 1 ? tokens(s.loadTokens) : dash, 64,
                   QStringLiteral("Tokens added to the chat each time this skill loads")),
        numberCell(count(s.uses), 48),
        numberCell(s.uses >= 1 ? usd(s.cost / static_cast<double>(s.uses)) : dash, 70),
    };
    return rowContent(nullptr, block, numbers, s.cost, maxCost);
}

QWidget* serverRow(const RozuVadi::MCPInfo& m, double maxCost) {
    const bool web = m.transport == "http" || m.transport == "sse";
    auto* icon = new TransportIcon(web ? QStringLiteral("globe") : QStringLiteral("server.rack"));
    auto* block = nameBlock(tableLine(m.name), {new SourceTag(q(m.source))}, ExtText::usageLine(m));
    const std::vector<QWidget*> numbers{
        numberCell(count(m.uses), 64),
        numberCell(m.resultTokens >= 1 ? tokens(m.resultTokens) : dash, 64,
                   QStringLiteral("Tokens of tool results this server returned")),
        numberCell(m.uses >= 1 ? usd(m.cost / static_cast<double>(m.uses)) : dash, 70),
    };
    return rowContent(icon, block, numbers, m.cost, maxCost);
}

QWidget* pluginRow(const RozuVadi::PluginInfo& pl, double maxCost) {
    std::vector<QWidget*> tags;
    if (!pl.version.empty()) {
        auto* version = new CellText(ExtText::shortVersion(pl.version), Style::mono(10), Ink::tertiary());
        version->setObjectName(QStringLiteral("version"));
        tags.push_back(version);
    }
    auto* block = nameBlock(tableLine(pl.name), tags, tableLine(pl.marketplace), true);
    auto* contents = new CellText(ExtText::contents(pl), Style::font(11.5), Ink::secondary(), Qt::AlignRight);
    contents->setObjectName(QStringLiteral("contents"));
    contents->setFixedWidth(130);
    const std::vector<QWidget*> numbers{contents, numberCell(count(pl.uses), 48)};
    return rowContent(new StatusDot(pl.enabled), block, numbers, pl.cost, maxCost);
}

}  // namespace

namespace {

// Every record of `records`, in order.
template <typename T>
std::vector<std::uint32_t> allOf(const std::vector<T>& records) {
    std::vector<std::uint32_t> out(records.size());
    for (std::uint32_t i = 0; i < out.size(); ++i) out[i] = i;
    return out;
}

// Lists the records `shown` of `all`: a row is made from its record only when it comes into view.
template <typename T, typename Row, typename Shape>
void listRecords(TableRows* rows, SharedRecords<T> all, std::vector<std::uint32_t> shown, double maxCost, Row row,
                 Shape shape) {
    auto list = std::make_shared<const std::pair<SharedRecords<T>, std::vector<std::uint32_t>>>(std::move(all),
                                                                                               std::move(shown));
    const auto at = [](const auto& l, std::size_t i) -> const T& { return (*l->first)[l->second[i]]; };
    rows->setRows(
        list->second.size(), [list, at, row, maxCost](std::size_t i) { return row(at(list, i), maxCost); },
        [list, at, shape](std::size_t i) { return shape(at(list, i)); },
        [list](std::size_t i) -> std::size_t { return list->second[i]; });
}

// A skill's row has a second line when it has a description (a description
// never becomes empty on its line).
int skillShape(const RozuVadi::SkillInfo& s) { return s.description.empty() ? 0 : 1; }
int oneShape(const auto&) { return 0; }

}  // namespace

SkillsTable::SkillsTable(const std::vector<RozuVadi::SkillInfo>& skills, double maxCost, QWidget* parent)
    : SkillsTable(std::make_shared<const std::vector<RozuVadi::SkillInfo>>(skills), allOf(skills), maxCost, parent) {}

SkillsTable::SkillsTable(SharedRecords<RozuVadi::SkillInfo> all, std::vector<std::uint32_t> shown, double maxCost,
                         QWidget* parent)
    : TableShell(headerRow({{QStringLiteral("SKILL"), 0},
                            {QStringLiteral("LOADS"), 64},
                            {QStringLiteral("USES"), 48},
                            {QStringLiteral("PER USE"), 70},
                            {QStringLiteral("30 DAYS"), CostCell::cellWidth}}),
                 new TableRows, parent) {
    setRecords(std::move(all), std::move(shown), maxCost);
    setObjectName(QStringLiteral("skillsTable"));
}

void SkillsTable::setRecords(SharedRecords<RozuVadi::SkillInfo> all, std::vector<std::uint32_t> shown,
                             double maxCost) {
    listRecords(tableRows(), std::move(all), std::move(shown), maxCost, skillRow, skillShape);
}

MCPTable::MCPTable(const std::vector<RozuVadi::MCPInfo>& servers, double maxCost, QWidget* parent)
    : MCPTable(std::make_shared<const std::vector<RozuVadi::MCPInfo>>(servers), allOf(servers), maxCost, parent) {}

MCPTable::MCPTable(SharedRecords<RozuVadi::MCPInfo> all, std::vector<std::uint32_t> shown, double maxCost,
                   QWidget* parent)
    : TableShell(headerRow({{QStringLiteral("SERVER"), 0},
                            {QStringLiteral("CALLS"), 64},
                            {QStringLiteral("RESULTS"), 64},
                            {QStringLiteral("PER CALL"), 70},
                            {QStringLiteral("30 DAYS"), CostCell::cellWidth}}),
                 new TableRows, parent) {
    setRecords(std::move(all), std::move(shown), maxCost);
    setObjectName(QStringLiteral("mcpTable"));
}

void MCPTable::setRecords(SharedRecords<RozuVadi::MCPInfo> all, std::vector<std::uint32_t> shown, double maxCost) {
    listRecords(tableRows(), std::move(all), std::move(shown), maxCost, serverRow,
                oneShape<RozuVadi::MCPInfo>);
}

PluginsTable::PluginsTable(const std::vector<RozuVadi::PluginInfo>& plugins, double maxCost, QWidget* parent)
    : PluginsTable(std::make_shared<const std::vector<RozuVadi::PluginInfo>>(plugins), allOf(plugins), maxCost,
                   parent) {}

PluginsTable::PluginsTable(SharedRecords<RozuVadi::PluginInfo> all, std::vector<std::uint32_t> shown,
                           double maxCost, QWidget* parent)
    : TableShell(headerRow({{QStringLiteral("PLUGIN"), 0},
                            {QStringLiteral("CONTENTS"), 130},
                            {QStringLiteral("USES"), 48},
                            {QStringLiteral("30 DAYS"), CostCell::cellWidth}}),
                 new TableRows, parent) {
    setRecords(std::move(all), std::move(shown), maxCost);
    setObjectName(QStringLiteral("pluginsTable"));
}

void PluginsTable::setRecords(SharedRecords<RozuVadi::PluginInfo> all, std::vector<std::uint32_t> shown,
                              double maxCost) {
    listRecords(tableRows(), std::move(all), std::move(shown), maxCost, pluginRow,
                oneShape<RozuVadi::PluginInfo>);
}

}  // namespace Tollbeam
