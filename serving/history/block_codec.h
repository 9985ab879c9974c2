// The compact form of a leaf's recorded samples in the history file: a block is one leaf's
// samples in the order they were taken, as a bit stream in which each field is coded against the
// samples before it: time stamps and sequences as the difference of their step from the step
// the block has been keeping (so a regular poll with jitter costs the jitter's bits, a steady
// step one bit); numbers as the difference from the previous value in the order of the numbers
// (float bits made monotonic), with trailing zero bits that keep recurring left out; quality and
// type together as one bit while they stay. Each difference is written in an adaptive width that
// follows the sizes of the last few, so no fixed table of widths decides what a field costs.
// A 1 Hz float costs a few bytes. A sealed block is coded again as a whole (sealBlock). Pure
// functions and a value type: any thread, no shared state.
//
// Decoding takes bytes from a file that may be damaged or foreign: every length and count is
// checked against what the bytes hold, and a bad block is refused as a whole, never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serving/history/history_reader.h"

namespace serving::history {

// One sample as the encoder takes it: the journal's fixed-size form, without allocation.
struct RawSample {
    Ticks time = 0;
    std::uint64_t sequence = 0;
    std::uint16_t quality = 0;
    std::uint16_t vt = 0;      // VT_EMPTY, VT_R4, VT_R8, VT_DATE, VT_UI8 or VT_BSTR
    std::uint64_t bits = 0;    // the number's bit pattern (a float in the low 32 bits)
    std::u16string_view text;  // VT_BSTR
};

// A sample read back in the encoder's form; its text, if any, stays the sample's.
RawSample rawOf(const Sample& sample);

// Appends samples to one growing block.
class BlockEncoder {
  public:
    void add(const RawSample& sample);
    std::size_t count() const { return count_; }
    // The block as stored: a format byte, the sample count, then the bit stream.
    std::string bytes() const { return blockBytes(count_, bits_); }
    // The bit stream alone, which only ever grows at its end (the last byte may be partial),
    // and how many of its bits are used.
    const std::string& stream() const { return bits_; }
    std::size_t bitCount() const { return bits_.size() * 8 - (used_ == 0 ? 0 : 8 - used_); }
    static std::string blockBytes(std::size_t count, std::string_view stream);
    Ticks minTime() const { return minTime_; }
    Ticks maxTime() const { return maxTime_; }
    std::uint64_t firstSequence() const { return firstSequence_; }
    std::uint64_t lastSequence() const { return lastSequence_; }

    // A sealed block's size of the differences of one field: a Rice code whose parameter
    // follows their recent mean.
    struct Rice {
        std::uint64_t sum = 0;  // of the recent differences
        unsigned n = 0;         // how many
        unsigned parameter() const;
        void learn(std::uint64_t value);
    };
    // How a number field of the stream is predicted and sized, the same in the decoder.
    struct Step {
        std::int64_t last = 0;       // the field's last value
        std::int64_t predicted = 0;  // the step expected next
        unsigned width = 0;          // the adaptive width of the differences
        std::int32_t average = 0;    // their recent bit lengths, in sixteenths
        std::int8_t outside = 0;     // the side of the last step well outside the jitter (0: none)
        Rice rice;                   // sealed blocks
    };
    struct Number {
        std::uint64_t last = 0;    // the previous value, in number order
        std::uint64_t before = 0;  // the one before it
        unsigned seen = 0;         // values since the type was set (counted up to 2)
        unsigned width = 0;
        std::int32_t average = 0;
        unsigned shift = 0;  // trailing zero bits the differences keep having
        Rice rice;           // sealed blocks
    };
    // How a sealed block predicts its numbers from the last two (see sealBlock).
    struct Prediction {
        unsigned mode = 0;  // 0: the last value, 1: the line through the last two, 2: fitted
        std::int64_t mean = 0, a = 0, b = 0, c = 0;  // fitted: mean + (a x1 + b x2 + c) / 2^14
        // Time stamps all `origin` plus a multiple of `quantum` (a source that stamps in
        // milliseconds or seconds) are coded as that multiple; 1: as they are.
        std::uint64_t quantum = 1;
        std::int64_t origin = 0;
    };
    // The block sealed: the same samples coded once as a whole, in fewer bytes (sealBlock).
    std::string sealed() const;

    // The bit stream of samples coded as a sealed block's, with this predictor, the quality and
    // type coded once when `steady` (sealBlock chooses both).
    static std::string sealedStream(const std::vector<RawSample>& samples,
                                    const Prediction& prediction, bool steady);

  private:
    void put(std::uint64_t value, unsigned width);
    void putAdaptive(std::uint64_t value, unsigned& width, std::int32_t& average);
    void putRice(std::uint64_t value, Rice& rice);
    void putStep(Step& field, std::int64_t value);

    std::string bits_;
    unsigned used_ = 0;  // bits used in the last byte of bits_ (0: a new byte is needed)
    std::size_t count_ = 0;
    Ticks minTime_ = 0, maxTime_ = 0;
    std::uint64_t firstSequence_ = 0, lastSequence_ = 0;
    Step time_, sequence_;
    std::uint16_t quality_ = 0xC0;
    std::uint16_t vt_ = 0;
    Number number_;
    std::u16string lastText_;
    // Set only by sealBlock: the numbers' predictor, and whether the first sample's quality and
    // type hold for every sample (then only the first codes them).
    Prediction prediction_;
    bool steady_ = false;
    bool rice_ = false;  // differences in Rice codes (a sealed block)
};

// Samples (one leaf's, in the order they were taken) as a sealed block: the predictor of their
// numbers that codes them shortest (the last value; the line through the last two, which a
// ramp or a counter follows; or a line fitted to the block by least squares, which a smooth
// signal such as a sine follows), and the quality and type coded once when they stay. The
// bytes are written once, so unlike an open block they need not only grow at their end.
std::string sealBlock(const std::vector<Sample>& samples);
// The sealed form of an open block's bytes (the bytes as they are when they do not decode).
std::string sealedForm(std::string_view block);

// The samples of a block of either format, appended to `out`; false, with `out` as it was, when the
// bytes are not a well-formed block (`error` says why). `maxSamples` bounds what a block may claim
// to hold.
bool decodeBlock(std::string_view bytes, std::vector<Sample>& out, std::string& error,
                 std::size_t maxSamples = 1u << 20);

// Samples are appended to the block of their leaf until it holds this many, then it is sealed.
constexpr std::size_t kBlockSamples = 4096;

}  // namespace serving::history
