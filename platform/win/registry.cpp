#include "platform/win/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/log/log.h"
#include "platform/wallclock/wall_clock.h"
#include "platform/win/utf8.h"

struct HKEY__ {
    std::u16string path;  // below HKEY_CLASSES_ROOT; "" is the root
    REGSAM access;
};

namespace {

using win::RegistryHive;

std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}

std::string parentFolder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p, new folders private to the user as XDG asks.
int makeFolders(const std::string& folder) {
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    }
    if (errno != ENOENT) {
        return errno;
    }
    const std::string parent = parentFolder(folder);
    if (parent != folder) {
        if (const int error = makeFolders(parent)) {
            return error;
        }
    }
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

enum class Load { Ok, Corrupt };

// Reads and parses the hive file; a missing file is an empty hive. On a parse failure `reason`
// says where, and `hive` is empty.
LONG loadHive(const std::string& path, RegistryHive& hive, Load& state, std::string& reason) {
    state = Load::Ok;
    hive = RegistryHive();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? ERROR_SUCCESS : static_cast<LONG>(win::errorFromErrno(errno));
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return error == EISDIR ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!win::parseRegistryHive(text, hive, reason)) {
        hive = RegistryHive();
        state = Load::Corrupt;
    }
    return ERROR_SUCCESS;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the hive file whole: a crash leaves either the old file or the new one.
LONG storeHive(const std::string& path, const RegistryHive& hive) {
    const std::string folder = parentFolder(path);
    if (const int error = makeFolders(folder)) {
        return static_cast<LONG>(win::errorFromErrno(error));
    }
    std::string temporary = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return static_cast<LONG>(win::errorFromErrno(errno));
    }
    struct stat old;
    if (::stat(path.c_str(), &old) == 0) {
        ::fchmod(fd, old.st_mode & 07777);  // keep the mode the user gave the hive
    }
    const bool written = writeAll(fd, win::formatRegistryHive(hive)) && ::fsync(fd) == 0;
    const int writeError = errno;
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = written ? errno : writeError;
        ::unlink(temporary.c_str());
        return static_cast<LONG>(win::errorFromErrno(error));
    }
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return ERROR_SUCCESS;
}

// Moves an unreadable hive out of the way under a name that no earlier one has, and says so.
LONG keepAside(const std::string& path, const std::string& reason) {
    const std::string stamp =
        wallclock::utcFileStamp(wallclock::unixSecondsFromNs(wallclock::unixNowNs()));
    std::string aside;
    for (int attempt = 1;; ++attempt) {
        aside = path + ".corrupt-" + stamp + (attempt > 1 ? "-" + std::to_string(attempt) : "");
        struct stat info;
        if (::lstat(aside.c_str(), &info) != 0) {
            break;
        }
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        return ERROR_BADDB;
    }
    tlog::error("Registry: the hive %s cannot be read (%s); it is kept as %s and a new hive begins",
                path.c_str(), reason.c_str(), aside.c_str());
    return ERROR_SUCCESS;
}

// Loads the hive for a change; a corrupt one is set aside first so that the change starts a
// new hive instead of overwriting it.
LONG loadForChange(const std::string& path, RegistryHive& hive) {
    Load state;
    std::string reason;
    const LONG result = loadHive(path, hive, state, reason);
    if (result != ERROR_SUCCESS || state == Load::Ok) {
        return result;
    }
    return keepAside(path, reason);
}

LONG loadForRead(const std::string& path, RegistryHive& hive) {
    Load state;
    std::string reason;
    const LONG result = loadHive(path, hive, state, reason);
    return result == ERROR_SUCCESS && state == Load::Corrupt ? ERROR_BADDB : result;
}

bool isHandle(HKEY key) {
    return key != nullptr;
}

// The full path of lpSubKey below hKey, checked as Windows checks sub-key names.
LONG resolve(HKEY hKey, LPCWSTR lpSubKey, std::u16string& path) {
    if (!isHandle(hKey)) {
        return ERROR_INVALID_HANDLE;
    }
    const std::u16string base = hKey == HKEY_CLASSES_ROOT ? std::u16string() : hKey->path;
    const std::u16string_view sub = lpSubKey != nullptr ? lpSubKey : u"";
    if (sub.empty()) {
        path = base;
        return ERROR_SUCCESS;
    }
    std::size_t start = 0;
    while (start <= sub.size()) {
        const std::size_t end = std::min(sub.find(u'\\', start), sub.size());
        const std::u16string_view component = sub.substr(start, end - start);
        if (component.empty()) {
            return ERROR_BAD_PATHNAME;
        }
        if (component.size() > 255 || !win::isStorableRegistryName(component)) {
            return ERROR_INVALID_PARAMETER;
        }
        start = end + 1;
    }
    path = base.empty() ? std::u16string(sub) : base + u"\\" + std::u16string(sub);
    return ERROR_SUCCESS;
}

HKEY newHandle(std::u16string path, REGSAM access) {
    return new HKEY__{std::move(path), access};
}

}  // namespace

namespace win {

std::string dataHome() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        const struct passwd* user = ::getpwuid(::getuid());
        home = user != nullptr ? user->pw_dir : "/";
    }
    return std::string(home) + "/.local/share";
}

std::string registryHivePath() {
    const char* explicitPath = std::getenv("TELVANE_REGISTRY");
    if (explicitPath != nullptr && explicitPath[0] != '\0') {
        return explicitPath;
    }
    return dataHome() + "/telvane/registry.reg";
}

}  // namespace win

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string path;
    if (const LONG result = resolve(hKey, lpSubKey, path)) {
        return result;
    }
    std::lock_guard<std::mutex> guard(registryLock());
    RegistryHive hive;
    if (const LONG result = loadForRead(win::registryHivePath(), hive)) {
        return result;
    }
    if (hive.keys.find(path) == hive.keys.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    *phkResult = newHandle(path, samDesired);
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                     const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (phkResult == nullptr || lpSubKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string path;
    if (const LONG result = resolve(hKey, lpSubKey, path)) {
        return result;
    }
    if (hKey != HKEY_CLASSES_ROOT && (hKey->access & KEY_CREATE_SUB_KEY) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    std::lock_guard<std::mutex> guard(registryLock());
    const std::string file = win::registryHivePath();
    RegistryHive hive;
    if (const LONG result = loadForChange(file, hive)) {
        return result;
    }
    const bool created = hive.addKey(path);
    if (created) {
        if (const LONG result = storeHive(file, hive)) {
            return result;
        }
    }
    if (lpdwDisposition != nullptr) {
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *phkResult = newHandle(path, samDesired);
    return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
    if (!isHandle(hKey)) {
        return ERROR_INVALID_HANDLE;
    }
    if (lpData == nullptr && cbData != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::u16string name = lpValueName != nullptr ? lpValueName : u"";
    if (!win::isStorableRegistryName(name)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (hKey != HKEY_CLASSES_ROOT && (hKey->access & KEY_SET_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    const std::u16string path = hKey == HKEY_CLASSES_ROOT ? std::u16string() : hKey->path;
    win::RegistryValue value;
    value.type = dwType;
    value.data.assign(lpData, lpData + cbData);

    std::lock_guard<std::mutex> guard(registryLock());
    const std::string file = win::registryHivePath();
    RegistryHive hive;
    if (const LONG result = loadForChange(file, hive)) {
        return result;
    }
    const auto key = hive.keys.find(path);
    if (key == hive.keys.end()) {
        return ERROR_KEY_DELETED;
    }
    const auto old = key->second.find(name);
    if (old != key->second.end() && old->second == value) {
        return ERROR_SUCCESS;
    }
    key->second[name] = std::move(value);
    return storeHive(file, hive);
}

LONG RegCloseKey(HKEY hKey) {
    if (!isHandle(hKey)) {
        return ERROR_INVALID_HANDLE;
    }
    if (hKey != HKEY_CLASSES_ROOT) {
        delete hKey;
    }
    return ERROR_SUCCESS;
}
