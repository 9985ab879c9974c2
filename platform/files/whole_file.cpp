#include "platform/files/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/data_folder.h"

namespace files {

namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

std::error_code writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return lastError();
        }
        if (n == 0) {
            return std::make_error_code(std::errc::io_error);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Fills the open temporary file and gives it its mode; the first failure's errno.
std::error_code fill(int fd, const std::string& path, std::string_view content, mode_t mode,
                     ExistingMode existing) {
    struct stat old;
    if (existing == ExistingMode::Keep && ::stat(path.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    }
    if (::fchmod(fd, mode) != 0) {
        return lastError();
    }
    if (const std::error_code error = writeAll(fd, content)) {
        return error;
    }
    return ::fsync(fd) == 0 ? std::error_code() : lastError();
}

}  // namespace

std::error_code replaceFile(const std::string& path, std::string_view content, mode_t mode,
                            ExistingMode existing) {
    std::string temporary = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return lastError();
    }
    std::error_code error = fill(fd, path, content, mode, existing);
    if (::close(fd) != 0 && !error) {
        error = lastError();
    }
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = lastError();
    }
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    const int folderFd = ::open(parentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);  // best effort: the content is in place either way
        ::close(folderFd);
    }
    return {};
}

std::error_code readFile(const std::string& path, std::string& content) {
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return lastError();
    }
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const std::error_code error = lastError();
            ::close(fd);
            content.clear();
            return error;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

}  // namespace files
