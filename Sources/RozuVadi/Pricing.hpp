#pragma once
// The price table: per-model rates, the mapping of the model ids that agents log
// onto those rates, and the cost of one request.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "RozuVadi/Models.hpp"

namespace RozuVadi {

// US dollars per million tokens for each token class of one request.
struct Rates {
    double input = 0;
    double output = 0;
    double cacheRead = 0;
    std::optional<double> cacheWriteShort;
    std::optional<double> cacheWriteLong;

    bool operator==(const Rates&) const = default;
};

// The rates that replace a model's base rates above a prompt size.
struct LongContextRates {
    std::int64_t threshold = 0;
    double input = 0;
    double output = 0;
    double cacheRead = 0;
    std::optional<double> cacheWriteShort;
    std::optional<double> cacheWriteLong;

    bool operator==(const LongContextRates&) const = default;
};

struct ModelPrice {
    std::string id;        // matched against normalised request ids, stored as written
    std::string provider;  // informational only
    double input = 0;
    double output = 0;
    double cacheRead = 0;
    std::optional<double> cacheWriteShort;  // absent: writes cost the input rate
    std::optional<double> cacheWriteLong;
    std::optional<double> fastMultiplier;   // absent: fast mode costs nothing extra
    std::optional<LongContextRates> longContext;
    std::optional<bool> assumed;            // informational only

    // The rates for one request with a prompt of `promptTokens` tokens.
    Rates rates(std::int64_t promptTokens, bool fast, bool usResidency) const;

    bool operator==(const ModelPrice&) const = default;
};

// JSON forms of the price documents. Absent optionals are left out when written.
// Reading is strict: a missing required key, a value of the wrong kind or a number
// that is not finite gives no record.
nlohmann::ordered_json toJson(const Rates& r);
nlohmann::ordered_json toJson(const LongContextRates& r);
nlohmann::ordered_json toJson(const ModelPrice& p);
std::optional<Rates> ratesFromJson(const nlohmann::ordered_json& j);
std::optional<LongContextRates> longContextRatesFromJson(const nlohmann::ordered_json& j);
std::optional<ModelPrice> modelPriceFromJson(const nlohmann::ordered_json& j);

// Immutable after construction; share it as std::shared_ptr<const PricingTable>.
// Safe to read from any number of threads at once.
class PricingTable {
public:
    // One price document: the built-in one or the user's override.
    struct File {
        std::optional<std::string> updated;
        std::vector<ModelPrice> models;

        // Nothing when the bytes are not such a document (any fault rejects it whole).
        static std::optional<File> decode(std::string_view bytes);
        // The same, saying in `why` (when given) what the first fault is.
        static std::optional<File> decode(std::string_view bytes, std::string* why);
        nlohmann::ordered_json toJson() const;

        bool operator==(const File&) const = default;
    };

    // Largest override file that is read; a larger one is ignored.
    static constexpr std::uint64_t maxOverrideBytes = 1024 * 1024;

    PricingTable(std::vector<ModelPrice> models, std::string updated);
    PricingTable(const PricingTable& other);
    PricingTable& operator=(const PricingTable&) = delete;
    ~PricingTable();

    const std::vector<ModelPrice>& models() const { return models_; }
    const std::string& updated() const { return updated_; }

    // The form of a raw model id that is matched against entry ids.
    static std::string normalize(std::string_view raw);

    // The entry that prices `modelId`, or nullptr. The pointer lives as long as the table.
    const ModelPrice* price(std::string_view modelId) const;

    // The request's cost; nothing (not zero) when the model has no price.
    std::optional<CostBreakdown> cost(const TokenUsage& usage, std::string_view model, bool fast,
                                      bool usResidency) const;
    // The cost formula alone, for callers that already hold the rates.
    static CostBreakdown breakdown(const TokenUsage& usage, const Rates& r);

    // The built-in list merged with the user's override file (`overrideURL()`).
    static std::shared_ptr<const PricingTable> load();
    // The same with an explicit override file.
    static std::shared_ptr<const PricingTable> load(const std::filesystem::path& overrideFile);

    // A load that also says why an override file that is there was not used.
    struct LoadResult {
        std::shared_ptr<const PricingTable> table;
        // Set when the file exists but could not be read or decoded (the
        // built-in list is then in force); never set for a missing file.
        std::optional<std::string> overrideError;
    };
    static LoadResult loadChecked();
    static LoadResult loadChecked(const std::filesystem::path& overrideFile);
    static std::filesystem::path overrideURL();
    // What standard error says, after "Tollbeam: ", of the override file at
    // `overrideURL()` that was not used for `why` (`LoadResult::overrideError`).
    static std::string overrideErrorLine(std::string_view why);

private:
    struct Memo;
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    const ModelPrice* lookup(std::string_view modelId) const;

    std::vector<ModelPrice> models_;
    std::string updated_;
    std::vector<std::string> keys_;      // each entry id as keys are written (see normalize)
    std::vector<std::int64_t> idChars_;  // each key's length in characters
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> byId_;
    std::unique_ptr<Memo> memo_;
};

}  // namespace RozuVadi
