// The JSON-lines walker over arbitrary bytes (in memory and from a file, with
// and without the noise test), the typed accessors on whatever it delivers,
// and the time parser on arbitrary text.
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "FuzzSupport.hpp"
#include "RozuVadi/JSONL.hpp"

namespace RozuVadiFuzz {

namespace fs = std::filesystem;
using namespace RozuVadi;

namespace {

// Every accessor on every member, down to a small depth.
void touch(simdjson::dom::object obj, int depth) {
    for (auto field : obj) {
        (void)jsonStr(obj, field.key);
        (void)jsonBool(obj, field.key);
        (void)jsonInt(obj, field.key);
        (void)jsonMember(obj, field.key);
        (void)Dates::parse(field.value);
        if (auto inner = jsonDict(obj, field.key); inner && depth < 4) touch(*inner, depth + 1);
        simdjson::dom::array arr;
        if (depth < 4 && field.value.get(arr) == simdjson::SUCCESS) {
            for (auto item : arr) {
                (void)jsonStr(item);
                (void)jsonBool(item);
                (void)jsonInt(item);
                simdjson::dom::object o;
                if (item.get(o) == simdjson::SUCCESS) touch(o, depth + 1);
            }
        }
    }
    (void)jsonStr(obj, "missing");
    (void)jsonInt(obj, "missing");
}

}  // namespace

int jsonLines(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = bytesOf(data, size);

    std::vector<std::string> all;
    JSONL::forEachObjectIn(bytes, JSONL::SkipTest{}, [&](simdjson::dom::object obj) {
        all.push_back(simdjson::minify(obj));
        touch(obj, 0);
    });

    std::vector<std::string> kept;
    std::size_t heads = 0;
    const JSONL::SkipTest noise = [&](std::string_view head) {
        ++heads;
        check(!head.empty(), "an empty line never reaches the skip test");
        check(simdjson::validate_utf8(head.data(), head.size()), "the skip test sees valid UTF-8");
        return JSONL::isClaudeNoise(head);
    };
    JSONL::forEachObjectIn(bytes, noise, [&](simdjson::dom::object obj) { kept.push_back(simdjson::minify(obj)); });
    check(kept.size() <= heads, "at most one object per line");

    // What the noise test keeps is a subsequence of all objects.
    std::size_t k = 0;
    for (std::size_t i = 0; i < all.size() && k < kept.size(); ++i)
        if (all[i] == kept[k]) ++k;
    check(k == kept.size(), "the noise test only removes lines");

    // The file reader sees the same lines as the in-memory one. It reads in
    // steps of a megabyte; one input in four gets a filler in front (blank
    // lines, or blanks that lengthen the first line past a step) that puts a
    // step's end inside the input. (Fewer, since a megabyte is slow to fuzz.)
    static const fs::path file = scratch() / "jsonl" / "lines.jsonl";
    constexpr std::size_t kReadStep = std::size_t{1} << 20;
    std::string padded;
    if (size % 8 == 1 || size % 8 == 2) padded.assign(kReadStep - size / 2, size % 8 == 1 ? '\n' : ' ');
    padded.append(bytes);
    std::vector<std::string> inMemory;
    JSONL::forEachObjectIn(padded, JSONL::isClaudeNoise,
                           [&](simdjson::dom::object obj) { inMemory.push_back(simdjson::minify(obj)); });
    if (size % 8 != 2) check(inMemory == kept, "blank lines in front change nothing");
    writeFile(file, padded);
    std::vector<std::string> fromFile;
    JSONL::ReadResult r = JSONL::forEachObject(file, JSONL::isClaudeNoise,
                                               [&](simdjson::dom::object obj) { fromFile.push_back(simdjson::minify(obj)); });
    check(r == JSONL::ReadResult::ok, "a regular file reads ok");
    check(fromFile == inMemory, "file and memory readers agree");

    // A read of the file's first part that goes on after the rest was appended
    // delivers what one read of the whole does; an object made of an unfinished
    // last line is delivered again, whole, by the second read.
    static const fs::path growing = scratch() / "jsonl" / "growing.jsonl";
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    writeFile(growing, bytes.substr(0, cut));
    std::vector<std::string> parts;
    JSONL::Extent extent;
    r = JSONL::forEachObject(growing, JSONL::isClaudeNoise,
                             [&](simdjson::dom::object obj) { parts.push_back(simdjson::minify(obj)); }, &extent);
    check(r == JSONL::ReadResult::ok, "the first part reads ok");
    if (extent.tailObject) {
        check(!parts.empty(), "a tail object was delivered");
        if (!parts.empty()) parts.pop_back();
    }
    {
        std::ofstream out(growing, std::ios::binary | std::ios::app);
        out.write(bytes.data() + cut, static_cast<std::streamsize>(size - cut));
    }
    const bool grew = size > extent.end;
    const bool resumed = JSONL::forEachObjectAfter(
        growing, JSONL::isClaudeNoise, [&](simdjson::dom::object obj) { parts.push_back(simdjson::minify(obj)); }, extent);
    check(resumed == grew, "a grown file can always be read on");
    if (resumed) {
        if (extent.tailObject && !parts.empty()) parts.pop_back();
        // The whole read's own unfinished tail is left out the same way.
        std::vector<std::string> complete;
        const std::size_t lastNewline = bytes.rfind('\n');
        const std::string_view lines = lastNewline == std::string_view::npos ? std::string_view{} : bytes.substr(0, lastNewline + 1);
        JSONL::forEachObjectIn(lines, JSONL::isClaudeNoise,
                               [&](simdjson::dom::object obj) { complete.push_back(simdjson::minify(obj)); });
        check(parts == complete, "reading on delivers each complete line once");
    }

    // The loose single-object parser agrees with the walker on a one-line input.
    if (bytes.find('\n') == std::string_view::npos && !bytes.empty()) {
        auto obj = JSONL::parseObject(bytes);
        check(obj.has_value() == (all.size() == 1), "parseObject agrees with the walker");
    }
    return 0;
}

int dates(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = bytesOf(data, size);
    const std::optional<Time> t = Dates::parse(text);
    check(Dates::parse(std::optional<std::string_view>(text)) == t, "both text overloads agree");

    if (t) {
        // What we read, we write and read back (inside the four-digit years
        // that the text form can carry).
        using namespace std::chrono;
        const year y = year_month_day(floor<days>(*t)).year();
        if (y >= year(1) && y <= year(9999)) {
            const std::string iso = Dates::iso(*t, true);
            check(Dates::parse(std::string_view(iso)) == t, "iso text reads back to the same time");
            const std::string whole = Dates::iso(*t, false);
            check(Dates::parse(std::string_view(whole)) == floor<seconds>(*t), "whole-second text reads back");
        }
        (void)Dates::toUnixSeconds(*t);
        (void)Dates::seconds(*t, Dates::distantPast());
    }

    // As a JSON string value through both JSON libraries: the same answer.
    nlohmann::ordered_json asJson = std::string(text);
    const std::string encoded = asJson.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::ignore);
    simdjson::dom::parser parser;
    simdjson::dom::element element;
    if (parser.parse(encoded).get(element) == simdjson::SUCCESS) {
        std::string_view s;
        if (element.get(s) == simdjson::SUCCESS && s == text) {
            check(Dates::parse(element) == t, "a JSON string reads like its text");
            check(Dates::parse(asJson) == t, "an nlohmann string reads like its text");
        }
    }

    // Numbers are never times.
    double seconds = 0;
    if (size >= sizeof seconds) {
        std::memcpy(&seconds, data, sizeof seconds);
        check(!Dates::parse(nlohmann::ordered_json(seconds)).has_value(), "a number is no time");
        (void)Dates::fromUnixSeconds(seconds);
    }
    return 0;
}

}  // namespace RozuVadiFuzz
