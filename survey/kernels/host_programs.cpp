// SPDX-License-Identifier: ISC
// The host's programs that prepare a guest's kernel, run to their end.
#include "host_programs.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace probe_lab {

std::string command_failure(const std::vector<std::string> &argv, const command_result &said)
{
	return failed_command_reason(argv, said, host_program_limit);
}

const std::vector<compression> &module_compressions()
{
	static const std::vector<compression> known = {
	    {".xz", "xz", {"-dcq"}, {"-dq"}},
	    {".zst", "zstd", {"-dcq"}, {"-dq", "--rm"}},
	    {".gz", "gzip", {"-dcq"}, {"-dq"}},
	};
	return known;
}

unsigned processors()
{
	return static_cast<unsigned>(std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L));
}

std::string run_into(const std::vector<std::string> &argv, const std::string &out_path)
{
	const std::string program = find_program(argv[0]);
	if (program.empty())
		return argv[0] + ": not found";
	const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (out < 0)
		return out_path + ": " + error_text(errno);
	// Its complaints would go there too; a failure's output is no use anyway.
	const pid_t pid = spawn(program, argv, out, SIGKILL);
	close(out);
	if (pid < 0)
		return "fork: " + error_text(errno);
	int status = 0;
	wait_child(pid, &status);
	return status == 0 ? "" : argv[0] + " " + describe_status(status);
}

}  // namespace probe_lab
