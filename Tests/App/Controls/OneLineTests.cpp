#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QLabel>

#include "AppTestSupport.hpp"
#include "Controls/Controls.hpp"
#include "Controls/OneLine.hpp"
#include "Controls/Theme.hpp"

using namespace Tollbeam;

TEST(OneLine, BreaksControlsAndBidiBecomeSpacesOtherTextStays) {
    struct Case {
        std::u16string in, out;
    };
    const Case cases[] = {
        {u"fix the build", u"fix the build"},
        {u"first\nsecond\r\nthird", u"first second  third"},
        {u"tab\there", u"tab here"},
        {u"line\u2028para\u2029end\u0085", u"line para end "},
        {u"evil\u202Etxt.exe", u"evil txt.exe"},
        {u"\u2066isolated\u2069 \u200Emark\u200F \u061C", u" isolated   mark   "},
        // Joiners keep emoji sequences whole.
        {u"\U0001F468\u200D\U0001F4BB coder", u"\U0001F468\u200D\U0001F4BB coder"},
        {u"", u""},
    };
    for (const auto& c : cases) {
        const QString in = QString::fromUtf16(c.in.data(), qsizetype(c.in.size()));
        EXPECT_EQ(oneLine(in), QString::fromUtf16(c.out.data(), qsizetype(c.out.size()))) << in.toStdString();
        EXPECT_EQ(oneLine(in.toStdString()), oneLine(in));
    }
}

TEST(OneLine, AMultiLineTitleLaysOutAsOneLine) {
    QLabel label(oneLine(std::string("a title\nwith\nfour\nlines")));
    label.setFont(Style::font(12));
    EXPECT_LE(label.sizeHint().height(), QFontMetricsF(label.font()).height() + 2);
}

TEST(OneLine, ALabelIsLaidOutLeftToRightWhateverItsFirstLetter) {
    // A folder or title from the logs that starts with a right-to-left word keeps
    // its words in the order they were written, from the left.
    for (const QString& text : {QString::fromUtf16(u"\u05E9\u05DC\u05D5\u05DD fix the login"),
                                QString::fromUtf16(u"fix \u05E9\u05DC\u05D5\u05DD login")}) {
        OneLineLabel label(text);
        label.setFont(Style::font(12));
        const QImage image = AppTestSupport::render(&label, QSize(300, 20));
        EXPECT_EQ(image, AppTestSupport::textInLogicalOrder(QSize(300, 20), text, label.font(),
                                                            label.palette().color(QPalette::WindowText),
                                                            image.pixelColor(0, 0), label.alignment()))
            << text.toStdString();
    }
}
