// SPDX-License-Identifier: ISC
// What stands on a file system, as lstat(2) sees it.

#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace probe_lab {

struct node {
	char kind = '?';      // 'd'irectory, 'f'ile, 'l'ink, '?' anything else
	mode_t mode = 0;      // permission bits
	std::string content;  // a link's text or a file's bytes
	ino_t ino = 0;        // tells an entry put back from the one that stood
	bool operator==(const node &) const = default;
};

// The entry at path itself (a link is not followed), or nothing.
std::optional<node> node_at(const std::string &path, std::string *reason = nullptr);

}  // namespace probe_lab
