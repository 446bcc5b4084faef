/*
 * Builds small MP4 files in memory, hands them to LerTrilha and compares either the exact error
 * text or the resulting sample list. The builders nest: a sample table goes into a track, the
 * track into a movie box and that into a file, while FragFile adds a fragment behind a movie box
 * with no samples of its own. The case tables swap one piece of such a file at a time, so a
 * failing case points at the piece it changed. The last two tests go below LerTrilha and call the
 * chunk expansion and the sample table reader directly, once against a naive model and once at
 * large scale.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "mp4mux/internal.h"
#include "testing/mp4_builder.h"

namespace moxel::mp4mux {
namespace {

using namespace testing::mp4;

// The view is gone on return, and in many tests the file bytes are too, so the tests rely on the
// returned track holding its own data.
Result<Trilha> Read(const Bytes& file, const Limits& limits = {}) {
  MemoryView view(file);
  return LerTrilha(view, static_cast<int64_t>(file.size()), limits);
}

// Success becomes "ok", so one string column in a case table can expect either success or an exact
// error.
std::string ErrorOf(const Result<Trilha>& r) { return r ? "ok" : r.error().Text(); }

// Two samples of 3 and 4 bytes in one chunk at file offset 0, so they sit at 0 and 3. Those bytes
// belong to the ftyp box, but the positions lie inside the file and the table is accepted.
Bytes SmallStbl() {
  return Box("stbl", {Stsd(), Stts({{2, 10}}), Stsc({{1, 2}}), Stsz(0, {3, 4}), Stco({0})});
}

// Passing empty Bytes for an argument leaves that box out altogether, which is how the cases below
// drop hdlr or mdhd.
Bytes TrakOf(const Bytes& stbl, const Bytes& hdlr = Hdlr("vide"), const Bytes& mdhd = Mdhd(1000),
             const Bytes& minf_extra = Cat({Vmhd(), Dinf()}), const Bytes& tkhd = Tkhd(0, 1, 0)) {
  return Box("trak", {tkhd, Box("mdia", {mdhd, hdlr, Box("minf", {minf_extra, stbl})})});
}

Bytes FileOf(const Bytes& moov_body) { return Cat({Ftyp(), Box("moov", {moov_body})}); }

TEST(LerTrilhaTest, MalformedInputsGiveTheirMessage) {
  // Cases that append to this valid file can fail only because of the appended tail.
  const Bytes good = FileOf(TrakOf(SmallStbl()));
  const Bytes no_stsd_stbl =
      Box("stbl", {Stts({{2, 10}}), Stsc({{1, 2}}), Stsz(0, {3, 4}), Stco({0})});
  // Two cases mark the edge of the top-level scan. Header(9, "mdat") adds 8 bytes but claims 9, so
  // it runs one byte past the end and is an error. Seven stray bytes cannot hold a header and are
  // accepted.
  struct Case {
    const char* name;
    Bytes file;
    // The whole text is compared, so a change of wording in the reader breaks these cases. In
    // "stsc from chunk 2" there are two chunks, and the table starts at the second with one sample
    // per chunk. Chunk 1 therefore gets none, and 1 of the 2 samples has a position.
    std::string want;
  } cases[] = {
      {"tail under 8 bytes", Cat({good, Bytes(7)}), "ok"},
      {"size 0 runs to the end", Cat({Ftyp(), Header(0, "moov"), TrakOf(SmallStbl())}), "ok"},
      {"one byte past the end", Cat({good, Header(9, "mdat")}),
       "mp4: box \"mdat\" passa do fim do arquivo"},
      {"size below the header", Cat({good, Header(7, "free")}),
       "mp4: box \"free\" passa do fim do arquivo"},
      {"control byte in the type", Cat({good, Header(100, std::string("\0oov", 4))}),
       "mp4: box \"\\x00oov\" passa do fim do arquivo"},
      {"no moov", Cat({Ftyp(), Box("free", {})}), "mp4: arquivo sem moov"},
      {"no trak", FileOf(Box("mvhd", {})), "mp4: arquivo sem trilha de vídeo ou áudio"},
      {"empty moov", Cat({Ftyp(), Header(8, "moov")}), "mp4: arquivo sem trilha de vídeo ou áudio"},
      {"no tkhd", FileOf(Box("trak", {Box("mdia", {})})), "mp4: trilha sem tkhd"},
      {"no hdlr", FileOf(TrakOf(SmallStbl(), Bytes{})), "mp4: trilha sem hdlr"},
      {"hdlr of 11 bytes", FileOf(TrakOf(SmallStbl(), Box("hdlr", {Bytes(11)}))),
       "mp4: trilha sem hdlr"},
      {"no mdhd", FileOf(TrakOf(SmallStbl(), Hdlr("vide"), Bytes{})), "mp4: trilha sem mdhd"},
      {"timescale 0", FileOf(TrakOf(SmallStbl(), Hdlr("vide"), Mdhd(0))), "mp4: mdhd inválido"},
      {"short mdhd", FileOf(TrakOf(SmallStbl(), Hdlr("vide"), FullBox("mdhd", 0, 0, {Bytes(8)}))),
       "mp4: mdhd inválido"},
      {"no stsd", FileOf(TrakOf(no_stsd_stbl)), "mp4: trilha sem stsd"},
      {"encv", FileOf(TrakOf(Box("stbl", {Stsd("encv"), Stsz(0, {3}), Stsc({{1, 1}}), Stco({0})}))),
       "mp4: arquivo protegido por DRM"},
      {"enca", FileOf(TrakOf(Box("stbl", {Stsd("enca"), Stsz(0, {3}), Stsc({{1, 1}}), Stco({0})}))),
       "mp4: arquivo protegido por DRM"},
      {"stsd under 16 bytes is accepted",
       FileOf(TrakOf(Box(
           "stbl", {FullBox("stsd", 0, 0, {Bytes(11)}), Stsz(0, {3}), Stsc({{1, 1}}), Stco({0})}))),
       "ok"},
      {"stz2", FileOf(TrakOf(Box("stbl", {Stsd(), Box("stz2", {Bytes(12)})}))),
       "mp4: stz2 não suportado"},
      {"stsz header short",
       FileOf(TrakOf(Box("stbl", {Stsd(), FullBox("stsz", 0, 0, {Bytes(4)})}))),
       "mp4: stsz inválido"},
      {"stsz over ten million", FileOf(TrakOf(Box("stbl", {Stsd(), Stsz(7, {}, 10'000'001)}))),
       "mp4: stsz inválido"},
      {"stsz cut", FileOf(TrakOf(Box("stbl", {Stsd(), Stsz(0, {3}, 2)}))), "mp4: stsz cortado"},
      {"stts cut",
       FileOf(TrakOf(
           Box("stbl", {Stsd(), Stsz(0, {3, 4}), FullBox("stts", 0, 0, {Be().U32(2).U32(1).b}),
                        Stsc({{1, 2}}), Stco({0})}))),
       "mp4: stts cortado"},
      {"no chunk offsets", FileOf(TrakOf(Box("stbl", {Stsd(), Stsz(0, {3}), Stsc({{1, 1}})}))),
       "mp4: arquivo sem tabela de posições"},
      {"no stsc entries", FileOf(TrakOf(Box("stbl", {Stsd(), Stsz(0, {3}), Stsc({}), Stco({0})}))),
       "mp4: arquivo sem tabela de posições"},
      {"stsc from chunk 2",
       FileOf(TrakOf(Box("stbl", {Stsd(), Stsz(0, {3, 4}), Stsc({{2, 1}}), Stco({0, 3})}))),
       "mp4: 1 de 2 amostras com posição"},
      {"empty sample table", FileOf(TrakOf(Box("stbl", {Stsd(), Stsz(0, {})}))),
       "mp4: trilha sem amostras"},
      {"sample past the end",
       FileOf(TrakOf(Box("stbl", {Stsd(), Stsz(0, {3}), Stsc({{1, 1}}), Stco({100000})}))),
       "mp4: amostra fora do arquivo (download incompleto?)"},
  };
  for (const auto& c : cases) {
    // All cases share the same EXPECT line, so the trace is what tells which one failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(Read(c.file)), c.want);
  }
}

// Claims a length and reads back a box header at 0 followed by zeros.
class SyntheticView final : public FileView {
 public:
  explicit SyntheticView(Bytes head) : head_(std::move(head)) {}
  // Never fails and knows no length, so the claimed file size is whatever the test passes to
  // LerTrilha. This lets a test claim 64 MiB without storing it.
  Status ReadAt(int64_t off, std::span<std::byte> out) const override {
    std::memset(out.data(), 0, out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      // Copies just the part of the range that overlaps head_. With an 8-byte head, a read of 8
      // bytes at offset 4 gets head bytes 4 to 7 and then four zeros.
      if (off + static_cast<int64_t>(i) < static_cast<int64_t>(head_.size())) {
        out[i] = head_[static_cast<size_t>(off) + i];
      }
    }
    return {};
  }

 private:
  Bytes head_;
};

// The limit is inclusive. A movie box of exactly 64 * 1024 * 1024 bytes is read, and its zero body
// gives the missing track error; one byte more is refused for its size.
TEST(LerTrilhaTest, MovieBoxLimitIs64MiB) {
  constexpr int64_t kLimit = 67'108'864;
  SyntheticView at_limit(Header(kLimit, "moov"));
  EXPECT_EQ(ErrorOf(LerTrilha(at_limit, kLimit)), "mp4: arquivo sem trilha de vídeo ou áudio");
  SyntheticView over(Header(kLimit + 1, "moov"));
  EXPECT_EQ(ErrorOf(LerTrilha(over, kLimit + 1)),
            "mp4: box \"moov\" grande demais (67108865 bytes)");
}

struct Frag {
  // The arguments are the track id, then the default duration, size and sample flags. Trex(1, 4,
  // 2, 0) in a case below gives samples of 2 bytes that last 4.
  Bytes trex = Trex(1, 0, 0, 0);
  std::vector<Bytes> traf_kids = {};
  // When false, the movie box carries no mvex and the reader is expected to skip the moof.
  bool mvex = true;
};

// ftyp + moov (empty sample table) + one moof holding one traf with the given children.
Bytes FragFile(const Frag& f, int64_t* moof_at = nullptr) {
  // No samples here, so whatever the reader returns must come from the fragment.
  Bytes stbl = Box("stbl", {Stsd(), Stsz(0, {})});
  Bytes moov = Box("moov", {TrakOf(stbl), f.mvex ? Box("mvex", {f.trex}) : Bytes{}});
  // Children are joined as raw bytes in the given order without a check, so a case can end the
  // traf with a broken header.
  Be traf;
  for (const auto& k : f.traf_kids) traf.Add(k);
  Bytes head = Cat({Ftyp(), moov});
  // Everything before the moof is in head, so its size is the moof's file offset. Runs without an
  // explicit base are counted from there.
  if (moof_at) *moof_at = static_cast<int64_t>(head.size());
  return Cat({head, Box("moof", {Box("traf", {traf.b})}), Box("mdat", {Bytes(64)})});
}

TEST(LerTrilhaTest, Fragments) {
  using Row = TrunSample;
  // The flags say that each row carries a duration and a size. The run covers 2 + 3 = 5 bytes, so
  // when it is repeated the second copy starts 5 bytes after the first.
  const TrunFields two{.flags = 0x300,
                       .rows = {Row{.dur = 5, .size = 2}, Row{.dur = 6, .size = 3}}};
  struct Case {
    const char* name;
    // The order of the traf children is part of what is tested: a tfhd for another track makes the
    // reader skip the run, even if a matching tfhd follows it.
    Frag frag;
    // Expected samples as (offset from the moof start, size, dur, cto, sync).
    std::vector<std::tuple<int64_t, uint32_t, uint32_t, int32_t, bool>> want;
    // Cases that expect an error leave want empty, because the loop stops before comparing
    // samples.
    std::string error = "ok";
  } cases[] = {
      {"foreign tfhd adds nothing",
       {.traf_kids = {Tfhd({.id = 2}), Trun(two)}},
       {},
       "mp4: trilha sem amostras"},
      {"a later right tfhd does not clear the mark",
       {.traf_kids = {Tfhd({.id = 2}), Tfhd({.id = 1}), Trun(two)}},
       {},
       "mp4: trilha sem amostras"},
      {"no matching trex gives zero defaults",
       {.trex = Trex(9, 7, 7, 0x10000), .traf_kids = {Tfhd({.id = 1}), Trun({.count = 2})}},
       {{0, 0, 0, 0, true}, {0, 0, 0, 0, true}}},
      {"trun before tfhd uses the moof start and trex defaults",
       {.trex = Trex(1, 4, 2, 0), .traf_kids = {Trun({.count = 2}), Tfhd({.id = 1})}},
       {{0, 2, 4, 0, true}, {2, 2, 4, 0, true}}},
      {"runs follow one another",
       {.traf_kids = {Tfhd({.id = 1}), Trun(two), Trun(two)}},
       {{0, 2, 5, 0, true}, {2, 3, 6, 0, true}, {5, 2, 5, 0, true}, {7, 3, 6, 0, true}}},
      {"negative data offset",
       {.traf_kids = {Tfhd({.id = 1}),
                      Trun({.flags = 0x201, .data_offset = -8, .rows = {Row{.size = 4}}})}},
       {{-8, 4, 0, 0, true}}},
      {"tfhd 0x01 replaces the base",
       {.traf_kids = {Tfhd({.flags = 0x01, .id = 1, .base = 40}),
                      Trun({.flags = 0x201, .data_offset = 2, .rows = {Row{.size = 4}}})}},
       {{2, 4, 0, 0, true}}},  // checked against the absolute 42 below
      {"tfhd defaults",
       {.traf_kids = {Tfhd({.flags = 0x38, .id = 1, .dur = 9, .size = 1, .sample_flags = 0x10000}),
                      Trun({.count = 1})}},
       {{0, 1, 9, 0, false}}},
      {"first-sample flags apply to the first sample only",
       {.traf_kids = {Tfhd({.id = 1}), Trun({.flags = 0x204,
                                             .first_flags = 0x10000,
                                             .rows = {Row{.size = 1}, Row{.size = 1}}})}},
       {{0, 1, 0, 0, false}, {1, 1, 0, 0, true}}},
      {"per-sample flags and offsets",
       {.traf_kids = {Tfhd({.id = 1}), Trun({.flags = 0xE00,
                                             .rows = {Row{.size = 1, .flags = 0x10000, .cto = -3},
                                                      Row{.size = 1, .cto = 7}}})}},
       {{0, 1, 0, -3, false}, {1, 1, 0, 7, true}}},
      {"inner size below the header",
       {.traf_kids = {Tfhd({.id = 1}), Header(4, "trun")}},
       {},
       "mp4: tamanho inválido no box \"trun\""},
      {"inner size past the bytes left",
       {.traf_kids = {Tfhd({.id = 1}), Header(100, "trun")}},
       {},
       "mp4: tamanho inválido no box \"trun\""},
      {"inner header cut", {.traf_kids = {Tfhd({.id = 1}), Bytes(5)}}, {}, "mp4: box cortado"},
      {"moof without mvex is ignored",
       {.traf_kids = {Tfhd({.id = 1}), Trun(two)}, .mvex = false},
       {},
       "mp4: trilha sem amostras"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t moof_at = 0;
    Bytes file = FragFile(c.frag, &moof_at);
    auto t = Read(file);
    // This has to be an ASSERT: if an expected failure turned into success, or the reverse, the
    // lines below would compare against the wrong thing or read a missing track.
    ASSERT_EQ(ErrorOf(t), c.error);
    if (!t) continue;
    // The sizes must agree before the loop indexes both lists with the same i.
    ASSERT_EQ(t->amostras.size(), c.want.size());
    // One case sets an absolute base of 40 in its tfhd. With its data offset of 2 the sample must
    // be at 42, wherever the moof starts.
    int64_t base = std::string_view(c.name) == "tfhd 0x01 replaces the base" ? 40 : moof_at;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& [pos, tam, dur, cto, sync] = c.want[i];
      const Amostra& a = t->amostras[i];
      // The expected offset may be negative: a data offset of -8 puts the sample 8 bytes before
      // the moof, which is still inside the file.
      EXPECT_EQ(a.pos, base + pos) << i;
      EXPECT_EQ(a.tam, tam) << i;
      EXPECT_EQ(a.dur, dur) << i;
      EXPECT_EQ(a.cto, cto) << i;
      EXPECT_EQ(a.sync, sync) << i;
    }
  }
}

// Two limits are covered: ten million samples for a single run, and the track's cap for all its
// runs together.
TEST(LerTrilhaTest, RunSampleCountLimits) {
  // These runs have no per-sample fields, so a count of any size takes no more file bytes than a
  // count of one.
  auto with_runs = [](std::vector<uint32_t> counts) {
    Frag f;
    f.traf_kids.push_back(Tfhd({.id = 1}));
    for (uint32_t n : counts) f.traf_kids.push_back(Trun({.count = n}));
    return FragFile(f);
  };
  auto ten_million = Read(with_runs({10'000'000}));
  ASSERT_TRUE(ten_million) << ErrorOf(ten_million);
  EXPECT_EQ(ten_million->amostras.size(), 10'000'000u);
  // One more than the largest accepted run, so the run is refused for its own count before the
  // track's cap matters.
  EXPECT_EQ(ErrorOf(Read(with_runs({10'000'001}))), "mp4: trun inválido");
  // Many runs together are held to the track's cap, checked before they are stored.
  EXPECT_EQ(ErrorOf(Read(with_runs({6'000'000, 6'000'000}))), "mp4: trilha com amostras demais");
  // 3 + 3 = 6 passes a cap of 5, while 3 + 2 in the next check just reaches it and is accepted.
  EXPECT_EQ(ErrorOf(Read(with_runs({3, 3}), Limits{.max_samples_per_track = 5})),
            "mp4: trilha com amostras demais");
  EXPECT_EQ(ErrorOf(Read(with_runs({3, 2}), Limits{.max_samples_per_track = 5})), "ok");
  // Ten million per-sample sizes declared in 100 bytes never reach an allocation.
  Frag liar;
  liar.traf_kids = {
      Tfhd({.id = 1}),
      Trun({.flags = 0x200, .count = 10'000'000, .rows = std::vector<TrunSample>(25)})};
  // The count calls for 40,000,000 bytes of sizes, but 25 rows of 4 bytes are there, so the run
  // must be reported as cut.
  EXPECT_EQ(ErrorOf(Read(FragFile(liar))), "mp4: trun cortado");
}

TEST(LerTrilhaTest, OverflowingPositionsAreErrorsNotWraps) {
  // A 32-bit size of 1 announces a 64-bit size behind the type. INT64_MAX added to the box's own
  // offset would not fit a signed 64-bit number, so the end check must not compute that sum
  // unguarded.
  Bytes huge = Cat({FileOf(TrakOf(SmallStbl())), Be().U32(1).Str("free").U64(INT64_MAX).b});
  EXPECT_EQ(ErrorOf(Read(huge)), "mp4: box \"free\" passa do fim do arquivo");

  Frag high_base;
  // The sample starts at 2^63 - 8, which still fits a signed 64-bit offset, but its 16 bytes would
  // end at 2^63 + 8, which does not.
  high_base.traf_kids = {Tfhd({.flags = 0x01, .id = 1, .base = (uint64_t{1} << 63) - 8}),
                         Trun({.flags = 0x200, .rows = {TrunSample{.size = 16}}})};
  EXPECT_EQ(ErrorOf(Read(FragFile(high_base))),
            "mp4: amostra fora do arquivo (download incompleto?)");

  Frag below_zero;
  // Base 0 plus the smallest 32-bit offset gives -2147483648. A check against the file's end alone
  // would let this through.
  below_zero.traf_kids = {
      Tfhd({.flags = 0x01, .id = 1, .base = 0}),
      Trun({.flags = 0x201, .data_offset = INT32_MIN, .rows = {TrunSample{.size = 1}}})};
  EXPECT_EQ(ErrorOf(Read(FragFile(below_zero))),
            "mp4: amostra fora do arquivo (download incompleto?)");
}

TEST(LerTrilhaTest, SampleTableRules) {
  // The children keep the order given, so a block can put co64 ahead of stco and show that the
  // choice does not depend on which comes last.
  auto trak = [](std::initializer_list<Bytes> stbl_kids,
                 const Bytes& minf_extra = Cat({Vmhd(), Dinf()})) {
    Be s;
    // Added for every block, since a table without stsd is refused before the rule under test is
    // reached.
    s.Add(Stsd());
    for (const auto& k : stbl_kids) s.Add(k);
    return TrakOf(Box("stbl", {s.b}), Hdlr("vide"), Mdhd(1000), minf_extra);
  };
  {
    SCOPED_TRACE("constant stsz, stco wins over co64");
    // Three samples of 5 bytes in one chunk. The stco offset gives 2, 7 and 12; the co64 offset
    // would have given 1, 6 and 11.
    auto t = Read(FileOf(trak({Stsz(5, {}, 3), Stsc({{1, 3}}), Co64({1}), Stco({2})})));
    ASSERT_TRUE(t) << ErrorOf(t);
    ASSERT_EQ(t->amostras.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(t->amostras[i].tam, 5u);
      EXPECT_EQ(t->amostras[i].pos, 2 + 5 * static_cast<int64_t>(i));
    }
  }
  {
    SCOPED_TRACE("vmhd and smhd: smhd stays; ctts negatives; stss 0 and above ignored");
    // The first ctts entry covers sample 0 with -2, the second covers samples 1 and 2 with 4.
    // Numbers in stss count from 1, so 2 marks index 1, while 0 and 4 fall outside the three
    // samples.
    auto t = Read(FileOf(trak(
        {Stsz(1, {}, 3), Stsc({{1, 3}}), Stco({0}), Ctts({{1, -2}, {2, 4}}, 1), Stss({0, 2, 4})},
        Cat({Vmhd(), Smhd(), Dinf()}))));
    ASSERT_TRUE(t) << ErrorOf(t);
    // The media header is kept as a complete box with its own header bytes, which is what lets the
    // writer put it into minf unchanged.
    EXPECT_EQ(Bytes(t->mhd.begin(), t->mhd.end()), Smhd());
    EXPECT_EQ(Bytes(t->dinf.begin(), t->dinf.end()), Dinf());
    EXPECT_EQ(t->amostras[0].cto, -2);
    EXPECT_EQ(t->amostras[2].cto, 4);
    EXPECT_FALSE(t->amostras[0].sync);
    EXPECT_TRUE(t->amostras[1].sync);
    EXPECT_FALSE(t->amostras[2].sync);
  }
  {
    SCOPED_TRACE("empty stss, stts shorter than the samples, no media headers");
    // The stss box is present but lists nothing, so no sample may come out as sync.
    auto t = Read(FileOf(
        trak({Stsz(1, {}, 3), Stsc({{1, 3}}), Stco({0}), Stss({}), Stts({{2, 7}})}, Bytes{})));
    ASSERT_TRUE(t) << ErrorOf(t);
    for (const auto& a : t->amostras) EXPECT_FALSE(a.sync);
    EXPECT_EQ(t->amostras[1].dur, 7u);
    // The single stts entry covers two samples of 7. The third is left with duration 0, and the
    // total stays at 14.
    EXPECT_EQ(t->amostras[2].dur, 0u);
    EXPECT_EQ(t->Duracao(), 14u);
    // An empty value stands for a missing box; the writer tests for it and builds a default.
    EXPECT_TRUE(t->mhd.empty());
    EXPECT_TRUE(t->dinf.empty());
  }
  {
    SCOPED_TRACE("two traks: the first is read");
    Track audio{.handler = "soun", .timescale = 48000, .sizes = {9, 9}, .id = 2};
    Track video{.sizes = {4, 5, 6}};
    // Position in the file decides, not id or kind: the audio track has id 2 but comes first, so
    // it is the one returned.
    auto t = Read(PlainFile({audio, video}));
    ASSERT_TRUE(t) << ErrorOf(t);
    EXPECT_EQ(t->handler, "soun");
    EXPECT_EQ(t->escala, 48000u);
    EXPECT_EQ(t->amostras.size(), 2u);
    EXPECT_EQ(t->idioma, 0x55c4);
  }
}

// Reference model for the sweep: for every chunk it walks the whole table, and the last entry in
// table order that starts at or before the chunk wins. Entries {3,4} then {1,2} give 2 for all of
// four chunks, while the sorted order gives 2, 2, 4, 4. Chunks that no entry reaches stay at 0.
std::vector<uint32_t> NaivePerChunk(const std::vector<detail::StscE>& e, size_t chunks) {
  std::vector<uint32_t> out(chunks, 0);
  for (size_t c = 1; c <= chunks; ++c) {
    for (const auto& s : e) {
      // Chunk numbers count from 1 and the output from 0.
      if (s.primeiro <= c) out[c - 1] = s.por_chunk;
    }
  }
  return out;
}

TEST(LerTrilhaTest, StscSweepEqualsTheTableWalk) {
  // The fixed seed makes every run test the same tables, so a reported round can be repeated.
  std::mt19937 rng(21);
  for (int round = 0; round < 1000; ++round) {
    // The small ranges make awkward tables frequent: no entries, a first chunk of 0, repeated
    // first chunks, and entries beyond the last chunk.
    std::vector<detail::StscE> e(rng() % 12);
    for (auto& s : e) s = {static_cast<uint32_t>(rng() % 20), static_cast<uint32_t>(rng() % 5)};
    size_t chunks = rng() % 30;
    ASSERT_EQ(detail::AmostrasPorChunk(e, chunks), NaivePerChunk(e, chunks)) << "round " << round;
  }
}

// There is no timer. A walk of the whole table for each chunk would take about 15 trillion steps,
// so a quadratic reader shows up as a test that does not finish in practice.
TEST(LerTrilhaTest, FourMillionChunksWithUnsortedStscReadQuickly) {
  constexpr uint32_t kChunks = 3'900'000;
  Be stsc, stco;
  // The first word is the version and flags, the second the number of entries that follow.
  stsc.U32(0).U32(kChunks);
  stco.U32(0).U32(kChunks);
  // Entries in descending order of first chunk, each naming its own chunk.
  for (uint32_t i = 0; i < kChunks; ++i) stsc.U32(kChunks - i).U32(1).U32(1);
  // Chunk i starts at offset i and holds one sample of one byte, so the last sample must be at
  // kChunks - 1.
  for (uint32_t i = 0; i < kChunks; ++i) stco.U32(i);
  Bytes stbl = Cat({Stsd(), Stsz(1, {}, kChunks), Box("stsc", {stsc.b}), Box("stco", {stco.b})});
  std::vector<Amostra> out;
  ASSERT_TRUE(detail::LerStbl(stbl, {}, out));
  ASSERT_EQ(out.size(), kChunks);
  EXPECT_EQ(out.back().pos, kChunks - 1);
}

}  // namespace
}  // namespace moxel::mp4mux
