// SPDX-License-Identifier: ISC
// link_dir_probe: make a symbolic link, then ask for a directory at the very
// path the link occupies, and report what the directory creation returned.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

int main()
{
	const char *const target_path = "quarvel/home/tests/new_dir";
	const char *const link_path = "quarvel/home/test/new_dir_link";

	// Whether the link was made shows in what mkdir says next.
	[[maybe_unused]] const int link_result = symlink(target_path, link_path);

	const int result = mkdir(link_path, 0777);
	// Read at once: printing may change errno.
	const int error_number = result < 0 ? errno : 0;

	// A failed write below must not be blamed on the calls above.
	errno = 0;
	std::printf("output %d\n", result);
	if (result < 0) {
		std::printf("error code %d\n", error_number);
		std::printf("Error description is : %s\n", std::strerror(error_number));
	}

	// A report that never arrived must not pass for a successful run.
	if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
		const int write_error = errno != 0 ? errno : EIO;
		// Should this fail too, there is nowhere left to say so.
		(void)std::fprintf(stderr, "link_dir_probe: write error: %s\n",
		                   std::strerror(write_error));
		return 1;
	}
	return 0;
}
