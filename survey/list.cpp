// SPDX-License-Identifier: ISC
// --list: each file system, what it needs and whether it can run here, and
// the kernels in the cache.

#include "list.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kernels.h"
#include "results.h"
#include "run.h"
#include "text.h"

namespace probe_lab {

using json = nlohmann::json;

namespace {

// How far what a row needs is indented under it.
constexpr size_t needs_indent = 4;

// What people look for and do not find, and why.
constexpr std::pair<const char *, const char *> not_in_the_table[] = {
    {"hfsplus", "Debian 12 has no hfsprogs to make one"},
};

// Each row on a line of its own with whether it runs here, and what it
// needs below it, indented, as that is the longest. All of it is found out
// before any is written, for a write that fails to leave errno saying why.
void print_rows(const std::vector<const file_system *> &chosen, size_t width)
{
	size_t name_width = 4;
	for (const file_system *fs : chosen)
		name_width = std::max(name_width, fs->name.size());
	std::ostringstream out;
	const std::string under(name_width + 2, ' ');
	const auto line = [&](const std::string &name, const std::string &verdict) {
		const std::vector<std::string> lines =
		    wrapped(verdict, width - std::min(width - 1, under.size()));
		for (size_t i = 0; i < lines.size(); ++i)
			out << (i == 0 ? name + std::string(under.size() - name.size(), ' ')
			               : under)
			    << lines[i] << "\n";
	};
	const std::string indent(needs_indent, ' ');
	const auto needs_lines = [&](const std::string &text) {
		for (const std::string &piece :
		     wrapped(text, width - std::min(width - 1, needs_indent)))
			out << indent << piece << "\n";
	};
	line("NAME", "RUNS HERE");
	needs_lines("NEEDS");
	for (const char *group : row_groups) {
		bool headed = false;
		for (const file_system *fs : chosen) {
			if (std::string(group_of(*fs)) != group)
				continue;
			if (!headed)
				out << "\n" << group << " file systems:\n";
			headed = true;
			const std::string reason = why_not_here(*fs);
			line(fs->name, reason.empty() ? "yes" : "no: " + reason);
			needs_lines(needs(*fs));
		}
	}
	out << "\nNot in the table:\n";
	for (const auto &[name, reason] : not_in_the_table)
		out << "  " << name << ": " << reason << "\n";
	std::cout << out.str();
}

void print_cache()
{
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

json row_json(const file_system &fs)
{
	json j = {{"name", fs.name},
	          {"group", group_of(fs)},
	          {"kernel_file_system", fs.kernel},
	          {"needs_root", fs.needs_root},
	          {"modules", fs.modules},
	          {"tools", json::array()}};
	for (const tool &t : tools_of(fs))
		j["tools"].push_back({{"program", t.program}, {"package", t.package}});
	const unmet_need unmet = unmet_need_here(fs);
	j["runs_here"] = unmet.kind == need_kind::none;
	if (unmet.kind != need_kind::none) {
		j["reason"] = unmet.reason;
		j["need"] = need_text(unmet.kind);
		if (!unmet.what.empty())
			j["lacks"] = unmet.what;
	}
	j["needs"] = needs(fs);
	return j;
}

void print_json(const std::vector<const file_system *> &chosen)
{
	json doc = {{"rows", json::array()}, {"not_in_the_table", json::array()}};
	for (const file_system *fs : chosen)
		doc["rows"].push_back(row_json(*fs));
	for (const auto &[name, reason] : not_in_the_table)
		doc["not_in_the_table"].push_back({{"name", name}, {"why", reason}});
	const std::string cache = kernel_cache_dir();
	json &kernels = doc["kernel_cache"] = {{"directory", cache}, {"kernels", json::array()}};
	for (const cached_kernel &k : cached_kernels(cache))
		kernels["kernels"].push_back({{"release", k.release}, {"source", k.source}});
	// A name in the cache that is not UTF-8 is marked, not fatal.
	std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace

void print_list(const std::vector<const file_system *> &chosen, bool json, size_t width)
{
	if (json) {
		print_json(chosen);
		return;
	}
	print_rows(chosen, width);
	// Standard output that took nothing is said by output_status while errno
	// still tells why; reading the cache would set it to something else.
	if (!std::cout.flush())
		return;
	print_cache();
}

}  // namespace probe_lab
