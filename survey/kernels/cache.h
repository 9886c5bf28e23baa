// SPDX-License-Identifier: ISC
// The kernel cache: its directory, its entries by release, and a freshly
// built entry put there whole or not at all.

#pragma once

#include <string>
#include <vector>

#include "system.h"

namespace probe_lab {

// What an entry's "source" file begins with: the cache's format, the
// identity, and the names of the modules its initramfs was made for.
std::string entry_source(const std::string &identity, const std::vector<std::string> &modules = {});

// The entry at dir made whole: its source written last, sealing the
// digests of its kernel and initramfs. Empty, or why not.
std::string seal_entry(const std::string &dir, const std::string &identity,
                       const std::vector<std::string> &modules);

// The identity that the entry at dir was made from; empty where it is no
// entry of this format.
std::string identity_of_entry(const std::string &dir);

// What the entry at dir is good for, to a guest of this identity and these
// modules' initramfs.
struct entry_check {
	bool usable = false;
	// Why an entry made for them will not do: a file cut short or changed
	// ("kernel: 1048576 bytes, not 61440000"). Empty where it will, or where
	// it was made for another kernel, format or table of rows.
	std::string damage;
};
entry_check check_entry(const std::string &dir, const std::string &identity,
                        const std::vector<std::string> &modules);

// Whatever it was made for, how the entry at dir differs from what its
// source sealed; empty where it is whole.
std::string entry_damage(const std::string &dir);

// Empty, or why nothing can be written under dir: "<dir>: <why>".
std::string reason_not_writable(const std::string &dir);

// Where an entry serves from.
struct entry_place {
	std::string dir;
	bool cached = false;  // else dir is this run's alone, to remove after it
	std::string reason;   // why it is not cached: "<cache dir>: <why>"; empty where it is
};

// The entry built at built, put in place as cache_dir/release over what
// stood there, unless the cache cannot take it: then nothing of it stays in
// the cache, and it serves from built, with the trouble said.
entry_place keep_entry(const std::string &built, const std::string &cache_dir,
                       const std::string &release, const sweeper *leftovers);

// Writes text at path whole or not at all; false, with errno, if not.
bool keep_file(const std::string &path, const std::string &text, const sweeper *leftovers);

void clean_up(const std::string &dir);

}  // namespace probe_lab
