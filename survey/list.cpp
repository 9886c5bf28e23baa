// SPDX-License-Identifier: ISC
// --list: each file system, what it needs and whether it can run here, and
// the kernels in the cache.

#include "list.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>

#include <unistd.h>

#include "kernels.h"
#include "run.h"

namespace probe_lab {

namespace {

// What people look for and do not find, and why.
constexpr std::pair<const char *, const char *> not_in_the_table[] = {
    {"hfsplus", "Debian 12 has no hfsprogs to make one"},
};

}  // namespace

void print_list(const std::vector<const file_system *> &chosen)
{
	size_t width = 4;
	for (const file_system *fs : chosen)
		width = std::max(width, fs->name.size());
	std::vector<std::pair<const file_system *, std::string>> verdicts;
	size_t verdict_width = 12;
	for (const file_system *fs : chosen) {
		const std::string why = why_not_here(*fs);
		verdicts.emplace_back(fs, why.empty() ? "yes" : "no: " + why);
		verdict_width = std::max(verdict_width, verdicts.back().second.size());
	}
	const auto line = [&](const std::string &a, const std::string &b, const std::string &c) {
		std::cout << a << std::string(width + 2 - a.size(), ' ') << b
		          << std::string(verdict_width + 2 - b.size(), ' ') << c << "\n";
	};
	line("NAME", "RUNS HERE", "NEEDS");
	for (const char *group : row_groups) {
		bool headed = false;
		for (const auto &[fs, verdict] : verdicts) {
			if (std::string(group_of(*fs)) != group)
				continue;
			if (!headed)
				std::cout << "\n" << group << " file systems:\n";
			headed = true;
			line(fs->name, verdict, needs(*fs));
		}
	}
	std::cout << "\nNot in the table:\n";
	for (const auto &[name, why] : not_in_the_table)
		std::cout << "  " << name << ": " << why << "\n";

	// Standard output that took nothing is said by output_status while errno
	// still tells why; reading the cache would set it to something else.
	if (!std::cout.flush())
		return;
	const std::string cache = kernel_cache_dir();
	const std::vector<cached_kernel> cached = cached_kernels(cache);
	std::cout << "\n";
	if (cache.empty())
		std::cout << "No cache of kernels: neither XDG_CACHE_HOME nor HOME is set.\n";
	else if (cached.empty())
		std::cout << "No kernel cached in " << cache << ".\n";
	else
		std::cout << "Kernels cached in " << cache << ", for --kernel:\n";
	for (const cached_kernel &k : cached)
		std::cout << "  " << k.release << "  (" << k.source << ")\n";
	// The way to the whole table without root: the guest's root is root.
	if (geteuid() != 0)
		std::cout << "\nNot root here, but a guest, whose root is root, runs every row but "
		             "those\n"
		             "that need root in a guest too: --kernel 6.12, say.\n";
}

}  // namespace probe_lab
