// SPDX-License-Identifier: ISC
// Black-box tests of the survey's --kernel words, short of booting a guest:
// one that could boot no guest is bad usage, said in one line before any row
// is made; a series or package name whose package the cache keeps runs,
// whatever apt says; a package that apt fetches is kept, and one with no 9p
// leaves nothing.

#include <gtest/gtest.h>

#include "skip.h"

#ifdef LINK_DIR_PROBE_SURVEY_PATH

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kernel_fetch.h"
#include "survey_harness.h"

namespace {

using namespace probe_lab;
using namespace survey_test;
using json = nlohmann::json;

// Which apt the survey finds.
enum class apt_kind {
	machine,  // this machine's, with its kernel lists
	mute,     // a stand-in that cannot say, and notes each call
};

struct bad_kernel {
	const char *name;
	std::vector<std::string> args;
	apt_kind apt;
	bool asks_apt;  // of the stand-in
	// The line on standard error, after the program's name; {series} is what
	// this machine's apt offers.
	std::string line;
	bool needs_dpkg_deb = false;
};

void PrintTo(const bad_kernel &c, std::ostream *os)
{
	*os << c.name;
}

constexpr const char *no_kernel_file =
    ": not a Debian kernel package (linux-image-*.deb) nor a kernel image "
    "(/boot/vmlinuz-RELEASE)";
constexpr const char *names_nothing = ": not a file, and not a series ({series}) or a package "
                                      "name (linux-image-...) that apt offers";
constexpr const char *mute_apt = "apt-cache pkgnames: E: the stand-in has no lists";

const bad_kernel bad_kernels[] = {
    {"a_number",
     {"--kernel", "7", "tmpfs"},
     apt_kind::machine,
     true,
     std::string("--kernel 7") + names_nothing},
    {"a_word",
     {"--kernel", "nonsense", "tmpfs"},
     apt_kind::machine,
     true,
     std::string("--kernel nonsense") + names_nothing},
    {"a_package_apt_lacks",
     {"--kernel", "linux-image-nonsense", "tmpfs"},
     apt_kind::machine,
     true,
     "--kernel linux-image-nonsense: no linux-image-nonsense package: apt offers the series "
     "{series} and their linux-image-... packages"},
    {"a_meta_package",
     {"--kernel", "linux-image-amd64", "tmpfs"},
     apt_kind::machine,
     true,
     "--kernel linux-image-amd64: linux-image-amd64 holds no kernel to boot: apt offers the "
     "series {series} and their linux-image-... packages"},
    {"a_series_apt_lacks",
     {"--kernel", "2.6", "tmpfs"},
     apt_kind::machine,
     true,
     "--kernel 2.6: no linux-image-2.6 package: apt offers the series {series} and their "
     "linux-image-... packages"},
    {"a_text_file",
     {"--kernel", "/etc/passwd", "tmpfs"},
     apt_kind::mute,
     false,
     std::string("--kernel /etc/passwd") + no_kernel_file},
    {"an_ar_archive_of_no_package",
     {"--kernel", "library.a", "tmpfs"},
     apt_kind::mute,
     false,
     std::string("--kernel library.a") + no_kernel_file},
    {"a_package_of_no_kernel",
     {"--kernel", "other.deb", "tmpfs"},
     apt_kind::mute,
     false,
     "--kernel other.deb: a package of other, not of a kernel (linux-image-...)",
     true},
    {"an_image_named_so_without_its_header",
     {"--kernel", "vmlinuz-0.0.1-text", "tmpfs"},
     apt_kind::mute,
     false,
     "--kernel vmlinuz-0.0.1-text: not a kernel image: no x86 boot header in it"},
    {"a_series_apt_cannot_say_with_none_kept",
     {"--kernel", "6.12", "tmpfs"},
     apt_kind::mute,
     true,
     std::string("--kernel 6.12: ") + mute_apt + ", and the kernel cache keeps none"},
    {"a_package_apt_cannot_say_with_none_kept",
     {"--kernel", "linux-image-6.12.9+deb12-amd64", "tmpfs"},
     apt_kind::mute,
     true,
     std::string("--kernel linux-image-6.12.9+deb12-amd64: ") + mute_apt +
         ", and the kernel cache keeps none"},
    // Every option's syntax comes first, without a word to apt.
    {"before_a_bad_option",
     {"--kernel", "6.1", "--jobs", "0", "tmpfs"},
     apt_kind::mute,
     false,
     "--jobs wants a whole number from 1 to 4096, not '0'"},
    {"with_a_fold",
     {"--kernel", "6.1", "--fold", "not_executable"},
     apt_kind::mute,
     false,
     "--fold runs nothing: it takes no --kernel, --skip or NAME"},
};

// A stand-in apt-cache that cannot say, as where apt has no lists or no
// cache of them; it notes each call beside itself.
const std::string mute_apt_cache = "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\n"
                                   "echo 'E: the stand-in has no lists' >&2\nexit 100\n";

class survey_kernel_words : public survey_kernel, public testing::WithParamInterface<bad_kernel> {
protected:
	void SetUp() override
	{
		survey_kernel::SetUp();
		calls_ = base_ + "/bin/apt-cache.calls";
		std::ofstream(base_ + "/vmlinuz-0.0.1-text") << "not a kernel\n";
		std::ofstream(base_ + "/library.a")
		    << "!<arch>\nmember.o/       0           0     0 "
		       "    644     4         `\nELF\n";
	}

	// Who is to answer the survey: this machine's apt, or the mute stand-in.
	std::map<std::string, std::string> environment_for(apt_kind apt)
	{
		std::map<std::string, std::string> environment = {{"XDG_CACHE_HOME", cache_}};
		if (apt == apt_kind::mute) {
			EXPECT_EQ(mkdir((base_ + "/bin").c_str(), 0700), 0) << std::strerror(errno);
			write_script(base_ + "/bin/apt-cache", mute_apt_cache);
			environment["PATH"] = path_with(base_ + "/bin");
		}
		return environment;
	}

	std::string calls_;
};

// The series that this machine's apt offers; empty where it offers none.
std::string machine_series()
{
	std::string list;
	for (const std::string &one : offered_kernel_series(kernels_apt_knows()))
		list += (list.empty() ? "" : ", ") + one;
	return list;
}

TEST_P(survey_kernel_words, are_refused_in_one_line_before_anything_runs)
{
	const bad_kernel &c = GetParam();
	std::string line = c.line;
	if (c.apt == apt_kind::machine) {
		const std::string series = machine_series();
		if (series.empty())
			SKIP_FOR_WANT_OF("linux-image packages in apt's lists (apt-get update)");
		for (size_t at; (at = line.find("{series}")) != std::string::npos;)
			line.replace(at, 8, series);
	}
	if (c.needs_dpkg_deb) {
		if (find_program("dpkg-deb").empty())
			SKIP_FOR_WANT_OF("dpkg-deb (dpkg), to build a package");
		ASSERT_NO_FATAL_FAILURE(
		    build_package(base_ + "/other", "other", base_ + "/other.deb"));
	}

	const run_result got = run(c.args, environment_for(c.apt));

	EXPECT_EQ(got.out, "");
	EXPECT_EQ(got.err, "link_dir_probe_survey: " + line + "\n");
	EXPECT_EQ(got.status, "exited 2");
	// No row made, no guest begun.
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
	if (c.apt == apt_kind::mute) {
		EXPECT_EQ(access(calls_.c_str(), F_OK) == 0, c.asks_apt);
	}
}

INSTANTIATE_TEST_SUITE_P(survey, survey_kernel_words, testing::ValuesIn(bad_kernels),
                         [](const testing::TestParamInfo<bad_kernel> &info) {
	                         return std::string(info.param.name);
                         });

// An apt that cannot give a package the cache keeps.
struct lost_package {
	const char *name;
	std::string apt_cache;  // the stand-in's script
};

void PrintTo(const lost_package &c, std::ostream *os)
{
	*os << c.name;
}

const lost_package lost_packages[] = {
    {"apt_cannot_say", mute_apt_cache},
    {"apt_lists_it_no_longer",
     "#!/bin/sh\ncase \" $* \" in\n*' pkgnames '*) echo linux-image-6.1.0-9-amd64 ;;\n"
     "*) echo 'E: No packages found' >&2; exit 100 ;;\nesac\n"},
};

class survey_kept_kernel : public survey_kernel,
                           public testing::WithParamInterface<lost_package> {};

// What unpacking a kernel's package and booting it take that this machine
// lacks, or nothing.
std::string lacking_for_a_package()
{
	for (const char *program : {"dpkg-deb", "depmod", "modprobe", "qemu-system-x86_64"})
		if (find_program(program).empty())
			return std::string(program) + " (dpkg, kmod, qemu-system-x86)";
	return "";
}

// A series and a package name whose package the cache keeps run from there,
// as one kernel: both stand for that package.
TEST_P(survey_kept_kernel, runs_from_the_cache_once)
{
	if (const std::string lacking = lacking_for_a_package(); !lacking.empty())
		SKIP_FOR_WANT_OF(lacking);
	const std::string release = "6.12.9+deb12-amd64";
	const std::string name = "linux-image-" + release;
	make_package_without_9p(base_, release);
	const std::string debs = cache_ + "/link_dir_probe_survey/kernels/debs";
	std::filesystem::create_directories(debs);
	std::filesystem::rename(base_ + "/linux-image.deb", debs + "/" + name + "_1_amd64.deb");
	const std::string bin = base_ + "/bin";
	ASSERT_EQ(mkdir(bin.c_str(), 0700), 0) << std::strerror(errno);
	write_script(bin + "/apt-cache", GetParam().apt_cache);

	const run_result got = run({"--json", "--kernel", "6.12", "--kernel", name, "tmpfs"},
	                           {{"XDG_CACHE_HOME", cache_}, {"PATH", path_with(bin)}});

	EXPECT_EQ(got.err, "link_dir_probe_survey: --kernel " + name + ": named twice; run once\n");
	// A kernel without 9p is one, and its column says why no guest ran it.
	EXPECT_EQ(got.status, "exited 0");
	json doc = json::parse(got.out);
	ASSERT_EQ(doc["kernels"].size(), 1U);
	EXPECT_EQ(doc["kernels"][0]["source"], "6.12");
	EXPECT_EQ(doc["kernels"][0]["release"], release);
	EXPECT_EQ(doc["kernels"][0]["reason"], "no 9p in this kernel");
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(survey, survey_kept_kernel, testing::ValuesIn(lost_packages),
                         [](const testing::TestParamInfo<lost_package> &info) {
	                         return std::string(info.param.name);
                         });

TEST_F(survey_kernel, says_a_kernel_has_no_9p_and_leaves_nothing)
{
	if (const std::string lacking = lacking_for_a_package(); !lacking.empty())
		SKIP_FOR_WANT_OF(lacking);
	make_package_without_9p(base_, "0.0.1-test");

	const run_result got = run_kernel({"--json", "--kernel", "linux-image.deb", "tmpfs"});

	EXPECT_EQ(got.err, "");
	EXPECT_EQ(got.status, "exited 0");
	json doc = json::parse(got.out);
	ASSERT_EQ(doc["kernels"].size(), 1U);
	EXPECT_EQ(doc["kernels"][0]["release"], "0.0.1-test");
	EXPECT_EQ(doc["kernels"][0]["outcome"], "not run");
	EXPECT_EQ(doc["kernels"][0]["reason"], "no 9p in this kernel");
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
	// Nothing half made stays in the cache either.
	EXPECT_EQ(entries_below(cache_ + "/link_dir_probe_survey/kernels"),
	          std::vector<std::string>{});
}

// Named by its package, the kernel comes from apt, here a stand-in that
// offers the package without 9p; it is kept beside the cache's entries.
TEST_F(survey_kernel, fetches_a_kernel_named_by_its_package_with_apt)
{
	if (const std::string lacking = lacking_for_a_package(); !lacking.empty())
		SKIP_FOR_WANT_OF(lacking);
	make_package_without_9p(base_, "0.0.1-test-amd64");
	const std::string bin = base_ + "/bin";
	ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
	const std::string name = "linux-image-0.0.1-test-amd64";
	write_script(bin + "/apt-cache",
	             "#!/bin/sh\ncase \" $* \" in\n*' pkgnames '*) echo " + name +
	                 " ;;\n*' show '*) printf 'Package: " + name +
	                 "\\nVersion: 1\\nArchitecture: amd64\\nSize: %s\\n' $(stat -c %s '" +
	                 base_ + "/linux-image.deb') ;;\nesac\n");
	write_script(bin + "/apt-get",
	             "#!/bin/sh\ncp '" + base_ + "/linux-image.deb' " + name + "_1_amd64.deb\n");

	const run_result got = run({"--json", "--kernel", name, "tmpfs"},
	                           {{"XDG_CACHE_HOME", cache_}, {"PATH", path_with(bin)}});

	EXPECT_EQ(got.err, "");
	EXPECT_EQ(got.status, "exited 0");
	json doc = json::parse(got.out);
	ASSERT_EQ(doc["kernels"].size(), 1U);
	json &guest = doc["kernels"][0];
	EXPECT_EQ(guest["source"], name);
	EXPECT_EQ(guest["release"], "0.0.1-test-amd64");
	EXPECT_EQ(guest["reason"], "no 9p in this kernel");
	EXPECT_TRUE(guest["seconds"].contains("fetch")) << guest;
	const std::vector<std::string> kept = {"debs/", "debs/" + name + "_1_amd64.deb"};
	EXPECT_EQ(entries_below(cache_ + "/link_dir_probe_survey/kernels"), kept);
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
}

// A series that apt does not offer is bad usage, and names those it does.
TEST_F(survey_kernel, refuses_a_series_that_apt_does_not_offer)
{
	const std::string bin = base_ + "/bin";
	ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
	write_script(bin + "/apt-cache",
	             "#!/bin/sh\nprintf 'linux-image-6.1.0-9-amd64\\n"
	             "linux-image-6.12.9+deb12-amd64\\nlinux-image-6.12.9+deb12-rt-amd64\\n'\n");

	const run_result got = run({"--kernel", "5.10", "tmpfs"},
	                           {{"XDG_CACHE_HOME", cache_}, {"PATH", path_with(bin)}});

	EXPECT_EQ(got.out, "");
	EXPECT_EQ(got.err, "link_dir_probe_survey: --kernel 5.10: no linux-image-5.10 package: apt "
	                   "offers the series 6.1, 6.12 and their linux-image-... packages\n");
	EXPECT_EQ(got.status, "exited 2");
}

}  // namespace

#endif
