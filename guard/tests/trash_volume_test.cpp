// The freedesktop back-end across file systems: volume trashes on a real second file system
// (a tmpfs mounted by the test, which needs root) and the moves across devices.
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "guard/tests/trash_test_util.h"
#include "guard/trash.h"

namespace {

using namespace trash_test;

constexpr uid_t OTHER_UID = 12345;

class TrashVolume : public HomeFixture {
 protected:
  std::string uid() const { return std::to_string(guard::_uid); }
};

TEST_F(TrashVolume, VolumeTrashDirectoryIsChosenByTheSharedTrashDirectory) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> setup;
    std::string trash;  // relative to the volume root; $uid replaced
  };
  const std::string u = uid();
  const Case cases[] = {
      {"no .Trash", [](const std::string&) {}, ".Trash-" + u},
      {"sticky .Trash",
       [](const std::string& root) {
         ::mkdir((root + "/.Trash").c_str(), 0777);
         ::chmod((root + "/.Trash").c_str(), 01777);
       },
       ".Trash/" + u},
      {".Trash without sticky bit",
       [](const std::string& root) {
         ::mkdir((root + "/.Trash").c_str(), 0777);
         ::chmod((root + "/.Trash").c_str(), 0777);
       },
       ".Trash-" + u},
      {".Trash links to a sticky directory",
       [](const std::string& root) {
         ::mkdir((root + "/shared").c_str(), 0777);
         ::chmod((root + "/shared").c_str(), 01777);
         fs::create_directory_symlink(root + "/shared", root + "/.Trash");
       },
       ".Trash-" + u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tmpfs vol;
    TRASH_REQUIRE_TMPFS(vol);
    c.setup(vol.path());
    fs::create_directory(vol / "dir");
    write_file(vol / "dir/a b.txt", "on the volume");

    ASSERT_FALSE(guard::_platform_trash(vol / "dir/a b.txt"));
    const std::string trash = vol / c.trash;
    EXPECT_FALSE(lexists(vol / "dir/a b.txt"));
    EXPECT_EQ(read_file(trash + "/files/a b.txt"), "on the volume");
    EXPECT_EQ(path_value(trash + "/info/a b.txt.trashinfo"), "dir/a b.txt");
    for (const char* d : {"", "/files", "/info"}) EXPECT_EQ(mode_bits(trash + d), 0700u) << d;
    EXPECT_EQ(mode_bits(trash + "/info/a b.txt.trashinfo"), 0600u);
    EXPECT_FALSE(lexists(guard::_home_trash));
  }
}

TEST_F(TrashVolume, ExistingVolumeTrashMustBeARealDirectoryOfTheUser) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> setup;
    int errnum;
  };
  const std::string u = uid();
  const auto own_dir = [](const std::string& p) { fs::create_directories(p); };
  const auto foreign = [](const std::string& p) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), OTHER_UID, OTHER_UID), 0);
  };
  const Case cases[] = {
      {".Trash-$uid is a link",
       [&](const std::string& r) {
         own_dir(r + "/decoy");
         fs::create_directory_symlink(r + "/decoy", r + "/.Trash-" + u);
       },
       ELOOP},
      {".Trash-$uid is a file", [&](const std::string& r) { write_file(r + "/.Trash-" + u, ""); }, ENOTDIR},
      {".Trash-$uid belongs to another user", [&](const std::string& r) { foreign(r + "/.Trash-" + u); }, EPERM},
      {"files is a link",
       [&](const std::string& r) {
         own_dir(r + "/decoy");
         own_dir(r + "/.Trash-" + u);
         fs::create_directory_symlink(r + "/decoy", r + "/.Trash-" + u + "/files");
       },
       ELOOP},
      {"info belongs to another user", [&](const std::string& r) { foreign(r + "/.Trash-" + u + "/info"); }, EPERM},
      {".Trash/$uid belongs to another user",
       [&](const std::string& r) {
         own_dir(r + "/.Trash");
         ::chmod((r + "/.Trash").c_str(), 01777);
         foreign(r + "/.Trash/" + u);
       },
       EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tmpfs vol;
    TRASH_REQUIRE_TMPFS(vol);
    c.setup(vol.path());
    write_file(vol / "victim.txt", "private");

    const guard::Status s = guard::_platform_trash(vol / "victim.txt");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->errnum, c.errnum) << s->message;
    EXPECT_EQ(read_file(vol / "victim.txt"), "private");
    // Nothing reached the decoy, and there is no fall back to the home trash.
    if (lexists(vol / "decoy")) {
      EXPECT_TRUE(fs::is_empty(vol / "decoy"));
    }
    EXPECT_FALSE(lexists(guard::_home_trash));
  }
}

TEST_F(TrashVolume, ReadOnlyVolumeFailsWithoutFallingBackToHome) {
  Tmpfs vol;
  TRASH_REQUIRE_TMPFS(vol);
  write_file(vol / "keep.txt", "k");
  ASSERT_TRUE(vol.remount_read_only());
  const guard::Status s = guard::_platform_trash(vol / "keep.txt");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->errnum, EROFS) << s->message;
  EXPECT_EQ(read_file(vol / "keep.txt"), "k");
  EXPECT_FALSE(lexists(guard::_home_trash));
}

TEST_F(TrashVolume, CrossDeviceRenameIntoVolumeTrashFallsBackToHomeTrash) {
  // A link on one volume that points to a file on another: its mount point is taken from the
  // resolved path, so the rename into that volume's trash crosses devices.
  Tmpfs a, b;
  TRASH_REQUIRE_TMPFS(a);
  TRASH_REQUIRE_TMPFS(b);
  write_file(b / "target.txt", "target");
  fs::create_symlink(b / "target.txt", a / "link");

  ASSERT_FALSE(guard::_platform_trash(a / "link"));
  EXPECT_FALSE(lexists(a / "link"));
  EXPECT_EQ(read_file(b / "target.txt"), "target");
  EXPECT_EQ(fs::read_symlink(trash_files() + "/link"), b / "target.txt");
  EXPECT_EQ(path_value(trash_info() + "/link.trashinfo"), a / "link");
  // The volume trash that refused it holds nothing.
  const std::string vt = b / (".Trash-" + uid());
  EXPECT_TRUE(fs::is_empty(vt + "/files"));
  EXPECT_TRUE(fs::is_empty(vt + "/info"));
}

class TrashCrossDevice : public HomeFixture {
 protected:
  explicit TrashCrossDevice(const std::string& options = "size=16m") : data_(options) {}
  void SetUp() override {
    HomeFixture::SetUp();
    if (!data_.available()) GTEST_SKIP() << data_.why();
    // The entries stay on HOME's device, the data home is on the tmpfs: the home trash
    // is reached by copying.
    xdg_env_.emplace("XDG_DATA_HOME", data_.path());
    ASSERT_FALSE(guard::_platform_init(guard::Platform::freedesktop));
  }
  static void set_mtime(const std::string& path, time_t sec, long nsec) {
    const struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static struct timespec mtime(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mtim;
  }
  Tmpfs data_;
};

TEST_F(TrashCrossDevice, FileTreeAndLinkAreCopiedWithBitsAndTimesThenRemoved) {
  const std::string file = home_ / "old.txt";
  write_file(file, "file data");
  ::chmod(file.c_str(), 0640);
  set_mtime(file, 1000000000, 123456789);

  const std::string dir = home_ / "tree";
  fs::create_directories(dir + "/sub");
  write_file(dir + "/sub/run.sh", "#!/bin/sh\n");
  ::chmod((dir + "/sub/run.sh").c_str(), 0755);
  fs::create_symlink("sub/run.sh", dir + "/inner_link");
  ::mkfifo((dir + "/pipe").c_str(), 0600);
  ::chmod((dir + "/sub").c_str(), 0750);
  set_mtime(dir + "/sub", 1100000000, 0);

  const std::string link = home_ / "outer_link";
  fs::create_symlink(file + ".missing", link);

  for (const auto& p : {file, dir, link}) ASSERT_FALSE(guard::_platform_trash(p)) << p;

  const std::string files = trash_files();
  EXPECT_FALSE(lexists(file));
  EXPECT_FALSE(lexists(dir));
  EXPECT_FALSE(lexists(link));
  EXPECT_EQ(read_file(files + "/old.txt"), "file data");
  EXPECT_EQ(mode_bits(files + "/old.txt"), 0640u);
  EXPECT_EQ(mtime(files + "/old.txt").tv_sec, 1000000000);
  EXPECT_EQ(mtime(files + "/old.txt").tv_nsec, 123456789);
  EXPECT_EQ(read_file(files + "/tree/sub/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(mode_bits(files + "/tree/sub/run.sh"), 0755u);
  EXPECT_EQ(mode_bits(files + "/tree/sub"), 0750u);
  EXPECT_EQ(mtime(files + "/tree/sub").tv_sec, 1100000000);
  EXPECT_EQ(fs::read_symlink(files + "/tree/inner_link"), "sub/run.sh");
  EXPECT_TRUE(fs::is_fifo(files + "/tree/pipe"));
  EXPECT_EQ(fs::read_symlink(files + "/outer_link"), file + ".missing");
  EXPECT_EQ(path_value(trash_info() + "/tree.trashinfo"), dir);
  EXPECT_EQ(path_value(trash_info() + "/old.txt.trashinfo"), file);
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t bits;
};
Owner owner_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}
bool operator==(const Owner& a, const Owner& b) { return a.uid == b.uid && a.gid == b.gid && a.bits == b.bits; }
std::ostream& operator<<(std::ostream& o, const Owner& w) {
  return o << w.uid << ":" << w.gid << " " << std::oct << w.bits << std::dec;
}

// Trashes path in a child that runs without the right to give files away (CAP_CHOWN), as
// root in a restricted container does, or any other user; true when it was trashed.
bool trash_without_chown(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) _exit(2);
    data[0].effective &= ~(1u << CAP_CHOWN);
    data[0].permitted &= ~(1u << CAP_CHOWN);
    if (::syscall(SYS_capset, &header, data) != 0) _exit(2);
    _exit(guard::_platform_trash(path) ? 1 : 0);
  }
  int st = 0;
  return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string xattr_of(const std::string& path, const char* name) {
  char buf[256];
  const ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("(none: ") + std::strerror(errno) + ")" : std::string(buf, static_cast<std::size_t>(n));
}

// v as `bytes` little-endian bytes, the order of the kernel's attribute formats.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// An access list in the kernel's form: version 2, then (tag, permissions, id) entries in tag
// order. This one lets user OTHER_UID read and the owning group nothing, so the mode's group
// bits are the mask (r), not the group's own permissions.
std::string access_list() {
  std::string acl;
  const auto put = [&](std::uint32_t v, int bytes) { put_le(acl, v, bytes); };
  put(2, 4);
  const std::uint32_t no_id = 0xffffffff;
  const std::uint32_t entries[][3] = {
      {0x01, 6, no_id}, {0x02, 4, OTHER_UID}, {0x04, 0, no_id}, {0x10, 4, no_id}, {0x20, 0, no_id}};
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return acl;
}

// File capabilities in the kernel's form (revision 2, effective): CAP_NET_RAW permitted.
std::string net_raw_capability() {
  std::string caps;
  put_le(caps, 0x02000001, 4);
  put_le(caps, 1u << CAP_NET_RAW, 4);
  for (int i = 0; i < 3; ++i) put_le(caps, 0, 4);
  return caps;
}

// A copy that kept its set-user-ID bit but not its owner would be a set-user-ID program of
// whoever deleted it (root, for an agent that runs as root) once it is restored.
TEST_F(TrashCrossDevice, CopyKeepsTheOwnerOrLosesItsSetIdBits) {
  const std::string prog = home_ / "prog", tree = home_ / "tree", own = home_ / "own";
  write_file(prog, "#!/bin/sh\n");
  fs::create_directory(tree);
  fs::create_symlink("../prog", tree + "/link");
  write_file(own, "#!/bin/sh\n");
  for (const auto& p : {prog, tree, tree + "/link"})
    if (::lchown(p.c_str(), OTHER_UID, OTHER_UID) != 0)
      GTEST_SKIP() << "cannot give " << p << " to another user: " << std::strerror(errno);
  ::chmod(prog.c_str(), 06755);
  ::chmod(tree.c_str(), 02750);
  ::chmod(own.c_str(), 04755);
  // Capabilities grant rights as a set-user-ID bit does (set last: a change of owner clears them).
  const std::string caps = net_raw_capability();
  const auto set_caps = [&] {
    return ::setxattr(prog.c_str(), "security.capability", caps.data(), caps.size(), 0) == 0;
  };
  if (!set_caps()) GTEST_SKIP() << "cannot set file capabilities: " << std::strerror(errno);
  const std::string files = trash_files();

  ASSERT_FALSE(guard::_platform_trash(prog));
  ASSERT_FALSE(guard::_platform_trash(tree));
  EXPECT_EQ(owner_of(files + "/prog"), (Owner{OTHER_UID, OTHER_UID, 06755}));
  EXPECT_EQ(owner_of(files + "/tree"), (Owner{OTHER_UID, OTHER_UID, 02750}));
  EXPECT_EQ(owner_of(files + "/tree/link").uid, OTHER_UID);
  EXPECT_EQ(xattr_of(files + "/prog", "security.capability"), caps);

  write_file(prog, "#!/bin/sh\n");
  ASSERT_EQ(::chown(prog.c_str(), OTHER_UID, OTHER_UID), 0);
  ::chmod(prog.c_str(), 06755);
  ASSERT_TRUE(set_caps()) << std::strerror(errno);
  ASSERT_TRUE(trash_without_chown(prog));
  ASSERT_TRUE(trash_without_chown(own));
  EXPECT_EQ(read_file(files + "/prog.1"), "#!/bin/sh\n");
  EXPECT_EQ(owner_of(files + "/prog.1"), (Owner{0, 0, 0755}));
  EXPECT_EQ(xattr_of(files + "/prog.1", "security.capability"), "(none: No data available)");
  // Its own file keeps every bit: the owner did not change.
  EXPECT_EQ(owner_of(files + "/own"), (Owner{0, 0, 04755}));
}

TEST_F(TrashCrossDevice, CopyKeepsExtendedAttributesAndAccessLists) {
  const std::string file = home_ / "notes.txt", dir = home_ / "shelf";
  write_file(file, "n");
  fs::create_directory(dir);
  write_file(dir + "/inside.txt", "i");
  const std::string acl = access_list();
  if (::setxattr(file.c_str(), "user.origin", "kept", 4, 0) != 0 ||
      ::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
      ::setxattr(dir.c_str(), "user.origin", "shelf", 5, 0) != 0)
    GTEST_SKIP() << "the home's file system takes no extended attributes: " << std::strerror(errno);
  if (::setxattr(data_.path().c_str(), "user.probe", "x", 1, 0) != 0)
    GTEST_SKIP() << "the tmpfs takes no user attributes: " << std::strerror(errno);
  const mode_t bits = mode_bits(file);

  ASSERT_FALSE(guard::_platform_trash(file));
  ASSERT_FALSE(guard::_platform_trash(dir));
  const std::string files = trash_files();
  EXPECT_EQ(xattr_of(files + "/notes.txt", "user.origin"), "kept");
  EXPECT_EQ(xattr_of(files + "/notes.txt", "system.posix_acl_access"), acl);
  EXPECT_EQ(mode_bits(files + "/notes.txt"), bits);
  EXPECT_EQ(xattr_of(files + "/shelf", "user.origin"), "shelf");
  EXPECT_EQ(read_file(files + "/shelf/inside.txt"), "i");
}

TEST_F(TrashCrossDevice, SparseFileKeepsItsHoles) {
  // 64 MB with 10 bytes of data, onto a 16 MB file system: written out it would not fit.
  const std::string image = home_ / "disk.img";
  const off_t size = off_t{64} << 20, middle = off_t{20} << 20;
  {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "middle", 6, middle), 6);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  if (st.st_blocks * 512 >= size) GTEST_SKIP() << "the home's file system keeps no holes";

  ASSERT_FALSE(guard::_platform_trash(image));
  const std::string copy = trash_files() + "/disk.img";
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_LT(st.st_blocks * 512, off_t{1} << 20);
  const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  EXPECT_EQ(::pread(fd, buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "head");
  EXPECT_EQ(::pread(fd, buf, 6, middle), 6);
  EXPECT_EQ(std::string(buf, 6), "middle");
  EXPECT_EQ(::pread(fd, buf, 8, size - 8), 8);
  EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
  ::close(fd);
  EXPECT_FALSE(lexists(image));
}

// Sets or clears the immutable attribute, which even root cannot remove a file through.
bool set_immutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(TrashCrossDevice, SourceThatCannotBeRemovedKeepsTheCompleteCopyAndItsInfo) {
  const std::string dir = home_ / "tree";
  fs::create_directories(dir + "/z");
  write_file(dir + "/a.txt", "a");
  const std::string locked = dir + "/z/locked.txt";
  write_file(locked, "locked");
  if (!set_immutable(locked, true))
    GTEST_SKIP() << "cannot set the immutable attribute on " << locked << ": " << std::strerror(errno);
  const guard::Status s = guard::_platform_trash(dir);
  set_immutable(locked, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->errnum, EPERM) << s->message;
  // The source was partly removed; the trash holds all of it, listed under its origin.
  EXPECT_EQ(read_file(locked), "locked");
  EXPECT_EQ(read_file(trash_files() + "/tree/z/locked.txt"), "locked");
  EXPECT_EQ(read_file(trash_files() + "/tree/a.txt"), "a");
  EXPECT_EQ(path_value(trash_info() + "/tree.trashinfo"), dir);
}

// A rename can also fail across mounts of one device, and in an overlay (a container's root)
// a directory of the lower layer cannot be renamed at all: both fail with EXDEV where the
// devices would allow it. The entry is then copied, as across devices.
class TrashOneDevice : public HomeFixture {};

TEST_F(TrashOneDevice, BindMountedEntryIsCopiedToTheHomeTrash) {
  const std::string src = home_ / "src", bound = home_ / "bound";
  fs::create_directories(src + "/tree");
  write_file(src + "/tree/f.txt", "through the bind mount");
  fs::create_directory(bound);
  const Mount mount(bound, src.c_str(), nullptr, MS_BIND, "");
  if (!mount.available()) GTEST_SKIP() << mount.why();

  ASSERT_FALSE(guard::_platform_trash(bound + "/tree")) << bound;
  EXPECT_FALSE(lexists(src + "/tree"));
  EXPECT_EQ(read_file(trash_files() + "/tree/f.txt"), "through the bind mount");
  EXPECT_EQ(path_value(trash_info() + "/tree.trashinfo"), bound + "/tree");
  EXPECT_TRUE(fs::is_empty(guard::_home_trash + "/.incomplete"));
}

TEST_F(TrashOneDevice, OverlayLowerDirectoryGoesToTheHomeTrashAndItsFilesToTheVolumeTrash) {
  const fs::path l = home_ / "layers";
  for (const char* d : {"lower/app/sub", "upper", "work", "merged"}) fs::create_directories(l / d);
  write_file(l / "lower/app/sub/f.txt", "from the image");
  write_file(l / "lower/app/top.txt", "top");
  const std::string merged = l / "merged";
  const Mount mount(merged, "overlay", "overlay", 0,
                    "lowerdir=" + (l / "lower").native() + ",upperdir=" + (l / "upper").native() +
                        ",workdir=" + (l / "work").native());
  if (!mount.available()) GTEST_SKIP() << mount.why();

  // A file of the lower layer is copied up by the kernel and renamed into the volume trash.
  ASSERT_FALSE(guard::_platform_trash(merged + "/app/top.txt"));
  const std::string vt = merged + "/.Trash-" + std::to_string(guard::_uid);
  EXPECT_EQ(read_file(vt + "/files/top.txt"), "top");
  EXPECT_EQ(path_value(vt + "/info/top.txt.trashinfo"), "app/top.txt");

  // Its directory cannot be renamed: the volume trash refuses it and the home trash copies it.
  ASSERT_FALSE(guard::_platform_trash(merged + "/app"));
  EXPECT_FALSE(lexists(merged + "/app"));
  EXPECT_EQ(read_file(trash_files() + "/app/sub/f.txt"), "from the image");
  EXPECT_EQ(path_value(trash_info() + "/app.trashinfo"), merged + "/app");
  EXPECT_FALSE(lexists(vt + "/files/app"));
  EXPECT_FALSE(lexists(vt + "/info/app.trashinfo"));
}

class TrashCrossDeviceSmall : public TrashCrossDevice {
 protected:
  TrashCrossDeviceSmall() : TrashCrossDevice("size=64k") {}
};

TEST_F(TrashCrossDeviceSmall, FailedCopyLeavesTheEntryAndAnEmptyTrash) {
  const std::string dir = home_ / "big";
  fs::create_directory(dir);
  write_file(dir + "/small.txt", "s");
  write_file(dir + "/large.bin", std::string(1 << 20, 'x'));
  const guard::Status s = guard::_platform_trash(dir);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->errnum, ENOSPC) << s->message;
  EXPECT_EQ(read_file(dir + "/small.txt"), "s");
  EXPECT_EQ(fs::file_size(dir + "/large.bin"), 1u << 20);
  EXPECT_TRUE(fs::is_empty(trash_files()));
  EXPECT_TRUE(fs::is_empty(trash_info()));
}

TEST_F(TrashCrossDeviceSmall, FailedInfoWriteRemovesTheInfoFile) {
  fs::create_directories(trash_files());
  fs::create_directories(trash_info());
  // Fill the data home's file system: the info file can still be created, not written.
  write_file(data_ / "fill", std::string(64 * 1024, 'f'));
  const std::string entry = home_ / "note.txt";
  write_file(entry, "n");
  const guard::Status s = guard::_platform_trash(entry);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->errnum, ENOSPC) << s->message;
  EXPECT_EQ(read_file(entry), "n");
  EXPECT_TRUE(fs::is_empty(trash_info()));
}

}  // namespace

namespace {

using namespace trash_test;

TEST_F(TrashCrossDevice, MoveRemovesTheSourceOnlyThroughBypassedCalls) {
  // The probe replaces unlink, unlinkat, rmdir and remove and counts the calls that reach
  // them without a Bypass on the calling thread.
  const std::string dir = home_ / "tree";
  fs::create_directories(dir + "/a/b");
  write_file(dir + "/a/b/f.txt", "f");
  write_file(dir + "/top.txt", "t");
  fs::create_symlink("top.txt", dir + "/link");
  const std::string other = home_ / "other.txt";
  write_file(other, "o");

  const ChildResult r = run_child({TRASH_BYPASS_PROBE, dir, other});
  ASSERT_EQ(r.status, 0) << r.output;
  int result = -1, guarded = -1, unguarded = -1, other_seen = -1;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "result=%d guarded=%d unguarded=%d other=%d", &result, &guarded, &unguarded,
                        &other_seen),
            4)
      << r.output;
  EXPECT_EQ(result, 0) << r.output;
  EXPECT_FALSE(lexists(dir));
  EXPECT_EQ(read_file(trash_files() + "/tree/a/b/f.txt"), "f");
  // Three files or links and three directories removed, all under the Bypass ...
  EXPECT_GE(guarded, 6) << r.output;
  // ... while the other thread's removal during the move still reached the replacement.
  EXPECT_EQ(unguarded, 1) << r.output;
  EXPECT_EQ(other_seen, 1) << r.output;
  EXPECT_FALSE(lexists(other));
}

}  // namespace
