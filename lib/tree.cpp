// SPDX-License-Identifier: ISC
// What stands on a file system, as lstat(2) sees it.
#include "tree.h"

#include <cerrno>
#include <climits>

#include <sys/stat.h>
#include <unistd.h>

#include "system.h"

namespace probe_lab {

// Looks at one path without following a final symlink; the kind found there decides whether
// content gets a link's target, a file's bytes or is left alone.
std::optional<node> node_at(const std::string &path, std::string *reason)
{
	struct stat st {};
	if (lstat(path.c_str(), &st) != 0) {
		// A missing path is no error: nullopt, with reason left untouched.
		if (errno != ENOENT && reason != nullptr)
			*reason = "lstat " + path + ": " + error_text(errno);
		return std::nullopt;
	}
	node n;
	// Drops the file type bits: 0100644 becomes 0644.
	n.mode = st.st_mode & 07777;
	n.ino = st.st_ino;
	if (S_ISLNK(st.st_mode)) {
		n.kind = 'l';
		char text[PATH_MAX];
		const ssize_t length = readlink(path.c_str(), text, sizeof text);
		if (length >= 0)
			n.content.assign(text, static_cast<size_t>(length));
		else if (reason != nullptr)
			*reason = "readlink " + path + ": " + error_text(errno);
	} else if (S_ISREG(st.st_mode)) {
		n.kind = 'f';
		// Should the read fail, the node is still returned, and only reason tells.
		read_file(path, n.content, reason);
	} else if (S_ISDIR(st.st_mode)) {
		n.kind = 'd';
	}
	return n;
}

}  // namespace probe_lab
