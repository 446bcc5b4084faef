// An independent reader of MP4 box trees that checks what the joiner writes.
// It shares no code with the product's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moxel::testing::mp4 {

struct WalkedBox {
  std::string type;
  size_t start = 0;   // offset of the header in the walked bytes
  size_t header = 8;  // 8 or 16
  uint64_t size = 0;  // whole box
  std::vector<WalkedBox> kids;
};

class Mp4Walker {
 public:
  // Walks the whole buffer; a malformed box stops the walk and sets Error().
  explicit Mp4Walker(std::vector<std::byte> bytes);

  const std::string& Error() const { return error_; }
  const std::vector<WalkedBox>& Top() const { return top_; }
  const std::vector<std::byte>& Bytes() const { return bytes_; }
  // Path like "moov/trak[1]/mdia/minf/stbl/stsz"; "[n]" picks the n-th (0-based)
  // child of that type. nullptr when absent.
  const WalkedBox* Find(std::string_view path) const;
  // The bytes of a box, whole or after its header.
  std::span<const std::byte> Whole(const WalkedBox& b) const;
  std::span<const std::byte> Content(const WalkedBox& b) const;
  uint32_t U32(const WalkedBox& b, size_t content_offset) const;
  uint64_t U64(const WalkedBox& b, size_t content_offset) const;
  uint8_t Version(const WalkedBox& b) const { return static_cast<uint8_t>(U32(b, 0) >> 24); }
  uint32_t Flags(const WalkedBox& b) const { return U32(b, 0) & 0xFFFFFF; }
  // A full box's table after its entry count: `fields` 32-bit words per entry.
  std::vector<std::vector<uint32_t>> Table32(const WalkedBox& b, size_t fields,
                                             size_t skip = 0) const;
  std::vector<uint64_t> Table64(const WalkedBox& b) const;

 private:
  void Walk(size_t from, size_t to, std::vector<WalkedBox>& out, int depth);
  std::vector<std::byte> bytes_;
  std::vector<WalkedBox> top_;
  std::string error_;
};

}  // namespace moxel::testing::mp4
