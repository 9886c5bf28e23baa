// SPDX-License-Identifier: ISC
// A guest's kernel as a file: a linux-image package or an installed
// /boot/vmlinuz-<release>, its release, and the package unpacked.

#pragma once

#include <string>

#include "kernels.h"

namespace probe_lab {

// Unpacks g's package into work/unpacked, where its kernel's root and
// vmlinuz then point. Empty, or what broke; with its reason set instead where the package
// holds no kernel.
std::string unpack_package(guest &g, const std::string &work);

}  // namespace probe_lab
