// SPDX-License-Identifier: ISC
// Tests of naming a kernel by series or package and fetching it, against stand-ins for
// apt-cache and apt-get, and once against this machine's own apt.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "kernel_fetch.h"
#include "skip.h"
#include "support.h"
#include "system.h"

namespace {

using namespace probe_lab;

// --- Words and versions --------------------------------------------------------

struct word_case {
	// Ends up in the test's own name, so it has to be unique in its table and hold just letters,
	// digits and underscores, which is what gtest accepts there.
	const char *name;
	const char *word;
	kernel_name_kind kind;
};

// A file is the fallback kind: whatever is not exactly major.minor or a full lower-case package
// name counts as one, the empty word too. A slash settles it even before a good name, so ./6.12 is
// a path where 6.12 is a series, and a .deb ending makes a file of a package name.
const word_case word_cases[] = {
    {"series_6_1", "6.1", kernel_name_kind::series},
    {"series_6_12", "6.12", kernel_name_kind::series},
    {"package_6_12", "linux-image-6.12.121+deb12-amd64", kernel_name_kind::package},
    {"package_6_1_rt", "linux-image-6.1.0-9-rt-amd64", kernel_name_kind::package},
    {"package_file_here", "linux-image-6.1.0-9-amd64_6.1.27-1_amd64.deb", kernel_name_kind::file},
    {"package_file_without_version", "linux-image-6.1.0-9-amd64.deb", kernel_name_kind::file},
    {"package_file_in_a_dir", "debs/linux-image-6.1.0-9-amd64", kernel_name_kind::file},
    {"boot_image", "/boot/vmlinuz-6.1.0-9-amd64", kernel_name_kind::file},
    {"series_as_a_path", "./6.12", kernel_name_kind::file},
    {"release_not_series", "6.1.0", kernel_name_kind::file},
    {"major_alone", "6", kernel_name_kind::file},
    {"series_with_letters", "6.x", kernel_name_kind::file},
    {"prefix_alone", "linux-image-", kernel_name_kind::file},
    {"upper_case_package", "linux-image-6.1.0-9-AMD64", kernel_name_kind::file},
    {"empty", "", kernel_name_kind::file},
};

class kernel_fetch_words : public testing::TestWithParam<word_case> {};

TEST_P(kernel_fetch_words, are_told_apart)
{
	EXPECT_EQ(kind_of_kernel_name(GetParam().word), GetParam().kind) << GetParam().word;
}

// The lambda names the instances from the table, giving
// kernel_fetch/kernel_fetch_words.are_told_apart/series_6_1 in place of a bare index, so a filter
// on one case survives rows being added or moved.
INSTANTIATE_TEST_SUITE_P(kernel_fetch, kernel_fetch_words, testing::ValuesIn(word_cases),
                         [](const testing::TestParamInfo<word_case> &info) {
	                         return std::string(info.param.name);
                         });

struct version_case {
	const char *name;
	const char *a;
	const char *b;
	// -1 where a is the older and 0 where the two are equal. No row needs 1, as the test compares
	// both ways round.
	int sign;  // of a against b
};

// Most of them order otherwise as plain strings.
const version_case version_cases[] = {
    {"point_release_digits", "6.1.27-1", "6.1.158-1", -1},
    {"abi_digits", "6.1.0-9", "6.1.0-41", -1},
    {"series_6_12_points", "6.12.9-1~deb12u1", "6.12.48-1~deb12u1", -1},
    {"series_digits", "6.9", "6.10", -1},
    {"series_prefix", "6.1", "6.12", -1},
    {"tilde_before_the_end", "6.12.48-1~deb12u1", "6.12.48-1", -1},
    {"tilde_before_tilde_letters", "6.12.48-1~bpo12+1", "6.12.48-1~deb12u1", -1},
    {"rc_before_release", "1.0~rc1", "1.0", -1},
    {"end_before_letter", "1.0", "1.0a", -1},
    {"letter_before_plus", "1.0a", "1.0+b1", -1},
    {"binary_rebuild", "2.10-3", "2.10-3+b1", -1},
    {"epoch_outranks", "6.12.48-1", "1:6.12.9-1", -1},
    {"epoch_digits", "2:1.0", "10:1.0", -1},
    {"no_revision_before_one", "1.0", "1.0-1", -1},
    {"zero_epoch_is_none", "0:1.0-1", "1.0-1", 0},
    {"leading_zeros", "1.0-01", "1.0-1", 0},
    {"same", "6.12.121-1~deb12u1", "6.12.121-1~deb12u1", 0},
};

// Reduces a comparison to -1, 0 or 1, so that the tests pin the sign of what compare_versions
// returns and leave its magnitude free.
int sign_of(int value)
{
	return value > 0 ? 1 : value < 0 ? -1 : 0;
}

class kernel_fetch_versions : public testing::TestWithParam<version_case> {};

TEST_P(kernel_fetch_versions, order_as_debian_orders_them)
{
	const version_case &c = GetParam();
	// The swapped call below has to give the opposite sign, which catches a comparison that
	// favours one side, such as one that answers -1 whenever a tilde is met. Equal versions give 0
	// both ways.
	EXPECT_EQ(sign_of(compare_versions(c.a, c.b)), c.sign) << c.a << " against " << c.b;
	EXPECT_EQ(sign_of(compare_versions(c.b, c.a)), -c.sign) << c.b << " against " << c.a;
}

INSTANTIATE_TEST_SUITE_P(kernel_fetch, kernel_fetch_versions, testing::ValuesIn(version_cases),
                         [](const testing::TestParamInfo<version_case> &info) {
	                         return std::string(info.param.name);
                         });

// The table's own answers are dpkg's: else the test would only restate the code.
TEST(kernel_fetch, version_table_is_dpkgs_order)
{
	if (find_program("dpkg").empty())
		SKIP_FOR_WANT_OF("dpkg, to check the table of versions against");
	for (const version_case &c : version_cases) {
		// dpkg takes the relation as a word and answers by exit status, 0 when it holds. So the
		// sign is turned into the claim to be confirmed: -1 for 6.9 and 6.10 asks whether 6.9 lt
		// 6.10.
		const char *relation = c.sign < 0 ? "lt" : c.sign > 0 ? "gt" : "eq";
		const command_result said = run_command(
		    {"dpkg", "--compare-versions", c.a, relation, c.b}, milliseconds(10'000));
		EXPECT_TRUE(said.succeeded()) << c.name << ": dpkg does not have " << c.a << " "
		                              << relation << " " << c.b << said.output;
	}
}

// --- Against stand-ins for apt ---------------------------------------------------

struct offer {
	std::string name;
	// Left empty where there is no candidate, as nothing reads it then.
	std::string version;
	bool candidate = true;  // else apt lists the name but has no version to fetch
};

// What the stand-in apt-get writes for a package: its Size in the stand-in apt-cache.
std::string deb_text(const offer &o)
{
	// Made from name and version alone, so a test can work out again what a fetched file must hold
	// and tell one package from another by its text. The fixed opening words are longer than the
	// 10 bytes a broken download leaves, so such a file is shorter than its Size for whatever
	// offer.
	return "stand-in package " + o.name + " " + o.version + "\n";
}

// The name apt-get gives a download. The colon after an epoch is written %3a there, so version
// 1:6.12.9-1 becomes _1%3a6.12.9-1_ in the file name, while the version asked of apt keeps its
// colon.
std::string file_of(const offer &o)
{
	std::string version = o.version;
	if (const size_t colon = version.find(':'); colon != std::string::npos)
		version.replace(colon, 1, "%3a");
	return o.name + "_" + version + "_amd64.deb";
}

// The names apt lists and the versions it shows, from files beside the scripts; each call
// noted. apt-get download fails once a file "fail" is there, leaving the first bytes
// behind as apt-get does, and writes a short package and succeeds once "short" is.
constexpr const char *apt_cache_script = R"(#!/bin/sh
data="$(dirname "$0")/data"
echo "apt-cache $*" >> "$data/calls"
while [ "${1#-}" != "$1" ]; do shift; done
command=$1
shift
case "$command" in
pkgnames)
	[ -f "$data/names" ] || exit 0
	while read -r name; do
		case "$name" in "$1"*) echo "$name" ;; esac
	done < "$data/names"
	;;
show)
	found=
	for name in "$@"; do
		[ "${name#-}" = "$name" ] && [ -f "$data/show/$name" ] || continue
		cat "$data/show/$name"
		echo
		found=yes
	done
	[ -n "$found" ] || { echo "E: No packages found" >&2; exit 100; }
	;;
*)
	exit 100
	;;
esac
)";

// Expects name=version as the second argument and splits it at the first equals sign. The package
// is looked up under that whole argument, so a request without a version finds nothing to copy and
// fails with cp's status. The output goes to the current directory, as with the real program, so
// the caller decides by its working directory where the file lands.
constexpr const char *apt_get_script = R"(#!/bin/sh
data="$(dirname "$0")/data"
echo "apt-get $*" >> "$data/calls"
[ "$1" = download ] || exit 100
name=${2%%=*}
version=${2#*=}
file="${name}_$(echo "$version" | sed 's/:/%3a/')_amd64.deb"
echo "Get:1 stand-in $name amd64 $version"
if [ -f "$data/fail" ]; then
	head -c 10 "$data/debs/$2" > "$file"
	echo "E: Failed to fetch $file  the stand-in is offline" >&2
	exit 100
fi
if [ -f "$data/short" ]; then
	head -c 10 "$data/debs/$2" > "$file"
	exit 0
fi
cp "$data/debs/$2" "$file"
)";

// Gives each test a fake apt found through PATH, with its data in files the test fills. The usual
// order is offer_packages, then keep or set_mark if wanted, then fetch_kernel, then a look at the
// calls and at what is left in the directory.
class kernel_fetch_apt : public scratch {
protected:
	void SetUp() override
	{
		// A fatal failure inside a called function leaves just that function, so the check has to
		// be repeated here to stop the rest from running on a failed base set-up.
		ASSERT_NO_FATAL_FAILURE(scratch::SetUp());
		bin_ = base_ + "/bin";
		data_ = bin_ + "/data";
		// Named but not created: fetching has to make the directory itself, and the tests that
		// want files there beforehand create it.
		cache_ = base_ + "/cache";
		// Parents come before their children in this list, since mkdir makes a single level.
		for (const std::string &dir : {bin_, data_, data_ + "/show", data_ + "/debs"})
			ASSERT_EQ(mkdir(dir.c_str(), 0700), 0)
			    << dir << ": " << std::strerror(errno);
		write(bin_ + "/apt-cache", apt_cache_script, 0700);
		write(bin_ + "/apt-get", apt_get_script, 0700);
		// Copied into path_ before use_path runs, because setenv may invalidate the pointer getenv
		// returned.
		const char *path = std::getenv("PATH");
		// Keeps an unset PATH apart from an empty one, so that TearDown can put back exactly what
		// was there.
		had_path_ = path != nullptr;
		path_ = had_path_ ? path : "";
		use_path(bin_ + ":" + path_);
	}

	void TearDown() override
	{
		if (had_path_)
			setenv("PATH", path_.c_str(), 1);
		else
			unsetenv("PATH");
		scratch::TearDown();
	}

	static void write(const std::string &path, const std::string &text, mode_t mode = 0600)
	{
		// The stream is a temporary, closed at the end of this statement, so the text is on file
		// before the mode is set and before a script is run. An existing file is overwritten.
		std::ofstream(path) << text;
		ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
	}

	static void use_path(const std::string &path) { setenv("PATH", path.c_str(), 1); }

	// Fills the three places the scripts read: names for pkgnames, show/ for the records and debs/
	// for the downloads. There is one record to a name, so two versions of the same package in one
	// list would leave the later one showing.
	void offer_packages(const std::vector<offer> &offers)
	{
		std::string names;
		for (const offer &o : offers) {
			names += o.name + "\n";
			// Such a name goes into the list but gets no record, so apt-cache show skips it and
			// nothing can be downloaded for it.
			if (!o.candidate)
				continue;
			// The description's lines are a trap for a reader that looks for a field
			// anywhere in a line.
			write(
			    data_ + "/show/" + o.name,
			    "Package: " + o.name + "\nSource: linux\nVersion: " + o.version +
			        "\nArchitecture: amd64\nSize: " +
			        std::to_string(deb_text(o).size()) +
			        "\nDescription: Linux for 64-bit PCs (stand-in)\n Package: bogus\n "
			        "Version: 99:9\n");
			// Keyed by name=version with the colon as it is, which is the very argument apt-get
			// download gets.
			write(data_ + "/debs/" + o.name + "=" + o.version, deb_text(o));
		}
		write(data_ + "/names", names);
	}

	// A file as an earlier fetch left it.
	static void keep(const std::string &dir, const offer &o)
	{
		// Does nothing where the directory exists, so several files can be kept one after another.
		std::filesystem::create_directories(dir);
		write(dir + "/" + file_of(o), deb_text(o));
	}

	// The scripts test whether the file exists and ignore what it holds. Once set, a mark lasts
	// for the rest of the test.
	void set_mark(const char *mark) const { write(data_ + "/" + mark, ""); }

	// Both scripts append to one log, so the lines are picked by program, in the order they were
	// made. The space after the name makes it match as a whole word. A log not yet written gives
	// an empty list, which is how a test shows that nothing was called.
	std::vector<std::string> apt_calls(const std::string &program) const
	{
		std::string text;
		(void)read_file(data_ + "/calls", text);
		std::vector<std::string> calls;
		std::istringstream lines(text);
		for (std::string line; std::getline(lines, line);)
			if (line.rfind(program + " ", 0) == 0)
				calls.push_back(line);
		return calls;
	}

	// Hidden ones too: a download's own directory must not stay behind.
	static std::vector<std::string> entries(const std::string &dir)
	{
		std::vector<std::string> names;
		std::error_code ec;
		// Errors go to ec instead of being thrown, so a directory that was never made gives an
		// empty list. The failure tests thus accept both no directory and an empty one.
		for (std::filesystem::directory_iterator entry(dir, ec), end; !ec && entry != end;
		     entry.increment(ec))
			names.push_back(entry->path().filename().string());
		// Directory order is unspecified; sorting makes the list comparable.
		std::sort(names.begin(), names.end());
		return names;
	}

	static std::string text_of(const std::string &path)
	{
		// Stays empty when the file cannot be read, so a missing file shows up as a failed
		// comparison of texts.
		std::string text;
		(void)read_file(path, text);
		return text;
	}

	std::string bin_;
	std::string data_;
	std::string cache_;
	std::string path_;
	bool had_path_ = false;
};

// Names as Debian 12 gives them, with every kind of distractor; the newest of each kind
// outranks the plain images it stands beside.
const std::vector<offer> bookworm = {
    {"linux-image-6.1.0-9-amd64", "6.1.27-1"},
    {"linux-image-6.1.0-10-amd64", "6.1.38-1"},
    {"linux-image-6.1.0-41-amd64", "6.1.158-1"},
    // Listed, but with nothing to fetch: as a name it would be the newest.
    {"linux-image-6.1.0-99-amd64", "", false},
    {"linux-image-6.1.0-42-rt-amd64", "6.1.160-1"},
    {"linux-image-6.1.0-42-cloud-amd64", "6.1.160-1"},
    {"linux-image-6.1.0-42-amd64-dbg", "6.1.160-1"},
    {"linux-image-6.1.0-42-amd64-unsigned", "6.1.160-1"},
    {"linux-image-amd64", "6.1.160-1"},
    {"linux-image-amd64-signed-template", "6.1.160-1"},
    {"linux-image-6.10.6+bpo-amd64", "6.10.6-1~bpo12+1"},
    {"linux-image-6.12-amd64", "6.12.48-1~deb12u1"},
    {"linux-image-6.12.9+deb12-amd64", "6.12.9-1~deb12u1"},
    {"linux-image-6.12.48+deb12-amd64", "6.12.48-1~deb12u1"},
    {"linux-image-6.12.99+deb12-rt-amd64", "6.12.99-1~deb12u1"},
    {"linux-image-6.12.99+deb12-amd64-signed-template", "6.12.99-1~deb12u1"},
};

// The tail of the refusals for the table above. A series is named once however many images it has,
// and in order of number: 6.1 has three that can be fetched, 6.10 has one and 6.12 has two.
const char *const bookworm_series =
    "apt offers the series 6.1, 6.10, 6.12 and their linux-image-... packages";

struct fetch_case {
	const char *name;
	std::string asked;
	std::vector<offer> offers;
	// Either this or the reason is filled, never both; the test branches on this one being empty.
	std::string chosen;  // the package whose file is fetched; empty: none
	std::string reason;  // when none
};

// Found by gtest through the type's namespace. Without it a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const fetch_case &c, std::ostream *os)
{
	*os << c.name;
}

// Copies bookworm and bookworm_series while it is initialised, so both must stay above it in this
// file. In bookworm the answer for 6.12 is 6.12.48: the two 6.12.99 entries are a flavour and a
// template, and linux-image-6.12-amd64 is a meta package. A flavour is refused for a series but
// fetched when its full name is asked for.
const fetch_case fetch_cases[] = {
    {"series_6_1", "6.1", bookworm, "linux-image-6.1.0-41-amd64", ""},
    {"series_6_12", "6.12", bookworm, "linux-image-6.12.48+deb12-amd64", ""},
    {"series_6_10_not_6_1", "6.10", bookworm, "linux-image-6.10.6+bpo-amd64", ""},
    {"epoch_over_points",
     "6.12",
     {{"linux-image-6.12.9+deb12-amd64", "1:6.12.9-1"},
      {"linux-image-6.12.48+deb12-amd64", "6.12.48-1"}},
     "linux-image-6.12.9+deb12-amd64",
     ""},
    // Here the names order one way, the versions the other.
    {"version_over_name",
     "6.12",
     {{"linux-image-6.12.48+deb12-amd64", "6.12.48-1~deb12u1"},
      {"linux-image-6.12.48+bpo-amd64", "6.12.48-1"}},
     "linux-image-6.12.48+bpo-amd64",
     ""},
    {"package_not_the_newest", "linux-image-6.1.0-10-amd64", bookworm, "linux-image-6.1.0-10-amd64",
     ""},
    {"package_of_a_flavour", "linux-image-6.1.0-42-rt-amd64", bookworm,
     "linux-image-6.1.0-42-rt-amd64", ""},
    {"series_unknown", "5.10", bookworm, "",
     std::string("no linux-image-5.10 package: ") + bookworm_series},
    {"series_of_flavours_alone",
     "6.12",
     {{"linux-image-6.1.0-41-amd64", "6.1.158-1"},
      {"linux-image-6.12.48+deb12-rt-amd64", "6.12.48-1~deb12u1"},
      {"linux-image-6.12.48+deb12-cloud-amd64", "6.12.48-1~deb12u1"}},
     "",
     "no linux-image-6.12 package: apt offers the series 6.1 and their linux-image-... "
     "packages"},
    {"package_unknown", "linux-image-6.1.0-7-amd64", bookworm, "",
     std::string("no linux-image-6.1.0-7-amd64 package: ") + bookworm_series},
    {"meta_package", "linux-image-6.12-amd64", bookworm, "",
     std::string("linux-image-6.12-amd64 holds no kernel to boot: ") + bookworm_series},
    {"debug_package", "linux-image-6.1.0-42-amd64-dbg", bookworm, "",
     std::string("linux-image-6.1.0-42-amd64-dbg holds no kernel to boot: ") + bookworm_series},
    {"lists_empty",
     "6.1",
     {},
     "",
     "no linux-image-6.1 package: apt offers no kernels (apt-get update fetches its lists)"},
    {"a_path", "./6.12", bookworm, "",
     "./6.12 names no kernel series, such as 6.12, nor a linux-image package"},
};

// The parameter comes through WithParamInterface because the fixture already brings gtest's test
// class; TestWithParam would bring in a second one.
class kernel_fetch_cases : public kernel_fetch_apt,
                           public testing::WithParamInterface<fetch_case> {};

TEST_P(kernel_fetch_cases, fetch_the_newest_plain_image_or_say_why_not)
{
	const fetch_case &c = GetParam();
	offer_packages(c.offers);

	const fetched_kernel got = fetch_kernel(c.asked, cache_);

	if (c.chosen.empty()) {
		EXPECT_EQ(got.deb, "");
		EXPECT_EQ(got.reason, c.reason);
		// A refusal has to come before any download is tried, and must leave nothing in the cache.
		EXPECT_EQ(apt_calls("apt-get"), std::vector<std::string>{});
		EXPECT_EQ(entries(cache_), std::vector<std::string>{});
		return;
	}
	const auto chosen = std::find_if(c.offers.begin(), c.offers.end(),
	                                 [&](const offer &o) { return o.name == c.chosen; });
	// Guards the dereferences below against a row whose chosen package is not among its own
	// offers.
	ASSERT_NE(chosen, c.offers.end());
	EXPECT_EQ(got.reason, "");
	EXPECT_EQ(got.deb, cache_ + "/" + file_of(*chosen));
	EXPECT_EQ(text_of(got.deb), deb_text(*chosen));
	// Exactly one entry, so nothing used along the way, such as a temporary directory, may remain
	// beside the package.
	EXPECT_EQ(entries(cache_), std::vector<std::string>{file_of(*chosen)});
	// The version resolved is the version fetched, whatever apt's lists do meanwhile.
	EXPECT_EQ(
	    apt_calls("apt-get"),
	    std::vector<std::string>{"apt-get download " + chosen->name + "=" + chosen->version});
}

INSTANTIATE_TEST_SUITE_P(kernel_fetch, kernel_fetch_cases, testing::ValuesIn(fetch_cases),
                         [](const testing::TestParamInfo<fetch_case> &info) {
	                         return std::string(info.param.name);
                         });

// What 6.1 resolves to in bookworm, and it has to agree with that table. 6.1.0-99 has no candidate
// and the 6.1.0-42 packages are flavours, debug symbols or unsigned, which leaves 6.1.158-1 ahead
// of 6.1.38-1 and 6.1.27-1.
const offer newest_6_1 = {"linux-image-6.1.0-41-amd64", "6.1.158-1"};

TEST_F(kernel_fetch_apt, file_already_there_is_not_fetched_again)
{
	offer_packages(bookworm);
	keep(cache_, newest_6_1);

	const fetched_kernel got = fetch_kernel("6.1", cache_);

	EXPECT_EQ(got.reason, "");
	EXPECT_EQ(got.deb, cache_ + "/" + file_of(newest_6_1));
	EXPECT_EQ(apt_calls("apt-get"), std::vector<std::string>{});
}

// As a download of the user's own, cut short, leaves it.
TEST_F(kernel_fetch_apt, file_of_that_name_but_not_whole_is_fetched_anew)
{
	offer_packages(bookworm);
	std::filesystem::create_directories(cache_);
	write(cache_ + "/" + file_of(newest_6_1), "stand-in");

	const fetched_kernel got = fetch_kernel("6.1", cache_);

	EXPECT_EQ(got.reason, "");
	EXPECT_EQ(got.deb, cache_ + "/" + file_of(newest_6_1));
	EXPECT_EQ(text_of(got.deb), deb_text(newest_6_1));
	EXPECT_EQ(apt_calls("apt-get").size(), 1U);
}

TEST_F(kernel_fetch_apt, failed_download_leaves_no_file)
{
	offer_packages(bookworm);
	set_mark("fail");

	const fetched_kernel got = fetch_kernel("6.1", cache_);

	EXPECT_EQ(got.deb, "");
	// Of the output the error line is quoted, not the Get:1 line printed before it. The two spaces
	// after the file name are the script's own.
	EXPECT_EQ(got.reason, "apt-get download: E: Failed to fetch " + file_of(newest_6_1) +
	                          "  the stand-in is offline");
	// The fault lies with the download, so another directory would not help the caller.
	EXPECT_FALSE(got.dir_at_fault);
	EXPECT_EQ(entries(cache_), std::vector<std::string>{});
	// Nor is the half file taken for whole the next time.
	const fetched_kernel again = fetch_kernel("6.1", cache_);
	EXPECT_EQ(again.deb, "");
	// The second call went to apt-get again, which shows that the first left nothing that passes
	// for a package.
	EXPECT_EQ(apt_calls("apt-get").size(), 2U);
}

// Where the cache cannot take the package, the reason says so, for the
// caller to fetch it elsewhere.
TEST_F(kernel_fetch_apt, directory_that_cannot_take_it_is_said_to_be_at_fault)
{
	offer_packages(bookworm);
	const std::string file = base_ + "/file";
	// A regular file where a parent directory is needed makes creating anything below it fail with
	// ENOTDIR. Permissions would not do for this, since root passes over them.
	std::ofstream(file) << "not a directory\n";

	const fetched_kernel got = fetch_kernel("6.1", file + "/debs");

	EXPECT_EQ(got.deb, "");
	EXPECT_EQ(got.reason, file + "/debs: " + std::strerror(ENOTDIR));
	EXPECT_TRUE(got.dir_at_fault);
	// The directory is found unusable before apt-get is started.
	EXPECT_EQ(apt_calls("apt-get").size(), 0U);
}

TEST_F(kernel_fetch_apt, download_cut_short_but_said_to_succeed_leaves_no_file)
{
	offer_packages(bookworm);
	// The script leaves 10 bytes and exits with 0, so the exit status cannot reveal the failure
	// and the file itself has to be checked.
	set_mark("short");

	const fetched_kernel got = fetch_kernel("6.1", cache_);

	EXPECT_EQ(got.deb, "");
	EXPECT_EQ(got.reason, "apt-get download left no whole " + file_of(newest_6_1));
	EXPECT_EQ(entries(cache_), std::vector<std::string>{});
}

TEST_F(kernel_fetch_apt, offline_the_newest_kept_file_of_the_series_or_package_serves)
{
	offer_packages(bookworm);
	set_mark("fail");
	// The expectations below use indexes into this list, so its order matters. The two ~pre
	// versions sort before the 6.1.27-1 on offer, which makes them out of date but still usable
	// once the download fails.
	const std::vector<offer> kept = {
	    // apt offers 6.1.27-1 of it now.
	    {"linux-image-6.1.0-9-amd64", "6.1.27-1~pre10"},
	    {"linux-image-6.1.0-9-amd64", "6.1.27-1~pre9"},
	    {"linux-image-6.1.0-10-amd64", "6.1.38-1"},
	    {"linux-image-6.1.0-42-rt-amd64", "6.1.160-1"},
	    {"linux-image-6.12.48+deb12-amd64", "6.12.48-1~deb12u1"},
	};
	for (const offer &o : kept)
		keep(cache_, o);

	const fetched_kernel series = fetch_kernel("6.1", cache_);
	EXPECT_EQ(series.reason, "");
	// 6.1.38-1 is the newest plain 6.1 image kept. The rt package has a higher version but is a
	// flavour, and 6.12.48 belongs to another series.
	EXPECT_EQ(series.deb, cache_ + "/" + file_of(kept[2]));

	const fetched_kernel package = fetch_kernel("linux-image-6.1.0-9-amd64", cache_);
	EXPECT_EQ(package.reason, "");
	// pre10 over pre9: the digits compare as numbers, where plain strings would put pre9 last.
	EXPECT_EQ(package.deb, cache_ + "/" + file_of(kept[0]));
}

TEST_F(kernel_fetch_apt, without_apt_a_kept_file_serves_or_it_says_what_it_needs)
{
	const std::string empty = base_ + "/empty";
	ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
	use_path(empty);

	// Asked while the cache is still empty; once a file is kept, the same question succeeds.
	const fetched_kernel none = fetch_kernel("6.1", cache_);
	EXPECT_EQ(none.deb, "");
	EXPECT_EQ(none.reason, "needs apt-get (apt) to fetch a kernel");

	keep(cache_, newest_6_1);
	const fetched_kernel kept = fetch_kernel("6.1", cache_);
	EXPECT_EQ(kept.reason, "");
	EXPECT_EQ(kept.deb, cache_ + "/" + file_of(newest_6_1));
}

TEST_F(kernel_fetch_apt, into_a_directory_named_with_a_space_and_a_comma)
{
	offer_packages(bookworm);
	// Neither level exists yet. The space would split a path passed unquoted through a shell, and
	// the comma would split one used in a comma-separated option.
	const std::string dir = base_ + "/kernel cache, amd64/debs";

	const fetched_kernel got = fetch_kernel("6.1", dir);

	EXPECT_EQ(got.reason, "");
	EXPECT_EQ(got.deb, dir + "/" + file_of(newest_6_1));
	EXPECT_EQ(text_of(got.deb), deb_text(newest_6_1));
	EXPECT_EQ(entries(dir), std::vector<std::string>{file_of(newest_6_1)});
}

// --- This machine's apt -------------------------------------------------------------

// What Debian's own meta packages for the series depend on: its newest image.
std::vector<std::string> depended_on_by_meta_packages(const std::string &series)
{
	// The exit status is not looked at: a series without a meta package of its own simply adds no
	// name.
	const command_result shown =
	    run_command({"apt-cache", "-q=2", "show", "--no-all-versions", "linux-image-amd64",
	                 "linux-image-" + series + "-amd64"},
	                milliseconds(60'000));
	std::vector<std::string> names;
	std::istringstream lines(shown.output);
	// Takes the first dependency, from after the 9 characters of the field name up to the next
	// space, so "Depends: linux-image-6.1.0-41-amd64 (= 6.1.158-1)" gives the package name. With
	// no space the count is huge and substr stops at the end of the line.
	for (std::string line; std::getline(lines, line);)
		if (line.rfind("Depends: ", 0) == 0)
			names.push_back(line.substr(9, line.find(' ', 9) - 9));
	return names;
}

// Resolves without downloading, so it needs apt's lists but no network. What it finds varies with
// the machine, so the answers are checked against apt itself and not against fixed versions.
TEST(kernel_fetch, resolves_each_series_with_this_machines_apt)
{
	if (find_program("apt-cache").empty())
		SKIP_FOR_WANT_OF("apt-cache (apt), to ask for kernels");
	const std::vector<std::string> series = offered_kernel_series(kernels_apt_knows());
	if (series.empty())
		SKIP_FOR_WANT_OF("linux-image packages in apt's lists (apt-get update)");
	for (const std::string &one : series) {
		const kernel_package pick = resolve_kernel(one);
		ASSERT_EQ(pick.reason, "") << one;
		// The dot after the series keeps 6.12 from passing for 6.1.
		EXPECT_EQ(pick.name.rfind("linux-image-" + one + ".", 0), 0U) << pick.name;
		EXPECT_TRUE(pick.name.ends_with("-amd64")) << pick.name;
		// A rough floor in bytes, to show that a real Size was read; the exact figure changes with
		// every package.
		EXPECT_GT(pick.size, 1'000'000) << pick.name;
		// apt translates the word Candidate, so the C locale is forced for the search below. The
		// newline in that search makes the version match to its end, not just as a prefix.
		const command_result policy = run_command(
		    {"env", "LC_ALL=C", "apt-cache", "policy", pick.name}, milliseconds(60'000));
		EXPECT_NE(policy.output.find("Candidate: " + pick.version + "\n"),
		          std::string::npos)
		    << policy.output;
		std::string version = pick.version;
		if (const size_t colon = version.find(':'); colon != std::string::npos)
			version.replace(colon, 1, "%3a");
		EXPECT_EQ(pick.file, pick.name + "_" + version + "_amd64.deb");
		// Where a meta package of Debian's points into this series, it points at ours.
		for (const std::string &name : depended_on_by_meta_packages(one)) {
			// linux-image-amd64 follows one series whichever is being checked, so a dependency
			// outside this series says nothing about the pick and is passed over.
			if (name.rfind("linux-image-" + one + ".", 0) == 0) {
				EXPECT_EQ(pick.name, name) << "for " << one;
			}
		}
	}
}

}  // namespace
