#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace sim {

// The bytes of a file as this process holds them: a copy, or, for a large file, a read-only map of
// it, which costs neither a copy nor memory of its own (on a store of 10,000 configurations, the
// pages of a copy cost a status a fifth of its time). The system's writers only ever replace a
// file whole, but another process of the same user may still cut a mapped file short: the pages
// it loses then read as zeros instead of ending this process, and the map is no longer intact.
class FileBytes {
public:
    FileBytes() = default;
    explicit FileBytes(std::string copy) : copy_(std::move(copy)) {}
    // The first `size` bytes of the open file, mapped; null when it cannot be mapped.
    static std::shared_ptr<const FileBytes> map(int fd, std::size_t size);
    ~FileBytes();
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    std::string_view view() const { return map_ ? std::string_view(map_, size_) : std::string_view(copy_); }
    const char* data() const { return view().data(); }
    std::size_t size() const { return view().size(); }
    bool mapped() const { return map_ != nullptr; }
    // False once the mapped file was cut short under the map, from then on; always true for a copy.
    bool intact() const;

private:
    std::string copy_;
    const char* map_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // the map's length, in whole pages
    int slot_ = -1;
};

}  // namespace sim
