// SPDX-License-Identifier: ISC
// The kernel cache: its directory, its entries by release, and a freshly
// built entry put there whole or not at all.

#pragma once

#include <string>
#include <vector>

#include "system.h"

namespace probe_lab {

// What an entry's "source" file says: the cache's format, identity, and the
// names of the modules its initramfs was made for.
std::string entry_source(const std::string &identity, const std::vector<std::string> &modules = {});

// The identity that the entry at dir was made from; empty where it is no
// whole entry of this format.
std::string identity_of_entry(const std::string &dir);

// Whether the entry at dir was made for these module names: one made for
// others lacks what the rows now ask for, or holds what they no longer do.
bool entry_made_for(const std::string &dir, const std::vector<std::string> &modules);

// Empty, or why nothing can be written under dir: "<dir>: <why>".
std::string cache_trouble(const std::string &dir);

// Where an entry serves from.
struct entry_place {
	std::string dir;
	bool cached = false;  // else dir is this run's alone, to remove after it
	std::string trouble;  // why it is not cached: "<cache dir>: <why>"; empty: no trouble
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
