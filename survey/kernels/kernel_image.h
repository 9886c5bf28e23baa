// SPDX-License-Identifier: ISC
// The image that QEMU boots: the uncompressed ELF image inside a bzImage,
// whose PVH entry point saves the guest its own decompression, or else the
// bzImage itself.

#pragma once

#include <string>

namespace probe_lab {

// Whether the first bytes of a file, 0x250 of them or all it has, are an x86 boot image's,
// by the magic of its setup header.
bool has_boot_header(const std::string &start);

// Puts the kernel at path, the ELF image where it can be had; work holds
// what is unpacked on the way. Empty, or why there is no kernel at path.
std::string place_kernel(const std::string &vmlinuz, const std::string &work,
                         const std::string &path);

}  // namespace probe_lab
