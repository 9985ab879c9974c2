// The tag tree facade: the only way device code publishes into the process-wide address space.
// Called from the scanner, every device worker and every node worker at once; each call is one
// acquisition of the address space's lock, never waits for a device lock and never calls back
// into device code. Inert (no effect, false results) until the server start sets serverStarted.
#pragma once

#include <string>
#include <vector>

#include "platform/win/variant.h"

namespace opckit {
class Tag;
}

// The "server object exists" state: set by the entry point once the server start has run (and
// by tests directly).
void setServerStarted(bool started);
bool serverStarted();

// True if the branch exists now (found or added); false before the server start or when the
// kit refuses the path as not usable yet, invalid or taken by a leaf. A missing parent branch
// comes out as opckit::NotExistTag.
bool addBranchIfAbsent(std::u16string path);

// True if the leaf exists now (found or added); false before the server start or on any refusal.
bool addLeafIfAbsent(std::u16string path);

// Writes the leaf (adding it if absent) with a deep copy of the value, good quality and the
// current time. The caller keeps its VARIANT and clears it. A leaf that cannot be added comes
// out as opckit::NotExistTag (opckit::InvalidLeafName for the empty path); a value that cannot
// be copied as std::bad_alloc (std::invalid_argument for a type the system does not store),
// with the leaf left as it was.
void setLeafValue(std::u16string path, VARIANT value);

// Sets the quality of every leaf below the branch, to any depth. Values and time stamps stay.
void setBranchQuality(WORD quality, std::u16string path);

// The branch of one published object (a USB device object, a remote device node, a channel).
// While any handle holds a path, that branch is live; when the last live handle of a path goes,
// every leaf below the branch is marked not connected (quality 8).
class BranchHandle {
  public:
    BranchHandle() = default;
    // The moved-from handle holds the empty path and marks nothing.
    BranchHandle(BranchHandle&& other) noexcept;
    BranchHandle(const BranchHandle&) = delete;
    BranchHandle& operator=(const BranchHandle&) = delete;
    BranchHandle& operator=(BranchHandle&&) = delete;
    ~BranchHandle();

    // Assigned once by the owner, before it adds the branch.
    void setPath(std::u16string path);
    // Writes the leaf "<path>.<leafName>" as the free setLeafValue does.
    void setLeafValue(std::u16string leafName, VARIANT value);
    std::u16string getPath() const { return path; }

  private:
    // The leaves this handle has written, so that a rewrite finds its leaf without looking the
    // item path up (leaves are never removed, so the pointers stay good). Guarded by the
    // address space's lock; forgotten when the path changes.
    struct WrittenLeaf {
        std::u16string name;
        opckit::Tag* tag;
    };

    std::u16string path;
    std::vector<WrittenLeaf> written;
};
