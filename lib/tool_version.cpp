// SPDX-License-Identifier: ISC
// What version of a row's tool this machine has, as the tool or its
// package tells it.
#include "row_tools.h"

#include <cctype>
#include <string>
#include <vector>

#include "system.h"

namespace probe_lab {

namespace {

// The first word that reads as a version, such as 1.47.0 or 1.3.0+git2022,
// though it follow a "v"; not the 2 of "mke2fs" nor the 3 of "ntfs-3g".
std::string first_version(const std::string &text)
{
	const auto version_char = [](char c) {
		return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '+' ||
		       c == '~' || c == '-';
	};
	for (size_t start = 0; start < text.size();) {
		if (std::isdigit(static_cast<unsigned char>(text[start])) == 0) {
			++start;
			continue;
		}
		size_t end = start;
		while (end < text.size() && version_char(text[end]))
			++end;
		std::string word = text.substr(start, end - start);
		const size_t dot = word.find('.');
		if (dot != std::string::npos && dot + 1 < word.size() &&
		    std::isdigit(static_cast<unsigned char>(word[dot + 1])) != 0 &&
		    word.find_first_not_of("0123456789") == dot)
			return word;
		start = end;
	}
	return {};
}

// Asked beside the rows, a tool's answer costs nothing unless it is slower
// than all of them; in an emulated guest busy with every row, rclone took
// more than 5 s to say, and so said its package's version instead.
constexpr milliseconds version_limit(30'000);

}  // namespace

std::string tool_version(const tool &t)
{
	if (!t.version_args.empty()) {
		std::vector<std::string> argv{t.program};
		argv.insert(argv.end(), t.version_args.begin(), t.version_args.end());
		const command_result said = run_command(argv, version_limit);
		// The first line that names a version; many tools print more.
		for (const std::string &line : lines_of(said.output, cut::lines)) {
			const size_t at = line.find(t.version_line);
			if (at == std::string::npos)
				continue;
			if (std::string version = first_version(line.substr(at)); !version.empty())
				return version;
		}
	}
	if (t.package.empty())
		return {};
	const command_result said =
	    run_command({"dpkg-query", "-W", "-f", "${Version}", t.package}, version_limit);
	return said.succeeded() ? said.output : "";
}

}  // namespace probe_lab
