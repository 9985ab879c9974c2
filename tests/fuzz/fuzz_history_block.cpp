// Arbitrary bytes as a block read back from the history file: decoding never crashes or reads
// past the bytes, and whatever decodes (of either format), encoded again open or sealed, decodes
// to the same samples.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/variant.h"
#include "serving/history/block_codec.h"

namespace {

using serving::history::Sample;

bool same(const Sample& a, const Sample& b) {
    if (a.time != b.time || a.sequence != b.sequence || a.quality != b.quality ||
        a.value.vt != b.value.vt) {
        return false;
    }
    if (a.value.vt == VT_BSTR) {
        return win::bstrText(a.value.bstrVal) == win::bstrText(b.value.bstrVal);
    }
    if (a.value.vt == VT_R4) {
        return std::memcmp(&a.value.fltVal, &b.value.fltVal, sizeof(float)) == 0;
    }
    return a.value.vt == VT_EMPTY || a.value.ullVal == b.value.ullVal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<Sample> samples;
    std::string error;
    if (!serving::history::decodeBlock(bytes, samples, error, 1u << 16)) {
        if (!samples.empty() || error.empty()) {
            std::abort();
        }
        return 0;
    }
    serving::history::BlockEncoder encoder;
    for (const Sample& s : samples) {
        encoder.add(serving::history::rawOf(s));
    }
    // Both forms: the open one, and the sealed one (whose predictors and codes are chosen from
    // the samples, so odd samples try its every path).
    for (const std::string& block : {encoder.bytes(), serving::history::sealBlock(samples)}) {
        std::vector<Sample> again;
        if (!serving::history::decodeBlock(block, again, error, 1u << 16) ||
            again.size() != samples.size()) {
            std::abort();
        }
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (!same(samples[i], again[i])) {
                std::abort();
            }
        }
    }
    return 0;
}
