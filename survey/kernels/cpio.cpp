// SPDX-License-Identifier: ISC
// cpio's "newc" format: a header of hexadecimal fields, the name, the
// bytes, each padded to four.
#include "cpio.h"

#include <algorithm>
#include <cstdio>

#include <sys/stat.h>

namespace probe_lab {

// Streams each entry to the file as it is added, with nothing held back but the names of the
// directories written. Parents go ahead of their file, because the kernel does not make them when
// it unpacks. Errors on the way stay in the stream's state until finish, the last call, reports
// them.
cpio_writer::cpio_writer(const std::string &path) : out_(path, std::ios::binary | std::ios::trunc)
{
}

void cpio_writer::add(const std::string &path, const std::string &bytes, unsigned mode)
{
	// Starting at 1 passes over a leading slash: "/lib/modules/a.ko" gives "/lib", then
	// "/lib/modules".
	for (size_t slash = path.find('/', 1); slash != std::string::npos;
	     slash = path.find('/', slash + 1))
		directory(path.substr(0, slash));
	entry(path, bytes, S_IFREG | mode);
}

bool cpio_writer::finish()
{
	entry("TRAILER!!!", "", 0);
	out_.close();
	return static_cast<bool>(out_);
}

void cpio_writer::directory(const std::string &path)
{
	if (std::find(dirs_.begin(), dirs_.end(), path) != dirs_.end())
		return;
	dirs_.push_back(path);
	entry(path, "", S_IFDIR | 0755);
}

void cpio_writer::entry(const std::string &path, const std::string &bytes, unsigned mode)
{
	// Names are relative, as cpio writes them: "lib/modules/...".
	const std::string name = path[0] == '/' ? path.substr(1) : path;
	// Six characters of magic, 13 fields of eight, and snprintf's NUL, which is not written.
	char header[111];
	(void)std::snprintf(
	    header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X",
	    ++ino_, mode, 0U, 0U, 1U, 0U, bytes.size(), 0U, 0U, 0U, 0U, name.size() + 1, 0U);
	out_.write(header, 110);
	out_.write(name.c_str(), static_cast<std::streamsize>(name.size() + 1));
	pad(110 + name.size() + 1);
	out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	pad(bytes.size());
}

void cpio_writer::pad(size_t written)
{
	static const char zeros[4] = {};
	out_.write(zeros, static_cast<std::streamsize>((4 - written % 4) % 4));
}

}  // namespace probe_lab
