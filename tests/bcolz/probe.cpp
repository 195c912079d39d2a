// A test-only module over the bundle reader: each entry point is one call of src/bcolz/bcolz.hpp,
// and `floor_read` is the plain decompression loop the reader's whole-column reads are timed
// against. Built beside the tests, never into the package.
#include "bcolz/bcolz.hpp"
#include "vx/vx.hpp"

#include <blosc.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using vx::Ref;

// None selects the fallback; other values must convert to a 64-bit integer. Since -1 is both a
// legal result and the API's error marker, the pending error tells them apart, and a real -1 is
// returned as it is.
int64_t row_or(PyObject* value, int64_t fallback) {
  if (value == Py_None) return fallback;
  long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) throw vx::Error{};
  return v;
}

Ref shape_tuple(const std::vector<int64_t>& shape) {
  Ref t = vx::check(PyTuple_New(Py_ssize_t(shape.size())));
  // PyTuple_SET_ITEM steals the reference, so release() must give up ownership or the integer
  // would be freed twice.
  for (size_t i = 0; i < shape.size(); ++i) PyTuple_SET_ITEM(t.get(), Py_ssize_t(i), vx::integer(shape[i]).release());
  return t;
}

// The dict takes its own reference, so the caller's Ref still drops its own as usual.
void put(PyObject* dict, const char* key, const Ref& value) {
  vx::check_status(PyDict_SetItemString(dict, key, value.get()));
}

// The dtype and attrs belong to the array; borrowing them into a Ref adds a reference, so the dict
// can outlive the array.
Ref describe(const bcolz::Array& a) {
  Ref d = vx::check(PyDict_New());
  put(d.get(), "length", vx::integer(a.length()));
  put(d.get(), "shape", shape_tuple(a.shape()));
  put(d.get(), "dtype", Ref::borrow(a.dtype()));
  put(d.get(), "chunklen", vx::integer(a.chunklen()));
  put(d.get(), "attrs", Ref::borrow(a.attrs()));
  return d;
}

PyObject* open_table(const vx::Args& a) { return bcolz::wrap(bcolz::Table::open(a[0])).release(); }
PyObject* open_array(const vx::Args& a) { return bcolz::wrap(bcolz::Array::open(a[0])).release(); }

// Columns are described in index order, each with the same keys that array_info returns for a lone
// array.
PyObject* table_info(const vx::Args& a) {
  const bcolz::Table& t = bcolz::table_of(a[0]);
  Ref d = vx::check(PyDict_New());
  put(d.get(), "length", vx::integer(t.length()));
  put(d.get(), "names", Ref::borrow(t.names()));
  put(d.get(), "attrs", Ref::borrow(t.attrs()));
  Ref columns = vx::check(PyList_New(0));
  for (size_t i = 0; i < t.column_count(); ++i) {
    Ref c = describe(t.column(i));
    vx::check_status(PyList_Append(columns.get(), c.get()));
  }
  put(d.get(), "columns", columns);
  return d.release();
}

PyObject* array_info(const vx::Args& a) { return describe(bcolz::array_of(a[0])).release(); }

PyObject* read_table(const vx::Args& a) {
  const bcolz::Table& t = bcolz::table_of(a[0]);
  // The bounds are passed on as given, negative ones included; only None is replaced, so leaving
  // both out covers rows 0 to length.
  int64_t start = row_or(a[1], 0), stop = row_or(a[2], t.length());
  // None picks the overload without a column list, while an empty sequence goes on to the other
  // one with an empty list.
  if (a[3] == Py_None) return t.read(start, stop).release();
  // A list or tuple is used as it is and other iterables are first gathered into a list. A plain
  // string counts as a sequence of characters, so "ab" asks for columns "a" and "b".
  Ref seq = vx::check(PySequence_Fast(a[3], "columns must be a sequence"));
  std::vector<size_t> columns;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
    columns.push_back(t.index_of(PySequence_Fast_GET_ITEM(seq.get(), i)));
  return t.read(columns, start, stop).release();
}

PyObject* read_column(const vx::Args& a) {
  const bcolz::Table& t = bcolz::table_of(a[0]);
  size_t i = t.index_of(a[1]);
  return t.read_column(i, row_or(a[2], 0), row_or(a[3], t.length())).release();
}

PyObject* read_array(const vx::Args& a) {
  const bcolz::Array& arr = bcolz::array_of(a[0]);
  return arr.read(row_or(a[1], 0), row_or(a[2], arr.length())).release();
}

PyObject* decompressions(const vx::Args&) {
  return vx::check(PyLong_FromUnsignedLongLong(bcolz::decompressions())).release();
}

// The floor: each chunk file of a carray read whole (one read into a reused buffer) and
// decompressed by blosc into one buffer of `nbytes`, with no check beyond what keeps the loop
// in bounds.
PyObject* floor_read(const vx::Args& a) {
  const char* text = PyUnicode_AsUTF8(a[0]);
  if (!text) throw vx::Error{};
  std::string dir = text;
  int64_t chunks = row_or(a[1], 0), nbytes = row_or(a[2], 0);
  // A null source allocates the bytes without filling them, so the loop's decompression is what
  // writes them.
  Ref out = vx::check(PyByteArray_FromStringAndSize(nullptr, Py_ssize_t(nbytes)));
  char* dst = PyByteArray_AS_STRING(out.get());
  std::vector<char> file;
  int64_t done = 0;
  for (int64_t k = 0; k < chunks; ++k) {
    std::string p = dir + "/data/__" + std::to_string(k) + ".blp";
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) vx::raise(PyExc_OSError, "cannot open %s", p.c_str());
    // The buffer only grows, so it may be longer than the current file; later bounds tests must
    // use got, not file.size().
    if (file.size() < size_t(st.st_size)) file.resize(size_t(st.st_size));
    ssize_t got = ::read(fd, file.data(), size_t(st.st_size));
    ::close(fd);
    size_t chunk_bytes = 0, cbytes = 0, blocksize = 0;
    // The blosc frame starts at byte 16 and has a 16-byte header of its own, which must be present
    // before its sizes are read. A failed read returns -1 and is caught here too.
    if (got < 32) vx::raise(PyExc_ValueError, "short file %s", p.c_str());
    blosc_cbuffer_sizes(file.data() + 16, &chunk_bytes, &cbytes, &blocksize);
    // Both sizes come from the file, so they are tested before decompressing. With nbytes = 100
    // and done = 64, a chunk of 40 would end at 104 and raises.
    if (done + int64_t(chunk_bytes) > nbytes || int64_t(cbytes) + 16 > got)
      vx::raise(PyExc_ValueError, "chunk %s does not fit", p.c_str());
    // The ctx variant uses no global blosc state and runs here on one thread. It returns the bytes
    // written, which place the next chunk.
    int n = blosc_decompress_ctx(file.data() + 16, dst + done, chunk_bytes, 1);
    if (n < 0) vx::raise(PyExc_ValueError, "blosc failed on %s", p.c_str());
    done += n;
  }
  return out.release();
}

}  // namespace

// The order of names in each signature is the index order its function reads: columns, the fourth
// name of read_table, arrives as a[3].
VX_MODULE(_bcolz_probe, "_bcolz_probe", "Test entry points of the bundle reader.") {
  m.def("open_table", "path", open_table);
  m.def("open_array", "path", open_array);
  m.def("table_info", "handle", table_info);
  m.def("array_info", "handle", array_info);
  m.def("read_table", "handle, start=None, stop=None, columns=None", read_table);
  m.def("read_column", "handle, name, start=None, stop=None", read_column);
  m.def("read_array", "handle, start=None, stop=None", read_array);
  m.def("decompressions", "", decompressions);
  m.def("floor_read", "path, chunks, nbytes", floor_read);
}
