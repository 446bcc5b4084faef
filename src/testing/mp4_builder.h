// Builds MP4 boxes and whole small files for the joiner's tests, with knobs for
// the malformed and extreme inputs a real encoder never writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moxel::testing::mp4 {

using Bytes = std::vector<std::byte>;

// Big-endian appender.
struct Be {
  Bytes b;
  Be& U8(uint8_t v);
  Be& U16(uint16_t v);
  Be& U32(uint32_t v);
  Be& U64(uint64_t v);
  Be& Str(std::string_view s);
  Be& Add(const Bytes& bytes);
  Be& Zeros(size_t n);
};

Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Box(std::string_view type, std::initializer_list<Bytes> parts);
// The 16-byte header form (32-bit size 1, then a 64-bit size).
Bytes LargeBox(std::string_view type, std::initializer_list<Bytes> parts);
Bytes FullBox(std::string_view type, uint8_t version, uint32_t flags,
              std::initializer_list<Bytes> parts);
// A bare header with any size field, for malformed inputs.
Bytes Header(uint32_t size, std::string_view type);

Bytes Ftyp();
Bytes Tkhd(uint8_t version, uint32_t id, uint64_t duration);
Bytes Hdlr(std::string_view handler);
Bytes Mdhd(uint32_t timescale, uint8_t version = 0, uint16_t language = 0x55c4);
Bytes Vmhd();
Bytes Smhd();
Bytes Dinf();
// One sample entry of the given type with a few payload bytes.
Bytes Stsd(std::string_view entry = "avc1");
Bytes Stts(const std::vector<std::pair<uint32_t, uint32_t>>& runs);
Bytes Ctts(const std::vector<std::pair<uint32_t, int32_t>>& runs, uint8_t version = 0);
Bytes Stss(const std::vector<uint32_t>& numbers);
struct StscRow {
  uint32_t first, per_chunk, desc = 1;
};
Bytes Stsc(const std::vector<StscRow>& rows);
// `count` overrides the declared count (a cut table declares more than it holds).
Bytes Stsz(uint32_t constant, const std::vector<uint32_t>& sizes,
           std::optional<uint32_t> count = std::nullopt);
Bytes Stco(const std::vector<uint32_t>& offsets);
Bytes Co64(const std::vector<uint64_t>& offsets);
Bytes Trex(uint32_t id, uint32_t dur, uint32_t size, uint32_t flags);
struct TfhdFields {
  uint32_t flags = 0;
  uint32_t id = 1;
  uint64_t base = 0;
  uint32_t dur = 0, size = 0, sample_flags = 0;
};
Bytes Tfhd(const TfhdFields& f);
struct TrunSample {
  uint32_t dur = 0, size = 0, flags = 0;
  int32_t cto = 0;
};
struct TrunFields {
  uint32_t flags = 0;
  std::optional<uint32_t> count = std::nullopt;  // declared count; the rows' number when absent
  int32_t data_offset = 0;
  uint32_t first_flags = 0;
  std::vector<TrunSample> rows = {};
};
Bytes Trun(const TrunFields& f);

// A whole track: knobs for the header boxes and the per-sample fields.
struct Track {
  std::string handler = "vide";
  uint32_t timescale = 12800;
  std::vector<uint32_t> sizes = {};
  std::vector<uint32_t> durs = {};  // empty: all 512
  std::vector<int32_t> ctos = {};   // empty: all 0
  std::optional<std::vector<uint32_t>> sync =
      std::nullopt;  // stss numbers; absent: every sample sync
  uint8_t tkhd_version = 0;
  bool media_headers = true;  // vmhd/smhd and dinf
  std::string entry = "avc1";
  uint32_t per_chunk = 1;
  uint32_t id = 1;
};
// A trak whose sample table puts the samples at `first_offset`, back to back.
Bytes Trak(const Track& t, uint64_t first_offset);
// The byte that fills sample `i` of a track with the given id.
std::byte SampleByte(uint32_t track_id, size_t i);
// ftyp, moov (one trak per track, in order), then an mdat with every track's samples.
Bytes PlainFile(const std::vector<Track>& tracks);
// ftyp, moov with an empty sample table and mvex, then one moof+mdat per
// `per_fragment` samples (trun data offsets from the moof start).
Bytes FragmentedFile(const Track& t, size_t per_fragment);

}  // namespace moxel::testing::mp4
