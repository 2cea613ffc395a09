// A picture's target written as the user meant it: files written whole, links
// of theirs followed and kept, pipes and character devices written into, and
// everything else refused and left as it was.
#include <gtest/gtest.h>

#include <functional>

#include "OutputTargetsSupport.hpp"
#include "Snapshot/OutputFile.hpp"
#include "TestSupport.hpp"

using namespace Tollbeam;
using namespace OutputTargets;
namespace fs = std::filesystem;

namespace {

// More than a pipe holds, so a writer waits on its reader.
const std::string picture = [] {
    std::string bytes(200'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
    return bytes;
}();

}  // namespace

TEST(OutputFile, WritesWhatTheUserMeantAndReplacesOnlyRegularFiles) {
    TestSupport::TempDir dir;
    const fs::path d = dir.path();
    const bool root = ::geteuid() == 0;
    int socket = -1;
    struct Row {
        const char* what;
        std::function<bool()> make;         // false: this row cannot be set up here
        const char* target;                 // the path written
        std::optional<std::string> refusal;  // none: written
        const char* holder;                 // where the picture must be afterwards ("" for none)
        mode_t kindAfter;                   // what stands at the target afterwards
    };
    const std::vector<Row> rows = {
        {"nothing there", [] { return true; }, "new.png", std::nullopt, "new.png", S_IFREG},
        {"a file",
         [&] {
             TestSupport::writeFile(d / "old.png", "old");
             return true;
         },
         "old.png", std::nullopt, "old.png", S_IFREG},
        {"a link of the user's to a file",
         [&] {
             TestSupport::writeFile(d / "site/page.png", "old");
             fs::create_symlink("site/page.png", d / "link.png");
             return true;
         },
         "link.png", std::nullopt, "site/page.png", S_IFLNK},
        {"a link to a link to nothing yet",
         [&] {
             fs::create_symlink("hop.png", d / "first.png");
             fs::create_symlink(d / "made.png", d / "hop.png");
             return true;
         },
         "first.png", std::nullopt, "made.png", S_IFLNK},
        {"a link another user made",
         [&] {
             if (!root) return false;
             TestSupport::writeFile(d / "victim.png", "keep");
             fs::create_symlink(d / "victim.png", d / "planted.png");
             return ::lchown((d / "planted.png").c_str(), 12345, 12345) == 0;
         },
         "planted.png", "Is a link of another user’s", "", S_IFLNK},
        {"a pipe with no program reading it", [&] { return ::mkfifo((d / "lonely").c_str(), 0600) == 0; }, "lonely",
         "No program is reading from the pipe", "", S_IFIFO},
        {"a socket", [&] { return (socket = makeSocket(d / "sock")) >= 0; }, "sock", "Is a socket", "", S_IFSOCK},
        {"a folder", [&] { return fs::create_directory(d / "folder"); }, "folder", "Is a directory", "", S_IFDIR},
        {"a folder named with a slash", [&] { return fs::create_directory(d / "slashed"); }, "slashed/",
         "Is a directory", "", S_IFDIR},
        // Made only, never opened: a disk would be written over.
        {"a block device", [&] { return ::mknod((d / "disk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; }, "disk",
         "Is a block device", "", S_IFBLK},
        {"a /dev/null", [&] { return makeCharDevice(d / "null", 1, 3); }, "null", std::nullopt, "", S_IFCHR},
        {"a /dev/full", [&] { return makeCharDevice(d / "full", 1, 7); }, "full", "No space left on device", "",
         S_IFCHR},
        {"a file under a file",
         [&] {
             TestSupport::writeFile(d / "plain", "x");
             return true;
         },
         "plain/p.png", "Not a directory", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (!row.make()) {
            std::printf("[ SKIPPED  ] %s: cannot be made here\n", row.what);
            continue;
        }
        const fs::path target = d / row.target;
        EXPECT_EQ(OutputFile::write(target, picture), row.refusal);
        EXPECT_EQ(kindAt(target.has_filename() ? target : target.parent_path()), row.kindAfter);
        if (*row.holder) {
            EXPECT_EQ(TestSupport::readFile(d / row.holder), picture);
        }
    }
    if (socket >= 0) ::close(socket);
    EXPECT_EQ(TestSupport::readFile(d / "victim.png"), root ? "keep" : "");
    EXPECT_TRUE(fs::is_empty(d / "folder"));
    // No temporary file is left beside anything.
    for (const auto& e : fs::recursive_directory_iterator(d))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

// A pipe is written into while a program reads it, also through a link, and
// stays a pipe; a reader that goes away ends the write with an error, not the process.
TEST(OutputFile, APipeIsWrittenIntoWhileItsReaderReads) {
    TestSupport::TempDir dir;
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("pipe", dir.path() / "to-pipe.png");
    for (const char* name : {"pipe", "to-pipe.png"}) {
        SCOPED_TRACE(name);
        PipeReader reader(fifo);
        ASSERT_TRUE(reader.reading());
        EXPECT_EQ(OutputFile::write(dir.path() / name, picture), std::nullopt);
        EXPECT_EQ(reader.finish().toStdString(), picture);
        EXPECT_EQ(kindAt(fifo), S_IFIFO);
        EXPECT_EQ(kindAt(dir.path() / "to-pipe.png"), S_IFLNK);
    }
    // A reader that reads a little and goes away.
    const int early = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(early, 0);
    std::thread quitter([early] {
        char buf[100];
        pollfd p{early, POLLIN, 0};
        ::poll(&p, 1, 10'000);
        (void)::read(early, buf, sizeof buf);
        ::close(early);
    });
    EXPECT_EQ(OutputFile::write(fifo, picture), "Broken pipe");
    quitter.join();
    EXPECT_EQ(kindAt(fifo), S_IFIFO);
}
