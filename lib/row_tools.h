// SPDX-License-Identifier: ISC
// The programs that rows run, each from its package.

#pragma once

#include <string>
#include <vector>

namespace probe_lab {

struct file_system;

// A program that rows run, and how it tells its version.
struct tool {
	std::string program;
	std::string package;                    // Debian's package that brings it
	std::vector<std::string> version_args;  // none: ask the package manager
	std::string version_line;               // what the line with its version holds
};

const std::vector<tool> &tools();

// The row's tools, from tools(), in its order.
std::vector<tool> tools_of(const file_system &fs);

// The tool's version as it tells it, or as its package has it; empty if
// neither says.
std::string tool_version(const tool &t);

}  // namespace probe_lab
