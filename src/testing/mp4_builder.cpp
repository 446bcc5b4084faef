/*
 * Assembles MP4 files byte by byte for tests. Be appends big-endian fields, the box functions put
 * a size and type before a body, and one function per box type lays out that box's fields. Trak
 * turns a list of samples into sample tables, and PlainFile and FragmentedFile combine these into
 * whole files whose sample bytes follow a fixed pattern. Several functions take counts, sizes or
 * flags as given, so a test can also build boxes that contradict themselves.
 */
#include "testing/mp4_builder.h"

#include <algorithm>

namespace moxel::testing::mp4 {

Be& Be::U8(uint8_t v) {
  b.push_back(std::byte{v});
  return *this;
}
Be& Be::U16(uint16_t v) { return U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v)); }
// The wider writers send the high half first, down to single bytes, so 0x01020304 goes out as 01
// 02 03 04 on any host.
Be& Be::U32(uint32_t v) {
  return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v));
}
Be& Be::U64(uint64_t v) {
  return U32(static_cast<uint32_t>(v >> 32)).U32(static_cast<uint32_t>(v));
}
Be& Be::Str(std::string_view s) {
  for (char c : s) U8(static_cast<uint8_t>(c));
  return *this;
}
Be& Be::Add(const Bytes& bytes) {
  b.insert(b.end(), bytes.begin(), bytes.end());
  return *this;
}
Be& Be::Zeros(size_t n) {
  b.insert(b.end(), n, std::byte{0});
  return *this;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Be o;
  for (const auto& p : parts) o.Add(p);
  return o.b;
}

Bytes Box(std::string_view type, std::initializer_list<Bytes> parts) {
  Bytes body = Cat(parts);
  Be o;
  // The size counts the 8 bytes of size and type as well: a 13-byte body gives 21.
  o.U32(static_cast<uint32_t>(8 + body.size())).Str(type).Add(body);
  return o.b;
}

Bytes LargeBox(std::string_view type, std::initializer_list<Bytes> parts) {
  Bytes body = Cat(parts);
  Be o;
  // A 32-bit size of 1 says that the real size follows the type as 64 bits, which makes the header
  // 16 bytes long.
  o.U32(1).Str(type).U64(16 + body.size()).Add(body);
  return o.b;
}

Bytes FullBox(std::string_view type, uint8_t version, uint32_t flags,
              std::initializer_list<Bytes> parts) {
  Be vf;
  // The version takes the top byte and the flags the low 24 bits: version 1 with flags 3 gives
  // 0x01000003. Flags wider than 24 bits would spill into the version.
  vf.U32((uint32_t{version} << 24) | flags);
  Bytes body = Cat(parts);
  return Box(type, {vf.b, body});
}

// Only the 8 header bytes, with the size taken as given and no body to match it.
Bytes Header(uint32_t size, std::string_view type) { return Be().U32(size).Str(type).b; }

Bytes Ftyp() { return Box("ftyp", {Be().Str("isom").U32(0x200).Str("isomiso2avc1mp41").b}); }

Bytes Tkhd(uint8_t version, uint32_t id, uint64_t duration) {
  Be o;
  // Version 1 widens the two times and the duration to 64 bits; version 0 cuts the duration to 32.
  if (version == 1) {
    o.U64(0).U64(0).U32(id).U32(0).U64(duration);
  } else {
    o.U32(0).U32(0).U32(id).U32(0).U32(static_cast<uint32_t>(duration));
  }
  o.Zeros(8).U16(0).U16(0).U16(0x0100).U16(0);
  // The identity matrix: 1.0 is 0x00010000 in the 16.16 entries and 0x40000000 in the last one,
  // which is 2.30. Width and height below are 16.16 as well, so 160 becomes 0x00A00000.
  for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) o.U32(v);
  o.U32(160u << 16).U32(120u << 16);
  return FullBox("tkhd", version, 3, {o.b});
}

Bytes Hdlr(std::string_view handler) {
  return FullBox("hdlr", 0, 0, {Be().U32(0).Str(handler).Zeros(12).Str("Moxel").U8(0).b});
}

Bytes Mdhd(uint32_t timescale, uint8_t version, uint16_t language) {
  Be o;
  if (version == 1) {
    o.U64(0).U64(0).U32(timescale).U64(0);
  } else {
    o.U32(0).U32(0).U32(timescale).U32(0);
  }
  o.U16(language).U16(0);
  return FullBox("mdhd", version, 0, {o.b});
}

Bytes Vmhd() { return FullBox("vmhd", 0, 1, {Be().Zeros(8).b}); }
Bytes Smhd() { return FullBox("smhd", 0, 0, {Be().Zeros(4).b}); }
Bytes Dinf() {
  // Flag 1 on "url " says that the media is in this same file, so the box carries no address.
  return Box("dinf", {FullBox("dref", 0, 0, {Be().U32(1).b, FullBox("url ", 0, 1, {})})});
}

Bytes Stsd(std::string_view entry) {
  Bytes sample_entry = Box(entry, {Be().Zeros(6).U16(1).Str("codec-private").b});
  return FullBox("stsd", 0, 0, {Be().U32(1).b, sample_entry});
}

Bytes Stts(const std::vector<std::pair<uint32_t, uint32_t>>& runs) {
  Be o;
  o.U32(static_cast<uint32_t>(runs.size()));
  for (auto [n, d] : runs) o.U32(n).U32(d);
  return FullBox("stts", 0, 0, {o.b});
}

Bytes Ctts(const std::vector<std::pair<uint32_t, int32_t>>& runs, uint8_t version) {
  Be o;
  o.U32(static_cast<uint32_t>(runs.size()));
  // The cast keeps the bits of a negative offset: -1 is written as 0xFFFFFFFF.
  for (auto [n, c] : runs) o.U32(n).U32(static_cast<uint32_t>(c));
  return FullBox("ctts", version, 0, {o.b});
}

Bytes Stss(const std::vector<uint32_t>& numbers) {
  Be o;
  o.U32(static_cast<uint32_t>(numbers.size()));
  for (auto n : numbers) o.U32(n);
  return FullBox("stss", 0, 0, {o.b});
}

Bytes Stsc(const std::vector<StscRow>& rows) {
  Be o;
  o.U32(static_cast<uint32_t>(rows.size()));
  for (const auto& r : rows) o.U32(r.first).U32(r.per_chunk).U32(r.desc);
  return FullBox("stsc", 0, 0, {o.b});
}

Bytes Stsz(uint32_t constant, const std::vector<uint32_t>& sizes, std::optional<uint32_t> count) {
  Be o;
  // `count` can declare a number of samples that differs from the sizes written after it.
  o.U32(constant).U32(count.value_or(static_cast<uint32_t>(sizes.size())));
  for (auto s : sizes) o.U32(s);
  return FullBox("stsz", 0, 0, {o.b});
}

Bytes Stco(const std::vector<uint32_t>& offsets) {
  Be o;
  o.U32(static_cast<uint32_t>(offsets.size()));
  for (auto v : offsets) o.U32(v);
  return FullBox("stco", 0, 0, {o.b});
}

Bytes Co64(const std::vector<uint64_t>& offsets) {
  Be o;
  o.U32(static_cast<uint32_t>(offsets.size()));
  for (auto v : offsets) o.U64(v);
  return FullBox("co64", 0, 0, {o.b});
}

Bytes Trex(uint32_t id, uint32_t dur, uint32_t size, uint32_t flags) {
  return FullBox("trex", 0, 0, {Be().U32(id).U32(1).U32(dur).U32(size).U32(flags).b});
}

Bytes Tfhd(const TfhdFields& f) {
  Be o;
  o.U32(f.id);
  // Each flag bit says that its optional field is present, and readers rely on this order. The
  // same flags go into the box header below, so fields and flags stay in step.
  if (f.flags & 0x01) o.U64(f.base);
  if (f.flags & 0x02) o.U32(1);
  if (f.flags & 0x08) o.U32(f.dur);
  if (f.flags & 0x10) o.U32(f.size);
  if (f.flags & 0x20) o.U32(f.sample_flags);
  return FullBox("tfhd", 0, f.flags, {o.b});
}

Bytes Trun(const TrunFields& f) {
  Be o;
  // The declared count follows the rows unless `count` overrides it.
  o.U32(f.count.value_or(static_cast<uint32_t>(f.rows.size())));
  if (f.flags & 0x001) o.U32(static_cast<uint32_t>(f.data_offset));
  if (f.flags & 0x004) o.U32(f.first_flags);
  for (const auto& r : f.rows) {
    if (f.flags & 0x100) o.U32(r.dur);
    if (f.flags & 0x200) o.U32(r.size);
    if (f.flags & 0x400) o.U32(r.flags);
    if (f.flags & 0x800) o.U32(static_cast<uint32_t>(r.cto));
  }
  return FullBox("trun", 0, f.flags, {o.b});
}

namespace {

// An empty list means 512 for every sample; a list that isn't empty must have an entry for each
// sample.
uint32_t DurOf(const Track& t, size_t i) { return t.durs.empty() ? 512 : t.durs[i]; }
int32_t CtoOf(const Track& t, size_t i) { return t.ctos.empty() ? 0 : t.ctos[i]; }

Bytes Headers(const Track& t) {
  Bytes mhd = t.handler == "vide" ? Vmhd() : Smhd();
  // Without media headers this is empty, and "minf" then holds just the sample table.
  return t.media_headers ? Cat({mhd, Dinf()}) : Bytes{};
}

Bytes Wrap(const Track& t, const Bytes& stbl) {
  uint64_t dur = 0;
  for (size_t i = 0; i < t.sizes.size(); ++i) dur += DurOf(t, i);
  return Box("trak",
             {Tkhd(t.tkhd_version, t.id, dur),
              Box("mdia", {Mdhd(t.timescale), Hdlr(t.handler), Box("minf", {Headers(t), stbl})})});
}

uint64_t PayloadOf(const Track& t) {
  uint64_t n = 0;
  for (auto s : t.sizes) n += s;
  return n;
}

}  // namespace

Bytes Trak(const Track& t, uint64_t first_offset) {
  std::vector<std::pair<uint32_t, uint32_t>> stts;
  std::vector<std::pair<uint32_t, int32_t>> ctts;
  bool any_cto = false;
  for (size_t i = 0; i < t.sizes.size(); ++i) {
    // Run-length coding: durations 512, 512, 256 become the runs (2, 512) and (1, 256).
    // Composition offsets are grouped the same way.
    if (!stts.empty() && stts.back().second == DurOf(t, i)) {
      ++stts.back().first;
    } else {
      stts.push_back({1, DurOf(t, i)});
    }
    if (!ctts.empty() && ctts.back().second == CtoOf(t, i)) {
      ++ctts.back().first;
    } else {
      ctts.push_back({1, CtoOf(t, i)});
    }
    any_cto |= CtoOf(t, i) != 0;
  }
  std::vector<uint32_t> offsets;
  uint64_t pos = first_offset;
  for (size_t i = 0; i < t.sizes.size(); ++i) {
    // Notes an offset at the first sample of each chunk. With per_chunk 2, sizes 10, 20, 30 and a
    // start at 100, the chunks begin at 100 and 130. per_chunk must not be 0, and offsets are cut
    // to 32 bits.
    if (i % t.per_chunk == 0) offsets.push_back(static_cast<uint32_t>(pos));
    pos += t.sizes[i];
  }
  // An empty Bytes adds nothing, so "ctts" is left out when all offsets are 0 and "stss" when no
  // sync list is given. The single "stsc" row covers every chunk; the last one may hold fewer
  // samples.
  Bytes stbl = Box("stbl", {Stsd(t.entry), Stts(stts), any_cto ? Ctts(ctts) : Bytes{},
                            t.sync ? Stss(*t.sync) : Bytes{}, Stsc({{1, t.per_chunk}}),
                            Stsz(0, t.sizes), Stco(offsets)});
  return Wrap(t, stbl);
}

std::byte SampleByte(uint32_t track_id, size_t i) {
  // Differs between neighbouring samples, so a reader that picks the wrong one shows. Track 1
  // gives 38 for sample 0 and 49 for sample 1; values wrap at 256.
  return std::byte(static_cast<uint8_t>(track_id * 37 + i * 11 + 1));
}

Bytes PlainFile(const std::vector<Track>& tracks) {
  auto moov_for = [&](uint64_t first) {
    Be traks;
    uint64_t at = first;
    for (const auto& t : tracks) {
      traks.Add(Trak(t, at));
      at += PayloadOf(t);
    }
    return Box("moov", {traks.b});
  };
  Bytes ftyp = Ftyp();
  // Chunk offsets depend on the length of "moov", which comes before the data. Offsets have a
  // fixed width, so a trial build with 0 has the final length. The 8 added below skips the "mdat"
  // header.
  size_t moov_len = moov_for(0).size();
  uint64_t first = ftyp.size() + moov_len + 8;
  Be mdat;
  for (const auto& t : tracks) {
    for (size_t i = 0; i < t.sizes.size(); ++i) {
      // Tracks lie one after the other, not interleaved, in the order in which moov_for advances
      // its offset.
      mdat.b.insert(mdat.b.end(), t.sizes[i], SampleByte(t.id, i));
    }
  }
  return Cat({ftyp, moov_for(first), Box("mdat", {mdat.b})});
}

Bytes FragmentedFile(const Track& t, size_t per_fragment) {
  // The tables in "moov" are empty because the samples are described by the fragments.
  Bytes empty_stbl = Box("stbl", {Stsd(t.entry), Stts({}), Stsc({}), Stsz(0, {}), Stco({})});
  Bytes moov = Box("moov", {Wrap(t, empty_stbl), Box("mvex", {Trex(t.id, 0, 0, 0)})});
  Be file;
  file.Add(Ftyp()).Add(moov);
  // Five samples at 2 per fragment give fragments of 2, 2 and 1. per_fragment must not be 0, or
  // the loop would not advance.
  for (size_t first = 0; first < t.sizes.size(); first += per_fragment) {
    size_t last = std::min(t.sizes.size(), first + per_fragment);
    TrunFields run;
    run.flags = 0x001 | 0x100 | 0x200 | 0x400 | 0x800;
    Bytes data;
    for (size_t i = first; i < last; ++i) {
      // Sync numbers start at 1, hence i + 1; without a list every sample is a sync sample.
      // 0x10000 marks a sample that is not.
      bool sync = !t.sync || std::find(t.sync->begin(), t.sync->end(), i + 1) != t.sync->end();
      run.rows.push_back({DurOf(t, i), t.sizes[i], sync ? 0u : 0x10000u, CtoOf(t, i)});
      data.insert(data.end(), t.sizes[i], SampleByte(t.id, i));
    }
    auto moof_for = [&]() {
      return Box("moof", {FullBox("mfhd", 0, 0, {Be().U32(1).b}),
                          Box("traf", {Tfhd({.flags = 0, .id = t.id}), Trun(run)})});
    };
    // The offset counts from the start of "moof", as "tfhd" gives no base, and 8 skips the "mdat"
    // header. The field has a fixed width, so setting it doesn't change the length just measured;
    // the lambda holds `run` by reference, so the next call writes the new value.
    run.data_offset = static_cast<int32_t>(moof_for().size() + 8);
    file.Add(moof_for()).Add(Box("mdat", {data}));
  }
  return file.b;
}

}  // namespace moxel::testing::mp4
