#include "image/png.h"

#include <emmintrin.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace flashplay {
namespace png_detail {
namespace {

constexpr std::uint8_t kFilterNone = 0, kFilterSub = 1, kFilterUp = 2, kFilterPaeth = 4;
// The mean magnitude of a row's filtered bytes from which it is stored (Settings).
constexpr std::size_t kNoisyMagnitude = 48;

inline __m128i Load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(std::uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Every filter below works on 4 bytes a pixel; `up` is the row above, all zeros for the first
// row (as a decoder takes it), so that the first row needs no case of its own.

void FilterNone(const std::uint8_t* row, std::uint8_t* out, std::size_t bytes) {
  std::memcpy(out, row, bytes);
}

void FilterSub(const std::uint8_t* row, std::uint8_t* out, std::size_t bytes) {
  std::size_t i = 0;
  for (; i < 4 && i < bytes; ++i) out[i] = row[i];
  for (; i + 16 <= bytes; i += 16) Store(out + i, _mm_sub_epi8(Load(row + i), Load(row + i - 4)));
  for (; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - 4]);
}

void FilterUp(const std::uint8_t* row, const std::uint8_t* up, std::uint8_t* out,
              std::size_t bytes) {
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) Store(out + i, _mm_sub_epi8(Load(row + i), Load(up + i)));
  for (; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(row[i] - up[i]);
}

inline int PaethScalar(int a, int b, int c) {
  int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

inline __m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Paeth's predictor for 8 bytes widened to 16 bits: the neighbour nearest to a + b - c, ties
// going to a, then b.
inline __m128i Paeth8(__m128i a, __m128i b, __m128i c) {
  const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
  const __m128i pa = Abs16(bc), pb = Abs16(ac), pc = Abs16(_mm_add_epi16(bc, ac));
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i notB = _mm_cmpgt_epi16(pb, pc);
  const __m128i bOrC = _mm_or_si128(_mm_and_si128(notB, c), _mm_andnot_si128(notB, b));
  return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
}

void FilterPaeth(const std::uint8_t* row, const std::uint8_t* up, std::uint8_t* out,
                 std::size_t bytes) {
  std::size_t i = 0;
  // The first pixel has nothing to its left: Paeth of (0, b, 0) is b.
  for (; i < 4 && i < bytes; ++i) out[i] = static_cast<std::uint8_t>(row[i] - up[i]);
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= bytes; i += 16) {
    const __m128i a = Load(row + i - 4), b = Load(up + i), c = Load(up + i - 4);
    const __m128i low =
        Paeth8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i high =
        Paeth8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    Store(out + i, _mm_sub_epi8(Load(row + i), _mm_packus_epi16(low, high)));
  }
  for (; i < bytes; ++i) {
    out[i] = static_cast<std::uint8_t>(row[i] - PaethScalar(row[i - 4], up[i], up[i - 4]));
  }
}

// The sum of the filtered bytes taken as signed, the usual estimate of how well a row will
// compress.
std::uint32_t SumOfMagnitudes(const std::uint8_t* bytes, std::size_t size) {
  __m128i sums = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const __m128i v = Load(bytes + i);
    // |v| for a signed byte, computed unsigned: the smaller of v and -v (128 stays 128).
    const __m128i magnitude = _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(magnitude, _mm_setzero_si128()));
  }
  std::uint32_t sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums)) +
                      static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  for (; i < size; ++i)
    sum += static_cast<std::uint32_t>(std::abs(static_cast<std::int8_t>(bytes[i])));
  return sum;
}

}  // namespace

std::uint32_t Adler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t size) {
  constexpr std::uint32_t kBase = 65521;
  // Blocks of up to 1024 pieces of 16 bytes: the sums of sums in 32-bit lanes stay below
  // 2^32 (at most 2040 * 1024^2 / 2 each), and the block's totals are reduced in 64 bits.
  constexpr std::size_t kBlockPieces = 1024;
  std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  const __m128i zero = _mm_setzero_si128();
  // Byte i of a piece is added to s2 16 - i times.
  const __m128i weightsLow = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weightsHigh = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (size >= 16) {
    const std::size_t pieces = std::min(size / 16, kBlockPieces);
    __m128i sum = zero;         // of the bytes, in two 64-bit lanes
    __m128i sumsBefore = zero;  // of `sum` before each piece
    __m128i weighted = zero;    // of the bytes by their weights, in four lanes
    for (std::size_t k = 0; k < pieces; ++k, bytes += 16) {
      const __m128i v = Load(bytes);
      sumsBefore = _mm_add_epi32(sumsBefore, sum);
      sum = _mm_add_epi32(sum, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(
          weighted, _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weightsLow),
                                  _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weightsHigh)));
    }
    alignas(16) std::uint32_t lanes[3][4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), sum);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), sumsBefore);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[2]), weighted);
    const std::uint64_t blockSum = std::uint64_t{lanes[0][0]} + lanes[0][2];
    const std::uint64_t blockSumsBefore = std::uint64_t{lanes[1][0]} + lanes[1][2];
    const std::uint64_t blockWeighted =
        std::uint64_t{lanes[2][0]} + lanes[2][1] + lanes[2][2] + lanes[2][3];
    s2 = static_cast<std::uint32_t>(
        (s2 + 16 * pieces * std::uint64_t{s1} + 16 * blockSumsBefore + blockWeighted) % kBase);
    s1 = static_cast<std::uint32_t>((s1 + blockSum) % kBase);
    size -= pieces * 16;
  }
  for (; size > 0; --size, ++bytes) {
    s1 += *bytes;
    s2 += s1;
  }
  return (s2 % kBase) << 16 | (s1 % kBase);
}

namespace {

// Owns a deflate stream.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (m_open) deflateEnd(&m_z);
  }

  // A raw stream: CompressInto writes the zlib header and checksum itself, with a checksum
  // faster than zlib's.
  bool Open(int level, int strategy, int memLevel) {
    m_open = deflateInit2(&m_z, level, Z_DEFLATED, -15, memLevel, strategy) == Z_OK;
    return m_open;
  }
  uLong Bound(uLong bytes) { return deflateBound(&m_z, bytes); }

  // Compresses `size` bytes into `out` from `*used` on, growing it as needed; with Z_FINISH,
  // until the stream is complete.
  bool Feed(const std::uint8_t* data, std::size_t size, int flush, std::vector<std::uint8_t>* out,
            std::size_t* used, std::size_t bound) {
    m_z.next_in = const_cast<Bytef*>(data);
    m_z.avail_in = static_cast<uInt>(size);
    for (;;) {
      // The same room for every call, whatever the vector held before: stored blocks end
      // where the room does, and the same image must give the same bytes.
      Reserve(out, *used + kRoom, bound);
      m_z.next_out = out->data() + *used;
      m_z.avail_out = kRoom;
      const uInt before = m_z.avail_out;
      const int result = deflate(&m_z, flush);
      *used += before - m_z.avail_out;
      if (result == Z_STREAM_END) return flush == Z_FINISH;
      if (result != Z_OK && result != Z_BUF_ERROR) return false;
      if (m_z.avail_out == 0) continue;  // there may be more: again, with more room
      // Room left: zlib took all the input and wrote what the flush asks for, unless it
      // cannot finish, which more room would not help.
      if (flush == Z_FINISH) {
        if (result == Z_BUF_ERROR) return false;
        continue;
      }
      return m_z.avail_in == 0;
    }
  }

  // Ends the block and goes on at another level (0: stored as it is).
  bool SetLevel(int level, int strategy, std::vector<std::uint8_t>* out, std::size_t* used,
                std::size_t bound) {
    // Ended here, with room to spare, so that deflateParams has nothing left to write.
    if (!Feed(nullptr, 0, Z_BLOCK, out, used, bound)) return false;
    const bool changed = deflateParams(&m_z, level, strategy) == Z_OK;
    *used = static_cast<std::size_t>(m_z.next_out - out->data());
    return changed;
  }

 private:
  static constexpr uInt kRoom = 64 << 10;

  // Output grows from a small start, doubling: a frame of flat shapes compresses to a few
  // per cent of its pixels, and fresh memory costs a page fault per page touched.
  static void Reserve(std::vector<std::uint8_t>* out, std::size_t size, std::size_t bound) {
    if (out->size() >= size) return;
    out->resize(std::max(size, std::min(2 * out->size(), bound)));
  }

  z_stream m_z{};
  bool m_open = false;
};

bool Valid(const Image& image) {
  return image.width > 0 && image.height > 0 && image.alpha == Image::Alpha::kStraight &&
         static_cast<std::size_t>(image.width) <=
             std::numeric_limits<std::size_t>::max() / 4 / static_cast<std::size_t>(image.height) &&
         image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}

// The zlib header for these settings (deflate, a 32 KiB window, no dictionary, the level's
// class, a multiple of 31), as zlib writes it.
unsigned ZlibHeader(const Settings& settings) {
  unsigned levelClass = 3;
  if (settings.rle || settings.level < 2) {
    levelClass = 0;
  } else if (settings.level < 6) {
    levelClass = 1;
  } else if (settings.level == 6) {
    levelClass = 2;
  }
  unsigned header = (Z_DEFLATED + (7 << 4)) << 8 | levelClass << 6;
  return header + 31 - header % 31;
}

// The per-row choice: every filter's row in its own part of `rows`, and the one whose bytes
// have the smallest sum of magnitudes (*magnitudes gets that sum).
std::uint8_t* FilterRowPerRow(const std::uint8_t* row, const std::uint8_t* up,
                              std::size_t rowBytes, std::uint8_t* rows,
                              std::uint32_t* magnitudes) {
  std::uint8_t* kind[4];
  for (int k = 0; k < 4; ++k) kind[k] = rows + (rowBytes + 1) * k;
  kind[0][0] = kFilterNone;
  FilterNone(row, kind[0] + 1, rowBytes);
  kind[1][0] = kFilterSub;
  FilterSub(row, kind[1] + 1, rowBytes);
  kind[2][0] = kFilterUp;
  FilterUp(row, up, kind[2] + 1, rowBytes);
  kind[3][0] = kFilterPaeth;
  FilterPaeth(row, up, kind[3] + 1, rowBytes);
  std::uint8_t* chosen = kind[0];
  *magnitudes = std::numeric_limits<std::uint32_t>::max();
  for (std::uint8_t* candidate : kind) {
    const std::uint32_t sum = SumOfMagnitudes(candidate + 1, rowBytes);
    if (sum < *magnitudes) {
      *magnitudes = sum;
      chosen = candidate;
    }
  }
  return chosen;
}

// One image row filtered as the settings say, its filter byte first, in `rows` (which holds
// a row of each kind for the per-row choice). *magnitudes gets the sum of the filtered
// bytes' magnitudes where the choice needed it, and is left alone otherwise.
std::uint8_t* FilterRow(Filter filter, const std::uint8_t* row, const std::uint8_t* up,
                        std::size_t rowBytes, std::uint8_t* rows, std::uint32_t* magnitudes) {
  switch (filter) {
    case Filter::kNone:
      rows[0] = kFilterNone;
      FilterNone(row, rows + 1, rowBytes);
      break;
    case Filter::kSub:
      rows[0] = kFilterSub;
      FilterSub(row, rows + 1, rowBytes);
      break;
    case Filter::kUp:
      rows[0] = kFilterUp;
      FilterUp(row, up, rows + 1, rowBytes);
      break;
    case Filter::kPaeth:
      rows[0] = kFilterPaeth;
      FilterPaeth(row, up, rows + 1, rowBytes);
      break;
    case Filter::kPerRow: return FilterRowPerRow(row, up, rowBytes, rows, magnitudes);
  }
  return rows;
}

// The raw deflate stream of the filtered rows, with the zlib header before it and the
// checksum of what went in after it, written into `out` from an offset on.
class ZlibStream {
 public:
  ZlibStream(const Settings& settings, std::vector<std::uint8_t>* out, std::size_t offset)
      : m_settings(settings),
        m_strategy(settings.rle ? Z_RLE : Z_DEFAULT_STRATEGY),
        m_out(out),
        m_used(offset) {}

  // `filteredBytes`: how many bytes the rows will come to, for the room to make.
  bool Open(std::size_t filteredBytes) {
    if (!m_deflater.Open(m_settings.level, m_strategy, m_settings.memLevel)) return false;
    const std::size_t offset = m_used;
    m_bound = offset + kZlibHeader + m_deflater.Bound(static_cast<uLong>(filteredBytes)) +
              kZlibTrailer;
    const std::size_t start = offset + std::max<std::size_t>(64 << 10, filteredBytes / 32);
    if (m_out->size() < start) m_out->resize(start);
    const unsigned header = ZlibHeader(m_settings);
    (*m_out)[offset] = static_cast<std::uint8_t>(header >> 8);
    (*m_out)[offset + 1] = static_cast<std::uint8_t>(header);
    m_used = offset + kZlibHeader;
    return true;
  }

  // One filtered row (its filter byte first); `magnitudes` as FilterRow gave it, unless the
  // filter left it to be counted here.
  bool AddRow(const std::uint8_t* filtered, std::size_t size, std::uint32_t magnitudes) {
    if (m_settings.storeNoisyRows) {
      if (m_settings.filter != Filter::kPerRow) magnitudes = SumOfMagnitudes(filtered + 1, size - 1);
      if (!StoreWhenNoisy(magnitudes, size - 1)) return false;
    }
    m_adler = Adler32(m_adler, filtered, size);
    return m_deflater.Feed(filtered, size, Z_NO_FLUSH, m_out, &m_used, m_bound);
  }

  bool Finish() {
    if (!m_deflater.Feed(nullptr, 0, Z_FINISH, m_out, &m_used, m_bound)) return false;
    m_out->resize(m_used + kZlibTrailer);
    for (std::size_t i = 0; i < kZlibTrailer; ++i)
      (*m_out)[m_used + i] = static_cast<std::uint8_t>(m_adler >> (24 - 8 * i));
    return true;
  }

 private:
  static constexpr std::size_t kZlibHeader = 2, kZlibTrailer = 4;

  // Filtered bytes that big on average are near random, which deflate spends the most time
  // on to gain the least: uniform bytes average 64, a flat shape's rows nearly 0.
  bool StoreWhenNoisy(std::uint32_t magnitudes, std::size_t rowBytes) {
    const bool noisy = magnitudes > kNoisyMagnitude * rowBytes;
    if (noisy == m_storing) return true;
    m_storing = noisy;
    return m_deflater.SetLevel(m_storing ? 0 : m_settings.level, m_strategy, m_out, &m_used,
                               m_bound);
  }

  const Settings& m_settings;
  const int m_strategy;
  Deflater m_deflater;
  std::vector<std::uint8_t>* m_out;
  std::size_t m_used;  // the bytes of *m_out that hold the stream so far, offset included
  std::size_t m_bound = 0;
  std::uint32_t m_adler = 1;
  bool m_storing = false;
};

// Appends the zlib stream of the image's filtered rows to `out` from `offset` on; `out`
// ends with it.
bool CompressInto(const Image& image, const Settings& settings, std::vector<std::uint8_t>* out,
                  std::size_t offset) {
  const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 4;
  // zlib counts in uInt: a row must fit one call (it always does in a 32-bit process).
  if (rowBytes + 1 > std::numeric_limits<uInt>::max()) return false;
  ZlibStream stream(settings, out, offset);
  if (!stream.Open((rowBytes + 1) * image.height)) return false;
  // One filtered row at a time: it stays in the cache on its way to zlib, and a frame needs
  // no second buffer of its size. The per-row choice keeps one row of each kind.
  std::vector<std::uint8_t> rows((rowBytes + 1) * (settings.filter == Filter::kPerRow ? 4 : 1));
  const std::vector<std::uint8_t> zeros(rowBytes, 0);  // the row above the first
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.rgba.data() + rowBytes * y;
    const std::uint8_t* up = y ? row - rowBytes : zeros.data();
    std::uint32_t magnitudes = 0;
    const std::uint8_t* filtered =
        FilterRow(settings.filter, row, up, rowBytes, rows.data(), &magnitudes);
    if (!stream.AddRow(filtered, rowBytes + 1, magnitudes)) return false;
  }
  return stream.Finish();
}

}  // namespace

bool CompressPngImage(const Image& image, const Settings& settings,
                      std::vector<std::uint8_t>* out) {
  if (!out || !Valid(image)) return false;
  try {
    return CompressInto(image, settings, out, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace png_detail

namespace {

// The setting, from the candidates measured under Wine on one thread of this machine, on
// 1920x1080 frames (`encode_bench --candidates`, bench/encode): time a frame and size for
// flat translucent shapes over transparency like samples/overlay.movie / a smooth gradient /
// a gradient with grain (a photograph) / noise.
//   Paeth, level 1, Z_RLE, memLevel 7, noisy rows stored  9.5 ms 12 KB / 12 ms 225 KB /
//                                                          67 ms 4.5 MB / 19 ms 8.1 MB
//   the same with memLevel 8 (zlib's default)              11 ms / 13 ms / 67 ms / 20 ms
//   Paeth, Z_RLE, memLevel 8, every row compressed         11 ms / 13 ms / 66 ms / 57 ms
//   Up, Z_RLE, memLevel 7, noisy rows stored               8.0 ms 16 KB / 18 ms 487 KB /
//                                                          65 ms 4.5 MB / 17 ms
//   Sub, Z_RLE, memLevel 8                                 8.7 ms 19 KB / 22 ms 735 KB
//   per row (the smallest sum), Z_RLE, memLevel 7, stored  11 ms 11 KB / 14 ms 225 KB
//   Paeth, Z_DEFAULT_STRATEGY, memLevel 8                  12 ms 42 KB / 14 ms 122 KB /
//                                                          156 ms 5.2 MB / 235 ms
//   None, Z_RLE / Z_DEFAULT_STRATEGY                       15 ms 349 KB / 10 ms 47 KB;
//                                                          65 ms 6.9 MB / 41 ms 1.2 MB
// Paeth costs a little time over Up on flat shapes and halves the gradient, where it is also
// the fastest; the default strategy triples flat frames and is 2-4 times slower on the
// others. A smaller memLevel shrinks the hash table that zlib slides every 32 KiB even when
// Z_RLE never uses it; below 7 its blocks get small enough to slow literal-heavy frames.
// Storing noisy rows takes noise from 57 to 19 ms for 0.01 % more bytes. zlib's own Adler-32
// took 2.4 ms a frame, the one here 0.4 ms.
constexpr png_detail::Settings kSettings = {png_detail::Filter::kPaeth, 1, true, 7, true};

void PutU32(std::uint8_t* to, std::uint32_t v) {
  to[0] = static_cast<std::uint8_t>(v >> 24);
  to[1] = static_cast<std::uint8_t>(v >> 16);
  to[2] = static_cast<std::uint8_t>(v >> 8);
  to[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

bool CompressPngImage(const Image& image, std::vector<std::uint8_t>* out) {
  return png_detail::CompressPngImage(image, kSettings, out);
}

bool EncodePng(const Image& image, std::vector<std::uint8_t>* out) {
  if (!out || !png_detail::Valid(image)) return false;
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Signature, IHDR (length, type, 13 bytes, CRC), then the one IDAT's length and type.
  constexpr std::size_t kHeader = 8 + 25 + 8;
  try {
    if (out->size() < kHeader) out->resize(kHeader);
    if (!png_detail::CompressInto(image, kSettings, out, kHeader)) return false;
    const std::size_t dataBytes = out->size() - kHeader;
    // A chunk's length has 31 bits.
    if (dataBytes > 0x7FFFFFFFu) return false;
    std::uint8_t* p = out->data();
    std::memcpy(p, kSignature, 8);
    PutU32(p + 8, 13);
    std::memcpy(p + 12, "IHDR", 4);
    PutU32(p + 16, static_cast<std::uint32_t>(image.width));
    PutU32(p + 20, static_cast<std::uint32_t>(image.height));
    const std::uint8_t format[5] = {8, 6, 0, 0, 0};  // 8 bits, RGBA, deflate, filtered, progressive
    std::memcpy(p + 24, format, 5);
    PutU32(p + 29, static_cast<std::uint32_t>(crc32(0, p + 12, 17)));
    PutU32(p + 33, static_cast<std::uint32_t>(dataBytes));
    std::memcpy(p + 37, "IDAT", 4);
    const uLong crc = crc32(0, p + 37, static_cast<uInt>(4 + dataBytes));
    std::uint8_t tail[16];
    PutU32(tail, static_cast<std::uint32_t>(crc));
    PutU32(tail + 4, 0);
    std::memcpy(tail + 8, "IEND", 4);
    PutU32(tail + 12, static_cast<std::uint32_t>(crc32(0, tail + 8, 4)));
    out->insert(out->end(), tail, tail + sizeof tail);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace flashplay
