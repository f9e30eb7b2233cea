#include "common/utils/compress.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/fd.h"
#include "common/base/file.h"
#include "common/log/log.h"

namespace orveld::utils {
namespace {

constexpr std::string_view kPrivatePrefix = ".orveld-archive-";

Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "archive write error");
}

// Name of a path's last element, as a status of the opened path reports it.
std::string OwnName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinName(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// FIFOs and devices are opened without waiting for a writer; only their
// header is packed.
int OpenForPacking(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

Result<std::vector<std::string>> ListEntries(int fd, const std::string& path) {
  int copy = ::dup(fd);
  if (copy < 0) return Err(PathError("readdir", path, errno, ErrnoCase::kCapital));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    return Err(PathError("readdir", path, err, ErrnoCase::kCapital));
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
  if (err != 0) return Err(PathError("readdir", path, err, ErrnoCase::kCapital));
  return names;
}

Result<> PackFile(int fd, const struct stat& st, const std::string& path,
                  const std::string& entry_name, archive* tar) {
  if (S_ISSOCK(st.st_mode)) return Errf("{}: sockets cannot be archived", path);
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                       archive_entry_free);
  archive_entry_copy_stat(entry.get(), &st);
  archive_entry_set_pathname(entry.get(), entry_name.c_str());
  if (archive_write_header(tar, entry.get()) < ARCHIVE_WARN) return Err(ArchiveError(tar));
  if (!S_ISREG(st.st_mode)) return {};

  // Exactly the size the header announces.
  char buf[1 << 16];
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<off_t>(left, sizeof buf)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(PathError("read", path, errno, ErrnoCase::kCapital));
    }
    if (n == 0) return Errf("read {}: file shrank while being packed", path);
    if (archive_write_data(tar, buf, static_cast<std::size_t>(n)) < 0) {
      return Err(ArchiveError(tar));
    }
    left -= n;
  }
  return {};
}

// Packs the open file `fd` found at `path`; an error below a directory is
// logged by every directory level it passes through.
Result<> Compress(int fd, const std::string& path, const std::string& prefix, archive* tar) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error err = PathError("stat", path, errno, ErrnoCase::kCapital);
    log::Errorf("{}", err);
    return Err(err);
  }
  const std::string name = OwnName(path);
  if (!S_ISDIR(st.st_mode)) return PackFile(fd, st, path, JoinName(prefix, name), tar);

  const std::string inner = JoinName(prefix, name);
  Result<std::vector<std::string>> entries = ListEntries(fd, path);
  if (!entries) {
    log::Errorf("{}", entries.error());
    return Err(entries.error());
  }
  for (const std::string& entry : *entries) {
    const std::string child = path + "/" + entry;
    UniqueFd child_fd(OpenForPacking(child));
    if (!child_fd.valid()) {
      Error err = PathError("open", child, errno, ErrnoCase::kCapital);
      log::Errorf("{}", err);
      return Err(err);
    }
    if (Result<> packed = Compress(child_fd.get(), child, inner, tar); !packed) {
      log::Errorf("{}", packed.error());
      return packed;
    }
  }
  return {};
}

void RemoveArchiveAndDir(const std::string& archive_path, const std::string& private_dir) {
  ::unlink(archive_path.c_str());
  ::rmdir(private_dir.c_str());
}

}  // namespace

std::string CompressFileName(const std::string& dir, const std::tm& local_now) {
  std::size_t slash = dir.rfind('/');
  std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
  int month = local_now.tm_mon + 1;
  return fmt::format("{}-{:04d}{:02d}{:02d}.tar.gz", base, local_now.tm_year + 1900, month, month);
}

Result<std::string> CreateCompressFile(const std::string& dir) {
  return CreateCompressFileIn(dir, ".");
}

Result<std::string> CreateCompressFileIn(const std::string& dir, const std::string& parent) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(parent, ec);
  if (ec) return Errf("{}: {}", parent, ec.message());

  std::string private_dir = (base / kPrivatePrefix).string() + "XXXXXX";
  if (::mkdtemp(private_dir.data()) == nullptr) return Err(PathError("mkdtemp", private_dir, errno, ErrnoCase::kCapital));

  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string archive_path = private_dir + "/" + CompressFileName(dir, local);

  UniqueFd out(::open(archive_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) {
    Error err = PathError("open", archive_path, errno, ErrnoCase::kCapital);
    ::rmdir(private_dir.c_str());
    return Err(err);
  }

  archive* tar = archive_write_new();
  if (tar == nullptr) {
    RemoveArchiveAndDir(archive_path, private_dir);
    return Err("archive writer cannot be made");
  }
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(tar, archive_write_free);
  if (archive_write_add_filter_gzip(tar) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(tar) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(tar, 1) != ARCHIVE_OK ||
      archive_write_open_fd(tar, out.get()) != ARCHIVE_OK) {
    Error err = ArchiveError(tar);
    RemoveArchiveAndDir(archive_path, private_dir);
    return Err(err);
  }

  UniqueFd src(OpenForPacking(dir));
  if (!src.valid()) {
    Error err = PathError("open", dir, errno, ErrnoCase::kCapital);
    log::Errorf("Open file error: {}", err);
    RemoveArchiveAndDir(archive_path, private_dir);
    return Err(err);
  }
  if (Result<> packed = Compress(src.get(), dir, "", tar); !packed) {
    log::Errorf("Compress error : {}", packed.error());
    RemoveArchiveAndDir(archive_path, private_dir);
    return Err(packed.error());
  }

  // The end of the archive and the gzip trailer are written on close; an
  // archive whose close failed is incomplete and must not be uploaded.
  if (archive_write_close(tar) != ARCHIVE_OK) {
    Error err = ArchiveError(tar);
    RemoveArchiveAndDir(archive_path, private_dir);
    return Err(err);
  }
  writer.reset();
  if (out.Close() != 0) {
    Error err = PathError("close", archive_path, errno, ErrnoCase::kCapital);
    RemoveArchiveAndDir(archive_path, private_dir);
    return Err(err);
  }
  return archive_path;
}

void RemoveCompressFile(const std::string& archive) {
  ::unlink(archive.c_str());
  std::filesystem::path dir = std::filesystem::path(archive).parent_path();
  if (dir.filename().string().starts_with(kPrivatePrefix)) ::rmdir(dir.c_str());
}

}  // namespace orveld::utils
