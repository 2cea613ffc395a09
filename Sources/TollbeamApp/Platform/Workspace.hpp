#pragma once
// Showing the user's files in the desktop's file manager: a folder is opened, a
// file is revealed (selected in its folder), never opened itself, so nothing a
// log names is ever run.
#include <filesystem>
#include <memory>

namespace Tollbeam {

class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens `folder` in the file manager; anything but an existing folder is ignored.
    virtual void openFolder(const std::filesystem::path& folder);
    // Shows `file` selected in the file manager (FileManager1 over D-Bus), else
    // opens the folder that holds it. Never opens the file.
    virtual void revealFile(const std::filesystem::path& file);

    static Workspace& shared();
    static void setSharedForTesting(std::shared_ptr<Workspace> workspace);
};

}  // namespace Tollbeam
