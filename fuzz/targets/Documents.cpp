// The JSON documents the core reads whole: the user's price override, the
// calibration file and the bridge's request and answer records.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/Calibration.hpp"
#include "RozuVadi/Pricing.hpp"

namespace RozuVadiFuzz {

namespace fs = std::filesystem;
using namespace RozuVadi;

int pricingFile(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = bytesOf(data, size);
    static const std::shared_ptr<const PricingTable> builtIn = PricingTable::load(scratch() / "no-such-pricing.json");

    const std::optional<PricingTable::File> file = PricingTable::File::decode(bytes);
    if (file) {
        // A document we accept can be written and read back unchanged.
        const std::string text = file->toJson().dump();
        const auto again = PricingTable::File::decode(text);
        check(again.has_value(), "a decoded price document re-decodes");
        if (again) check(*again == *file, "a price document survives a round trip");
    }

    static const fs::path overrideFile = scratch() / "support" / "pricing.json";
    writeFile(overrideFile, bytes);
    const std::shared_ptr<const PricingTable> table = PricingTable::load(overrideFile);
    check(table != nullptr, "load always gives a table");
    if (!file) {
        check(table->models() == builtIn->models() && table->updated() == builtIn->updated(),
              "an override that does not decode changes nothing");
    } else {
        std::set<std::string> ids;
        for (const ModelPrice& m : builtIn->models()) ids.insert(m.id);
        for (const ModelPrice& m : file->models) ids.insert(m.id);
        check(table->models().size() == ids.size(), "one entry per distinct id");
        check(table->updated() == file->updated.value_or(builtIn->updated()), "the override's date wins");
    }

    // Matching and pricing with every id the table holds and with the input
    // itself as a logged model id.
    TokenUsage usage{.uncachedInput = 1200, .cacheWriteShort = 300, .cacheWriteLong = 50, .cacheRead = 90000,
                     .output = 800, .reasoning = 100};
    for (const ModelPrice& m : table->models()) {
        (void)table->price(m.id);
        (void)table->cost(usage, m.id, true, true);
        (void)m.rates(INT64_MAX, true, true);
        (void)m.rates(-1, false, false);
    }
    (void)PricingTable::normalize(bytes);
    (void)table->price(bytes);
    (void)table->cost(usage, bytes, true, false);
    return 0;
}

int calibrationFile(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = bytesOf(data, size);
    const auto calibrations = Calibration::decodeFile(bytes);
    (void)Calibration::decode(bytes);
    if (!calibrations) return 0;

    const auto text = Calibration::encodeFile(std::span<const Calibration>(*calibrations));
    if (text) {
        const auto again = Calibration::decodeFile(*text);
        check(again.has_value() && again->size() == calibrations->size(), "a written calibration file reads back");
        if (again) check(Calibration::encodeFile(std::span<const Calibration>(*again)) == text, "and writes the same text");
    }

    // A calibration read from disk feeds the estimator: its numbers may be anything.
    APIRequest request;
    request.writeTTL = CacheTTL::short_;
    const std::vector<APIRequest> run{request};
    for (const Calibration& c : *calibrations) {
        for (std::int64_t chars : {std::int64_t{0}, std::int64_t{300}, INT64_MAX, INT64_MIN}) (void)c.promptTokens(chars);
        (void)c.coldPrefix(std::nullopt);
        (void)c.coldPrefix(std::string_view("2.1.0"));
        (void)c.ttl(request, run);
        for (double gap : {-5.0, 0.0, 59.9, 3600.0, 1e300, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()})
            (void)c.hitRate(gap);
    }
    return 0;
}

namespace {

Time wholeSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

int bridgeRecords(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = bytesOf(data, size);

    if (const auto request = Bridge::decodeRequest(bytes)) {
        (void)request->isBlocking();
        (void)request->projectName();
        (void)std::hash<Bridge::Request>{}(*request);
        // A record we read can be written and read back; the expiry keeps its
        // whole seconds, the creation time all of it (its finer stamp).
        using namespace std::chrono;
        const auto inRange = [](Time t) {
            const year y = year_month_day(floor<days>(t)).year();
            return y >= year(1) && y <= year(9999);
        };
        if (inRange(request->createdAt) && (!request->expiresAt || inRange(*request->expiresAt))) {
            const auto again = Bridge::decodeRequest(Bridge::encode(*request));
            check(again.has_value(), "an encoded request decodes");
            if (again) {
                Bridge::Request expected = *request;
                if (expected.expiresAt) expected.expiresAt = wholeSeconds(*expected.expiresAt);
                check(*again == expected, "a request survives a round trip");
            }
        }
    }

    if (const auto response = Bridge::decodeResponse(bytes)) {
        const auto again = Bridge::decodeResponse(Bridge::encode(*response));
        check(again.has_value(), "an encoded answer decodes");
        if (again) {
            check(again->id == response->id && again->decision == response->decision &&
                      again->message == response->message && again->answers == response->answers &&
                      again->alwaysAllow == response->alwaysAllow,
                  "an answer survives a round trip");
        }
    }

    // The same bytes as files in a scratch bridge: the application's inbox
    // listing and the hook's wait for an answer read them from disk.
    static const fs::path bridge = scratch() / "bridge";
    static const Time now = Bridge::currentTime();
    writeFile(bridge / "inbox" / "REQ-1.json", bytes);
    writeFile(bridge / "outbox" / "REQ-1.json", bytes);
    for (const Bridge::Request& r : Bridge::pending(now, bridge)) check(r.id == "REQ-1", "only the record whose id is its name");
    Bridge::Clock clock{.now = [] { return now; }, .sleep = [](std::chrono::microseconds) {}};
    (void)Bridge::waitForResponse("REQ-1", now, clock, bridge);

    // The one-word files the hooks leave: a session's turn flag and the last event.
    writeFile(bridge / "turns" / "ses-1", bytes);
    writeFile(bridge / "last-hook-event", bytes);
    for (const auto& [session, state] : Bridge::turnStates(now, bridge)) check(session == "ses-1", "one flag per file");
    (void)Bridge::lastHookEvent(bridge);
    return 0;
}

}  // namespace RozuVadiFuzz
