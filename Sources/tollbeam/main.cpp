// The helper tool that Claude Code runs for its hooks and its status line.
//   tollbeam hook         hook JSON on standard input, the decision (if any) on standard output
//   tollbeam statusline   status-line JSON on standard input, one line with the session's cost
//   tollbeam --help, -h   the usage, on standard output
// Without arguments, a hook object on standard input is handled as `hook`.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

#include "RozuVadi/ClaudeHookHandler.hpp"
#include "RozuVadi/Pricing.hpp"
#include "RozuVadi/StatusLine.hpp"

namespace {

// Hook input is one JSON object of a few kilobytes; anything beyond this is not a hook.
constexpr std::size_t maxInputBytes = 8u << 20;

// Reads standard input to its end; nothing when it is larger than the cap or unreadable.
bool readInput(std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (out.size() + static_cast<std::size_t>(n) > maxInputBytes) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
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
               "       tollbeam --help      (this text)\n",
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
        if (!readInput(input)) return 0;
        return hook(input);
    }
    if (mode == "statusline") {
        std::string input;
        if (!readInput(input)) return 0;
        const auto pricing = RozuVadi::PricingTable::loadChecked();
        // Said as the app says it; standard output stays the one line of price.
        if (pricing.overrideError)
            std::fprintf(stderr, "Tollbeam: %s could not be read: %s; built-in prices in use.\n",
                         RozuVadi::PricingTable::overrideURL().c_str(), pricing.overrideError->c_str());
        std::string line = RozuVadi::StatusLine::render(input, *pricing.table);
        if (!line.empty()) writeOut(line);
        return 0;
    }
    if (argc == 1 && !::isatty(STDIN_FILENO)) {
        std::string input;
        if (!readInput(input)) return 0;
        if (RozuVadi::ClaudeHookHandler::isHookInput(input)) return hook(input);
    }
    return usage(false);
}
