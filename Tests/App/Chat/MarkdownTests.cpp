/*
 * Checks how Markdown text becomes styled spans and HTML. Most cases flatten the spans from parse
 * into one marked-up string and compare it with the expected one, so text, styles and the borders
 * between spans are checked together. Input that parse refuses gives no spans, and the HTML then
 * has to show it as typed. Other cases cover escaping, which addresses may become links, markup
 * that stops at a blank line, and megabyte inputs.
 */
#include <gtest/gtest.h>

#include "Chat/Markdown.hpp"

using namespace Tollbeam;

namespace {

// "_x_" emphasis, "**x**" strong, "`x`" code, "[x](url)" an openable link; runs joined by "|".
std::string describe(const std::vector<Markdown::Span>& spans) {
    // The wrapping order is fixed, with code innermost, then emphasis, strong and link. A span
    // that is both strong and emphasised therefore reads "**_both_**", whichever marker came first
    // in the input.
    std::string out;
    for (const auto& s : spans) {
        std::string t = s.text;
        if (s.code) t = "`" + t + "`";
        if (s.emphasis) t = "_" + t + "_";
        if (s.strong) t = "**" + t + "**";
        if (s.link) t = "[" + t + "](" + *s.link + ")";
        if (!out.empty()) out += "|";
        out += t;
    }
    return out;
}

}  // namespace

TEST(Markdown, InlineMarkupOnly) {
    struct Case {
        std::string in, out;
    };
    // A "|" in the expected text marks a border between spans, so its absence matters too: a
    // refused link such as "[run](javascript:alert(1))" must melt into the plain text around it.
    const std::vector<Case> cases{
        {"plain text", "plain text"},
        {"a *b* c", "a |_b_| c"},
        {"a _b_ c", "a |_b_| c"},
        {"a **b** c", "a |**b**| c"},
        {"**bold *both* bold**", "**bold **|**_both_**|** bold**"},
        {"***all***", "**_all_**"},
        // Unclosed or unmatched markers stay as typed.
        {"*unclosed", "*unclosed"},
        {"**unclosed *x*", "**unclosed |_x_"},
        {"a * b * c", "a * b * c"},
        {"snake_case_name and 2*3*4", "snake_case_name and 2|_3_|4"},
        // Code spans hold markers as text.
        {"`a *b* [c](http://x.io)`", "`a *b* [c](http://x.io)`"},
        {"``tick ` inside``", "`tick ` inside`"},
        {"`unclosed code", "`unclosed code"},
        {"\\*not emphasis\\*", "*not emphasis*"},
        // Links: only web addresses link; anything else is its text.
        {"see [the site](https://example.com/a?b=1) now", "see |[the site](https://example.com/a?b=1)| now"},
        {"[*em* link](http://h.io)", "[_em_](http://h.io)|[ link](http://h.io)"},
        {"[run](javascript:alert(1))", "run"},
        {"[mail](mailto:a@b.c) [file](file:///etc/passwd)", "mail file"},
        {"<https://x.org/p>", "[https://x.org/p](https://x.org/p)"},
        {"[open](http://h.io", "[open](http://h.io"},
        {"[a [b](http://h.io) c]", "[a |[b](http://h.io)| c]"},
        // Block syntax, markup and white space stay as typed.
        {"# Heading\n- item\n\n\n  indented", "# Heading\n- item\n\n\n  indented"},
        {"<b>bold?</b> & <script>x</script>", "<b>bold?</b> & <script>x</script>"},
    };
    for (const auto& c : cases) {
        auto spans = Markdown::parse(c.in);
        ASSERT_TRUE(spans) << c.in;
        EXPECT_EQ(describe(*spans), c.out) << c.in;
    }
}

TEST(Markdown, TextThatDoesNotParseIsShownPlain) {
    // The byte 0xff cannot occur in UTF-8, and the next input stops after two bytes of a
    // three-byte character.
    EXPECT_FALSE(Markdown::parse("bad \xff byte"));
    EXPECT_FALSE(Markdown::parse("cut \xe2\x82"));
    // A hundred markers on each side would nest far too deep, so parse gives nothing and markdown
    // falls back to the typed text.
    const std::string deep = std::string(100, '*') + "x" + std::string(100, '*');
    EXPECT_FALSE(Markdown::parse(deep));
    const QString html = Markdown::markdown(deep);
    EXPECT_TRUE(html.contains(QString(100, '*') + "x")) << "shown as typed";
    EXPECT_FALSE(html.contains("<b>"));
    // Huge or many runs of markers stay quick and never nest without bound.
    const std::string many(200000, '*');
    EXPECT_FALSE(Markdown::parse(many + "`" + many));
    // Each round leaves three openers without a partner, 30,000 in all. The expected text has no
    // "|", so everything must come back as one plain span.
    std::string unmatched;
    for (int i = 0; i < 10000; ++i) unmatched += "*a _b [c ";
    auto spans = Markdown::parse(unmatched);
    ASSERT_TRUE(spans);
    EXPECT_EQ(describe(*spans), unmatched);
}

TEST(Markdown, HtmlEscapesEverythingAndKeepsWhiteSpace) {
    const QString html = Markdown::markdown("<img src=x onerror=alert(1)> & \"q\"\n  two");
    EXPECT_FALSE(html.contains("<img"));
    // The line break turns into <br>, while the two spaces after it stay as they are and rely on
    // the pre-wrap style to be seen.
    EXPECT_TRUE(html.contains("&lt;img src=x onerror=alert(1)&gt; &amp; &quot;q&quot;<br>  two"));
    EXPECT_TRUE(html.contains("white-space:pre-wrap"));

    // A quote inside the address would end the href attribute early if it were written out raw.
    // Such a link gets no anchor at all.
    const QString quoted = Markdown::markdown("[x](https://h.io/\"onmouseover=alert(1))");
    EXPECT_FALSE(quoted.contains("<a")) << "not an address the app opens: " << quoted.toStdString();
    const QString link = Markdown::markdown("[x](https://h.io/?a=1&b=2)");
    EXPECT_TRUE(link.contains("<a href=\"https://h.io/?a=1&amp;b=2\">x</a>")) << link.toStdString();

    EXPECT_TRUE(Markdown::markdown("**b** *i* `c`").contains("<b>b</b> <i>i</i> <span style=\"font-family:"));
}

TEST(Markdown, OnlyWebAddressesOpen) {
    EXPECT_TRUE(Markdown::isOpenableLink("https://example.com"));
    // The scheme is matched without regard to case.
    EXPECT_TRUE(Markdown::isOpenableLink("HTTP://example.com/x"));
    EXPECT_FALSE(Markdown::isOpenableLink("javascript:alert(1)"));
    EXPECT_FALSE(Markdown::isOpenableLink("file:///etc/passwd"));
    EXPECT_FALSE(Markdown::isOpenableLink("http:/nohost"));
    EXPECT_FALSE(Markdown::isOpenableLink(""));
}

TEST(Markdown, MarkupStaysWithinItsParagraph) {
    struct Case {
        std::string in, out;
    };
    // A blank line ends every open marker, code span and link text, while a single line break does
    // not: "*a\nb*" is still one emphasised span.
    const std::vector<Case> cases{
        {"*a\n\nb*", "*a\n\nb*"},
        {"`a\n\nb`", "`a\n\nb`"},
        {"[a\n\nb](http://h.io)", "[a\n\nb](http://h.io)"},
        {"*a*\n\n*b*", "_a_|\n\n|_b_"},
        {"*a\nb*", "_a\nb_"},
    };
    for (const auto& c : cases) {
        auto spans = Markdown::parse(c.in);
        ASSERT_TRUE(spans) << c.in;
        EXPECT_EQ(describe(*spans), c.out) << c.in;
    }
    EXPECT_EQ(Markdown::lastParagraphStart(""), 0u);
    EXPECT_EQ(Markdown::lastParagraphStart("a\nb"), 0u);
    EXPECT_EQ(Markdown::lastParagraphStart("a\n\nb"), 3u);
    // The last paragraph starts right after the first two line breaks of a run. Here they sit at 4
    // and 5, so the start is 6 and the third break belongs to the last paragraph.
    EXPECT_EQ(Markdown::lastParagraphStart("a\n\nb\n\n\nc"), 6u);
    // With nothing after the blank line the start equals the length of the text, so callers must
    // allow for an empty last paragraph.
    EXPECT_EQ(Markdown::lastParagraphStart("a\n\n"), 3u);
    // A paragraph too deep to take apart is shown plain; the others keep their markup.
    const std::string deep = std::string(100, '*') + "x" + std::string(100, '*');
    // Unlike parse, render gives up on single paragraphs. The blank line and the deep paragraph
    // come back joined in one plain span.
    EXPECT_EQ(describe(Markdown::render("**b**\n\n" + deep)), "**b**|\n\n" + deep);
}

TEST(Markdown, PatternsThatUsedToCostQuadraticTimeAreHandledAtAMegabyte) {
    // A link title in parentheses that never closes, over and over.
    std::string titles;
    while (titles.size() < (1u << 20)) titles += "[](x (";
    auto spans = Markdown::parse(titles);
    ASSERT_TRUE(spans);
    EXPECT_EQ(describe(*spans), titles);

    // Many open brackets before many links.
    const std::string brackets(1u << 19, '[');
    std::string links, texts;
    // Each link is 16 bytes, so this makes 32,768 links, as many bytes as there are brackets.
    while (links.size() < (1u << 19)) {
        links += "[a](http://h.io)";
        texts += "a";
    }
    spans = Markdown::parse(brackets + links);
    ASSERT_TRUE(spans);
    // Neighbouring links to the same address merge, so all of them make one span behind the one
    // that holds the brackets.
    ASSERT_EQ(spans->size(), 2u);
    EXPECT_EQ((*spans)[0].text, brackets);
    EXPECT_EQ((*spans)[1].text, texts);
    EXPECT_EQ((*spans)[1].link, "http://h.io");
}
