// Hashes of a fixed set of objects of one type, taken once at module load.
//
// The members of an enumeration hash through a method written in Python (the enumeration base
// hashes the member's name), which costs a Python call at every dict or set look-up. Hot paths
// that key mappings by members take the hash from here instead. A hash is handed out only while
// the type (and so its __hash__) is unchanged since it was taken: any change to the type or its
// bases drops the type's version tag, and then callers fall back to PyObject_Hash.
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace vx {

class KnownHashes {
 public:
  // Takes the hash of `o` (all objects added must share one type). Throws on a failed hash.
  void add(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (count_ == 0) type_ = t;
    if (t != type_ || count_ * 2 >= kSlots) {
      usable_ = false;
      return;
    }
    Py_hash_t h = PyObject_Hash(o);
    if (h == -1) throw Error{};
    size_t i = slot(o);
    while (keys_[i]) i = (i + 1) & (kSlots - 1);
    keys_[i] = Py_NewRef(o);  // held for the process: the table outlives any module state
    hashes_[i] = h;
    ++count_;
    // Hashing looked __hash__ up through the type, which gave the type a valid version tag.
    version_ = type_version_valid(t) ? t->tp_version_tag : 0;
    usable_ = usable_ && version_ != 0;
  }

  // The hash of `o` when it is one of the objects added and its type is unchanged; sets no error.
  bool find(PyObject* o, Py_hash_t* h) const {
    if (!usable_ || Py_TYPE(o) != type_ || !type_version_valid(type_) || type_->tp_version_tag != version_) return false;
    size_t i = slot(o);
    while (keys_[i]) {
      if (keys_[i] == o) {
        *h = hashes_[i];
        return true;
      }
      i = (i + 1) & (kSlots - 1);
    }
    return false;
  }

  // PyObject_Hash with the known hashes first.
  Py_hash_t hash(PyObject* o) const {
    Py_hash_t h;
    if (find(o, &h)) return h;
    h = PyObject_Hash(o);
    if (h == -1) throw Error{};
    return h;
  }

 private:
  static constexpr size_t kSlots = 256;

  static size_t slot(PyObject* o) {
    auto p = reinterpret_cast<std::uintptr_t>(o);
    return static_cast<size_t>((p >> 4) ^ (p >> 12)) & (kSlots - 1);
  }


  PyObject* keys_[kSlots] = {};
  Py_hash_t hashes_[kSlots] = {};
  size_t count_ = 0;
  PyTypeObject* type_ = nullptr;
  unsigned int version_ = 0;
  bool usable_ = true;
};

}  // namespace vx
