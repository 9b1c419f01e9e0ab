// quor-video-mpv: pixel packing and image headers.
//
// Pure code: pointers and sizes in, bytes out; no Emacs, no libmpv. This is
// the per-frame hot path, so it never allocates, and the vectorised forms
// must give exactly the bytes of the scalar ones.
#include "quor-video-mpv.h"

#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#define QUOR_PACK_X86 1
#include <immintrin.h>
#ifdef _MSC_VER
#include <intrin.h>
#define QUOR_SSSE3
#else
#define QUOR_SSSE3 __attribute__((target("ssse3")))
#endif
#elif defined(__aarch64__) || defined(_M_ARM64)
#define QUOR_PACK_NEON 1
#include <arm_neon.h>
#endif

namespace {

// Packs one row of N pixels; the vectorised rows end with the scalar one.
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

void each_row(row_fn row, size_t out_pixel, uint8_t *dst, const uint8_t *src,
              size_t width, size_t height, size_t stride) noexcept {
  for (size_t y = 0; y < height; ++y) row(dst + y * width * out_pixel, src + y * stride, width);
}

#ifdef QUOR_PACK_X86

QUOR_SSSE3 __m128i load(const uint8_t *p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

QUOR_SSSE3 void store(uint8_t *p, __m128i v) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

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

// The gray of 4 pixels, one per 32-bit lane. Bytes widen to 16 bits before
// the multiply: pmaddubsw would saturate at the weight of green.
QUOR_SSSE3 __m128i gray4(const uint8_t *src) noexcept {
  const __m128i weights = _mm_setr_epi16(77, 150, 29, 0, 77, 150, 29, 0);
  const __m128i zero = _mm_setzero_si128();
  __m128i v = load(src);
  __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights);
  __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights);
  return _mm_srli_epi32(_mm_hadd_epi32(lo, hi), 8);
}

QUOR_SSSE3 void gray_row_ssse3(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
  size_t x = 0;
  for (; x + 16 <= n; x += 16, src += 64, dst += 16) {
    __m128i lo = _mm_packs_epi32(gray4(src), gray4(src + 16));
    __m128i hi = _mm_packs_epi32(gray4(src + 32), gray4(src + 48));
    store(dst, _mm_packus_epi16(lo, hi));
  }
  gray_row(dst, src, n - x);
}

bool has_ssse3() noexcept {
#ifdef _MSC_VER
  int info[4];
  __cpuid(info, 1);
  return (info[2] >> 9) & 1;
#else
  return __builtin_cpu_supports("ssse3");
#endif
}

#endif  // QUOR_PACK_X86

#ifdef QUOR_PACK_NEON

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

#endif  // QUOR_PACK_NEON

struct packers {
  row_fn rgb, gray;
  const char *isa;
};

packers pick() noexcept {
#if defined(QUOR_PACK_X86)
  if (has_ssse3()) return {rgb_row_ssse3, gray_row_ssse3, "ssse3"};
#elif defined(QUOR_PACK_NEON)
  return {rgb_row_neon, gray_row_neon, "neon"};
#endif
  return {rgb_row, gray_row, "scalar"};
}

// Chosen once, on first use.
const packers &chosen() noexcept {
  static const packers p = pick();
  return p;
}

}  // namespace

void quor_pack_rgb_scalar(uint8_t *dst, const uint8_t *src, size_t width,
                          size_t height, size_t stride) noexcept {
  each_row(rgb_row, 3, dst, src, width, height, stride);
}

void quor_pack_gray_scalar(uint8_t *dst, const uint8_t *src, size_t width,
                           size_t height, size_t stride) noexcept {
  each_row(gray_row, 1, dst, src, width, height, stride);
}

void quor_pack_rgb(uint8_t *dst, const uint8_t *src, size_t width, size_t height,
                   size_t stride) noexcept {
  each_row(chosen().rgb, 3, dst, src, width, height, stride);
}

void quor_pack_gray(uint8_t *dst, const uint8_t *src, size_t width, size_t height,
                    size_t stride) noexcept {
  each_row(chosen().gray, 1, dst, src, width, height, stride);
}

const char *quor_pack_isa() noexcept { return chosen().isa; }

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
