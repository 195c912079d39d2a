// The Python side of the reader: paths, errors, attributes and numpy arrays.
#include "bcolz.hpp"

#include "format.hpp"
#include "vx/raised_exception.hpp"

// The macro has to stand before the numpy header, which reads it to hide the API deprecated as of
// 1.7. Array structs are then opaque, so the code below uses accessors such as PyArray_BYTES and
// PyArray_ITEMSIZE.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace bcolz {

namespace {

using vx::Ref;

// Capsule names double as type tags: unwrap compares them, so an Array handle given where a Table
// is expected raises TypeError instead of being cast. A capsule keeps only the pointer to its
// name, so the text must outlive it, as a literal does.
constexpr const char* kTableCapsule = "voxtrel.bcolz.Table";
constexpr const char* kArrayCapsule = "voxtrel.bcolz.Array";

// This copy of the reader has its own pointer to numpy's C API.
void ensure_numpy() {
  // The import runs only while the pointer is null, so later calls cost one test. Both open
  // functions that take a std::string call this before they touch numpy.
  if (!PyArray_API && _import_array() < 0) throw vx::Error{};
}

Ref fs_text(const std::string& path) { return vx::check(PyUnicode_DecodeFSDefault(path.c_str())); }

// Sets the Python error first and then throws vx::Error, which carries no detail of its own here:
// the message lives in Python's error indicator.
[[noreturn]] void raise_failure(const format::Failure& f) {
  Ref path = fs_text(f.path);
  if (f.kind == format::Failure::unreadable) {
    // OSError(errno, text, filename) gives the subclass of the errno: FileNotFoundError, ...
    Ref number = vx::integer(f.error_number);
    Ref text = vx::text(std::strerror(f.error_number));
    Ref exc = vx::call(PyExc_OSError, number.get(), text.get(), path.get());
    // Raises with the type of the built exception, not with PyExc_OSError, so ENOENT surfaces as
    // FileNotFoundError.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  } else {
    PyErr_Format(PyExc_ValueError, "%U: %s", path.get(), f.detail.c_str());
  }
  throw vx::Error{};
}

// Runs the format code, turning its failures into Python errors.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const format::Failure& failure) {
    raise_failure(failure);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    throw vx::Error{};
  } catch (const std::length_error&) {
    // A container throws length_error when asked for more than it can ever hold, so an impossible
    // size is reported as MemoryError, like a failed allocation.
    PyErr_NoMemory();
    throw vx::Error{};
  }
}

// Accepts what Python's own file functions accept: str, bytes or an os.PathLike object. The
// converter refuses embedded null characters, so c_str() later gives the whole path.
std::string path_text(PyObject* path) {
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(path, &raw)) throw vx::Error{};
  Ref bytes = Ref::steal(raw);
  return std::string(PyBytes_AS_STRING(raw), size_t(PyBytes_GET_SIZE(raw)));
}

// The user attributes, parsed as bcolz parses them: Python's json on the ASCII text.
Ref parse_attrs(const std::string& text, const std::string& path) {
  Ref json = vx::import("json");
  // Strict decoding fails on a byte above 0x7F. That UnicodeDecodeError leaves from here and is
  // not reworded as the JSON errors below are.
  Ref source = vx::check(PyUnicode_DecodeASCII(text.data(), Py_ssize_t(text.size()), "strict"));
  Ref parsed = Ref::steal(PyObject_CallMethod(json.get(), "loads", "O", source.get()));
  if (!parsed) {
    // JSONDecodeError is a ValueError, and very deep nesting gives RecursionError; both mean bad
    // attribute text. Other errors, such as MemoryError, pass through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_RecursionError))
      throw vx::Error{};
    Ref cause = vx::take_raised();
    Ref shown = fs_text(path);
    Ref message = vx::check(PyUnicode_FromFormat("%U: attributes are not valid JSON (%S)", shown.get(), cause.get()));
    Ref exc = vx::call(PyExc_ValueError, message.get());
    // Both setters take over a reference, so the context gets a new one and the cause gets the one
    // this Ref held. The result matches Python's "raise ... from cause".
    PyException_SetContext(exc.get(), Py_NewRef(cause.get()));
    PyException_SetCause(exc.get(), cause.release());
    PyErr_SetObject(PyExc_ValueError, exc.get());
    throw vx::Error{};
  }
  // Valid JSON may still be a list or a number, for example [1, 2]; attributes have to be a dict.
  if (!PyDict_Check(parsed.get())) {
    Ref shown = fs_text(path);
    PyErr_Format(PyExc_ValueError, "%U: attributes are not a JSON object", shown.get());
    throw vx::Error{};
  }
  return parsed;
}

// numpy parses the type text itself, and the descriptor it hands back is a new reference that the
// Ref takes over.
Ref numpy_dtype(const format::Dtype& d) {
  Ref spec = vx::text(d.numpy_text().c_str());
  PyArray_Descr* descr = nullptr;
  if (!PyArray_DescrConverter(spec.get(), &descr)) throw vx::Error{};
  return Ref::steal(reinterpret_cast<PyObject*>(descr));
}

// Enforces 0 <= start <= stop <= length, so stop - start cannot be negative or overflow. With 10
// rows, [10, 10) passes as an empty range and [3, 11) raises ValueError.
void check_range(const std::string& path, int64_t start, int64_t stop, int64_t length) {
  if (start < 0 || start > stop || stop > length) {
    Ref shown = fs_text(path);
    PyErr_Format(PyExc_ValueError, "%U: rows [%lld, %lld) are not within its %lld rows", shown.get(),
                 (long long)start, (long long)stop, (long long)length);
    throw vx::Error{};
  }
}

// A new uninitialised array of `descr` (a new reference, which numpy takes over).
Ref new_array(PyObject* descr, const std::vector<npy_intp>& dims) {
  // numpy takes this reference even when the creation fails, so the count is right on both paths
  // and the caller keeps its own.
  Py_INCREF(descr);
  return vx::check(PyArray_NewFromDescr(&PyArray_Type, reinterpret_cast<PyArray_Descr*>(descr), int(dims.size()),
                                        const_cast<npy_intp*>(dims.data()), nullptr, nullptr, 0, nullptr));
}

// Runs when the capsule dies. T must be the type that was wrapped, which is why wrap names
// destroy<T> beside the matching pointer. Asking the capsule for its own name makes the lookup
// match.
template <class T>
void destroy(PyObject* capsule) {
  const char* name = PyCapsule_GetName(capsule);
  delete static_cast<T*>(PyCapsule_GetPointer(capsule, name));
}

// PyCapsule_IsValid is false for a non-capsule or another name, so the pointer lookup after it
// cannot fail. The result refers into the capsule and is valid only while the handle lives.
template <class T>
T& unwrap(PyObject* handle, const char* name, const char* what) {
  if (!PyCapsule_IsValid(handle, name)) vx::raise(PyExc_TypeError, "expected an opened %s", what);
  return *static_cast<T*>(PyCapsule_GetPointer(handle, name));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Array

Array::Array(std::unique_ptr<format::Carray> core, bool root) : core_(std::move(core)) {
  dtype_ = numpy_dtype(core_->meta().dtype);
  // Only an array opened by itself parses an attribute file. A table column gets an empty dict,
  // since Table::open parses the attributes of the table as a whole.
  attrs_ = root ? parse_attrs(core_->attrs_text(), core_->path() + "/__attrs__") : vx::check(PyDict_New());
}

Array::~Array() = default;

std::unique_ptr<Array> Array::open(PyObject* path) { return open(path_text(path)); }

std::unique_ptr<Array> Array::open(const std::string& path) {
  ensure_numpy();
  // Format failures become Python errors here, before the Array constructor makes its first Python
  // object.
  auto core = guarded([&] { return std::make_unique<format::Carray>(path, true); });
  return std::unique_ptr<Array>(new Array(std::move(core), true));
}

const std::string& Array::path() const { return core_->path(); }
int64_t Array::length() const { return core_->length(); }
const std::vector<int64_t>& Array::shape() const { return core_->meta().shape; }
int64_t Array::chunklen() const { return core_->meta().chunklen; }
// This and attrs() return borrowed references that the Array keeps alive; a caller that outlives
// it needs its own reference.
PyObject* Array::dtype() const { return dtype_.get(); }
PyObject* Array::attrs() const { return attrs_.get(); }

// Row i of the range starts at out + i * row_stride. A stride wider than one row leaves gaps,
// which Table::read uses to interleave columns in one buffer. The caller must supply room for all
// the rows.
void Array::read_into(int64_t start, int64_t stop, char* out, size_t row_stride) const {
  check_range(path(), start, stop, length());
  guarded([&] { core_->read_rows(start, stop, reinterpret_cast<unsigned char*>(out), row_stride); });
}

vx::Ref Array::read(int64_t start, int64_t stop) const {
  // Checked before the allocation, so a reversed range never reaches numpy as a negative
  // dimension.
  check_range(path(), start, stop, length());
  std::vector<npy_intp> dims{npy_intp(stop - start)};
  // The first dimension is the number of rows asked for and the others come from the stored shape:
  // rows [10, 14) of shape {1000, 3} give {4, 3}.
  for (size_t i = 1; i < shape().size(); ++i) dims.push_back(npy_intp(shape()[i]));
  Ref out = new_array(dtype_.get(), dims);
  char* data = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(out.get()));
  read_into(start, stop, data, size_t(core_->meta().atomsize));
  return out;
}

// ---------------------------------------------------------------------------------------
// Table

Table::~Table() = default;

std::unique_ptr<Table> Table::open(PyObject* path) { return open(path_text(path)); }

std::unique_ptr<Table> Table::open(const std::string& path) {
  ensure_numpy();
  std::unique_ptr<Table> t(new Table());
  t->path_ = path;
  std::string attrs_text;
  std::vector<std::unique_ptr<format::Carray>> cores;
  // All file access happens in this lambda, which fills only C++ values. The Python objects are
  // made after it, from attrs_text and cores.
  guarded([&] {
    switch (format::entry_at(path)) {
      case format::Entry::missing: format::unreadable(path, ENOENT);
      case format::Entry::other: format::unreadable(path, ENOTDIR);
      case format::Entry::directory: break;
    }
    const std::string rootdirs = path + "/__rootdirs__";
    t->names_ = format::parse_rootdirs(format::read_file(rootdirs, "missing: not a table directory"), rootdirs);
    const std::string attrs_path = path + "/__attrs__";
    attrs_text = format::read_file(attrs_path, "missing attribute file");
    format::check_attrs_text(attrs_text, attrs_path);
    // Columns are opened in the order of names_, so one index fits names_, cores and later
    // columns_; find and read depend on that.
    for (const std::string& name : t->names_) {
      const std::string column = path + "/" + name;
      if (format::entry_at(column) == format::Entry::missing) format::malformed(column, "column directory missing");
      cores.push_back(std::make_unique<format::Carray>(column, false));
      // Each column is compared with the first, so one length holds for the whole table and a
      // single range check in read covers every column.
      if (cores.back()->length() != cores.front()->length())
        format::malformed(path, "column '" + name + "' holds " + std::to_string(cores.back()->length()) +
                                    " rows, column '" + t->names_.front() + "' " +
                                    std::to_string(cores.front()->length()));
    }
  });
  t->length_ = cores.front()->length();
  t->attrs_ = parse_attrs(attrs_text, path + "/__attrs__");
  t->names_list_ = vx::check(PyList_New(0));
  for (size_t i = 0; i < cores.size(); ++i) {
    t->columns_.push_back(std::unique_ptr<Array>(new Array(std::move(cores[i]), false)));
    Ref name = vx::text(t->names_[i].c_str());
    vx::check_status(PyList_Append(t->names_list_.get(), name.get()));
  }
  return t;
}

// Gives the position of the first equal name, or -1, which index_of turns into KeyError.
long Table::find(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return long(i);
  return -1;
}

size_t Table::index_of(PyObject* name) const {
  if (PyUnicode_Check(name)) {
    Py_ssize_t n = 0;
    // The buffer belongs to the str object, so the view is good as long as name is. A lone
    // surrogate has no UTF-8 form and raises UnicodeEncodeError instead of KeyError.
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &n);
    if (!utf8) throw vx::Error{};
    long i = find(std::string_view(utf8, size_t(n)));
    if (i >= 0) return size_t(i);
  }
  PyErr_SetObject(PyExc_KeyError, name);
  throw vx::Error{};
}

// Builds a structured dtype with one field per column in the order asked, allocates one record
// array, then lets each column write its field straight into the records.
vx::Ref Table::read(const std::vector<size_t>& columns, int64_t start, int64_t stop) const {
  check_range(path_, start, stop, length_);
  Ref fields = vx::check(PyList_New(0));
  for (size_t n = 0; n < columns.size(); ++n) {
    size_t i = columns[n];
    if (i >= columns_.size()) vx::raise(PyExc_IndexError, "column %zu of a table of %zu", i, columns_.size());
    // A structured dtype cannot hold two fields of one name, so a repeated index is refused here,
    // with the column's name in the message.
    for (size_t m = 0; m < n; ++m)
      if (columns[m] == i) vx::raise(PyExc_ValueError, "column '%s' asked twice", names_[i].c_str());
    const Array& c = *columns_[i];
    Ref name = vx::text(names_[i].c_str());
    Ref field;
    // A plain column is described as (name, dtype). One of shape {1000, 3} becomes (name, dtype,
    // (3,)), so each record holds its whole row.
    if (c.shape().size() == 1) {
      field = vx::tuple_of({name.get(), c.dtype()});
    } else {
      Ref row = vx::check(PyTuple_New(Py_ssize_t(c.shape().size() - 1)));
      for (size_t d = 1; d < c.shape().size(); ++d)
        PyTuple_SET_ITEM(row.get(), Py_ssize_t(d - 1), vx::integer(c.shape()[d]).release());
      field = vx::tuple_of({name.get(), c.dtype(), row.get()});
    }
    vx::check_status(PyList_Append(fields.get(), field.get()));
  }
  PyArray_Descr* raw = nullptr;
  if (!PyArray_DescrConverter(fields.get(), &raw)) throw vx::Error{};
  Ref descr = Ref::steal(reinterpret_cast<PyObject*>(raw));
  Ref out = new_array(descr.get(), {npy_intp(stop - start)});
  // The record size is the step between two rows of the same field. With an 8-byte and a 4-byte
  // column it is 12, and the fields start at offsets 0 and 8.
  const size_t stride = size_t(PyArray_ITEMSIZE(reinterpret_cast<PyArrayObject*>(out.get())));
  char* data = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(out.get()));
  size_t offset = 0;  // fields given as a list are packed in order
  for (size_t i : columns) {
    const Array& c = *columns_[i];
    c.read_into(start, stop, data + offset, stride);
    // The atom size covers a whole row with its inner dimensions, just as Array::read uses it for
    // its stride, so it equals the width of the field.
    offset += size_t(c.core_->meta().atomsize);
  }
  return out;
}

vx::Ref Table::read(int64_t start, int64_t stop) const {
  std::vector<size_t> all(columns_.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  return read(all, start, stop);
}

// ---------------------------------------------------------------------------------------
// Handles

vx::Ref wrap(std::unique_ptr<Table> table) {
  // Ownership moves only once the capsule exists. If its creation fails, the unique_ptr still
  // frees the table; after release() the capsule's destructor does.
  Ref capsule = vx::check(PyCapsule_New(table.get(), kTableCapsule, destroy<Table>));
  table.release();
  return capsule;
}

vx::Ref wrap(std::unique_ptr<Array> array) {
  Ref capsule = vx::check(PyCapsule_New(array.get(), kArrayCapsule, destroy<Array>));
  array.release();
  return capsule;
}

Table& table_of(PyObject* handle) { return unwrap<Table>(handle, kTableCapsule, "bcolz table"); }
Array& array_of(PyObject* handle) { return unwrap<Array>(handle, kArrayCapsule, "bcolz array"); }

uint64_t decompressions() { return format::decompression_count(); }

}  // namespace bcolz
