// The reply's Markdown parser on the inputs that used to cost quadratic time, and
// on a streamed reply, piece by piece (see bench/markdown.sh).
//
//   markdownbench [--whole] [--runs N]
//
// Prints one line per case: the median time in milliseconds over N runs. With
// --whole, a streamed reply is parsed whole after every piece (what the reply view
// did before it drew only what grew); without it, only the piece is parsed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Chat/Markdown.hpp"

namespace {

std::string repeated(const std::string& piece, std::size_t size) {
    std::string out;
    while (out.size() < size) out += piece;
    return out;
}

double medianMs(int runs, const std::function<void()>& fn) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bool whole = false;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--whole")) whole = true;
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    }
    std::size_t sink = 0;
    auto parse = [&](const std::string& text) {
        auto spans = Tollbeam::Markdown::parse(text);
        sink += spans ? spans->size() : 0;
    };
    for (std::size_t kb : {32, 128, 512}) {
        const std::size_t size = kb * 1024;
        const std::string titles = repeated("[](x (", size);
        std::printf("titles %zuKB %.1f\n", kb, medianMs(runs, [&] { parse(titles); }));
        const std::string brackets = std::string(size / 2, '[') + repeated("[a](http://h.io)", size / 2);
        std::printf("brackets %zuKB %.1f\n", kb, medianMs(runs, [&] { parse(brackets); }));
    }
    // A reply streamed in pieces of about 200 bytes, joined by blank lines.
    const std::string piece = "Looked at **src/cart.rs** and `total()`: the *rounding* happens per item, see "
                              "[the docs](https://example.com/rounding). Next I'll change it to round once.";
    for (int pieces : {100, 400}) {
        std::printf("streamed %d pieces %.1f\n", pieces, medianMs(runs, [&] {
                        std::string reply;
                        for (int i = 0; i < pieces; ++i) {
                            if (!reply.empty()) reply += "\n\n";
                            reply += piece;
                            if (whole) parse(reply);
                            else parse(piece);
                        }
                    }));
    }
    return sink == 42 ? 1 : 0;
}
