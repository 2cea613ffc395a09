#pragma once
// The "Skills & MCP" screen: what every skill, plugin and MCP server added to the
// bill, from the extension store's report. Owns nothing but its tab, filter text
// and "Used only" switch, which start afresh each time the screen is built.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "Controls/Spinner.hpp"

#include "RozuVadi/Extensions.hpp"

class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace Tollbeam {

class ExtensionStore;

enum class ExtTab { skills, mcp, plugins };
inline constexpr std::array<ExtTab, 3> allExtTabs{ExtTab::skills, ExtTab::mcp, ExtTab::plugins};
// "Skills", "MCP servers", "Plugins" (also the tab's identity).
QString toString(ExtTab tab);
std::optional<ExtTab> extTabFromString(const QString& text);

// The header's "Rescan" button; "Scanning…" with a spinner while a scan runs.
class RescanButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit RescanButton(QWidget* parent = nullptr);
    void setScanning(bool on);
    bool scanning() const { return scanning_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    bool scanning_ = false;
    Spinner* spinner_;
    // How to give the keyboard back once the scan is over, when it had it.
    std::optional<Qt::FocusReason> refocus_;
};

// The "Used only" switch: its label, then a mini capsule switch.
class UsedOnlySwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit UsedOnlySwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
};

class ExtensionsScreen : public QWidget {
    Q_OBJECT
public:
    using Report = RozuVadi::ExtensionReport;
    inline static const QString footnoteText = QStringLiteral(
        "A use costs its tokens written to the cache once, then re-read on every later request of that chat until "
        "it\u2019s compacted, at each request\u2019s model price. Tokens are estimated from text length. Built-in tool "
        "definitions loaded on every request aren\u2019t included.");

    explicit ExtensionsScreen(ExtensionStore& store, QWidget* parent = nullptr);

    ExtTab tab() const { return tab_; }
    void setTab(ExtTab tab);
    const QString& query() const { return query_; }
    void setQuery(const QString& query);
    bool usedOnly() const { return usedOnly_; }
    void setUsedOnly(bool on);

    // The number of records of the tab's kind in the store's report, unfiltered.
    std::int64_t count(ExtTab tab) const;

    // The records that pass the filter text and the "Used only" switch, in order.
    template <typename T>
    std::vector<T> filtered(const std::vector<T>& records, const std::function<std::string(const T&)>& name,
                            const std::function<std::int64_t(const T&)>& uses) const {
        std::vector<T> out;
        const QString query = folded(query_);
        for (const auto& r : records)
            if (passes(folded(QString::fromStdString(name(r))), query, uses(r))) out.push_back(r);
        return out;
    }

    // `text` with its case folded fully, as the filter compares texts: "Straße"
    // and "STRASSE" both read "strasse".
    static QString folded(const QString& text);

    // The four tiles' texts: title, value, sub-text, symbol.
    struct Tile {
        QString title, value, sub, icon;
        bool operator==(const Tile&) const = default;
    };
    static std::array<Tile, 4> summaryTiles(const Report& report);
    // The row of four tiles for `report`.
    static QWidget* summary(const Report& report);

    // The table currently shown (null while there is no report).
    QWidget* table() const { return table_; }

protected:
    void showEvent(QShowEvent* e) override;

private:
    // The report's records of one kind, shared with the table that lists them,
    // and the text the filter matches in each, case-folded once.
    template <typename T>
    struct Records {
        std::shared_ptr<const std::vector<T>> all;
        std::vector<QString> foldedNames;
        double maxCost = 0;
    };
    template <typename T>
    static Records<T> recordsOf(const std::vector<T>& records, const std::function<std::string(const T&)>& name);
    // The indices of the records that pass the filter, in order.
    template <typename T>
    std::vector<std::uint32_t> shown(const Records<T>& records) const;

    // Both texts folded: the query is used as typed, case ignored.
    bool passes(const QString& foldedName, const QString& foldedQuery, std::int64_t uses) const;
    QWidget* controls();
    void refresh(bool animated);
    // Lists the current tab's records that pass the filter: in the table shown
    // when it is that tab's (a filter typed), else in a new one.
    void rebuildTable(bool anew = false);
    void updateTabs(bool animated);
    // A scan's new report fades in (ease-out); a replaced one from half opacity.
    void fadeIn(QWidget* w, qreal from);

    ExtensionStore& store_;
    ExtTab tab_ = ExtTab::skills;
    QString query_;
    bool usedOnly_ = false;

    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    RescanButton* rescan_ = nullptr;
    QWidget* loadingColumn_ = nullptr;
    QWidget* body_ = nullptr;
    QVBoxLayout* bodyLayout_ = nullptr;
    QWidget* summary_ = nullptr;
    QWidget* controls_ = nullptr;
    QWidget* table_ = nullptr;
    ExtTab tableTab_ = ExtTab::skills;
    Records<RozuVadi::SkillInfo> skills_;
    Records<RozuVadi::MCPInfo> servers_;
    Records<RozuVadi::PluginInfo> plugins_;
    QWidget* footnote_ = nullptr;
    QWidget* picker_ = nullptr;
    std::array<QAbstractButton*, 3> tabButtons_{};
    UsedOnlySwitch* usedOnlySwitch_ = nullptr;
    QLineEdit* filter_ = nullptr;
};

}  // namespace Tollbeam
