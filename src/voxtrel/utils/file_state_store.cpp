// The persist provider that keeps each key's state in one file of a directory.
#include "vx/vx.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vx::Ref;

// Temporary files are named ".<key>.<pid>.<n>.tmp" (".persist.<digest of the key>.<pid>.<n>.tmp"
// for a key too long for that) and live beside the file they replace; each is locked by its
// writer for as long as the store runs. A store removes the temporary files of its key that
// nobody holds locked: those of a process killed in the middle of a store. Keys of that form
// are refused, so that no key file is ever taken for one.

// Whether `rest` is "<digits>.<digits>.tmp".
bool is_temp_suffix(const char* rest) {
  for (int group = 0; group < 2; ++group) {
    const char* start = rest;
    while (*rest >= '0' && *rest <= '9') ++rest;
    if (rest == start || *rest != '.') return false;
    ++rest;
  }
  return std::strcmp(rest, "tmp") == 0;
}

// Whether a file name has the form of some key's temporary file: "." name "." digits "." digits ".tmp".
bool has_temp_form(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return false;
  // the key part ends at the dot before the two digit groups
  size_t end = name.size();
  for (int dots = 0; dots < 3 && end > 0; ++dots) {
    end = name.rfind('.', end - 1);
    if (end == std::string::npos) return false;
  }
  return end >= 2 && is_temp_suffix(name.c_str() + end + 1);
}

// FNV-1a: the same digest in every process, for the names of long keys.
std::string key_digest(const std::string& key) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", (unsigned long long)h);
  return out;
}

const size_t kNameMax = 255;
// a pid and a counter take at most this many digits in a temporary name
const size_t kNumberRoom = 10 + 20;

// What the names of the key's temporary files start with, before "<pid>.<n>.tmp".
std::string long_key_prefix(const std::string& key) { return ".persist." + key_digest(key) + "."; }
std::string temp_prefix(const std::string& key) {
  if (1 + key.size() + 1 + kNumberRoom + 1 + 4 <= kNameMax) return "." + key + ".";
  return long_key_prefix(key);
}

// The file-system form of a path, for the system calls.
Ref fs_bytes(PyObject* path) {
  PyObject* out = nullptr;
  if (!PyUnicode_FSConverter(path, &out)) vx::fail();
  return Ref::steal(out);
}

std::string bytes_of(PyObject* fs) { return std::string(PyBytes_AS_STRING(fs), (size_t)PyBytes_GET_SIZE(fs)); }

// Keys become file names: anything that could name another place, or that has the form of a
// temporary file (which a store of another key would remove), is refused.
void check_key(PyObject* key) {
  if (!PyUnicode_Check(key))
    vx::raise(PyExc_TypeError, "persist key must be a text, not %.200s", Py_TYPE(key)->tp_name);
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(key) < 0) vx::fail();
#endif
  Py_ssize_t n = PyUnicode_GET_LENGTH(key);
  bool bad = n == 0;
  for (Py_ssize_t i = 0; i < n && !bad; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(key, i);
    bad = c == '/' || c == 0;
#ifdef _WIN32
    bad = bad || c == '\\' || c == ':';
#endif
  }
  if (!bad && n <= 2) {
    bad = PyUnicode_CompareWithASCIIString(key, ".") == 0 || PyUnicode_CompareWithASCIIString(key, "..") == 0;
  }
  if (bad) vx::raise(PyExc_ValueError, "persist key must be a plain file name, not %R", key);
  if (has_temp_form(bytes_of(fs_bytes(key).get())))
    vx::raise(PyExc_ValueError, "persist key %R has the form of a temporary file name", key);
}

// `os.path.join(self._path, name)`, resolved against the working directory at each use.
Ref file_path(const vx::Args& a, PyObject* name) {
  Ref path = vx::getattr(a[0], VX_STR("_path"));
  Ref os = vx::global(a, VX_STR("os"));
  Ref os_path = vx::getattr(os, VX_STR("path"));
  return vx::call_method(os_path.get(), VX_STR("join"), path.get(), name);
}

[[noreturn]] void raise_os_error(PyObject* path) {
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  vx::fail();
}

// Retries a system call cut short by a signal; a signal handler that raises ends it.
template <class F>
long retry(F call) {
  for (;;) {
    long r;
    Py_BEGIN_ALLOW_THREADS
    r = call();
    Py_END_ALLOW_THREADS
    if (r >= 0 || errno != EINTR) return r;
    if (PyErr_CheckSignals() < 0) vx::fail();
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports whether the close succeeded.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

 private:
  int fd_;
};

// Removes the temporary file unless the store went through.
class TempFile {
 public:
  TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) {
      int saved = errno;
      ::unlink(path_.c_str());
      errno = saved;
    }
  }
  void keep() { path_.clear(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

 private:
  std::string path_;
};

// The folder part of a path, with its last slash; empty for a bare name.
std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file that an open-and-write of `path` writes: symbolic links followed to their end (a link
// to nothing names the file the write creates). A path that cannot be looked at is returned as
// it is, for the calls that follow to report.
std::string resolve_links(const std::string& path, PyObject* shown) {
  std::string at = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (retry([&] { return (long)::lstat(at.c_str(), &st); }) < 0 || !S_ISLNK(st.st_mode)) return at;
    // the kernel's own limit of links followed in one path
    if (hops >= 40) {
      errno = ELOOP;
      raise_os_error(shown);
    }
    std::vector<char> link(4096);
    long n = retry([&] { return (long)::readlink(at.c_str(), link.data(), link.size()); });
    if (n < 0) raise_os_error(shown);
    if (n == 0 || (size_t)n >= link.size()) {
      errno = n == 0 ? ENOENT : ENAMETOOLONG;
      raise_os_error(shown);
    }
    std::string to(link.data(), (size_t)n);
    at = to[0] == '/' ? to : folder_of(at) + to;
  }
}

// Removes `name` from the folder when it is a regular file that no writer holds.
void remove_if_left_over(int folder_fd, const char* name) {
  struct stat named, held;
  if (::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISREG(named.st_mode)) return;
  // some file systems lock only what is open for writing
  int fd = ::openat(folder_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  Fd file(fd);
  if (::fstat(fd, &held) < 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) < 0) return;
  // still the file that was locked: unlinked while the lock keeps other cleaners off it
  if (::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino)
    ::unlinkat(folder_fd, name, 0);
}

// Removes the temporary files of `key` in `folder` that a killed store left behind. Best effort:
// a folder that cannot be read or a file that cannot be removed is no failure of the store.
void remove_left_over_temps(const std::string& folder, const std::string& key) {
  const std::string prefixes[] = {"." + key + ".", long_key_prefix(key)};
  std::vector<std::string> found;
  Py_BEGIN_ALLOW_THREADS
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir) {
    try {
      while (dirent* entry = ::readdir(dir)) {
        for (const std::string& prefix : prefixes) {
          if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 &&
              is_temp_suffix(entry->d_name + prefix.size())) {
            found.push_back(entry->d_name);
            break;
          }
        }
      }
      for (const std::string& name : found) remove_if_left_over(dirfd(dir), name.c_str());
    } catch (...) {
      // out of memory: the files wait for the next store
    }
    ::closedir(dir);
  }
  Py_END_ALLOW_THREADS
}

// Creates the temporary file of a store, locked by its writer for as long as `lock` is open.
// Returns the descriptor to write to; `path` is set to the file's path.
int create_temp(const std::string& folder, const std::string& key, std::string& path, Ref& shown, Fd& lock) {
  static unsigned long counter = 0;
  const std::string prefix = temp_prefix(key);
  for (int attempt = 0;; ++attempt) {
    path = folder + prefix + std::to_string((long)::getpid()) + "." + std::to_string(++counter) + ".tmp";
    shown = vx::check(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
    int fd = (int)retry([&] { return (long)::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
    if (fd < 0) {
      if (errno != EEXIST || attempt >= 100) raise_os_error(shown.get());
      continue;
    }
    Fd file(fd);
    auto remove_and_raise = [&] {
      int saved = errno;
      ::unlink(path.c_str());
      errno = saved;
      raise_os_error(shown.get());
    };
    if (retry([&] { return (long)::flock(fd, LOCK_EX | LOCK_NB); }) < 0) {
      // held: another store found it before the lock was taken and removes it as left over
      if (errno == EWOULDBLOCK && attempt < 100) continue;
      // a file system without locks: stores there leave other stores' files alone too
      if (errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS) remove_and_raise();
    } else {
      struct stat held, named;
      if (retry([&] { return (long)::fstat(fd, &held); }) < 0) remove_and_raise();
      bool same = retry([&] { return (long)::lstat(path.c_str(), &named); }) == 0 && named.st_dev == held.st_dev &&
                  named.st_ino == held.st_ino;
      // removed as left over between its creation and the lock
      if (!same) continue;
    }
    // the lock belongs to the open file, which the duplicate keeps open past the writer's close
    int held_open = (int)retry([&] { return (long)::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (held_open < 0) remove_and_raise();
    lock.reset(held_open);
    return file.release();
  }
}

// ---------------------------------------------------------------------------------------

PyObject* store_init(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("_path"), a[1]);
  Ref os = vx::global(a, VX_STR("os"));
  try {
    vx::call_method(os, VX_STR("makedirs"), a[1]);
  } catch (const vx::Error&) {
    // the directory may exist already; a store that cannot open its file reports it then
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
  }
  Py_RETURN_NONE;
}

// Writes the state beside the file it replaces, syncs it and renames it over that file, so
// that a store cut short at any point leaves the last complete state in place. A key file that
// is a symbolic link stays one: the file it leads to is replaced.
PyObject* store_store(const vx::Args& a) {
  PyObject* key = a[1];
  PyObject* value = a[2];
  if (!PyBytes_Check(value)) {
    PyErr_SetString(PyExc_AssertionError, "value must be bytes");
    vx::fail();
  }
  check_key(key);
  Ref target = file_path(a, key);
  const std::string final_path = resolve_links(bytes_of(fs_bytes(target.get()).get()), target.get());
  const std::string folder = folder_of(final_path);
  const std::string key_fs = bytes_of(fs_bytes(key).get());
  remove_left_over_temps(folder, key_fs);

  // keep the permissions of a file that is there already
  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat st;
  if (retry([&] { return (long)::stat(final_path.c_str(), &st); }) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }

  std::string temp_path;
  Ref temp;
  Fd lock(-1);
  Fd file(create_temp(folder, key_fs, temp_path, temp, lock));
  TempFile guard(temp_path);

  if (keep_mode && retry([&] { return (long)::fchmod(file.get(), mode); }) < 0) raise_os_error(temp.get());
  const char* data = PyBytes_AS_STRING(value);
  size_t left = (size_t)PyBytes_GET_SIZE(value);
  while (left > 0) {
    long n = retry([&] { return (long)::write(file.get(), data, left); });
    if (n < 0) raise_os_error(temp.get());
    data += n;
    left -= (size_t)n;
  }
  if (retry([&] { return (long)::fsync(file.get()); }) < 0) raise_os_error(temp.get());
  if (!file.close()) raise_os_error(temp.get());
  if (retry([&] { return (long)::rename(temp_path.c_str(), final_path.c_str()); }) < 0) raise_os_error(target.get());
  guard.keep();

  // Makes the rename itself durable; the state is complete on disk either way, so a folder
  // that cannot be synced is no failure of the store.
  const char* folder_c = folder.empty() ? "." : folder.c_str();
  int dfd = (int)retry([&] { return (long)::open(folder_c, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dfd >= 0) {
    Fd d(dfd);
    retry([&] { return (long)::fsync(d.get()); });
  }
  Py_RETURN_NONE;
}

// None only when no file is there: a state that exists but cannot be read raises, so that a
// restore never starts afresh and then overwrites it.
PyObject* store_load(const vx::Args& a) {
  PyObject* key = a[1];
  check_key(key);
  Ref target = file_path(a, key);
  Ref target_fs = fs_bytes(target.get());
  const char* target_c = PyBytes_AS_STRING(target_fs.get());
  int fd = (int)retry([&] { return (long)::open(target_c, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ENOENT) Py_RETURN_NONE;
    raise_os_error(target.get());
  }
  Fd file(fd);
  struct stat st;
  if (retry([&] { return (long)::fstat(file.get(), &st); }) < 0) raise_os_error(target.get());
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    raise_os_error(target.get());
  }
  std::string content;
  size_t chunk = st.st_size > 0 ? (size_t)st.st_size + 1 : 65536;
  for (;;) {
    size_t used = content.size();
    content.resize(used + chunk);
    char* at = &content[used];
    long n = retry([&] { return (long)::read(file.get(), at, chunk); });
    if (n < 0) raise_os_error(target.get());
    content.resize(used + (size_t)n);
    if (n == 0) break;
    chunk = 65536;
  }
  return PyBytes_FromStringAndSize(content.data(), (Py_ssize_t)content.size());
}

}  // namespace

VX_MODULE(file_state_store, "voxtrel.utils.file_state_store", "Persist provider writing state to files.") {
  m.import("os");
  Ref base = m.import_from("voxtrel.interface", "AbstractPersistProvider");
  m.cls("FileStateStore", {base.get()})
      .doc("Keeps each key's state in one file of the persist directory, named by the key.")
      .method("__init__", "self, path='./persist'", store_init)
      .method("store", "self, key, value", store_store,
              "Replace the key's file with value (bytes). The old file stays whole until the new\n"
              "one is complete on disk.")
      .method("load", "self, key, large_file=False", store_load,
              "The bytes of the key's file, or None when there is none. Any other failure to read\n"
              "it raises. large_file has no effect.")
      .build();
}
