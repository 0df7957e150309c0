#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;
namespace files = platform::files;

class ReadWholeFile : public ::testing::Test {
protected:
    std::string write(const std::string& content)
    {
        std::string path = scratch + "/file";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    ScratchDirectory scratchDirectory{"read-whole-file"};
    const std::string scratch = scratchDirectory.path();
};

struct LimitCase {
    std::size_t size;
    std::size_t limit;
    bool read;
};

TEST_F(ReadWholeFile, LimitIsInclusive)
{
    for (const LimitCase& c :
         {LimitCase{0, 0, true}, LimitCase{1, 0, false}, LimitCase{4096, 4096, true}, LimitCase{4097, 4096, false},
          LimitCase{100000, 99999, false}, LimitCase{100000, 100000, true}, LimitCase{100000, 200000, true}}) {
        std::string content(c.size, 'a');
        for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('a' + i % 26);
        auto got = files::readWholeFile(write(content), c.limit);
        if (c.read)
            EXPECT_EQ(got, content) << c.size << " bytes, limit " << c.limit;
        else
            EXPECT_EQ(got, std::nullopt) << c.size << " bytes, limit " << c.limit;
    }
}

// Sizes that lie: a sparse file is refused by its size, unread; a /proc file reports none, and
// its reads return less than asked long before its end.
TEST_F(ReadWholeFile, SparseFileBeyondTheLimitIsRefused)
{
    std::string path = write("");
    fs::resize_file(path, std::uintmax_t{1} << 40);
    EXPECT_EQ(files::readWholeFile(path, std::size_t{1} << 20), std::nullopt);
}

TEST(ReadWholeFileOfTheKernel, EndlessFileStopsAtTheLimit)
{
    EXPECT_EQ(files::readWholeFile("/proc/self/pagemap", std::size_t{1} << 20), std::nullopt);
}

TEST(ReadWholeFileOfTheKernel, ShortReadsAreNotTheEnd)
{
    auto text = files::readWholeFile("/proc/cpuinfo");
    ASSERT_TRUE(text);
    long processors = 0;
    for (std::size_t at = 0; (at = text->find("processor\t:", at)) != std::string::npos; ++at) ++processors;
    EXPECT_EQ(processors, ::sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(text->back(), '\n');
}

// The size is only a hint: a file that grew or shrank since it was taken is still read to its end,
// a hint of one byte less than the file included, which fills the first read exactly.
TEST_F(ReadWholeFile, SizeHintThatNoLongerHoldsStillReadsToTheEnd)
{
    const std::string content(10000, 'x');
    const std::string path = write(content + "end");
    for (std::size_t hint : {std::size_t{0}, std::size_t{1}, std::size_t{10002}, std::size_t{10003}, std::size_t{10004},
                             std::size_t{20000}}) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(files::readToEnd(fd, hint), content + "end") << "hint " << hint;
        ::close(fd);
    }
    // Read from where the file stands: the hint is of what is left.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 9999, SEEK_SET), 9999);
    EXPECT_EQ(files::readToEnd(fd, 4), "xend");
    EXPECT_EQ(files::readToEnd(fd, 4), "");
    ::close(fd);
}

TEST_F(ReadWholeFile, OnlyRegularFiles)
{
    EXPECT_EQ(files::readWholeFile(scratch), std::nullopt);
    EXPECT_EQ(files::readWholeFile(scratch + "/missing"), std::nullopt);
    ASSERT_EQ(::mkfifo((scratch + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(files::readWholeFile(scratch + "/fifo"), std::nullopt);
}

TEST(BundleRootOf, ThreeComponentsAboveTheProgramAsBytes)
{
    const ScratchDirectory scratch("bundle-root-\xff");
    const std::string& base = scratch.path();
    fs::create_directories(base + "/App.app/Contents/MacOS");
    std::ofstream(base + "/App.app/Contents/MacOS/program") << "";
    fs::create_symlink(base + "/App.app/Contents/MacOS/program", base + "/link");
    EXPECT_EQ(files::bundleRootOf(base + "/App.app/Contents/MacOS/program"), base + "/App.app");
    // Links are resolved first, so a link elsewhere still finds the bundle it points into.
    EXPECT_EQ(files::bundleRootOf(base + "/link"), base + "/App.app");
}

}  // namespace
