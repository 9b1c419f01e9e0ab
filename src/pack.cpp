// quor-video-mpv: pixel packing and image headers.
//
// Pure code: pointers and sizes in, bytes out; no Emacs, no libmpv. This is
// the per-frame hot path, so it never allocates, and the vectorised forms
// must give exactly the bytes of the scalar ones. The form is picked once,
// from what the processor offers: a build for one processor runs on others.
#include "quor-video-mpv.h"

#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#define QUOR_PACK_X86 1
#include <immintrin.h>
#ifdef _MSC_VER
#include <intrin.h>
#define QUOR_SSSE3
#define QUOR_AVX2
#else
#define QUOR_SSSE3 __attribute__((target("ssse3")))
#define QUOR_AVX2 __attribute__((target("avx2")))
#endif
#elif defined(__aarch64__) || defined(_M_ARM64)
#define QUOR_PACK_NEON 1
#include <arm_neon.h>
#endif

namespace {

// Packs one row of N pixels. Each vectorised row ends with a narrower one
// for the pixels left over.
using row_fn = void (*)(uint8_t *dst, const uint8_t *src, size_t n) noexcept;

void rgb_row(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
  for (size_t x = 0; x < n; ++x, dst += 3, src += 4) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
  }
}

void gray_row(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
  // The weights add up to 256, so the result is 0 to 255.
  for (size_t x = 0; x < n; ++x, src += 4)
    dst[x] = static_cast<uint8_t>((77u * src[0] + 150u * src[1] + 29u * src[2]) >> 8);
}

template <row_fn Row, size_t OutPixel>
void image(uint8_t *dst, const uint8_t *src, size_t width, size_t height,
           size_t stride) noexcept {
  for (size_t y = 0; y < height; ++y) Row(dst + y * width * OutPixel, src + y * stride, width);
}

#ifdef QUOR_PACK_X86

QUOR_SSSE3 __m128i load(const uint8_t *p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

QUOR_SSSE3 void store(uint8_t *p, __m128i v) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// 256-bit lanes gain nothing here: the row is bound by memory already.
QUOR_SSSE3 void rgb_row_ssse3(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
  // Each load of 4 pixels shrinks to 12 bytes; four of those make 3 stores.
  const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  size_t x = 0;
  for (; x + 16 <= n; x += 16, src += 64, dst += 48) {
    __m128i a = _mm_shuffle_epi8(load(src), drop);
    __m128i b = _mm_shuffle_epi8(load(src + 16), drop);
    __m128i c = _mm_shuffle_epi8(load(src + 32), drop);
    __m128i d = _mm_shuffle_epi8(load(src + 48), drop);
    store(dst, _mm_or_si128(a, _mm_slli_si128(b, 12)));
    store(dst + 16, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    store(dst + 32, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
  }
  rgb_row(dst, src, n - x);
}

// Gray in 16-bit lanes. pmaddubsw takes signed 8-bit weights and saturates
// at 32767, so green's 150 is split in two: each pixel's R,G pair is
// weighted 77,51 and its G,B pair 99,29. A pair sums to at most 128 * 255,
// and a pixel's two pairs, at most 65280, add up exactly in 16 bits.
//
// The shuffle puts the R,G pairs of 4 pixels in the low half and their G,B
// pairs in the high half of each 128-bit lane.
#define QUOR_GRAY_PAIRS 0, 1, 4, 5, 8, 9, 12, 13, 1, 2, 5, 6, 9, 10, 13, 14
#define QUOR_GRAY_WEIGHTS 77, 51, 77, 51, 77, 51, 77, 51, 99, 29, 99, 29, 99, 29, 99, 29

// The gray of 8 pixels.
QUOR_SSSE3 __m128i gray8(const uint8_t *src) noexcept {
  const __m128i pairs = _mm_setr_epi8(QUOR_GRAY_PAIRS);
  const __m128i weights = _mm_setr_epi8(QUOR_GRAY_WEIGHTS);
  __m128i a = _mm_maddubs_epi16(_mm_shuffle_epi8(load(src), pairs), weights);
  __m128i b = _mm_maddubs_epi16(_mm_shuffle_epi8(load(src + 16), pairs), weights);
  __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
  return _mm_srli_epi16(sum, 8);
}

QUOR_SSSE3 void gray_row_ssse3(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
  size_t x = 0;
  for (; x + 16 <= n; x += 16, src += 64, dst += 16)
    store(dst, _mm_packus_epi16(gray8(src), gray8(src + 32)));
  gray_row(dst, src, n - x);
}

// The weighted pairs of 8 pixels, by 128-bit lane.
QUOR_AVX2 __m256i weigh16(const uint8_t *src) noexcept {
  const __m256i pairs = _mm256_setr_epi8(QUOR_GRAY_PAIRS, QUOR_GRAY_PAIRS);
  const __m256i weights = _mm256_setr_epi8(QUOR_GRAY_WEIGHTS, QUOR_GRAY_WEIGHTS);
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, pairs), weights);
}

// The gray of 16 pixels, in the order 0-3, 8-11 | 4-7, 12-15.
QUOR_AVX2 __m256i gray16(const uint8_t *src) noexcept {
  __m256i a = weigh16(src), b = weigh16(src + 32);
  __m256i sum = _mm256_add_epi16(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
  return _mm256_srli_epi16(sum, 8);
}

QUOR_AVX2 void gray_row_avx2(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
  // Packing two gray16 results leaves 4-pixel groups in the order
  // 0 2 4 6 | 1 3 5 7; the permute puts them back.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  size_t x = 0;
  for (; x + 32 <= n; x += 32, src += 128, dst += 32) {
    __m256i gray = _mm256_packus_epi16(gray16(src), gray16(src + 64));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_permutevar8x32_epi32(gray, order));
  }
  // Dirty upper halves make every later SSE instruction slow, and the
  // compiler does not always clear them on leaving a target("avx2") function.
  _mm256_zeroupper();
  gray_row_ssse3(dst, src, n - x);
}

// How many of scalar, SSSE3 and AVX2 the processor and system can run.
size_t usable_forms() noexcept {
#ifdef _MSC_VER
  int info[4];
  __cpuid(info, 1);
  bool ssse3 = (info[2] >> 9) & 1, ymm_saved = ((info[2] >> 27) & 3) == 3;  // OSXSAVE, AVX
  __cpuidex(info, 7, 0);
  bool avx2 = ymm_saved && ((info[1] >> 5) & 1) && (_xgetbv(0) & 6) == 6;
#else
  bool ssse3 = __builtin_cpu_supports("ssse3"), avx2 = __builtin_cpu_supports("avx2");
#endif
  return ssse3 ? (avx2 ? 3 : 2) : 1;
}

#elif defined(QUOR_PACK_NEON)

void rgb_row_neon(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
  size_t x = 0;
  for (; x + 16 <= n; x += 16, src += 64, dst += 48) {
    uint8x16x4_t px = vld4q_u8(src);
    vst3q_u8(dst, uint8x16x3_t{{px.val[0], px.val[1], px.val[2]}});
  }
  rgb_row(dst, src, n - x);
}

// At most 255 * 256, so the 16-bit sums never wrap.
uint8x8_t gray8(uint8x8_t r, uint8x8_t g, uint8x8_t b) noexcept {
  uint16x8_t sum = vmull_u8(r, vdup_n_u8(77));
  sum = vmlal_u8(sum, g, vdup_n_u8(150));
  sum = vmlal_u8(sum, b, vdup_n_u8(29));
  return vshrn_n_u16(sum, 8);
}

void gray_row_neon(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
  size_t x = 0;
  for (; x + 16 <= n; x += 16, src += 64, dst += 16) {
    uint8x16x4_t px = vld4q_u8(src);
    uint8x8_t lo = gray8(vget_low_u8(px.val[0]), vget_low_u8(px.val[1]), vget_low_u8(px.val[2]));
    uint8x8_t hi = gray8(vget_high_u8(px.val[0]), vget_high_u8(px.val[1]), vget_high_u8(px.val[2]));
    vst1q_u8(dst, vcombine_u8(lo, hi));
  }
  gray_row(dst, src, n - x);
}

// Every ARM64 processor has NEON.
size_t usable_forms() noexcept { return 2; }

#else

size_t usable_forms() noexcept { return 1; }

#endif

// Scalar first, then by preference.
constexpr quor_pack_form all_forms[] = {
    {"scalar", quor_pack_rgb_scalar, quor_pack_gray_scalar},
#if defined(QUOR_PACK_X86)
    {"ssse3", image<rgb_row_ssse3, 3>, image<gray_row_ssse3, 1>},
    {"avx2", image<rgb_row_ssse3, 3>, image<gray_row_avx2, 1>},
#elif defined(QUOR_PACK_NEON)
    {"neon", image<rgb_row_neon, 3>, image<gray_row_neon, 1>},
#endif
};

}  // namespace

std::span<const quor_pack_form> quor_pack_forms() noexcept {
  static const size_t count = usable_forms();
  return {all_forms, count};
}

void quor_pack_rgb_scalar(uint8_t *dst, const uint8_t *src, size_t width,
                          size_t height, size_t stride) noexcept {
  image<rgb_row, 3>(dst, src, width, height, stride);
}

void quor_pack_gray_scalar(uint8_t *dst, const uint8_t *src, size_t width,
                           size_t height, size_t stride) noexcept {
  image<gray_row, 1>(dst, src, width, height, stride);
}

void quor_pack_rgb(uint8_t *dst, const uint8_t *src, size_t width, size_t height,
                   size_t stride) noexcept {
  quor_pack_forms().back().rgb(dst, src, width, height, stride);
}

void quor_pack_gray(uint8_t *dst, const uint8_t *src, size_t width, size_t height,
                    size_t stride) noexcept {
  quor_pack_forms().back().gray(dst, src, width, height, stride);
}

namespace {

// Packs the picture turned by TURNS quarter turns clockwise, one output row
// at a time: each output row walks a source column (a quarter turn either
// way) or a source row backwards (a half turn). Offsets, not pointers, walk
// backwards, so nothing points before SRC.
template <row_fn Row, size_t OutPixel>
void turned_image(uint8_t *dst, const uint8_t *src, size_t width, size_t height,
                  size_t stride, int turns) noexcept {
  auto w = static_cast<ptrdiff_t>(width), h = static_cast<ptrdiff_t>(height);
  auto s = static_cast<ptrdiff_t>(stride);
  bool sideways = turns % 2 != 0;
  ptrdiff_t out_width = sideways ? h : w, out_height = sideways ? w : h;
  for (ptrdiff_t y = 0; y < out_height; ++y) {
    ptrdiff_t at, step;
    if (turns == 1) {
      at = (h - 1) * s + 4 * y, step = -s;
    } else if (turns == 2) {
      at = (h - 1 - y) * s + 4 * (w - 1), step = -4;
    } else {
      at = 4 * (w - 1 - y), step = s;
    }
    for (ptrdiff_t x = 0; x < out_width; ++x, at += step, dst += OutPixel) Row(dst, src + at, 1);
  }
}

}  // namespace

void quor_pack_rgb_turned(uint8_t *dst, const uint8_t *src, size_t width, size_t height,
                          size_t stride, int turns) noexcept {
  if (turns == 0) quor_pack_rgb(dst, src, width, height, stride);
  else turned_image<rgb_row, 3>(dst, src, width, height, stride, turns);
}

void quor_pack_gray_turned(uint8_t *dst, const uint8_t *src, size_t width, size_t height,
                           size_t stride, int turns) noexcept {
  if (turns == 0) quor_pack_gray(dst, src, width, height, stride);
  else turned_image<gray_row, 1>(dst, src, width, height, stride, turns);
}

size_t quor_ppm_header(char *buf, int width, int height) noexcept {
  int length = std::snprintf(buf, quor_ppm_header_max, "P6\n%d %d\n255\n", width, height);
  return length > 0 ? static_cast<size_t>(length) : 0;
}

namespace {

void put16(uint8_t *p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct tiff_entry {
  uint16_t tag;
  uint16_t type;  // 3 SHORT, 4 LONG
  uint32_t count;
  uint32_t value;
};

constexpr uint16_t tiff_short = 3;
constexpr uint16_t tiff_long = 4;
constexpr uint32_t tiff_bits_offset = 122;

}  // namespace

void quor_tiff_header(uint8_t *buf, uint32_t width, uint32_t height) noexcept {
  const tiff_entry entries[] = {
      {256, tiff_long, 1, width},                     // image width
      {257, tiff_long, 1, height},                    // image length
      {258, tiff_short, 3, tiff_bits_offset},         // bits per sample
      {259, tiff_short, 1, 1},                        // compression: none
      {262, tiff_short, 1, 2},                        // photometric: RGB
      {273, tiff_long, 1, quor_tiff_header_size},     // strip offsets
      {277, tiff_short, 1, 3},                        // samples per pixel
      {278, tiff_long, 1, height},                    // rows per strip
      {279, tiff_long, 1, width * height * 3},        // strip byte counts
  };
  std::memset(buf, 0, quor_tiff_header_size);
  buf[0] = buf[1] = 'I';
  put16(buf + 2, 42);
  put32(buf + 4, 8);
  put16(buf + 8, 9);
  uint8_t *p = buf + 10;
  for (const tiff_entry &e : entries) {
    put16(p, e.tag);
    put16(p + 2, e.type);
    put32(p + 4, e.count);
    if (e.type == tiff_short) put16(p + 8, static_cast<uint16_t>(e.value));
    else put32(p + 8, e.value);
    p += 12;
  }
  // Offset 118 holds 0: no further directory.
  for (int i = 0; i < 3; ++i) put16(buf + tiff_bits_offset + 2 * i, 8);
}
