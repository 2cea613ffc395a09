#pragma once
// The agents' replies as styled text: inline Markdown only (emphasis, strong
// emphasis, code spans, links), every other character shown as typed, spaces and
// line breaks included. Headings, list markers and raw HTML stay plain text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QColor>
#include <QString>

namespace Tollbeam::Markdown {

// A run of text with one style. `link` is set only for an address the app will
// open (http or https); a link to anything else is shown as its text alone.
struct Span {
    std::string text;
    bool emphasis = false;
    bool strong = false;
    bool code = false;
    std::optional<std::string> link;
    bool operator==(const Span&) const = default;
};

// Emphasis deeper than this is not taken apart: the text is shown plain.
inline constexpr int maxNesting = 32;

// Inline markup never spans a blank line: the text is taken apart paragraph by
// paragraph, so a reply that grows by whole paragraphs is parsed only where it grew.
inline constexpr std::string_view paragraphBreak = "\n\n";

// The text as styled runs (adjacent runs of the same style merged); none when it
// does not parse: not valid UTF-8, or nested deeper than maxNesting.
std::optional<std::vector<Span>> parse(std::string_view text);

// The text as shown: its runs, with a paragraph that does not parse shown plain.
std::vector<Span> render(std::string_view text);
// Where the text's last paragraph starts (after its last blank line, else 0). What
// comes before it is shown the same however the text goes on.
std::size_t lastParagraphStart(std::string_view text);

// True for an http or https address with a host; the only links a reply may open.
bool isOpenableLink(std::string_view url);

// Rich text for a label: each span escaped and styled, white space kept.
// `linkColor`, when valid, colours the links.
QString toHtml(const std::vector<Span>& spans, const QString& codeFamily = {}, const QColor& linkColor = {});

// The reply as rich text: its rendered runs.
QString markdown(std::string_view text, const QString& codeFamily = {}, const QColor& linkColor = {});

}  // namespace Tollbeam::Markdown
