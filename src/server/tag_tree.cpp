#include "src/server/tag_tree.h"

#include <atomic>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "platform/opckit/address_space.h"

namespace {

using opckit::AddressSpace;

std::atomic<bool> started{false};

// Live handles per branch path, so that only the last handle of a path marks its branch (two
// owners of one path arise when a replugged device publishes before its old object has gone).
// Guarded by the address space's lock, so that counting and marking are one step.
std::unordered_map<std::u16string, unsigned>& liveHandles() {
    // Never destroyed, like the address space: a handle may go after static destruction began.
    static auto* const counts = new std::unordered_map<std::u16string, unsigned>;
    return *counts;
}

AddressSpace::Access lockSpace() {
    return opckit::getAddressSpace().access();
}

bool addLeafLocked(AddressSpace::Access& space, std::u16string_view path) {
    try {
        if (!space.isExistLeaf(path)) {
            space.addLeaf(path);
        }
        return true;
    } catch (const opckit::NotFinalConstruct&) {
    } catch (const opckit::InvalidLeafName&) {
    } catch (const opckit::IsExistTag&) {
    } catch (const opckit::NotExistTag&) {
    }
    return false;
}

// Owns the facade's copy of a caller's value; clears whatever it holds when it goes, which after
// the exchange is the leaf's old value, so no BSTR is freed under the lock.
class ValueCopy {
  public:
    explicit ValueCopy(const VARIANT& value) {
        VariantInit(&copy);
        const HRESULT hr = VariantCopy(&copy, &value);
        if (hr == E_OUTOFMEMORY) {
            throw std::bad_alloc();
        }
        if (FAILED(hr)) {
            throw std::invalid_argument("VARIANT type not stored in the address space");
        }
    }
    ValueCopy(const ValueCopy&) = delete;
    ValueCopy& operator=(const ValueCopy&) = delete;
    ~ValueCopy() { VariantClear(&copy); }
    VARIANT copy;
};

opckit::Tag& leafToWrite(AddressSpace::Access& space, std::u16string_view path) {
    opckit::Tag* tag = space.findLeaf(path);
    if (tag == nullptr) {
        addLeafLocked(space, path);
        tag = &space.getLeaf(path);
    }
    return *tag;
}

void writeNow(AddressSpace::Access& space, opckit::Tag& tag, VARIANT& value) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    space.exchangeValue(tag, value, opckit::kQualityGood, now);
}

void writeLeaf(std::u16string_view path, const VARIANT& value) {
    if (!serverStarted()) {
        return;
    }
    // Copied before the lock: a copy that fails changes nothing.
    ValueCopy fresh(value);
    AddressSpace::Access space = lockSpace();
    writeNow(space, leafToWrite(space, path), fresh.copy);
}

// A handle remembers at most this many leaves; the system's objects write two to nine.
constexpr std::size_t kWrittenLeavesKept = 16;

void markBranch(AddressSpace::Access& space, WORD quality, std::u16string_view path) {
    if (const opckit::Branch* branch = space.findBranch(path)) {
        space.setBranchQuality(*branch, quality);
    }
}

// Drops one live handle of the path; the last one marks the branch not connected.
void releaseHandle(const std::u16string& path) {
    AddressSpace::Access space = lockSpace();
    auto& counts = liveHandles();
    const auto found = counts.find(path);
    if (found == counts.end() || --found->second > 0) {
        return;
    }
    counts.erase(found);
    if (serverStarted()) {
        markBranch(space, opckit::kQualityNotConnected, path);
    }
}

}  // namespace

void setServerStarted(bool value) {
    started.store(value, std::memory_order_release);
}

bool serverStarted() {
    return started.load(std::memory_order_acquire);
}

bool addBranchIfAbsent(std::u16string path) {
    if (!serverStarted()) {
        return false;
    }
    AddressSpace::Access space = lockSpace();
    try {
        if (!space.isExistBranch(path)) {
            space.addBranch(path);
        }
        return true;
    } catch (const opckit::NotFinalConstruct&) {
    } catch (const opckit::InvalidBranchName&) {
    } catch (const opckit::IsExistTag&) {
    }
    return false;
}

bool addLeafIfAbsent(std::u16string path) {
    if (!serverStarted()) {
        return false;
    }
    AddressSpace::Access space = lockSpace();
    return addLeafLocked(space, path);
}

void setLeafValue(std::u16string path, VARIANT value) {
    writeLeaf(path, value);
}

void setBranchQuality(WORD quality, std::u16string path) {
    if (!serverStarted()) {
        return;
    }
    AddressSpace::Access space = lockSpace();
    markBranch(space, quality, path);
}

BranchHandle::BranchHandle(BranchHandle&& other) noexcept
    : path(std::move(other.path)), written(std::move(other.written)) {
    other.path.clear();
    other.written.clear();
}

BranchHandle::~BranchHandle() {
    if (path.empty()) {
        return;
    }
    try {
        releaseHandle(path);
    } catch (...) {
        // A destructor cannot report; the only failure is the lock itself, left unmarked.
    }
}

void BranchHandle::setPath(std::u16string newPath) {
    if (newPath == path) {
        return;
    }
    {
        AddressSpace::Access space = lockSpace();
        if (!newPath.empty()) {
            ++liveHandles()[newPath];
        }
        written.clear();
    }
    std::u16string old = std::move(path);
    path = std::move(newPath);
    if (!old.empty()) {
        releaseHandle(old);
    }
}

void BranchHandle::setLeafValue(std::u16string leafName, VARIANT value) {
    if (!serverStarted()) {
        return;
    }
    ValueCopy fresh(value);
    AddressSpace::Access space = lockSpace();
    for (const WrittenLeaf& leaf : written) {
        if (leaf.name == leafName) {
            writeNow(space, *leaf.tag, fresh.copy);
            return;
        }
    }
    // Reused per thread: the item path would otherwise cost an allocation per first write.
    thread_local std::u16string itemPath;
    itemPath.assign(path);
    itemPath += u'.';
    itemPath += leafName;
    opckit::Tag& tag = leafToWrite(space, itemPath);
    writeNow(space, tag, fresh.copy);
    if (written.size() < kWrittenLeavesKept) {
        try {
            written.push_back(WrittenLeaf{std::move(leafName), &tag});
        } catch (const std::bad_alloc&) {
            // Not remembered: the next write looks the leaf up again.
        }
    }
}
