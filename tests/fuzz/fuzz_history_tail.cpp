// Arbitrary bytes as a segment of the history's tail log, as a crash or a damaged disk may leave
// it: reading never crashes or reads past the bytes, the good part is a prefix that reads back to
// the same records, and every record that reads as parts, written again, reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "serving/history/tail_log.h"

namespace {

using namespace serving::history;

constexpr std::int64_t kLeaves = 4096;

bool sameParts(const std::vector<TailPart>& a, const std::vector<TailPart>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].leaf != b[i].leaf || a[i].startsBlock != b[i].startsBlock ||
            a[i].samples != b[i].samples || a[i].bits != b[i].bits || a[i].stream != b[i].stream) {
            return false;
        }
    }
    return true;
}

void checkRecord(std::string_view record) {
    std::vector<TailPart> parts;
    std::string error;
    if (!readTailRecord(record, kLeaves, parts, error)) {
        if (!parts.empty() || error.empty()) {
            std::abort();
        }
        return;
    }
    TailRecordWriter writer;
    for (const TailPart& part : parts) {
        writer.add(part.leaf, part.startsBlock, part.samples, part.stream, 0, part.bits);
    }
    std::vector<TailPart> again;
    if (!readTailRecord(writer.finish(), kLeaves, again, error) || !sameParts(parts, again)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const TailSegment segment = readTailSegment(bytes);
    if (segment.goodBytes > bytes.size() ||
        (segment.goodBytes < bytes.size() && !bytes.empty() && segment.damage.empty())) {
        std::abort();
    }
    if (segment.goodBytes > 0 &&
        readTailSegment(bytes.substr(0, segment.goodBytes)).records != segment.records) {
        std::abort();
    }
    for (const std::string& record : segment.records) {
        checkRecord(record);
    }
    // The bytes themselves as one record, past the framing.
    checkRecord(bytes);
    return 0;
}
