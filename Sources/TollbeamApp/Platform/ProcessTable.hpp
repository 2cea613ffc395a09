#pragma once
// The running processes, as the kernel shows them under /proc: ids, short
// names, parents and working folders. Only this user's processes are seen.
// Any entry may vanish or refuse access at any moment; every query then
// answers "nothing" for that process.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Tollbeam {

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // The ids of the visible processes, ascending, all greater than 0.
    virtual std::vector<pid_t> allPids() const = 0;
    // The short name (as `comm` holds it), invalid UTF-8 repaired.
    virtual std::optional<std::string> name(pid_t pid) const = 0;
    virtual std::optional<pid_t> parent(pid_t pid) const = 0;
    // The current working folder, absolute.
    virtual std::optional<std::string> cwd(pid_t pid) const = 0;

    // /proc of this machine, this user's processes.
    static const ProcessTable& system();
};

// The fields of `<root>/<pid>/stat` that follow the name, from the state
// (field 3) on; none when the file can't be read or has no name.
std::optional<std::vector<std::string>> statFields(const std::filesystem::path& root, pid_t pid);

// A /proc-shaped tree: `<root>/<pid>/{comm,stat,cwd}`; fixture trees in tests.
class ProcFsTable final : public ProcessTable {
public:
    // `uid`: only folders owned by this user count; none = every folder.
    explicit ProcFsTable(std::filesystem::path root = "/proc", std::optional<uid_t> uid = std::nullopt);
    std::vector<pid_t> allPids() const override;
    std::optional<std::string> name(pid_t pid) const override;
    std::optional<pid_t> parent(pid_t pid) const override;
    std::optional<std::string> cwd(pid_t pid) const override;

private:
    bool visible(pid_t pid) const;
    std::filesystem::path root_;
    std::optional<uid_t> uid_;
};

}  // namespace Tollbeam
