// SPDX-License-Identifier: ISC
// The versions of the tools that the rows run, asked by a process of its
// own while the rows are made: a score of programs started one after
// another would hold up the rows.

#pragma once

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "results.h"

namespace probe_lab {

class tool_versions {
public:
	// Starts asking about every tool of the rows.
	explicit tool_versions(const std::vector<row> &rows);
	tool_versions(const tool_versions &) = delete;
	tool_versions &operator=(const tool_versions &) = delete;
	~tool_versions() { stop(); }

	// Each row's tools, with what was found; empty where nothing was. The
	// first call waits for the answers, and any later one reuses them.
	void fill(std::vector<row> &rows);

private:
	void stop();

	pid_t pid_ = -1;
	int fd_ = -1;
	std::map<std::string, std::string> found_;  // by program
};

}  // namespace probe_lab
