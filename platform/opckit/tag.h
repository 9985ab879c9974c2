// The nodes of the address space: a Tag is a leaf (value, quality, time stamp), a Branch holds
// branches and leaves. Both are owned by their AddressSpace, never move and are never removed,
// so a pointer to one stays valid for the address space's life. Their path, name and parent
// never change and may be read by any thread without the lock; everything else is read and
// written only through an AddressSpace::Access (which holds the address space's lock), except
// Tag::version(), which any thread may read at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/owned_variant.h"

namespace opckit {

class AddressSpace;
class Branch;

// OPC quality codes the system publishes.
constexpr WORD kQualityGood = 0xC0;
constexpr WORD kQualityNotConnected = 0x08;

// Only the address space can make one (the key), but std containers may construct it in place.
class NodeKey {
    friend class AddressSpace;
    NodeKey() = default;
};

class Tag {
  public:
    Tag(NodeKey, std::u16string_view path, std::size_t nameOffset, Branch* parent);
    Tag(const Tag&) = delete;
    Tag& operator=(const Tag&) = delete;

    // The full item path ("A.B.value") and the leaf's own name ("value").
    const std::u16string& getID() const { return path_; }
    std::u16string_view getName() const { return std::u16string_view(path_).substr(nameOffset_); }
    const Branch& parent() const { return *parent_; }

    // Clients may read a leaf but never write it.
    bool isReadable() const { return true; }
    bool isWritable() const { return false; }

    // Bumped on every write of value or quality; starts at 0 when the leaf is created. A reader
    // that remembers the number it last saw can tell cheaply, without the lock, that the leaf
    // changed since.
    std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  private:
    friend class AddressSpace;

    const std::u16string path_;
    const std::size_t nameOffset_;
    Branch* const parent_;
    win::OwnedVariant value_;
    FILETIME timeStamp_;
    WORD quality_ = kQualityGood;
    std::atomic<std::uint64_t> version_{0};
};

class Branch {
  public:
    Branch(NodeKey, std::u16string_view path, std::size_t nameOffset, Branch* parent)
        : path_(path), nameOffset_(nameOffset), parent_(parent) {}
    Branch(const Branch&) = delete;
    Branch& operator=(const Branch&) = delete;

    // The full path ("" for the root) and the branch's own name ("" for the root).
    const std::u16string& getID() const { return path_; }
    std::u16string_view getName() const { return std::u16string_view(path_).substr(nameOffset_); }
    // Null for the root.
    const Branch* parent() const { return parent_; }
    bool isRoot() const { return parent_ == nullptr; }

  private:
    friend class AddressSpace;

    const std::u16string path_;
    const std::size_t nameOffset_;
    Branch* const parent_;
    // In order of creation; guarded by the address space's lock.
    std::vector<Branch*> branches_;
    std::vector<Tag*> leaves_;
};

}  // namespace opckit
