#include "platform/opckit/sparkplug/bdseq_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace opckit::sparkplug {

namespace {

constexpr std::uint64_t kBdSeqCount = 256;

std::string reason(int error) {
    return std::strerror(error);
}

}  // namespace

std::uint64_t BdSeqFile::load(std::string& error) const {
    if (path_.empty()) {
        return 0;
    }
    std::ifstream in(path_);
    if (!in) {
        if (errno != ENOENT) {
            error = "cannot read " + path_ + ": " + reason(errno);
        }
        return 0;
    }
    std::string line;
    std::getline(in, line);
    const bool digits = !line.empty() && line.size() <= 3 &&
                        line.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long value = digits ? std::stoul(line) : kBdSeqCount;
    if (value >= kBdSeqCount) {
        error = path_ + " holds no bdSeq from 0 to 255";
        return 0;
    }
    return value;
}

bool BdSeqFile::save(std::uint64_t bdSeq, std::string& error) const {
    if (path_.empty()) {
        return true;
    }
    const std::filesystem::path file(path_);
    std::error_code made;
    std::filesystem::create_directories(file.parent_path(), made);
    std::string temporary = path_ + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write " + path_ + ": " + reason(errno);
        return false;
    }
    const std::string text = std::to_string(bdSeq % kBdSeqCount) + "\n";
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0;
    int failure = written ? 0 : errno;
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && ::rename(temporary.c_str(), path_.c_str()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlink(temporary.c_str());
        error = "cannot write " + path_ + ": " + reason(failure);
        return false;
    }
    const int folder = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);  // the rename itself survives a power cut
        ::close(folder);
    }
    return true;
}

}  // namespace opckit::sparkplug
