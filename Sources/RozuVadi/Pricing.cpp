#include "RozuVadi/Pricing.hpp"

#include <array>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include <utf8proc.h>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/AtomicFile.hpp"
#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Resources.hpp"

namespace RozuVadi {

using ojson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// JSON forms

namespace {

// Outcome of reading one member: absent (missing or null), present, or unreadable.
enum class Field { absent, present, bad };

const ojson* member(const ojson& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

Field readDouble(const ojson& obj, const char* key, double& out) {
    const ojson* v = member(obj, key);
    if (!v) return Field::absent;
    if (!v->is_number()) return Field::bad;
    out = v->get<double>();
    // The parser turns an overflowing literal such as 1e999 into infinity.
    return std::isfinite(out) ? Field::present : Field::bad;
}

Field readInt64(const ojson& obj, const char* key, std::int64_t& out) {
    const ojson* v = member(obj, key);
    if (!v) return Field::absent;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<std::int64_t>();
        return Field::present;
    }
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return Field::bad;
        out = static_cast<std::int64_t>(u);
        return Field::present;
    }
    if (v->is_number_float()) {
        // A whole number written with a fraction or exponent (272000.0, 2.72e5).
        const double d = v->get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return Field::bad;
        out = static_cast<std::int64_t>(d);
        return Field::present;
    }
    return Field::bad;
}

Field readString(const ojson& obj, const char* key, std::string& out) {
    const ojson* v = member(obj, key);
    if (!v) return Field::absent;
    if (!v->is_string()) return Field::bad;
    out = v->get<std::string>();
    return Field::present;
}

Field readBool(const ojson& obj, const char* key, bool& out) {
    const ojson* v = member(obj, key);
    if (!v) return Field::absent;
    if (!v->is_boolean()) return Field::bad;
    out = v->get<bool>();
    return Field::present;
}

// Why a document is refused: the first fault found, for the user to mend.
// Every reader below fills it only when it is given and still empty.
void say(std::string* why, std::string text) {
    if (why && why->empty()) *why = std::move(text);
}

std::string quotedKey(const char* key) { return std::string("\"") + key + "\""; }

// The fault of member `key` that read as `f`, with `kind` what it should be.
std::string fault(const ojson& obj, const char* key, Field f, const char* kind) {
    if (f == Field::absent) return quotedKey(key) + " is missing";
    const ojson* v = member(obj, key);
    if (v && v->is_number_float() && !std::isfinite(v->get<double>())) return quotedKey(key) + " is not a finite number";
    return quotedKey(key) + " is not " + kind;
}

bool required(const ojson& obj, const char* key, Field f, const char* kind, std::string* why) {
    if (f == Field::present) return true;
    say(why, fault(obj, key, f, kind));
    return false;
}

bool requiredDouble(const ojson& obj, const char* key, double& out, std::string* why) {
    return required(obj, key, readDouble(obj, key, out), "a number", why);
}

bool optionalDouble(const ojson& obj, const char* key, std::optional<double>& out, std::string* why) {
    double d = 0;
    const Field f = readDouble(obj, key, d);
    switch (f) {
    case Field::absent: out.reset(); return true;
    case Field::present: out = d; return true;
    case Field::bad: say(why, fault(obj, key, f, "a number")); return false;
    }
    return false;
}

void putOptional(ojson& j, const char* key, const std::optional<double>& v) {
    if (v) j[key] = *v;
}

// The rates every price record has, from `r`'s members of the same names, in
// the order they are written.
template <class R>
void putRateFields(ojson& j, const R& r) {
    j["input"] = r.input;
    j["output"] = r.output;
    j["cacheRead"] = r.cacheRead;
    putOptional(j, "cacheWriteShort", r.cacheWriteShort);
    putOptional(j, "cacheWriteLong", r.cacheWriteLong);
}

// The rates every price record has, into the members of `r` of the same names.
template <class R>
bool readRateFields(const ojson& j, R& r, std::string* why) {
    return requiredDouble(j, "input", r.input, why) && requiredDouble(j, "output", r.output, why) &&
           requiredDouble(j, "cacheRead", r.cacheRead, why) &&
           optionalDouble(j, "cacheWriteShort", r.cacheWriteShort, why) &&
           optionalDouble(j, "cacheWriteLong", r.cacheWriteLong, why);
}

std::optional<Rates> readRates(const ojson& j, std::string* why) {
    if (!j.is_object()) {
        say(why, "the rates are not an object");
        return std::nullopt;
    }
    Rates r;
    if (!readRateFields(j, r, why)) return std::nullopt;
    return r;
}

std::optional<LongContextRates> readLongContext(const ojson& j, std::string* why) {
    if (!j.is_object()) {
        say(why, "\"longContext\" is not an object");
        return std::nullopt;
    }
    LongContextRates r;
    std::string inner;
    std::string* innerWhy = why ? &inner : nullptr;
    const bool ok =
        required(j, "threshold", readInt64(j, "threshold", r.threshold), "a whole number", innerWhy) &&
        readRateFields(j, r, innerWhy);
    if (!ok) {
        say(why, "\"longContext\": " + inner);
        return std::nullopt;
    }
    return r;
}

std::optional<ModelPrice> readModelPrice(const ojson& j, std::string* why) {
    if (!j.is_object()) {
        say(why, "it is not an object");
        return std::nullopt;
    }
    ModelPrice p;
    if (!required(j, "id", readString(j, "id", p.id), "text", why) ||
        !required(j, "provider", readString(j, "provider", p.provider), "text", why) || !readRateFields(j, p, why) ||
        !optionalDouble(j, "fastMultiplier", p.fastMultiplier, why))
        return std::nullopt;
    if (const ojson* lc = member(j, "longContext")) {
        auto rates = readLongContext(*lc, why);
        if (!rates) return std::nullopt;
        p.longContext = std::move(rates);
    }
    bool assumed = false;
    const Field f = readBool(j, "assumed", assumed);
    switch (f) {
    case Field::absent: break;
    case Field::present: p.assumed = assumed; break;
    case Field::bad: say(why, fault(j, "assumed", f, "true or false")); return std::nullopt;
    }
    return p;
}

// Line and column (from 1) of byte offset `at`, counted in bytes.
std::string position(std::string_view bytes, std::size_t at) {
    at = std::min(at, bytes.size());
    std::size_t line = 1, lineStart = 0;
    for (std::size_t i = 0; i < at; ++i)
        if (bytes[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    return "line " + std::to_string(line) + ", column " + std::to_string(at - lineStart + 1);
}

}  // namespace

ojson toJson(const Rates& r) {
    ojson j = ojson::object();
    putRateFields(j, r);
    return j;
}

ojson toJson(const LongContextRates& r) {
    ojson j = ojson::object();
    j["threshold"] = r.threshold;
    putRateFields(j, r);
    return j;
}

ojson toJson(const ModelPrice& p) {
    ojson j = ojson::object();
    j["id"] = p.id;
    j["provider"] = p.provider;
    putRateFields(j, p);
    putOptional(j, "fastMultiplier", p.fastMultiplier);
    if (p.longContext) j["longContext"] = toJson(*p.longContext);
    if (p.assumed) j["assumed"] = *p.assumed;
    return j;
}

std::optional<Rates> ratesFromJson(const ojson& j) { return readRates(j, nullptr); }

std::optional<LongContextRates> longContextRatesFromJson(const ojson& j) { return readLongContext(j, nullptr); }

std::optional<ModelPrice> modelPriceFromJson(const ojson& j) { return readModelPrice(j, nullptr); }

std::optional<PricingTable::File> PricingTable::File::decode(std::string_view bytes) { return decode(bytes, nullptr); }

std::optional<PricingTable::File> PricingTable::File::decode(std::string_view bytes, std::string* why) {
    ojson doc;
    try {
        doc = ojson::parse(bytes.begin(), bytes.end());
    } catch (const ojson::parse_error& e) {
        if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) say(why, "it is empty");
        else say(why, "it is not valid JSON (" + position(bytes, e.byte > 0 ? e.byte - 1 : 0) + ")");
        return std::nullopt;
    } catch (const ojson::exception& e) {
        // A number beyond a double's range (1e999): the parser names the literal.
        const std::string_view what = e.what();
        const auto open = what.find("parsing '");
        const auto close = open == std::string_view::npos ? open : what.find('\'', open + 9);
        if (close != std::string_view::npos && close - open - 9 <= 40)
            say(why, "the number " + std::string(what.substr(open + 9, close - open - 9)) + " is too large");
        else
            say(why, "it holds a number that is too large");
        return std::nullopt;
    }
    if (!doc.is_object()) {
        say(why, "it does not hold a JSON object");
        return std::nullopt;
    }
    File file;
    std::string updated;
    const Field date = readString(doc, "updated", updated);
    switch (date) {
    case Field::absent: break;
    case Field::present: file.updated = std::move(updated); break;
    case Field::bad: say(why, fault(doc, "updated", date, "text")); return std::nullopt;
    }
    const ojson* models = member(doc, "models");
    if (!models || !models->is_array()) {
        say(why, models ? "\"models\" is not a list" : "\"models\" is missing");
        return std::nullopt;
    }
    file.models.reserve(models->size());
    std::size_t n = 0;
    for (const ojson& entry : *models) {
        ++n;
        std::string inner;
        auto price = readModelPrice(entry, why ? &inner : nullptr);
        if (!price) {
            std::string where = "model " + std::to_string(n);
            std::string id;
            if (entry.is_object() && readString(entry, "id", id) == Field::present) {
                // The reason is shown on one line: an id's own line breaks do not break it.
                id = Text::prefix(id, 40);
                for (char& c : id)
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
                where += " (\"" + id + "\")";
            }
            say(why, where + ": " + inner);
            return std::nullopt;
        }
        file.models.push_back(std::move(*price));
    }
    return file;
}

ojson PricingTable::File::toJson() const {
    ojson j = ojson::object();
    if (updated) j["updated"] = *updated;
    ojson list = ojson::array();
    for (const ModelPrice& p : models) list.push_back(RozuVadi::toJson(p));
    j["models"] = std::move(list);
    return j;
}

// ---------------------------------------------------------------------------
// Rates and cost

Rates ModelPrice::rates(std::int64_t promptTokens, bool fast, bool usResidency) const {
    Rates base{input, output, cacheRead, cacheWriteShort, cacheWriteLong};
    // Long-context sets carry their own write rates; absent ones stay absent.
    if (longContext && promptTokens > longContext->threshold)
        base = Rates{longContext->input, longContext->output, longContext->cacheRead,
                     longContext->cacheWriteShort, longContext->cacheWriteLong};

    double m = 1;
    if (fast && fastMultiplier) {
        m = *fastMultiplier;
        if (usResidency) m = m * 1.1;
    } else if (usResidency) {
        m = 1.1;
    } else {
        return base;
    }
    if (m == 1) return base;

    base.input = base.input * m;
    base.output = base.output * m;
    base.cacheRead = base.cacheRead * m;
    if (base.cacheWriteShort) base.cacheWriteShort = *base.cacheWriteShort * m;
    if (base.cacheWriteLong) base.cacheWriteLong = *base.cacheWriteLong * m;
    return base;
}

CostBreakdown PricingTable::breakdown(const TokenUsage& usage, const Rates& r) {
    const double perToken = 0.000001;
    CostBreakdown b;
    b.input = r.input * static_cast<double>(usage.uncachedInput) * perToken;
    b.cacheWrite = (static_cast<double>(usage.cacheWriteLong) * r.cacheWriteLong.value_or(r.input) +
                    r.cacheWriteShort.value_or(r.input) * static_cast<double>(usage.cacheWriteShort)) *
                   perToken;
    b.cacheRead = static_cast<double>(usage.cacheRead) * r.cacheRead * perToken;
    b.output = static_cast<double>(usage.output) * r.output * perToken;
    b.unattributed = 0;
    // Reasoning tokens are already part of the output count the readers store.
    return b;
}

std::optional<CostBreakdown> PricingTable::cost(const TokenUsage& usage, std::string_view model, bool fast,
                                                bool usResidency) const {
    const ModelPrice* p = price(model);
    if (!p) return std::nullopt;
    return breakdown(usage, p->rates(usage.promptTokens(), fast, usResidency));
}

// ---------------------------------------------------------------------------
// Normalisation

namespace {

struct CodePoint {
    std::size_t start;
    std::size_t length;
    std::int32_t value;  // -1 for a byte that is not valid UTF-8
};

// Decodes one code point at `pos`; an invalid byte stands alone.
CodePoint decodeAt(std::string_view s, std::size_t pos) {
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                    static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (n <= 0) return {pos, 1, -1};
    return {pos, static_cast<std::size_t>(n), cp};
}

bool isASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

void appendCodePoint(std::string& out, std::int32_t cp) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string lowercased(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    if (isASCII(s)) {
        for (char c : s) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    }
    for (std::size_t pos = 0; pos < s.size();) {
        const CodePoint cp = decodeAt(s, pos);
        if (cp.value < 0) {
            out.append(s.substr(cp.start, cp.length));
        } else if (cp.value == 0x130) {
            // Capital I with dot above lower-cases to two code points.
            out.push_back('i');
            appendCodePoint(out, 0x307);
        } else {
            appendCodePoint(out, utf8proc_tolower(cp.value));
        }
        pos += cp.length;
    }
    return out;
}

// Tab and the Unicode space separators; line breaks are not trimmed.
bool isTrimmedSpace(std::int32_t cp) {
    return cp == '\t' || (cp >= 0 && utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS);
}

std::string_view trimmed(std::string_view s) {
    std::size_t begin = s.size(), end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const CodePoint cp = decodeAt(s, pos);
        if (!isTrimmedSpace(cp.value)) {
            if (begin == s.size()) begin = cp.start;
            end = cp.start + cp.length;
        }
        pos += cp.length;
    }
    if (begin >= end) return {};
    return s.substr(begin, end - begin);
}

bool isDecimalDigit(std::int32_t cp) { return cp >= 0 && utf8proc_category(cp) == UTF8PROC_CATEGORY_ND; }

// A hyphen and eight decimal digits at the very end: the length in bytes of
// that tail, or 0.
std::size_t dateSuffixLength(std::string_view s) {
    if (s.size() >= 9 && isASCII(s.substr(s.size() - 9))) {
        if (s[s.size() - 9] != '-') return 0;
        for (std::size_t i = s.size() - 8; i < s.size(); ++i)
            if (s[i] < '0' || s[i] > '9') return 0;
        return 9;
    }
    // Other scripts' digits count as digits too.
    std::vector<CodePoint> cps;
    for (std::size_t pos = 0; pos < s.size();) {
        cps.push_back(decodeAt(s, pos));
        pos += cps.back().length;
    }
    if (cps.size() < 9) return 0;
    const std::size_t first = cps.size() - 9;
    if (cps[first].value != '-') return 0;
    for (std::size_t i = first + 1; i < cps.size(); ++i)
        if (!isDecimalDigit(cps[i].value)) return 0;
    return s.size() - cps[first].start;
}

// Some providers write the parts of a version with a dot ("claude-opus-4.6"):
// a dot between two digits becomes the hyphen that the price list's ids use.
std::string hyphenatedVersions(std::string s) {
    if (s.find('.') == std::string::npos) return s;
    std::int32_t before = -1;
    for (std::size_t pos = 0; pos < s.size();) {
        const CodePoint cp = decodeAt(s, pos);
        if (cp.value == '.' && isDecimalDigit(before) && pos + 1 < s.size() &&
            isDecimalDigit(decodeAt(s, pos + 1).value))
            s[pos] = '-';
        before = cp.value;
        pos += cp.length;
    }
    return s;
}

}  // namespace

std::string PricingTable::normalize(std::string_view raw) {
    const std::string lower = lowercased(raw);
    std::string_view s = trimmed(lower);

    // Tags such as a context size ("[1m]") are dropped; what is left is not trimmed again.
    if (auto at = s.find('['); at != std::string_view::npos) s = s.substr(0, at);

    // Each prefix once, in this order, against what the earlier ones left.
    static constexpr std::string_view providerPrefixes[] = {"us.anthropic.", "eu.anthropic.", "global.anthropic.",
                                                            "anthropic.",    "openai/",       "anthropic/"};
    for (std::string_view prefix : providerPrefixes)
        if (s.starts_with(prefix)) s.remove_prefix(prefix.size());

    if (auto at = s.find('@'); at != std::string_view::npos) s = s.substr(0, at);

    // The date goes before the version suffix, so an id carrying both keeps its date.
    s.remove_suffix(dateSuffixLength(s));
    if (s.ends_with("-v1:0")) s.remove_suffix(5);

    return hyphenatedVersions(std::string(s));
}

// ---------------------------------------------------------------------------
// The table

// Raw id -> entry, remembered per table. A refresh prices every request several
// times and the distinct ids are few; the answer never changes since the table
// does not. Sharded so readers on many threads rarely meet on one lock.
struct PricingTable::Memo {
    static constexpr std::size_t shardCount = 16;
    // Bounds the memory that a log full of distinct ids can take; past it, ids are
    // simply looked up every time.
    static constexpr std::size_t maxPerShard = 512;

    struct Shard {
        std::shared_mutex mutex;
        std::unordered_map<std::string, const ModelPrice*, StringHash, std::equal_to<>> map;
    };
    std::array<Shard, shardCount> shards;
};

PricingTable::PricingTable(std::vector<ModelPrice> models, std::string updated)
    : models_(std::move(models)), updated_(std::move(updated)), memo_(std::make_unique<Memo>()) {
    keys_.reserve(models_.size());
    idChars_.reserve(models_.size());
    byId_.reserve(models_.size());
    for (std::size_t i = 0; i < models_.size(); ++i) {
        // Ids are matched in the form keys take, so "gpt-5.1" still meets the
        // key "gpt-5-1-codex"; the entry's own id stays as written.
        keys_.push_back(hyphenatedVersions(models_[i].id));
        idChars_.push_back(Text::characterCount(keys_[i]));
        byId_.try_emplace(keys_[i], i);  // the first entry of a repeated id wins
    }
}

PricingTable::PricingTable(const PricingTable& other) : PricingTable(other.models_, other.updated_) {}

PricingTable::~PricingTable() = default;

const ModelPrice* PricingTable::price(std::string_view modelId) const {
    const std::size_t hash = StringHash{}(modelId);
    Memo::Shard& shard = memo_->shards[(hash >> 8) % Memo::shardCount];
    {
        std::shared_lock lock(shard.mutex);
        if (auto it = shard.map.find(modelId); it != shard.map.end()) return it->second;
    }
    const ModelPrice* found = lookup(modelId);
    {
        std::unique_lock lock(shard.mutex);
        if (shard.map.size() < Memo::maxPerShard) shard.map.try_emplace(std::string(modelId), found);
    }
    return found;
}

const ModelPrice* PricingTable::lookup(std::string_view modelId) const {
    const std::string key = normalize(modelId);
    if (auto it = byId_.find(key); it != byId_.end()) return &models_[it->second];

    // The longest entry id that begins the key; the earliest wins a tie.
    const ModelPrice* best = nullptr;
    std::int64_t bestChars = -1;
    for (std::size_t i = 0; i < models_.size(); ++i) {
        const std::string& id = keys_[i];
        if (idChars_[i] <= bestChars || !key.starts_with(id)) continue;
        // The id must end on a character boundary of the key, not inside one
        // (a trailing combining mark belongs to the key's character).
        if (key.size() > id.size() && Text::prefix(key, idChars_[i]) != id) continue;
        best = &models_[i];
        bestChars = idChars_[i];
    }
    return best;
}

std::filesystem::path PricingTable::overrideURL() { return AppPaths::support() / "pricing.json"; }

std::string PricingTable::overrideErrorLine(std::string_view why) {
    std::string line = overrideURL().string();
    line += " could not be read: ";
    line += why;
    line += "; built-in prices in use.";
    return line;
}

std::shared_ptr<const PricingTable> PricingTable::load() { return load(overrideURL()); }

std::shared_ptr<const PricingTable> PricingTable::load(const std::filesystem::path& overrideFile) {
    return loadChecked(overrideFile).table;
}

PricingTable::LoadResult PricingTable::loadChecked() { return loadChecked(overrideURL()); }

namespace {

// The override's bytes; none when there is no file, and then `why` stays empty.
// Only a regular file of the user's that no one else may write to is read (a
// link to one is followed only where no one else can have put it), of bounded
// size, without blocking on a FIFO. In the support folder it counts only while
// that folder is the user's own (a refused folder is said by its check).
std::optional<std::string> readOverride(const std::filesystem::path& file, std::string& why) {
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    if (folder.lexically_normal() == AppPaths::support().lexically_normal()) {
        const AppPaths::Folder checked = AppPaths::ownFolder(folder, false);
        if (!checked.usable()) return std::nullopt;
        folder = checked.path;
    }
    const auto target = AtomicFile::followOwnLinks(folder, file.filename());
    if (const auto* refused = std::get_if<std::string>(&target)) {
        why = "it " + *refused;
        return std::nullopt;
    }
    std::string bytes;
    const AtomicFile::OwnRead read =
        AtomicFile::readOwnFile(std::get<std::filesystem::path>(target), bytes, PricingTable::maxOverrideBytes);
    if (read.result == AtomicFile::OwnRead::Result::missing) return std::nullopt;
    if (!read.ok()) {
        why = "it " + read.why;
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

PricingTable::LoadResult PricingTable::loadChecked(const std::filesystem::path& overrideFile) {
    std::vector<ModelPrice> models;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index;
    std::string date;

    // A document that does not decode contributes nothing, not even its date.
    auto merge = [&](std::string_view bytes, std::string* why) {
        auto file = File::decode(bytes, why);
        if (!file) return;
        if (file->updated) date = *file->updated;
        for (ModelPrice& entry : file->models) {
            // A known id is replaced where it first appeared; a new one goes last.
            auto [it, inserted] = index.try_emplace(entry.id, models.size());
            if (inserted) models.push_back(std::move(entry));
            else models[it->second] = std::move(entry);
        }
    };

    merge(resource("DefaultPricing.json"), nullptr);
    std::string why;
    if (auto bytes = readOverride(overrideFile, why)) merge(*bytes, &why);

    LoadResult result;
    result.table = std::make_shared<const PricingTable>(std::move(models), std::move(date));
    if (!why.empty()) result.overrideError = std::move(why);
    return result;
}

}  // namespace RozuVadi
