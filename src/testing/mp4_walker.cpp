#include "testing/mp4_walker.h"

#include <set>

namespace moxel::testing::mp4 {

namespace {

const std::set<std::string, std::less<>> kContainers = {"moov", "trak", "mdia", "minf", "stbl",
                                                        "edts", "dinf", "mvex", "moof", "traf"};

uint32_t Read32(const std::vector<std::byte>& b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
         uint32_t(b[at + 3]);
}

}  // namespace

Mp4Walker::Mp4Walker(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {
  Walk(0, bytes_.size(), top_, 0);
}

void Mp4Walker::Walk(size_t from, size_t to, std::vector<WalkedBox>& out, int depth) {
  size_t at = from;
  while (at < to && error_.empty()) {
    if (to - at < 8) {
      error_ = "short header at " + std::to_string(at);
      return;
    }
    WalkedBox b;
    b.start = at;
    b.size = Read32(bytes_, at);
    b.type.assign(reinterpret_cast<const char*>(bytes_.data() + at + 4), 4);
    if (b.size == 1) {
      b.header = 16;
      b.size = (uint64_t(Read32(bytes_, at + 8)) << 32) | Read32(bytes_, at + 12);
    }
    if (b.size < b.header || b.size > to - at) {
      error_ = "bad size of " + b.type + " at " + std::to_string(at);
      return;
    }
    if (depth < 16 && kContainers.contains(b.type)) {
      Walk(at + b.header, at + static_cast<size_t>(b.size), b.kids, depth + 1);
    }
    at += static_cast<size_t>(b.size);
    out.push_back(std::move(b));
  }
}

const WalkedBox* Mp4Walker::Find(std::string_view path) const {
  const std::vector<WalkedBox>* level = &top_;
  const WalkedBox* found = nullptr;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    size_t want = 0;
    if (auto br = part.find('['); br != std::string_view::npos) {
      want = std::stoul(std::string(part.substr(br + 1)));
      part = part.substr(0, br);
    }
    found = nullptr;
    for (const auto& b : *level) {
      if (b.type == part && want-- == 0) {
        found = &b;
        break;
      }
    }
    if (!found) return nullptr;
    level = &found->kids;
  }
  return found;
}

std::span<const std::byte> Mp4Walker::Whole(const WalkedBox& b) const {
  return std::span(bytes_).subspan(b.start, static_cast<size_t>(b.size));
}

std::span<const std::byte> Mp4Walker::Content(const WalkedBox& b) const {
  return Whole(b).subspan(b.header);
}

uint32_t Mp4Walker::U32(const WalkedBox& b, size_t off) const {
  return Read32(bytes_, b.start + b.header + off);
}

uint64_t Mp4Walker::U64(const WalkedBox& b, size_t off) const {
  return (uint64_t(U32(b, off)) << 32) | U32(b, off + 4);
}

std::vector<std::vector<uint32_t>> Mp4Walker::Table32(const WalkedBox& b, size_t fields,
                                                      size_t skip) const {
  std::vector<std::vector<uint32_t>> rows;
  uint32_t n = U32(b, 4 + skip);
  size_t at = 8 + skip;
  for (uint32_t i = 0; i < n && b.header + at + 4 * fields <= b.size; ++i) {
    std::vector<uint32_t> row;
    for (size_t f = 0; f < fields; ++f, at += 4) row.push_back(U32(b, at));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<uint64_t> Mp4Walker::Table64(const WalkedBox& b) const {
  std::vector<uint64_t> out;
  uint32_t n = U32(b, 4);
  for (uint32_t i = 0; i < n && b.header + 8 + 8 * (i + 1) <= b.size; ++i) {
    out.push_back(U64(b, 8 + 8 * i));
  }
  return out;
}

}  // namespace moxel::testing::mp4
