// quor-video-mpv: pixel packing and image headers.
//
// Pure code: pointers and sizes in, bytes out; no Emacs, no libmpv. This is
// the per-frame hot path, so it never allocates, and the vectorised forms
// must give exactly the bytes of the scalar ones.
#include "quor-video-mpv.h"

#include <cstdio>
#include <cstring>

void quor_pack_rgb_scalar(uint8_t *dst, const uint8_t *src, size_t width,
                          size_t height, size_t stride) noexcept {
  for (size_t y = 0; y < height; ++y) {
    const uint8_t *row = src + y * stride;
    for (size_t x = 0; x < width; ++x, dst += 3) {
      dst[0] = row[4 * x];
      dst[1] = row[4 * x + 1];
      dst[2] = row[4 * x + 2];
    }
  }
}

void quor_pack_gray_scalar(uint8_t *dst, const uint8_t *src, size_t width,
                           size_t height, size_t stride) noexcept {
  for (size_t y = 0; y < height; ++y) {
    const uint8_t *row = src + y * stride;
    for (size_t x = 0; x < width; ++x) {
      const uint8_t *p = row + 4 * x;
      // The weights add up to 256, so the result is 0 to 255.
      *dst++ = static_cast<uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8);
    }
  }
}

void quor_pack_rgb(uint8_t *dst, const uint8_t *src, size_t width, size_t height,
                   size_t stride) noexcept {
  quor_pack_rgb_scalar(dst, src, width, height, stride);
}

void quor_pack_gray(uint8_t *dst, const uint8_t *src, size_t width, size_t height,
                    size_t stride) noexcept {
  quor_pack_gray_scalar(dst, src, width, height, stride);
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
