/*
 * Joins one video and one audio input into a single MP4 whose movie box comes before the media
 * data, copying the sample bytes unchanged. Both inputs are parsed first, then Planejar cuts their
 * samples into alternating chunks and builds the movie box, and Escrever streams everything out
 * through one buffer. Chunk offsets depend on the size of the box that stores them, so that box is
 * built once with offset 0 to measure it and again with the real offset. The table builder and the
 * byte copier walk the same plan in the same order; a change to one that the other does not follow
 * makes the offsets point at the wrong bytes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/files.h"
#include "base/user_texts.h"
#include "mp4mux/internal.h"

namespace moxel::mp4mux {

using namespace detail;

namespace {

// This is 16 MiB below the 32-bit limit. A larger payload gets 64-bit chunk offsets at once,
// before the size of the movie box is known.
constexpr uint64_t kStcoMaxPayload = 0xFEFFFFFF;
constexpr uint64_t kU32Max = 0xFFFFFFFF;

// Appends big-endian numbers and boxes to a byte vector.
struct Out {
  Bytes b;
  void U8(uint8_t v) { b.push_back(std::byte{v}); }
  void U16(uint16_t v) { Put<2>(v); }
  void U32(uint32_t v) { Put<4>(v); }
  void U64(uint64_t v) { Put<8>(v); }
  // Writes the low N bytes of v, highest first, and drops anything above them. U16(0x0100) appends
  // 01 and then 00.
  template <int N>
  void Put(uint64_t v) {
    size_t at = b.size();
    b.resize(at + N);
    for (int i = 0; i < N; ++i) b[at + i] = std::byte(static_cast<uint8_t>(v >> (8 * (N - 1 - i))));
  }
  void Str(std::string_view s) {
    for (char c : s) U8(static_cast<uint8_t>(c));
  }
  void Zeros(size_t n) { b.insert(b.end(), n, std::byte{0}); }
};

// Values too large for a 32-bit field become 0xFFFFFFFF instead of wrapping to a small number.
uint32_t Sat32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, kU32Max)); }

// Duration in milliseconds, rounded down: 96000 units at a scale of 48000 give 2000. The product
// is formed in 128 bits because a 64-bit one could overflow, and the quotient is capped. The scale
// must not be 0, and the reader refuses tracks where it is.
uint64_t Duracao1000(const Trilha& t) {
  unsigned __int128 v = static_cast<unsigned __int128>(t.Duracao()) * 1000 / t.escala;
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                  : static_cast<uint64_t>(v);
}

// 8 header bytes plus 4 + 4 + 16 make 32, the number Planejar adds as a constant. A change of
// length here must be made there too, or all chunk offsets shift.
Bytes Ftyp() {
  Out o;
  o.Str("isom");
  o.U32(0x200);
  o.Str("isomiso2avc1mp41");
  return Mkbox("ftyp", {o.b});
}

// dur is in milliseconds, the movie's time scale, while mdhd below uses the track's own scale.
// indice selects this track's chunks in the plan, and offset is the file position of the first
// payload byte.
Result<Bytes> MontarTrak(const Trilha& t, uint32_t id, uint64_t dur, std::span<const Pedaco> plano,
                         int indice, uint64_t offset, bool co64) {
  auto tkhd = AjustarTkhd(t.tkhd, id, dur);
  if (!tkhd) return Fail(tkhd.error());

  Bytes edts;
  // The first sample decodes at 0 but is shown at its composition offset. Starting the edit at
  // that media time, say 1024, moves the first picture to movie time 0.
  if (t.handler == "vide" && !t.amostras.empty() && t.amostras[0].cto > 0) {
    Out e;
    e.U32(1);
    e.U32(Sat32(dur));
    e.U32(static_cast<uint32_t>(t.amostras[0].cto));
    // The playback rate is 16.16 fixed point, so these two halves mean 1.0.
    e.U16(1);
    e.U16(0);
    edts = Mkbox("edts", {Fullbox("elst", 0, 0, {e.b})});
  }

  const uint64_t media = t.Duracao();
  Out m;
  Bytes mdhd;
  // Version 0 holds the duration in 32 bits. A longer one needs version 1, which widens the two
  // time stamps as well.
  if (media <= kU32Max) {
    m.U32(0);
    m.U32(0);
    m.U32(t.escala);
    m.U32(static_cast<uint32_t>(media));
    m.U16(t.idioma);
    m.U16(0);
    mdhd = Fullbox("mdhd", 0, 0, {m.b});
  } else {
    m.U64(0);
    m.U64(0);
    m.U32(t.escala);
    m.U64(media);
    m.U16(t.idioma);
    m.U16(0);
    mdhd = Fullbox("mdhd", 1, 0, {m.b});
  }

  Bytes mhd(t.mhd.begin(), t.mhd.end());
  // The input had no media header, so a minimal one is made to suit the handler.
  if (mhd.empty()) {
    mhd =
        t.handler == "vide" ? Fullbox("vmhd", 0, 1, {Bytes(8)}) : Fullbox("smhd", 0, 0, {Bytes(4)});
  }
  Bytes dinf(t.dinf.begin(), t.dinf.end());
  if (dinf.empty()) {
    // One data reference whose "url " entry has flag 1, meaning that the media is in this same
    // file.
    Out n;
    n.U32(1);
    dinf = Mkbox("dinf", {Fullbox("dref", 0, 0, {n.b, Fullbox("url ", 0, 1, {})})});
  }
  auto stbl = MontarStbl(t, plano, indice, offset, co64);
  if (!stbl) return Fail(stbl.error());
  Bytes minf = Mkbox("minf", {mhd, dinf, *stbl});
  // The tables were just copied into minf. Releasing this copy before the next level is built
  // limits how many copies of a large table exist at once; minf is treated the same way below.
  stbl->clear();
  stbl->shrink_to_fit();
  Bytes mdia = Mkbox("mdia", {mdhd, t.hdlr, minf});
  minf.clear();
  minf.shrink_to_fit();
  // An empty edts adds no bytes, so a track without an edit list needs no separate path.
  return Mkbox("trak", {*tkhd, edts, mdia});
}

}  // namespace

namespace detail {

// Always uses the 8-byte header. A size beyond 32 bits is stored saturated, but such a box never
// reaches the output inside a movie box, because MontarMoov refuses a total that large.
Bytes Mkbox(std::string_view tipo, std::initializer_list<View> partes) {
  size_t total = 8;
  for (auto p : partes) total += p.size();
  Out o;
  o.b.reserve(total);
  o.U32(Sat32(total));
  o.Str(tipo);
  for (auto p : partes) o.b.insert(o.b.end(), p.begin(), p.end());
  // o.b is a member and not a plain local, so without the move the return would copy the bytes.
  return std::move(o.b);
}

Bytes Fullbox(std::string_view tipo, uint8_t versao, uint32_t flags,
              std::initializer_list<View> partes) {
  size_t total = 12;
  for (auto p : partes) total += p.size();
  Out o;
  o.b.reserve(total);
  o.U32(Sat32(total));
  o.Str(tipo);
  // The version takes the top byte and the flags the lower 24 bits: version 1 with flags 0 gives
  // 0x01000000.
  o.U32((uint32_t{versao} << 24) | (flags & 0xFFFFFF));
  for (auto p : partes) o.b.insert(o.b.end(), p.begin(), p.end());
  return std::move(o.b);
}

Status PutU32(Bytes& box, size_t at, uint32_t v) {
  // Subtracting after the first test avoids computing at + 4, which could wrap for a huge at. On
  // failure the box is left untouched.
  if (at > box.size() || box.size() - at < 4) return Fail(std::string(texts::kMp4EscritaForaDoBox));
  for (int i = 0; i < 4; ++i) box[at + i] = std::byte(static_cast<uint8_t>(v >> (24 - 8 * i)));
  return {};
}

Status PutU64(Bytes& box, size_t at, uint64_t v) {
  if (at > box.size() || box.size() - at < 8) return Fail(std::string(texts::kMp4EscritaForaDoBox));
  for (int i = 0; i < 8; ++i) box[at + i] = std::byte(static_cast<uint8_t>(v >> (56 - 8 * i)));
  return {};
}

namespace {
// A 32-bit size of 1 means that a 64-bit size follows the type, which moves the fields from offset
// 8 to offset 16.
size_t TkhdCabecalho(View tkhd) {
  bool grande = tkhd.size() >= 16 && tkhd[0] == std::byte{0} && tkhd[1] == std::byte{0} &&
                tkhd[2] == std::byte{0} && tkhd[3] == std::byte{1};
  return grande ? 16 : 8;
}
}  // namespace

bool TkhdCompleto(View tkhd) {
  size_t cab = TkhdCabecalho(tkhd);
  // Guards the read of the version byte at tkhd[cab] in the next line.
  if (tkhd.size() <= cab) return false;
  // Covers the fields up to and including the duration, the last one AjustarTkhd writes: 24 bytes
  // with 32-bit times, 36 with 64-bit times.
  return tkhd.size() >= cab + (tkhd[cab] == std::byte{1} ? 36 : 24);
}

Result<Bytes> AjustarTkhd(View tkhd, uint32_t id, uint64_t duracao) {
  if (!TkhdCompleto(tkhd)) return Fail(std::string(texts::kMp4TkhdCurto));
  Bytes b(tkhd.begin(), tkhd.end());
  size_t cab = TkhdCabecalho(tkhd);
  // Sets the lowest flag byte to 3, which marks the track as enabled and used in the movie
  // whatever the input said.
  b[cab + 3] = std::byte{3};
  // Version 1 has 8-byte time stamps, so the id is at 4 + 8 + 8 = 20 and the duration at 28. In
  // version 0 they are at 4 + 4 + 4 = 12 and 20, and the duration is saturated to 32 bits.
  if (b[cab] == std::byte{1}) {
    if (auto r = PutU32(b, cab + 20, id); !r) return Fail(r.error());
    if (auto r = PutU64(b, cab + 28, duracao); !r) return Fail(r.error());
  } else {
    if (auto r = PutU32(b, cab + 12, id); !r) return Fail(r.error());
    if (auto r = PutU32(b, cab + 20, Sat32(duracao)); !r) return Fail(r.error());
  }
  return b;
}

Result<Bytes> MontarStbl(const Trilha& t, std::span<const Pedaco> plano, int indice,
                         uint64_t offset, bool co64) {
  const auto& as = t.amostras;
  // Runs of equal values, as (count, value) pairs.
  auto runs = [&](auto campo) {
    Out o;
    uint32_t entries = 0;
    // Reserves room for the entry count, which is known only after the loop and is patched in
    // then. Values 5, 5, 6 produce (2, 5), (1, 6) and a count of 2.
    o.U32(0);
    for (size_t i = 0; i < as.size();) {
      size_t j = i;
      while (j < as.size() && campo(as[j]) == campo(as[i])) ++j;
      o.U32(static_cast<uint32_t>(j - i));
      // A negative composition offset keeps its two's complement bits here; version 1 of ctts
      // makes readers take them as signed.
      o.U32(static_cast<uint32_t>(campo(as[i])));
      ++entries;
      i = j;
    }
    (void)PutU32(o.b, 0, entries);
    return std::move(o.b);
  };
  Bytes stts = Fullbox("stts", 0, 0, {runs([](const Amostra& a) { return a.dur; })});

  Bytes ctts;
  bool algum_cto = false, negativo = false;
  for (const auto& a : as) {
    algum_cto |= a.cto != 0;
    negativo |= a.cto < 0;
  }
  // If every offset is zero the box is left out, since its absence means the same.
  if (algum_cto) {
    ctts = Fullbox("ctts", negativo ? 1 : 0, 0, {runs([](const Amostra& a) { return a.cto; })});
  }

  Bytes stss;
  // A missing stss means that all samples are sync, so it is written when at least one is not. If
  // none is, the box is still written, with zero entries.
  if (std::any_of(as.begin(), as.end(), [](const Amostra& a) { return !a.sync; })) {
    Out o;
    o.U32(0);
    uint32_t n = 0;
    for (size_t i = 0; i < as.size(); ++i) {
      if (!as[i].sync) continue;
      // Sample numbers in this table start at 1.
      o.U32(static_cast<uint32_t>(i + 1));
      ++n;
    }
    (void)PutU32(o.b, 0, n);
    stss = Fullbox("stss", 0, 0, {o.b});
  }

  Out sc, co;
  sc.U32(0);
  co.U32(0);
  uint32_t sc_n = 0, co_n = 0;
  size_t anterior = 0;
  for (const auto& p : plano) {
    if (p.trilha != indice) continue;
    ++co_n;
    // A new stsc entry is needed just where the number of samples per chunk changes. Chunks of 12,
    // 12 and 5 samples give entries for chunk 1 with 12 and chunk 3 with 5.
    if (co_n == 1 || p.quant != anterior) {
      sc.U32(co_n);
      sc.U32(static_cast<uint32_t>(p.quant));
      sc.U32(1);
      ++sc_n;
    }
    anterior = p.quant;
    uint64_t off = offset + static_cast<uint64_t>(p.pos);
    if (co64) {
      co.U64(off);
    } else {
      // The cast loses nothing in the final table, because Planejar switches to co64 when the last
      // chunk would start beyond 32 bits.
      co.U32(static_cast<uint32_t>(off));
    }
  }
  (void)PutU32(sc.b, 0, sc_n);
  (void)PutU32(co.b, 0, co_n);
  Bytes stsc = Fullbox("stsc", 0, 0, {sc.b});
  Bytes chunks = Fullbox(co64 ? "co64" : "stco", 0, 0, {co.b});

  Out sz;
  sz.b.reserve(8 + 4 * as.size());
  // A common size of 0 tells readers that a size for each sample follows.
  sz.U32(0);
  sz.U32(static_cast<uint32_t>(as.size()));
  for (const auto& a : as) sz.U32(a.tam);
  Bytes stsz = Fullbox("stsz", 0, 0, {sz.b});
  sz.b = {};

  return Mkbox("stbl", {t.stsd, stts, ctts, stss, stsc, stsz, chunks});
}

// For a given plan and co64 choice the length of the result does not depend on offset, because
// offsets have a fixed width. Planejar relies on this when it measures with 0 and then builds
// again.
Result<Bytes> MontarMoov(std::span<const Trilha* const> trilhas, std::span<const Pedaco> plano,
                         uint64_t offset, bool co64) {
  uint64_t maior = 0;
  std::vector<Bytes> traks;
  for (size_t i = 0; i < trilhas.size(); ++i) {
    uint64_t dur = Duracao1000(*trilhas[i]);
    maior = std::max(maior, dur);
    auto trak = MontarTrak(*trilhas[i], static_cast<uint32_t>(i + 1), dur, plano,
                           static_cast<int>(i), offset, co64);
    if (!trak) return Fail(trak.error());
    traks.push_back(std::move(*trak));
  }
  Out h;
  h.U32(0);
  h.U32(0);
  // The scale of 1000 matches Duracao1000; the duration below is that of the longest track.
  h.U32(1000);
  h.U32(Sat32(maior));
  h.U32(0x00010000);
  h.U16(0x0100);
  h.Zeros(10);
  // The identity matrix; its last element is 2.30 fixed point and the others that are set are
  // 16.16.
  for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) h.U32(v);
  h.Zeros(24);
  // Tracks are numbered from 1 to n, so the next free id is n + 1.
  h.U32(static_cast<uint32_t>(trilhas.size() + 1));
  Bytes mvhd = Fullbox("mvhd", 0, 0, {h.b});

  size_t total = 8 + mvhd.size();
  for (const auto& t : traks) total += t.size();
  if (total > kU32Max) return Fail(std::string(texts::kMp4MoovGrandeDemais));
  Bytes moov;
  moov.reserve(total);
  Out head;
  head.U32(static_cast<uint32_t>(total));
  head.Str("moov");
  moov = std::move(head.b);
  moov.insert(moov.end(), mvhd.begin(), mvhd.end());
  for (auto& t : traks) {
    moov.insert(moov.end(), t.begin(), t.end());
    t = {};
  }
  return moov;
}

// Picks the two field widths that depend on size. A payload of 0xFFFFFFF7 plus 8 is exactly
// 0xFFFFFFFF and keeps the short mdat header; one byte more needs the 16-byte form.
Largura Larguras(uint64_t payload, uint64_t offset_stco, int64_t ultimo_pos) {
  Largura l;
  l.mdat_cabecalho = payload + 8 > kU32Max ? 16 : 8;
  l.co64 = payload > kStcoMaxPayload ||
           offset_stco + static_cast<uint64_t>(std::max<int64_t>(ultimo_pos, 0)) > kU32Max;
  return l;
}

// Each round takes the track whose clock is furthest behind and gives it a chunk of about half a
// second, so data that plays together lies close together in the file.
std::vector<Pedaco> Intercalar(std::span<const Trilha* const> trilhas) {
  std::vector<Pedaco> plano;
  std::vector<size_t> prox(trilhas.size(), 0);
  std::vector<double> relogio(trilhas.size(), 0.0);
  for (;;) {
    int escolhida = -1;
    for (size_t i = 0; i < trilhas.size(); ++i) {
      if (prox[i] >= trilhas[i]->amostras.size()) continue;
      // The strict comparison lets the lower index win a tie, so the first chunk comes from the
      // first track that has samples.
      if (escolhida < 0 || relogio[i] < relogio[static_cast<size_t>(escolhida)]) {
        escolhida = static_cast<int>(i);
      }
    }
    if (escolhida < 0) return plano;
    const auto e = static_cast<size_t>(escolhida);
    const Trilha& t = *trilhas[e];
    Pedaco p;
    p.trilha = escolhida;
    p.ini = prox[e];
    const double limite = relogio[e] + 0.5;
    // The clock is tested before a sample is added, so a chunk can run past the limit by part of
    // one sample: with samples of 40 ms, 12 make 0.48 s and the 13th is still taken. The quant
    // test guarantees progress even when a clock is so large that adding 0.5 does not change it.
    while (prox[e] < t.amostras.size() && (p.quant == 0 || relogio[e] < limite)) {
      relogio[e] += static_cast<double>(t.amostras[prox[e]].dur) / static_cast<double>(t.escala);
      ++prox[e];
      ++p.quant;
    }
    plano.push_back(p);
  }
}

uint64_t Payload(std::span<const Trilha* const> trilhas) {
  uint64_t total = 0;
  for (const auto* t : trilhas) {
    for (const auto& a : t->amostras) total += a.tam;
  }
  return total;
}

Result<Montagem> Planejar(std::span<const Trilha* const> trilhas) {
  Montagem m;
  m.plano = Intercalar(trilhas);
  int64_t pos = 0;
  for (auto& p : m.plano) {
    // Relative to the first payload byte; the file offset is added when the tables are written.
    p.pos = pos;
    for (size_t i = 0; i < p.quant; ++i) pos += trilhas[p.trilha]->amostras[p.ini + i].tam;
  }
  m.payload = static_cast<uint64_t>(pos);
  // Positions never decrease along the plan, so the last chunk has the largest one.
  const int64_t ultimo = m.plano.empty() ? 0 : m.plano.back().pos;

  // The offset is not known yet, so this first choice rests on the payload alone.
  m.largura = Larguras(m.payload, 0, 0);
  auto tamanho = MontarMoov(trilhas, m.plano, 0, m.largura.co64);
  if (!tamanho) return Fail(tamanho.error());
  // The payload starts after ftyp (32 bytes), the movie box and the mdat header.
  m.offset = 32 + tamanho->size() + static_cast<uint64_t>(m.largura.mdat_cabecalho);
  // Wider offsets add 4 bytes per chunk to the movie box, so it has to be measured again. The
  // choice is never taken back, so one correction is enough.
  if (!m.largura.co64 && Larguras(m.payload, m.offset, ultimo).co64) {
    m.largura.co64 = true;
    tamanho = MontarMoov(trilhas, m.plano, 0, true);
    if (!tamanho) return Fail(tamanho.error());
    m.offset = 32 + tamanho->size() + static_cast<uint64_t>(m.largura.mdat_cabecalho);
  }
  *tamanho = {};
  auto moov = MontarMoov(trilhas, m.plano, m.offset, m.largura.co64);
  if (!moov) return Fail(moov.error());
  m.moov = std::move(*moov);
  return m;
}

// entradas[i] must be the input that trilhas[i] was read from. On an error the output stays half
// written, and the caller has to remove it.
Status Escrever(const Context& ctx, Sink& sink, std::span<const Trilha* const> trilhas,
                std::span<const FileView* const> entradas) {
  auto montagem = Planejar(trilhas);
  if (!montagem) return Fail(montagem.error());
  const auto& plano = montagem->plano;
  const uint64_t payload = montagem->payload;
  const Largura l = montagem->largura;

  Bytes buf(kBuffer);
  size_t usado = 0;
  auto flush = [&]() -> Status {
    if (usado == 0) return {};
    auto r = sink.Write(View(buf.data(), usado));
    usado = 0;
    return r;
  };
  auto put = [&](View bytes) -> Status {
    while (!bytes.empty()) {
      // Flushes when the buffer is full and more bytes wait, so Write gets full buffers until the
      // last one.
      if (usado == buf.size()) {
        if (auto r = flush(); !r) return r;
      }
      size_t n = std::min(bytes.size(), buf.size() - usado);
      std::memcpy(buf.data() + usado, bytes.data(), n);
      usado += n;
      bytes = bytes.subspan(n);
    }
    return {};
  };
  if (auto r = put(Ftyp()); !r) return r;
  if (auto r = put(montagem->moov); !r) return r;
  // The movie box is already in the buffer or the sink, so its memory is released before the long
  // copy.
  montagem->moov = Bytes{};
  Out mdat;
  if (l.mdat_cabecalho == 16) {
    mdat.U32(1);
    mdat.Str("mdat");
    mdat.U64(payload + 16);
  } else {
    mdat.U32(static_cast<uint32_t>(payload + 8));
    mdat.Str("mdat");
  }
  if (auto r = put(mdat.b); !r) return r;

  for (const auto& p : plano) {
    // Checked once per chunk, so a cancelled job stops at a chunk boundary.
    if (auto r = ctx.Err(); !r) return r;
    const auto& as = trilhas[p.trilha]->amostras;
    const FileView& in = *entradas[p.trilha];
    size_t i = p.ini;
    const size_t fim = p.ini + p.quant;
    while (i < fim) {
      int64_t ini = as[i].pos;
      uint64_t quanto = as[i].tam;
      size_t j = i + 1;
      // Joins samples that lie back to back in the input into one range. Samples at 0 with 3 bytes
      // and at 3 with 4 bytes become a single read of 7.
      while (j < fim && as[j].pos == as[j - 1].pos + int64_t{as[j - 1].tam}) {
        quanto += as[j].tam;
        ++j;
      }
      while (quanto > 0) {
        if (usado == buf.size()) {
          if (auto r = flush(); !r) return r;
        }
        // Reads go straight into the free part of the output buffer, so a range longer than that
        // is split here.
        size_t n = static_cast<size_t>(std::min<uint64_t>(quanto, buf.size() - usado));
        if (auto r = in.ReadAt(ini, std::span(buf.data() + usado, n)); !r) return r;
        usado += n;
        ini += static_cast<int64_t>(n);
        quanto -= n;
      }
      i = j;
    }
  }
  return flush();
}

namespace {

// Owns the descriptor and closes it on every way out, including a failed Abrir. A copy would close
// the same descriptor twice, so pass it by reference.
struct Entrada {
  int fd = -1;
  int64_t len = 0;
  Trilha trilha;
  ~Entrada() {
    if (fd >= 0) ::close(fd);
  }
};

Status Abrir(const fs::path& path, Entrada& e) {
  e.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (e.fd < 0) return Fail(ErrnoError("open " + path.string()));
  struct stat st;
  if (::fstat(e.fd, &st) != 0) return Fail(ErrnoError("stat " + path.string()));
  e.len = st.st_size;
  auto t = LerTrilha(FdView(e.fd), e.len);
  if (!t) return Fail(t.error());
  // Checked again later by AjustarTkhd, but here the error can still be tied to its input and the
  // output has not been touched.
  if (!TkhdCompleto(t->tkhd)) return Fail(std::string(texts::kMp4TkhdCurto));
  e.trilha = std::move(*t);
  return {};
}

}  // namespace

// Both inputs are opened, parsed and checked before the output is opened, so a bad input leaves an
// existing output file as it was.
Status JuntarCom(const Context& ctx, const fs::path& video, const fs::path& audio,
                 const fs::path& out, const SinkFactory& make_sink) {
  Entrada v, a;
  if (auto r = Abrir(video, v); !r) return FailWrap(r.error(), texts::kTrilhaVideo);
  if (auto r = Abrir(audio, a); !r) return FailWrap(r.error(), texts::kTrilhaAudio);
  if (v.trilha.handler != "vide") return Fail(std::string(texts::kMp4PrimeiroNaoVideo));
  if (a.trilha.handler != "soun") return Fail(std::string(texts::kMp4SegundoNaoAudio));
  const Trilha* trilhas[] = {&v.trilha, &a.trilha};
  // Crafted tables can point many samples at the same bytes; a payload larger
  // than both inputs together would only fill the disk.
  if (Payload(trilhas) > static_cast<uint64_t>(v.len) + static_cast<uint64_t>(a.len)) {
    return Fail(std::string(texts::kMp4AmostrasSobrepostas));
  }
  int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(ErrnoError("open " + out.string()));
  FdView vv(v.fd), av(a.fd);
  const FileView* entradas[] = {&vv, &av};
  auto sink = make_sink(fd);
  Status r = Escrever(ctx, *sink, trilhas, entradas);
  // The sink is destroyed while its descriptor is still open; this function does the closing.
  sink.reset();
  if (!r) {
    ::close(fd);
    ::unlink(out.c_str());
    return r;
  }
  // Closing can report a write error that was delayed until now, so a failure counts as a failed
  // join and the file is removed.
  if (::close(fd) != 0) {
    // The error text is made before unlink, which could overwrite errno.
    Error e = ErrnoError("close " + out.string());
    ::unlink(out.c_str());
    return Fail(e);
  }
  return {};
}

}  // namespace detail

Status Juntar(const Context& ctx, const fs::path& video, const fs::path& audio,
              const fs::path& out) {
  return JuntarCom(ctx, video, audio, out, [](int fd) { return std::make_unique<FdSink>(fd); });
}

}  // namespace moxel::mp4mux
