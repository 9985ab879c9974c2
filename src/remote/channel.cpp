#include "src/remote/channel.h"

#include "src/link/exception_texts.h"
#include "src/remote/leaf_value.h"
#include "src/remote/record_fields.h"

namespace ftdi {

namespace {

using Record = std::uint16_t[Channel::kRecordBytes / 2];

// The float leaves in the order an update writes them, after "name" and "measure".
struct FloatLeaf {
    const char16_t* name;
    std::size_t byteOffset;
};
constexpr FloatLeaf kFloatLeaves[] = {
    {u"freq", Channel::kFreqAt},
    {u"reference", Channel::kReferenceAt},
    {u"resolution", Channel::kResolutionAt},
    {u"sense", Channel::kSenseAt},
    {u"min_level", Channel::kMinLevelAt},
    {u"max_level", Channel::kMaxLevelAt},
    {u"value", Channel::kValueAt},
};

}  // namespace

Channel::Channel(const std::u16string& nodePath, boost::mutex* linkMutex, ZRemoteDev* device,
                 std::uint16_t recordAddress)
    : linkMutex(linkMutex), device(device), recordAddress(recordAddress) {
    readName(nodePath);
}

void Channel::readName(const std::u16string& nodePath) {
    {
        Record record = {};
        boost::mutex::scoped_lock lock(*linkMutex);
        device->readRecord(recordAddress, record, kRecordBytes);
        name = ansiTextAt(record, kNameAt, kNameBytes);
    }
    path.setPath(nodePath + u'.' + name);
    addBranchIfAbsent(path.getPath());
    path.setLeafValue(u"name", LeafValue(name).value);
}

void Channel::publish(const Record& record) {
    path.setLeafValue(u"name", LeafValue(ansiTextAt(record, kNameAt, kNameBytes)).value);
    path.setLeafValue(u"measure", LeafValue(ansiTextAt(record, kMeasureAt, kMeasureBytes)).value);
    for (const FloatLeaf& leaf : kFloatLeaves) {
        path.setLeafValue(leaf.name, LeafValue(floatAt(record, leaf.byteOffset)).value);
    }
}

void Channel::update() {
    try {
        Record record = {};
        boost::mutex::scoped_lock lock(*linkMutex);
        device->readRecord(recordAddress, record, kRecordBytes);
        publish(record);
        failures = 0;
        return;
    } catch (...) {
        // Every failure of an update is absorbed here; the next pass tries again.
        if (failures++ == 0) {
            cause = describeCaught();
        }
    }
    try {
        // Until then the leaves say that their values are stale.
        setBranchQuality(kQualityCommFailure, path.getPath());
    } catch (...) {
        // Only copying the path can fail here; the leaves then keep their quality.
    }
}

}  // namespace ftdi
