#pragma once

#include <cstddef>
#include <string>

namespace moxel {

// `n` bytes from the kernel's secure random source (getrandom).
std::string SecureRandom(size_t n);
// `n` secure random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(size_t n);

}  // namespace moxel
