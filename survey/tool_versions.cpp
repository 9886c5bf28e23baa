// SPDX-License-Identifier: ISC
// The versions of the tools that the rows run, asked by a process of its
// own while the rows are made: a score of programs started one after
// another would hold up the rows.

#include "tool_versions.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <unistd.h>

#include "file_systems.h"

namespace probe_lab {

tool_versions::tool_versions(const std::vector<row> &rows)
{
	std::vector<tool> wanted;
	for (const row &r : rows)
		for (const tool_used &named : r.tools)
			if (std::none_of(wanted.begin(), wanted.end(),
			                 [&](const tool &w) { return w.program == named.program; }))
				for (const tool &t : tools())
					if (t.program == named.program)
						wanted.push_back(t);
	if (wanted.empty())
		return;
	const answering_child asked = fork_answering([&](int fd) {
		for (const tool &t : wanted)
			write_line(fd,
			           t.program + "\t" +
			               (find_program(t.program).empty() ? "" : tool_version(t)));
		return 0;
	});
	pid_ = asked.pid;
	fd_ = asked.fd;
}

void tool_versions::fill(std::vector<row> &rows)
{
	for (std::string line; fd_ >= 0 && !(line = read_line(fd_)).empty();)
		if (const size_t tab = line.find('\t'); tab != std::string::npos)
			found_[line.substr(0, tab)] = line.substr(tab + 1);
	stop();
	for (row &r : rows)
		for (tool_used &t : r.tools)
			if (const auto it = found_.find(t.program); it != found_.end())
				t.version = it->second;
}

void tool_versions::stop()
{
	if (fd_ >= 0)
		close(fd_);
	fd_ = -1;
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		wait_child(pid_);
	}
	pid_ = -1;
}

}  // namespace probe_lab
