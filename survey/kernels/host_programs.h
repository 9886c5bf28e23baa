// SPDX-License-Identifier: ISC
// The host's programs that prepare a guest's kernel, such as dpkg-deb,
// depmod and the decompressors: their time limit, their failures in one
// line, and a program's output into a file.

#pragma once

#include <string>
#include <vector>

#include "system.h"

namespace probe_lab {

inline constexpr milliseconds host_program_limit(300'000);

// How a module may be compressed: its suffix, the program that unpacks it,
// and that program's words for unpacking to standard output or in place.
struct compression {
	const char *suffix;
	const char *program;
	std::vector<std::string> to_output;
	std::vector<std::string> in_place;
};

const std::vector<compression> &module_compressions();

// The processors online, on each of which a tool may run side by side.
unsigned processors();

// What a command that failed said, in one line, as run to host_program_limit.
std::string command_failure(const std::vector<std::string> &argv, const command_result &said);

// A program whose standard output goes to a file, such as a decompressor;
// empty, or why it failed.
std::string run_into(const std::vector<std::string> &argv, const std::string &out_path);

}  // namespace probe_lab
