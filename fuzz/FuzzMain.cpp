// libFuzzer's entry for one target, chosen at build time by name.
#include <cstdio>
#include <cstdlib>

#include "FuzzSupport.hpp"

#ifndef TOLLBEAM_FUZZ_TARGET
#error "TOLLBEAM_FUZZ_TARGET names the target to build"
#endif

namespace {
RozuVadiFuzz::Entry entry() {
    // The static's initializer runs on the first input only; later inputs reuse the stored entry
    // without another lookup.
    static const RozuVadiFuzz::Entry found = [] {
        const RozuVadiFuzz::Target* t = RozuVadiFuzz::findTarget(TOLLBEAM_FUZZ_TARGET);
        // An unmatched name aborts at the first input, so a misnamed build can't run on without
        // testing anything.
        if (!t) {
            std::fprintf(stderr, "unknown fuzz target %s\n", TOLLBEAM_FUZZ_TARGET);
            std::abort();
        }
        return t->entry;
    }();
    return found;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return entry()(data, size); }
