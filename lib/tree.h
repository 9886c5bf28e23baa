// SPDX-License-Identifier: ISC
// What stands on a file system, as lstat(2) sees it.

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace probe_lab {

struct node {
	char kind = '?';      // 'd'irectory, 'f'ile, 'l'ink, '?' anything else
	mode_t mode = 0;      // permission bits
	std::string content;  // a link's text or a file's bytes
	ino_t ino = 0;        // tells an entry put back from the one that stood
	bool operator==(const node &) const = default;
};

// Every entry below a root, by its path relative to that root.
using tree = std::map<std::string, node>;

// What could not be read goes to errors, and the rest is taken all the same.
tree snapshot(const std::string &root, std::vector<std::string> &reasons);

// The entry at path itself (a link is not followed), or nothing.
std::optional<node> node_at(const std::string &path, std::string *reason = nullptr);

}  // namespace probe_lab
