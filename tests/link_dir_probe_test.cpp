// SPDX-License-Identifier: ISC
// Black-box tests of link_dir_probe: each case lays out a fresh directory,
// runs the built probe there, and checks its report byte for byte, its
// silence on standard error, its exit status and what stands afterwards.

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef HAVE_LIBSECCOMP
#include <seccomp.h>
#endif

#include "file_systems.h"
#include "holder.h"
#include "outcomes.h"
#include "probe.h"
#include "skip.h"
#include "support.h"
#include "system.h"
#include "tree.h"

namespace probe_lab {

// gtest prints a node this way where the trees differ.
void PrintTo(const node &n, std::ostream *os)
{
	*os << n.kind << ' ' << std::oct << n.mode << std::dec << " ino " << n.ino;
	if (!n.content.empty())
		*os << " \"" << n.content << '"';
}

void PrintTo(const file_system &fs, std::ostream *os)
{
	*os << fs.name;
}

}  // namespace probe_lab

namespace {

using namespace probe_lab;

constexpr uid_t nobody = 65534;

std::string write_error(int write_errno)
{
	return std::string("link_dir_probe: write error: ") + std::strerror(write_errno) + "\n";
}

// The modes are exact, as the fixture clears the test's umask; no chmod,
// which a file system without modes (FAT) refuses.
void make_dir(const std::string &path, mode_t mode = 0755)
{
	ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode)
{
	std::string reason;
	ASSERT_TRUE(probe_lab::write_file(path, bytes, opening::new_file, mode, &reason)) << reason;
}

// --- The layouts a run may meet ------------------------------------------

void test_dir_missing(const std::string &work)
{
	make_dir(work + "/quarvel");
	make_dir(work + "/quarvel/home");
}

void test_dir_empty(const std::string &work)
{
	test_dir_missing(work);
	make_dir(work + "/quarvel/home/test");
}

void test_dir_read_only(const std::string &work)
{
	test_dir_missing(work);
	make_dir(work + "/quarvel/home/test", 0555);
}

void directory_at_link_path(const std::string &work)
{
	test_dir_empty(work);
	make_dir(work + "/" + link_path, 0700);
	write_file(work + "/" + link_path + "/kept", "not to be lost\n", 0644);
}

void file_at_link_path(const std::string &work)
{
	test_dir_empty(work);
	write_file(work + "/" + link_path, std::string("precious\0bytes\n", 15), 0640);
}

// --- How the probe is run ------------------------------------------------

struct run_as {
	std::vector<std::string> args;  // after the program's name
	// As nobody when the tests run as root, who passes every permission
	// check; any other user is unprivileged already.
	bool unprivileged = false;
	bool symlinks_refused = false;  // symlink and symlinkat fail with EPERM
	bool german = false;            // the environment asks for German texts
	mode_t umask = 022;
	output stdout_to = output::captured;
};

#ifdef HAVE_LIBSECCOMP
void refuse_symlinks()
{
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
	if (ctx == nullptr)
		child_failed("seccomp_init");
	if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(symlink), 0) != 0 ||
	    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(symlinkat), 0) != 0)
		child_failed("seccomp_rule_add");
	const int rc = seccomp_load(ctx);
	if (rc != 0) {
		errno = -rc;
		child_failed("seccomp_load");
	}
	seccomp_release(ctx);
}
#endif

const char *const german_locale = "de_DE.UTF-8";

class probe_dir : public scratch {
protected:
	void SetUp() override
	{
		// Layouts ask for exact modes; each probe run sets its own umask.
		umask(0);
		ASSERT_NO_FATAL_FAILURE(scratch::SetUp());
		// Reachable by the unprivileged user some cases run the probe as.
		ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
		work_ = base_ + "/work";
		make_dir(work_);
		probe_.path = LINK_DIR_PROBE_PATH;
		probe_.fd = open(LINK_DIR_PROBE_PATH, O_RDONLY | O_CLOEXEC);
		ASSERT_GE(probe_.fd, 0) << LINK_DIR_PROBE_PATH << ": " << std::strerror(errno);
	}

	void TearDown() override
	{
		if (probe_.fd >= 0)
			close(probe_.fd);
		// The one directory laid out read-only is empty, so its writable
		// parent is all that removing it takes.
		scratch::TearDown();
	}

	// What the setting needs that this machine may lack, or nothing.
	std::string lacking_for(const run_as &as)
	{
#ifndef HAVE_LIBSECCOMP
		if (as.symlinks_refused)
			return "refusing symbolic links needs libseccomp (Debian: libseccomp-dev)";
#endif
		if (as.german)
			return make_german_locale();
		return {};
	}

	// The German locale, compiled here if the system has none, so that a
	// probe that selected a locale would show German texts.
	std::string make_german_locale()
	{
		if (german_text().empty()) {
			const std::string locales = base_ + "/locales";
			if (find_program("localedef").empty() ||
			    access("/usr/share/i18n/locales/de_DE", R_OK) != 0)
				return "a German locale needs localedef and its sources (Debian: "
				       "locales)";
			make_dir(locales);
			const command_result made =
			    run_command({"localedef", "-i", "de_DE", "-f", "UTF-8",
			                 locales + "/" + german_locale},
			                milliseconds(120'000));
			if (!made.reason.empty() || made.timed_out)
				return "localedef: " +
				       (made.timed_out ? "took too long" : made.reason);
			locale_path_ = locales;
			if (german_text().empty())
				return "localedef made no usable " + std::string(german_locale) +
				       ": " + made.output;
		}
		if (german_text() == std::strerror(EEXIST))
			return "the C library has no German texts (Debian: libc-l10n)";
		return {};
	}

	// The C library's text for EEXIST in German, or nothing if the locale
	// is missing; asked in a child, as glibc keeps a little of LOCPATH for
	// good, which the leak checker would blame on us.
	std::string german_text()
	{
		int out[2];
		if (pipe(out) != 0)
			return {};
		const pid_t pid = fork();
		if (pid == 0) {
			if (!locale_path_.empty())
				setenv("LOCPATH", locale_path_.c_str(), 1);
			locale_t german = newlocale(LC_ALL_MASK, german_locale, nullptr);
			if (german != nullptr)
				write_line(out[1], strerror_l(EEXIST, german));
			_exit(0);
		}
		close(out[1]);
		std::string text = read_line(out[0], milliseconds(10'000));
		close(out[0]);
		if (pid > 0)
			wait_child(pid);
		return text;
	}

	run_result run(const run_as &as)
	{
		run_setting setting;
		setting.args = as.args;
		setting.umask = as.umask;
		std::map<std::string, std::string> environment;
		if (as.german) {
			environment = {{"LC_ALL", german_locale}, {"LANG", german_locale}};
			if (!locale_path_.empty())
				environment["LOCPATH"] = locale_path_;
		}
		setting.before_exec = [as, environment] {
			send_stdout(as.stdout_to);
			set_environment(environment);
			if (as.unprivileged && geteuid() == 0) {
				if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 ||
				    setuid(nobody) != 0)
					child_failed("dropping to uid 65534");
			}
#ifdef HAVE_LIBSECCOMP
			if (as.symlinks_refused)
				refuse_symlinks();
#endif
		};
		run_result got = run_probe(probe_, work_, setting);
		EXPECT_EQ(got.reason, "");
		return got;
	}

	std::string work_;  // the probe's working directory
	std::string locale_path_;
	probe_program probe_;
};

// What stands below root, every entry of it read.
tree listed(const std::string &root)
{
	std::vector<std::string> errors;
	tree t = listing_of(root, errors);
	for (const std::string &error : errors)
		ADD_FAILURE() << error;
	return t;
}

// All that stood is still there, as it was; at most the one entry is new.
void expect_tree(const tree &before, const tree &after, leaves made, mode_t dir_mode)
{
	tree expected = before;
	if (made != leaves::nothing) {
		node entry;
		if (made == leaves::link)
			entry = {.kind = 'l', .mode = 0777, .content = target_path};
		else
			entry = {.kind = 'd', .mode = dir_mode};
		if (const auto found = after.find(link_path); found != after.end())
			entry.ino = found->second.ino;
		expected[link_path] = entry;
	}
	EXPECT_EQ(after, expected);
}

// --- One run, in each setting that matters -------------------------------

struct probe_case {
	const char *name;
	void (*lay_out)(const std::string &work);
	run_as run;
	int mkdir_errno;  // 0 when the directory is made
	leaves made = leaves::nothing;
	int write_errno = 0;  // 0 when the report reaches standard output
};

void PrintTo(const probe_case &c, std::ostream *os)
{
	*os << c.name;
}

const probe_case probe_cases[] = {
    {.name = "empty_test_dir",
     .lay_out = test_dir_empty,
     .mkdir_errno = EEXIST,
     .made = leaves::link},
    {.name = "test_dir_missing", .lay_out = test_dir_missing, .mkdir_errno = ENOENT},
    {.name = "directory_at_link_path", .lay_out = directory_at_link_path, .mkdir_errno = EEXIST},
    {.name = "file_at_link_path", .lay_out = file_at_link_path, .mkdir_errno = EEXIST},
    {.name = "test_dir_not_writable",
     .lay_out = test_dir_read_only,
     .run = {.unprivileged = true},
     .mkdir_errno = EACCES},
    {.name = "symlinks_refused",
     .lay_out = test_dir_empty,
     .run = {.symlinks_refused = true, .umask = 0},
     .mkdir_errno = 0,
     .made = leaves::directory},
    {.name = "symlinks_refused_under_umask_027",
     .lay_out = test_dir_empty,
     .run = {.symlinks_refused = true, .umask = 027},
     .mkdir_errno = 0,
     .made = leaves::directory},
    {.name = "arguments_ignored",
     .lay_out = test_dir_empty,
     .run = {.args = {"--help", "-v", "", "quarvel/home/test/new_dir_link"}},
     .mkdir_errno = EEXIST,
     .made = leaves::link},
    // The texts stay the C library's own, whatever language is asked for.
    {.name = "german_environment",
     .lay_out = test_dir_empty,
     .run = {.german = true},
     .mkdir_errno = EEXIST,
     .made = leaves::link},
    {.name = "stdout_full",
     .lay_out = test_dir_empty,
     .run = {.stdout_to = output::full_device},
     .mkdir_errno = EEXIST,
     .made = leaves::link,
     .write_errno = ENOSPC},
    {.name = "stdout_closed",
     .lay_out = test_dir_empty,
     .run = {.stdout_to = output::closed},
     .mkdir_errno = EEXIST,
     .made = leaves::link,
     .write_errno = EBADF},
};

class probe_run : public probe_dir, public testing::WithParamInterface<probe_case> {};

TEST_P(probe_run, reports)
{
	const probe_case &c = GetParam();
	if (const std::string lacking = lacking_for(c.run); !lacking.empty())
		SKIP_FOR_WANT_OF(lacking);
	c.lay_out(work_);
	ASSERT_FALSE(HasFatalFailure());
	const tree before = listed(work_);

	const run_result got = run(c.run);

	EXPECT_EQ(got.out,
	          c.run.stdout_to == output::captured ? expected_report(c.mkdir_errno) : "");
	EXPECT_EQ(got.err, c.write_errno != 0 ? write_error(c.write_errno) : "");
	EXPECT_EQ(got.status, c.write_errno != 0 ? "exited 1" : "exited 0");
	expect_tree(before, listed(work_), c.made, 0777 & ~c.run.umask);
}

INSTANTIATE_TEST_SUITE_P(probe, probe_run, testing::ValuesIn(probe_cases),
                         [](const testing::TestParamInfo<probe_case> &info) {
	                         return std::string(info.param.name);
                         });

// --- Runs one after another ----------------------------------------------

TEST_F(probe_dir, second_run_reports_the_same_and_leaves_the_link_untouched)
{
	test_dir_empty(work_);
	ASSERT_FALSE(HasFatalFailure());
	const run_result first = run({});
	const tree after_first = listed(work_);
	ASSERT_EQ(after_first.count(link_path), 1U);

	const run_result second = run({});

	for (const run_result &got : {first, second}) {
		EXPECT_EQ(got.out, expected_report(EEXIST));
		EXPECT_EQ(got.err, "");
		EXPECT_EQ(got.status, "exited 0");
	}
	EXPECT_EQ(listed(work_), after_first);
}

// --- On every file system the table makes --------------------------------

// The rows that the running kernel can mount; survey_test runs the others
// in a guest, against the same outcomes.
std::vector<file_system> rows_of_this_kernel()
{
	std::vector<file_system> rows;
	for (const file_system &fs : file_systems())
		if (missing_from_running_kernel(fs).empty() && !fs.machine_wide)
			rows.push_back(fs);
	return rows;
}

class file_system_run : public probe_dir, public testing::WithParamInterface<file_system> {};

// A holder of the row, its steps taken on dir; skips where it says what
// this machine lacks.
void start_ready(private_mount &mount, const file_system &fs, const std::string &dir,
                 const shared_place &shared = {})
{
	ASSERT_EQ(mount.start(fs, dir, false, shared), "");
	const told_outcome said = mount.answer(milliseconds(300'000));
	if (said.result == outcome::not_run)
		SKIP_FOR_WANT_OF(said.reason);
	ASSERT_EQ(said.result, outcome::ran) << said.reason;
}

// The row's file system, made by a holder, answers the probe as outcomes says.
void expect_outcome(const file_system &fs, const probe_program &probe, const std::string &work)
{
	const auto expected = outcomes.find(fs.name);
	ASSERT_NE(expected, outcomes.end()) << "say in outcomes what " << fs.name << " answers";
	// The server that it shares, for it alone, in a directory beside its own.
	private_mount server_mount;
	shared_place shared;
	if (const shared_server *server = find_shared_server(fs.shared); server != nullptr) {
		shared.dir = work + "." + server->name;
		make_dir(shared.dir);
		if (testing::Test::HasFatalFailure())
			return;
		start_ready(server_mount, server->holding({fs.name}), shared.dir);
		if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped())
			return;
		shared.holder = server_mount.pid();
	}
	private_mount mount;
	start_ready(mount, fs, work, shared);
	if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped())
		return;
	const tree before = listed(mount.view());
	ASSERT_NE(before.count("quarvel/home/test"), 0U);

	const run_result got = run_probe(probe, mount.view(), {});

	EXPECT_EQ(got.reason, "");
	EXPECT_EQ(got.out, expected_report(expected->second.mkdir_errno));
	EXPECT_EQ(got.err, "");
	EXPECT_EQ(got.status, "exited 0");
	expect_tree(before, listed(mount.view()), expected->second.made, expected->second.dir_mode);
	EXPECT_EQ(mount.stop(milliseconds(30'000)), "") << "tearing " << fs.name << " down";
	EXPECT_EQ(server_mount.stop(milliseconds(30'000)), "") << "stopping " << fs.shared;
}

TEST_P(file_system_run, reports)
{
	const file_system &fs = GetParam();
	if (const std::string why = why_not(fs); !why.empty())
		SKIP_FOR_WANT_OF(fs.name + " " + why);
	expect_outcome(fs, probe_, work_);
}

INSTANTIATE_TEST_SUITE_P(on, file_system_run, testing::ValuesIn(rows_of_this_kernel()),
                         [](const testing::TestParamInfo<file_system> &info) {
	                         return info.param.name;
                         });

// Checks in a child of a mount namespace of its own, once setup has made
// it as the case needs (empty, or what failed); what they find is printed
// there, and fails the test here.
template <class setup_steps, class checks>
void in_own_mounts(const setup_steps &setup, const checks &check)
{
	const pid_t pid = fork();
	ASSERT_GE(pid, 0) << std::strerror(errno);
	if (pid == 0) {
		const std::string failure =
		    unshare(CLONE_NEWNS) != 0 ||
		            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
		        ? std::string("a mount namespace of its own: ") + std::strerror(errno)
		        : setup();
		if (!failure.empty()) {
			ADD_FAILURE() << failure;
			_exit(1);
		}
		check();
		_exit(testing::Test::HasFailure() ? 1 : 0);
	}
	int status = 0;
	ASSERT_EQ(wait_child(pid, &status), pid);
	EXPECT_EQ(describe_status(status), "exited 0");
}

// --- sshd's account check --------------------------------------------------

// sshd lets no one in whose account is locked, as root's is on machines
// where it has no password, and as it looks in the guest of a user who may
// not read /etc/shadow: the sshfs rows answer all the same.
class sshfs_locked_root : public probe_dir, public testing::WithParamInterface<const char *> {};

TEST_P(sshfs_locked_root, answers_all_the_same)
{
	const file_system *fs = find_file_system(GetParam());
	ASSERT_NE(fs, nullptr);
	if (const std::string why = why_not(*fs); !why.empty())
		SKIP_FOR_WANT_OF(fs->name + " " + why);
	const std::string shadow = base_ + "/shadow";
	write_file(shadow, "root:!:19000:0:99999:7:::\n", 0600);
	ASSERT_FALSE(HasFatalFailure());

	in_own_mounts(
	    [&] {
		    return mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) == 0
		               ? ""
		               : std::string("a locked root's /etc/shadow: ") +
		                     std::strerror(errno);
	    },
	    [&] { expect_outcome(*fs, probe_, work_); });
}

INSTANTIATE_TEST_SUITE_P(sshd, sshfs_locked_root, testing::Values("sshfs", "sshfs_follow_symlinks"),
                         [](const testing::TestParamInfo<const char *> &info) {
	                         return std::string(info.param);
                         });

// --- A directory of a daemon's, private to the row ------------------------

// Named by the scratch's parent itself, or through a link to it, as
// /var/run names /run, where a guest's scratch lies: either way the probe
// still reaches the scratch, and the directory is the holder's alone.
class runtime_dir_run : public probe_dir, public testing::WithParamInterface<bool> {};

TEST_P(runtime_dir_run, keeps_the_scratch_in_reach)
{
	const std::string parent = base_ + "/parent";
	const std::string scratch = parent + "/work";
	make_dir(parent);
	make_dir(scratch);
	ASSERT_FALSE(HasFatalFailure());
	std::string named = parent;
	if (GetParam()) {
		named = base_ + "/link";
		ASSERT_EQ(symlink(parent.c_str(), named.c_str()), 0) << std::strerror(errno);
	}
	const file_system fs = {
	    .name = "runtime_dir",
	    .kernel = "tmpfs",
	    .steps = {{verb::runtime_dir, {named + "/runtime"}}, {verb::lay_out, {"mnt"}}}};
	private_mount mount;
	start_ready(mount, fs, scratch);
	if (HasFatalFailure() || IsSkipped())
		return;

	EXPECT_NE(listed(mount.view()).count("quarvel/home/test"), 0U);
	const std::string holder_root =
	    mount.view().substr(0, mount.view().size() - (scratch + "/mnt").size());
	struct stat st {};
	EXPECT_EQ(stat((holder_root + parent + "/runtime").c_str(), &st), 0)
	    << "the holder has no " << parent << "/runtime: " << std::strerror(errno);
	EXPECT_NE(lstat((parent + "/runtime").c_str(), &st), 0) << "made outside the holder";
	EXPECT_EQ(mount.stop(milliseconds(30'000)), "");
}

INSTANTIATE_TEST_SUITE_P(holder, runtime_dir_run, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
	                         return info.param ? "through_a_link" : "by_its_path";
                         });

// --- A daemon that the kernel reaches, by no port -------------------------

// A shell's command that waits up to ten seconds for path, then runs then.
std::string once_there(const std::string &path, const std::string &then)
{
	return "i=0; until [ -e " + path +
	       " ] || [ $i -ge 1000 ]; do sleep 0.01; i=$((i+1)); done; " + then;
}

// Started with its step's environment and not waited for: the next step
// waits instead for what it writes.
TEST_F(probe_dir, starts_a_daemon_of_no_port_with_its_environment)
{
	const file_system fs = {
	    .name = "daemon",
	    .kernel = "tmpfs",
	    .steps = {{verb::daemon,
	               {"0", "sh", "-c",
	                "echo \"$SAID\" >said.new && mv said.new said && exec sleep 600"},
	               {"SAID=by the step"}},
	              {verb::run, {"sh", "-c", once_there("said", "grep -qx 'by the step' said")}},
	              {verb::lay_out, {"mnt"}}}};
	private_mount mount;
	start_ready(mount, fs, work_);
	if (HasFatalFailure() || IsSkipped())
		return;
	EXPECT_EQ(mount.stop(milliseconds(30'000)), "");
}

// --- A server that rows share ---------------------------------------------

// A row's holder joins the network of the server that it shares, and sees
// the server's scratch; the server sees none of the row's mounts.
TEST_F(probe_dir, a_row_joins_the_network_and_scratch_of_its_shared_server)
{
	if (geteuid() != 0)
		SKIP_FOR_WANT_OF("joining another holder's namespaces needs root");
	const std::string shared = base_ + "/shared";
	make_dir(shared);
	ASSERT_FALSE(HasFatalFailure());
	const file_system server = {
	    .name = "server",
	    .kernel = "tmpfs",
	    .steps = {
	        {verb::daemon,
	         {"0", "sh", "-c",
	          "readlink /proc/self/ns/net >net.new && mv net.new net && exec sleep 600"}}}};
	private_mount server_mount;
	start_ready(server_mount, server, shared);
	if (HasFatalFailure() || IsSkipped())
		return;
	const file_system row = {
	    .name = "row",
	    .kernel = "tmpfs",
	    .steps = {
	        {verb::run,
	         {"sh", "-c",
	          once_there("{shared}/net",
	                     "[ \"$(readlink /proc/self/ns/net)\" = \"$(cat {shared}/net)\" ]")}},
	        {verb::lay_out, {"mnt"}}}};
	private_mount row_mount;
	start_ready(row_mount, row, work_, {server_mount.pid(), shared});
	ASSERT_FALSE(HasFatalFailure());

	EXPECT_NE(listed(row_mount.view()).count("quarvel/home/test"), 0U);
	const std::string server_root = "/proc/" + std::to_string(server_mount.pid()) + "/root";
	EXPECT_TRUE(listed(server_root + work_).empty()) << "the server sees the row's scratch";
	EXPECT_EQ(row_mount.stop(milliseconds(30'000)), "");
	EXPECT_EQ(server_mount.stop(milliseconds(30'000)), "");
}

// --- FUSE without root, where the user may open /dev/fuse ----------------

std::vector<file_system> rootless_fuse_rows()
{
	std::vector<file_system> rows;
	for (const file_system &fs : file_systems())
		if (fs.kernel == "fuse" && !fs.needs_root)
			rows.push_back(fs);
	return rows;
}

class rootless_fuse_run : public probe_dir, public testing::WithParamInterface<file_system> {
protected:
	// Runs checks in a child of a mount namespace of its own, where a
	// /dev/fuse of the given mode stands over the machine's, as nobody;
	// what they find is printed there, and fails the test here.
	template <class checks> void as_nobody_with_dev_fuse(mode_t mode, const checks &check)
	{
		const std::string dev = base_ + "/dev_" + std::to_string(mode);
		make_dir(dev);
		ASSERT_FALSE(HasFatalFailure());
		const std::string fuse = dev + "/fuse";
		in_own_mounts(
		    [&] {
			    if (mount("tmpfs", dev.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
			        mknod(fuse.c_str(), S_IFCHR | mode, makedev(10, 229)) != 0 ||
			        mount(fuse.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr) != 0 ||
			        setgroups(0, nullptr) != 0 || setgid(nobody) != 0 ||
			        setuid(nobody) != 0) {
				    std::ostringstream failure;
				    failure << "a /dev/fuse of mode " << std::oct << mode
				            << " for uid 65534: " << std::strerror(errno);
				    return failure.str();
			    }
			    // As a user who logged in, whose holder may write its own uid_map.
			    prctl(PR_SET_DUMPABLE, 1);
			    return std::string();
		    },
		    check);
	}
};

TEST_P(rootless_fuse_run, needs_dev_fuse_open_to_the_user)
{
	const file_system &fs = GetParam();
	if (geteuid() != 0)
		SKIP_FOR_WANT_OF("making a /dev/fuse for another user needs root");
	if (const std::string why = why_not(fs); !why.empty())
		SKIP_FOR_WANT_OF(fs.name + " " + why);

	as_nobody_with_dev_fuse(
	    0600, [&] { EXPECT_EQ(why_not(fs), "needs /dev/fuse: Permission denied"); });
	as_nobody_with_dev_fuse(0666, [&] {
		ASSERT_EQ(why_not(fs), "");
		expect_outcome(fs, probe_, work_);
	});
}

INSTANTIATE_TEST_SUITE_P(fuse, rootless_fuse_run, testing::ValuesIn(rootless_fuse_rows()),
                         [](const testing::TestParamInfo<file_system> &info) {
	                         return info.param.name;
                         });

}  // namespace
