// The helper tool that Claude Code runs for its hooks and its status line.
//   tollbeam hook         hook JSON on standard input, the decision (if any) on standard output
//   tollbeam statusline   status-line JSON on standard input, one line with the session's cost
//   tollbeam --help, -h   the usage, on standard output
// Without arguments, a hook object on standard input is handled as `hook`.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

#include "RozuVadi/ClaudeHookHandler.hpp"
#include "RozuVadi/Pricing.hpp"
#include "RozuVadi/StatusLine.hpp"

namespace {

// Status-line input is one JSON object of a few kilobytes; anything beyond this is not one.
constexpr std::size_t maxStatusInputBytes = 8u << 20;

// Reads standard input to its end; false when it is unreadable or larger than
// `cap`. Past the cap it reads on without keeping, so `size` is the whole size.
bool readInput(std::string& out, std::size_t cap, std::uint64_t& size) {
    char buf[65536];
    size = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return size <= cap;
        size += static_cast<std::uint64_t>(n);
        if (size <= cap) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (!out.empty()) {
            std::string().swap(out);
        }
    }
}

bool readInput(std::string& out, std::size_t cap) {
    std::uint64_t size = 0;
    return readInput(out, cap, size);
}

void writeOut(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

int hook(const std::string& input) {
    return RozuVadi::ClaudeHookHandler::run(input, writeOut, [](std::string_view) {});
}

// Asked for, the usage is the answer (standard output, status 0); after a
// wrong command it is the complaint (standard error, status 2).
int usage(bool asked) {
    std::fputs("usage: tollbeam hook        (Claude Code hook: JSON on standard input)\n"
               "       tollbeam statusline  (Claude Code status line)\n"
               "       tollbeam --help, -h  (this text)\n",
               asked ? stdout : stderr);
    return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Claude Code may stop reading before we write; a failed write must not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    // Under a file-size limit a bridge write fails (and leaves no temporary file)
    // instead of the signal killing the hook.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::string_view mode = argc > 1 ? argv[1] : "";

    if (mode == "--help" || mode == "-h") return usage(true);
    if (mode == "hook") {
        std::string input;
        std::uint64_t size = 0;
        if (!readInput(input, RozuVadi::ClaudeHookHandler::maxInputBytes, size))
            return size > RozuVadi::ClaudeHookHandler::maxInputBytes ? RozuVadi::ClaudeHookHandler::runUnread(size) : 0;
        return hook(input);
    }
    if (mode == "statusline") {
        std::string input;
        if (!readInput(input, maxStatusInputBytes)) return 0;
        const auto pricing = RozuVadi::PricingTable::loadChecked();
        // Said as the app says it; standard output stays the one line of price.
        if (pricing.overrideError)
            std::fprintf(stderr, "Tollbeam: %s\n",
                         RozuVadi::PricingTable::overrideErrorLine(*pricing.overrideError).c_str());
        std::string line = RozuVadi::StatusLine::render(input, *pricing.table);
        if (!line.empty()) writeOut(line);
        return 0;
    }
    if (argc == 1 && !::isatty(STDIN_FILENO)) {
        std::string input;
        if (!readInput(input, RozuVadi::ClaudeHookHandler::maxInputBytes)) return 0;
        if (RozuVadi::ClaudeHookHandler::isHookInput(input)) return hook(input);
    }
    return usage(false);
}
