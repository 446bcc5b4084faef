#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "base/text.h"
#include "base/user_texts.h"
#include "mp4mux/internal.h"

namespace moxel::mp4mux {

using namespace detail;

namespace {

constexpr std::string_view kFora = texts::kMp4AmostraFora;
constexpr std::string_view kDemais = texts::kMp4AmostrasDemais;

std::string TipoDe(View four) {
  return std::string(reinterpret_cast<const char*>(four.data()), four.size());
}

// Makes room for `count` more samples without letting one large run double a
// large vector past the track's cap.
Status Reservar(std::vector<Amostra>& out, uint64_t count, const Limits& limits) {
  if (count >
      limits.max_samples_per_track - std::min<uint64_t>(out.size(), limits.max_samples_per_track)) {
    return Fail(std::string(kDemais));
  }
  uint64_t want = out.size() + count;
  if (want > out.capacity()) {
    uint64_t grow = std::max<uint64_t>(want, 2 * static_cast<uint64_t>(out.capacity()));
    out.reserve(static_cast<size_t>(std::min<uint64_t>(limits.max_samples_per_track, grow)));
  }
  return {};
}

// Reads top-level headers through a 64 KiB window, so a file of many small boxes
// costs one read per window rather than one per box.
class Janela {
 public:
  Janela(const FileView& view, int64_t len) : view_(view), len_(len), buf_(64 * 1024) {}

  Status Read(int64_t off, std::span<std::byte> out) {
    if (off < ini_ || off + static_cast<int64_t>(out.size()) > ini_ + have_) {
      int64_t n = std::min<int64_t>(static_cast<int64_t>(buf_.size()), len_ - off);
      if (n < static_cast<int64_t>(out.size())) n = static_cast<int64_t>(out.size());
      auto r = view_.ReadAt(off, std::span(buf_.data(), static_cast<size_t>(n)));
      if (!r) {
        have_ = 0;
        return r;
      }
      ini_ = off;
      have_ = n;
    }
    std::memcpy(out.data(), buf_.data() + (off - ini_), out.size());
    return {};
  }

 private:
  const FileView& view_;
  int64_t len_;
  Bytes buf_;
  int64_t ini_ = 0;
  int64_t have_ = 0;
};

uint32_t Be32(const std::byte* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t Be64(const std::byte* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

Status LerCabecalhos(View trak, Trilha& t) {
  auto tkhd = Achar(trak, {"tkhd"});
  if (!tkhd) return Fail(std::string(texts::kMp4TrilhaSemTkhd));
  t.tkhd = tkhd->tudo;

  auto hdlr = Achar(trak, {"mdia", "hdlr"});
  if (!hdlr || hdlr->dados.size() < 12) return Fail(std::string(texts::kMp4TrilhaSemHdlr));
  t.hdlr = hdlr->tudo;
  t.handler = TipoDe(hdlr->dados.subspan(8, 4));

  auto mdhd = Achar(trak, {"mdia", "mdhd"});
  if (!mdhd) return Fail(std::string(texts::kMp4TrilhaSemMdhd));
  Leitor l(mdhd->dados);
  uint8_t v;
  uint32_t flags;
  l.VersaoFlags(v, flags);
  l.Pular(v == 1 ? 16 : 8);
  t.escala = l.U32();
  l.Pular(v == 1 ? 8 : 4);
  t.idioma = l.U16();
  if (!l.Ok() || t.escala == 0) return Fail(std::string(texts::kMp4MdhdInvalido));

  if (auto vmhd = Achar(trak, {"mdia", "minf", "vmhd"})) t.mhd = vmhd->tudo;
  if (auto smhd = Achar(trak, {"mdia", "minf", "smhd"})) t.mhd = smhd->tudo;
  if (auto dinf = Achar(trak, {"mdia", "minf", "dinf"})) t.dinf = dinf->tudo;

  auto stsd = Achar(trak, {"mdia", "minf", "stbl", "stsd"});
  if (!stsd) return Fail(std::string(texts::kMp4TrilhaSemStsd));
  t.stsd = stsd->tudo;
  if (stsd->dados.size() >= 16) {
    auto entry = TipoDe(stsd->dados.subspan(12, 4));
    if (entry == "enca" || entry == "encv") return Fail(std::string(texts::kMp4Drm));
  }
  return {};
}

}  // namespace

namespace detail {

bool Leitor::Need(uint64_t n) {
  if (!ok_ || n > bytes_.size() - at_) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t Leitor::U8() {
  if (!Need(1)) return 0;
  return static_cast<uint8_t>(bytes_[at_++]);
}

uint16_t Leitor::U16() {
  if (!Need(2)) return 0;
  uint16_t v = static_cast<uint16_t>((uint16_t(bytes_[at_]) << 8) | uint16_t(bytes_[at_ + 1]));
  at_ += 2;
  return v;
}

uint32_t Leitor::U32() {
  if (!Need(4)) return 0;
  uint32_t v = Be32(bytes_.data() + at_);
  at_ += 4;
  return v;
}

uint64_t Leitor::U64() {
  if (!Need(8)) return 0;
  uint64_t v = Be64(bytes_.data() + at_);
  at_ += 8;
  return v;
}

void Leitor::Pular(uint64_t n) {
  if (Need(n)) at_ += static_cast<size_t>(n);
}

void Leitor::VersaoFlags(uint8_t& versao, uint32_t& flags) {
  uint32_t w = U32();
  versao = static_cast<uint8_t>(w >> 24);
  flags = w & 0xFFFFFF;
}

std::string Tipo(std::string_view tipo) { return QuoteText(tipo); }

Status Varrer(const FileView& view, int64_t len, const std::function<Status(const Topo&)>& visit) {
  Janela janela(view, len);
  int64_t pos = 0;
  while (pos < len) {
    if (len - pos < 8) break;
    std::array<std::byte, 8> h;
    if (auto r = janela.Read(pos, h); !r) return r;
    Topo topo;
    topo.ini = pos;
    topo.tipo = TipoDe(std::span(h).subspan(4));
    uint32_t size32 = Be32(h.data());
    int64_t size;
    if (size32 == 1) {
      if (len - pos < 16) return Fail(fmt::format(texts::kMp4BoxPassaDoFim, Tipo(topo.tipo)));
      std::array<std::byte, 8> big;
      if (auto r = janela.Read(pos + 8, big); !r) return r;
      size = static_cast<int64_t>(Be64(big.data()));
      topo.cabecalho = 16;
    } else if (size32 == 0) {
      size = len - pos;
    } else {
      size = size32;
    }
    if (size < topo.cabecalho || size > len - pos) {
      return Fail(fmt::format(texts::kMp4BoxPassaDoFim, Tipo(topo.tipo)));
    }
    topo.tam = size;
    if (auto r = visit(topo); !r) return r;
    pos += size;
  }
  return {};
}

Result<Bytes> LerTopo(const FileView& view, const Topo& topo) {
  if (topo.tam > kMaxLoadedBox) {
    return Fail(fmt::format(texts::kMp4BoxGrandeDemais, Tipo(topo.tipo), topo.tam));
  }
  Bytes dados(static_cast<size_t>(topo.tam - topo.cabecalho));
  if (auto r = view.ReadAt(topo.ini + topo.cabecalho, dados); !r) return Fail(r.error());
  return dados;
}

Result<std::vector<Caixa>> Filhas(View buffer) {
  std::vector<Caixa> out;
  size_t at = 0;
  while (at < buffer.size()) {
    size_t resta = buffer.size() - at;
    if (resta < 8) return Fail(std::string(texts::kMp4BoxCortado));
    const std::byte* p = buffer.data() + at;
    uint32_t size32 = Be32(p);
    Caixa c;
    c.tipo = TipoDe(buffer.subspan(at + 4, 4));
    uint64_t size;
    size_t cab = 8;
    if (size32 == 1) {
      if (resta < 16) return Fail(std::string(texts::kMp4BoxCortado));
      size = Be64(p + 8);
      cab = 16;
    } else if (size32 == 0) {
      size = resta;
    } else {
      size = size32;
    }
    if (size < cab || size > resta)
      return Fail(fmt::format(texts::kMp4TamanhoInvalidoBox, Tipo(c.tipo)));
    c.tudo = buffer.subspan(at, static_cast<size_t>(size));
    c.dados = c.tudo.subspan(cab);
    out.push_back(std::move(c));
    at += static_cast<size_t>(size);
  }
  return out;
}

std::optional<Caixa> Achar(View buffer, std::initializer_list<std::string_view> path) {
  std::optional<Caixa> atual;
  View dentro = buffer;
  for (auto tipo : path) {
    auto kids = Filhas(dentro);
    if (!kids) return std::nullopt;
    auto it =
        std::find_if(kids->begin(), kids->end(), [&](const Caixa& c) { return c.tipo == tipo; });
    if (it == kids->end()) return std::nullopt;
    atual = *it;
    dentro = it->dados;
  }
  return atual;
}

std::vector<uint32_t> AmostrasPorChunk(std::span<const StscE> entries, size_t chunks) {
  std::vector<uint32_t> ordem(entries.size());
  std::iota(ordem.begin(), ordem.end(), 0u);
  std::stable_sort(ordem.begin(), ordem.end(), [&](uint32_t a, uint32_t b) {
    return entries[a].primeiro < entries[b].primeiro;
  });
  std::vector<uint32_t> out(chunks, 0);
  size_t k = 0;
  int64_t melhor = -1;
  for (size_t chunk = 1; chunk <= chunks; ++chunk) {
    while (k < ordem.size() && entries[ordem[k]].primeiro <= chunk) {
      melhor = std::max<int64_t>(melhor, ordem[k]);
      ++k;
    }
    if (melhor >= 0) out[chunk - 1] = entries[static_cast<size_t>(melhor)].por_chunk;
  }
  return out;
}

Status LerStbl(View stbl, const Limits& limits, std::vector<Amostra>& out) {
  auto kids = Filhas(stbl);
  if (!kids) return Fail(kids.error());
  std::optional<View> stsz, stz2, stts, ctts, stss, stco, co64, stsc;
  for (const auto& c : *kids) {
    if (c.tipo == "stsz") stsz = c.dados;
    if (c.tipo == "stz2") stz2 = c.dados;
    if (c.tipo == "stts") stts = c.dados;
    if (c.tipo == "ctts") ctts = c.dados;
    if (c.tipo == "stss") stss = c.dados;
    if (c.tipo == "stco") stco = c.dados;
    if (c.tipo == "co64") co64 = c.dados;
    if (c.tipo == "stsc") stsc = c.dados;
  }
  uint8_t v;
  uint32_t flags;
  if (!stsz && stz2) return Fail(std::string(texts::kMp4Stz2));
  if (!stsz) return {};
  Leitor sz(*stsz);
  sz.VersaoFlags(v, flags);
  uint32_t constante = sz.U32();
  uint32_t n = sz.U32();
  if (!sz.Ok() || n > kMaxSamplesPerTable) return Fail(std::string(texts::kMp4StszInvalido));
  if (n == 0) return {};
  if (constante == 0 && uint64_t(n) * 4 > sz.Resta())
    return Fail(std::string(texts::kMp4StszCortado));
  if (auto r = Reservar(out, n, limits); !r) return r;
  const size_t first = out.size();
  for (uint32_t i = 0; i < n; ++i) {
    out.push_back(Amostra{0, constante == 0 ? sz.U32() : constante, 0, 0, true});
  }
  std::span<Amostra> as(out.data() + first, n);

  if (stts) {
    Leitor l(*stts);
    l.VersaoFlags(v, flags);
    uint32_t entries = l.U32();
    size_t i = 0;
    for (uint32_t e = 0; e < entries && i < n && l.Ok(); ++e) {
      uint32_t count = l.U32();
      uint32_t delta = l.U32();
      for (uint32_t k = 0; k < count && i < n && l.Ok(); ++k) as[i++].dur = delta;
    }
    if (!l.Ok()) return Fail(std::string(texts::kMp4SttsCortado));
  }
  if (ctts) {
    Leitor l(*ctts);
    l.VersaoFlags(v, flags);
    uint32_t entries = l.U32();
    size_t i = 0;
    for (uint32_t e = 0; e < entries && i < n; ++e) {
      uint32_t count = l.U32();
      int32_t off = static_cast<int32_t>(l.U32());
      if (!l.Ok()) break;
      for (uint32_t k = 0; k < count && i < n; ++k) as[i++].cto = off;
    }
  }
  if (stss) {
    for (auto& a : as) a.sync = false;
    Leitor l(*stss);
    l.VersaoFlags(v, flags);
    uint32_t entries = l.U32();
    for (uint32_t e = 0; e < entries; ++e) {
      uint32_t num = l.U32();
      if (!l.Ok()) break;
      if (num >= 1 && num <= n) as[num - 1].sync = true;
    }
  }

  std::vector<uint64_t> offsets;
  if (stco || co64) {
    Leitor l(stco ? *stco : *co64);
    const uint64_t width = stco ? 4 : 8;
    l.VersaoFlags(v, flags);
    uint64_t entries = l.U32();
    entries = std::min<uint64_t>(entries, l.Resta() / width);
    offsets.reserve(static_cast<size_t>(entries));
    for (uint64_t e = 0; e < entries; ++e) offsets.push_back(stco ? l.U32() : l.U64());
  }
  std::vector<StscE> stscs;
  if (stsc) {
    Leitor l(*stsc);
    l.VersaoFlags(v, flags);
    uint64_t entries = l.U32();
    entries = std::min<uint64_t>(entries, l.Resta() / 12);
    stscs.reserve(static_cast<size_t>(entries));
    for (uint64_t e = 0; e < entries; ++e) {
      StscE s;
      s.primeiro = l.U32();
      s.por_chunk = l.U32();
      l.U32();
      stscs.push_back(s);
    }
  }
  if (offsets.empty() || stscs.empty()) return Fail(std::string(texts::kMp4SemTabelaPosicoes));

  auto por_chunk = AmostrasPorChunk(stscs, offsets.size());
  size_t i = 0;
  for (size_t c = 0; c < offsets.size() && i < n; ++c) {
    int64_t pos = static_cast<int64_t>(offsets[c]);
    for (uint32_t k = 0; k < por_chunk[c] && i < n; ++k) {
      as[i].pos = pos;
      if (__builtin_add_overflow(pos, int64_t{as[i].tam}, &pos)) return Fail(std::string(kFora));
      ++i;
    }
  }
  if (i != n) {
    return Fail(fmt::format(texts::kMp4AmostrasComPosicao, i, n));
  }
  return {};
}

uint32_t IdDaTrilha(View tkhd) {
  size_t cab = tkhd.size() >= 16 && Be32(tkhd.data()) == 1 ? 16 : 8;
  if (tkhd.size() < cab) return 0;
  Leitor l(tkhd.subspan(cab));
  uint8_t v;
  uint32_t flags;
  l.VersaoFlags(v, flags);
  l.Pular(v == 1 ? 16 : 8);
  uint32_t id = l.U32();
  return l.Ok() ? id : 0;
}

Padroes PadroesTrex(View moov, uint32_t id) {
  auto mvex = Achar(moov, {"mvex"});
  if (!mvex) return {};
  auto kids = Filhas(mvex->dados);
  if (!kids) return {};
  for (const auto& c : *kids) {
    if (c.tipo != "trex") continue;
    Leitor l(c.dados);
    uint8_t v;
    uint32_t flags;
    l.VersaoFlags(v, flags);
    uint32_t tid = l.U32();
    l.U32();
    Padroes p;
    p.dur = l.U32();
    p.tam = l.U32();
    p.flags = l.U32();
    if (l.Ok() && tid == id) return p;
  }
  return {};
}

Result<int64_t> LerTrun(View trun, int64_t base, int64_t fim_anterior, const Padroes& p,
                        const Limits& limits, std::vector<Amostra>& out) {
  Leitor l(trun);
  uint8_t v;
  uint32_t flags;
  l.VersaoFlags(v, flags);
  uint32_t n = l.U32();
  int64_t pos = fim_anterior;
  bool fora = false;
  if (flags & 0x001) {
    int32_t off = static_cast<int32_t>(l.U32());
    fora = __builtin_add_overflow(base, int64_t{off}, &pos);
  }
  uint32_t primeiras = 0;
  if (flags & 0x004) primeiras = l.U32();
  if (!l.Ok() || n > kMaxSamplesPerTable) return Fail(std::string(texts::kMp4TrunInvalido));
  if (fora) return Fail(std::string(kFora));
  const uint64_t campos = 4 * static_cast<uint64_t>(std::popcount(flags & 0xF00));
  if (uint64_t(n) * campos > l.Resta()) return Fail(std::string(texts::kMp4TrunCortado));
  if (auto r = Reservar(out, n, limits); !r) return Fail(r.error());
  for (uint32_t i = 0; i < n; ++i) {
    Amostra a{};
    a.dur = (flags & 0x100) ? l.U32() : p.dur;
    a.tam = (flags & 0x200) ? l.U32() : p.tam;
    uint32_t sf = (flags & 0x400) ? l.U32() : (i == 0 && (flags & 0x004)) ? primeiras : p.flags;
    a.cto = (flags & 0x800) ? static_cast<int32_t>(l.U32()) : 0;
    if (!l.Ok()) return Fail(std::string(texts::kMp4TrunCortado));
    a.sync = (sf & 0x10000) == 0;
    a.pos = pos;
    if (__builtin_add_overflow(pos, int64_t{a.tam}, &pos)) return Fail(std::string(kFora));
    out.push_back(a);
  }
  return pos;
}

Status LerMoof(View moof, int64_t ini, uint32_t id, const Padroes& trex, const Limits& limits,
               std::vector<Amostra>& out) {
  auto kids = Filhas(moof);
  if (!kids) return Fail(kids.error());
  for (const auto& traf : *kids) {
    if (traf.tipo != "traf") continue;
    auto partes = Filhas(traf.dados);
    if (!partes) return Fail(partes.error());
    int64_t base = ini;
    Padroes p = trex;
    bool alheio = false;
    std::optional<int64_t> fim;
    for (const auto& c : *partes) {
      if (c.tipo == "tfhd") {
        Leitor l(c.dados);
        uint8_t v;
        uint32_t flags;
        l.VersaoFlags(v, flags);
        uint32_t tid = l.U32();
        if (flags & 0x01) base = static_cast<int64_t>(l.U64());
        if (flags & 0x02) l.U32();
        if (flags & 0x08) p.dur = l.U32();
        if (flags & 0x10) p.tam = l.U32();
        if (flags & 0x20) p.flags = l.U32();
        if (!l.Ok()) return Fail(std::string(texts::kMp4TfhdInvalido));
        if (tid != id) alheio = true;
      } else if (c.tipo == "trun" && !alheio) {
        auto r = LerTrun(c.dados, base, fim.value_or(base), p, limits, out);
        if (!r) return Fail(r.error());
        fim = *r;
      }
    }
  }
  return {};
}

}  // namespace detail

uint64_t Trilha::Duracao() const {
  uint64_t total = 0;
  for (const auto& a : amostras) total += a.dur;
  return total;
}

Result<Trilha> LerTrilha(const FileView& view, int64_t len, const Limits& limits) {
  std::optional<Topo> moov;
  auto scan = Varrer(view, len, [&](const Topo& t) -> Status {
    if (!moov && t.tipo == "moov") moov = t;
    return {};
  });
  if (!scan) return Fail(scan.error());
  if (!moov) return Fail(std::string(texts::kMp4SemMoov));
  auto dados = LerTopo(view, *moov);
  if (!dados) return Fail(dados.error());

  Trilha t;
  t.moov = std::move(*dados);
  View mv(t.moov);
  auto kids = Filhas(mv);
  std::optional<Caixa> trak;
  if (kids) {
    for (const auto& c : *kids) {
      if (c.tipo == "trak") {
        trak = c;
        break;
      }
    }
  }
  if (!trak) return Fail(std::string(texts::kMp4SemTrilha));
  if (auto r = LerCabecalhos(trak->dados, t); !r) return Fail(r.error());

  if (auto stbl = Achar(trak->dados, {"mdia", "minf", "stbl"})) {
    if (auto r = LerStbl(stbl->dados, limits, t.amostras); !r) return Fail(r.error());
  }
  if (Achar(mv, {"mvex"})) {
    uint32_t id = IdDaTrilha(t.tkhd);
    Padroes trex = PadroesTrex(mv, id);
    auto frag = Varrer(view, len, [&](const Topo& topo) -> Status {
      if (topo.tipo != "moof") return {};
      auto moof = LerTopo(view, topo);
      if (!moof) return Fail(moof.error());
      return LerMoof(*moof, topo.ini, id, trex, limits, t.amostras);
    });
    if (!frag) return Fail(frag.error());
  }
  if (t.amostras.empty()) return Fail(std::string(texts::kMp4TrilhaSemAmostras));
  for (const auto& a : t.amostras) {
    if (a.pos < 0 || int64_t{a.tam} > len - a.pos) return Fail(std::string(kFora));
  }
  return t;
}

}  // namespace moxel::mp4mux
