// SPDX-License-Identifier: ISC
// What the tests share: a fresh directory of a test's own under TMPDIR,
// what stands below a directory, and what this process holds open.

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

// Empty, with errno saying why, if none could be made.
inline std::string make_scratch_dir(const std::string &name)
{
	std::string dir = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
	return mkdtemp(dir.data()) != nullptr ? dir : "";
}

// Every entry below dir, by its path relative to dir, a directory's with
// a slash after it, sorted.
inline std::vector<std::string> entries_below(const std::string &dir)
{
	std::vector<std::string> found;
	// What is removed as we look, as a survey's scratch may be, goes unsaid.
	std::error_code ec;
	for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
	     it.increment(ec))
		found.push_back(it->path().lexically_relative(dir).string() +
		                (it->is_directory(ec) ? "/" : ""));
	std::sort(found.begin(), found.end());
	return found;
}

// What this process's descriptors lead to, by number: "pipe:[N]" and the like.
inline std::map<int, std::string> open_descriptors()
{
	std::map<int, std::string> open;
	std::error_code ec;
	for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
		open[std::atoi(entry.path().filename().c_str())] =
		    std::filesystem::read_symlink(entry.path(), ec).string();
	return open;
}

// A test with a scratch directory of its own, base_, named after its
// suite, and gone with everything in it when the test ends.
class scratch : public testing::Test {
protected:
	void SetUp() override
	{
		std::string name =
		    testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
		std::replace(name.begin(), name.end(), '/', '_');
		base_ = make_scratch_dir(name);
		ASSERT_NE(base_, "") << std::strerror(errno);
	}

	void TearDown() override
	{
		std::error_code ec;
		if (!base_.empty())
			std::filesystem::remove_all(base_, ec);
	}

	std::string base_;
};
