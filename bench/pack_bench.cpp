// Packer throughput against memcpy of the same input bytes: libmpv's rgb0
// frames, rows 64-byte aligned, at the sizes a player shows. Every form the
// processor runs is measured; bytes/s counts input bytes.
#include "quor-video-mpv.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

struct frame {
  // Declaration order matters here: members initialize in this order, and both allocations call
  // input(), which reads height and stride.
  size_t width, height, stride;
  quor_cstring src, dst;

  // Rounding the stride up to 64 keeps every row aligned and makes the buffer size a multiple of
  // the alignment, as aligned_alloc requires. A width of 641 needs 2564 bytes and gets 2624; 1920
  // needs 7680 and stays there.
  explicit frame(const benchmark::State &state)
      : width(static_cast<size_t>(state.range(0))),
        height(static_cast<size_t>(state.range(1))),
        stride((width * 4 + 63) & ~size_t{63}),
        src(static_cast<char *>(std::aligned_alloc(64, input()))),
        dst(static_cast<char *>(std::aligned_alloc(64, input()))) {
    for (size_t i = 0; i < input(); ++i) src.get()[i] = static_cast<char>(i * 131 + 7);
    // Writing both buffers here takes their first-touch page faults before the timed loop.
    std::memset(dst.get(), 0, input());
  }
  size_t input() const { return stride * height; }
  // Packing writes at most 3 bytes for each 4-byte pixel, so a destination of input() bytes is
  // large enough.
  uint8_t *out() const { return reinterpret_cast<uint8_t *>(dst.get()); }
  const uint8_t *in() const { return reinterpret_cast<const uint8_t *>(src.get()); }
};

// Call after the timing loop, when iterations() holds the final count. Row padding counts as
// input.
void count_input(benchmark::State &state, const frame &f) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.input()));
}

void copy(benchmark::State &state) {
  frame f(state);
  for (auto _ : state) {
    std::memcpy(f.out(), f.in(), f.input());
    // Makes the compiler treat the written bytes as observed, so it cannot drop the copy.
    benchmark::ClobberMemory();
  }
  count_input(state, f);
}

void pack(benchmark::State &state, quor_pack_fn fn) {
  frame f(state);
  for (auto _ : state) {
    fn(f.out(), f.in(), f.width, f.height, f.stride);
    benchmark::ClobberMemory();
  }
  count_input(state, f);
}

// A rotated video's frames: packed turned a quarter, as a phone's
// portrait recording is.
void pack_turned(benchmark::State &state, bool gray) {
  frame f(state);
  for (auto _ : state) {
    (gray ? quor_pack_gray_turned : quor_pack_rgb_turned)(f.out(), f.in(), f.width, f.height,
                                                         f.stride, 1);
    benchmark::ClobberMemory();
  }
  count_input(state, f);
}

void sizes(benchmark::internal::Benchmark *b) {
  b->Args({640, 360})->Args({1280, 720})->Args({1920, 1080});
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("memcpy", copy)->Apply(sizes);
  for (const char *kind : {"rgb", "gray"})
    for (const quor_pack_form &form : quor_pack_forms()) {
      std::string name = std::string(kind) + "_" + form.isa;
      // The first letter tells "rgb" from "gray".
      quor_pack_fn fn = kind[0] == 'r' ? form.rgb : form.gray;
      benchmark::RegisterBenchmark(name.c_str(), pack, fn)->Apply(sizes);
    }
  benchmark::RegisterBenchmark("rgb_turned", pack_turned, false)->Apply(sizes);
  benchmark::RegisterBenchmark("gray_turned", pack_turned, true)->Apply(sizes);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
