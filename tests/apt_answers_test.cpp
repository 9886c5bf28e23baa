// SPDX-License-Identifier: ISC
// apt-cache's answers kept: each question asked of apt once while its state
// stands, and again once any file it answers from changes, against stand-ins
// for apt-cache and apt-config.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "apt_answers.h"
#include "kernel_fetch.h"
#include "support.h"
#include "survey_harness.h"

namespace survey_test {
namespace {

// Each call noted beside it; it names the kernel that a file outside
// what apt answers from holds, so that only a case changes that.
constexpr const char *apt_cache_script = R"(#!/bin/sh
echo "$*" >> "$0.calls"
[ -f "$(dirname "$0")/fail" ] && { echo "E: the stand-in fails" >&2; exit 100; }
cat "$(dirname "$0")/../names"
)";

class apt_answers_kept : public scratch {
protected:
	void SetUp() override
	{
		scratch::SetUp();
		for (const char *dir : {"/bin", "/lists", "/etc"})
			ASSERT_EQ(mkdir((base_ + dir).c_str(), 0700), 0) << std::strerror(errno);
		write_script(base_ + "/bin/apt-cache", apt_cache_script);
		write_script(base_ + "/bin/apt-config", "#!/bin/sh\nprintf \"place='%s'\\n\" '" +
		                                            base_ + "/lists/' '" + base_ +
		                                            "/status' '" + base_ + "/etc/'\n");
		write("/names", "linux-image-6.12.9+deb12-amd64\n");
		write("/lists/Packages", "Package: linux-image-6.12.9+deb12-amd64\n");
		write("/status", "Package: apt\n");
		const char *path = std::getenv("PATH");
		path_ = path != nullptr ? path : "";
		setenv("PATH", path_with(base_ + "/bin").c_str(), 1);
		keep_apt_answers_in(base_ + "/cache/apt-answers");
	}

	void TearDown() override
	{
		ask_apt_cache_with({});
		setenv("PATH", path_.c_str(), 1);
		scratch::TearDown();
	}

	void write(const std::string &file, const std::string &text) const
	{
		std::ofstream(base_ + file) << text;
	}

	int calls() const
	{
		std::ifstream in(base_ + "/bin/apt-cache.calls");
		int lines = 0;
		for (std::string line; std::getline(in, line);)
			++lines;
		return lines;
	}

	std::string path_;
};

TEST_F(apt_answers_kept, are_asked_once_while_apt_stands_still)
{
	const apt_kernels first = kernels_apt_knows();
	const apt_kernels again = kernels_apt_knows();

	EXPECT_EQ(first.reason, "");
	EXPECT_EQ(again.names, std::vector<std::string>{"linux-image-6.12.9+deb12-amd64"});
	EXPECT_EQ(calls(), 1);
}

TEST_F(apt_answers_kept, failures_are_not_kept)
{
	write("/bin/fail", "");
	EXPECT_NE(kernels_apt_knows().reason, "");
	EXPECT_NE(kernels_apt_knows().reason, "");
	EXPECT_EQ(calls(), 2);
}

// What changes apt's answers, done by a case to the stand-ins' files.
struct apt_change {
	const char *name;
	std::function<void(const std::string &base)> make;
};

class apt_answers_changed : public apt_answers_kept,
                            public testing::WithParamInterface<apt_change> {};

// What apt says after the change is asked of it, not the answer kept.
TEST_P(apt_answers_changed, are_asked_again)
{
	ASSERT_EQ(kernels_apt_knows().reason, "");
	write("/names", "linux-image-6.12.10+deb12-amd64\n");
	GetParam().make(base_);

	EXPECT_EQ(kernels_apt_knows().names,
	          std::vector<std::string>{"linux-image-6.12.10+deb12-amd64"});
	EXPECT_EQ(calls(), 2);
}

const apt_change apt_changes[] = {
    {"lists_updated",
     [](const std::string &base) {
	     std::ofstream(base + "/lists/Packages", std::ios::app) << "Version: 2\n";
     }},
    {"package_installed",
     [](const std::string &base) {
	     std::ofstream(base + "/status", std::ios::app) << "Package: linux-image\n";
     }},
    {"configuration_added",
     [](const std::string &base) {
	     std::ofstream(base + "/etc/preferences") << "Package: *\nPin-Priority: 100\n";
     }},
    {"apt_cache_replaced",
     [](const std::string &base) {
	     const std::string program = base + "/bin/apt-cache";
	     std::filesystem::copy_file(program, program + ".new");
	     std::filesystem::rename(program + ".new", program);
     }},
};

INSTANTIATE_TEST_SUITE_P(apt_answers, apt_answers_changed, testing::ValuesIn(apt_changes),
                         [](const testing::TestParamInfo<apt_change> &info) {
	                         return std::string(info.param.name);
                         });

}  // namespace
}  // namespace survey_test
