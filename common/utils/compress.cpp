#include "common/utils/compress.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/fd.h"
#include "common/base/file.h"
#include "common/base/format.h"
#include "common/base/path_name.h"
#include "common/log/log.h"
#include "common/utils/path.h"

namespace orveld::utils {
namespace {

// Bytes a tar entry's header takes; counted against the input bound so that a
// tree of countless empty files is bounded too.
constexpr std::uint64_t kHeaderCost = 512;

Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "archive write error");
}

// One packing run: the tar writer, what is left of the input bound, and the
// private directory that holds the archive being written, which is never
// packed into itself. Paths are only for messages: every entry is reached
// through its directory's descriptor, so a name always means the entry that
// was listed.
struct Packer {
  archive* tar;
  std::uint64_t left;
  std::uint64_t limit;
  dev_t own_dev;
  ino_t own_ino;
};

Result<> Charge(Packer& p, const std::string& path, std::uint64_t bytes) {
  if (bytes > p.left) {
    return Errf("{}: the data to pack exceeds the maximum value which is {} bytes", Clip(path), p.limit);
  }
  p.left -= bytes;
  return {};
}

Result<std::vector<std::string>> ListEntries(int fd, const std::string& path) {
  int copy = ::dup(fd);
  if (copy < 0) return Err(PathError("readdir", Clip(path), errno, ErrnoCase::kCapital));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    return Err(PathError("readdir", Clip(path), err, ErrnoCase::kCapital));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Err(PathError("readdir", Clip(path), err, ErrnoCase::kCapital));
  return names;
}

// Only directories, regular files and (inside a directory) symbolic links are
// packed. A FIFO, device or socket is refused before it is opened: reading one
// may block, never end or act on hardware.
Result<> RefuseSpecial(const struct stat& st, const std::string& path) {
  if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) return {};
  const char* kind = S_ISFIFO(st.st_mode)                          ? "a named pipe"
                     : S_ISSOCK(st.st_mode)                        ? "a socket"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                   : "a special file";
  return Errf("{} is {}, only regular files, directories and symbolic links can be archived", Clip(path), kind);
}

Result<> WriteHeader(Packer& p, const struct stat& st, const std::string& path, const std::string& entry_name,
                     const char* link_target) {
  if (auto r = Charge(p, path, kHeaderCost); !r) return r;
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_copy_stat(entry.get(), &st);
  archive_entry_set_pathname(entry.get(), entry_name.c_str());
  if (link_target != nullptr) {
    archive_entry_set_size(entry.get(), 0);
    archive_entry_set_symlink(entry.get(), link_target);
  }
  if (archive_write_header(p.tar, entry.get()) < ARCHIVE_WARN) return Err(ArchiveError(p.tar));
  return {};
}

Result<> PackRegular(Packer& p, int fd, const struct stat& st, const std::string& path,
                     const std::string& entry_name) {
  if (auto r = Charge(p, path, static_cast<std::uint64_t>(st.st_size)); !r) return r;
  if (auto r = WriteHeader(p, st, path, entry_name, nullptr); !r) return r;

  // Exactly the size the header announces.
  char buf[1 << 16];
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<off_t>(left, sizeof buf)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(PathError("read", Clip(path), errno, ErrnoCase::kCapital));
    }
    if (n == 0) return Errf("read {}: file shrank while being packed", Clip(path));
    if (archive_write_data(p.tar, buf, static_cast<std::size_t>(n)) < 0) return Err(ArchiveError(p.tar));
    left -= n;
  }
  return {};
}

// A link is packed as a link: its target is written as text, never read.
Result<> PackLink(Packer& p, int dir_fd, const std::string& name, const struct stat& st, const std::string& path,
                  const std::string& entry_name) {
  std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (n < 0) return Err(PathError("readlink", Clip(path), errno, ErrnoCase::kCapital));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    if (target.size() > PATH_MAX) return Errf("readlink {}: link target too long", Clip(path));
    target.resize(target.size() * 2);
  }
  return WriteHeader(p, st, path, entry_name, target.c_str());
}

Result<> PackTree(Packer& p, int fd, const struct stat& st, const std::string& path, const std::string& prefix,
                  int depth);

// Packs the entry `name` of the open directory `dir_fd`, found at `path`.
Result<> PackEntry(Packer& p, int dir_fd, const std::string& name, const std::string& path,
                   const std::string& prefix, int depth) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Err(PathError("stat", Clip(path), errno, ErrnoCase::kCapital));
  }
  if (S_ISLNK(st.st_mode)) return PackLink(p, dir_fd, name, st, path, JoinPath(prefix, name));
  if (auto r = RefuseSpecial(st, path); !r) return r;
  if (S_ISDIR(st.st_mode) && st.st_dev == p.own_dev && st.st_ino == p.own_ino) return {};

  const int flags = (S_ISDIR(st.st_mode) ? O_DIRECTORY : O_NONBLOCK | O_NOCTTY) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(dir_fd, name.c_str(), flags));
  if (!fd.valid()) return Err(PathError("open", Clip(path), errno, ErrnoCase::kCapital));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return Err(PathError("stat", Clip(path), errno, ErrnoCase::kCapital));
  // Replaced between the listing and the open: packed as what was opened, and
  // still only when it is a regular file or a directory.
  if (auto r = RefuseSpecial(opened, path); !r) return r;
  return PackTree(p, fd.get(), opened, path, prefix, depth);
}

// Packs the open file or directory `fd` found at `path`; an error below a
// directory is logged by every directory level it passes through.
Result<> PackTree(Packer& p, int fd, const struct stat& st, const std::string& path, const std::string& prefix,
                  int depth) {
  const std::string name(BaseName(path));
  if (!S_ISDIR(st.st_mode)) return PackRegular(p, fd, st, path, JoinPath(prefix, name));
  if (depth >= kMaxArchiveDepth) {
    return Errf("{}: directories nested deeper than {} levels cannot be archived", Clip(path), kMaxArchiveDepth);
  }
  const std::string inner = JoinPath(prefix, name);
  Result<std::vector<std::string>> entries = ListEntries(fd, path);
  if (!entries) {
    log::Errorf("{}", entries.error());
    return Err(entries.error());
  }
  for (const std::string& entry : *entries) {
    if (Result<> packed = PackEntry(p, fd, entry, path + "/" + entry, inner, depth + 1); !packed) {
      log::Errorf("{}", packed.error());
      return packed;
    }
  }
  return {};
}

// Opens the path the caller named (links in it are followed, as the caller
// asked for what they point at) after refusing a special file unopened.
Result<UniqueFd> OpenTop(const std::string& dir, struct stat& st) {
  if (::stat(dir.c_str(), &st) != 0) return Err(PathError("open", Clip(dir), errno, ErrnoCase::kCapital));
  if (auto r = RefuseSpecial(st, dir); !r) return Err(std::move(r.error()));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Err(PathError("open", Clip(dir), errno, ErrnoCase::kCapital));
  if (::fstat(fd.get(), &st) != 0) return Err(PathError("stat", Clip(dir), errno, ErrnoCase::kCapital));
  if (auto r = RefuseSpecial(st, dir); !r) return Err(std::move(r.error()));
  return fd;
}

}  // namespace

std::string CompressFileName(const std::string& dir, const std::tm& local_now) {
  std::string_view base = PathTail(dir);
  int month = local_now.tm_mon + 1;
  return fmt::format("{}-{:04d}{:02d}{:02d}.tar.gz", base, local_now.tm_year + 1900, month, month);
}

Result<std::string> CreateCompressFile(const std::string& dir) {
  return CreateCompressFileIn(dir, ".");
}

Result<std::string> CreateCompressFileIn(const std::string& dir, const std::string& parent,
                                         std::uint64_t max_input) {
  // The system calls would see the path cut at its first NUL, a different
  // file from the one named, and every entry below it would name the cut
  // path again.
  if (dir.find('\0') != std::string::npos) return Errf("{:?} is not a valid path: it holds a NUL byte", Clip(dir));
  if (dir.empty()) return Err("the path to pack is empty");

  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(parent, ec);
  if (ec) return Errf("{}: {}", parent, ec.message());

  auto made = MakePrivateDir(base.string(), kArchiveDirPrefix);
  if (!made) return Err(std::move(made.error()));
  const std::string private_dir = std::move(*made);
  struct stat own {};
  if (::stat(private_dir.c_str(), &own) != 0) {
    Error err = PathError("stat", private_dir, errno, ErrnoCase::kCapital);
    ::rmdir(private_dir.c_str());
    return Err(err);
  }

  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string archive_path = private_dir + "/" + CompressFileName(dir, local);

  UniqueFd out(::open(archive_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) {
    Error err = PathError("open", Clip(archive_path), errno, ErrnoCase::kCapital);
    ::rmdir(private_dir.c_str());
    return Err(err);
  }

  archive* tar = archive_write_new();
  if (tar == nullptr) {
    RemovePrivateDir(private_dir);
    return Err("archive writer cannot be made");
  }
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(tar, archive_write_free);
  if (archive_write_add_filter_gzip(tar) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(tar) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(tar, 1) != ARCHIVE_OK ||
      archive_write_open_fd(tar, out.get()) != ARCHIVE_OK) {
    Error err = ArchiveError(tar);
    RemovePrivateDir(private_dir);
    return Err(err);
  }

  struct stat st {};
  Result<UniqueFd> src = OpenTop(dir, st);
  if (!src) {
    log::Errorf("Open file error: {}", src.error());
    RemovePrivateDir(private_dir);
    return Err(std::move(src.error()));
  }
  Packer packer{tar, max_input, max_input, own.st_dev, own.st_ino};
  if (Result<> packed = PackTree(packer, src->get(), st, dir, "", 0); !packed) {
    log::Errorf("Compress error : {}", packed.error());
    RemovePrivateDir(private_dir);
    return Err(packed.error());
  }

  // The end of the archive and the gzip trailer are written on close; an
  // archive whose close failed is incomplete and must not be uploaded.
  if (archive_write_close(tar) != ARCHIVE_OK) {
    Error err = ArchiveError(tar);
    RemovePrivateDir(private_dir);
    return Err(err);
  }
  writer.reset();
  if (out.Close() != 0) {
    Error err = PathError("close", Clip(archive_path), errno, ErrnoCase::kCapital);
    RemovePrivateDir(private_dir);
    return Err(err);
  }
  return archive_path;
}

void RemoveCompressFile(const std::string& archive) {
  std::filesystem::path dir = std::filesystem::path(archive).parent_path();
  if (IsPrivateDirName(dir.filename().string(), kArchiveDirPrefix)) {
    RemovePrivateDir(dir.string());
  } else {
    ::unlink(archive.c_str());
  }
}

}  // namespace orveld::utils
