#include "serving/history/block_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/win/variant.h"

namespace serving::history {
namespace {

// The formats of a block's bit stream: an open block (and one sealed by an earlier server) is of
// the first, which only ever grows at its end; a block is sealed into the second, coded once
// with what the whole block shows (how its numbers are best predicted, whether its quality and
// type stay).
constexpr unsigned char kFormat = 2;
constexpr unsigned char kSealedFormat = 3;
// The sealed format's mode byte: the value predictor in the low two bits, then whether the
// quality and type of the first sample hold for the whole block.
enum Predictor : unsigned { kPrevious = 0, kLinear = 1, kFitted = 2, kFittedValue = 3 };
constexpr unsigned kSteadyFlag = 4;
constexpr unsigned kQuantumFlag = 8;  // the time quantum and origin follow the predictor
// A fitted predictor's coefficients are fixed point with this many fraction bits, bounded so that
// its sums stay within 64 bits for 32-bit numbers.
constexpr unsigned kFitShift = 14;
constexpr std::int64_t kMaxFactor = std::int64_t{1} << 20;
constexpr std::int64_t kMaxOffset = std::int64_t{1} << 50;
// The line fitted to the floats' values themselves (not their order: a signal through zero
// spans many exponents), in double arithmetic with fused steps, which every IEEE machine
// rounds alike; its coefficients have this many fraction bits.
constexpr int kValueShift = 30;
constexpr std::int64_t kMaxValueFactor = std::int64_t{1} << 34;
// An adaptive difference wider than its width by this many bits or more has its length written
// out (6 bits) instead of counted in ones.
constexpr unsigned kEscapeAt = 8;
// A step within this of the expected one becomes the expected one; a farther one moves it a
// quarter of the way, so a steady step is learnt exactly and jitter is averaged, unless it is the
// second in a row well outside the jitter on the same side: the step itself changed (a bus that
// got busier), and it is taken at once.
constexpr std::int64_t kSnap = 8;
constexpr unsigned kOutside = 2;  // bits beyond the adaptive width that are well outside
// A Rice code's quotient from which the value is written out whole (its length in 6 bits, then
// its bits below the top one); the recent differences it follows are this many at most.
constexpr unsigned kRiceEscape = 20;
constexpr unsigned kRiceWindow = 16;
// Trailing zero bits that a number's differences must keep having to be left out: fewer are not
// worth the bit that says whether the next difference has them too.
constexpr unsigned kShiftFrom = 4;

std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

unsigned bitLength(std::uint64_t x) {
    return x == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(x));
}
unsigned trailingZeros(std::uint64_t x) {
    return x == 0 ? 64 : static_cast<unsigned>(__builtin_ctzll(x));
}

// The adaptive width follows the bit lengths of the last few differences.
void learnWidth(unsigned length, unsigned& width, std::int32_t& average) {
    average += (static_cast<std::int32_t>(length) * 16 - average) >> 2;
    width = std::min<unsigned>(64, static_cast<unsigned>(average + 8) >> 4);
}

}  // namespace

unsigned BlockEncoder::Rice::parameter() const {
    unsigned k = 0;
    while (k < 63 && (static_cast<std::uint64_t>(n) << k) < sum) {
        ++k;
    }
    return k;
}

// A difference far above the recent ones (a jump) moves the mean only so far, so that the
// differences after it are not coded as if they were all as large.
void BlockEncoder::Rice::learn(std::uint64_t value) {
    sum += std::min<std::uint64_t>(value, std::uint64_t{1} << std::min(parameter() + 6, 56u));
    if (++n >= kRiceWindow) {
        sum >>= 1;
        n >>= 1;
    }
}

namespace {

// The step a field is expected to take next, after `count` values, the last `step` away;
// `width` is the adaptive width the step was written in.
void learnStep(BlockEncoder::Step& field, std::size_t count, std::int64_t step, unsigned width) {
    if (count == 1) {
        field.predicted = step;
        return;
    }
    const std::int64_t off = wrapSub(step, field.predicted);
    const bool outside = bitLength(zigzag(off)) > width + kOutside;
    const std::int8_t side = off < 0 ? -1 : 1;
    if ((off > -kSnap && off < kSnap) || (outside && field.outside == side)) {
        field.predicted = step;
        field.outside = 0;
    } else {
        field.predicted = wrapAdd(field.predicted, off / 4);
        field.outside = outside ? side : 0;
    }
}

bool knownType(unsigned vt) {
    return vt == VT_EMPTY || vt == VT_R4 || vt == VT_R8 || vt == VT_DATE || vt == VT_UI8 ||
           vt == VT_BSTR;
}
unsigned widthOf(unsigned vt) {
    return vt == VT_R4 ? 32 : 64;
}
std::uint64_t maskOf(unsigned width) {
    return width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}
// Float bits in the order of the numbers (negative ones flipped, positive ones above them), so
// that close values have a small difference; counters as they are.
std::uint64_t numberOrder(std::uint64_t bits, unsigned vt) {
    if (vt == VT_UI8) {
        return bits;
    }
    const unsigned width = widthOf(vt);
    const std::uint64_t sign = std::uint64_t{1} << (width - 1);
    return (bits & sign) ? ~bits & maskOf(width) : bits | sign;
}
std::uint64_t fromNumberOrder(std::uint64_t ordered, unsigned vt) {
    if (vt == VT_UI8) {
        return ordered;
    }
    const unsigned width = widthOf(vt);
    const std::uint64_t sign = std::uint64_t{1} << (width - 1);
    return (ordered & sign) ? ordered & ~sign : ~ordered & maskOf(width);
}

std::int64_t floorShift(std::int64_t value, unsigned shift) {
    return value >= 0 ? value >> shift
                      : -static_cast<std::int64_t>((static_cast<std::uint64_t>(-value) +
                                                    (std::uint64_t{1} << shift) - 1) >>
                                                   shift);
}

float floatOf(std::uint64_t bits) {
    const std::uint32_t b = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// mean + a (x1 - mean) + b (x2 - mean) + c over the last two floats; the last one where that is
// not a finite float (whose bits no two machines need agree on).
std::uint64_t predictValue(const BlockEncoder::Prediction& p, const BlockEncoder::Number& n) {
    const double x1 = floatOf(fromNumberOrder(n.last, VT_R4));
    const double x2 = floatOf(fromNumberOrder(n.before, VT_R4));
    const double mean = floatOf(static_cast<std::uint64_t>(p.mean));
    const double scale = std::ldexp(1.0, -kValueShift);
    const double a = static_cast<double>(p.a) * scale, b = static_cast<double>(p.b) * scale;
    const double sum =
        std::fma(a, x1 - mean, std::fma(b, x2 - mean, floatOf(static_cast<std::uint64_t>(p.c))));
    const double value = mean + sum;
    if (!std::isfinite(x1) || !std::isfinite(x2) || !std::isfinite(value) ||
        std::fabs(value) > std::numeric_limits<float>::max()) {
        return n.last;
    }
    const float predicted = static_cast<float>(value);
    std::uint32_t bits;
    std::memcpy(&bits, &predicted, sizeof bits);
    return numberOrder(bits, VT_R4);
}

// The number expected next, in number order: the encoder codes its difference from this.
std::uint64_t predict(const BlockEncoder::Prediction& p, const BlockEncoder::Number& n,
                      std::uint64_t mask) {
    if (n.seen < 2 || p.mode == kPrevious) {
        return n.last;
    }
    if (p.mode == kLinear) {
        return (2 * n.last - n.before) & mask;
    }
    if (p.mode == kFittedValue) {
        return predictValue(p, n);
    }
    // Fitted (32-bit numbers only, coefficients bounded: no sum leaves 64 bits).
    const std::int64_t x1 = static_cast<std::int64_t>(n.last) - p.mean;
    const std::int64_t x2 = static_cast<std::int64_t>(n.before) - p.mean;
    const std::int64_t sum = p.a * x1 + p.b * x2 + p.c + (std::int64_t{1} << (kFitShift - 1));
    const std::int64_t value = p.mean + floorShift(sum, kFitShift);
    return static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(value, 0, static_cast<std::int64_t>(mask)));
}

void remember(BlockEncoder::Number& n, std::uint64_t ordered) {
    n.before = n.last;
    n.last = ordered;
    n.seen = std::min(n.seen + 1, 2u);
}

// Reads the bit stream of a block; every read past the end sets `failed` and yields 0.
class BitReader {
  public:
    explicit BitReader(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t get(unsigned width) {
        if (width > bytes_.size() * 8 - position_) {
            failed = true;
            position_ = bytes_.size() * 8;
            return 0;
        }
        std::uint64_t value = 0;
        while (width > 0) {
            const unsigned byte = static_cast<unsigned char>(bytes_[position_ / 8]);
            const unsigned room = 8 - position_ % 8;
            const unsigned take = std::min(room, width);
            value = (value << take) | ((byte >> (room - take)) & ((1u << take) - 1));
            position_ += take;
            width -= take;
        }
        return value;
    }
    // A difference in the adaptive width (BlockEncoder::putAdaptive); false when the bits claim
    // more than 64 bits.
    bool adaptive(std::uint64_t& value, unsigned& width, std::int32_t& average) {
        unsigned length;
        if (get(1) == 0) {
            value = get(width);
            length = bitLength(value);
        } else {
            unsigned over = 1;
            while (over < kEscapeAt && get(1) == 1) {
                ++over;
            }
            length = over == kEscapeAt ? static_cast<unsigned>(get(6)) + 1 : width + over;
            if (length > 64) {
                return false;
            }
            value = (std::uint64_t{1} << (length - 1)) | get(length - 1);
        }
        learnWidth(length, width, average);
        return true;
    }
    // A difference in a sealed block's Rice code (BlockEncoder::putRice).
    bool rice(std::uint64_t& value, BlockEncoder::Rice& state) {
        const unsigned k = state.parameter();
        unsigned quotient = 0;
        while (quotient < kRiceEscape && get(1) == 1) {
            ++quotient;
        }
        if (quotient == kRiceEscape) {
            const unsigned length = static_cast<unsigned>(get(6)) + 1;
            value = (std::uint64_t{1} << (length - 1)) | get(length - 1);
        } else {
            value = (static_cast<std::uint64_t>(quotient) << k) | get(k);
        }
        state.learn(value);
        return true;
    }
    // A difference of a field whose sizes are learnt: adaptive in an open block, Rice in a
    // sealed one.
    bool learnt(std::uint64_t& value, unsigned& width, std::int32_t& average,
                BlockEncoder::Rice& state) {
        return sealed ? rice(value, state) : adaptive(value, width, average);
    }
    bool step(BlockEncoder::Step& field, std::size_t count, std::int64_t& value) {
        const unsigned width = sealed ? field.rice.parameter() + 1 : field.width;
        unsigned scratchWidth = 0;
        std::int32_t scratchAverage = 0;
        std::uint64_t coded;
        if (!(count >= 2 ? learnt(coded, field.width, field.average, field.rice)
                         : adaptive(coded, scratchWidth, scratchAverage))) {
            return false;
        }
        const std::int64_t step = wrapAdd(field.predicted, unzigzag(coded));
        value = wrapAdd(field.last, step);
        if (count > 0) {
            learnStep(field, count, step, width);
        }
        field.last = value;
        return true;
    }
    bool failed = false;
    bool sealed = false;

  private:
    std::string_view bytes_;
    std::size_t position_ = 0;
};

bool getCount(std::string_view bytes, std::size_t& at, std::uint64_t& count) {
    count = 0;
    for (unsigned shift = 0; shift <= 63; shift += 7) {  // up to ten bytes: any 64-bit number
        if (at >= bytes.size()) {
            return false;
        }
        const unsigned char byte = static_cast<unsigned char>(bytes[at++]);
        count |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            return true;
        }
    }
    return false;
}

void putCount(std::string& out, std::uint64_t n) {
    do {  // a little-endian base-128 number
        out.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
        n >>= 7;
    } while (n != 0);
}

bool getFit(std::string_view bytes, std::size_t& at, BlockEncoder::Prediction& p,
            std::string& error);

// A sealed block's mode byte, then a fitted predictor's mean and coefficients, then the time
// quantum and origin, each when the mode has them.
bool getMode(std::string_view bytes, std::size_t& at, BlockEncoder::Prediction& p, bool& steady,
             std::string& error) {
    if (at >= bytes.size()) {
        error = "a block whose mode is cut off";
        return false;
    }
    const unsigned mode = static_cast<unsigned char>(bytes[at++]);
    p.mode = mode & 3;
    steady = (mode & kSteadyFlag) != 0;
    if ((mode & ~(3u | kSteadyFlag | kQuantumFlag)) != 0) {
        error = "a block of an unknown mode";
        return false;
    }
    if (p.mode >= kFitted && !getFit(bytes, at, p, error)) {
        return false;
    }
    if (mode & kQuantumFlag) {
        std::uint64_t origin;
        if (!getCount(bytes, at, p.quantum) || !getCount(bytes, at, origin)) {
            error = "a block whose time quantum is cut off";
            return false;
        }
        if (p.quantum < 2) {
            error = "a block whose time quantum is out of bounds";
            return false;
        }
        p.origin = unzigzag(origin);
    }
    return true;
}

bool getFit(std::string_view bytes, std::size_t& at, BlockEncoder::Prediction& p,
            std::string& error) {
    std::uint64_t mean, a, b, c;
    if (!getCount(bytes, at, mean) || !getCount(bytes, at, a) || !getCount(bytes, at, b) ||
        !getCount(bytes, at, c)) {
        error = "a block whose predictor is cut off";
        return false;
    }
    p.mean = static_cast<std::int64_t>(mean);
    p.a = unzigzag(a);
    p.b = unzigzag(b);
    p.c = unzigzag(c);
    const std::int64_t factor = p.mode == kFitted ? kMaxFactor : kMaxValueFactor;
    const std::int64_t offsetLow = p.mode == kFitted ? -kMaxOffset : 0;
    const std::int64_t offsetHigh = p.mode == kFitted ? kMaxOffset : 0xFFFFFFFFll;
    if (mean > 0xFFFFFFFFu || p.a < -factor || p.a > factor || p.b < -factor || p.b > factor ||
        p.c < offsetLow || p.c > offsetHigh) {
        error = "a block whose predictor is out of bounds";
        return false;
    }
    return true;
}

}  // namespace

void BlockEncoder::put(std::uint64_t value, unsigned width) {
    while (width > 0) {
        if (used_ == 0) {
            bits_.push_back('\0');
        }
        const unsigned room = 8 - used_;
        const unsigned take = std::min(room, width);
        const unsigned chunk = static_cast<unsigned>(value >> (width - take)) & ((1u << take) - 1);
        bits_.back() =
            static_cast<char>(static_cast<unsigned char>(bits_.back()) | (chunk << (room - take)));
        used_ = (used_ + take) % 8;
        width -= take;
    }
}

// "0" and the value in `width` bits when it fits; else as many ones as it is longer (up to
// kEscapeAt, then its length in 6 bits), a "0" after fewer, and the value without its top bit.
void BlockEncoder::putAdaptive(std::uint64_t value, unsigned& width, std::int32_t& average) {
    const unsigned length = bitLength(value);
    if (length <= width) {
        put(0, 1);
        put(value, width);
    } else {
        const unsigned over = length - width;
        if (over < kEscapeAt) {
            put(((std::uint64_t{1} << over) - 1) << 1, over + 1);
        } else {
            put((1u << kEscapeAt) - 1, kEscapeAt);
            put(length - 1, 6);
        }
        put(value, length - 1);
    }
    learnWidth(length, width, average);
}

// The quotient in ones and a "0", then the remainder in the parameter's bits; a quotient of
// kRiceEscape or more as kRiceEscape ones, the length in 6 bits and the value without its top bit.
void BlockEncoder::putRice(std::uint64_t value, Rice& rice) {
    const unsigned k = rice.parameter();
    const std::uint64_t quotient = value >> k;
    if (quotient < kRiceEscape) {
        put(((std::uint64_t{1} << quotient) - 1) << 1, static_cast<unsigned>(quotient) + 1);
        put(value & maskOf(k), k);
    } else {
        put((1u << kRiceEscape) - 1, kRiceEscape);
        const unsigned length = bitLength(value);
        put(length - 1, 6);
        put(value, length - 1);
    }
    rice.learn(value);
}

// A time stamp or sequence: the difference of its step from the expected step. The first two
// values of a block, which have no step to expect, do not move the adaptive width.
void BlockEncoder::putStep(Step& field, std::int64_t value) {
    const std::int64_t step = wrapSub(value, field.last);
    const unsigned width = rice_ ? field.rice.parameter() + 1 : field.width;
    unsigned scratchWidth = 0;
    std::int32_t scratchAverage = 0;
    const std::uint64_t coded = zigzag(wrapSub(step, field.predicted));
    if (count_ < 2) {
        putAdaptive(coded, scratchWidth, scratchAverage);
    } else if (rice_) {
        putRice(coded, field.rice);
    } else {
        putAdaptive(coded, field.width, field.average);
    }
    if (count_ > 0) {
        learnStep(field, count_, step, width);
    }
    field.last = value;
}

void BlockEncoder::add(const RawSample& s) {
    if (count_ == 0) {
        minTime_ = maxTime_ = s.time;
        firstSequence_ = s.sequence;
    }
    // Every stamp lies a whole number of quanta (either side) from the origin, with no overflow
    // (timeQuantum), so the division is exact; a stamp before the origin is a negative multiple.
    putStep(time_, prediction_.quantum > 1 ? wrapSub(s.time, prediction_.origin) /
                                                 static_cast<std::int64_t>(prediction_.quantum)
                                           : s.time);
    putStep(sequence_, static_cast<std::int64_t>(s.sequence));
    const unsigned vt = knownType(s.vt) ? s.vt : unsigned(VT_EMPTY);
    if (steady_ && count_ > 0) {
        // sealBlock saw the first sample's quality and type hold throughout.
    } else if (s.quality == quality_ && vt == vt_) {
        put(0, 1);
    } else {
        put(1, 1);
        if (s.quality == quality_) {
            put(0, 1);
        } else {
            put(1, 1);
            put(s.quality, 16);
        }
        if (vt == vt_) {
            put(0, 1);
        } else {
            put(1, 1);
            put(vt, 8);
            number_ = Number();
            lastText_.clear();
        }
    }
    if (vt == VT_BSTR) {
        if (s.text == lastText_) {
            put(0, 1);
        } else {
            put(1, 1);
            unsigned scratchWidth = 0;
            std::int32_t scratchAverage = 0;
            putAdaptive(s.text.size(), scratchWidth, scratchAverage);
            for (char16_t unit : s.text) {
                put(unit, 16);
            }
            lastText_.assign(s.text);
        }
    } else if (vt != VT_EMPTY) {
        const unsigned width = widthOf(vt);
        const std::uint64_t mask = maskOf(width);
        const std::uint64_t ordered = numberOrder(s.bits & mask, vt);
        const std::uint64_t up = (ordered - predict(prediction_, number_, mask)) & mask;
        const bool down = up > (std::uint64_t{1} << (width - 1));
        const std::uint64_t change = down ? (0 - up) & mask : up;
        std::uint64_t coded = change;
        if (number_.shift > 0) {
            const bool shifted = trailingZeros(change) >= number_.shift;
            put(shifted ? 0 : 1, 1);
            coded = shifted ? change >> number_.shift : change;
        }
        if (rice_ && number_.seen > 0) {
            putRice(coded, number_.rice);
        } else if (rice_) {  // the first number, which has nothing to be predicted from
            unsigned scratchWidth = 0;
            std::int32_t scratchAverage = 0;
            putAdaptive(coded, scratchWidth, scratchAverage);
        } else {
            putAdaptive(coded, number_.width, number_.average);
        }
        if (change != 0) {
            put(down ? 1 : 0, 1);
            const unsigned zeros = trailingZeros(change);
            number_.shift = zeros >= kShiftFrom ? zeros : 0;
        }
        remember(number_, ordered);
    }
    vt_ = static_cast<std::uint16_t>(vt);
    quality_ = s.quality;
    lastSequence_ = s.sequence;
    minTime_ = std::min(minTime_, s.time);
    maxTime_ = std::max(maxTime_, s.time);
    ++count_;
}

std::string BlockEncoder::blockBytes(std::size_t count, std::string_view stream) {
    std::string out(1, static_cast<char>(kFormat));
    putCount(out, count);
    out += stream;
    return out;
}

bool decodeBlock(std::string_view bytes, std::vector<Sample>& out, std::string& error,
                 std::size_t maxSamples) {
    const unsigned format = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);
    if (format != kFormat && format != kSealedFormat) {
        error = "not a block of a known format";
        return false;
    }
    std::size_t at = 1;
    std::uint64_t count = 0;
    if (!getCount(bytes, at, count)) {
        error = "a block whose sample count is cut off";
        return false;
    }
    BlockEncoder::Prediction prediction;
    bool steady = false;
    if (format == kSealedFormat && !getMode(bytes, at, prediction, steady, error)) {
        return false;
    }
    // Each sample takes at least three bits (two in a sealed block, whose quality and type may
    // be coded once), so a count the bytes cannot hold is refused before anything is allocated
    // for it.
    if (count > maxSamples || count > (bytes.size() - at) * 8 / (format == kFormat ? 3 : 2)) {
        error = "a block that claims more samples than it holds";
        return false;
    }
    BitReader in(bytes.substr(at));
    in.sealed = format == kSealedFormat;
    const std::size_t before = out.size();
    const auto refuse = [&](const char* why) {
        error = why;
        out.resize(before);
        return false;
    };
    BlockEncoder::Step time, sequence;
    std::uint16_t quality = 0xC0;
    unsigned vt = VT_EMPTY;
    BlockEncoder::Number number;
    std::u16string text;
    for (std::uint64_t i = 0; i < count && !in.failed; ++i) {
        std::int64_t t, q;
        if (!in.step(time, i, t) || !in.step(sequence, i, q)) {
            return refuse("a block with a step wider than 64 bits");
        }
        if (prediction.quantum > 1) {
            t = wrapAdd(prediction.origin, static_cast<std::int64_t>(static_cast<std::uint64_t>(t) *
                                                                     prediction.quantum));
        }
        if ((!steady || i == 0) && in.get(1)) {
            if (in.get(1)) {
                quality = static_cast<std::uint16_t>(in.get(16));
            }
            if (in.get(1)) {
                const unsigned next = static_cast<unsigned>(in.get(8));
                if (!knownType(next)) {
                    return refuse("a block with a value of an unknown type");
                }
                vt = next;
                number = BlockEncoder::Number();
                text.clear();
            }
        }
        Sample sample;
        sample.time = t;
        sample.sequence = static_cast<std::uint64_t>(q);
        sample.quality = quality;
        if (vt == VT_BSTR) {
            if (in.get(1)) {
                std::uint64_t length = 0;
                unsigned scratchWidth = 0;
                std::int32_t scratchAverage = 0;
                if (!in.adaptive(length, scratchWidth, scratchAverage) || length > 0xFFFF ||
                    length * 16 > bytes.size() * 8) {
                    return refuse("a block with a text longer than it holds");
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
            const std::uint64_t mask = maskOf(width);
            if (prediction.mode >= kFitted && width != 32) {
                return refuse("a block with a fitted predictor of 64-bit numbers");
            }
            const std::uint64_t expected = predict(prediction, number, mask);
            const bool shifted = number.shift > 0 && in.get(1) == 0;
            std::uint64_t change = 0;
            unsigned scratchWidth = 0;
            std::int32_t scratchAverage = 0;
            const bool first = in.sealed && number.seen == 0;
            if (!(first ? in.adaptive(change, scratchWidth, scratchAverage)
                        : in.learnt(change, number.width, number.average, number.rice)) ||
                bitLength(change) + (shifted ? number.shift : 0) > width) {
                return refuse("a block with a value wider than its type");
            }
            if (shifted) {
                change <<= number.shift;
            }
            std::uint64_t ordered = expected;
            if (change != 0) {
                const bool down = in.get(1) == 1;
                ordered = (down ? expected - change : expected + change) & mask;
                const unsigned zeros = trailingZeros(change);
                number.shift = zeros >= kShiftFrom ? zeros : 0;
            }
            remember(number, ordered);
            const std::uint64_t bits = fromNumberOrder(ordered, vt);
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

namespace {

// The line y = a y1 + b y2 + c through a series (each value from the two before it) that fits
// it best by least squares; false when there is none to fit (too few values, or values the line
// cannot tell apart).
bool solveLine(const std::vector<long double>& y, long double& a, long double& b, long double& c) {
    if (y.size() < 8) {
        return false;
    }
    // The normal equations, summed in double (the hot loop), solved in long double.
    double s11 = 0, s12 = 0, s1 = 0, s22 = 0, s2 = 0, s10 = 0, s20 = 0, s0 = 0;
    for (std::size_t i = 2; i < y.size(); ++i) {
        const double y0 = static_cast<double>(y[i]), y1 = static_cast<double>(y[i - 1]),
                     y2 = static_cast<double>(y[i - 2]);
        s11 += y1 * y1;
        s12 += y1 * y2;
        s1 += y1;
        s22 += y2 * y2;
        s2 += y2;
        s10 += y1 * y0;
        s20 += y2 * y0;
        s0 += y0;
    }
    const long double n = static_cast<long double>(y.size() - 2);
    long double m[3][4] = {{s11, s12, s1, s10}, {s12, s22, s2, s20}, {s1, s2, n, s0}};
    for (int col = 0; col < 3; ++col) {  // Gauss-Jordan with partial pivoting
        int pivot = col;
        for (int r = col + 1; r < 3; ++r) {
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) {
                pivot = r;
            }
        }
        if (!(std::fabs(m[pivot][col]) > 1e-30L)) {
            return false;
        }
        std::swap(m[col], m[pivot]);
        for (int r = 0; r < 3; ++r) {
            if (r != col) {
                const long double f = m[r][col] / m[col][col];
                for (int k = col; k < 4; ++k) {
                    m[r][k] -= f * m[col][k];
                }
            }
        }
    }
    a = m[0][3] / m[0][0];
    b = m[1][3] / m[1][1];
    c = m[2][3] / m[2][2];
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}

// The fitted line over a block's 32-bit numbers in number order, about their mean, in fixed point.
bool fitLine(const std::vector<std::uint64_t>& x, BlockEncoder::Prediction& p) {
    if (x.empty()) {
        return false;
    }
    long double sum = 0;
    for (std::uint64_t v : x) {
        sum += static_cast<long double>(v);
    }
    p.mean = static_cast<std::int64_t>(sum / x.size());
    std::vector<long double> y;
    for (std::uint64_t v : x) {
        y.push_back(static_cast<long double>(static_cast<std::int64_t>(v) - p.mean));
    }
    long double a, b, c;
    if (!solveLine(y, a, b, c)) {
        return false;
    }
    const long double scale = static_cast<long double>(std::int64_t{1} << kFitShift);
    a *= scale;
    b *= scale;
    c *= scale;
    if (!(std::fabs(a) <= kMaxFactor && std::fabs(b) <= kMaxFactor && std::fabs(c) <= kMaxOffset)) {
        return false;
    }
    p.a = std::llround(a);
    p.b = std::llround(b);
    p.c = std::llround(c);
    return true;
}

std::uint64_t bitsOfFloat(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The fitted line over a block's floats themselves, about their mean (finite floats only).
bool fitValues(const std::vector<RawSample>& raws, BlockEncoder::Prediction& p) {
    long double sum = 0;
    for (const RawSample& s : raws) {
        const float f = floatOf(s.bits);
        if (!std::isfinite(f)) {
            return false;
        }
        sum += f;
    }
    const float mean = static_cast<float>(sum / raws.size());
    std::vector<long double> y;
    for (const RawSample& s : raws) {
        y.push_back(static_cast<long double>(floatOf(s.bits)) - mean);
    }
    long double a, b, c;
    if (!solveLine(y, a, b, c)) {
        return false;
    }
    const long double scale = std::ldexp(1.0L, kValueShift);
    a *= scale;
    b *= scale;
    if (!(std::fabs(a) <= kMaxValueFactor && std::fabs(b) <= kMaxValueFactor &&
          std::fabs(c) <= std::numeric_limits<float>::max())) {
        return false;
    }
    p.mean = static_cast<std::int64_t>(bitsOfFloat(mean));
    p.a = std::llround(a);
    p.b = std::llround(b);
    p.c = static_cast<std::int64_t>(bitsOfFloat(static_cast<float>(c)));
    return true;
}

// The largest step every time stamp of the block lies on from the first (1: none, or stamps
// too far apart to tell).
std::uint64_t timeQuantum(const std::vector<RawSample>& raws) {
    std::uint64_t quantum = 0;
    for (const RawSample& s : raws) {
        std::int64_t apart;
        if (__builtin_sub_overflow(s.time, raws.front().time, &apart) || apart == INT64_MIN) {
            return 1;
        }
        std::uint64_t a = static_cast<std::uint64_t>(apart < 0 ? -apart : apart), b = quantum;
        while (b != 0) {  // Euclid
            a %= b;
            std::swap(a, b);
        }
        quantum = a;
    }
    return std::max<std::uint64_t>(quantum, 1);
}

}  // namespace

namespace {

unsigned typeOf(const RawSample& s) {
    return knownType(s.vt) ? s.vt : unsigned(VT_EMPTY);
}

// The head of a sealed block: format, count, mode, then the predictor's and the time quantum's
// numbers when it has them.
std::string sealedHead(std::size_t count, const BlockEncoder::Prediction& p, bool steady) {
    std::string out(1, static_cast<char>(kSealedFormat));
    putCount(out, count);
    out.push_back(static_cast<char>(p.mode | (steady ? kSteadyFlag : 0) |
                                    (p.quantum > 1 ? kQuantumFlag : 0)));
    if (p.mode >= kFitted) {
        putCount(out, static_cast<std::uint64_t>(p.mean));
        putCount(out, zigzag(p.a));
        putCount(out, zigzag(p.b));
        putCount(out, zigzag(p.c));
    }
    if (p.quantum > 1) {
        putCount(out, p.quantum);
        putCount(out, zigzag(p.origin));
    }
    return out;
}

// About what a predictor costs a block: its head, and the lengths of the differences of the
// numbers from what it predicts (the rest of the stream is the same whichever predicts).
std::uint64_t predictorBits(const std::vector<RawSample>& raws, const BlockEncoder::Prediction& p) {
    std::uint64_t bits = sealedHead(raws.size(), p, false).size() * 8;
    BlockEncoder::Number n;
    unsigned vt = VT_EMPTY;
    for (const RawSample& s : raws) {
        if (typeOf(s) != vt) {
            vt = typeOf(s);
            n = BlockEncoder::Number();
        }
        if (vt == VT_EMPTY || vt == VT_BSTR) {
            continue;
        }
        const unsigned width = widthOf(vt);
        const std::uint64_t mask = maskOf(width);
        const std::uint64_t ordered = numberOrder(s.bits & mask, vt);
        const std::uint64_t up = (ordered - predict(p, n, mask)) & mask;
        const bool down = up > (std::uint64_t{1} << (width - 1));
        bits += bitLength(down ? (0 - up) & mask : up);
        remember(n, ordered);
    }
    return bits;
}

// The block sealed, or `open` (its open form) when that is no longer.
std::string sealRaws(const std::vector<RawSample>& raws, std::string open) {
    bool steady = true;
    bool floats = true;  // every sample a 32-bit float: a fitted line may predict them
    std::vector<std::uint64_t> ordered;
    for (const RawSample& s : raws) {
        steady = steady && s.quality == raws.front().quality && typeOf(s) == typeOf(raws.front());
        floats = floats && typeOf(s) == VT_R4;
        if (floats) {
            ordered.push_back(numberOrder(s.bits & 0xFFFFFFFFu, VT_R4));
        }
    }
    std::vector<BlockEncoder::Prediction> candidates(2);
    candidates[1].mode = kLinear;
    BlockEncoder::Prediction fitted;
    fitted.mode = kFitted;
    if (floats && fitLine(ordered, fitted)) {
        candidates.push_back(fitted);
    }
    BlockEncoder::Prediction valueFit;
    valueFit.mode = kFittedValue;
    if (floats && fitValues(raws, valueFit)) {
        candidates.push_back(valueFit);
    }
    // The predictor chosen by what its differences cost, so that the block is coded once.
    BlockEncoder::Prediction best = candidates.front();
    std::uint64_t bestBits = predictorBits(raws, best);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const std::uint64_t bits = predictorBits(raws, candidates[i]);
        if (bits < bestBits) {
            best = candidates[i];
            bestBits = bits;
        }
    }
    best.quantum = timeQuantum(raws);
    best.origin = best.quantum > 1 ? raws.front().time : 0;
    std::string out =
        sealedHead(raws.size(), best, steady) + BlockEncoder::sealedStream(raws, best, steady);
    // A few odd samples may take fewer bytes in the open form.
    return out.size() < open.size() ? out : open;
}

std::vector<RawSample> rawsOf(const std::vector<Sample>& samples) {
    std::vector<RawSample> raws;
    raws.reserve(samples.size());
    for (const Sample& s : samples) {
        raws.push_back(rawOf(s));
    }
    return raws;
}

}  // namespace

std::string sealBlock(const std::vector<Sample>& samples) {
    if (samples.empty()) {
        return BlockEncoder::blockBytes(0, {});
    }
    const std::vector<RawSample> raws = rawsOf(samples);
    BlockEncoder open;
    for (const RawSample& s : raws) {
        open.add(s);
    }
    return sealRaws(raws, open.bytes());
}

std::string BlockEncoder::sealedStream(const std::vector<RawSample>& samples,
                                       const Prediction& prediction, bool steady) {
    BlockEncoder encoder;
    encoder.prediction_ = prediction;
    encoder.steady_ = steady;
    encoder.rice_ = true;
    for (const RawSample& s : samples) {
        encoder.add(s);
    }
    return std::move(encoder.bits_);
}

std::string sealedForm(std::string_view block) {
    std::vector<Sample> samples;
    std::string error;
    if (!decodeBlock(block, samples, error) || samples.empty()) {
        return std::string(block);
    }
    return sealRaws(rawsOf(samples), std::string(block));
}

std::string BlockEncoder::sealed() const {
    return sealedForm(bytes());
}

RawSample rawOf(const Sample& s) {
    RawSample raw;
    raw.time = s.time;
    raw.sequence = s.sequence;
    raw.quality = s.quality;
    raw.vt = s.value.vt;
    switch (s.value.vt) {
        case VT_R4: {
            std::uint32_t b;
            std::memcpy(&b, &s.value.fltVal, sizeof b);
            raw.bits = b;
            break;
        }
        case VT_R8:
        case VT_DATE:
            std::memcpy(&raw.bits, &s.value.dblVal, sizeof raw.bits);
            break;
        case VT_UI8:
            raw.bits = s.value.ullVal;
            break;
        case VT_BSTR:
            raw.text = std::u16string_view(s.value.bstrVal ? s.value.bstrVal : u"",
                                           s.value.bstrVal ? SysStringLen(s.value.bstrVal) : 0);
            break;
        default:
            break;
    }
    return raw;
}

}  // namespace serving::history
