// libFuzzer target over the bundle reader's parsing: metadata JSON, dtypes, column names,
// attribute texts, chunk headers and blosc frames, and (for inputs of odd size) the whole
// carray directory path through the file system.
//
// An input is the files of one carray, joined by the marker "@@@@": meta/sizes, meta/storage,
// __rootdirs__, __attrs__, then data/__0.blp, data/__1.blp, ... (tools/fuzz/seeds.py writes
// such inputs from tables of the writer).
#include "bcolz/format.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace bcolz::format;

namespace {

constexpr std::string_view kMarker = "@@@@";
// Bigger buffers only slow the run down; the limits are checked by the parsing itself.
constexpr int64_t kMaxBytes = int64_t(1) << 22;

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(kMarker);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + kMarker.size());
  }
}

// Copies into a buffer of exactly that size, so that AddressSanitizer sees any read past it.
struct Exact {
  explicit Exact(std::string_view s) : p(static_cast<unsigned char*>(std::malloc(s.size() ? s.size() : 1))), n(s.size()) {
    if (n) std::memcpy(p, s.data(), n);
  }
  ~Exact() { std::free(p); }
  unsigned char* p;
  size_t n;
};

void chunks_in_memory(const CarrayMeta& meta, const std::vector<std::string_view>& parts) {
  const int64_t n = meta.chunk_count();
  for (int64_t k = 0; k < n && size_t(k) + 4 < parts.size(); ++k) {
    Exact file(parts[size_t(k) + 4]);
    try {
      ChunkHeader h = check_chunk_header(file.p, file.n, file.n, meta, meta.rows_in_chunk(k), k == n - 1, "chunk");
      Exact frame(std::string_view(reinterpret_cast<char*>(file.p) + kFileHeader, h.frame_bytes));
      std::vector<unsigned char> out(h.nbytes);
      decompress_frame(frame.p, h, out.data(), "chunk");
    } catch (const Failure&) {
    }
  }
}

void write_file(const std::string& path, std::string_view s) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!s.empty() && std::fwrite(s.data(), 1, s.size(), f) != s.size()) std::abort();
  std::fclose(f);
}

std::string g_dir;

void carray_on_disk(const CarrayMeta& meta, const std::vector<std::string_view>& parts) {
  if (meta.length() * meta.atomsize > kMaxBytes) return;
  if (g_dir.empty()) {
    const char* base = std::getenv("BCOLZ_FUZZ_DIR");
    g_dir = std::string(base ? base : "/tmp") + "/carray-" + std::to_string(getpid());
    mkdir(g_dir.c_str(), 0700);
    mkdir((g_dir + "/meta").c_str(), 0700);
    mkdir((g_dir + "/data").c_str(), 0700);
  }
  write_file(g_dir + "/meta/sizes", parts[0]);
  write_file(g_dir + "/meta/storage", parts[1]);
  write_file(g_dir + "/__attrs__", parts[3]);
  const int64_t n = meta.chunk_count();
  for (int64_t k = 0; k < n; ++k) {
    std::string p = g_dir + "/data/__" + std::to_string(k) + ".blp";
    if (size_t(k) + 4 < parts.size()) write_file(p, parts[size_t(k) + 4]);
    else unlink(p.c_str());
  }
  try {
    Carray c(g_dir, true);
    const int64_t len = c.length();
    const size_t atom = size_t(c.meta().atomsize);
    for (auto [a, b] : {std::pair<int64_t, int64_t>{0, len}, {len / 3, 2 * len / 3}, {len / 2, len / 2 + 1}}) {
      if (b > len || a > b) continue;
      Exact out(std::string(size_t(b - a) * atom, '\0'));
      c.read_rows(a, b, out.p, atom);
      // Every second row into a strided buffer, as a table read fills one field.
      Exact strided(std::string(size_t(b - a) * atom * 2, '\0'));
      c.read_rows(a, b, strided.p, atom * 2);
    }
  } catch (const Failure&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts = split(input);
  for (std::string_view p : parts) {
    try {
      parse_json(p, "json");
    } catch (const Failure&) {
    }
  }
  if (parts.size() < 4) return 0;
  try {
    parse_rootdirs(parts[2], "__rootdirs__");
  } catch (const Failure&) {
  }
  try {
    check_attrs_text(parts[3], "__attrs__");
  } catch (const Failure&) {
  }
  CarrayMeta meta;
  try {
    meta = parse_carray_meta(parts[0], "sizes", parts[1], "storage");
  } catch (const Failure&) {
    return 0;
  }
  // The text numpy is given for the dtype reads back as the same type.
  Dtype again = parse_dtype(meta.dtype.numpy_text(), "dtype");
  if (again.kind != meta.dtype.kind || again.itemsize != meta.dtype.itemsize || again.order != meta.dtype.order ||
      again.unit != meta.dtype.unit)
    std::abort();
  if (meta.chunklen * meta.atomsize > kMaxBytes) return 0;
  chunks_in_memory(meta, parts);
  if (size % 2) carray_on_disk(meta, parts);
  return 0;
}
