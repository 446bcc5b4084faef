/*
 * Checks the joining of a video MP4 and an audio MP4 into one file, at two levels. The planning
 * steps (chunk interleaving, offset and header widths, moov building) get tracks made in memory by
 * Synthetic, so sizes past 4 GiB need no real file. Juntar itself gets small files in a temporary
 * folder, and its output is parsed again with Mp4Walker and compared with what the builder put in,
 * down to the sample bytes. The last tests drive the failure paths: a refused input must leave an
 * existing output untouched, while a cancel or a failed write midway must leave no output.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mp4mux/internal.h"
#include "mp4mux/test_files.h"
#include "testing/mp4_builder.h"
#include "testing/mp4_walker.h"
#include "testing/temp_dir.h"

namespace moxel::mp4mux {
namespace {

using namespace testing::mp4;
using detail::Pedaco;

// A track built in memory: header boxes from the builder, samples as given.
Trilha Synthetic(const std::string& handler, uint32_t escala, std::vector<Amostra> as,
                 uint8_t tkhd_version = 0) {
  Trilha t;
  t.handler = handler;
  t.escala = escala;
  t.amostras = std::move(as);
  Bytes tk = Tkhd(tkhd_version, 9, 0), hd = Hdlr(handler), sd = Stsd();
  t.moov = Cat({tk, hd, sd});
  // The three header spans are cut from t.moov at running sizes, so the buffer has to be complete
  // before this line and must not change afterwards, or they would show the wrong bytes.
  std::span<const std::byte> all(t.moov);
  t.tkhd = all.subspan(0, tk.size());
  t.hdlr = all.subspan(tk.size(), hd.size());
  t.stsd = all.subspan(tk.size() + hd.size());
  return t;
}

// The samples differ in duration alone; tam is shared and the other fields are constants, which is
// enough for tests that look at timing.
std::vector<Amostra> Durations(std::vector<uint32_t> durs, uint32_t tam = 1) {
  std::vector<Amostra> out;
  for (auto d : durs) out.push_back({0, tam, d, 0, true});
  return out;
}

TEST(IntercalarTest, Plans) {
  struct Case {
    const char* name;
    uint32_t v_escala;
    std::vector<uint32_t> v;
    uint32_t a_escala;
    std::vector<uint32_t> a;
    // Each expected chunk is track index, first sample and sample count. In the first case a
    // sample lasts 5/10 = 0.5 s, so it fills a chunk by itself and the tracks alternate. In the
    // second a video sample lasts 1/4 s and an audio sample 1/8 s, so half a second is 2 video or
    // 4 audio samples, and the 13 audio samples become 4 + 4 + 4 + 1. In the third the audio time
    // never advances, so no cut is reached.
    std::vector<std::tuple<int, size_t, size_t>> want;
  } cases[] = {
      {"video wins ties",
       10,
       {5, 5, 5},
       10,
       {5, 5, 5},
       {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}}},
      {"the rest of the longer track is still cut at half a second",
       4,
       {1, 1},
       8,
       std::vector<uint32_t>(13, 1),
       {{0, 0, 2}, {1, 0, 4}, {1, 4, 4}, {1, 8, 4}, {1, 12, 1}}},
      {"durations all 0 form one chunk at the first pick",
       10,
       {5, 5},
       10,
       {0, 0, 0},
       {{0, 0, 1}, {1, 0, 3}, {0, 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trilha v = Synthetic("vide", c.v_escala, Durations(c.v));
    Trilha a = Synthetic("soun", c.a_escala, Durations(c.a));
    // The position in this array is the index the plan reports as trilha, so the video has to come
    // first for the expected tuples to hold.
    const Trilha* ts[] = {&v, &a};
    auto plan = detail::Intercalar(ts);
    std::vector<std::tuple<int, size_t, size_t>> got;
    for (const auto& p : plan) got.emplace_back(p.trilha, p.ini, p.quant);
    EXPECT_EQ(got, c.want);
  }
}

TEST(LargurasTest, OffsetAndHeaderWidths) {
  // Rows 1 and 2 bracket the payload size from which 64-bit offsets are chosen: 4,278,190,080 is
  // 2^32 - 2^24, 16 MiB below 4 GiB. Rows 3 and 4 bracket the mdat header: 4,294,967,287 + 8 is
  // 2^32 - 1, the largest 32-bit box size, and one byte more needs the 16-byte form. Rows 5 and 6
  // bracket offset + last: 0xFFFFFFFF still fits in 32 bits, the next value does not.
  struct Case {
    uint64_t payload, offset;
    int64_t last;
    bool co64;
    int header;
  } cases[] = {
      {4'278'190'079, 0, 0, false, 8},         {4'278'190'080, 0, 0, true, 8},
      {4'294'967'287, 0, 0, true, 8},          {4'294'967'288, 0, 0, true, 16},
      {1000, 0xFFFFFFFF - 500, 500, false, 8}, {1000, 0xFFFFFFFF - 499, 500, true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto l = detail::Larguras(c.payload, c.offset, c.last);
    EXPECT_EQ(l.co64, c.co64);
    EXPECT_EQ(l.mdat_cabecalho, c.header);
  }
}

TEST(LargurasTest, ManyChunksChooseWideOffsetsThatReadBackExactly) {
  // 4.27 GB of payload stays under the payload threshold, but the movie box in
  // front of it pushes the last chunks past 4 GiB.
  constexpr size_t kSamples = 4'270'000;
  // A sample is 1000 bytes and lasts 500/1000 = 0.5 s, so it gets a chunk of its own. The payload
  // of 4,270,000,000 bytes is under 4,278,190,080, but 8 bytes per chunk offset and 4 per sample
  // size add about 51 MB in front of it, which carries the last offsets over 4,294,967,295.
  std::vector<Amostra> as(kSamples, Amostra{0, 1000, 500, 0, true});
  Trilha v = Synthetic("vide", 1000, std::move(as));
  const Trilha* ts[] = {&v};
  auto m = detail::Planejar(ts);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->largura.co64);
  ASSERT_EQ(m->plano.size(), kSamples);
  // Moves the movie box alone out of m; plano and offset are still needed below.
  Mp4Walker w(std::move(m->moov));
  ASSERT_EQ(w.Error(), "");
  const auto* co64 = w.Find("moov/trak/mdia/minf/stbl/co64");
  ASSERT_NE(co64, nullptr);
  auto offsets = w.Table64(*co64);
  ASSERT_EQ(offsets.size(), kSamples);
  // A stored offset must be the payload's file position plus the chunk's position inside the
  // payload. ASSERT stops at the first wrong row, which matters with 4,270,000 of them.
  for (size_t i = 0; i < kSamples; ++i) {
    ASSERT_EQ(offsets[i], m->offset + static_cast<uint64_t>(m->plano[i].pos)) << i;
  }
  // The payload starts after a 32-byte ftyp, the moov and an mdat header of 8 bytes, since
  // 4,270,000,008 still fits a 32-bit box size.
  EXPECT_EQ(m->offset, 32 + w.Top()[0].size + 8);
}

// Puts two input files in the test's temporary folder and joins them there. Join writes the same
// two input names on each call, so a test can run several pairs in a loop.
class JuntarTest : public testing::TempDirTest {
 protected:
  std::filesystem::path Put(const std::string& name, const Bytes& bytes) {
    auto p = tmp_ / name;
    Spill(p, bytes);
    return p;
  }
  Status Join(const Bytes& video, const Bytes& audio, const std::string& out = "out.mp4") {
    return Juntar(Context::Background(), Put("v.mp4", video), Put("a.mp4", audio), tmp_ / out);
  }
};

// Four samples of 512 units at 12800 per second, 0.16 s in all, with the traits the layout test
// looks for: a first ctos of 1024, a negative one, a partial sync list and no media headers of its
// own.
Track VideoTrack() {
  return Track{.sizes = {40, 30, 20, 25},
               .durs = {512, 512, 512, 512},
               .ctos = {1024, -512, 0, 512},
               .sync = std::vector<uint32_t>{1, 3},
               .media_headers = false};
}
// Six samples of 1024 units at 48000 per second make 0.128 s, shorter than the video, so the movie
// duration has to come from the other track. The id feeds SampleByte, which gives the expected
// content of each sample.
Track AudioTrack() {
  return Track{.handler = "soun",
               .timescale = 48000,
               .sizes = {7, 8, 9, 10, 11, 12},
               .durs = std::vector<uint32_t>(6, 1024),
               .entry = "mp4a",
               .id = 2};
}

TEST_F(JuntarTest, OutputLayout) {
  ASSERT_TRUE(Join(PlainFile({VideoTrack()}), PlainFile({AudioTrack()})));
  Mp4Walker w(Slurp(tmp_ / "out.mp4"));
  ASSERT_EQ(w.Error(), "");
  ASSERT_EQ(w.Top().size(), 3u);
  EXPECT_EQ(w.Top()[0].type, "ftyp");
  auto ftyp = w.Whole(w.Top()[0]);
  EXPECT_EQ(Bytes(ftyp.begin(), ftyp.end()), Ftyp());
  EXPECT_EQ(w.Top()[1].type, "moov");
  EXPECT_EQ(w.Top()[2].type, "mdat");

  // The walker's offsets count from the box content, past the 8-byte box header. In a version 0
  // mvhd, 12 is the timescale, 16 the duration and 96 the next track ID, here 3 because the tracks
  // took 1 and 2.
  const auto* mvhd = w.Find("moov/mvhd");
  ASSERT_NE(mvhd, nullptr);
  EXPECT_EQ(mvhd->size, 108u);
  EXPECT_EQ(w.U32(*mvhd, 12), 1000u);
  EXPECT_EQ(w.U32(*mvhd, 16), 160u);  // 2048 / 12800 s, the longer track
  EXPECT_EQ(w.U32(*mvhd, 96), 3u);

  const auto* vt = w.Find("moov/trak[0]/tkhd");
  const auto* at = w.Find("moov/trak[1]/tkhd");
  ASSERT_TRUE(vt && at);
  EXPECT_EQ(w.U32(*vt, 12), 1u);
  EXPECT_EQ(w.U32(*at, 12), 2u);
  // Flag bits 1 and 2 mark the track as enabled and as part of the presentation.
  EXPECT_EQ(w.Flags(*vt) & 0xFF, 3u);

  // Video: first cto 1024 gives an edit list; a negative offset gives ctts v1;
  // samples 1 and 3 sync. Audio: no edit list, no ctts, no stss.
  const auto* elst = w.Find("moov/trak[0]/edts/elst");
  ASSERT_NE(elst, nullptr);
  // One entry, whose media time at 12 equals the first sample's offset, so the presentation starts
  // at that sample's time and not 1024 / 12800 = 0.08 s before it.
  EXPECT_EQ(w.U32(*elst, 4), 1u);
  EXPECT_EQ(w.U32(*elst, 12), 1024u);
  EXPECT_EQ(w.Find("moov/trak[1]/edts"), nullptr);
  const auto* ctts = w.Find("moov/trak[0]/mdia/minf/stbl/ctts");
  ASSERT_NE(ctts, nullptr);
  // Version 1 makes the offsets signed; read as version 0, -512 would become 4,294,966,784.
  EXPECT_EQ(w.Version(*ctts), 1);
  const auto* stss = w.Find("moov/trak[0]/mdia/minf/stbl/stss");
  ASSERT_NE(stss, nullptr);
  EXPECT_EQ(w.Table32(*stss, 1), (std::vector<std::vector<uint32_t>>{{1}, {3}}));
  EXPECT_EQ(w.Find("moov/trak[1]/mdia/minf/stbl/stss"), nullptr);
  EXPECT_EQ(w.Find("moov/trak[1]/mdia/minf/stbl/ctts"), nullptr);

  // Built media headers for the video (it had none), copied ones for the audio.
  const auto* vmhd = w.Find("moov/trak[0]/mdia/minf/vmhd");
  ASSERT_NE(vmhd, nullptr);
  EXPECT_EQ(Bytes(w.Whole(*vmhd).begin(), w.Whole(*vmhd).end()), Vmhd());
  const auto* vdinf = w.Find("moov/trak[0]/mdia/minf/dinf");
  ASSERT_NE(vdinf, nullptr);
  EXPECT_EQ(Bytes(w.Whole(*vdinf).begin(), w.Whole(*vdinf).end()), Dinf());
  const auto* smhd = w.Find("moov/trak[1]/mdia/minf/smhd");
  ASSERT_NE(smhd, nullptr);
  EXPECT_EQ(Bytes(w.Whole(*smhd).begin(), w.Whole(*smhd).end()), Smhd());

  // Sizes are never the constant form; offsets point at each chunk's bytes.
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    std::string stbl = "moov/trak[" + std::to_string(t) + "]/mdia/minf/stbl/";
    const auto* stsz = w.Find(stbl + "stsz");
    const auto* stco = w.Find(stbl + "stco");
    const auto* stsc = w.Find(stbl + "stsc");
    ASSERT_TRUE(stsz && stco && stsc);
    EXPECT_EQ(w.U32(*stsz, 4), 0u);
    // In stsz the constant-size word stands before the row count; the extra 4 skips it.
    auto sizes = w.Table32(*stsz, 1, 4);
    auto chunks = w.Table32(*stco, 1);
    auto runs = w.Table32(*stsc, 3);
    const Track tr = t == 0 ? VideoTrack() : AudioTrack();
    ASSERT_EQ(sizes.size(), tr.sizes.size());
    // Runs on over all chunks of the track, so the check after the loop proves that the chunks
    // together hold exactly the track's samples.
    size_t sample = 0;
    for (size_t c = 0; c < chunks.size(); ++c) {
      uint32_t per = 0;
      for (const auto& r : runs) {
        // An stsc row names the first chunk, counted from 1, that it applies to. Rows ascend, so
        // the last one not past c + 1 wins: rows (1, 4) and (3, 2) would give chunk 2 four samples
        // and chunk 3 two.
        if (r[0] <= c + 1) per = r[1];
      }
      // Chunk offsets are absolute in the file, so the bytes are read straight from the whole
      // output, each sample right behind the one before it.
      size_t at = chunks[c][0];
      for (uint32_t k = 0; k < per; ++k, ++sample) {
        ASSERT_EQ(sizes[sample][0], tr.sizes[sample]);
        for (uint32_t b = 0; b < tr.sizes[sample]; ++b) {
          ASSERT_EQ(w.Bytes()[at + b], SampleByte(tr.id, sample)) << sample;
        }
        at += tr.sizes[sample];
      }
    }
    EXPECT_EQ(sample, tr.sizes.size());
    // Neighbouring rows with the same count would mean that one run of chunks was split in two.
    for (size_t r = 1; r < runs.size(); ++r) EXPECT_NE(runs[r][1], runs[r - 1][1]);
  }
}

TEST_F(JuntarTest, HeaderVariants) {
  struct Case {
    const char* name;
    Track video;
    bool elst;
    // A missing stss tells readers that all samples are sync, so a track with no sync sample needs
    // the box present with zero rows. The two states must not be mixed up.
    bool stss;
    std::vector<std::vector<uint32_t>> stss_rows;
  } cases[] = {
      {"first offset 0: no edit list", Track{.sizes = {5, 5}, .ctos = {0, 1024}}, false, false, {}},
      {"every sample sync: no stss", Track{.sizes = {5, 5}}, false, false, {}},
      {"no sync sample: empty stss",
       Track{.sizes = {5, 5}, .sync = std::vector<uint32_t>{}},
       false,
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Join(PlainFile({c.video}), PlainFile({AudioTrack()})));
    Mp4Walker w(Slurp(tmp_ / "out.mp4"));
    ASSERT_EQ(w.Error(), "");
    EXPECT_EQ(w.Find("moov/trak[0]/edts/elst") != nullptr, c.elst);
    const auto* stss = w.Find("moov/trak[0]/mdia/minf/stbl/stss");
    ASSERT_EQ(stss != nullptr, c.stss);
    if (stss) {
      EXPECT_EQ(w.Table32(*stss, 1), c.stss_rows);
    }
    const auto* ctts = w.Find("moov/trak[0]/mdia/minf/stbl/ctts");
    // A track without offsets may have no ctts; where there is one, offsets that are not negative
    // keep version 0.
    if (ctts) {
      EXPECT_EQ(w.Version(*ctts), 0);
    }
  }
}

TEST(MontarMoovTest, LongTracksAndVersionOneHeaders) {
  // 2^32 media units: mdhd version 1; a version 1 tkhd keeps its version and a
  // 64-bit duration; the 32-bit movie durations saturate.
  Trilha v = Synthetic("vide", 1, {{0, 1, 0xFFFFFFFF, 0, true}, {1, 1, 1, 0, true}}, 1);
  Trilha a = Synthetic("soun", 1, {{0, 1, 1, 0, true}});
  const Trilha* ts[] = {&v, &a};
  auto plan = detail::Intercalar(ts);
  auto moov = detail::MontarMoov(ts, plan, 100, false);
  ASSERT_TRUE(moov) << moov.error().Text();
  Mp4Walker w(std::move(*moov));
  ASSERT_EQ(w.Error(), "");
  const auto* mdhd = w.Find("moov/trak[0]/mdia/mdhd");
  ASSERT_NE(mdhd, nullptr);
  EXPECT_EQ(w.Version(*mdhd), 1);
  // 0xFFFFFFFF + 1 = 2^32 no longer fits the 32-bit duration of version 0; in version 1 the
  // duration is 64 bits wide, at 24.
  EXPECT_EQ(w.U64(*mdhd, 24), uint64_t{1} << 32);
  const auto* tkhd = w.Find("moov/trak[0]/tkhd");
  ASSERT_NE(tkhd, nullptr);
  EXPECT_EQ(w.Version(*tkhd), 1);
  // The 64-bit creation and modification times of version 1 move the track ID to 20 and the
  // duration to 28. That duration counts in the movie timescale of 1000, so 2^32 seconds become
  // 2^32 * 1000 units.
  EXPECT_EQ(w.U32(*tkhd, 20), 1u);
  EXPECT_EQ(w.U64(*tkhd, 28), (uint64_t{1} << 32) * 1000);
  const auto* mvhd = w.Find("moov/mvhd");
  EXPECT_EQ(w.U32(*mvhd, 16), 0xFFFFFFFFu);
  // This track is one unit long and keeps version 0 beside the video's version 1: the width is
  // chosen per track.
  const auto* amdhd = w.Find("moov/trak[1]/mdia/mdhd");
  EXPECT_EQ(w.Version(*amdhd), 0);
}

TEST(MontarMoovTest, PutAndTkhdAreBounded) {
  // A write has to end inside the box. For 10 bytes, 7 + 4 = 11 and 3 + 8 = 11 are one too many,
  // while 6 + 4 = 10 just fits; position 100 lies wholly outside.
  Bytes box(10);
  EXPECT_FALSE(detail::PutU32(box, 7, 1));
  EXPECT_FALSE(detail::PutU64(box, 3, 1));
  EXPECT_FALSE(detail::PutU32(box, 100, 1));
  EXPECT_TRUE(detail::PutU32(box, 6, 1));
  Bytes tkhd = Tkhd(0, 1, 5);
  // The version 0 duration takes content bytes 20 to 23, so 24 bytes behind the 8-byte box header
  // are the least that works. Length 8 leaves not even a version byte, 12 just version and flags,
  // and 8 + 23 is one byte short.
  for (size_t len : {size_t{8}, size_t{12}, size_t{8 + 23}}) {
    auto r = detail::AjustarTkhd(std::span(tkhd).first(len), 1, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "mp4: tkhd curto demais");
  }
  EXPECT_TRUE(detail::AjustarTkhd(std::span(tkhd).first(8 + 24), 1, 1));
  Bytes v1 = Tkhd(1, 1, 5);
  // Version 1 has its 64-bit duration at content bytes 28 to 35, so here the least content is 36
  // bytes.
  EXPECT_FALSE(detail::AjustarTkhd(std::span(v1).first(8 + 35), 1, 1));
  EXPECT_TRUE(detail::AjustarTkhd(std::span(v1).first(8 + 36), 1, 1));
}

TEST_F(JuntarTest, ErrorsAndFileState) {
  Bytes video = PlainFile({VideoTrack()});
  Bytes audio = PlainFile({AudioTrack()});
  Bytes damaged(video.begin(), video.begin() + 60);
  // A track header cut to 20 content bytes, still a well-formed box.
  Track short_tkhd = VideoTrack();
  Bytes short_file = PlainFile({short_tkhd});
  {
    Mp4Walker w(short_file);
    const auto* tk = w.Find("moov/trak/tkhd");
    ASSERT_NE(tk, nullptr);
    // Turn the tail of the tkhd into a "free" box inside the trak.
    size_t at = tk->start;
    // 20 content bytes are 4 short of the end of a version 0 duration. The bytes behind them get a
    // box header of their own, so the trak's size stays right and parsing reaches the length check
    // instead of failing on structure. A 92-byte tkhd would leave a free box of 64.
    size_t keep = 8 + 20;
    uint32_t rest = static_cast<uint32_t>(tk->size - keep);
    // Rewriting the low byte of the big-endian size is enough while the upper three are zero, as
    // they are for a box under 256 bytes.
    short_file[at + 3] = std::byte(keep);
    short_file[at + keep + 0] = std::byte(rest >> 24);
    short_file[at + keep + 1] = std::byte(rest >> 16);
    short_file[at + keep + 2] = std::byte(rest >> 8);
    short_file[at + keep + 3] = std::byte(rest);
    std::memcpy(&short_file[at + keep + 4], "free", 4);
  }
  // Every video sample points at the same 90 bytes: the plan outgrows the inputs.
  Bytes stbl =
      Box("stbl", {Stsd(), Stsz(90, {}, 400), Stsc({{1, 1}}), Stco(std::vector<uint32_t>(400, 0))});
  // 400 samples of 90 bytes ask for 36,000 payload bytes from a file whose 400 chunk offsets take
  // 1,600.
  Bytes overlapping = Cat(
      {Ftyp(), Box("moov", {Box("trak", {Tkhd(0, 1, 0), Box("mdia", {Mdhd(1000), Hdlr("vide"),
                                                                     Box("minf", {stbl})})})})});
  struct Case {
    const char* name;
    Bytes video, audio;
    // Matched as a prefix, which leaves the parser's own detail for the damaged files open.
    std::string want;
  } cases[] = {
      {"two videos", video, video, "mp4: o segundo arquivo não é áudio"},
      {"two audios", audio, audio, "mp4: o primeiro arquivo não é vídeo"},
      {"damaged video", damaged, audio, "vídeo: mp4: "},
      {"damaged audio", video, damaged, "áudio: mp4: "},
      {"short tkhd", short_file, audio, "vídeo: mp4: tkhd curto demais"},
      {"overlapping samples", overlapping, audio, "mp4: amostras sobrepostas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five known bytes are put back before each case, so a case is judged by its own effect on the
    // output.
    Spill(tmp_ / "out.mp4", Bytes(5, std::byte{'x'}));
    auto r = Join(c.video, c.audio);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    // A failure before the output is made leaves what was there.
    EXPECT_EQ(Slurp(tmp_ / "out.mp4"), Bytes(5, std::byte{'x'}));
  }
  {
    SCOPED_TRACE("no output created when absent");
    std::filesystem::remove(tmp_ / "out.mp4");
    ASSERT_FALSE(Join(short_file, audio));
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "out.mp4"));
  }
  {
    SCOPED_TRACE("an existing output is replaced on success");
    Spill(tmp_ / "out.mp4", Bytes(5, std::byte{'x'}));
    ASSERT_TRUE(Join(video, audio));
    EXPECT_EQ(Mp4Walker(Slurp(tmp_ / "out.mp4")).Top()[0].type, "ftyp");
  }
}

// Wraps the real descriptor writer: cancels after its first write, or fails.
class TestSink final : public detail::Sink {
 public:
  // The context is not owned and must outlive the sink; null turns cancelling off.
  TestSink(int fd, Context* cancel, bool fault) : fd_(fd), cancel_(cancel), fault_(fault) {}
  Status Write(std::span<const std::byte> b) override {
    if (fault_) return Fail("disco cheio");
    auto r = fd_.Write(b);
    // The write's own result is still returned, so the join has to notice the cancelled context by
    // itself.
    if (cancel_) cancel_->Cancel();
    return r;
  }

 private:
  detail::FdSink fd_;
  Context* cancel_;
  bool fault_;
};

TEST_F(JuntarTest, CancelAndWriteFaultRemoveTheOutput) {
  // Three megabytes of video so the 1 MiB buffer is written before the last chunk.
  Track big{.sizes = std::vector<uint32_t>(60, 50'000), .durs = std::vector<uint32_t>(60, 6400)};
  // 60 samples of 50,000 bytes are 3,000,000 bytes, and 6400 / 12800 = 0.5 s puts each in its own
  // chunk. The first write thus comes with many chunks still to go, and the cancel it triggers has
  // a later step to be noticed in.
  auto v = Put("v.mp4", PlainFile({big}));
  auto a = Put("a.mp4", PlainFile({AudioTrack()}));
  for (bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "write fault" : "cancel");
    // A new context per pass keeps the first pass's cancel away from the write fault, which
    // expects a different error.
    Context ctx = Context::WithCancel(Context::Background());
    auto r = detail::JuntarCom(ctx, v, a, tmp_ / "out.mp4", [&](int fd) {
      return std::make_unique<TestSink>(fd, fault ? nullptr : &ctx, fault);
    });
    ASSERT_FALSE(r);
    if (fault) {
      EXPECT_EQ(r.error().Text(), "disco cheio");
    } else {
      EXPECT_TRUE(IsKind(r.error(), kCancelled)) << r.error().Text();
    }
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "out.mp4"));
  }
}

}  // namespace
}  // namespace moxel::mp4mux
