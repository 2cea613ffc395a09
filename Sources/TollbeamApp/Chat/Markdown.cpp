/*
 * Turns inline Markdown (emphasis, strong, code spans, links) into a flat list of styled spans,
 * and those spans into HTML. The text is cut at blank lines and each paragraph gets its own
 * Parser, so no marker pairs across a break. The Parser scans once into a linked list of items,
 * forms a link at its "]", and pairs the * and _ runs only when the list, or the inside of a link,
 * is complete. What remains becomes a tree of nodes, which flatten walks into spans. parse refuses
 * the whole text on bad UTF-8 or too deep nesting, while render falls back to plain text for the
 * affected paragraph alone.
 */
#include "Chat/Markdown.hpp"

#include <array>
#include <list>
#include <map>
#include <memory>
#include <tuple>

#include <QUrl>

namespace Tollbeam::Markdown {

namespace {

// A piece of the parsed text.
struct Node {
    enum class Type { text, emphasis, strong, code, link };
    Type type = Type::text;
    std::string text;  // text and code
    std::string url;   // link
    std::vector<Node> children;
    int depth = 0;     // levels of styled nodes inside, this one included
};

// The depth a styled node gets from its finished children: plain text inside gives 1, and a strong
// around an emphasis gives 2. Code spans and autolinks keep depth 0, so an autolink inside other
// styles is counted by the stack check in flatten instead.
int depthOf(const std::vector<Node>& children) {
    int d = 0;
    for (const Node& n : children) d = std::max(d, n.depth);
    return d + 1;
}

// An item of the inline scan: a finished node, a run of * or _ that may still
// open or close emphasis, or a [ that may still open a link.
struct Item {
    enum class Kind { node, delimiter, bracket };
    Kind kind = Kind::node;
    std::unique_ptr<Node> node;  // only for a node: the others stay small
    char ch = 0;
    int count = 0;      // delimiter characters left
    // Stays fixed while count shrinks, because the multiple-of-three rule in processEmphasis looks
    // at the run as typed.
    int original = 0;   // length of the run as written
    bool canOpen = false;
    bool canClose = false;
    // Position in the scan, starting at 1 and not decreasing along a list, so processEmphasis can
    // compare items with a remembered floor, where 0 means no floor.
    std::uint64_t seq = 0;
};

using Items = std::list<Item>;

// Strict check: besides the byte pattern it refuses overlong forms, surrogates and values above
// 0x10FFFF. The bytes C0 80 fit the two-byte pattern but decode to 0, below the minimum of 0x80
// for that length, so they fail.
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        int extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07;
        else return false;
        // i + extra is the index of the last continuation byte, so a sequence cut off at the end
        // of the text fails here, before the loop reads past it.
        if (i + extra >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr std::array<std::uint32_t, 4> minimum{0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Bytes of 0x80 and above are neither punctuation here nor space in isSpace, so the emphasis rules
// treat non-ASCII characters like letters.
bool isAsciiPunct(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}
    // Emphasis or links nested deeper than maxNesting were met.
    bool failed() const { return failed_; }

    // Scans left to right, gathering literal characters in `text`. Each construct calls flush
    // first, which keeps the items and their seq in reading order. Meant for one call per Parser,
    // since the bracket stack, seq and backtick memory carry on from where the scan left them.
    Items run() {
        Items items;
        std::string text;
        auto flush = [&] {
            if (text.empty()) return;
            Item it;
            it.node = std::make_unique<Node>();
            it.node->text = std::move(text);
            it.seq = ++seq_;
            items.push_back(std::move(it));
            text.clear();
        };
        std::size_t i = 0;
        while (i < s_.size()) {
            const char c = s_[i];
            // An escaped character goes straight into the text run, so "\*" never becomes a
            // delimiter. A backslash before anything but ASCII punctuation falls through and stays
            // as typed.
            if (c == '\\' && i + 1 < s_.size() && isAsciiPunct(s_[i + 1])) {
                text += s_[i + 1];
                i += 2;
            } else if (c == '`') {
                std::size_t run = runLength(i, '`');
                // Code spans are settled during the scan, so they bind tighter than emphasis and
                // links: a * or ] between the backticks is never seen as a marker. Without a
                // closer the whole run is literal and is skipped at once, so its tail is not tried
                // as a shorter opener.
                if (auto close = findBackticks(i + run, run)) {
                    flush();
                    Item it;
                    it.node = std::make_unique<Node>();
                    it.node->type = Node::Type::code;
                    it.node->text = codeContent(s_.substr(i + run, *close - (i + run)));
                    it.seq = ++seq_;
                    items.push_back(std::move(it));
                    i = *close + run;
                } else {
                    text.append(run, '`');
                    i += run;
                }
            } else if (c == '<') {
                if (auto end = autolinkEnd(i)) {
                    flush();
                    Item it;
                    it.node = std::make_unique<Node>();
                    it.node->type = Node::Type::link;
                    it.node->url = std::string(s_.substr(i + 1, *end - i - 1));
                    // The label is the address itself, with no escapes handled. The angle brackets
                    // are dropped even when flatten later finds the address not openable and shows
                    // it as plain text.
                    it.node->children.push_back(Node{Node::Type::text, it.node->url, {}, {}});
                    it.seq = ++seq_;
                    items.push_back(std::move(it));
                    i = *end + 1;
                } else {
                    text += c;
                    ++i;
                }
            } else if (c == '*' || c == '_') {
                flush();
                const std::size_t run = runLength(i, c);
                // The edges of the paragraph count as white space, so a run at the very start can
                // open and one at the very end can close.
                const char before = i == 0 ? '\n' : s_[i - 1];
                const char after = i + run >= s_.size() ? '\n' : s_[i + run];
                const bool left = !isSpace(after) && (!isAsciiPunct(after) || isSpace(before) || isAsciiPunct(before));
                const bool right = !isSpace(before) && (!isAsciiPunct(before) || isSpace(after) || isAsciiPunct(after));
                Item it;
                it.kind = Item::Kind::delimiter;
                it.ch = c;
                it.count = it.original = static_cast<int>(run);
                if (c == '*') {
                    it.canOpen = left;
                    it.canClose = right;
                } else {
                    // An underscore inside a word neither opens nor closes: in "a_b_c" the first
                    // run has letters on both sides, so left and right are both true and `before`
                    // is no punctuation. The same text with * would give emphasis.
                    it.canOpen = left && (!right || isAsciiPunct(before));
                    it.canClose = right && (!left || isAsciiPunct(after));
                }
                it.seq = ++seq_;
                items.push_back(std::move(it));
                i += run;
            } else if (c == '[') {
                flush();
                Item it;
                it.kind = Item::Kind::bracket;
                it.seq = ++seq_;
                items.push_back(std::move(it));
                // The iterator stays valid while other items are added or spliced away, because
                // Items is a std::list; a vector would break this stack.
                brackets_.push_back(std::prev(items.end()));
                ++i;
            } else if (c == ']') {
                // A bracket that closes no link stays in the text run: no item of its own.
                if (auto next = closeBracket(items, i, flush)) i = *next;
                else {
                    text += c;
                    ++i;
                }
                if (failed_) return {};
            } else {
                text += c;
                ++i;
            }
        }
        flush();
        // Runs over the outer list only after the scan, when all links are already single nodes.
        // Pairing earlier could move a bracket that brackets_ still points at into a nested list.
        processEmphasis(items);
        return items;
    }

    // Turns what is left of the scan into plain nodes.
    static std::vector<Node> nodes(Items& items) {
        // Empties the nodes out of the items, so a list can be converted only once, and after
        // processEmphasis. Leftover delimiters and brackets become literal text here.
        std::vector<Node> out;
        out.reserve(items.size());
        for (auto& it : items) {
            if (it.kind == Item::Kind::node) out.push_back(std::move(*it.node));
            else if (it.kind == Item::Kind::delimiter) {
                // Only the unused part of a run is printed: "**a*" spends one star of the opener,
                // leaving a literal "*" before the emphasised "a".
                if (it.count > 0) out.push_back(Node{Node::Type::text, std::string(std::size_t(it.count), it.ch), {}, {}});
            } else out.push_back(Node{Node::Type::text, "[", {}, {}});
        }
        return out;
    }

private:
    std::size_t runLength(std::size_t i, char c) const {
        std::size_t n = 0;
        while (i + n < s_.size() && s_[i + n] == c) ++n;
        return n;
    }

    // The start of the next backtick run of exactly `length`, from `from`.
    std::optional<std::size_t> findBackticks(std::size_t from, std::size_t length) {
        // Remember where no closer of a length exists, so a text full of
        // unmatched backticks stays linear.
        if (auto it = noCloserFrom_.find(length); it != noCloserFrom_.end() && from >= it->second) return std::nullopt;
        std::size_t i = from;
        while (i < s_.size()) {
            if (s_[i] != '`') {
                ++i;
                continue;
            }
            // Runs are compared whole, so a closer must have exactly the opener's length: in "`` a
            // ` b ``" the single backtick is skipped and stays content.
            const std::size_t run = runLength(i, '`');
            if (run == length) return i;
            i += run;
        }
        // No run of this length exists from here on, so any later search for it can stop at once.
        noCloserFrom_[length] = from;
        return std::nullopt;
    }

    // A code span drops one leading and one trailing space when it has both and
    // is not all spaces; everything else is kept as typed.
    static std::string codeContent(std::string_view raw) {
        // The spaces let code begin or end with a backtick: "` `` `" gives two backticks. A
        // newline counts as a space for this test, and only one character goes from each side.
        std::string content(raw);
        if (content.size() >= 2 && (content.front() == ' ' || content.front() == '\n') &&
            (content.back() == ' ' || content.back() == '\n') &&
            content.find_first_not_of(" \n") != std::string::npos)
            content = content.substr(1, content.size() - 2);
        return content;
    }

    // The index of the closing '>' of an autolink `<scheme:...>` starting at `i`.
    std::optional<std::size_t> autolinkEnd(std::size_t i) const {
        std::size_t j = i + 1;
        auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
        if (j >= s_.size() || !alpha(s_[j])) return std::nullopt;
        std::size_t schemeLength = 0;
        while (j < s_.size() && (alpha(s_[j]) || (s_[j] >= '0' && s_[j] <= '9') || s_[j] == '+' || s_[j] == '.' ||
                                 s_[j] == '-')) {
            ++j;
            ++schemeLength;
        }
        // The length is counted up to the colon, so "<a:b>" with its one-letter scheme stays text,
        // as does "<b>" with no colon at all.
        if (schemeLength < 2 || schemeLength > 32 || j >= s_.size() || s_[j] != ':') return std::nullopt;
        ++j;
        while (j < s_.size()) {
            const char c = s_[j];
            if (c == '>') return j;
            if (c == '<' || isSpace(c) || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            ++j;
        }
        return std::nullopt;
    }

    // After "](" at `i`: the destination and the index just past ")".
    std::optional<std::pair<std::string, std::size_t>> inlineLink(std::size_t i) const {
        // Steps over white space but crosses at most one newline per call, stopping on the second.
        auto skipSpace = [&](std::size_t j) {
            int newlines = 0;
            while (j < s_.size() && isSpace(s_[j])) {
                if (s_[j] == '\n' && ++newlines > 1) break;
                ++j;
            }
            return j;
        };
        std::size_t j = skipSpace(i);
        std::string dest;
        if (j < s_.size() && s_[j] == '<') {
            ++j;
            while (j < s_.size() && s_[j] != '>') {
                if (s_[j] == '\n' || s_[j] == '<') return std::nullopt;
                if (s_[j] == '\\' && j + 1 < s_.size() && isAsciiPunct(s_[j + 1])) ++j;
                dest += s_[j++];
            }
            if (j >= s_.size()) return std::nullopt;
            ++j;
        } else {
            // Unescaped parentheses must balance: "(x(y))" gives "x(y)", as the inner pair takes
            // depth to 1 and back and the next ")" at depth 0 ends the destination. The cap of 32
            // also bounds the work for long rows of "(".
            int depth = 0;
            while (j < s_.size()) {
                const char c = s_[j];
                if (isSpace(c) || static_cast<unsigned char>(c) < 0x20) break;
                if (c == '\\' && j + 1 < s_.size() && isAsciiPunct(s_[j + 1])) {
                    dest += s_[j + 1];
                    j += 2;
                    continue;
                }
                if (c == '(') {
                    if (++depth > 32) return std::nullopt;
                } else if (c == ')') {
                    if (depth == 0) break;
                    --depth;
                }
                dest += c;
                ++j;
            }
            if (depth != 0) return std::nullopt;
        }
        const std::size_t afterDest = j;
        j = skipSpace(j);
        // A title needs white space between it and the destination, hence j > afterDest. It is
        // checked for form and then dropped, since only the destination is returned.
        if (j < s_.size() && (s_[j] == '"' || s_[j] == '\'' || s_[j] == '(') && j > afterDest) {
            const char open = s_[j];
            const char close = open == '(' ? ')' : open;
            auto end = titleEnd(j + 1, open, close);
            if (!end) return std::nullopt;
            j = skipSpace(*end + 1);
        }
        if (j >= s_.size() || s_[j] != ')') return std::nullopt;
        return std::make_pair(dest, j + 1);
    }

    // The closing quote or parenthesis of a link title that starts at `from`. A
    // title in parentheses ends at an unescaped "(" too, so "[](x (" over and over
    // never scans the rest of the text once per bracket.
    std::optional<std::size_t> titleEnd(std::size_t from, char open, char close) const {
        for (std::size_t j = from; j < s_.size(); ++j) {
            if (s_[j] == '\\' && j + 1 < s_.size()) {
                ++j;
                continue;
            }
            if (s_[j] == close) return j;
            if (open == '(' && s_[j] == '(') return std::nullopt;
        }
        return std::nullopt;
    }

    // Handles the ']' at `i`: when it closes a link, the index to go on from; none
    // when it is a literal bracket. `flush` ends the text run before a link forms.
    template <typename Flush>
    std::optional<std::size_t> closeBracket(Items& items, std::size_t i, Flush&& flush) {
        // The opener is popped whether or not a link forms, so each "[" is tried against one "]"
        // only. An opener that fails stays in the items and is printed as "[" by nodes.
        if (brackets_.empty()) return std::nullopt;
        const auto opener = brackets_.back();
        brackets_.pop_back();
        // After the pop, the stack's size is the opener's own index. In "[a [b](u) c](v)" the
        // inner link forms at index 1 and sets the mark to 1; the outer bracket at index 0 is then
        // below it and stays literal.
        const bool active = brackets_.size() >= inactiveBelow_;
        // Lowers the mark along with the stack; otherwise a new "[" pushed at the freed index
        // would be taken for inactive.
        inactiveBelow_ = std::min(inactiveBelow_, brackets_.size());
        if (!active) return std::nullopt;
        std::optional<std::pair<std::string, std::size_t>> link;
        if (i + 1 < s_.size() && s_[i + 1] == '(') link = inlineLink(i + 2);
        if (!link) return std::nullopt;

        // The label's last text is still in the run, so it has to become an item before the splice
        // or it would land after the link.
        flush();
        Items inside;
        inside.splice(inside.end(), items, std::next(opener), items.end());
        // The label is paired on its own, so emphasis cannot cross the link's edge: in "*a
        // [b*](u)" both stars stay literal.
        processEmphasis(inside);
        Item it;
        it.node = std::make_unique<Node>();
        it.node->type = Node::Type::link;
        it.node->url = link->first;
        it.node->children = nodes(inside);
        it.node->depth = depthOf(it.node->children);
        if (it.node->depth > maxNesting) failed_ = true;
        it.seq = ++seq_;
        items.erase(opener);
        items.push_back(std::move(it));
        // A link holds no other link: the brackets before this one open none. One
        // mark for all of them, so many open brackets before many links stay linear.
        inactiveBelow_ = brackets_.size();
        return link->second;
    }

    // Pairs the delimiter runs of `items` into emphasis, the way CommonMark does.
    void processEmphasis(Items& items) {
        // Per character, closer-can-open and length mod 3: the seq below which no opener was found.
        std::map<std::tuple<char, bool, int>, std::uint64_t> bottom;
        // Moves forward to each run that can close, then looks back for the nearest run that can
        // open. Delimiters left between the two go inside the new node and turn into plain text
        // there.
        auto closer = items.begin();
        while (closer != items.end()) {
            if (closer->kind != Item::Kind::delimiter || !closer->canClose || closer->count == 0) {
                ++closer;
                continue;
            }
            const auto key = std::make_tuple(closer->ch, closer->canOpen, closer->original % 3);
            // Items at or below the floor were already searched for this kind of closer without
            // success, so the backward walk stops there and long rows of unmatched runs are not
            // rescanned.
            const std::uint64_t floor = bottom.count(key) ? bottom[key] : 0;
            auto opener = items.end();
            for (auto it = closer; it != items.begin();) {
                --it;
                if (it->seq <= floor) break;
                if (it->kind != Item::Kind::delimiter || it->ch != closer->ch || !it->canOpen || it->count == 0)
                    continue;
                // A run that could both open and close does not pair when the lengths add up to a
                // multiple of three, unless both are multiples themselves. In "*foo**bar*" the
                // middle run is passed over (1 + 2 = 3), so the outer stars pair and "**" stays
                // literal.
                const bool oddMatch = (it->canClose || closer->canOpen) && (it->original + closer->original) % 3 == 0 &&
                                      !(it->original % 3 == 0 && closer->original % 3 == 0);
                if (oddMatch) continue;
                opener = it;
                break;
            }
            if (opener == items.end()) {
                bottom[key] = closer == items.begin() ? 0 : std::prev(closer)->seq;
                // With no opener behind it and no power to open, the run is plain text from now
                // on. One that can open keeps canClose, which the length rule above still reads
                // when it is tried as an opener.
                if (!closer->canOpen) closer->canClose = false;
                ++closer;
                continue;
            }
            // Strong is taken first: "***a***" uses two stars on each side, then the same closer
            // comes round again with one left, giving emphasis around strong.
            const int use = (opener->count >= 2 && closer->count >= 2) ? 2 : 1;
            opener->count -= use;
            closer->count -= use;
            Items inside;
            inside.splice(inside.end(), items, std::next(opener), closer);
            Item wrapped;
            wrapped.node = std::make_unique<Node>();
            wrapped.node->type = use == 2 ? Node::Type::strong : Node::Type::emphasis;
            wrapped.node->children = nodes(inside);
            wrapped.node->depth = depthOf(wrapped.node->children);
            // A seq higher than that of the items after it would break the order the floor
            // comparison relies on.
            wrapped.seq = opener->seq;  // sits where the opener was
            if (wrapped.node->depth > maxNesting) {
                // Deeper than anyone writes: give up before the tree grows further.
                failed_ = true;
                return;
            }
            items.insert(closer, std::move(wrapped));
            if (opener->count == 0) items.erase(opener);
            // A closer with characters left is not advanced past, so the next turn tries it
            // against an earlier opener.
            if (closer->count == 0) closer = items.erase(closer);
        }
    }

    // A view, not a copy: the text must outlive the Parser. The nodes hold their own strings, so
    // the result does not depend on it.
    std::string_view s_;
    bool failed_ = false;
    std::uint64_t seq_ = 0;
    std::vector<Items::iterator> brackets_;
    std::size_t inactiveBelow_ = 0;  // brackets below this index open no link
    // Run length to the index from which no closing run of that length exists.
    std::map<std::size_t, std::size_t> noCloserFrom_;
};

// The style in force at a point of the tree. Children start from their parent's style and only add
// to it, except that an inner openable link replaces the outer one.
struct Style {
    bool emphasis = false, strong = false, code = false;
    std::optional<std::string> link;
};

// Depth-first, with an explicit stack so a deep text cannot exhaust the call stack.
bool flatten(const std::vector<Node>& roots, std::vector<Span>& out) {
    struct Frame {
        const std::vector<Node>* list;
        std::size_t next;
        Style style;
    };
    std::vector<Frame> stack{{&roots, 0, {}}};
    auto add = [&](const std::string& text, const Style& st) {
        if (text.empty()) return;
        if (!out.empty()) {
            // Neighbours of equal style are joined, so a literal "[" item followed by the text
            // "a]" comes out as one span "[a]".
            Span& last = out.back();
            if (last.emphasis == st.emphasis && last.strong == st.strong && last.code == st.code && last.link == st.link) {
                last.text += text;
                return;
            }
        }
        out.push_back(Span{text, st.emphasis, st.strong, st.code, st.link});
    };
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= f.list->size()) {
            stack.pop_back();
            continue;
        }
        const Node& n = (*f.list)[f.next++];
        // Copied because the push_back below may move the frames and leave `f` dangling. `n` is
        // part of the tree, not of the stack, and stays valid.
        Style st = f.style;
        switch (n.type) {
            case Node::Type::text: add(n.text, st); break;
            case Node::Type::code:
                st.code = true;
                add(n.text, st);
                break;
            case Node::Type::emphasis:
            case Node::Type::strong:
            case Node::Type::link:
                if (n.type == Node::Type::emphasis) st.emphasis = true;
                else if (n.type == Node::Type::strong) st.strong = true;
                else if (isOpenableLink(n.url)) st.link = n.url;
                // The root frame counts as one, so maxNesting levels of styled nodes pass and the
                // next one gives up.
                if (stack.size() > static_cast<std::size_t>(maxNesting)) return false;
                stack.push_back({&n.children, 0, st});
                break;
        }
    }
    return true;
}

}  // namespace

namespace {

// The spans of one paragraph; none when it is too deep to take apart.
std::optional<std::vector<Span>> parseParagraph(std::string_view text) {
    Parser parser(text);
    Items items = parser.run();
    if (parser.failed()) return std::nullopt;
    std::vector<Node> roots = Parser::nodes(items);
    std::vector<Span> spans;
    if (!flatten(roots, spans)) return std::nullopt;
    return spans;
}

// Joins across the calls too: a plain separator between two plain paragraphs melts into one span
// with them, so spans do not mark where paragraphs begin.
void appendSpans(std::vector<Span>& out, std::vector<Span> more) {
    for (Span& s : more) {
        if (s.text.empty()) continue;
        if (!out.empty()) {
            Span& last = out.back();
            if (last.emphasis == s.emphasis && last.strong == s.strong && last.code == s.code && last.link == s.link) {
                last.text += s.text;
                continue;
            }
        }
        out.push_back(std::move(s));
    }
}

// Calls `paragraph` for each piece between blank lines and `separator` between them.
template <typename P, typename S>
void eachParagraph(std::string_view text, P&& paragraph, S&& separator) {
    // Empty text still yields one empty paragraph and no separator; a break at the very end yields
    // an empty last paragraph.
    std::size_t from = 0;
    for (;;) {
        const std::size_t blank = text.find(paragraphBreak, from);
        paragraph(text.substr(from, blank == std::string_view::npos ? std::string_view::npos : blank - from));
        if (blank == std::string_view::npos) return;
        separator();
        from = blank + paragraphBreak.size();
    }
}

}  // namespace

// All or nothing: the spans of good paragraphs are thrown away when another one fails. Callers
// that need something to show use render.
std::optional<std::vector<Span>> parse(std::string_view text) {
    if (!validUtf8(text)) return std::nullopt;
    std::vector<Span> spans;
    bool failed = false;
    eachParagraph(
        text,
        [&](std::string_view p) {
            // eachParagraph cannot be stopped early, so the remaining paragraphs are skipped here.
            if (failed) return;
            if (auto more = parseParagraph(p)) appendSpans(spans, std::move(*more));
            else failed = true;
        },
        [&] { appendSpans(spans, {Span{std::string(paragraphBreak)}}); });
    if (failed) return std::nullopt;
    return spans;
}

std::vector<Span> render(std::string_view text) {
    std::vector<Span> spans;
    eachParagraph(
        text,
        [&](std::string_view p) {
            std::optional<std::vector<Span>> more;
            // Checked per paragraph, so a bad byte in one leaves the styling of the others intact.
            if (validUtf8(p)) more = parseParagraph(p);
            // Not valid UTF-8 or too deep: the paragraph as it is, with nothing styled.
            if (!more) {
                // The round trip through QString puts replacement characters where the bytes are
                // invalid, so the span's text is valid UTF-8 either way.
                const QString plain = QString::fromUtf8(p.data(), static_cast<qsizetype>(p.size()));
                more = std::vector<Span>{Span{plain.toStdString()}};
            }
            appendSpans(spans, std::move(*more));
        },
        [&] { appendSpans(spans, {Span{std::string(paragraphBreak)}}); });
    return spans;
}

// The offset where the last paragraph begins, or 0 without a break. It searches forward in the
// same steps as eachParagraph, so both cut at the same places; a search from the end could land
// elsewhere in a long run of newlines.
std::size_t lastParagraphStart(std::string_view text) {
    std::size_t start = 0;
    for (std::size_t from = 0;;) {
        const std::size_t blank = text.find(paragraphBreak, from);
        if (blank == std::string_view::npos) return start;
        start = from = blank + paragraphBreak.size();
    }
}

// Only a well-formed http or https address with a host passes. For anything else flatten keeps the
// label's text without making it a link, so other schemes never reach a span's link.
bool isOpenableLink(std::string_view url) {
    const QUrl u(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    if (!u.isValid()) return false;
    const QString scheme = u.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !u.host().isEmpty();
}

// Each span becomes a piece wrapped from the inside out: code, then italic, then bold, with the
// link outermost. The pre-wrap style keeps runs of spaces that HTML would otherwise collapse.
QString toHtml(const std::vector<Span>& spans, const QString& codeFamily, const QColor& linkColor) {
    QString html = QStringLiteral("<span style=\"white-space:pre-wrap\">");
    for (const Span& s : spans) {
        // Escaping comes before any tag is added; done later it would escape the <br> and the
        // style tags as well.
        QString piece = QString::fromStdString(s.text).toHtmlEscaped();
        piece.replace(QLatin1Char('\n'), QLatin1String("<br>"));
        if (s.code) {
            const QString family = codeFamily.isEmpty() ? QStringLiteral("monospace") : codeFamily;
            piece = QStringLiteral("<span style=\"font-family:'%1'\">").arg(family.toHtmlEscaped()) + piece +
                    QStringLiteral("</span>");
        }
        if (s.emphasis) piece = QStringLiteral("<i>") + piece + QStringLiteral("</i>");
        if (s.strong) piece = QStringLiteral("<b>") + piece + QStringLiteral("</b>");
        if (s.link) {
            // Percent-encoded as a URL first, then escaped for the attribute, so an "&" in a query
            // is written as "&amp;" in the HTML.
            const QString href = QString::fromUtf8(QUrl(QString::fromStdString(*s.link)).toEncoded()).toHtmlEscaped();
            const QString colour = linkColor.isValid()
                                       ? QStringLiteral(" style=\"color:%1\"").arg(linkColor.name(QColor::HexRgb))
                                       : QString();
            piece = QStringLiteral("<a href=\"") + href + QStringLiteral("\"") + colour + QStringLiteral(">") + piece +
                    QStringLiteral("</a>");
        }
        html += piece;
    }
    html += QStringLiteral("</span>");
    return html;
}

QString markdown(std::string_view text, const QString& codeFamily, const QColor& linkColor) {
    return toHtml(render(text), codeFamily, linkColor);
}

}  // namespace Tollbeam::Markdown
