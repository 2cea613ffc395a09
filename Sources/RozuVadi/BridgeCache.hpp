#pragma once
// The application's inbox listing with the records it already parsed: a poll
// several times a second reads only the records whose files changed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "RozuVadi/Bridge.hpp"

namespace RozuVadi::Bridge {

// Inbox records parsed by earlier listings, kept while their files stay the
// same (device, inode, size, modification and change times), so a poll reads
// only what changed. Staleness is still decided at every listing. One thread
// at a time.
class RecordCache {
public:
    // `shape`, when given, is applied to each record once, as it is read: the
    // cache then keeps and lists the shaped record (the app cuts texts it never
    // shows in full, so the copies it makes of the list stay small). It leaves
    // the id and the times alone.
    explicit RecordCache(std::function<void(Request&)> shape = {}) : shape_(std::move(shape)) {}

    // Files read and decoded so far.
    std::size_t reads() const { return reads_; }

private:
    friend std::vector<Request> pending(Time now, const std::filesystem::path& bridge, RecordCache* cache);
    struct Stamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry {
        Stamp stamp;
        std::optional<Request> record;  // none: unreadable, or not a record of this name
    };
    std::map<std::string, Entry> entries_;
    std::size_t reads_ = 0;
    std::function<void(Request&)> shape_;
};

// As pending(), reading through `cache` (none: read every record).
std::vector<Request> pending(Time now, const std::filesystem::path& bridge, RecordCache* cache);

}  // namespace RozuVadi::Bridge
