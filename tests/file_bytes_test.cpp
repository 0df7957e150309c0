/*
 * Checks what a mapped file yields once the file is truncated underneath the map, and what a save
 * that copies from such a map does. The fixture writes a file and returns a descriptor, which each
 * test maps, truncates and closes itself. The map's length is fixed beforehand from the content,
 * so it still covers the range the truncation takes away.
 */
#include "platform/sim/host/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim/state/saved_configuration.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;

class MappedFile : public ::testing::Test {
protected:
    // The file, open for reading and writing, with the content.
    int file(const std::string& name, const std::string& content)
    {
        const std::string path = scratch + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the content
        // is in the file before it is opened and mapped.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }

    ScratchDirectory scratchDirectory{"mapped-file"};
    const std::string scratch = scratchDirectory.path();
};

TEST_F(MappedFile, CutShortItReadsZerosWhereItLostPagesAndIsNoLongerIntact)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    // With 4096-byte pages this is 12388 bytes; cutting to one page leaves 4096 of 'a' and 8292
    // that must read as zeros, the partly filled last page included.
    const std::string content(static_cast<std::size_t>(3 * page + 100), 'a');
    const int cut = file("cut", content);
    const int kept = file("kept", content);
    auto bytes = sim::FileBytes::map(cut, content.size());
    auto other = sim::FileBytes::map(kept, content.size());
    ASSERT_TRUE(bytes && other);
    EXPECT_TRUE(bytes->mapped());
    EXPECT_EQ(bytes->view(), content);
    EXPECT_TRUE(bytes->intact());

    ASSERT_EQ(::ftruncate(cut, page), 0);
    const std::string_view view = bytes->view();
    EXPECT_EQ(std::count(view.begin(), view.begin() + page, 'a'), page);
    EXPECT_EQ(static_cast<std::size_t>(std::count(view.begin() + page, view.end(), '\0')), content.size() - page);
    EXPECT_FALSE(bytes->intact());
    EXPECT_EQ(other->view(), content);
    EXPECT_TRUE(other->intact());
    ::close(cut);
    ::close(kept);
}

// A save copies the other entries' bytes from the store it read; from a map that lost pages
// meanwhile, it would write zeros in their place, so it fails instead.
TEST_F(MappedFile, ASaveOverAStoreCutShortUnderItsMapFails)
{
    sim::Preferences preferences;
    std::vector<sim::SavedConfiguration> list;
    for (int at = 0; at < 2000; ++at) {
        sim::SavedConfiguration configuration;
        configuration.identifier = "ID-" + std::to_string(at);
        configuration.localizedDescription = "Other " + std::to_string(at);
        list.push_back(configuration);
    }
    ASSERT_TRUE(preferences.replaceConfigurations(list));
    const std::string store = preferences.write();
    const int fd = file("preferences.json", store);
    auto bytes = sim::FileBytes::map(fd, store.size());
    ASSERT_TRUE(bytes);
    auto stored = sim::StoredPreferences::read(bytes);
    ASSERT_TRUE(stored);
    sim::SavedConfiguration changed = list.front();
    changed.localizedDescription = "changed";
    // The same call succeeds while the file is whole, so the throw below can be put down to the
    // truncation.
    EXPECT_TRUE(stored->put(changed));

    ASSERT_EQ(::ftruncate(fd, 0), 0);
    EXPECT_THROW(stored->put(changed), std::runtime_error);
    ::close(fd);
}

}  // namespace
