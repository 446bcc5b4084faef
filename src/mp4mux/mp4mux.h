// Reads the first track of an MP4 file (plain sample tables or movie fragments) and
// joins a video file and an audio file into one new MP4 without decoding anything:
// the codec boxes are copied, the timing and position tables rebuilt, and the sample
// bytes streamed from the inputs in chunks of about half a second per track.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace moxel::mp4mux {

namespace fs = std::filesystem;

// Random access to an input. Inputs are read with pread and never mapped: a download
// truncated under a mapping would raise SIGBUS where a read returns an error.
class FileView {
 public:
  virtual ~FileView() = default;
  // Fills the whole span from `off`; a range past the end is an error.
  virtual Status ReadAt(int64_t off, std::span<std::byte> out) const = 0;
};

// Reads an open descriptor it does not own; loops over EINTR and short reads.
class FdView final : public FileView {
 public:
  explicit FdView(int fd) : fd_(fd) {}
  Status ReadAt(int64_t off, std::span<std::byte> out) const override;

 private:
  int fd_;
};

// A view of bytes held by the caller (tests, the fuzz target).
class MemoryView final : public FileView {
 public:
  explicit MemoryView(std::span<const std::byte> bytes) : bytes_(bytes) {}
  Status ReadAt(int64_t off, std::span<std::byte> out) const override;

 private:
  std::span<const std::byte> bytes_;
};

struct Limits {
  // Samples of one track: the sample table and every fragment together.
  uint64_t max_samples_per_track = 10'000'000;
};

struct Amostra {
  int64_t pos;   // absolute offset of the first byte in the input
  uint32_t tam;  // size in bytes
  uint32_t dur;  // duration in media timescale units
  int32_t cto;   // composition time minus decoding time
  bool sync;
};
static_assert(sizeof(Amostra) == 24, "a track may hold ten million samples");

// The first track of one input. The header fields are views of `moov`, which the
// track owns, so a track moves but never copies.
struct Trilha {
  Trilha() = default;
  Trilha(Trilha&&) noexcept = default;
  Trilha& operator=(Trilha&&) noexcept = default;
  Trilha(const Trilha&) = delete;
  Trilha& operator=(const Trilha&) = delete;

  std::string handler;                                     // 4 bytes: "vide", "soun" or as read
  uint32_t escala = 0;                                     // media timescale, never 0
  std::span<const std::byte> tkhd, hdlr, mhd, dinf, stsd;  // whole boxes, header included
  uint16_t idioma = 0;
  std::vector<Amostra> amostras;  // decoding order
  std::vector<std::byte> moov;    // the loaded movie box content

  // Sum of every sample's duration, in media timescale units.
  uint64_t Duracao() const;
};

// Reads the first track of the file of `len` bytes behind `view`.
Result<Trilha> LerTrilha(const FileView& view, int64_t len, const Limits& limits = {});

// Joins the video input and the audio input into `out`, replacing any file there.
// A failure before the output is created leaves `out` untouched; a later one
// (including cancellation) removes it.
Status Juntar(const Context& ctx, const fs::path& video, const fs::path& audio,
              const fs::path& out);

}  // namespace moxel::mp4mux
