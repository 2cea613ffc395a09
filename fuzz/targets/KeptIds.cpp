// The status line's kept request ids (the file in the caches folder that lets a
// call read only what the other transcripts appended since) on arbitrary
// bytes: any program the user runs can write that file, so whatever it holds
// may cost time, never a crash, and a file that does not check out is never
// used. Each input is tried as it is and with its last eight bytes made the
// sum of the rest, so that mutations reach past the sum into the entries.
#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "FuzzSupport.hpp"
#include "RozuVadi/Pricing.hpp"
#include "RozuVadi/StatusLine.hpp"

namespace RozuVadiFuzz {

using namespace RozuVadi;
namespace fs = std::filesystem;

namespace {

// The file's first line and its closing sum, as the status line writes them.
constexpr std::string_view kMagic = "Tollbeam request ids 1\n";

std::uint64_t sumOf(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

bool checksOut(std::string_view bytes) {
    if (bytes.size() < kMagic.size() + 2 * sizeof(std::uint64_t) || !bytes.starts_with(kMagic)) return false;
    std::uint64_t stored = 0;
    std::memcpy(&stored, bytes.data() + bytes.size() - sizeof stored, sizeof stored);
    return stored == sumOf(bytes.substr(0, bytes.size() - sizeof stored));
}

std::string line(std::string_view model, std::string_view request, std::string_view message) {
    return R"({"type":"assistant","requestId":")" + std::string(request) +
           R"(","timestamp":"2025-09-01T10:00:00Z","message":{"id":")" + std::string(message) + R"(","model":")" +
           std::string(model) + R"(","usage":{"input_tokens":12,"output_tokens":80,"cache_read_input_tokens":9000}}})" +
           "\n";
}

// A session whose first request another transcript of its folder held first,
// so that the count depends on the other transcript's ids.
struct Scene {
    fs::path kept;
    std::string input;
    std::string fair;  // the line counted without any kept ids
    StatusLine::Context context;
    std::shared_ptr<const PricingTable> pricing;
};

const Scene& scene() {
    static const Scene s = [] {
        Scene s;
        const fs::path root = scratch() / "kept" / "projects";
        const fs::path folder = root / "-home-dev-shop";
        writeFile(folder / "earlier.jsonl", line("claude-opus-4-5", "req_1", "m1"));
        writeFile(folder / "resumed.jsonl",
                  line("claude-opus-4-5", "req_1", "m1") + line("claude-opus-4-5", "req_2", "m2"));
        s.kept = scratch() / "kept" / "cache" / "statusline-request-ids";
        writeFile(s.kept, "");
        for (const fs::path& dir : {scratch() / "kept", s.kept.parent_path()}) ::chmod(dir.c_str(), 0700);
        s.input = R"({"transcript_path":")" + (folder / "resumed.jsonl").string() + R"("})";
        s.pricing = PricingTable::load(scratch() / "no-pricing.json");
        s.fair = StatusLine::render(s.input, *s.pricing, StatusLine::Context{{root}, std::nullopt});
        s.context = StatusLine::Context{{root}, s.kept};
        return s;
    }();
    return s;
}

}  // namespace

int keptIds(const std::uint8_t* data, std::size_t size) {
    const Scene& s = scene();
    std::string bytes(bytesOf(data, size));
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            if (bytes.size() < sizeof(std::uint64_t)) break;
            const std::size_t body = bytes.size() - sizeof(std::uint64_t);
            const std::uint64_t sum = sumOf(std::string_view(bytes).substr(0, body));
            std::memcpy(bytes.data() + body, &sum, sizeof sum);
        }
        writeFile(s.kept, bytes);
        ::chmod(s.kept.c_str(), 0600);
        const std::string first = StatusLine::render(s.input, *s.pricing, s.context);
        if (!checksOut(bytes)) check(first == s.fair, "kept ids that do not check out are not used");
        const std::optional<std::string> kept = readFile(s.kept);
        check(StatusLine::render(s.input, *s.pricing, s.context) == first, "what a call keeps, the next takes");
        check(readFile(s.kept) == kept, "what a call keeps, the next keeps unchanged");
    }
    return 0;
}

}  // namespace RozuVadiFuzz
