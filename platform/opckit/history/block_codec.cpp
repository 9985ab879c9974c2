#include "platform/opckit/history/block_codec.h"

#include <algorithm>
#include <cstring>

#include "platform/win/variant.h"

namespace opckit::history {
namespace {

constexpr unsigned char kFormat = 1;
// Zigzag widths by bucket, each bucket's prefix one more "1" than the one before: 0 costs one
// bit, a small change of step 2 + 7, a jitter of a tenth of a millisecond in ticks 3 + 12, ...
constexpr unsigned kBucketWidths[] = {0, 7, 12, 16, 20, 32, 64};
constexpr unsigned kBuckets = sizeof(kBucketWidths) / sizeof(kBucketWidths[0]);

std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

unsigned leadingZeros(std::uint64_t x, unsigned width) {
    unsigned n = 0;
    for (int bit = static_cast<int>(width) - 1; bit >= 0 && !((x >> bit) & 1); --bit) {
        ++n;
    }
    return n;
}
unsigned trailingZeros(std::uint64_t x) {
    unsigned n = 0;
    while (n < 64 && !((x >> n) & 1)) {
        ++n;
    }
    return n;
}

bool knownType(unsigned vt) {
    return vt == VT_EMPTY || vt == VT_R4 || vt == VT_R8 || vt == VT_DATE || vt == VT_UI8 ||
           vt == VT_BSTR;
}
unsigned widthOf(unsigned vt) {
    return vt == VT_R4 ? 32 : 64;
}

// Reads the bit stream of a block; every read past the end sets `failed` and yields 0.
class BitReader {
  public:
    explicit BitReader(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t get(unsigned width) {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            if (position_ >= bytes_.size() * 8) {
                failed = true;
                return 0;
            }
            const unsigned char byte = static_cast<unsigned char>(bytes_[position_ / 8]);
            value = (value << 1) | ((byte >> (7 - position_ % 8)) & 1);
            ++position_;
        }
        return value;
    }
    std::uint64_t bucketed() {
        unsigned bucket = 0;
        while (bucket + 1 < kBuckets && get(1) == 1) {
            ++bucket;
        }
        return get(kBucketWidths[bucket]);
    }
    bool failed = false;

  private:
    std::string_view bytes_;
    std::size_t position_ = 0;
};

}  // namespace

void BlockEncoder::put(std::uint64_t value, unsigned width) {
    for (int bit = static_cast<int>(width) - 1; bit >= 0; --bit) {
        if (used_ == 0) {
            bits_.push_back('\0');
        }
        if ((value >> bit) & 1) {
            bits_.back() = static_cast<char>(bits_.back() | (0x80 >> used_));
        }
        used_ = (used_ + 1) % 8;
    }
}

void BlockEncoder::putBucketed(std::uint64_t v) {
    unsigned bucket = 0;
    while (bucket + 1 < kBuckets && kBucketWidths[bucket] < 64 &&
           (v >> kBucketWidths[bucket]) != 0) {
        ++bucket;
    }
    for (unsigned i = 0; i < bucket; ++i) {
        put(1, 1);
    }
    if (bucket + 1 < kBuckets) {
        put(0, 1);
    }
    put(v, kBucketWidths[bucket]);
}

// Gorilla's float coding: 0 for the same bits; 10 and the meaningful bits when they fit in the
// last window; 11, the window (leading zeros, length) and the meaningful bits otherwise.
void BlockEncoder::putXor(std::uint64_t x, unsigned width) {
    if (x == 0) {
        put(0, 1);
        return;
    }
    put(1, 1);
    const unsigned lead = std::min(leadingZeros(x, width), width == 32 ? 31u : 63u);
    const unsigned trail = trailingZeros(x);
    if (leading_ != 0xFF && lead >= leading_ && trail >= trailing_) {
        put(0, 1);
        put(x >> trailing_, width - leading_ - trailing_);
        return;
    }
    put(1, 1);
    const unsigned length = width - lead - trail;  // 1..width
    put(lead, 6);
    put(length - 1, 6);
    put(x >> trail, length);
    leading_ = lead;
    trailing_ = trail;
}

void BlockEncoder::add(const RawSample& s) {
    if (count_ == 0) {
        firstTime_ = minTime_ = maxTime_ = s.time;
        firstSequence_ = s.sequence;
    }
    const std::int64_t timeStep = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.time) -
                                                            static_cast<std::uint64_t>(lastTime_));
    putBucketed(zigzag(static_cast<std::int64_t>(static_cast<std::uint64_t>(timeStep) -
                                                 static_cast<std::uint64_t>(timeStep_))));
    const std::int64_t sequenceStep = static_cast<std::int64_t>(s.sequence - lastSequence_);
    putBucketed(zigzag(static_cast<std::int64_t>(static_cast<std::uint64_t>(sequenceStep) -
                                                 static_cast<std::uint64_t>(sequenceStep_))));
    if (s.quality == quality_) {
        put(0, 1);
    } else {
        put(1, 1);
        put(s.quality, 16);
    }
    const unsigned vt = knownType(s.vt) ? s.vt : unsigned(VT_EMPTY);
    if (vt == vt_) {
        put(0, 1);
    } else {
        put(1, 1);
        put(vt, 8);
        lastBits_ = 0;
        leading_ = 0xFF;
        lastText_.clear();
    }
    if (vt == VT_BSTR) {
        if (s.text == lastText_) {
            put(0, 1);
        } else {
            put(1, 1);
            putBucketed(s.text.size());
            for (char16_t unit : s.text) {
                put(unit, 16);
            }
            lastText_.assign(s.text);
        }
    } else if (vt != VT_EMPTY) {
        const std::uint64_t bits = vt == VT_R4 ? (s.bits & 0xFFFFFFFFu) : s.bits;
        putXor(bits ^ lastBits_, widthOf(vt));
        lastBits_ = bits;
    }
    vt_ = static_cast<std::uint16_t>(vt);
    quality_ = s.quality;
    timeStep_ = timeStep;
    lastTime_ = s.time;
    sequenceStep_ = sequenceStep;
    lastSequence_ = s.sequence;
    minTime_ = std::min(minTime_, s.time);
    maxTime_ = std::max(maxTime_, s.time);
    ++count_;
}

std::string BlockEncoder::blockBytes(std::size_t count, std::string_view stream) {
    std::string out(1, static_cast<char>(kFormat));
    std::uint64_t n = count;
    do {  // the count as a little-endian base-128 number
        out.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
        n >>= 7;
    } while (n != 0);
    out += stream;
    return out;
}

bool decodeBlock(std::string_view bytes, std::vector<Sample>& out, std::string& error,
                 std::size_t maxSamples) {
    if (bytes.empty() || static_cast<unsigned char>(bytes[0]) != kFormat) {
        error = "not a block of a known format";
        return false;
    }
    std::size_t at = 1;
    std::uint64_t count = 0;
    for (unsigned shift = 0;; shift += 7) {
        if (at >= bytes.size() || shift > 56) {
            error = "a block whose sample count is cut off";
            return false;
        }
        const unsigned char byte = static_cast<unsigned char>(bytes[at++]);
        count |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            break;
        }
    }
    // Each sample takes at least four bits, so a count the bytes cannot hold is refused before
    // anything is allocated for it.
    if (count > maxSamples || count > (bytes.size() - at) * 2) {
        error = "a block that claims more samples than it holds";
        return false;
    }
    BitReader in(bytes.substr(at));
    const std::size_t before = out.size();
    Ticks time = 0;
    std::int64_t timeStep = 0;
    std::uint64_t sequence = 0;
    std::int64_t sequenceStep = 0;
    std::uint16_t quality = 0xC0;
    unsigned vt = VT_EMPTY;
    std::uint64_t bits = 0;
    unsigned leading = 0xFF, trailing = 0;
    std::u16string text;
    for (std::uint64_t i = 0; i < count && !in.failed; ++i) {
        timeStep = static_cast<std::int64_t>(static_cast<std::uint64_t>(timeStep) +
                                             static_cast<std::uint64_t>(unzigzag(in.bucketed())));
        time = static_cast<Ticks>(static_cast<std::uint64_t>(time) +
                                  static_cast<std::uint64_t>(timeStep));
        sequenceStep =
            static_cast<std::int64_t>(static_cast<std::uint64_t>(sequenceStep) +
                                      static_cast<std::uint64_t>(unzigzag(in.bucketed())));
        sequence += static_cast<std::uint64_t>(sequenceStep);
        if (in.get(1)) {
            quality = static_cast<std::uint16_t>(in.get(16));
        }
        if (in.get(1)) {
            const unsigned next = static_cast<unsigned>(in.get(8));
            if (!knownType(next)) {
                error = "a block with a value of an unknown type";
                out.resize(before);
                return false;
            }
            vt = next;
            bits = 0;
            leading = 0xFF;
            text.clear();
        }
        Sample sample;
        sample.time = time;
        sample.sequence = sequence;
        sample.quality = quality;
        if (vt == VT_BSTR) {
            if (in.get(1)) {
                const std::uint64_t length = in.bucketed();
                if (length > 0xFFFF || length * 16 > bytes.size() * 8) {
                    error = "a block with a text longer than it holds";
                    out.resize(before);
                    return false;
                }
                text.resize(length);
                for (char16_t& unit : text) {
                    unit = static_cast<char16_t>(in.get(16));
                }
            }
            if (in.failed) {
                break;
            }
            sample.value = win::OwnedVariant(text);
        } else if (vt != VT_EMPTY) {
            const unsigned width = widthOf(vt);
            if (in.get(1)) {
                if (in.get(1)) {
                    const unsigned lead = static_cast<unsigned>(in.get(6));
                    const unsigned length = static_cast<unsigned>(in.get(6)) + 1;
                    if (lead + length > width) {
                        error = "a block with a value window wider than its type";
                        out.resize(before);
                        return false;
                    }
                    leading = lead;
                    trailing = width - lead - length;
                } else if (leading == 0xFF) {
                    error = "a block that reuses a value window it never set";
                    out.resize(before);
                    return false;
                }
                bits ^= in.get(width - leading - trailing) << trailing;
            }
            sample.value.vt = static_cast<VARTYPE>(vt);
            switch (vt) {
                case VT_R4: {
                    const std::uint32_t b = static_cast<std::uint32_t>(bits);
                    std::memcpy(&sample.value.fltVal, &b, sizeof b);
                    break;
                }
                case VT_UI8:
                    sample.value.ullVal = bits;
                    break;
                default:  // VT_R8, VT_DATE
                    std::memcpy(&sample.value.dblVal, &bits, sizeof bits);
                    break;
            }
        }
        out.push_back(std::move(sample));
    }
    if (in.failed) {
        error = "a block cut off before its last sample";
        out.resize(before);
        return false;
    }
    return true;
}

}  // namespace opckit::history
