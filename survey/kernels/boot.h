// SPDX-License-Identifier: ISC
// A guest booted from its cache entry and followed to its end, its answer
// or why there is none in the guest.

#pragma once

#include <string>

#include "cache.h"
#include "kernels.h"

namespace probe_lab {

// How many rows a guest of cpus processors and mib MiB makes at once, no
// more than asked where asked is not 0.
unsigned guest_jobs(int cpus, int mib, unsigned asked);

// The QEMU that boots guests, as PATH finds it; empty where there is none.
std::string qemu_program();

// The entry's initramfs with the first process after it, then the guest;
// an entry that is the cache's is where a saved guest may be kept.
void start_guest(guest_run &run, const entry_place &entry);

}  // namespace probe_lab
