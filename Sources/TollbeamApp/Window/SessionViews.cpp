/*
 * Turns a session record and the model's cost figures into what the user sees: a painted list row,
 * a side panel with details and buttons, and the short dates and ages in both. The date code picks
 * a locale name, looks up ICU formatters cached per thread under that name, and falls back to Qt
 * or fixed English when ICU fails. The row is drawn straight onto a painter, and its measuring
 * functions share fonts and offsets with the drawing. The panel is made of widgets and is rebuilt
 * whole when its session, status or shown figures change. Names and titles from logs are reduced
 * to one line first.
 */
#include "Window/SessionViews.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QTimeZone>
#include <QPainter>
#include <QVBoxLayout>

#include "Model/AppModel.hpp"
#include "Controls/BrandMark.hpp"
#include "Controls/CardControls.hpp"
#include "Model/Brands.hpp"
#include "Model/ChatModel.hpp"
#include "Controls/Controls.hpp"
#include "Window/MainWindow.hpp"
#include "Controls/Icons.hpp"
#include "Controls/OneLine.hpp"
#include "Platform/Workspace.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/Estimator.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/JSONL.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

using RozuVadi::SessionData;
using RozuVadi::Time;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Adds without the undefined behaviour of signed overflow: a sum that does not fit stops at the
// nearest limit. Two numbers can overflow only when their signs agree, so the sign of b alone
// tells which limit was passed; the maximum plus 1 stays the maximum.
std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// An id without an entry counts as 0, so a session with no recorded cost shows a zero amount. Uses
// find because the map is const and a lookup must not add entries.
double lookup(const std::map<std::string, double>& m, const std::string& id) {
    auto it = m.find(id);
    return it == m.end() ? 0.0 : it->second;
}

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr) {
    auto* l = new QLabel(parent);
    // QLabel's default format guesses from the content and would render anything that looks like
    // markup, so the format is fixed before the text is set.
    l->setTextFormat(Qt::PlainText);  // titles and folders come from logs
    l->setText(text);
    l->setFont(font);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
    return l;
}

// The same styling as plainLabel on a OneLineLabel. It shares its name with the function that
// reduces a string to one line; the argument types tell the two apart in unqualified calls.
OneLineLabel* oneLine(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr) {
    auto* l = new OneLineLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
    return l;
}

// The "xmark" that closes the panel.
class CloseButton : public QAbstractButton {
public:
    explicit CloseButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setFixedSize(22, 22);
        setCursor(Qt::PointingHandCursor);
        KeyFocus::attach(this, {KeyFocus::rounded(6)});
        setToolTip(QStringLiteral("Close"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Icons::paint(p, QStringLiteral("xmark"), QRectF(rect()), Ink::tertiary(), 11);
    }
};

}  // namespace

// MARK: - LocalDates

namespace LocalDates {

namespace {

// The relative styles in the order they are tried: short units first, the
// others where a locale's short phrase of the past is wrong.
constexpr UDateRelativeDateTimeFormatterStyle kRelativeStyles[] = {UDAT_STYLE_SHORT, UDAT_STYLE_LONG,
                                                                    UDAT_STYLE_NARROW};

// ICU's formatters take a while to make: one of each per locale and pattern, kept per thread.
struct Formatters {
    // One formatter for each entry of kRelativeStyles, at the same index. A slot is null where ICU
    // could not make that style, so users have to test it.
    std::unique_ptr<icu::RelativeDateTimeFormatter> relative[std::size(kRelativeStyles)];
    std::unique_ptr<icu::DateTimePatternGenerator> patterns;
    // Keyed by skeleton. A null value records that making the formatter failed, which saves trying
    // again for every row.
    std::map<QString, std::unique_ptr<icu::SimpleDateFormat>> dates;
    // Phrases already found, by unit and count: a list of rows asks for the same few.
    std::map<std::pair<int, qint64>, QString> ages;
    bool made = false;
};

// Each thread has its own map, so the formatters need no lock. The returned reference stays valid
// when another locale is added, because std::map does not move its elements. A change of locale
// simply selects another entry.
Formatters& formatters() {
    thread_local std::map<QString, Formatters> all;
    const QString name = localeName();
    Formatters& f = all[name];
    if (!f.made) {
        // Set before the work, so a locale that ICU cannot serve is tried once per thread and then
        // left with null formatters.
        f.made = true;
        const icu::Locale locale(name.toUtf8().constData());
        UErrorCode status = U_ZERO_ERROR;
        for (std::size_t i = 0; i < std::size(kRelativeStyles); ++i) {
            // ICU calls do nothing when they are handed a status that already holds an error.
            // Without this reset, one failing style would make the following ones fail too.
            status = U_ZERO_ERROR;
            f.relative[i] = std::make_unique<icu::RelativeDateTimeFormatter>(
                locale, nullptr, kRelativeStyles[i], UDISPCTX_CAPITALIZATION_FOR_STANDALONE, status);
            if (U_FAILURE(status)) f.relative[i].reset();
        }
        status = U_ZERO_ERROR;
        f.patterns.reset(icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status)) f.patterns.reset();
    }
    return f;
}

// Both string types hold UTF-16 code units, so the buffer can be copied as it is. The length is
// passed because ICU's buffer need not end in a null character.
QString fromIcu(const icu::UnicodeString& s) {
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

// The formatter's calendar, when it counts Gregorian years (the locale's
// Buddhist or Japanese eras included), made Gregorian for every date.
void prolepticGregorian(icu::SimpleDateFormat& format) {
    // The cast also matches calendars derived from the Gregorian one, and cloning keeps that
    // derived type with its eras. Other calendar systems give null and are left unchanged.
    const auto* gregorian = dynamic_cast<const icu::GregorianCalendar*>(format.getCalendar());
    if (!gregorian) return;
    std::unique_ptr<icu::GregorianCalendar> calendar(gregorian->clone());
    UErrorCode status = U_ZERO_ERROR;
    // Moves the switch from Julian to Gregorian back to the earliest date ICU can hold, so no date
    // falls before it. The formatter takes ownership of the calendar, hence release() on success;
    // on failure the clone is freed here and the formatter keeps its own.
    calendar->setGregorianChange(U_DATE_MIN, status);
    if (U_SUCCESS(status)) format.adoptCalendar(calendar.release());
}

// The wall-clock time of `at` in the locale's best pattern for `skeleton`. The
// time is handed over as if it were UTC and formatted in UTC, so the clock
// shown is the one `at` reads, in whatever zone it was made.
QString format(const QDateTime& at, const char* skeleton) {
    // A skeleton names the fields wanted, and the locale decides their order and punctuation:
    // "MMMd" gives "Mar 5" in US English and "5 mars" in French.
    Formatters& f = formatters();
    auto it = f.dates.find(QString::fromLatin1(skeleton));
    if (it == f.dates.end()) {
        std::unique_ptr<icu::SimpleDateFormat> made;
        if (f.patterns) {
            UErrorCode status = U_ZERO_ERROR;
            const icu::UnicodeString pattern = f.patterns->getBestPattern(icu::UnicodeString(skeleton), status);
            if (U_SUCCESS(status)) {
                made = std::make_unique<icu::SimpleDateFormat>(pattern, icu::Locale(localeName().toUtf8().constData()),
                                                               status);
                if (U_FAILURE(status)) made.reset();
                else made->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString("UTC")));
                // Log times are proleptic Gregorian, as Qt's dates are: ICU's
                // calendar would turn Julian before 15 October 1582.
                if (made) prolepticGregorian(*made);
            }
        }
        // Stored even when null, so that the failure is remembered as well.
        it = f.dates.emplace(QString::fromLatin1(skeleton), std::move(made)).first;
    }
    // Without an ICU formatter the system's short format is used. It ignores the skeleton, so the
    // text may then hold other fields than were asked for.
    if (!it->second) return QLocale::system().toString(at, QLocale::ShortFormat);
    // An `at` that reads 14:30 at two hours ahead of UTC becomes 14:30 UTC here, and the
    // formatter, itself set to UTC, prints 14:30. Both sides must keep the same zone, or the clock
    // shown would shift by the difference.
    const QDateTime wall(at.date(), at.time(), QTimeZone::utc());
    icu::UnicodeString out;
    it->second->format(UDate(wall.toMSecsSinceEpoch()), out);
    return fromIcu(out);
}

}  // namespace

// Gives the name that the formatter and direction caches are keyed by. It is worked out anew on
// each call, so a changed default locale takes effect with the next text.
QString localeName() {
    // A default the application set (tests, a chosen language) wins over the environment.
    const QLocale chosen;
    // The default QLocale equals the system's unless the application has set another one, so a
    // difference means a deliberate choice.
    if (chosen != QLocale::system()) return chosen.name();
    // The usual POSIX order: LC_ALL overrides the category for times, and LANG is the last resort.
    // An empty variable counts as unset.
    for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
        QString v = qEnvironmentVariable(var);
        if (v.isEmpty()) continue;
        // Cuts off the encoding and the modifier, which are not part of the name wanted:
        // "de_DE.UTF-8" and "de_DE@euro" both become "de_DE". This has to come before the
        // comparison below, so that "C.UTF-8" is recognised as "C".
        v = v.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
        if (v == QLatin1String("C") || v == QLatin1String("POSIX")) return QStringLiteral("en_US_POSIX");
        return v;
    }
    return QStringLiteral("en_US_POSIX");
}

// Whether the locale's script runs right to left, remembered per thread and locale name because
// painting a row asks for it.
Qt::LayoutDirection direction() {
    thread_local std::map<QString, Qt::LayoutDirection> known;
    const QString name = localeName();
    auto it = known.find(name);
    if (it == known.end())
        it = known.emplace(name, icu::Locale(name.toUtf8().constData()).isRightToLeft() ? Qt::RightToLeft
                                                                                         : Qt::LeftToRight)
                 .first;
    return it->second;
}

// Gives the phrase for `count` units in the past, with `count` passed as a positive number. The
// sign is turned around for ICU, where a negative offset means the past.
QString ago(qint64 count, Unit unit) {
    static const std::map<Unit, URelativeDateTimeUnit> units{
        {Unit::minute, UDAT_REL_UNIT_MINUTE}, {Unit::hour, UDAT_REL_UNIT_HOUR},   {Unit::day, UDAT_REL_UNIT_DAY},
        {Unit::week, UDAT_REL_UNIT_WEEK},     {Unit::month, UDAT_REL_UNIT_MONTH}, {Unit::year, UDAT_REL_UNIT_YEAR}};
    Formatters& f = formatters();
    const auto key = std::pair{int(unit), count};
    if (auto it = f.ages.find(key); it != f.ages.end()) return it->second;
    const auto phrase = [&](const icu::RelativeDateTimeFormatter& r, double offset) {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString out;
        r.format(offset, units.at(unit), out, status);
        return U_SUCCESS(status) ? fromIcu(out) : QString();
    };
    // A locale's data can give a past count the phrase of the future: Arabic's
    // short months read "خلال ٦ أشهر" ("in 6 months") for 3 to 10 months ago.
    // Such a phrase gives way to the same count in the next style whose past
    // reads otherwise than its future; where every style says both alike (Hindi's
    // "परसों" is the day before yesterday and the day after tomorrow), the
    // language means it and short stays.
    QString found;
    // The first phrase found is kept as the fallback, and a later style replaces it only when that
    // style words past and future differently. If none does, the first usable style, normally the
    // short one, stands.
    for (const auto& r : f.relative) {
        if (!r) continue;
        const QString past = phrase(*r, -double(count));
        if (past.isEmpty()) continue;
        if (found.isEmpty()) found = past;
        if (past != phrase(*r, double(count))) {
            found = past;
            break;
        }
    }
    if (!found.isEmpty()) {
        // Keeps the cache from growing without limit in a long run. Emptying it costs no more than
        // asking ICU for the phrases again.
        if (f.ages.size() > 512) f.ages.clear();
        f.ages.emplace(key, found);
        return found;
    }
    // Reached when no style gave a phrase. The array is indexed by the unit's number, so its order
    // must match the enumeration's.
    static const char* names[] = {"min.", "hr.", "days", "wk.", "mo.", "yr."};
    return QStringLiteral("%1 %2 ago").arg(count).arg(QLatin1String(names[int(unit)]));
}

QString dateTime(const QDateTime& at) { return format(at, "yMMMdjmm"); }
// format() needs a time as well as a date. The pattern shows just month and day, so the noon
// filled in here does not appear.
QString monthDay(QDate date) { return format(QDateTime(date, QTime(12, 0), QTimeZone::utc()), "MMMd"); }
QString monthYear(QDate date) { return format(QDateTime(date, QTime(12, 0), QTimeZone::utc()), "yMMM"); }

}  // namespace LocalDates

// Words the time since `date` with the largest unit that has fully passed. Minutes and hours come
// from elapsed seconds, longer spans from the calendar dates in `calendar`.
QString friendlyAgo(const std::optional<Time>& date, Time now, const SessionRules::Calendar& calendar) {
    using LocalDates::Unit;
    if (!date) return QStringLiteral("—");
    const double age = RozuVadi::Dates::seconds(*date, now);
    // Written as a negation so that a date in the future, whose age is negative, and an age that
    // is not a number also end here instead of reaching the conversions below.
    if (!(age >= 60)) return QStringLiteral("just now");
    // Fractions are dropped: 119 seconds are 1 minute, 3599 seconds are 59 minutes, and 86399
    // seconds are 23 hours.
    if (age < 3600) return LocalDates::ago(static_cast<qint64>(age / 60), Unit::minute);
    if (age < 86400) return LocalDates::ago(static_cast<qint64>(age / 3600), Unit::hour);
    // Days, weeks, months and years are counted on the calendar, so "yesterday"
    // is the previous date also across a change of clocks.
    const QDateTime a = calendar.at(*date);
    const QDateTime b = calendar.at(now);
    qint64 days = a.date().daysTo(b.date());
    // A day counts once the same clock time has come round again. From Monday 18:00 to Wednesday
    // 09:00 the dates are 2 apart, but only 1 full day has passed.
    if (a.time() > b.time()) --days;
    // When the clocks go back a day lasts 25 hours: from Saturday 12:00 to Sunday 11:30 is 24.5
    // hours, yet the line above leaves 0 days. At least 24 hours have passed here, so it counts as
    // 1.
    days = std::max<qint64>(days, 1);
    if (days < 7) return LocalDates::ago(days, Unit::day);
    qint64 months = qint64(b.date().year() - a.date().year()) * 12 + (b.date().month() - a.date().month());
    // A month that has not reached its day and time again does not count. From 31 January to 28
    // February at the same time the difference of 1 drops to 0, and the 28 days are shown as 4
    // weeks.
    if (b.date().day() < a.date().day() || (b.date().day() == a.date().day() && b.time() < a.time())) --months;
    if (months < 1) return LocalDates::ago(days / 7, Unit::week);
    if (months < 12) return LocalDates::ago(months, Unit::month);
    // Whole years, rounded down: 25 months give 2.
    return LocalDates::ago(months / 12, Unit::year);
}

QString friendlyAgo(const std::optional<Time>& date) { return friendlyAgo(date, RozuVadi::Bridge::currentTime()); }

// MARK: - FilterChip

FilterChip::FilterChip(const QString& text, bool on, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), on_(on) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    KeyFocus::attach(this, {KeyFocus::capsule()});
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // An empty function is left unconnected, since calling it would throw. The click does not
    // change the chip's own state; the owner does that through setOn().
    if (action) connect(this, &QAbstractButton::clicked, this, [action] { action(); });
}

void FilterChip::setOn(bool on) {
    if (on == on_) return;
    on_ = on;
    // The size hint depends on the state as well as the text, so the layout has to ask again;
    // update() alone would just repaint.
    updateGeometry();
    update();
}

QSize FilterChip::sizeHint() const {
    const QFont f = Style::font(12, on_ ? QFont::DemiBold : QFont::Normal);
    // Sized for the bolder face so that turning on does not shift its neighbours.
    const QFont bold = Style::font(12, QFont::DemiBold);
    // The advance is rounded up so that the last letter is not cut, and 22 pixels are added, 11 on
    // either side: a text 40.3 wide gives a chip 63 wide.
    const qreal w = std::max(QFontMetricsF(f).horizontalAdvance(text()), QFontMetricsF(bold).horizontalAdvance(text()));
    return QSize(qCeil(w) + 22, 28);
}

void FilterChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Off is white at 6 percent opacity, an alpha of 15 out of 255, so the background shows
    // through. On is solid white, which is why the text turns black below.
    p.fillPath(Style::capsule(QRectF(rect())), on_ ? QColor(Qt::white) : QColor(255, 255, 255, qRound(0.06 * 255)));
    p.setFont(Style::font(12, on_ ? QFont::DemiBold : QFont::Normal));
    p.setPen(on_ ? QColor(Qt::black) : Ink::secondary());
    p.drawText(rect(), Qt::AlignCenter, text());
}

// MARK: - SessionRow

namespace SessionRow {

namespace {
// Measuring and painting both take their fonts from here. A size changed in one place only would
// make the row's height and the dot's position disagree with the drawn text.
QFont titleFont() { return Style::font(13, QFont::Medium); }
QFont lineFont() { return Style::font(11); }
QFont totalFont() { return Style::font(13, QFont::Medium); }
QFont subFont() { return Style::font(10.5); }
}  // namespace

// A working session adds the cost of its running turn when the model has one. Without a live turn
// it shows the plain label, as the other statuses do.
QString statusText(const AppModel& model, const SessionData& session, SessionStatus status) {
    if (status == SessionStatus::working) {
        auto it = model.liveTurns().find(session.id);
        if (it != model.liveTurns().end())
            return QStringLiteral("Working · ") + qs(RozuVadi::Format::usd(it->second.cost));
    }
    return label(status);
}

// Chooses the small text under the total. The flag in the result tells paint() whether it is an
// amount, drawn in tabular digits, or an age in the user's language.
CostOrAge costOrAge(const AppModel& model, const SessionData& session, Time now) {
    auto today = model.sessionToday().find(session.id);
    auto total = model.sessionTotal().find(session.id);
    // Today's spend is worth showing only where it differs from the total by more than half a
    // cent. With 0.30 today of 1.20 the amount appears; with 1.20 of 1.20 it would repeat the
    // total, so the age takes its place.
    if (today != model.sessionToday().end() && today->second > 0 && total != model.sessionTotal().end() &&
        today->second < total->second - 0.005)
        return {qs(RozuVadi::Format::usd(today->second)) + QStringLiteral(" today"), true};
    return {friendlyAgo(model.lastActivity(session), now), false};
}

QString totalText(const AppModel& model, const SessionData& session) {
    return qs(RozuVadi::Format::usd(lookup(model.sessionTotal(), session.id)));
}

QString titleText(const SessionData& session) {
    // A title from the logs may be a whole first prompt: cut to what the widest row
    // can show before it is measured, its breaks and direction controls made spaces.
    return oneLine(session.displayTitle(), rowCharacters);
}

// The tallest of the 22-pixel brand mark and the two text columns, rounded up, plus the padding
// above and below. The 2 between the lines is the same gap paint() leaves.
int height() {
    const qreal left = QFontMetricsF(titleFont()).height() + 2 + QFontMetricsF(lineFont()).height();
    const qreal right = QFontMetricsF(totalFont()).height() + 2 + QFontMetricsF(subFont()).height();
    return qCeil(std::max({22.0, left, right})) + 2 * verticalPadding;
}

QPointF dotCentre(const QRectF& rect) {
    // The status line sits under the title, the two centred in the padded row.
    const QRectF inner = rect.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    const qreal title = QFontMetricsF(titleFont()).height();
    const qreal line = QFontMetricsF(lineFont()).height();
    const qreal top = inner.center().y() - (title + 2 + line) / 2;
    // Past the 22-pixel mark and the 12-pixel gap, the start of the left column in paint(). These
    // offsets must change together with x0 there, or the dot leaves its line.
    return {inner.left() + 22 + 12 + PulseDot::diameter / 2, top + title + 2 + line / 2};
}

// The right column is measured first, since its width decides how much room the title and status
// line have. The two columns are then centred on the row's middle independently of each other.
void paint(QPainter& p, const QRectF& rect, const AppModel& model, const SessionData& session, SessionStatus status,
           bool selected, bool hover, qreal pulsePhase, Time now) {
    p.save();
    // The title and folder come from the logs: laid out left to right whatever
    // their first letter, as the detail panel lays out the same title.
    p.setLayoutDirection(Qt::LeftToRight);
    // Selection wins over hover, so a selected row does not change under the mouse.
    if (selected) p.fillPath(Style::continuousRect(rect, radius), QColor(255, 255, 255, qRound(0.09 * 255)));
    else if (hover) p.fillPath(Style::continuousRect(rect, radius), QColor(255, 255, 255, qRound(0.04 * 255)));
    const QRectF inner = rect.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    const qreal cy = inner.center().y();

    BrandMark::paint(p, QRectF(inner.left(), cy - 11, 22, 22), Brand::forAgent(session.agent), false);

    // Right column: the total and, below it, today's spend or the age.
    const QString total = totalText(model, session);
    const CostOrAge sub = costOrAge(model, session, now);
    const QFontMetricsF tm(totalFont()), sm(subFont());
    // The measuring has to match the way the text is drawn below: tabular digits for amounts,
    // plain advance for an age. Otherwise the right edges of the two lines would not meet.
    const qreal totalW = Style::tabularWidth(total, totalFont());
    const qreal subW = sub.money ? Style::tabularWidth(sub.text, subFont()) : sm.horizontalAdvance(sub.text);
    const qreal rightW = std::max(totalW, subW);
    const qreal rightTop = cy - (tm.height() + 2 + sm.height()) / 2;
    Style::drawTabular(p, QPointF(inner.right() - totalW, rightTop + tm.ascent()), total, totalFont());
    p.setPen(Ink::tertiary());
    if (sub.money)
        Style::drawTabular(p, QPointF(inner.right() - subW, rightTop + tm.height() + 2 + sm.ascent()), sub.text,
                           subFont());
    else {
        // The age is ours, in the user's language: a Hebrew or an Arabic one reads right to left.
        p.setFont(subFont());
        p.setLayoutDirection(LocalDates::direction());
        // In a right-to-left layout Qt mirrors AlignRight to the left; AlignAbsolute prevents that
        // and keeps the age at the row's right edge.
        p.drawText(QRectF(inner.right() - subW, rightTop + tm.height() + 2, subW, sm.height()),
                   Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignTop | Qt::TextSingleLine, sub.text);
        // Back to left to right before the title and folder are drawn.
        p.setLayoutDirection(Qt::LeftToRight);
    }

    // Left column: the title and the status line.
    const qreal x0 = inner.left() + 22 + 12;
    // Leaves 34 pixels between the left texts and the wider of the two right ones. In a very
    // narrow row this can fall left of x0, which is why the title's width is held at 0 or more.
    const qreal x1 = inner.right() - rightW - 12 - 10 - 12;
    const QFontMetricsF titleM(titleFont()), lineM(lineFont());
    const qreal leftTop = cy - (titleM.height() + 2 + lineM.height()) / 2;
    p.setFont(titleFont());
    p.setPen(Ink::primary());
    const QString title = titleText(session);
    p.drawText(QPointF(x0, leftTop + titleM.ascent()), titleM.elidedText(title, Qt::ElideRight, std::max(0.0, x1 - x0)));

    const qreal lineBase = leftTop + titleM.height() + 2 + lineM.ascent();
    const qreal lineMid = leftTop + titleM.height() + 2 + lineM.height() / 2;
    qreal x = x0;
    const QColor sc = color(status);
    // Just these two states have a dot, and the text then moves 11 pixels on: 6 for the dot and 5
    // for the gap. Other states start their text at the column's edge.
    if (status == SessionStatus::working) {
        PulseDot::paint(p, dotCentre(rect), sc, pulsePhase, true, false);
        x += 6 + 5;
    } else if (status == SessionStatus::needsYou) {
        p.setPen(Qt::NoPen);
        p.setBrush(sc);
        p.drawEllipse(QRectF(x, lineMid - 3, 6, 6));
        x += 6 + 5;
    }
    p.setFont(lineFont());
    // The folder's and the model's names come from the logs: one line each, no
    // control in them reordering the rest of the line.
    std::vector<std::pair<QString, QColor>> pieces{
        {statusText(model, session, status), sc},
        {QStringLiteral("· ") + oneLine(session.projectName(), rowCharacters), Ink::tertiary()}};
    if (auto m = session.currentModel())
        pieces.emplace_back(QStringLiteral("· ") + oneLine(RozuVadi::Estimator::displayName(*m), rowCharacters),
                            Ink::tertiary());
    // The pieces are laid from left to right, the status first, so the model and then the folder
    // give way when space runs short. A piece that does not fit is elided, and the line ends where
    // no more than an ellipsis would fit.
    for (const auto& [text, c] : pieces) {
        const qreal room = x1 - x;
        if (room <= lineM.horizontalAdvance(QStringLiteral("…"))) break;
        const QString shown = lineM.elidedText(text, Qt::ElideRight, room);
        p.setPen(c);
        p.drawText(QPointF(x, lineBase), shown);
        // Advances by the width of the text as shown, not of the full piece, so an elided one does
        // not push the next further than it reaches.
        x += lineM.horizontalAdvance(shown) + 5;
    }
    // The ring last, as a pulse step draws it over the row.
    if (status == SessionStatus::working) PulseDot::paint(p, dotCentre(rect), sc, pulsePhase, false, true);
    p.restore();
}

}  // namespace SessionRow

// MARK: - DetailLine

DetailLine::DetailLine(const QString& k, const QString& v, bool mono, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    k_ = plainLabel(k, Style::font(12), Ink::tertiary(), this);
    // The value may come from a log, so it is first reduced to one line. The qualified name
    // selects the function that works on strings rather than the label helper above.
    v_ = oneLine(Tollbeam::oneLine(v), mono ? Style::mono(12) : Style::font(12), Ink::secondary(), this);
    v_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(k_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(v_, 0, Qt::AlignVCenter);
}

// Passes an empty value to the other constructor, which leaves its reduction nothing to work on,
// and then sets the text untouched. Use it for text the app has made, not for values from logs.
DetailLine::DetailLine(const QString& k, const QString& v, Qt::LayoutDirection direction, QWidget* parent)
    : DetailLine(k, QString(), false, parent) {
    // Our own text: its marks stay, as they order the parts of a Hebrew or an Arabic date.
    v_->setText(v);
    v_->setParagraphDirection(direction);
}

QString DetailLine::key() const { return k_->text(); }
QString DetailLine::value() const { return v_->text(); }

// MARK: - SessionDetail

SessionDetail::SessionDetail(AppModel& model, MainWindow& nav, QWidget* parent)
    : QScrollArea(parent), model_(model), nav_(nav) {
    setObjectName(QStringLiteral("sessionDetail"));
    setFixedWidth(panelWidth);
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Win::canvas());
    setPalette(pal);
    // The viewport lies over the scroll area and paints its own background, so it needs the
    // palette and the fill as well as the panel itself.
    viewport()->setAutoFillBackground(true);
    viewport()->setPalette(pal);
}

// Makes the key and value pairs of the panel. The token sums and the request count cover the main
// and the side requests together.
std::vector<std::pair<QString, QString>> SessionDetail::detailLines(const SessionData& session, Time now) {
    std::int64_t input = 0, reads = 0, output = 0;
    std::size_t count = 0;
    for (const auto* list : {&session.main, &session.side})
        for (const auto& r : *list) {
            // The sums saturate, so extreme counts in a log show as a huge number rather than wrap
            // to a negative one.
            input = addSaturating(input, r.usage.promptTokens());
            reads = addSaturating(reads, r.usage.cacheRead);
            output = addSaturating(output, r.usage.output);
            ++count;
        }
    const auto model = session.currentModel();
    QString started = QStringLiteral("—");
    if (auto s = session.startedAt()) {
        const QDateTime at = SessionRules::Calendar{}.at(*s);
        started = LocalDates::dateTime(at);
    }
    // The order is relied on elsewhere: startedLine and lastActiveLine are positions in this list,
    // and rebuild() sets the last entry in the monospaced font. Adding or moving a line means
    // checking those constants and keeping the session ID last.
    return {
        {QStringLiteral("Project"), qs(session.projectName())},
        {QStringLiteral("Model"), model ? qs(RozuVadi::Estimator::displayName(*model)) : QStringLiteral("—")},
        {QStringLiteral("Requests"), QString::number(count)},
        {QStringLiteral("Input tokens"), qs(RozuVadi::Format::tokens(input))},
        {QStringLiteral("Cache reads"), qs(RozuVadi::Format::tokens(reads))},
        {QStringLiteral("Output tokens"), qs(RozuVadi::Format::tokens(output))},
        {QStringLiteral("Started"), started},
        {QStringLiteral("Last active"), friendlyAgo(session.lastActivity(), now)},
        {QStringLiteral("Session ID"), qs(RozuVadi::Text::prefix(session.id, 13)) + QStringLiteral("…")},
    };
}

void SessionDetail::setSession(std::shared_ptr<const SessionData> session, SessionStatus status, Time now) {
    // Nothing to redo while the same session shows the same figures.
    const bool same = session == session_ && status == status_ && body_;
    // Has to follow the comparison above, which needs the old values. That comparison is by
    // pointer, so a session loaded anew counts as different even under the same id.
    session_ = std::move(session);
    status_ = status;
    // A null session empties the panel. The close button belongs to the body, so its pointer is
    // cleared with it.
    if (!session_) {
        if (body_) {
            // Takes the body out of the scroll area, which would otherwise still own it. It is
            // deleted later rather than at once because this call can come from a click on a
            // button inside it, whose handler is still running.
            takeWidget();
            body_->deleteLater();
            body_ = nullptr;
            close_ = nullptr;
        }
        return;
    }
    if (same) {
        // The ages go on changing while the record stays the same. Comparing the texts as shown
        // means a rebuild happens when the user would see a difference, not at each call.
        const auto lines = detailLines(*session_, now);
        const QString total = qs(RozuVadi::Format::usd(lookup(model_.sessionTotal(), session_->id)));
        const QString today = qs(RozuVadi::Format::usd(lookup(model_.sessionToday(), session_->id)));
        if (body_->property("signature").toString() == total + today + lines[lastActiveLine].second) return;
    }
    rebuild(now);
}

// Looked up in the body on request, so there is no list to keep in step with rebuilds. The result
// is empty without a session, and its pointers should not be kept past the next rebuild.
std::vector<DetailLine*> SessionDetail::lines() const {
    std::vector<DetailLine*> out;
    if (body_)
        for (auto* l : body_->findChildren<DetailLine*>()) out.push_back(l);
    return out;
}

std::vector<WideButton*> SessionDetail::actions() const {
    std::vector<WideButton*> out;
    if (body_)
        for (auto* b : body_->findChildren<WideButton*>()) out.push_back(b);
    return out;
}

// Replaces the whole body for the current session, which must not be null. Scroll position and
// keyboard focus are read from the old body first and given to the new one at the end.
void SessionDetail::rebuild(Time now) {
    const int scroll = verticalScrollBar()->value();
    // The panel is made anew: the keyboard stays on the control it was on.
    QString focused;
    bool fromKeyboard = false;
    if (body_)
        for (auto* b : body_->findChildren<QAbstractButton*>())
            if (b->hasFocus()) {
                // The button itself is about to go, so it is remembered by object name. Buttons
                // made below therefore need names that are unique and stay the same between
                // rebuilds.
                focused = b->objectName();
                fromKeyboard = KeyFocus::of(b) && KeyFocus::of(b)->fromKeyboard();
            }
    if (body_) {
        takeWidget();
        body_->deleteLater();
    }
    // The button handlers capture this shared pointer by value, so they act on the session they
    // were made for and keep it alive even after the panel has moved on to another.
    const auto session = session_;
    body_ = new QWidget;
    body_->setAutoFillBackground(false);
    auto* stack = new QVBoxLayout(body_);
    stack->setContentsMargins(20, 24, 20, 20);
    stack->setSpacing(16);

    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    header->addWidget(new BrandMark(Brand::forAgent(session->agent), 26, false, body_));
    header->addStretch(1);
    close_ = new CloseButton(body_);
    close_->setObjectName(QStringLiteral("closeDetail"));
    connect(close_, &QAbstractButton::clicked, this, [this] { Q_EMIT closeRequested(); });
    header->addWidget(close_, 0, Qt::AlignVCenter);
    stack->addLayout(header);

    // The row's title, wrapped: what the list shows, on as many lines as it takes.
    auto* title = new ClampedText(SessionRow::titleText(*session), Style::font(17, QFont::DemiBold), Ink::primary(), 0,
                                  body_);
    title->setObjectName(QStringLiteral("detailTitle"));
    stack->addWidget(title);
    auto* status = plainLabel(label(status_), Style::font(12, QFont::Medium), color(status_), body_);
    status->setObjectName(QStringLiteral("detailStatus"));
    stack->addWidget(status);

    const double total = lookup(model_.sessionTotal(), session->id);
    const double today = lookup(model_.sessionToday(), session->id);
    auto* costBody = new QWidget;
    auto* cost = new QVBoxLayout(costBody);
    cost->setContentsMargins(0, 0, 0, 0);
    cost->setSpacing(4);
    cost->addWidget(new Eyebrow(QStringLiteral("Total cost"), Ink::tertiary(), costBody));
    auto* figure = new Figure(total, 28, true, costBody);
    figure->setObjectName(QStringLiteral("detailTotal"));
    cost->addWidget(figure);
    cost->addWidget(plainLabel(qs(RozuVadi::Format::usd(today)) + QStringLiteral(" today · API prices"),
                               Style::font(11), Ink::tertiary(), costBody));
    stack->addWidget(new Card(costBody, 14, body_));

    const auto values = detailLines(*session, now);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(8);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& [k, v] = values[i];
        // The two lines with dates are in the user's language and follow its direction. The others
        // go through the one-line reduction, and the last, the session ID, is monospaced.
        if (i == startedLine || i == lastActiveLine)
            lines->addWidget(new DetailLine(k, v, LocalDates::direction(), body_));
        else lines->addWidget(new DetailLine(k, v, i + 1 == values.size(), body_));
    }
    stack->addLayout(lines);

    auto* actions = new QVBoxLayout;
    actions->setSpacing(8);
    // Sessions of this agent get no button for continuing in Chat, so they have two actions
    // instead of three.
    if (session->agent != RozuVadi::Agent::opencode) {
        auto* chat = new WideButton(QStringLiteral("Continue in Chat"), QStringLiteral("bubble.left"), true,
                                    [this, session] {
                                        // The session goes to the chat store before the section
                                        // changes, so the chat screen made by the switch finds it
                                        // there.
                                        ChatStore::shared().continueSession(*session);
                                        nav_.setSection(MainSection::chat);
                                    },
                                    body_);
        chat->setObjectName(QStringLiteral("continueInChat"));
        actions->addWidget(chat);
    }
    auto* folder = new WideButton(QStringLiteral("Open project folder"), QStringLiteral("folder"), false,
                                  [session] { Workspace::shared().openFolder(session->project); }, body_);
    folder->setObjectName(QStringLiteral("openProjectFolder"));
    actions->addWidget(folder);
    auto* log = new WideButton(QStringLiteral("Show session log"), QStringLiteral("doc.text.magnifyingglass"), false,
                               [session] { Workspace::shared().revealFile(session->file); }, body_);
    log->setObjectName(QStringLiteral("showSessionLog"));
    actions->addWidget(log);
    stack->addLayout(actions);
    stack->addStretch(1);

    // The texts setSession() compares against, joined in the same order: total, today, last
    // active. A change to one side must be made on the other, or the panel would be rebuilt at
    // every call.
    body_->setProperty("signature", qs(RozuVadi::Format::usd(total)) + qs(RozuVadi::Format::usd(today)) +
                                        values[lastActiveLine].second);
    // Done once the layout is filled, because a scroll area expects its widget to have its layout
    // when it is set.
    setWidget(body_);
    verticalScrollBar()->setValue(scroll);
    // The control may be gone, such as the Chat button when the new session has none; the focus is
    // then not restored. The reason passed on keeps apart focus that came by keyboard and focus
    // that came by other means.
    if (auto* again = focused.isEmpty() ? nullptr : body_->findChild<QAbstractButton*>(focused))
        again->setFocus(fromKeyboard ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

}  // namespace Tollbeam
