// SPDX-License-Identifier: ISC
// A kernel's cache entry built from its package or installed image: the
// kernel unpacked, the initramfs of its modules, its bootable image, and
// what it was made from.

#pragma once

#include <string>

#include "kernels.h"

namespace probe_lab {

// What build_entry says of a kernel that cannot be run: the guest's reason says why.
inline constexpr const char *cannot_run = "-";

// The entry, built into dir (made already), its files as a cache entry
// holds them. Empty, or what broke, or cannot_run.
std::string build_entry(guest_run &run, const std::string &dir);

}  // namespace probe_lab
