// SPDX-License-Identifier: ISC
// The image that QEMU boots: the uncompressed ELF image inside a bzImage,
// whose PVH entry point saves the guest its own decompression, or else the
// bzImage itself.

#pragma once

#include <string>

namespace probe_lab {

// Puts the kernel at path, the ELF image where it can be had; work holds
// what is unpacked on the way. Empty, or why there is no kernel at path.
std::string place_kernel(const std::string &vmlinuz, const std::string &work,
                         const std::string &path);

}  // namespace probe_lab
