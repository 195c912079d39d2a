// Read-only access to the bundle's carray and ctable directories, for the stores.
//
// A store opens its entry once, in its constructor, and reads from it later:
//
//   std::unique_ptr<bcolz::Table> t = bcolz::Table::open(path);   // path: str, bytes or PathLike
//   PyObject* line_map = PyDict_GetItemString(t->attrs(), "line_map");
//   vx::Ref close = t->read_column(t->index_of(name), start, stop); // 1-D numpy array
//   vx::Ref rows = t->read({0, 2}, start, stop);                    // structured array
//   vx::setattr(self, VX_STR("_table"), bcolz::wrap(std::move(t))); // kept in the instance
//   ... later: bcolz::Table& t = bcolz::table_of(handle);
//
// Opening parses meta/sizes, meta/storage, __rootdirs__ and __attrs__ and checks the header of
// every chunk file the lengths need, so a damaged entry fails when the store is built. A read
// decompresses only the chunks its row range covers and checks each again. Every failure sets
// a Python error and throws vx::Error: OSError (with errno and the file name) for what cannot
// be read, ValueError naming the file for what is malformed, MemoryError when numpy cannot
// allocate. Reads return new, writeable, C-contiguous numpy arrays that share nothing with the
// reader; a store that hands them out from a memo marks them read-only itself.
//
// Single-threaded: reads of one object share a decompression buffer (it keeps the last
// partly read chunk of each column, so neighbouring small ranges cost one decompression).
#pragma once

#include "vx/ref.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bcolz {

namespace format {
class Carray;
}

// One carray: a column of a table, or a bundle entry of its own (e.g. trading_dates.bcolz).
class Array {
 public:
  // Opens the carray directory at `path` (str, bytes or os.PathLike).
  static std::unique_ptr<Array> open(PyObject* path);
  static std::unique_ptr<Array> open(const std::string& path);
  ~Array();
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  const std::string& path() const;
  int64_t length() const;                  // rows: shape[0]
  const std::vector<int64_t>& shape() const;  // the full shape; shape[1:] is one row
  int64_t chunklen() const;
  PyObject* dtype() const;                 // borrowed numpy dtype of one element
  PyObject* attrs() const;                 // borrowed dict of __attrs__ ({} for a table column)

  // Rows [start, stop), 0 <= start <= stop <= length (else ValueError): an array of shape
  // (stop - start, *shape[1:]) of dtype().
  vx::Ref read(int64_t start, int64_t stop) const;
  vx::Ref read() const { return read(0, length()); }

  // The raw rows [start, stop) (checked as above) into `out`, one row of
  // dtype().itemsize * prod(shape[1:]) bytes every `row_stride` bytes. No Python call is
  // made; on failure a Python error is set and vx::Error thrown.
  void read_into(int64_t start, int64_t stop, char* out, size_t row_stride) const;

 private:
  friend class Table;
  Array(std::unique_ptr<format::Carray> core, bool root);
  std::unique_ptr<format::Carray> core_;
  vx::Ref dtype_;
  vx::Ref attrs_;
};

// One ctable: columns of equal length, in the order of __rootdirs__.
class Table {
 public:
  static std::unique_ptr<Table> open(PyObject* path);
  static std::unique_ptr<Table> open(const std::string& path);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const std::string& path() const { return path_; }
  int64_t length() const { return length_; }
  size_t column_count() const { return columns_.size(); }
  const Array& column(size_t i) const { return *columns_[i]; }
  const std::string& name(size_t i) const { return names_[i]; }
  PyObject* names() const { return names_list_.get(); }  // borrowed list of str, table order
  PyObject* attrs() const { return attrs_.get(); }      // borrowed dict of the table's __attrs__

  // The position of the column `name` (a str): KeyError(name) when the table has none.
  size_t index_of(PyObject* name) const;
  // The same for a C++ name; -1 when absent.
  long find(std::string_view name) const;

  // Rows [start, stop) of the given columns as a structured array whose fields are those
  // columns, in the order given (a column may not appear twice). Checked as Array::read.
  vx::Ref read(const std::vector<size_t>& columns, int64_t start, int64_t stop) const;
  // Every column, table order.
  vx::Ref read(int64_t start, int64_t stop) const;
  vx::Ref read() const { return read(0, length_); }
  // One column as Array::read gives it.
  vx::Ref read_column(size_t i, int64_t start, int64_t stop) const { return columns_[i]->read(start, stop); }

 private:
  Table() = default;
  std::string path_;
  int64_t length_ = 0;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<Array>> columns_;
  vx::Ref names_list_;
  vx::Ref attrs_;
};

// An opened table or array as a Python object (a capsule) that owns it, for a store that keeps
// it in an instance attribute; table_of / array_of give it back (TypeError for anything else).
vx::Ref wrap(std::unique_ptr<Table> table);
vx::Ref wrap(std::unique_ptr<Array> array);
Table& table_of(PyObject* handle);
Array& array_of(PyObject* handle);

// Chunk decompressions made so far by this module's copy of the reader.
uint64_t decompressions();

}  // namespace bcolz
