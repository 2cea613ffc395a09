// The helper's status-line mode on arbitrary standard input. The text
// "@TRANSCRIPT@" in the input stands for the path of a small scratch transcript,
// so seeds reach the reading and pricing without naming a real file. Its other
// transcripts are looked for, and their request ids kept, in the scratch folder
// only: never in the home of whoever runs the fuzzer.
#include <memory>
#include <string>

#include "FuzzSupport.hpp"
#include "RozuVadi/Pricing.hpp"
#include "RozuVadi/StatusLine.hpp"

namespace RozuVadiFuzz {

using namespace RozuVadi;

int statusLine(const std::uint8_t* data, std::size_t size) {
    static const std::shared_ptr<const PricingTable> pricing = PricingTable::load(scratch() / "no-pricing.json");
    static const std::string transcript = [] {
        const auto path = scratch() / "status" / "-home-dev-shop" / "5d0f6c1e.jsonl";
        writeFile(path,
                  R"({"type":"assistant","requestId":"req_1","timestamp":"2025-09-01T10:00:00Z","message":{"id":"m1",)"
                  R"("model":"claude-opus-4-5","usage":{"input_tokens":12,"output_tokens":80,)"
                  R"("cache_read_input_tokens":9000,"cache_creation_input_tokens":300}}})"
                  "\n");
        return path.string();
    }();
    static const StatusLine::Context context{{scratch() / "status"},
                                             scratch() / "status-kept" / "statusline-request-ids"};
    std::string input(bytesOf(data, size));
    static constexpr std::string_view placeholder = "@TRANSCRIPT@";
    for (std::size_t at = input.find(placeholder); at != std::string::npos; at = input.find(placeholder, at))
        input.replace(at, placeholder.size(), transcript);
    const std::string line = StatusLine::render(input, *pricing, context);
    for (char c : line)
        check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "the status line is one line of text");
    return 0;
}

}  // namespace RozuVadiFuzz
