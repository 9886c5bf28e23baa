// SPDX-License-Identifier: ISC
// A fresh directory of a test's own, under TMPDIR.

#pragma once

#include <filesystem>
#include <string>

#include <stdlib.h>

// Empty, with errno saying why, if none could be made.
inline std::string make_scratch_dir(const std::string &name)
{
	std::string dir = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
	return mkdtemp(dir.data()) != nullptr ? dir : "";
}
