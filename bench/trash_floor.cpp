// The least a freedesktop trash move can cost on a file system: every entry of a directory,
// in name order, moved into a trash with nothing but the work that the format demands. The
// info file is created exclusively and written, then the entry is renamed into files/ without
// replacing anything; the directories are open once, so no call walks more than one
// component, and nothing is looked up, checked or recorded besides (nor escaped: the bench's
// names need none). Whatever trashes entries one by one in this format does at least this much.
//
//   trash_floor DIR TRASH    moves every entry of DIR into TRASH/files, its info file into
//                            TRASH/info (both made when missing); exits 1 on any failure
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "trash_floor: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
  return 1;
}

int open_dir(int at, const char* name, bool make) {
  if (make && ::mkdirat(at, name, 0700) != 0 && errno != EEXIST) return -1;
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: trash_floor DIR TRASH\n");
    return 2;
  }
  char real[PATH_MAX];
  if (::realpath(argv[1], real) == nullptr) return fail("cannot resolve", argv[1]);
  const std::string prefix = std::string(real) + "/";
  const int dir = open_dir(AT_FDCWD, argv[1], false);
  const int trash = open_dir(AT_FDCWD, argv[2], true);
  const int files = trash < 0 ? -1 : open_dir(trash, "files", true);
  const int info = trash < 0 ? -1 : open_dir(trash, "info", true);
  if (dir < 0 || files < 0 || info < 0) return fail("cannot open", dir < 0 ? argv[1] : argv[2]);

  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::dup(dir));
  if (listing == nullptr) return fail("cannot list", argv[1]);
  while (const dirent* e = ::readdir(listing))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(listing);
  std::sort(names.begin(), names.end());

  char date[32];
  const std::time_t now = std::time(nullptr);
  struct tm local;
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", ::localtime_r(&now, &local));
  std::string text, info_name;
  for (const std::string& name : names) {
    info_name = name + ".trashinfo";
    text = "[Trash Info]\nPath=" + prefix + name + "\nDeletionDate=" + date + "\n";
    const int fd = ::openat(info, info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create", info_name);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !written) return fail("cannot write", info_name);
    if (::renameat2(dir, name.c_str(), files, name.c_str(), RENAME_NOREPLACE) != 0) return fail("cannot move", name);
  }
  return 0;
}
