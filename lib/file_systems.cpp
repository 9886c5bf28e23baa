// SPDX-License-Identifier: ISC
// The table of file systems: each row's entry, and the builders of the
// rows that differ by a word or two.
#include "file_systems.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "step_builders.h"

namespace probe_lab {

using namespace steps;

namespace {

// An rclone step. As it starts, rclone makes a table of every character's
// width for a terminal that it never draws on, unless told to spare it:
// half its start, and seconds of an emulated processor.
step rclone(step s)
{
	s.environment.emplace_back("TCELL_MINIMIZE=1");
	return s;
}

// An sshd of the rows that share it, on a port of its own network, with
// keys made in its scratch and no configuration but its options. As root it wants
// its privilege separation directory in /run, which here is the row's own.
// It lets no one in whose account is locked: root's is on many machines,
// and in the guest of a user who may not read /etc/shadow, whose root's
// entry nss-systemd then makes up as locked. So root's entry is the row's
// own, with no password that any could give. -r: it takes the connection
// itself, rather than start itself again to take it, which loads its
// libraries a second time (a second of an emulated processor).
constexpr int sshd_port = 10022;
std::vector<step> sshd_and_keys(const std::vector<std::string> & /*rows*/)
{
	return {run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "host_key"}),
	        run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "user_key"}),
	        {verb::write_file, {"shadow"}, {}, "root:*:::::::\n"},
	        {verb::bind_file, {"shadow", "/etc/shadow"}},
	        {verb::runtime_dir, {"/run/sshd"}},
	        daemon(sshd_port, {"sshd",
	                           "-D",
	                           "-e",
	                           "-f",
	                           "/dev/null",
	                           "-o",
	                           "ListenAddress=127.0.0.1",
	                           "-o",
	                           "Port=" + std::to_string(sshd_port),
	                           "-o",
	                           "HostKey={scratch}/host_key",
	                           "-o",
	                           "AuthorizedKeysFile={scratch}/user_key.pub",
	                           "-o",
	                           "PidFile=none",
	                           "-o",
	                           "UsePAM=no",
	                           "-o",
	                           "StrictModes=no",
	                           "-o",
	                           "PermitRootLogin=prohibit-password",
	                           "-o",
	                           "Subsystem=sftp internal-sftp",
	                           "-r"})};
}

// sshfs of a directory of the row's own through that sshd, on a connection
// of its own, which sshd serves in a process of its own; -F: no ssh
// configuration of the host's or the user's. Keys are exchanged by
// curve25519 alone: the default that comes first, sntrup761, takes an
// emulated processor seconds.
file_system sshfs_row(const std::string &name, const std::vector<std::string> &more)
{
	std::vector<std::string> argv = {
	    "sshfs",
	    "-f",
	    "-F",
	    "/dev/null",
	    "-o",
	    "IdentityFile={shared}/user_key,BatchMode=yes,StrictHostKeyChecking=no,"
	    "UserKnownHostsFile=/dev/null,KexAlgorithms=curve25519-sha256,port=" +
	        std::to_string(sshd_port)};
	argv.insert(argv.end(), more.begin(), more.end());
	argv.emplace_back("127.0.0.1:{shared}/" + name);
	return {.name = name,
	        .group = row_group::fuse,
	        .kernel = "fuse",
	        .tools = {"ssh-keygen", "sshd", "sshfs"},
	        .needs_root = true,
	        .servers = {"sshd"},
	        .shared = "sshd",
	        .steps = {lay_out("{shared}/" + name), serve(std::move(argv))}};
}

// The kernel's NFS server, exporting its scratch to 127.0.0.1 of its own
// network: rpcbind, then the export, then mountd to answer the kernel's
// questions about it, then nfsd's threads. Their state goes in its own
// /run and /var/lib/nfs. fsid=0 makes the export NFSv4's root; each row
// mounts a directory of its own there. nfsdcld keeps NFSv4's clients for
// the kernel, on its own rpc_pipefs: without it, nfsd waits a second for it
// as it starts, holding a lock of the whole machine's.
std::vector<step> nfs_server(const std::vector<std::string> & /*rows*/)
{
	return {
	    {verb::runtime_dir, {"/run/rpcbind"}},
	    {verb::runtime_dir, {"/var/lib/nfs/v4recovery"}},
	    {verb::runtime_dir, {"/var/lib/nfs/rpc_pipefs"}},
	    {verb::runtime_dir, {"/var/lib/nfs/nfsdcld"}},
	    // exportfs reads the lists that it keeps there before it writes them.
	    sparse_file("/var/lib/nfs/etab", 0),
	    sparse_file("/var/lib/nfs/rmtab", 0),
	    daemon(111, {"rpcbind", "-f"}),
	    // In its network, which the first daemon made: rpc_pipefs is a network's.
	    {verb::mount, {"rpc_pipefs", "/var/lib/nfs/rpc_pipefs", ""}},
	    // By its own words: the machine's nfs.conf may name another rpc_pipefs.
	    daemon(0, {"nfsdcld", "-F", "-p", "/var/lib/nfs/rpc_pipefs", "-s",
	               "/var/lib/nfs/nfsdcld"}),
	    run({"mount", "-n", "-t", "nfsd", "nfsd", "/proc/fs/nfsd"}),
	    run({"exportfs", "-i", "-o", "rw,sync,no_subtree_check,no_root_squash,insecure,fsid=0",
	         "127.0.0.1:{scratch}"}),
	    daemon(20048, {"rpc.mountd", "-F", "-p", "20048"}),
	    // -d: else what it says of a failure goes to a syslog, which no row
	    // has. One thread: each holds a megabyte or more, and a guest's rows
	    // share a few hundred.
	    run({"rpc.nfsd", "-d", "-H", "127.0.0.1", "-p", "2049", "1"})};
}

// mount.nfs, as the client, of the row's directory on that server: version
// 3 by its path, version 4 below the root that fsid=0 made. nolock: no statd
// to lock with. The rows differ in version, so no two share the kernel's
// connection to the server.
file_system nfs_row(const std::string &name, const std::string &version)
{
	const bool v3 = version == "3";
	return {
	    .name = name,
	    .group = row_group::network,
	    .kernel = v3 ? "nfs" : "nfs4",
	    .modules = {v3 ? "nfsv3" : "nfsv4", "nfsd"},
	    .tools = {"rpcbind", "nfsdcld", "mount", "exportfs", "rpc.mountd", "rpc.nfsd",
	              v3 ? "mount.nfs" : "mount.nfs4"},
	    .needs_root = true,
	    .servers = {"rpcbind", "nfsdcld", "rpc.mountd"},
	    .shared = "nfsd",
	    .steps = {
	        lay_out("{shared}/" + name),
	        run({v3 ? "mount.nfs" : "mount.nfs4",
	             "127.0.0.1:" + std::string(v3 ? "{shared}/" : "/") + name, "mnt", "-n", "-o",
	             "vers=" + version + ",nolock,proto=tcp" + (v3 ? ",mountproto=tcp" : "")})}};
}

// Samba's smbd on 127.0.0.1:445 of its own network, sharing a directory of
// its scratch to each row that names it, by the row's name, with every file
// it keeps in the scratch and a user root of its own password; SMB1 is
// allowed for the rows that ask for it. Each row's connection has a
// process of smbd's own.
std::vector<step> samba_server(const std::vector<std::string> &rows)
{
	// Every place where smbd would keep something, and the parameter that names it.
	const std::pair<const char *, const char *> places[] = {
	    {"private dir", "private"},   {"lock directory", "lock"}, {"state directory", "state"},
	    {"cache directory", "cache"}, {"pid directory", "pid"},   {"ncalrpc dir", "ncalrpc"}};
	std::string conf = "[global]\n"
	                   "server role = standalone server\n"
	                   "interfaces = 127.0.0.1\n"
	                   "bind interfaces only = yes\n"
	                   "smb ports = 445\n"
	                   "server min protocol = NT1\n"
	                   "passdb backend = smbpasswd:{scratch}/samba/smbpasswd\n"
	                   "log file = {scratch}/samba/log\n"
	                   "load printers = no\n"
	                   "disable spoolss = yes\n";
	std::vector<std::string> made = {"samba"};
	for (const auto &[parameter, dir] : places) {
		conf += std::string(parameter) + " = {scratch}/samba/" + dir + "\n";
		made.push_back(std::string("samba/") + dir);
	}
	for (const std::string &row : rows)
		conf.append("[")
		    .append(row)
		    .append("]\npath = {scratch}/")
		    .append(row)
		    .append("\nread only = no\n");
	return {make_dirs(made),
	        {verb::write_file, {"smb.conf"}, {}, conf},
	        // root's entry as smbpasswd writes it, with the NT hash of
	        // "secret": the program would load Samba's hundred libraries
	        // first, seconds of an emulated processor. A zero change time
	        // would read as a password that must change.
	        {verb::write_file,
	         {"samba/smbpasswd"},
	         {},
	         "root:0:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:878D8014606CDA29677A44EFA1353FC7:"
	         "[U          ]:LCT-5F5E1000:\n"},
	        daemon(445, {"smbd", "--foreground", "--no-process-group", "--debug-stdout",
	                     "--configfile={scratch}/smb.conf"})};
}

// The ciphers and hashes that SMB signs and seals with, and its UTF-8,
// which cifs and ksmbd ask for on demand.
std::vector<std::string> smb_guest_modules()
{
	return {"gcm", "ghash_generic", "ctr", "ccm", "cmac", "ecb", "sha512_generic", "nls_utf8"};
}

// The kernel's SMB client, mount.cifs, as root with that password, of the
// row's share on that smbd, which takes seconds of an emulated processor to
// start. nosharesock: a connection of the row's own, which the kernel would
// otherwise share between mounts of one server, dialect and user (SMB1
// without Unix's extensions then answered ENOENT, beside SMB1 with them).
file_system samba_row(const std::string &name, const std::string &options)
{
	return {.name = name,
	        .group = row_group::network,
	        .kernel = "cifs",
	        .guest_modules = smb_guest_modules(),
	        .tools = {"smbd", "mount.cifs"},
	        .needs_root = true,
	        .servers = {"smbd"},
	        .shared = "samba",
	        .steps = {lay_out("{shared}/" + name),
	                  run({"mount.cifs", "//127.0.0.1/" + name, "mnt", "-n", "-o",
	                       "username=root,password=secret,nosharesock" + options})}};
}

// The kernel's own SMB server, ksmbd, with its user space ksmbd.mountd on
// 127.0.0.1:445. The kernel makes its socket in the machine's first
// network, whoever asks, and opens the share in its first mount namespace.
// root's entry is written as ksmbd.adduser writes it, with the NT hash of
// "secret" in base64: the row runs alone, after every other, and the
// program takes a quarter of a second of an emulated processor.
file_system ksmbd_row(const std::string &name)
{
	return {
	    .name = name,
	    .group = row_group::network,
	    .kernel = "cifs",
	    .modules = {"ksmbd"},
	    .guest_modules = smb_guest_modules(),
	    .tools = {"ksmbd.mountd", "mount.cifs"},
	    .needs_root = true,
	    .servers = {"ksmbd.mountd"},
	    .machine_wide = true,
	    .steps = {make_dirs({"share"}),
	              lay_out("share"),
	              {verb::write_file,
	               {"ksmbd.conf"},
	               {},
	               "[global]\n"
	               "bind interfaces only = yes\n"
	               "interfaces = lo\n"
	               "[share]\n"
	               "path = {scratch}/share\n"
	               "read only = no\n"},
	              {verb::write_file, {"ksmbdpwd.db"}, {}, "root:h42AFGBs2ilnekTvoTU/xw==\n"},
	              daemon(445, {"ksmbd.mountd", "-n", "-c", "{scratch}/ksmbd.conf", "-u",
	                           "{scratch}/ksmbdpwd.db"}),
	              run({"mount.cifs", "//127.0.0.1/share", "mnt", "-n", "-o",
	                   "username=root,password=secret"})}};
}

// What encfs --standard wrote of the EncFS row's volume, as that row says.
constexpr const char *encfs_volume =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE boost_serialization>\n"
    "<boost_serialization signature=\"serialization::archive\" version=\"7\">\n"
    "    <cfg class_id=\"0\" tracking_level=\"0\" version=\"20\">\n"
    "        <version>20100713</version>\n"
    "        <creator>EncFS 1.9.5</creator>\n"
    "        <cipherAlg class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
    "            <name>ssl/aes</name>\n"
    "            <major>3</major>\n"
    "            <minor>0</minor>\n"
    "        </cipherAlg>\n"
    "        <nameAlg>\n"
    "            <name>nameio/block</name>\n"
    "            <major>4</major>\n"
    "            <minor>0</minor>\n"
    "        </nameAlg>\n"
    "        <keySize>192</keySize>\n"
    "        <blockSize>1024</blockSize>\n"
    "        <plainData>0</plainData>\n"
    "        <uniqueIV>1</uniqueIV>\n"
    "        <chainedNameIV>1</chainedNameIV>\n"
    "        <externalIVChaining>0</externalIVChaining>\n"
    "        <blockMACBytes>0</blockMACBytes>\n"
    "        <blockMACRandBytes>0</blockMACRandBytes>\n"
    "        <allowHoles>1</allowHoles>\n"
    "        <encodedKeySize>44</encodedKeySize>\n"
    "        <encodedKeyData>\n"
    "U5ygbhtS+WuLrgldqiW9f2+zDBzzfcYyCsYYBvXnQdZUIlnMezLynVbhg1A=\n"
    "</encodedKeyData>\n"
    "        <saltLen>20</saltLen>\n"
    "        <saltData>\n"
    "20qGtyI78baycimPVxAF07rJWm0=\n"
    "</saltData>\n"
    "        <kdfIterations>1811</kdfIterations>\n"
    "        <desiredKDFDuration>500</desiredKDFDuration>\n"
    "    </cfg>\n"
    "</boost_serialization>\n";

// The configurations that gocryptfs -init -scryptn 10 wrote for the
// gocryptfs rows, for the password "secret": with encrypted names, then
// with -plaintextnames.
constexpr const char *gocryptfs_volume = R"({
	"Creator": "gocryptfs 2.3",
	"EncryptedKey": "1snfIdvEfK5C/8zPnxyEaKgvikTfZJohYY2JX/ELMkRjgDvwuUJ9ngIZZwPVRANqFfCQMCRvFCC3VKDfi2gJ8A==",
	"ScryptObject": {
		"Salt": "OwsTj3sOuc2LeRsegMaw3tZptzb/xpxbwFLRRKdYxWA=",
		"N": 1024,
		"R": 8,
		"P": 1,
		"KeyLen": 32
	},
	"Version": 2,
	"FeatureFlags": [
		"HKDF",
		"GCMIV128",
		"DirIV",
		"EMENames",
		"LongNames",
		"Raw64"
	]
}
)";
constexpr const char *gocryptfs_plaintext_volume = R"({
	"Creator": "gocryptfs 2.3",
	"EncryptedKey": "m/bFYVbVRQeb7t9I3D9hBonRoa3SrAFr3+aFhGykMK8Vy4URg7yx4VIZVG9BUlkL60KXC1TDMYysRV2vFTFhfQ==",
	"ScryptObject": {
		"Salt": "xS9i7wFkGCdnziGXqqEJDeCEZU15QwwiuJJa62vGRwk=",
		"N": 1024,
		"R": 8,
		"P": 1,
		"KeyLen": 32
	},
	"Version": 2,
	"FeatureFlags": [
		"HKDF",
		"GCMIV128",
		"PlaintextNames"
	]
}
)";
// The 16 bytes that gocryptfs -init wrote as the root's IV for its names.
constexpr const char *gocryptfs_root_iv =
    "\xff\x29\xff\xc5\x11\xe0\x11\x5f\xf2\x59\x76\xc4\xc0\x50\x58\x45";

// gocryptfs on a volume as gocryptfs -init made it, its key derived at a
// sixty-fourth of the default cost: at the default that took 15 s under a
// guest's emulator. Its files are written here, as gocryptfs -init, a Go
// program, took half a second of an emulated processor.
// Encrypted names want an IV in each directory, the root's among them.
file_system gocryptfs_row(const std::string &name, bool plaintext_names)
{
	std::vector<step> steps = {
	    make_dirs({"cipher"}),
	    {verb::write_file,
	     {"cipher/gocryptfs.conf"},
	     {},
	     plaintext_names ? gocryptfs_plaintext_volume : gocryptfs_volume}};
	if (!plaintext_names)
		steps.push_back(
		    {verb::write_file, {"cipher/gocryptfs.diriv"}, {}, gocryptfs_root_iv});
	steps.push_back(
	    serve({"gocryptfs", "-f", "-q", "-extpass", "echo", "-extpass", "secret", "cipher"}));
	steps.push_back(lay_out("mnt"));
	return {.name = name,
	        .group = row_group::fuse,
	        .kernel = "fuse",
	        .tools = {"gocryptfs"},
	        .steps = std::move(steps)};
}

// eCryptfs over the scratch's "lower", with a key of this row's own in a
// session keyring that the shell takes for its own, where the kernel looks
// its signature up at the mount; the mount holds the key from then on,
// and the keyring goes with the shell. The kernel makes the key, in
// eCryptfs's form, sealed by a master key of random bytes:
// ecryptfs-add-passphrase would hash a passphrase 65,536 times, seconds of
// an emulated processor.
constexpr const char *ecryptfs_mount =
    "keyctl new_session >/dev/null || exit\n"
    "master=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \\n')\n"
    "sig=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \\n')\n"
    "keyctl add user master \"$master\" @s >/dev/null &&\n"
    "keyctl add encrypted \"$sig\" 'new ecryptfs user:master 64' @s >/dev/null &&\n"
    "mount -n -i -t ecryptfs -o"
    " \"ecryptfs_sig=$sig,ecryptfs_cipher=aes,ecryptfs_key_bytes=16\" lower mnt\n";

// davfs2 against a WebDAV server of the row's own, rclone's, of the
// scratch's remote. As root, mount.davfs runs its daemon as the davfs2 user,
// with its pid file and cache outside the scratch: those places, and
// /etc/davfs2, are each a tmpfs of the row's own, so that nothing of the
// host's configuration or secrets is read and nothing stays behind. Its
// buffer of 16 KiB is too small for what newer kernels ask a readdir to
// fill, which would fail with EINVAL. It asks for a user name and a
// password, and is given none.
constexpr int webdav_port = 10080;
file_system davfs2_row()
{
	const std::string address = "127.0.0.1:" + std::to_string(webdav_port);
	return {.name = "davfs2",
	        .group = row_group::fuse,
	        .kernel = "fuse",
	        .tools = {"rclone", "mount.davfs"},
	        .needs_root = true,
	        .servers = {"rclone"},
	        .steps = {make_dirs({"remote"}),
	                  lay_out("remote"),
	                  {verb::write_file, {"davfs2.conf"}, {}, "buf_size 64\n"},
	                  {verb::runtime_dir, {"/var/run/mount.davfs"}},
	                  {verb::runtime_dir, {"/var/cache/davfs2"}},
	                  {verb::runtime_dir, {"/etc/davfs2/certs"}},
	                  rclone(daemon(webdav_port, {"rclone", "serve", "webdav", "--config",
	                                              "/dev/null", "--addr", address, "remote"})),
	                  {verb::serve_daemonizing,
	                   {"mount.davfs", "-o", "conf={scratch}/davfs2.conf",
	                    "http://" + address + "/", "mnt"},
	                   {},
	                   "\n\n"}}};
}

// A writable share of the guest's, of a host directory fresh for that
// guest: 9p kept under the security model that the tag stands for, or
// virtiofs. Each run of the row works in a directory of its own there,
// bound on mnt. Words: the type, its options, the tag.
constexpr const char *share_mount = "mount -n -t \"$1\" -o \"$2\" \"$3\" share &&\n"
                                    "dir=$(mktemp -d share/row.XXXXXX) &&\n"
                                    "mount -n --bind \"$dir\" mnt\n";

file_system share_row(const std::string &name, const std::string &type, const std::string &options,
                      const std::string &tag, const std::string &needs_root = {})
{
	return {.name = name,
	        .group = row_group::network,
	        .kernel = type,
	        .tools = {"mount", "sh"},
	        .needs_root = true,
	        .share = tag,
	        .share_needs_root = needs_root,
	        .steps = {make_dirs({"share"}),
	                  run({"sh", "-c", share_mount, "sh", type, options, tag}),
	                  lay_out("mnt")}};
}

}  // namespace

const std::vector<file_system> &file_systems()
{
	// Images are made on the holder's scratch tmpfs, so they go with it.
	static const std::vector<file_system> table = {
	    {.name = "tmpfs",
	     .kernel = "tmpfs",
	     .steps = {mount("tmpfs", "mode=0755"), lay_out("mnt")}},
	    {.name = "tmpfs_read_only",
	     .kernel = "tmpfs",
	     .steps = {mount("tmpfs", "mode=0755"), lay_out("mnt"), remount_read_only()}},
	    // The root and quarvel, home and test take every inode there is.
	    {.name = "tmpfs_full",
	     .kernel = "tmpfs",
	     .steps = {mount("tmpfs", "mode=0755,nr_inodes=4"), lay_out("mnt")}},
	    {.name = "ramfs",
	     .kernel = "ramfs",
	     .steps = {mount("ramfs", "mode=0755"), lay_out("mnt")}},
	    {.name = "ext2",
	     .kernel = "ext2",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.ext2", "mount"},
	     .needs_root = true,
	     .steps = image_of(16, {"mkfs.ext2", "-q"}, "ext2")},
	    {.name = "ext3",
	     .kernel = "ext3",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.ext3", "mount"},
	     .needs_root = true,
	     .steps = image_of(16, {"mkfs.ext3", "-q"}, "ext3")},
	    // ext4 and btrfs ask for crc32c, for their checksums.
	    {.name = "ext4",
	     .kernel = "ext4",
	     .guest_modules = {"loop", "crc32c"},
	     .tools = {"mkfs.ext4", "mount"},
	     .needs_root = true,
	     .steps = image_of(16, {"mkfs.ext4", "-q"}, "ext4")},
	    // mkfs.xfs refuses anything smaller than 300 MiB.
	    {.name = "xfs",
	     .kernel = "xfs",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.xfs", "mount"},
	     .needs_root = true,
	     .steps = image_of(300, {"mkfs.xfs", "-q"}, "xfs")},
	    {.name = "btrfs",
	     .kernel = "btrfs",
	     .guest_modules = {"loop", "crc32c"},
	     .tools = {"mkfs.btrfs", "mount"},
	     .needs_root = true,
	     .steps = image_of(128, {"mkfs.btrfs", "-q"}, "btrfs")},
	    {.name = "squashfs",
	     .kernel = "squashfs",
	     .guest_modules = {"loop"},
	     .tools = {"mksquashfs", "mount"},
	     .needs_root = true,
	     .steps = {lay_out("seed"),
	               run({"mksquashfs", "seed", "image", "-noappend", "-quiet", "-no-progress"}),
	               mount_loop("squashfs")}},
	    {.name = "erofs",
	     .kernel = "erofs",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.erofs", "mount"},
	     .needs_root = true,
	     .steps = {lay_out("seed"), run({"mkfs.erofs", "--quiet", "image", "seed"}),
	               mount_loop("erofs")}},
	    // Where the running kernel has none of these, the survey runs them under
	    // --kernel, in a guest whose initramfs holds the module of each type.
	    // vfat and msdos ask for their code page and character set.
	    {.name = "vfat",
	     .kernel = "vfat",
	     .guest_modules = {"loop", "nls_cp437", "nls_ascii"},
	     .tools = {"mkfs.vfat", "mount"},
	     .needs_root = true,
	     .steps = image_of(16, {"mkfs.vfat"}, "vfat")},
	    {.name = "msdos",
	     .kernel = "msdos",
	     .guest_modules = {"loop", "nls_cp437", "nls_ascii"},
	     .tools = {"mkfs.msdos", "mount"},
	     .needs_root = true,
	     .steps = image_of(16, {"mkfs.msdos"}, "msdos")},
	    {.name = "exfat_kernel",
	     .kernel = "exfat",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.exfat", "mount"},
	     .needs_root = true,
	     .steps = image_of(16, {"mkfs.exfat"}, "exfat")},
	    // hformat keeps its current volume in $HOME, which the holder makes its scratch.
	    {.name = "hfs",
	     .kernel = "hfs",
	     .guest_modules = {"loop"},
	     .tools = {"hformat", "mount"},
	     .needs_root = true,
	     .steps = image_of(16, {"hformat"}, "hfs")},
	    {.name = "ntfs3",
	     .kernel = "ntfs3",
	     .guest_modules = {"loop"},
	     .tools = {"mkntfs", "mount"},
	     .needs_root = true,
	     .steps = image_of(
	         16, {"mkntfs", "-q", "-F", "-Q", "-s", "512", "-p", "0", "-H", "1", "-S", "1"},
	         "ntfs3")},
	    {.name = "f2fs",
	     .kernel = "f2fs",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.f2fs", "mount"},
	     .needs_root = true,
	     .steps = image_of(64, {"mkfs.f2fs", "-q"}, "f2fs")},
	    {.name = "udf",
	     .kernel = "udf",
	     .guest_modules = {"loop"},
	     .tools = {"mkudffs", "mount"},
	     .needs_root = true,
	     .steps = image_of(32, {"mkudffs"}, "udf")},
	    {.name = "jfs",
	     .kernel = "jfs",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.jfs", "mount"},
	     .needs_root = true,
	     .steps = image_of(32, {"mkfs.jfs", "-q"}, "jfs")},
	    // mkfs.nilfs2 wants a little more than 128 MiB.
	    {.name = "nilfs2",
	     .kernel = "nilfs2",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.nilfs2", "mount"},
	     .needs_root = true,
	     .steps = image_of(160, {"mkfs.nilfs2", "-q"}, "nilfs2")},
	    {.name = "minix_v1",
	     .kernel = "minix",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.minix", "mount"},
	     .needs_root = true,
	     .steps = image_of(16, {"mkfs.minix", "-1"}, "minix")},
	    {.name = "minix_v3",
	     .kernel = "minix",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.minix", "mount"},
	     .needs_root = true,
	     .steps = image_of(16, {"mkfs.minix", "-3"}, "minix")},
	    // -f: an image, not a block device, and no question asked.
	    {.name = "reiserfs",
	     .kernel = "reiserfs",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.reiserfs", "mount"},
	     .needs_root = true,
	     .steps = image_of(64, {"mkfs.reiserfs", "-q", "-f"}, "reiserfs")},
	    // One node, no cluster: a journal of 8 MiB in place of 128.
	    {.name = "gfs2",
	     .kernel = "gfs2",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.gfs2", "mount"},
	     .needs_root = true,
	     .steps = image_of(
	         64, {"mkfs.gfs2", "-q", "-O", "-p", "lock_nolock", "-j", "1", "-J", "8"}, "gfs2")},
	    // mkfs.ocfs2 opens its device with O_DIRECT, which tmpfs refuses before
	    // 6.6: it writes through a loop device, the one then mounted.
	    {.name = "ocfs2",
	     .kernel = "ocfs2",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.ocfs2", "mount"},
	     .needs_root = true,
	     .steps = {sparse_file("image", 64), attach_loop(),
	               run({"mkfs.ocfs2", "-q", "-M", "local", "-N", "1", "{loop}"}),
	               run({"mount", "-n", "-t", "ocfs2", "{loop}", "mnt"}), lay_out("mnt")}},
	    {.name = "overlay",
	     .kernel = "overlay",
	     .steps = {make_dirs({"lower", "upper", "work"}), lay_out("lower"),
	               mount("overlay", "lowerdir=lower,upperdir=upper,workdir=work")}},
	    {.name = "overlay_link_in_lower",
	     .kernel = "overlay",
	     .steps = {make_dirs({"lower", "upper", "work"}), lay_out_linked("lower"),
	               mount("overlay", "lowerdir=lower,upperdir=upper,workdir=work")}},
	    // With no upper layer, overlay wants two lower ones.
	    {.name = "overlay_read_only",
	     .kernel = "overlay",
	     .steps = {make_dirs({"lower", "lower2"}), lay_out("lower"),
	               mount("overlay", "lowerdir=lower:lower2")}},
	    {.name = "fat",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"mkfs.vfat", "fusefat"},
	     .steps = {run({"mkfs.vfat", "-C", "image", "8192"}),
	               serve({"fusefat", "-f", "-o", "rw+", "image"}), lay_out("mnt")}},
	    // exfat-fuse wants a block device, not an image file; -d (debug) is
	    // its one way to stay in the foreground.
	    {.name = "exfat",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .guest_modules = {"loop"},
	     .tools = {"mkfs.exfat", "mount.exfat-fuse"},
	     .needs_root = true,
	     .steps = {sparse_file("image", 16), run({"mkfs.exfat", "image"}), attach_loop(),
	               serve({"mount.exfat-fuse", "-d", "{loop}"}), lay_out("mnt")}},
	    // An image has no disk geometry; saying so spares mkntfs's warnings.
	    // ntfs-3g calls setgroups, which a user namespace refuses it.
	    {.name = "ntfs",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"mkntfs", "ntfs-3g"},
	     .needs_root = true,
	     .steps = {sparse_file("image", 16),
	               run({"mkntfs", "-q", "-F", "-Q", "-s", "512", "-p", "0", "-H", "1", "-S",
	                    "1", "image"}),
	               serve({"ntfs-3g", "-o", "no_detach", "image"}), lay_out("mnt")}},
	    {.name = "fuse2fs",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"mkfs.ext4", "fuse2fs"},
	     .steps = {sparse_file("image", 16), run({"mkfs.ext4", "-q", "image"}),
	               serve({"fuse2fs", "-f", "image"}), lay_out("mnt")}},
	    // As root, bindfs and fuse-overlayfs mount with allow_other, which in
	    // a user namespace lets in only its own processes, not the probe.
	    // As root, bindfs would let every user in, which in a user namespace
	    // of its own shuts out all but that namespace's; the probe is one.
	    {.name = "bindfs",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"bindfs"},
	     .steps = {make_dirs({"source"}), serve({"bindfs", "-f", "--no-allow-other", "source"}),
	               lay_out("mnt")}},
	    {.name = "squashfuse",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"mksquashfs", "squashfuse"},
	     .steps = {lay_out("seed"),
	               run({"mksquashfs", "seed", "image", "-noappend", "-quiet", "-no-progress"}),
	               serve({"squashfuse", "-f", "image"})}},
	    {.name = "squashfuse_ro",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"mksquashfs", "squashfuse"},
	     .steps = {lay_out("seed"),
	               run({"mksquashfs", "seed", "image", "-noappend", "-quiet", "-no-progress"}),
	               serve({"squashfuse", "-f", "-o", "ro", "image"})}},
	    {.name = "fuse_overlayfs",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"fuse-overlayfs"},
	     .needs_root = true,
	     .steps = {make_dirs({"lower", "upper", "work"}), lay_out("lower"),
	               serve({"fuse-overlayfs", "-f", "-o",
	                      "lowerdir=lower,upperdir=upper,workdir=work"})}},
	    {.name = "unionfs_fuse",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"unionfs-fuse"},
	     .steps = {make_dirs({"upper", "lower"}), lay_out("lower"),
	               serve({"unionfs-fuse", "-f", "-o", "cow", "upper=RW:lower=RO"})}},
	    // archivemount writes what was changed back to the archive when unmounted.
	    {.name = "archivemount",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"tar", "archivemount"},
	     .steps = {lay_out("seed"), run({"tar", "-cf", "image", "-C", "seed", "quarvel"}),
	               serve({"archivemount", "-f", "image"})}},
	    {.name = "archivemount_ro",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"tar", "archivemount"},
	     .steps = {lay_out("seed"), run({"tar", "-cf", "image", "-C", "seed", "quarvel"}),
	               serve({"archivemount", "-f", "-o", "readonly", "image"})}},
	    // A new archive, written when unmounted.
	    {.name = "fuse_zip",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"fuse-zip"},
	     .steps = {serve({"fuse-zip", "-f", "image.zip"}), lay_out("mnt")}},
	    // zip keeps paths as it is given them, so the tree is laid out in the scratch itself.
	    {.name = "fuse_zip_ro",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"zip", "fuse-zip"},
	     .steps = {lay_out("."), run({"zip", "-q", "-r", "image.zip", "quarvel"}),
	               serve({"fuse-zip", "-f", "-r", "image.zip"})}},
	    // -n: no ~/.mtab.fuseiso; fuseiso takes FUSE's options only after the mount point.
	    {.name = "fuseiso",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"genisoimage", "fuseiso"},
	     .steps = {lay_out("seed"),
	               run({"genisoimage", "-quiet", "-R", "-o", "image", "seed"}),
	               {verb::serve, {"fuseiso", "-n", "image", "mnt", "-f"}}}},
	    {.name = "mergerfs",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"mergerfs"},
	     .steps = {make_dirs({"branch1", "branch2"}), lay_out("branch1"),
	               // It refuses to make anything on a branch with less than 4 GiB free
	               // unless told otherwise, as a guest's scratch has.
	               serve({"mergerfs", "-f", "-o", "minfreespace=0", "branch1:branch2"})}},
	    gocryptfs_row("gocryptfs", false),
	    gocryptfs_row("gocryptfs_plaintextnames", true),
	    // A volume of encfs --standard, for the password "secret", as it was
	    // made once under faketime -f '+0 x250': its key takes 1,811 rounds.
	    // Made here, encfs would count as many as half a second takes, and
	    // take them again to mount: seconds of an emulated processor.
	    {.name = "encfs",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"encfs"},
	     .steps = {make_dirs({"cipher"}),
	               {verb::write_file, {"cipher/.encfs6.xml"}, {}, encfs_volume},
	               serve({"encfs", "-f", "--extpass=echo secret", "cipher"}),
	               lay_out("mnt")}},
	    // Without a terminal, cryfs reads the password on its standard input;
	    // the state it keeps of each volume goes with the scratch. It derives
	    // its key with scrypt, at settings that a guest of 2 GiB could not
	    // meet and one of 4 GiB could.
	    {.name = "cryfs",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"cryfs"},
	     .memory_mib = 3072,
	     .steps = {make_dirs({"cipher"}),
	               {verb::serve,
	                {"cryfs", "-f", "cipher", "mnt"},
	                {"CRYFS_FRONTEND=noninteractive", "CRYFS_NO_UPDATE_CHECK=true",
	                 "XDG_DATA_HOME=state"},
	                "secret\n"},
	               lay_out("mnt")}},
	    {.name = "disorderfs",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"disorderfs"},
	     .steps = {make_dirs({"source"}), lay_out("source"),
	               serve({"disorderfs", "-f", "source"})}},
	    {.name = "mhddfs",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"mhddfs"},
	     .steps = {make_dirs({"branch1", "branch2"}), lay_out("branch1"),
	               serve({"mhddfs", "-f", "branch1,branch2"})}},
	    {.name = "convmvfs",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"convmvfs"},
	     .steps = {make_dirs({"source"}), lay_out("source"),
	               serve({"convmvfs", "-f", "-o",
	                      "srcdir=source,icharset=UTF-8,ocharset=UTF-8"})}},
	    // A local remote, named on the command line: no configuration, no network.
	    {.name = "rclone",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"rclone"},
	     .steps = {make_dirs({"remote"}), lay_out("remote"),
	               rclone(serve({"rclone", "mount", "--config", "/dev/null", "--cache-dir",
	                             "cache", ":local:remote"}))}},
	    {.name = "rclone_links",
	     .group = row_group::fuse,
	     .kernel = "fuse",
	     .tools = {"rclone"},
	     .steps = {make_dirs({"remote"}), lay_out("remote"),
	               rclone(serve({"rclone", "mount", "--config", "/dev/null", "--cache-dir",
	                             "cache", "--links", ":local:remote"}))}},
	    sshfs_row("sshfs", {}),
	    sshfs_row("sshfs_follow_symlinks", {"-o", "follow_symlinks"}),
	    davfs2_row(),
	    nfs_row("nfs3", "3"),
	    nfs_row("nfs4_0", "4.0"),
	    nfs_row("nfs4_2", "4.2"),
	    // SMB 3.1.1 has no symbolic links that Samba keeps, unless the client
	    // keeps them as files of its own (mfsymlinks); SMB1 has Unix's.
	    samba_row("smb", ""),
	    samba_row("smb_mfsymlinks", ",mfsymlinks"),
	    samba_row("smb1", ",vers=1.0"),
	    samba_row("smb1_nounix", ",vers=1.0,nounix"),
	    ksmbd_row("ksmbd"),
	    // eCryptfs asks for its ciphers' modes and its hash, where they are modules.
	    {.name = "ecryptfs",
	     .kernel = "ecryptfs",
	     .guest_modules = {"cbc", "ecb", "md5"},
	     .tools = {"keyctl", "mount", "sh"},
	     .needs_root = true,
	     .steps = {make_dirs({"lower"}), run({"sh", "-c", ecryptfs_mount, "sh"}),
	               lay_out("mnt")}},
	    share_row("9p_mapped_xattr", "9p", "trans=virtio,version=9p2000.L",
	              share_tags::mapped_xattr),
	    share_row("9p_passthrough", "9p", "trans=virtio,version=9p2000.L",
	              share_tags::passthrough,
	              "QEMU gives each file that the guest makes on a passthrough share the "
	              "guest's owner, which only a QEMU run as root may"),
	    // Served by QEMU's virtiofsd, where the survey runs: as root, or as the
	    // root of a user namespace of the survey's user.
	    share_row("virtiofs", "virtiofs", "rw", share_tags::virtiofs),
	};
	return table;
}

namespace {

// The entry of a table by its name, or none.
template <typename entry>
const entry *named_in(const std::vector<entry> &table, const std::string &name)
{
	const auto found = std::find_if(table.begin(), table.end(),
	                                [&](const entry &e) { return e.name == name; });
	return found != table.end() ? &*found : nullptr;
}

}  // namespace

const file_system *find_file_system(const std::string &name)
{
	return named_in(file_systems(), name);
}

const std::vector<shared_server> &shared_servers()
{
	static const std::vector<shared_server> table = {
	    {.name = "samba", .steps = samba_server},
	    {.name = "sshd", .steps = sshd_and_keys},
	    {.name = "nfsd", .steps = nfs_server},
	};
	return table;
}

file_system shared_server::holding(const std::vector<std::string> &rows) const
{
	file_system fs;
	fs.name = name;
	fs.steps = steps(rows);
	return fs;
}

const shared_server *find_shared_server(const std::string &name)
{
	return named_in(shared_servers(), name);
}

const char *group_of(const file_system &fs)
{
	return row_groups[static_cast<size_t>(fs.group)];
}

}  // namespace probe_lab
