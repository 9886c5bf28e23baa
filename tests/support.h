// SPDX-License-Identifier: ISC
// What the tests share: a fresh directory of a test's own under TMPDIR,
// what stands below a directory, what this process holds open, and the
// probe run to its end, with what a test asks of its child.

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

#include "probe.h"
#include "tree.h"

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
		open[static_cast<int>(std::strtol(entry.path().filename().c_str(), nullptr, 10))] =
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

// Every entry below a root, by its path relative to that root.
using tree = std::map<std::string, probe_lab::node>;

// What stands below root now. What could not be read goes to errors, and
// the rest is taken all the same.
tree listing_of(const std::string &root, std::vector<std::string> &errors);

// What the probe prints when mkdir failed with mkdir_errno, or made the
// directory when mkdir_errno is 0.
std::string expected_report(int mkdir_errno);

// One run to its end.
probe_lab::run_result run_probe(const probe_lab::probe_program &probe, const std::string &work,
                                const probe_lab::run_setting &setting);

// Where a run's child sends the probe's standard output.
enum class output { captured, full_device, closed };

// For a run's before_exec hook: standard output sent there, and these set in
// the probe's environment over what it inherits.
void send_stdout(output to);
void set_environment(const std::map<std::string, std::string> &environment);
