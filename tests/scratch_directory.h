#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

// A test's own directory, <temp dir>/<name>-XXXXXX, made when this is and removed with everything
// below it when this goes. The removal ignores errors: the end of a test must not throw.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& name)
        : path_((std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string())
    {
        if (!::mkdtemp(path_.data())) {
            const int error = errno;
            throw std::runtime_error("cannot make the directory " + path_ + ": " + std::strerror(error));
        }
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
};
