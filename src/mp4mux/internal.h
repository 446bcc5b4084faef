// The reader's and writer's steps, reachable by the tests and the fuzz target.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mp4mux/mp4mux.h"

namespace moxel::mp4mux::detail {

using Bytes = std::vector<std::byte>;
using View = std::span<const std::byte>;

inline constexpr int64_t kMaxLoadedBox = 64 * 1024 * 1024;
inline constexpr uint32_t kMaxSamplesPerTable = 10'000'000;

// One box inside a loaded buffer; both views point into that buffer.
struct Caixa {
  std::string tipo;
  View dados;  // content after the header
  View tudo;   // whole box
};

// One top-level box of a file, located but not loaded.
struct Topo {
  std::string tipo;
  int64_t ini = 0;
  int64_t tam = 0;
  int cabecalho = 8;
};

// Big-endian cursor with a sticky success flag: a read past the end yields 0 and
// fails every later read, so a parser makes its reads and tests the flag once.
class Leitor {
 public:
  explicit Leitor(View bytes) : bytes_(bytes) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  void Pular(uint64_t n);
  // The word at the start of a full box: version in the first byte, flags below.
  void VersaoFlags(uint8_t& versao, uint32_t& flags);
  bool Ok() const { return ok_; }
  uint64_t Resta() const { return ok_ ? bytes_.size() - at_ : 0; }

 private:
  bool Need(uint64_t n);
  View bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The "%q" form of a box type.
std::string Tipo(std::string_view tipo);

// Scans the top-level boxes in file order, calling `visit` for each. Keeps no
// list: a file of many small boxes costs nothing but time.
Status Varrer(const FileView& view, int64_t len, const std::function<Status(const Topo&)>& visit);
Result<Bytes> LerTopo(const FileView& view, const Topo& topo);
Result<std::vector<Caixa>> Filhas(View buffer);
std::optional<Caixa> Achar(View buffer, std::initializer_list<std::string_view> path);

// Appends the sample table's samples, with positions.
Status LerStbl(View stbl, const Limits& limits, std::vector<Amostra>& out);

struct StscE {
  uint32_t primeiro = 0;
  uint32_t por_chunk = 0;
};
// Samples per chunk for chunks 1..chunks: the entry of highest table index whose
// first chunk is at most the chunk's number, found by one sweep over the entries
// sorted by first chunk rather than a walk of the whole table per chunk.
std::vector<uint32_t> AmostrasPorChunk(std::span<const StscE> entries, size_t chunks);

struct Padroes {
  uint32_t dur = 0, tam = 0, flags = 0;
};
uint32_t IdDaTrilha(View tkhd);
Padroes PadroesTrex(View moov, uint32_t id);
Status LerMoof(View moof, int64_t ini, uint32_t id, const Padroes& trex, const Limits& limits,
               std::vector<Amostra>& out);
// Appends one run's samples; gives the position after its last sample.
Result<int64_t> LerTrun(View trun, int64_t base, int64_t fim_anterior, const Padroes& p,
                        const Limits& limits, std::vector<Amostra>& out);

// One chunk of the output plan.
struct Pedaco {
  int trilha = 0;
  size_t ini = 0;
  size_t quant = 0;
  int64_t pos = 0;  // from the first payload byte
};
std::vector<Pedaco> Intercalar(std::span<const Trilha* const> trilhas);

struct Largura {
  bool co64 = false;
  int mdat_cabecalho = 8;
};
// The widths of the chunk offsets and of the media data header. `offset_stco` is
// the payload offset of a movie box built with 32-bit offsets and `ultimo_pos`
// the last chunk's payload position: 32-bit offsets are used only when every
// chunk offset fits them.
Largura Larguras(uint64_t payload, uint64_t offset_stco, int64_t ultimo_pos);

// Box building; sizes and offsets are checked, never written out of range.
Bytes Mkbox(std::string_view tipo, std::initializer_list<View> partes);
Bytes Fullbox(std::string_view tipo, uint8_t versao, uint32_t flags,
              std::initializer_list<View> partes);
Status PutU32(Bytes& box, size_t at, uint32_t v);
Status PutU64(Bytes& box, size_t at, uint64_t v);

Result<Bytes> AjustarTkhd(View tkhd, uint32_t id, uint64_t duracao);
// Bytes a track header needs after its box header to hold the id and duration.
bool TkhdCompleto(View tkhd);
Result<Bytes> MontarStbl(const Trilha& t, std::span<const Pedaco> plano, int indice,
                         uint64_t offset, bool co64);
Result<Bytes> MontarMoov(std::span<const Trilha* const> trilhas, std::span<const Pedaco> plano,
                         uint64_t offset, bool co64);

// Where the output goes: a descriptor in production, faults or a cancel in tests.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(View bytes) = 0;
};

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status Write(View bytes) override;

 private:
  int fd_;
};

inline constexpr size_t kBuffer = 1024 * 1024;

// The total of the samples' sizes of the tracks.
uint64_t Payload(std::span<const Trilha* const> trilhas);

// The chunk plan, the widths and the final movie box of a join.
struct Montagem {
  std::vector<Pedaco> plano;
  uint64_t payload = 0;
  Largura largura;
  uint64_t offset = 0;  // file offset of the first payload byte
  Bytes moov;
};
Result<Montagem> Planejar(std::span<const Trilha* const> trilhas);

// Writes the whole output into `sink` through one 1 MiB buffer.
Status Escrever(const Context& ctx, Sink& sink, std::span<const Trilha* const> trilhas,
                std::span<const FileView* const> entradas);

using SinkFactory = std::function<std::unique_ptr<Sink>(int fd)>;
// Juntar with the output's writer chosen by the caller.
Status JuntarCom(const Context& ctx, const fs::path& video, const fs::path& audio,
                 const fs::path& out, const SinkFactory& sink);

}  // namespace moxel::mp4mux::detail
