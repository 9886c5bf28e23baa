// SPDX-License-Identifier: ISC
// An archive in cpio's "newc" format, the one the kernel unpacks as its
// initramfs: regular files, and their directories each once.

#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace probe_lab {

class cpio_writer {
public:
	explicit cpio_writer(const std::string &path);

	// With its parent directories, each once.
	void add(const std::string &path, const std::string &bytes, unsigned mode);

	// The trailer; false where the archive could not be written whole.
	bool finish();

private:
	void directory(const std::string &path);
	void entry(const std::string &path, const std::string &bytes, unsigned mode);
	void pad(size_t written);

	std::ofstream out_;
	std::vector<std::string> dirs_;
	unsigned ino_ = 0;
};

}  // namespace probe_lab
