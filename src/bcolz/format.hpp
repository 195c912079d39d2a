// The on-disk format of carray and ctable directories, without Python: metadata parsing,
// chunk validation and decompression. Everything here reports bad input by throwing Failure,
// so that the parsing code can run under a fuzzer as it runs in the modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bcolz::format {

// Bad input. `unreadable` failures are those of the file system (errno set); every other one
// means the bytes that were read do not form what they should.
struct Failure : std::exception {
  enum Kind { unreadable, malformed };
  Kind kind;
  int error_number;    // errno, for unreadable failures
  std::string path;    // the file or directory at fault
  std::string detail;  // for malformed failures

  Failure(Kind k, int err, std::string p, std::string d)
      : kind(k), error_number(err), path(std::move(p)), detail(std::move(d)) {}
  const char* what() const noexcept override { return detail.c_str(); }
};

[[noreturn]] void malformed(const std::string& path, std::string detail);
[[noreturn]] void unreadable(const std::string& path, int error_number);

// ---------------------------------------------------------------------------------------
// JSON as Python's json module writes it (NaN and Infinity included). Only what the metadata
// needs is kept: floats keep their text, integers beyond 64 bits are flagged, not converted.

struct Json {
  enum Type { null, boolean, integer, big_integer, number, string, array, object };
  Type type = null;
  bool flag = false;
  int64_t integer_value = 0;
  std::string text;  // strings (UTF-8), and the digits of numbers
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // The member of that name (the last one when a key repeats, as Python keeps it), or null.
  const Json* member(std::string_view key) const;
};

// Throws a malformed Failure naming `path` for anything that is not one JSON value.
Json parse_json(std::string_view text, const std::string& path);

// ---------------------------------------------------------------------------------------
// Metadata

// The element type of a carray, from the dtype text of meta/storage.
struct Dtype {
  char kind = 0;          // numpy kind letter: b i u f c M m S U
  char order = '|';       // '<' little, '>' big, '|' not applicable
  int64_t itemsize = 0;   // bytes of one element
  std::string unit;       // M and m: the unit, e.g. "ns"
  // The dtype as numpy spells it, explicit byte order, e.g. "<i8", "|S5", ">M8[ns]".
  std::string numpy_text() const;
};

// Parses the dtype texts that carrays hold; refuses object, structured and unknown types.
Dtype parse_dtype(std::string_view text, const std::string& path);

struct CarrayMeta {
  Dtype dtype;
  std::vector<int64_t> shape;  // shape[0] is the length in rows
  int64_t atomsize = 0;        // bytes of one row
  int64_t chunklen = 0;        // rows per chunk
  int64_t length() const { return shape[0]; }
  int64_t chunk_count() const { return length() == 0 ? 0 : (length() - 1) / chunklen + 1; }
  // Rows of chunk k that the length uses.
  int64_t rows_in_chunk(int64_t k) const {
    int64_t rest = length() - k * chunklen;
    return rest < chunklen ? rest : chunklen;
  }
};

// From the texts of meta/sizes and meta/storage, each named by its path for errors.
CarrayMeta parse_carray_meta(std::string_view sizes, const std::string& sizes_path,
                             std::string_view storage, const std::string& storage_path);

// The column names of a ctable, from __rootdirs__: non-empty, each a plain name, no repeats.
std::vector<std::string> parse_rootdirs(std::string_view text, const std::string& path);

// A name usable as a column directory: an ASCII identifier that is no Python keyword.
bool is_plain_name(std::string_view name);

// The user attributes are parsed by Python's json; what they must be before that.
void check_attrs_text(std::string_view text, const std::string& path);

// ---------------------------------------------------------------------------------------
// Chunk files: a 16-byte "blpk" header, then one blosc frame.

constexpr size_t kFileHeader = 16;
constexpr size_t kFrameHeader = 16;

// What a chunk file's first 32 bytes say, checked against the file size and the metadata.
struct ChunkHeader {
  size_t frame_bytes = 0;  // the blosc frame, from offset 16
  size_t nbytes = 0;       // its decompressed size
};

// `head` holds the first min(32, file_size) bytes. `rows_needed` is the rows of this chunk
// that the length uses; `last` allows the final chunk to hold more, up to chunklen.
ChunkHeader check_chunk_header(const unsigned char* head, size_t head_size, size_t file_size,
                               const CarrayMeta& meta, int64_t rows_needed, bool last,
                               const std::string& path);

// Validates the frame (exactly header.frame_bytes bytes) with blosc and decompresses it into
// `out`, which holds header.nbytes bytes.
void decompress_frame(const unsigned char* frame, const ChunkHeader& header, void* out,
                      const std::string& path);

// Blosc decompressions made by this copy of the reader (for tests and benchmarks).
uint64_t decompression_count();

// ---------------------------------------------------------------------------------------
// Directories

// A regular file read whole (never a FIFO or a device, which could block or never end).
// `missing_is_malformed`: the message when the file is absent from a directory that must hold
// it; without it an absent file cannot be read like any other.
std::string read_file(const std::string& path, const char* missing_is_malformed = nullptr);
// What is at `path`: nothing, a directory, or something else.
enum class Entry { missing, directory, other };
Entry entry_at(const std::string& path);

// One carray directory, opened: its metadata parsed and every chunk header it needs checked.
// Reads decompress only the chunks a row range covers; the last chunk decompressed into the
// spare buffer is kept for the next read. Not thread-safe (reads share that buffer).
class Carray {
 public:
  // `root_attrs`: the directory must hold __attrs__ (a table's columns need not).
  Carray(std::string path, bool root_attrs);

  const std::string& path() const { return path_; }
  const CarrayMeta& meta() const { return meta_; }
  int64_t length() const { return meta_.length(); }
  // The text of __attrs__ (empty when not read).
  const std::string& attrs_text() const { return attrs_; }

  // Rows [start, stop) (checked by the caller) to `out`, one row every `row_stride` bytes.
  void read_rows(int64_t start, int64_t stop, unsigned char* out, size_t row_stride) const;

 private:
  std::string chunk_path(int64_t k) const;
  // Opens chunk k, checks its header again (the file may have changed) and reads its frame.
  ChunkHeader load_frame(int64_t k) const;
  // Chunk k into the spare buffer.
  void cache_chunk(int64_t k) const;

  std::string path_;
  CarrayMeta meta_;
  std::string attrs_;
  mutable std::vector<unsigned char> frame_;
  mutable std::vector<unsigned char> spare_;
  mutable int64_t spare_chunk_ = -1;
};

}  // namespace bcolz::format
