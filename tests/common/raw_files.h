#pragma once
// Files named by their bytes (names that are not UTF-8, names beginning with "~"), made, read and
// listed with the system's own calls, so that a test sees what lies on disk whatever the program's
// own file code does with such names.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Kestrunel::Testing
{
/** Creates the file (it must not exist) with the bytes and a modification time in ms since 1970. */
inline void writeRaw (const std::string& path, const std::string& bytes, int64_t modifiedMs)
{
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE (fd, 0) << path;
    EXPECT_EQ (::write (fd, bytes.data(), bytes.size()), (ssize_t) bytes.size());
    ::close (fd);
    const struct timespec time { (time_t) (modifiedMs / 1000), (long) (modifiedMs % 1000) * 1000000L };
    const struct timespec times[2] { time, time };
    EXPECT_EQ (::utimensat (AT_FDCWD, path.c_str(), times, 0), 0);
}

/** The file's bytes, or "(none)" when nothing can be read there. */
inline std::string readRaw (const std::string& path)
{
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "(none)";
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read (fd, buffer, sizeof (buffer))) > 0;)
        bytes.append (buffer, (size_t) n);
    ::close (fd);
    return bytes;
}

/** The names in a folder as bytes, sorted; empty when it cannot be listed. */
inline std::vector<std::string> rawNamesIn (const std::string& folder)
{
    std::vector<std::string> names;
    if (auto* dir = ::opendir (folder.c_str()))
    {
        while (auto* item = ::readdir (dir))
            if (std::strcmp (item->d_name, ".") != 0 && std::strcmp (item->d_name, "..") != 0)
                names.push_back (item->d_name);
        ::closedir (dir);
    }
    std::sort (names.begin(), names.end());
    return names;
}

/** The process works in another folder while this lives. */
class ScopedWorkingFolder
{
public:
    explicit ScopedWorkingFolder (const std::string& folder)
    {
        char buffer[4096];
        if (::getcwd (buffer, sizeof (buffer)) != nullptr)
            previous = buffer;
        EXPECT_EQ (::chdir (folder.c_str()), 0) << folder;
    }
    ~ScopedWorkingFolder()
    {
        if (! previous.empty())
            (void) ::chdir (previous.c_str());
    }
    ScopedWorkingFolder (const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator= (const ScopedWorkingFolder&) = delete;

private:
    std::string previous;
};
} // namespace Kestrunel::Testing
