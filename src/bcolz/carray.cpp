// carray directories on disk: metadata files, chunk files and row-range reads.
#include "format.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bcolz::format {

namespace {

// An open regular file, closed by the destructor. O_NONBLOCK keeps a FIFO from blocking the
// open; such a file is then refused before anything is read.
class File {
 public:
  // `missing_is_malformed`: a file that the directory must hold but does not.
  File(const std::string& path, const char* missing_is_malformed) : path_(path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      if (errno == ENOENT && missing_is_malformed) malformed(path, missing_is_malformed);
      unreadable(path, errno);
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) fail_errno();
    if (S_ISDIR(st.st_mode)) fail_with(EISDIR);
    if (!S_ISREG(st.st_mode)) {
      close();
      malformed(path, "not a regular file");
    }
    size_ = size_t(st.st_size);
  }
  ~File() { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  size_t size() const { return size_; }

  // Up to n bytes at offset; fewer only at the end of the file.
  size_t read_at(size_t offset, void* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, static_cast<char*>(out) + done, n - done, off_t(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        fail_errno();
      }
      if (r == 0) break;
      done += size_t(r);
    }
    return done;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[noreturn]] void fail_with(int err) {
    close();
    unreadable(path_, err);
  }
  [[noreturn]] void fail_errno() { fail_with(errno); }

  std::string path_;
  int fd_ = -1;
  size_t size_ = 0;
};

}  // namespace

std::string read_file(const std::string& path, const char* missing_is_malformed) {
  File f(path, missing_is_malformed);
  std::string text(f.size(), '\0');
  text.resize(f.read_at(0, text.data(), text.size()));
  return text;
}

Entry entry_at(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Entry::missing;
    unreadable(path, errno);
  }
  return S_ISDIR(st.st_mode) ? Entry::directory : Entry::other;
}

Carray::Carray(std::string path, bool root_attrs) : path_(std::move(path)) {
  switch (entry_at(path_)) {
    case Entry::missing: unreadable(path_, ENOENT);
    case Entry::other: unreadable(path_, ENOTDIR);
    case Entry::directory: break;
  }
  const std::string sizes_path = path_ + "/meta/sizes";
  const std::string storage_path = path_ + "/meta/storage";
  std::string sizes = read_file(sizes_path, "missing: not a carray directory");
  std::string storage = read_file(storage_path, "missing: not a carray directory");
  meta_ = parse_carray_meta(sizes, sizes_path, storage, storage_path);
  if (root_attrs) {
    const std::string attrs_path = path_ + "/__attrs__";
    attrs_ = read_file(attrs_path, "missing attribute file");
    check_attrs_text(attrs_, attrs_path);
  }
  // Every chunk the length needs must be there with sizes that agree, before any read.
  unsigned char head[kFileHeader + kFrameHeader];
  const int64_t n = meta_.chunk_count();
  for (int64_t k = 0; k < n; ++k) {
    std::string p = chunk_path(k);
    File f(p, "chunk file missing");
    size_t got = f.read_at(0, head, sizeof head);
    check_chunk_header(head, got, f.size(), meta_, meta_.rows_in_chunk(k), k == n - 1, p);
  }
}

std::string Carray::chunk_path(int64_t k) const { return path_ + "/data/__" + std::to_string(k) + ".blp"; }

ChunkHeader Carray::load_frame(int64_t k) const {
  std::string p = chunk_path(k);
  File f(p, "chunk file missing");
  unsigned char head[kFileHeader + kFrameHeader];
  size_t got = f.read_at(0, head, sizeof head);
  const int64_t last = meta_.chunk_count() - 1;
  ChunkHeader h = check_chunk_header(head, got, f.size(), meta_, meta_.rows_in_chunk(k), k == last, p);
  frame_.resize(h.frame_bytes);
  got = f.read_at(kFileHeader, frame_.data(), h.frame_bytes);
  // The frame must be the one whose header was checked (the file may be rewritten meanwhile).
  if (got != h.frame_bytes || std::memcmp(frame_.data(), head + kFileHeader, kFrameHeader) != 0)
    malformed(p, "chunk file changed while it was read");
  return h;
}

void Carray::cache_chunk(int64_t k) const {
  if (spare_chunk_ == k) return;
  spare_chunk_ = -1;
  ChunkHeader h = load_frame(k);
  spare_.resize(h.nbytes);
  decompress_frame(frame_.data(), h, spare_.data(), chunk_path(k));
  spare_chunk_ = k;
}

void Carray::read_rows(int64_t start, int64_t stop, unsigned char* out, size_t row_stride) const {
  if (start >= stop) return;
  const int64_t cl = meta_.chunklen;
  const size_t atom = size_t(meta_.atomsize);
  for (int64_t k = start / cl; k <= (stop - 1) / cl; ++k) {
    const int64_t c0 = k * cl;
    const int64_t rows = meta_.rows_in_chunk(k);
    const int64_t a = (start > c0 ? start : c0) - c0;
    const int64_t b = (stop < c0 + rows ? stop : c0 + rows) - c0;
    unsigned char* dst = out + size_t(c0 + a - start) * row_stride;
    if (spare_chunk_ != k && a == 0 && b == rows && row_stride == atom) {
      // A whole chunk of contiguous rows decompresses straight into place, when it holds
      // exactly those rows (a last chunk may hold more).
      ChunkHeader h = load_frame(k);
      if (h.nbytes == size_t(rows) * atom) {
        decompress_frame(frame_.data(), h, dst, chunk_path(k));
        continue;
      }
      spare_chunk_ = -1;
      spare_.resize(h.nbytes);
      decompress_frame(frame_.data(), h, spare_.data(), chunk_path(k));
      spare_chunk_ = k;
    }
    cache_chunk(k);
    const unsigned char* src = spare_.data() + size_t(a) * atom;
    if (row_stride == atom) {
      std::memcpy(dst, src, size_t(b - a) * atom);
    } else {
      for (int64_t r = a; r < b; ++r, src += atom, dst += row_stride) std::memcpy(dst, src, atom);
    }
  }
}

}  // namespace bcolz::format
