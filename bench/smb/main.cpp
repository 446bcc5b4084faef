// Drives the share client's upload for bench/smb/run, as the share delivery calls it.
//
//   smbfs_bench upload FOLDER_ADDRESS LOCAL_FILE [NAME]
//     One Upload into the folder (as a guest, with the shipped address guard). Exit 0 when it
//     succeeded, 1 when it failed, 2 on bad use.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "secretstore/libsecret_store.h"
#include "smbfs/client.h"
#include "smbfs/credentials.h"

int main(int argc, char** argv) {
  using namespace moxel;
  if (argc < 4 || std::string(argv[1]) != "upload") {
    std::fprintf(stderr, "usage: smbfs_bench upload FOLDER_ADDRESS LOCAL_FILE [NAME]\n");
    return 2;
  }
  const std::filesystem::path local = argv[3];
  const std::string name = argc > 4 ? argv[4] : local.filename().string();
  // No credentials file is set, so the store is never asked: the upload logs in as a guest.
  secretstore::LibsecretStore store(secretstore::kSmbSchema);
  smbfs::Credentials credentials(store);
  smbfs::Client client(
      smbfs::ClientOptions{.guard = resolver::AddressGuard(), .credentials = credentials});
  const auto start = std::chrono::steady_clock::now();
  auto sent = client.Upload(Context::Background(), argv[2], name, local, nullptr);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!sent) {
    std::fprintf(stderr, "smbfs_bench: %s\n", sent.error().Text().c_str());
    return 1;
  }
  const auto size = static_cast<double>(std::filesystem::file_size(local));
  std::fprintf(stderr, "smbfs_bench: %.0f bytes in %.3f s (%.1f MiB/s) -> %s\n", size, seconds,
               size / (1 << 20) / seconds, sent->c_str());
  return 0;
}
