// Chunk files: the header checks that bound every read, and blosc decompression.
#include "format.hpp"

#include <blosc.h>

#include <cstring>

namespace bcolz::format {

namespace {

// Assembling the value byte by byte makes it independent of alignment and host byte order: 20 03
// 00 00 gives 0x320, or 800.
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t g_decompressions = 0;

}  // namespace

ChunkHeader check_chunk_header(const unsigned char* head, size_t head_size, size_t file_size,
                               const CarrayMeta& meta, int64_t rows_needed, bool last,
                               const std::string& path) {
  constexpr size_t kHead = kFileHeader + kFrameHeader;
  if (file_size < kHead || head_size < kHead)
    malformed(path, "truncated chunk file (" + std::to_string(file_size) + " bytes)");
  if (std::memcmp(head, "blpk", 4) != 0) malformed(path, "not a chunk file (bad magic)");
  ChunkHeader h;
  // Both sizes come from the blosc header, which starts at offset 16, so they sit at file offsets
  // 20 and 28.
  h.nbytes = le32(head + kFileHeader + 4);
  h.frame_bytes = le32(head + kFileHeader + 12);
  if (h.frame_bytes < kFrameHeader)
    malformed(path, "bad chunk header (frame of " + std::to_string(h.frame_bytes) + " bytes)");
  // The subtraction cannot wrap, since file_size is at least 32 here. Bytes after the frame are
  // tolerated.
  if (h.frame_bytes > file_size - kFileHeader)
    malformed(path, "truncated chunk file (" + std::to_string(file_size) + " bytes, the header needs " +
                        std::to_string(h.frame_bytes + kFileHeader) + ")");
  // Sizes fit: chunklen * atomsize was checked against blosc's largest buffer.
  const size_t atom = size_t(meta.atomsize);
  const size_t full = size_t(meta.chunklen) * atom;
  const size_t needed = size_t(rows_needed) * atom;
  // With chunklen 100 and 8-byte rows, full is 800. If the last chunk needs 30 rows, 240, 400 and
  // 800 bytes pass, while 232 is too short and 244 splits a row. Earlier chunks must hold exactly
  // 800.
  bool fits = last ? (h.nbytes >= needed && h.nbytes <= full && h.nbytes % atom == 0) : h.nbytes == full;
  if (!fits) {
    std::string want = last && needed != full
                           ? "a multiple of " + std::to_string(atom) + " from " + std::to_string(needed) +
                                 " to " + std::to_string(full)
                           : std::to_string(full);
    malformed(path, "chunk holds " + std::to_string(h.nbytes) + " bytes, the metadata needs " + want);
  }
  return h;
}

void decompress_frame(const unsigned char* frame, const ChunkHeader& header, void* out,
                      const std::string& path) {
  size_t nbytes = 0;
  // Comparing nbytes with the checked header matters because the caller sized `out` from it.
  if (blosc_cbuffer_validate(frame, header.frame_bytes, &nbytes) != 0 || nbytes != header.nbytes)
    malformed(path, "bad chunk header (blosc refuses the frame)");
  // Counted before the call, so a frame that then fails to decompress is counted too.
  ++g_decompressions;
  int n = blosc_decompress_ctx(frame, out, header.nbytes, 1);
  if (n < 0 || size_t(n) != header.nbytes) malformed(path, "chunk does not decompress (damaged data)");
}

uint64_t decompression_count() { return g_decompressions; }

}  // namespace bcolz::format
