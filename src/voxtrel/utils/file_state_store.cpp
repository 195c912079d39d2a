// The persist provider that keeps each key's state in one file of a directory.
#include "vx/vx.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using vx::Ref;

// Keys become file names: anything that could name another place is refused.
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
}

// `os.path.join(self._path, name)`, resolved against the working directory at each use.
Ref file_path(const vx::Args& a, PyObject* name) {
  Ref path = vx::getattr(a[0], VX_STR("_path"));
  Ref os = vx::global(a, VX_STR("os"));
  Ref os_path = vx::getattr(os, VX_STR("path"));
  return vx::call_method(os_path.get(), VX_STR("join"), path.get(), name);
}

// The file-system form of a path, for the system calls.
Ref fs_bytes(PyObject* path) {
  PyObject* out = nullptr;
  if (!PyUnicode_FSConverter(path, &out)) vx::fail();
  return Ref::steal(out);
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

// Writes the state beside the old file, syncs it and renames it over the old one, so that a
// store cut short at any point leaves the last complete state in place.
PyObject* store_store(const vx::Args& a) {
  PyObject* key = a[1];
  PyObject* value = a[2];
  if (!PyBytes_Check(value)) {
    PyErr_SetString(PyExc_AssertionError, "value must be bytes");
    vx::fail();
  }
  check_key(key);
  Ref target = file_path(a, key);
  Ref target_fs = fs_bytes(target.get());
  const char* target_c = PyBytes_AS_STRING(target_fs.get());

  // keep the permissions of a file that is there already
  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat st;
  if (retry([&] { return (long)::stat(target_c, &st); }) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }

  static unsigned long counter = 0;
  Ref temp, temp_fs;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    Ref name = vx::check(PyUnicode_FromFormat(".%U.%ld.%lu.tmp", key, (long)::getpid(), ++counter));
    // a key near the name length limit still gets a temporary file of its own
    if (PyBytes_GET_SIZE(fs_bytes(name.get()).get()) > 240)
      name = vx::check(PyUnicode_FromFormat(".persist.%ld.%lu.tmp", (long)::getpid(), counter));
    temp = file_path(a, name.get());
    temp_fs = fs_bytes(temp.get());
    const char* temp_c = PyBytes_AS_STRING(temp_fs.get());
    fd = (int)retry([&] { return (long)::open(temp_c, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) raise_os_error(temp.get());
  }
  Fd file(fd);
  TempFile guard(PyBytes_AS_STRING(temp_fs.get()));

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
  if (retry([&] { return (long)::rename(PyBytes_AS_STRING(temp_fs.get()), target_c); }) < 0)
    raise_os_error(target.get());
  guard.keep();

  // Makes the rename itself durable; the state is complete on disk either way, so a
  // directory that cannot be synced is no failure of the store.
  Ref dir = vx::getattr(a[0], VX_STR("_path"));
  PyObject* dir_fs = nullptr;
  if (PyUnicode_FSConverter(dir.get(), &dir_fs)) {
    Ref owned = Ref::steal(dir_fs);
    const char* dir_c = PyBytes_GET_SIZE(dir_fs) ? PyBytes_AS_STRING(dir_fs) : ".";
    int dfd = (int)retry([&] { return (long)::open(dir_c, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dfd >= 0) {
      Fd d(dfd);
      retry([&] { return (long)::fsync(d.get()); });
    }
  } else {
    PyErr_Clear();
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
