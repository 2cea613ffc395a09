#pragma once
// The pieces the "Skills & MCP" screen draws its report with: the summary tile,
// the three tables and what they share (card frame with column header, row with
// hover tint, the empty row, the cost bar with its amount, the source label).
// Plain views: each is built from the values it shows and owns no data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "RozuVadi/Extensions.hpp"

namespace Tollbeam {

namespace ExtText {
// The usage line of an MCP server ("3 tools used · a, b, c", "http · not used in 30 days", ...).
QString usageLine(const RozuVadi::MCPInfo& server);
// The contents text of a plugin ("1 skill · 2 MCP"), empty when it lists neither.
QString contents(const RozuVadi::PluginInfo& plugin);
// The version as shown: its first 7 characters when it is longer than 10.
QString shortVersion(const std::string& version);
// True when the skill's row carries the "Removed" label.
bool showsRemoved(const RozuVadi::SkillInfo& skill);
}  // namespace ExtText

// One line of text drawn in a fixed font and colour, optionally with digits of
// equal width; too long a text ends in "…".
class CellText : public QLabel {
    Q_OBJECT
public:
    CellText(const QString& text, const QFont& font, const QColor& color, Qt::Alignment align = Qt::AlignLeft,
             bool tabular = false, QWidget* parent = nullptr);
    QColor color() const { return color_; }
    bool tabular() const { return tabular_; }
    // Whether the text may be cut short (otherwise it keeps its full width).
    void setElides(bool on);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    // The text's width, and the text as drawn at a width: shaping is what a table
    // row costs most, and layouts ask for sizes many times.
    qreal naturalWidth() const;
    const QString& shownAt(qreal width) const;

    QColor color_;
    bool tabular_;
    bool elides_ = false;
    mutable QString measuredText_;
    mutable QFont measuredFont_;
    mutable qreal measuredWidth_ = -1;
    mutable qreal shownFor_ = -1;
    mutable QString shown_;
    mutable qreal shownWidth_ = 0;
};

// A summary tile: symbol and title, the value, a sub-text.
class ExtStat : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal radius = 14;
    ExtStat(const QString& title, const QString& value, const QString& sub, const QString& icon,
            QWidget* parent = nullptr);
    QString title() const { return title_; }
    QString value() const { return value_; }
    QString sub() const { return sub_; }
    QString icon() const { return icon_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString title_, value_, sub_, icon_;
};

class RowHover;

// The rows of a table, made only where they can be seen: every row has its
// place from the start (its height follows from its shape alone), but a row's
// widgets exist only while it lies in or near the visible part of the window,
// so a list of thousands costs what a screenful costs.
class TableRows : public QWidget {
    Q_OBJECT
public:
    using RowMaker = std::function<QWidget*(std::size_t index)>;
    // Rows of one shape (say, with or without a second line) share one height.
    using RowShape = std::function<int(std::size_t index)>;
    // The identity of a row's record: a new list keeps the rows of the records
    // it still shows in view, moved to their new places.
    using RowKey = std::function<std::size_t(std::size_t index)>;
    // Rows made before the table has been placed on screen.
    static constexpr std::size_t firstRows = 12;
    // How far beyond the visible part rows are kept, above and below.
    static constexpr int reach = 160;

    explicit TableRows(QWidget* parent = nullptr);
    // "Nothing matches." for none, else one RowHover per record.
    void setRows(std::size_t count, RowMaker make, RowShape shape, RowKey key = {});
    std::size_t rowCount() const { return count_; }
    // The rows made now, top to bottom.
    std::vector<RowHover*> madeRows() const;
    // Row `index`'s place, whether it is made or not.
    QRect rowRect(std::size_t index) const;
    // The indices [first, last) that are visible, with `reach` around them.
    std::pair<std::size_t, std::size_t> wantedRows() const;

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void watchAncestors();
    void updateRows();
    RowHover* make(std::size_t index);
    // Lets a row go, out of sight, once the event being delivered is done.
    static void retire(RowHover* row);
    int shapeHeight(int shape, std::size_t index);

    RowMaker make_;
    RowShape shape_;
    RowKey key_;
    QPointer<QWidget> empty_;
    std::map<std::size_t, RowHover*> reusable_;  // the last list's rows, by key, while a new one is set
    std::size_t count_ = 0;
    std::vector<int> tops_;  // count_ + 1 edges
    std::map<int, int> shapeHeights_;
    std::map<std::size_t, RowHover*> made_;
    std::vector<QPointer<QWidget>> watched_;
};

// The frame of every table: the column titles (32 high), a line, the rows, on a
// card clipped to its rounded shape.
class TableShell : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal radius = 16;
    static constexpr int headerHeight = 32;
    TableShell(QWidget* header, QWidget* rows, QWidget* parent = nullptr);
    QWidget* header() const { return header_; }
    QWidget* rows() const { return rows_; }

    // The rows of the three tables (null for a shell round other content).
    TableRows* tableRows() const { return qobject_cast<TableRows*>(rows_); }
    // The card's outline in this widget's coordinates.
    QPainterPath shape() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void clipRows();
    QWidget* header_;
    QWidget* rows_;
};

// The wrapper of every row: an optional line above, the content padded 16 × 10,
// tinted white 3 % while the pointer is over it.
class RowHover : public QWidget {
    Q_OBJECT
public:
    RowHover(bool divider, QWidget* content, QWidget* parent = nullptr);
    bool divider() const { return divider_; }
    bool hover() const { return hover_; }
    QWidget* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    bool divider_;
    bool hover_ = false;
    QWidget* content_;
};

// The single row of an empty list: "Nothing matches.".
class EmptyRows : public QWidget {
    Q_OBJECT
public:
    explicit EmptyRows(QWidget* parent = nullptr);
};

// The cost bar (80 wide, 4 high) and the amount, in a 152-wide cell.
class CostCell : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal trackWidth = 80;
    static constexpr qreal trackHeight = 4;
    static constexpr qreal minimumBar = 3;
    static constexpr int amountWidth = 62;
    static constexpr int spacing = 10;
    static constexpr int cellWidth = 152;

    CostCell(double cost, double maxCost, QWidget* parent = nullptr);
    // The bar's width for `cost` against the costliest record's `maxCost`.
    static qreal barWidth(double cost, double maxCost, qreal track = trackWidth);
    double cost() const { return cost_; }
    double maxCost() const { return maxCost_; }
    QString amount() const;
    QColor amountColor() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double cost_;
    double maxCost_;
};

// The small label of a record's source (and "Removed").
class SourceTag : public QWidget {
    Q_OBJECT
public:
    static constexpr int height = 17;
    explicit SourceTag(const QString& text, QWidget* parent = nullptr);
    QString text() const { return text_; }
    // The text as drawn at the tag's width: whole, or cut with "…".
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    qreal textWidth_ = 0;  // measured once: the text and font never change
    mutable qreal ellipsisWidth_ = -1;
};

// The three tables. Each lists its records in the given order, one row per
// record; `maxCost` scales the cost bars. A table may also list a selection of
// a shared list of records, `shown` holding their indices in order, and take a
// new selection in place (a filter typed): no record is copied either way.
template <typename T>
using SharedRecords = std::shared_ptr<const std::vector<T>>;

class SkillsTable : public TableShell {
    Q_OBJECT
public:
    SkillsTable(const std::vector<RozuVadi::SkillInfo>& skills, double maxCost, QWidget* parent = nullptr);
    SkillsTable(SharedRecords<RozuVadi::SkillInfo> all, std::vector<std::uint32_t> shown, double maxCost,
                QWidget* parent = nullptr);
    void setRecords(SharedRecords<RozuVadi::SkillInfo> all, std::vector<std::uint32_t> shown, double maxCost);
};

class MCPTable : public TableShell {
    Q_OBJECT
public:
    MCPTable(const std::vector<RozuVadi::MCPInfo>& servers, double maxCost, QWidget* parent = nullptr);
    MCPTable(SharedRecords<RozuVadi::MCPInfo> all, std::vector<std::uint32_t> shown, double maxCost,
             QWidget* parent = nullptr);
    void setRecords(SharedRecords<RozuVadi::MCPInfo> all, std::vector<std::uint32_t> shown, double maxCost);
};

class PluginsTable : public TableShell {
    Q_OBJECT
public:
    PluginsTable(const std::vector<RozuVadi::PluginInfo>& plugins, double maxCost, QWidget* parent = nullptr);
    PluginsTable(SharedRecords<RozuVadi::PluginInfo> all, std::vector<std::uint32_t> shown, double maxCost,
                 QWidget* parent = nullptr);
    void setRecords(SharedRecords<RozuVadi::PluginInfo> all, std::vector<std::uint32_t> shown, double maxCost);
};

}  // namespace Tollbeam
