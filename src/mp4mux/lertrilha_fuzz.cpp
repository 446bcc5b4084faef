// Downloaded MP4 files: the reader on the whole input, then, for a track it accepts, the join
// plan and both movie-box builds with the committed fixture of the other handler, copied into a
// counting sink.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mp4mux/internal.h"
#include "mp4mux_fixtures.inc"
#include "testing/fuzz_check.h"

namespace {

using namespace moxel::mp4mux;

class CountingSink final : public detail::Sink {
 public:
  moxel::Status Write(std::span<const std::byte> b) override {
    bytes += b.size();
    return {};
  }
  uint64_t bytes = 0;
};

std::span<const std::byte> AsBytes(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const std::byte*>(data), size};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = AsBytes(data, size);
  MemoryView fuzzed(input);
  auto t = LerTrilha(fuzzed, static_cast<int64_t>(size));
  if (!t) return 0;
  MOXEL_FUZZ_REQUIRE(!t->amostras.empty() && t->escala != 0);
  for (const auto& a : t->amostras) {
    MOXEL_FUZZ_REQUIRE(a.pos >= 0 && a.pos + int64_t{a.tam} <= static_cast<int64_t>(size));
  }
  // Juntar refuses these before it writes anything.
  if (!detail::TkhdCompleto(t->tkhd)) return 0;

  const bool audio = t->handler == "soun";
  const auto other = audio ? AsBytes(kVideoFixture, sizeof(kVideoFixture))
                           : AsBytes(kAudioFixture, sizeof(kAudioFixture));
  MemoryView other_view(other);
  auto o = LerTrilha(other_view, static_cast<int64_t>(other.size()));
  MOXEL_FUZZ_REQUIRE(o.has_value());

  const Trilha* trilhas[2] = {audio ? &*o : &*t, audio ? &*t : &*o};
  const FileView* views[2] = {audio ? &other_view : &fuzzed, audio ? &fuzzed : &other_view};
  const uint64_t payload = detail::Payload(trilhas);
  if (payload > size + other.size()) return 0;

  size_t planned = 0;
  for (const auto& p : detail::Intercalar(trilhas)) {
    MOXEL_FUZZ_REQUIRE(p.quant >= 1);
    planned += p.quant;
  }
  MOXEL_FUZZ_REQUIRE(planned == t->amostras.size() + o->amostras.size());

  CountingSink sink;
  auto written = detail::Escrever(moxel::Context::Background(), sink, trilhas, views);
  if (!written) {
    MOXEL_FUZZ_REQUIRE(written.error().Text() == "mp4: moov grande demais");
    return 0;
  }
  MOXEL_FUZZ_REQUIRE(sink.bytes > payload);
  return 0;
}
