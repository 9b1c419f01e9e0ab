// Pixel packers and image headers: the vectorised packers give the scalar
// bytes on every shape, and the images built from the headers and packers
// read back right in libtiff's and ImageMagick's own readers.
#include "quor-video-mpv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Random rgb0 rows; the fourth byte of each pixel and the padding after each
// row are random too, as libmpv leaves them.
bytes random_frame(size_t stride, size_t height, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes frame(stride * height);
  for (uint8_t &b : frame) b = static_cast<uint8_t>(rng());
  return frame;
}

// Runs PACK into a buffer OFFSET bytes past a 64-byte boundary, with guard
// bytes on both sides; fails the test if a guard byte changed.
bytes run_packer(quor_pack_fn pack, const bytes &frame, size_t width, size_t height,
                 size_t stride, size_t out_pixel, size_t offset) {
  constexpr size_t guard = 64;
  constexpr uint8_t fill = 0xA5;
  size_t size = width * height * out_pixel;
  alignas(64) static uint8_t area[guard + 64 + 2048 * 4 * 8 + guard];
  EXPECT_LE(guard + offset + size + guard, sizeof area);
  std::fill(area, area + sizeof area, fill);
  uint8_t *dst = area + guard + offset;
  pack(dst, frame.data(), width, height, stride);
  auto untouched = [&](size_t from, size_t to) {
    return std::all_of(area + from, area + to, [](uint8_t b) { return b == fill; });
  };
  EXPECT_TRUE(untouched(0, guard + offset)) << "wrote before the output";
  EXPECT_TRUE(untouched(guard + offset + size, sizeof area)) << "wrote past the output";
  return bytes(dst, dst + size);
}

struct shape {
  size_t width, height, stride;
};

std::vector<shape> shapes() {
  std::vector<shape> all;
  // Every width below one vector of 16 or 32 pixels and just past it.
  for (size_t w = 1; w <= 33; ++w) all.push_back({w, 3, w * 4});
  // Around multiples of a vector, and odd widths.
  const size_t wide[] = {47, 48, 49, 63, 64, 65, 95, 96, 97, 111, 127, 128, 129, 255, 641, 1279, 1920};
  for (size_t w : wide) all.push_back({w, 2, w * 4});
  // Rows further apart than their pixels, the way libmpv lays them out.
  const size_t padded[] = {1, 5, 16, 17, 100, 333};
  for (size_t w : padded) {
    all.push_back({w, 4, (w * 4 + 63) & ~size_t{63}});
    all.push_back({w, 3, w * 4 + 4});
    all.push_back({w, 2, w * 4 + 1});
  }
  return all;
}

TEST(Pack, EveryFormMatchesScalarOnEveryShape) {
  const size_t offsets[] = {0, 1, 3, 7};
  uint32_t seed = 1;
  for (const shape &s : shapes()) {
    bytes frame = random_frame(s.stride, s.height, seed++);
    for (const quor_pack_form &form : quor_pack_forms().subspan(1)) {
      for (size_t offset : offsets) {
        SCOPED_TRACE(testing::Message() << form.isa << " width " << s.width << " height "
                                        << s.height << " stride " << s.stride
                                        << " dst offset " << offset);
        ASSERT_EQ(run_packer(form.rgb, frame, s.width, s.height, s.stride, 3, offset),
                  run_packer(quor_pack_rgb_scalar, frame, s.width, s.height, s.stride, 3, offset));
        ASSERT_EQ(run_packer(form.gray, frame, s.width, s.height, s.stride, 1, offset),
                  run_packer(quor_pack_gray_scalar, frame, s.width, s.height, s.stride, 1, offset));
      }
    }
  }
}

TEST(Pack, RgbDropsTheFourthByteAndTheRowPadding) {
  // Two rows of two pixels, 12 bytes apart: 4 bytes of padding per row.
  const bytes frame = {1, 2, 3, 99, 4, 5, 6, 98, 7, 7, 7, 7,
                       10, 20, 30, 97, 40, 50, 60, 96, 8, 8, 8, 8};
  const bytes want = {1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60};
  for (const quor_pack_form &form : quor_pack_forms()) {
    EXPECT_EQ(run_packer(form.rgb, frame, 2, 2, 12, 3, 0), want) << form.isa;
  }
  EXPECT_EQ(run_packer(quor_pack_rgb, frame, 2, 2, 12, 3, 0), want);
}

TEST(Pack, GrayOfKnownColours) {
  struct colour {
    uint8_t r, g, b, gray;
  } table[] = {{255, 255, 255, 255}, {0, 255, 0, 149}, {0, 0, 0, 0},
               {255, 0, 0, 76},      {0, 0, 255, 28},  {128, 128, 128, 128}};
  for (const colour &c : table) {
    // Sixty pixels of the colour: the widest vector loop and the tails all see it.
    bytes frame;
    for (int i = 0; i < 60; ++i) frame.insert(frame.end(), {c.r, c.g, c.b, 0xFF});
    SCOPED_TRACE(testing::Message() << int{c.r} << "," << int{c.g} << "," << int{c.b});
    for (const quor_pack_form &form : quor_pack_forms())
      EXPECT_EQ(run_packer(form.gray, frame, 60, 1, 240, 1, 0), bytes(60, c.gray)) << form.isa;
    EXPECT_EQ(run_packer(quor_pack_gray, frame, 60, 1, 240, 1, 0), bytes(60, c.gray));
  }
}

TEST(Pack, OffersTheFormsTheProcessorRuns) {
  std::vector<std::string> want = {"scalar"};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3")) want.push_back("ssse3");
  if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("avx2")) want.push_back("avx2");
#elif defined(__aarch64__)
  want.push_back("neon");
#endif
  std::vector<std::string> got;
  for (const quor_pack_form &form : quor_pack_forms()) got.push_back(form.isa);
  EXPECT_EQ(got, want);
}

// One quarter turn clockwise of a packed WIDTH x HEIGHT image of PIXEL-byte
// pixels: the bottom row becomes the left column.
bytes turn_once(const bytes &image, size_t width, size_t height, size_t pixel) {
  bytes out(image.size());
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x)
      std::copy_n(&image[(y * width + x) * pixel], pixel,
                  &out[(x * height + (height - 1 - y)) * pixel]);
  return out;
}

TEST(Pack, TurnsAKnownPictureClockwise) {
  // a b c      turned once:  d a     twice:  f e d     three times:  c f
  // d e f                    e b             c b a                   b e
  //                          f c                                     a d
  const uint8_t a = 10, b = 20, c = 30, d = 40, e = 50, f = 60;
  bytes frame(2 * 16, 0xEE);
  const uint8_t labels[] = {a, b, c, d, e, f};
  for (size_t i = 0; i < 6; ++i) {
    uint8_t *px = &frame[(i / 3) * 16 + (i % 3) * 4];
    px[0] = labels[i], px[1] = 0, px[2] = 0;
  }
  const std::vector<uint8_t> want[] = {{a, b, c, d, e, f}, {d, a, e, b, f, c},
                                       {f, e, d, c, b, a}, {c, f, b, e, a, d}};
  for (int turns = 0; turns < 4; ++turns) {
    SCOPED_TRACE(testing::Message() << turns << " turns");
    bytes rgb(18), gray(6);
    quor_pack_rgb_turned(rgb.data(), frame.data(), 3, 2, 16, turns);
    quor_pack_gray_turned(gray.data(), frame.data(), 3, 2, 16, turns);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(rgb[3 * i], want[turns][i]) << "pixel " << i;
      EXPECT_EQ(gray[i], static_cast<uint8_t>((77u * want[turns][i]) >> 8)) << "pixel " << i;
    }
  }
}

TEST(Pack, EachTurnIsOneQuarterTurnMore) {
  uint32_t seed = 100;
  for (const shape &s : shapes()) {
    bytes frame = random_frame(s.stride, s.height, seed++);
    for (size_t pixel : {size_t{3}, size_t{1}}) {
      auto pack = pixel == 3 ? quor_pack_rgb_turned : quor_pack_gray_turned;
      bytes want(s.width * s.height * pixel), got(want.size());
      (pixel == 3 ? quor_pack_rgb_scalar : quor_pack_gray_scalar)(want.data(), frame.data(),
                                                                  s.width, s.height, s.stride);
      size_t w = s.width, h = s.height;
      for (int turns = 0; turns < 4; ++turns) {
        SCOPED_TRACE(testing::Message() << "width " << s.width << " height " << s.height
                                        << " stride " << s.stride << " pixel " << pixel
                                        << " turns " << turns);
        pack(got.data(), frame.data(), s.width, s.height, s.stride, turns);
        ASSERT_EQ(got, want);
        want = turn_once(want, w, h, pixel);
        std::swap(w, h);
      }
    }
  }
}

// ---- Headers ---------------------------------------------------------------

uint32_t le(const uint8_t *p, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

TEST(Header, Ppm) {
  char buf[quor_ppm_header_max];
  size_t n = quor_ppm_header(buf, 2, 1);
  EXPECT_EQ(std::string(buf, n), "P6\n2 1\n255\n");
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(std::string(buf, quor_ppm_header(buf, 1920, 1080)), "P6\n1920 1080\n255\n");
}

TEST(Header, TiffDirectoryOfA3x2Image) {
  uint8_t buf[quor_tiff_header_size];
  std::fill(buf, buf + sizeof buf, 0xEE);
  quor_tiff_header(buf, 3, 2);
  EXPECT_EQ(buf[0], 'I');
  EXPECT_EQ(buf[1], 'I');
  EXPECT_EQ(le(buf + 2, 2), 42u);
  EXPECT_EQ(le(buf + 4, 4), 8u);
  ASSERT_EQ(le(buf + 8, 2), 9u);
  struct entry {
    uint32_t tag, type, count, value;
  } want[] = {
      {256, 4, 1, 3},  {257, 4, 1, 2}, {258, 3, 3, 122}, {259, 3, 1, 1},  {262, 3, 1, 2},
      {273, 4, 1, 128}, {277, 3, 1, 3}, {278, 4, 1, 2},   {279, 4, 1, 18},
  };
  for (int i = 0; i < 9; ++i) {
    const uint8_t *e = buf + 10 + 12 * i;
    SCOPED_TRACE(testing::Message() << "entry " << i);
    EXPECT_EQ(le(e, 2), want[i].tag);
    EXPECT_EQ(le(e + 2, 2), want[i].type);
    EXPECT_EQ(le(e + 4, 4), want[i].count);
    // A SHORT sits in the first two bytes of the value field; the rest is 0.
    EXPECT_EQ(le(e + 8, 4), want[i].value);
  }
  EXPECT_EQ(le(buf + 118, 4), 0u) << "next directory";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(le(buf + 122 + 2 * i, 2), 8u) << "bits, sample " << i;
}

// ---- Files read back by other programs ---------------------------------------

// Runs COMMAND through the shell; returns its exit status and sets OUT to
// what it printed on stdout and stderr.
int run(const std::string &command, std::string *out) {
  out->clear();
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out->append(chunk, n);
  return pclose(pipe);
}

// The first of PROGRAMS that is not on the path, or "" when all are.
std::string missing_program(std::initializer_list<const char *> programs) {
  std::string out;
  for (const char *program : programs)
    if (run(std::string("command -v ") + program, &out) != 0) return program;
  return "";
}

// Whether ImageMagick reads NAME as an 8-bit RGB image of FORMAT and this
// size, no alpha. ImageMagick 6 names the channels ("srgb"), 7 adds their
// count ("srgb  3.0").
testing::AssertionResult identified_as_rgb8(const std::string &name, const std::string &format,
                                            int width, int height) {
  std::string out;
  if (run("identify -format '%m %w %h %[channels] %z' '" + name + "'", &out) != 0)
    return testing::AssertionFailure() << "identify failed: " << out;
  std::string rgb = format + " " + std::to_string(width) + " " + std::to_string(height) + " srgb";
  if (out != rgb + " 8" && out != rgb + "  3.0 8")
    return testing::AssertionFailure() << "identify says " << out;
  return testing::AssertionSuccess();
}

void write_file(const std::string &name, const bytes &data) {
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The pixels of NAME as ImageMagick decodes them, in "R,G,B R,G,B ..." form.
std::string decoded_pixels(const std::string &name) {
  std::string raw;
  EXPECT_EQ(run("convert '" + name + "' -depth 8 rgb:-", &raw), 0) << raw;
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i)
    text += std::to_string(static_cast<uint8_t>(raw[i])) + (i % 3 == 2 ? " " : ",");
  return text;
}

// A frame the way libmpv hands it over: rows 64 bytes apart, junk in the
// fourth byte and the padding.
struct picture {
  size_t width, height;
  bytes frame;
  std::string want;  // the pixels in decoded_pixels form
};

picture make_picture(size_t width, size_t height) {
  picture p{width, height, random_frame(64, height, 7), ""};
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) {
      uint8_t *px = &p.frame[y * 64 + x * 4];
      px[0] = static_cast<uint8_t>(40 * x + 100 * y + 1);
      px[1] = static_cast<uint8_t>(255 - 30 * x);
      px[2] = static_cast<uint8_t>(7 * y + 3 * x);
      p.want += std::to_string(px[0]) + "," + std::to_string(px[1]) + "," +
                std::to_string(px[2]) + " ";
    }
  return p;
}

// Unique to this process: other runs of the suite may share the directory.
std::string temp_name(const char *leaf) {
  return testing::TempDir() + "quor-pack-" + std::to_string(getpid()) + "-" + leaf;
}

TEST(Files, PpmReadsBackInImageMagick) {
  if (std::string missing = missing_program({"identify", "convert"}); !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  picture p = make_picture(2, 1);
  char header[quor_ppm_header_max];
  size_t n = quor_ppm_header(header, 2, 1);
  bytes file(header, header + n);
  file.resize(n + 6);
  quor_pack_rgb(file.data() + n, p.frame.data(), 2, 1, 64);
  EXPECT_EQ(file.size(), 17u);
  std::string name = temp_name("2x1.ppm");
  write_file(name, file);

  EXPECT_TRUE(identified_as_rgb8(name, "PPM", 2, 1));
  EXPECT_EQ(decoded_pixels(name), p.want);
  std::remove(name.c_str());
}

TEST(Files, TiffReadsBackInLibtiffAndImageMagick) {
  if (std::string missing = missing_program({"tiffinfo", "tiffdump", "identify", "convert"});
      !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  picture p = make_picture(3, 2);
  bytes file(quor_tiff_header_size + 18);
  quor_tiff_header(file.data(), 3, 2);
  quor_pack_rgb(file.data() + quor_tiff_header_size, p.frame.data(), 3, 2, 64);
  EXPECT_EQ(file.size(), 146u);
  std::string name = temp_name("3x2.tif"), out;
  write_file(name, file);

  // libtiff prints warnings for anything it has to guess at.
  ASSERT_EQ(run("tiffinfo '" + name + "'", &out), 0) << out;
  for (const char *line : {"Image Width: 3 Image Length: 2", "Bits/Sample: 8",
                           "Compression Scheme: None", "Photometric Interpretation: RGB color",
                           "Samples/Pixel: 3", "Rows/Strip: 2"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
  EXPECT_EQ(out.find("arning"), std::string::npos) << out;
  EXPECT_EQ(out.find("rror"), std::string::npos) << out;

  ASSERT_EQ(run("tiffdump '" + name + "'", &out), 0) << out;
  for (const char *line : {"Magic: 0x4949 <little-endian> Version: 0x2a", "Directory 0: offset 8",
                           "StripOffsets (273) LONG (4) 1<128>",
                           "StripByteCounts (279) LONG (4) 1<18>",
                           "BitsPerSample (258) SHORT (3) 3<8 8 8>"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;

  EXPECT_TRUE(identified_as_rgb8(name, "TIFF", 3, 2));
  EXPECT_EQ(decoded_pixels(name), p.want);
  std::remove(name.c_str());
}

}  // namespace
