#include "serving/history/tail_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/log/log.h"

namespace serving::history {
namespace {

constexpr char kMagic[8] = {'T', 'V', 'H', 'T', 'A', 'I', 'L', '1'};
constexpr std::size_t kFrame = 8;                // length and CRC-32, little endian
constexpr std::uint32_t kMaxRecord = 64u << 20;  // far above a flush of the largest bus
constexpr std::uint64_t kMaxSamples = 1u << 20;  // a part's samples
constexpr std::uint64_t kMaxBits = 1ull << 34;   // a part's bits
constexpr unsigned kShortNumber = 7;             // numbers below 127 take 7 bits

std::int64_t monotonicSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint32_t crc32(std::string_view bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        c = table[(c ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

void putLittle32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

std::uint32_t little32(std::string_view in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    }
    return v;
}

unsigned bitLength(std::uint64_t v) {
    unsigned n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Reads a record's bit stream, most significant bit first; never past its end.
class BitReader {
  public:
    explicit BitReader(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t left() const { return bytes_.size() * 8 - at_; }
    bool get(unsigned width, std::uint64_t& value) {
        if (width > left()) {
            return false;
        }
        value = 0;
        while (width > 0) {
            const unsigned used = at_ % 8;
            const unsigned take = std::min(8 - used, width);
            const unsigned byte = static_cast<unsigned char>(bytes_[at_ / 8]);
            value = (value << take) | ((byte >> (8 - used - take)) & ((1u << take) - 1));
            at_ += take;
            width -= take;
        }
        return true;
    }
    bool number(std::uint64_t& value) {
        if (!get(kShortNumber, value)) {
            return false;
        }
        if (value < (1u << kShortNumber) - 1) {
            return true;
        }
        std::uint64_t length = 0;
        return get(kShortNumber, length) && length <= 64 && get(unsigned(length), value);
    }
    // A flag bit, then the number unless the flag says one.
    bool oneOrNumber(std::uint64_t& value) {
        std::uint64_t one = 0;
        if (!get(1, one)) {
            return false;
        }
        if (one) {
            value = 1;
            return true;
        }
        return number(value);
    }

  private:
    std::string_view bytes_;
    std::uint64_t at_ = 0;
};

// Appends `width` bits of `value` (most significant first) to a stream whose last byte has
// `used` bits taken.
void putBits(std::string& bits, unsigned& used, std::uint64_t value, unsigned width) {
    while (width > 0) {
        if (used == 0) {
            bits.push_back('\0');
        }
        const unsigned room = 8 - used;
        const unsigned take = std::min(room, width);
        const unsigned chunk = static_cast<unsigned>(value >> (width - take)) & ((1u << take) - 1);
        bits.back() =
            static_cast<char>(static_cast<unsigned char>(bits.back()) | (chunk << (room - take)));
        used = (used + take) % 8;
        width -= take;
    }
}

// Appends the bits [from, to) of `in` to `out` (whose last byte has `used` bits taken), up to
// 32 at a time.
void copyBits(std::string& out, unsigned& used, std::string_view in, std::size_t from,
              std::size_t to) {
    for (std::size_t bit = from; bit < to;) {
        const unsigned take = static_cast<unsigned>(std::min<std::size_t>(32, to - bit));
        // The bytes holding bits [bit, bit + take), at most five, as one number.
        const std::size_t first = bit / 8, last = (bit + take - 1) / 8;
        std::uint64_t gathered = 0;
        for (std::size_t at = first; at <= last; ++at) {
            gathered = (gathered << 8) | static_cast<unsigned char>(in[at]);
        }
        const unsigned below = static_cast<unsigned>((last + 1) * 8 - (bit + take));
        putBits(out, used, (gathered >> below) & ((std::uint64_t{1} << take) - 1), take);
        bit += take;
    }
}

}  // namespace

TailSegment readTailSegment(std::string_view bytes) {
    TailSegment segment;
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        segment.damage = bytes.empty() ? "" : "it is not a tail log";
        return segment;
    }
    std::size_t at = sizeof kMagic;
    segment.goodBytes = at;
    while (at < bytes.size()) {
        if (bytes.size() - at < kFrame) {
            segment.damage = "a torn record";
            break;
        }
        const std::uint32_t length = little32(bytes, at);
        const std::uint32_t crc = little32(bytes, at + 4);
        if (length > kMaxRecord || length > bytes.size() - at - kFrame) {
            segment.damage = length > kMaxRecord ? "a damaged record" : "a torn record";
            break;
        }
        const std::string_view record = bytes.substr(at + kFrame, length);
        if (crc32(record) != crc) {
            segment.damage = "a damaged record";
            break;
        }
        segment.records.emplace_back(record);
        at += kFrame + length;
        segment.goodBytes = at;
    }
    return segment;
}

void TailRecordWriter::put(std::uint64_t value, unsigned width) {
    putBits(bits_, used_, value, width);
}

void TailRecordWriter::putNumber(std::uint64_t value) {
    constexpr std::uint64_t kEscape = (1u << kShortNumber) - 1;
    if (value < kEscape) {
        put(value, kShortNumber);
        return;
    }
    put(kEscape, kShortNumber);
    put(bitLength(value), kShortNumber);
    put(value, bitLength(value));
}

void TailRecordWriter::add(std::int64_t leaf, bool startsBlock, std::uint64_t samples,
                           std::string_view stream, std::size_t fromBit, std::size_t toBit) {
    if (bits_.empty()) {
        bits_.assign(4, '\0');  // the part count, filled in by finish()
    }
    const std::uint64_t step = static_cast<std::uint64_t>(leaf - lastLeaf_);
    put(step == 1 ? 1 : 0, 1);
    if (step != 1) {
        putNumber(step);
    }
    put(startsBlock ? 1 : 0, 1);
    put(samples == 1 ? 1 : 0, 1);
    if (samples != 1) {
        putNumber(samples);
    }
    putNumber(toBit - fromBit);
    copyBits(bits_, used_, stream, fromBit, toBit);
    lastLeaf_ = leaf;
    ++parts_;
}

std::string TailRecordWriter::finish() {
    // The part count leads the record, in the 32 bits kept free for it.
    std::string record = std::move(bits_);
    if (record.size() < 4) {
        record.resize(4, '\0');
    }
    for (int i = 0; i < 4; ++i) {
        record[i] = static_cast<char>((parts_ >> (24 - 8 * i)) & 0xFF);
    }
    bits_.clear();
    used_ = 0;
    lastLeaf_ = 0;
    parts_ = 0;
    return record;
}

bool readTailRecord(std::string_view record, std::int64_t maxLeaf, std::vector<TailPart>& out,
                    std::string& error) {
    BitReader in(record);
    std::uint64_t count = 0;
    if (!in.get(32, count) || count > in.left()) {
        error = "a record of a bad part count";
        return false;
    }
    std::vector<TailPart> parts;
    std::int64_t leaf = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        TailPart part;
        std::uint64_t step = 0, starts = 0;
        if (!in.oneOrNumber(step) || step < 1 ||
            step > static_cast<std::uint64_t>(std::max<std::int64_t>(maxLeaf - leaf, 0))) {
            error = "a part of a leaf not in the file";
            return false;
        }
        leaf += static_cast<std::int64_t>(step);
        if (!in.get(1, starts) || !in.oneOrNumber(part.samples) || part.samples < 1 ||
            part.samples > kMaxSamples || !in.number(part.bits) || part.bits > kMaxBits ||
            part.bits > in.left()) {
            error = "a part of bad counts";
            return false;
        }
        part.leaf = leaf;
        part.startsBlock = starts != 0;
        part.stream.reserve((part.bits + 7) / 8);
        unsigned used = 0;
        for (std::uint64_t left = part.bits; left > 0;) {
            const unsigned take = static_cast<unsigned>(std::min<std::uint64_t>(left, 32));
            std::uint64_t chunk = 0;
            in.get(take, chunk);
            putBits(part.stream, used, chunk, take);
            left -= take;
        }
        parts.push_back(std::move(part));
    }
    if (in.left() >= 8) {
        error = "a record with bytes after its parts";
        return false;
    }
    out.insert(out.end(), std::make_move_iterator(parts.begin()),
               std::make_move_iterator(parts.end()));
    return true;
}

void appendBits(std::string& stream, std::size_t& bits, std::string_view more,
                std::size_t moreBits) {
    stream.resize((bits + 7) / 8);
    unsigned used = bits % 8;
    copyBits(stream, used, more, 0, moreBits);
    bits += moreBits;
}

TailLog::TailLog(std::string databasePath) : path_(std::move(databasePath)) {}

TailLog::~TailLog() {
    closeNewest();
}

std::string TailLog::nameOf(std::uint64_t number) const {
    return path_ + "-tail-" + std::to_string(number);
}

void TailLog::list() {
    closeNewest();
    segments_.clear();
    namespace fs = std::filesystem;
    const fs::path database(path_);
    const std::string prefix = database.filename().string() + "-tail-";
    std::error_code ec;
    const fs::path folder = database.has_parent_path() ? database.parent_path() : fs::path(".");
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() ||
            name.size() > prefix.size() + 18 ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
            continue;
        }
        segments_.push_back({std::stoull(name.substr(prefix.size())), 0});
    }
    std::sort(segments_.begin(), segments_.end(),
              [](const Segment& a, const Segment& b) { return a.number < b.number; });
    newest_ = segments_.empty() ? 1 : segments_.back().number + 1;
}

std::vector<std::string> TailLog::load() {
    list();
    std::vector<std::string> records;
    for (Segment& segment : segments_) {
        const std::string name = nameOf(segment.number);
        std::string bytes;
        if (std::FILE* in = std::fopen(name.c_str(), "rb")) {
            char buffer[65536];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
                bytes.append(buffer, n);
            }
            std::fclose(in);
        }
        TailSegment read = readTailSegment(bytes);
        segment.bytes = bytes.size();
        if (!read.damage.empty()) {
            tlog::warning(
                "History: %zu bytes at the end of %s dropped (%s); the %zu records "
                "before them are kept",
                bytes.size() - read.goodBytes, name.c_str(), read.damage.c_str(),
                read.records.size());
        }
        for (std::string& record : read.records) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

bool TailLog::openNewest(std::string& error) {
    const std::string name = nameOf(newest_);
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        error = "cannot make " + name + ": " + std::strerror(errno);
        return false;
    }
    if (::write(fd_, kMagic, sizeof kMagic) != static_cast<ssize_t>(sizeof kMagic)) {
        error = "cannot write " + name + ": " + std::strerror(errno);
        closeNewest();
        ::unlink(name.c_str());
        return false;
    }
    segments_.push_back({newest_, sizeof kMagic});
    newestSince_ = monotonicSeconds();
    return true;
}

void TailLog::closeNewest() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool TailLog::append(std::string_view record, std::string& error) {
    if (fd_ < 0 && !openNewest(error)) {
        return false;
    }
    std::string framed;
    framed.reserve(kFrame + record.size());
    putLittle32(framed, static_cast<std::uint32_t>(record.size()));
    putLittle32(framed, crc32(record));
    framed.append(record);
    Segment& segment = segments_.back();
    std::size_t done = 0;
    while (done < framed.size()) {
        const ssize_t n = ::write(fd_, framed.data() + done, framed.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done == framed.size() && ::fdatasync(fd_) == 0) {
        segment.bytes += framed.size();
        return true;
    }
    error = "cannot write " + nameOf(segment.number) + ": " + std::strerror(errno);
    // A record cut short would hide every later one: it goes, or the segment is left as it is
    // and the next append starts another.
    if (::ftruncate(fd_, static_cast<off_t>(segment.bytes)) != 0 ||
        ::lseek(fd_, 0, SEEK_END) != static_cast<off_t>(segment.bytes)) {
        rotate();
    }
    return false;
}

void TailLog::rotate() {
    if (fd_ >= 0) {
        closeNewest();
        ++newest_;
    }
}

void TailLog::release(std::uint64_t below) {
    while (!segments_.empty() && segments_.front().number < below) {
        if (segments_.front().number == newest_ && fd_ >= 0) {
            closeNewest();
            ++newest_;
        }
        std::remove(nameOf(segments_.front().number).c_str());
        segments_.erase(segments_.begin());
    }
}

void TailLog::moveAside(const std::string& asidePath) {
    list();
    for (const Segment& segment : segments_) {
        const std::string aside = asidePath + "-tail-" + std::to_string(segment.number);
        if (std::rename(nameOf(segment.number).c_str(), aside.c_str()) != 0) {
            std::remove(nameOf(segment.number).c_str());
        }
    }
    segments_.clear();
    newest_ = 1;
}

std::uint64_t TailLog::bytes() const {
    std::uint64_t total = 0;
    for (const Segment& segment : segments_) {
        total += segment.bytes;
    }
    return total;
}

std::uint64_t TailLog::newestBytes() const {
    return fd_ >= 0 && !segments_.empty() ? segments_.back().bytes : 0;
}

}  // namespace serving::history
