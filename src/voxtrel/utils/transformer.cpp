// Safe-mode check of a strategy's syntax tree: deny lists of imported modules and of global
// names, with local module files checked like the strategy itself.
//
// This is a deny-list check, not a sandbox: it rejects the constructs on its lists and lets
// everything else through.
#include "vx/raised_exception.hpp"
#include "vx/vx.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using vx::Ref;

const char* const kDenyImport[] = {
    "os", "sys", "six", "shutil", "pathlib", "subprocess", "pickle", "socket", "ast", "builtins",
    "IPython", "ipykernel", "notebook", "imp", "importlib", "urllib", "requests", "runpy", "pymongo",
    "psycopg2", "asyncpg", "pymysql", "sqlalchemy", "redis", "rediscluster", "kafka", "zrcelery",
    "backtest", "DezuZIV", "voxtrel", "zipline", "zrvxapi", "voxtrel_mod_telwyn", "voxtrel_mod_stock",
    "voxtrel_mod_stock_paper", "voxtrel_mod_metal", "voxtrel_mod_metal_paper", "voxtrel_mod_forex",
    "voxtrel_mod_forex_paper", "voxtrel_mod_tick", "voxtrel_mod_fund", "voxtrel_mod_fund_paper",
    "voxtrel_mod_turnover", "voxtrel_mod_bond", "voxtrel_mod_simuent", "voxtrel_mod_realtime",
    "voxtrel_mod_quants", "voxtrel_mod_analyser", "voxtrel_mod_ustock", "voxtrel_mod_hstock",
    "zrschedule", "get_ipython", "urlopen", "distutils", "eval", "__import__", "__builtins__",
    "__subclasses__"};
const char* const kDenyGlobal[] = {"get_ipython", "__import__", "__builtins__", "exec", "eval", "open"};
// Names that checked code may read but never bind: the interpreter resolves a module's relative
// imports from the first four, and looks its built-in names up in the last.
const char* const kProtected[] = {"__package__", "__name__", "__spec__", "__loader__", "__builtins__"};

// Objects held for the life of the interpreter (raw pointers: no destructor may run after it
// has finalised).
// The module namespace; collaborators (os, re, ast, InputRejected) are looked up in it at use.
PyObject* g_dict = nullptr;
PyTypeObject* g_ast_node = nullptr;  // ast.AST
PyTypeObject* g_store = nullptr;     // ast.Store
PyTypeObject* g_del = nullptr;       // ast.Del
PyObject* g_protected = nullptr;     // frozenset of kProtected
PyObject* g_class = nullptr;         // Transformer
// The defaults of _reset_dis, bound when the class is made (the module tuples).
PyObject* g_default_import = nullptr;
PyObject* g_default_global = nullptr;
// Our own visitor methods: an exact Transformer whose visitors are these is walked in C.
auto& g_own_visitors = *new std::vector<std::pair<PyObject*, PyObject*>>();  // (name, function)
PyObject* g_extension_suffixes = nullptr;

// A name of the module's namespace, as the module's own functions look it up.
Ref module_global(PyObject* name) { return vx::global(vx::Args{nullptr, 0, nullptr, g_dict, nullptr}, name); }

// Long loops over input look at pending signals, so that Ctrl-C stops them.
void check_signals() {
  if (PyErr_CheckSignals() < 0) throw vx::Error{};
}

// The same in a loop whose steps are short: every 64th step.
class SignalPoll {
 public:
  void step() {
    if ((++steps_ & 63) == 0) check_signals();
  }

 private:
  unsigned steps_ = 0;
};

// ---------------------------------------------------------------------------------------
// Rejections

[[noreturn]] void reject(Ref text) {
  Ref exc = vx::call(module_global(VX_STR("InputRejected")), text.get());
  vx::raise_object(exc.get());
}

template <class... A>
[[noreturn]] void reject_fmt(const char* fmt, A... args) {
  reject(vx::check(PyUnicode_FromFormat(fmt, args...)));
}

// What a walk lets escape becomes one rejection carrying it, as `raise InputRejected(e) from
// None` does; exceptions outside the Exception family pass as they are. An error met while
// wrapping is raised instead.
void wrap_raised() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
  Ref caught = vx::take_raised();
  try {
    Ref wrapped = vx::call(module_global(VX_STR("InputRejected")), caught.get());
    if (PyExceptionInstance_Check(wrapped.get())) {
      PyException_SetContext(wrapped.get(), Py_NewRef(caught.get()));
      PyException_SetCause(wrapped.get(), nullptr);  // also suppresses the context in reports
    }
    // Restored as it is: raising it anew would chain an exception that the caller handles.
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(wrapped.get())));
    PyErr_Restore(type, wrapped.release(), nullptr);
  } catch (const vx::Error&) {
  }
}

// The parser gives RecursionError or MemoryError for source nested too deeply; that is a
// rejection, like other input the check cannot take.
Ref parse(PyObject* source, PyObject* filename, PyObject* what) {
  Ref ast = module_global(VX_STR("ast"));
  PyObject* tree = filename ? PyObject_CallMethodObjArgs(ast.get(), VX_STR("parse"), source, filename, nullptr)
                            : PyObject_CallMethodOneArg(ast.get(), VX_STR("parse"), source);
  if (tree) return Ref::steal(tree);
  if (!PyErr_ExceptionMatches(PyExc_RecursionError) && !PyErr_ExceptionMatches(PyExc_MemoryError))
    throw vx::Error{};
  Ref cause = vx::take_raised();
  vx::while_handling(cause.get(), [&] {
    Ref text = vx::check(PyUnicode_FromFormat("Cannot parse %U: source too complex", what));
    Ref exc = vx::call(module_global(VX_STR("InputRejected")), text.get());
    PyException_SetCause(exc.get(), Py_NewRef(cause.get()));
    vx::raise_object(exc.get());
  });
  throw vx::Error{};  // not reached: the step above always raises
}

// ---------------------------------------------------------------------------------------
// Node kinds

enum class Kind { Other, Import, ImportFrom, Name, Attribute };

struct TypeInfo {
  Kind kind = Kind::Other;
  PyObject* fields = nullptr;  // the node class's _fields (held by the class)
  // The field holding the name (or list of names) that a node of this kind binds, for the
  // binding nodes other than names and imports; NULL for the others.
  PyObject* binds = nullptr;
};

// The node classes of the ast module, which lives as long as the interpreter.
auto& g_types = *new std::unordered_map<PyTypeObject*, TypeInfo>();

// (class name, field of the bound name), the field names interned at load.
auto& g_binders = *new std::vector<std::pair<const char*, PyObject*>>();

void classify(PyObject* type_name, TypeInfo& info) {
  info.kind = Kind::Other;
  info.binds = nullptr;
  if (!PyUnicode_Check(type_name)) return;
  if (PyUnicode_CompareWithASCIIString(type_name, "Import") == 0) info.kind = Kind::Import;
  else if (PyUnicode_CompareWithASCIIString(type_name, "ImportFrom") == 0) info.kind = Kind::ImportFrom;
  else if (PyUnicode_CompareWithASCIIString(type_name, "Name") == 0) info.kind = Kind::Name;
  else if (PyUnicode_CompareWithASCIIString(type_name, "Attribute") == 0) info.kind = Kind::Attribute;
  else
    for (const auto& binder : g_binders)
      if (PyUnicode_CompareWithASCIIString(type_name, binder.first) == 0) info.binds = binder.second;
}

void register_binders() {
  static const char* const binders[][2] = {
      {"FunctionDef", "name"},   {"AsyncFunctionDef", "name"}, {"ClassDef", "name"}, {"Global", "names"},
      {"Nonlocal", "names"},     {"ExceptHandler", "name"},    {"MatchAs", "name"},  {"MatchStar", "name"},
      {"MatchMapping", "rest"},  {"arg", "arg"}};
  for (const auto& b : binders)
    g_binders.emplace_back(b[0], vx::check(PyUnicode_InternFromString(b[1])).release());
}

// Dispatch goes by the class name, as the visitor's does (visit_<class name>); the fields
// come from the node, as iter_fields takes them.
const TypeInfo& type_info(PyObject* node, TypeInfo& scratch) {
  auto it = g_types.find(Py_TYPE(node));
  if (it != g_types.end()) return it->second;
  Ref name = vx::getattr(reinterpret_cast<PyObject*>(Py_TYPE(node)), VX_STR("__name__"));
  classify(name.get(), scratch);
  scratch.fields = nullptr;
  return scratch;
}

Ref fields_of(PyObject* node, const TypeInfo& info) {
  if (info.fields) return Ref::borrow(info.fields);
  return vx::getattr(node, VX_STR("_fields"));
}

void register_node_classes(PyObject* ast_module) {
  Ref items = vx::check(PyDict_Items(PyModule_GetDict(ast_module)));
  vx::Iter it(items.get());
  while (Ref item = it.next()) {
    PyObject* value = PyTuple_GET_ITEM(item.get(), 1);  // held by the item
    if (!PyType_Check(value)) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(value);
    if (!PyType_IsSubtype(type, g_ast_node)) continue;
    Ref fields = vx::getattr_opt(value, VX_STR("_fields"));
    if (!fields || !PyTuple_Check(fields.get())) continue;
    Ref name = vx::getattr(value, VX_STR("__name__"));
    Py_INCREF(value);  // the entry keeps its class
    TypeInfo info;
    classify(name.get(), info);
    info.fields = fields.release();
    g_types[type] = info;
  }
}

bool is_node(PyObject* o) { return PyObject_TypeCheck(o, g_ast_node); }

Ref type_name_of(PyObject* o) { return vx::getattr(reinterpret_cast<PyObject*>(Py_TYPE(o)), VX_STR("__name__")); }

// ---------------------------------------------------------------------------------------
// Where a walk is: the nodes (and, below an attribute, the lists) from its start down to the
// current one, each with the step that reached it from the one above. An object met again
// among them closes a cycle, which a tree never has (though it may share a subtree, which is
// then walked once for each place it stands, as the base visitor does). A cycle makes the
// path grow without end, so the path is searched only once it is deeper than most source
// nests: an object added past that depth is looked for among all before it.

// A growable array of plain entries whose memory a pool lends for the life of the object:
// the walks of attribute expressions are many and short, and then allocate nothing. Walks may
// nest (a local module file, a visit reached from code that a walk runs), so each takes its
// own; they all run under the interpreter lock.
template <class T>
class Buffer {
 public:
  Buffer() {
    auto& pool = free_list();
    if (!pool.empty()) {
      data_ = pool.back().first;
      cap_ = pool.back().second;
      pool.pop_back();
    }
  }
  ~Buffer() {
    auto& pool = free_list();
    if (data_ && cap_ <= kKeptCapacity && pool.size() < kKept)
      pool.emplace_back(data_, cap_);
    else
      std::free(data_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  void pop() { --size_; }
  // A slot at the end, to be filled at once.
  T& add() {
    if (size_ == cap_) grow();
    return data_[size_++];
  }

 private:
  static constexpr size_t kKept = 16, kKeptCapacity = 4096;

  void grow() {
    size_t cap = cap_ ? cap_ * 2 : 16;
    void* p = std::realloc(data_, cap * sizeof(T));
    if (!p) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    cap_ = cap;
  }

  // Never destroyed: no destructor may run after the interpreter has finalised.
  static std::vector<std::pair<T*, size_t>>& free_list() {
    static auto* pool = new std::vector<std::pair<T*, size_t>>();
    return *pool;
  }

  T* data_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

class Path {
 public:
  // The objects on a path are owned by whoever walks it (the entries of its stack, the
  // frames of a recursive visit), for as long as they stay on it.

  // Adds `obj`, reached through `field` (its index in the above node's _fields, -1: none
  // known) and `item` (its index in a list, -1: not a list item); rejects a cycle.
  void push(PyObject* obj, Py_ssize_t field, Py_ssize_t item) {
    if (!index_.empty()) {
      if (!index_add(obj)) reject_cycle(obj, field, item);
    } else if (steps_.size() >= kUnsearched) {
      rebuild_index(kUnsearched * 4);
      if (!index_add(obj)) reject_cycle(obj, field, item);
    }
    steps_.add() = Step{obj, field, item};
  }

  void pop() {
    if (!index_.empty()) {
      index_remove_newest(steps_.back().obj);
      if (steps_.size() <= kUnsearched / 2) index_.clear();
    }
    steps_.pop();
  }

  // Rejects `o`, reached again through (field, item) from the deepest step, naming the cycle
  // from its last time on the path: Module.body[0] -> Expr.value -> Module.
  [[noreturn]] void reject_cycle(PyObject* o, Py_ssize_t field, Py_ssize_t item) const {
    size_t n = steps_.size();
    size_t from = n;
    while (from > 0 && steps_[from - 1].obj != o) --from;
    if (from > 0) --from;
    Ref parts = vx::check(PyList_New(0));
    for (size_t j = from; j < n; ++j) {
      bool last = j + 1 == n;
      Ref hop = hop_text(steps_[j].obj, last ? field : steps_[j + 1].field, last ? item : steps_[j + 1].item);
      vx::check_status(PyList_Append(parts.get(), hop.get()));
    }
    Ref name = type_name_of(o);
    vx::check_status(PyList_Append(parts.get(), name.get()));
    Ref cycle = vx::check(PyUnicode_Join(VX_STR(" -> "), parts.get()));
    reject_fmt("Cannot check %S: node cycle %S", name.get(), cycle.get());
  }

 private:
  struct Step {
    PyObject* obj;
    Py_ssize_t field, item;
  };
  static constexpr size_t kUnsearched = 64;

  static Ref hop_text(PyObject* from, Py_ssize_t field, Py_ssize_t item) {
    Ref name = type_name_of(from);
    Ref text = name;
    if (field >= 0 && !PyList_Check(from)) {
      TypeInfo scratch;
      Ref fields = vx::check(PySequence_Tuple(fields_of(from, type_info(from, scratch)).get()));
      if (field < PyTuple_GET_SIZE(fields.get()))
        text = vx::check(PyUnicode_FromFormat("%S.%S", name.get(), PyTuple_GET_ITEM(fields.get(), field)));
    }
    if (item >= 0) text = vx::check(PyUnicode_FromFormat("%U[%zd]", text.get(), item));
    return text;
  }

  // The index of a deep path: an open-addressing table of the objects on it, filled in path
  // order. Only the newest entry is ever removed, and no entry added later can have probed
  // past its slot, so clearing the slot keeps every other entry findable. (Once a cycle is
  // rejected, a recursive visit still takes its repeats off the path as it unwinds: a removal
  // stops at an empty slot.)
  static size_t slot_of(PyObject* o, size_t mask) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(o) >> 4) * 0x9E3779B97F4A7C15ull) & mask;
  }

  bool index_add(PyObject* o) {
    if ((count_ + 1) * 2 > index_.size()) rebuild_index(index_.size() * 2);
    size_t mask = index_.size() - 1;
    for (size_t i = slot_of(o, mask);; i = (i + 1) & mask) {
      if (!index_[i]) {
        index_[i] = o;
        ++count_;
        return true;
      }
      if (index_[i] == o) return false;
    }
  }

  void index_remove_newest(PyObject* o) {
    size_t mask = index_.size() - 1;
    for (size_t i = slot_of(o, mask); index_[i]; i = (i + 1) & mask) {
      if (index_[i] == o) {
        index_[i] = nullptr;
        --count_;
        return;
      }
    }
  }

  // Refills the index from the path (repeats on it, which a cycle that has not ended leaves
  // below this depth, count once: nothing is removed while they stand).
  void rebuild_index(size_t size) {
    index_.assign(size, nullptr);
    count_ = 0;
    for (size_t i = 0; i < steps_.size(); ++i) index_add(steps_[i].obj);
  }

  Buffer<Step> steps_;
  std::vector<PyObject*> index_;  // empty while the path is shallow; a power of two in size
  size_t count_ = 0;
};

// A walk's stack and path together. Each entry of the stack holds a reference to its object;
// an entry whose children are being walked stays, as `expanded`, below them, and holds its
// object while the object is on the path.
class Walk {
 public:
  ~Walk() {
    while (!stack_.empty()) drop();
  }

  void push(Ref obj, Py_ssize_t field, Py_ssize_t item) {
    Pending& entry = stack_.add();
    entry = Pending{obj.release(), item, static_cast<int>(field), false};
  }

  // The next object to look at, or NULL when the walk is done; it stays held until the next
  // call of next() (or, once expanded, until its children are done).
  PyObject* next() {
    if (current_) drop();  // looked at, with nothing below it
    current_ = false;
    while (!stack_.empty() && stack_.back().expanded) {
      path_.pop();
      drop();
    }
    if (stack_.empty()) return nullptr;
    signals_.step();
    current_ = true;
    mark_ = stack_.size();
    return stack_.back().obj;
  }

  // After the current object's children are pushed: puts it on the path (a cycle is rejected
  // there) while they are walked.
  void expand() {
    if (stack_.size() == mark_) return;  // no children: nothing to walk below it
    Pending& entry = stack_[mark_ - 1];
    path_.push(entry.obj, entry.field, entry.item);
    entry.expanded = true;
    current_ = false;
  }

 private:
  struct Pending {
    PyObject* obj;  // owned
    Py_ssize_t item;
    int field;
    bool expanded;
  };

  void drop() {
    PyObject* obj = stack_.back().obj;
    stack_.pop();
    Py_DECREF(obj);
  }

  Buffer<Pending> stack_;
  Path path_;
  SignalPoll signals_;
  size_t mark_ = 0;
  bool current_ = false;
};
// ---------------------------------------------------------------------------------------
// One check: the lists it applies and the local module files it has met

struct Lists {
  Ref import_list, global_list, import_pattern, expr_pattern;
  // The import names when each is a plain name (a quoted one is then found by comparing
  // texts); empty otherwise, and the dump text of every value is searched with the pattern.
  Ref import_names;
  Ref all_names;  // both lists, for the name test, when every entry is a text
};

bool plain_name(PyObject* s) {
  if (!PyUnicode_IS_ASCII(s) || PyUnicode_GET_LENGTH(s) == 0) return false;
  const char* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s));
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
    char ch = p[i];
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// Adds the entries of `list` to `into`; false when an entry is not an exact text (or, with
// `plain`, not a plain name).
bool collect_names(PyObject* list, PyObject* into, bool plain) {
  vx::Iter it(list);
  while (Ref item = it.next()) {
    check_signals();
    if (!PyUnicode_CheckExact(item.get()) || (plain && !plain_name(item.get()))) return false;
    vx::check_status(PySet_Add(into, item.get()));
  }
  return true;
}

enum class Found { Source, Compiled };

// The local module files that one call of ast_parse passed: name -> (real path, checked
// tree), for the loaders, which run these trees in place of whatever the import system would
// load for them.
struct Collector {
  PyObject* self;  // the instance whose check is collected
  Ref modules;
  bool claimed = false;
};

// A local module file being checked.
struct Frame {
  Ref name, path;
  // (from-import node, absolute module name) of its relative imports, spelled out once the
  // file passed, so that what runs imports what was checked whatever __package__ says then.
  std::vector<std::pair<Ref, Ref>> relative;
};

struct Check {
  PyObject* self = nullptr;
  bool fast = false;
  bool lists_loaded = false;
  Lists lists;
  std::unordered_map<std::string, bool> files;  // path -> checked (true) or being checked (false)
  std::vector<Frame> chain;                     // the files being checked, innermost last
  Collector* collect = nullptr;
  Path visiting;  // the nodes that a subclass's walk is in, through visit

  Lists& get_lists() {
    if (lists_loaded) return lists;
    Lists l;
    l.import_list = vx::getattr(self, VX_STR("DIS_ALLOWED_IMPORT"));
    l.global_list = vx::getattr(self, VX_STR("DIS_ALLOWED_GLOBAL"));
    l.import_pattern = vx::getattr(self, VX_STR("DIS_ALLOWED_IMPORT_PATTERN"));
    l.expr_pattern = vx::getattr(self, VX_STR("DIS_ALLOWED_EXPR_PATTERN"));
    Ref names = vx::check(PySet_New(nullptr));
    if (collect_names(l.import_list.get(), names.get(), true)) l.import_names = names;
    Ref all = vx::check(PySet_New(nullptr));
    if (collect_names(l.import_list.get(), all.get(), false) && collect_names(l.global_list.get(), all.get(), false))
      l.all_names = all;
    lists = std::move(l);
    lists_loaded = true;
    return lists;
  }
};

// The checks in progress on this thread, innermost last: a visit reached from inside a check
// of the same instance (a local module file, a subclass's own walk) joins that check.
thread_local std::vector<Check*> t_active;
// Set by ast_parse for the check that its visit starts.
thread_local Collector* t_collect = nullptr;

bool walks_in_c(PyObject* self) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(self)) != g_class) return false;
  PyObject* cls_dict = reinterpret_cast<PyTypeObject*>(g_class)->tp_dict;
  for (const auto& own : g_own_visitors) {
    PyObject* current = PyDict_GetItemWithError(cls_dict, own.first);
    if (current != own.second) {
      if (PyErr_Occurred()) throw vx::Error{};
      return false;
    }
  }
  // A visitor added to the class or to the instance takes part in the walk.
  auto has_visitor = [](PyObject* d) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) continue;
      if (PyUnicode_Tailmatch(key, VX_STR("visit"), 0, PY_SSIZE_T_MAX, -1) == 1 ||
          PyUnicode_CompareWithASCIIString(key, "generic_visit") == 0)
        return true;
    }
    return false;
  };
  Ref own_names = vx::check(PySet_New(nullptr));
  for (const auto& own : g_own_visitors) vx::check_status(PySet_Add(own_names.get(), own.first));
  Ref keys = vx::check(PyDict_Keys(cls_dict));  // a text's own hash may run code
  vx::Iter it(keys.get());
  while (Ref key = it.next()) {
    if (!PyUnicode_Check(key.get())) continue;
    if (PyUnicode_Tailmatch(key.get(), VX_STR("visit"), 0, PY_SSIZE_T_MAX, -1) == 1 &&
        !vx::check_status(PySet_Contains(own_names.get(), key.get())))
      return false;
  }
  Ref inst = vx::check(PyObject_GenericGetDict(self, nullptr));
  return !has_visitor(inst.get());
}

class Scope {
 public:
  explicit Scope(PyObject* self) {
    for (auto it = t_active.rbegin(); it != t_active.rend(); ++it) {
      if ((*it)->self == self) {
        check_ = *it;
        return;
      }
    }
    own_ = std::make_unique<Check>();
    own_->self = self;
    own_->fast = walks_in_c(self);
    if (t_collect && !t_collect->claimed && t_collect->self == self) {
      own_->collect = t_collect;
      t_collect->claimed = true;
    }
    t_active.push_back(own_.get());
    check_ = own_.get();
  }
  ~Scope() {
    if (own_) t_active.pop_back();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  Check& operator*() { return *check_; }

 private:
  std::unique_ptr<Check> own_;
  Check* check_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// The tests

bool dis_allowed(Check& c, PyObject* name) {
  Ref m = vx::call_method(c.get_lists().import_pattern.get(), VX_STR("match"), name);
  return m.get() != Py_None;
}

bool contains(PyObject* container, PyObject* item) {
  return vx::check_status(PySequence_Contains(container, item)) != 0;
}

bool dis_allowed_global(Check& c, PyObject* name) {
  Lists& l = c.get_lists();
  if (l.all_names && PyUnicode_CheckExact(name)) return vx::check_status(PySet_Contains(l.all_names.get(), name)) != 0;
  return contains(l.global_list.get(), name) || contains(l.import_list.get(), name);
}

// Each protected name begins with two underscores, which few others do.
bool is_protected(PyObject* name) {
  if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) < 2 || PyUnicode_READ_CHAR(name, 0) != '_' ||
      PyUnicode_READ_CHAR(name, 1) != '_')
    return false;
  return vx::check_status(PySet_Contains(g_protected, name)) != 0;
}

// A name node binds its name when it is assigned or deleted.
bool binds(PyObject* name_node) {
  Ref ctx = vx::getattr_opt(name_node, VX_STR("ctx"));
  return ctx && (PyObject_TypeCheck(ctx.get(), g_store) || PyObject_TypeCheck(ctx.get(), g_del));
}

// The protected name that a binding node (a definition, a global or nonlocal declaration, an
// except or match capture, a parameter) binds, if any; `field` holds its name or names.
Ref protected_binding(PyObject* node, PyObject* field) {
  Ref bound = vx::getattr_opt(node, field);
  if (!bound) return Ref();
  if (PyList_Check(bound.get())) {
    vx::Iter it(bound.get());
    while (Ref name = it.next())
      if (is_protected(name.get())) return name;
    return Ref();
  }
  return is_protected(bound.get()) ? bound : Ref();
}

void binding_test(PyObject* node, PyObject* field) {
  Ref name = protected_binding(node, field);
  if (name) reject_fmt("Cannot assign %S", name.get());
}

void check_module(Check& c, PyObject* name, bool package_itself = false);

// The name an alias of an import binds: `as` name, else the imported name (`from`), else the
// first component of the module.
Ref bound_by_alias(PyObject* alias, PyObject* name, bool from) {
  Ref as_name = vx::getattr_opt(alias, VX_STR("asname"));
  if (as_name && as_name.get() != Py_None) return as_name;
  if (from || !PyUnicode_Check(name)) return Ref::borrow(name);
  Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), 1);
  if (dot == -2) throw vx::Error{};
  return dot < 0 ? Ref::borrow(name) : vx::check(PyUnicode_Substring(name, 0, dot));
}

void import_test(Check& c, PyObject* node, PyObject* module) {
  TypeInfo scratch;
  bool from = type_info(node, scratch).kind == Kind::ImportFrom;
  Ref names = vx::getattr(node, VX_STR("names"));
  vx::Iter it(names.get());
  while (Ref alias = it.next()) {
    check_signals();
    Ref name = vx::getattr(alias.get(), VX_STR("name"));
    if (dis_allowed(c, name.get())) reject_fmt("Cannot import %S", name.get());
    Ref bound = bound_by_alias(alias.get(), name.get(), from);
    if (is_protected(bound.get())) reject_fmt("Cannot assign %S", bound.get());
    Ref full = vx::check(PyNumber_Add(module, name.get()));
    check_module(c, full.get());
  }
}

Ref parent_of(PyObject* dotted) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(dotted);
  Py_ssize_t dot = PyUnicode_FindChar(dotted, '.', 0, n, -1);
  if (dot == -2) throw vx::Error{};
  if (dot < 0) return vx::text("");
  return vx::check(PyUnicode_Substring(dotted, 0, dot));
}

long level_of(PyObject* node) {
  Ref level = vx::getattr_opt(node, VX_STR("level"));
  if (!level || level.get() == Py_None) return 0;
  long n = PyLong_AsLong(level.get());
  if (n == -1 && PyErr_Occurred()) throw vx::Error{};
  return n;
}

// The package that a relative import of `level` starts from, as the interpreter resolves it
// in the local module file being checked: the file's own package, one up for each further
// dot. Empty when there is none: in the strategy itself (which belongs to no package), in a
// top-level module, or beyond the top-level package.
Ref relative_base(Check& c, long level) {
  if (c.chain.empty()) return Ref();
  const Frame& file = c.chain.back();
  int package = PyUnicode_Tailmatch(file.path.get(), VX_STR("/__init__.py"), 0, PY_SSIZE_T_MAX, 1);
  if (package < 0) throw vx::Error{};
  Ref base = package ? file.name : parent_of(file.name.get());
  for (long i = 1; i < level && PyUnicode_GET_LENGTH(base.get()) > 0; ++i) base = parent_of(base.get());
  if (PyUnicode_GET_LENGTH(base.get()) == 0) return Ref();
  return base;
}

// A relative import as written: its dots, then its module, or else its first name.
Ref written_relative(PyObject* node, PyObject* module, long level) {
  Ref name = Ref::borrow(module);
  if (module == Py_None) {
    Ref names = vx::getattr(node, VX_STR("names"));
    Ref first = vx::check(PySequence_GetItem(names.get(), 0));
    name = vx::getattr(first.get(), VX_STR("name"));
  }
  Ref dots = vx::check(PySequence_Repeat(VX_STR("."), level));
  return vx::check(PyUnicode_FromFormat("%U%S", dots.get(), name.get()));
}

void import_from_test(Check& c, PyObject* node) {
  Ref module = vx::getattr(node, VX_STR("module"));
  long level = level_of(node);
  Ref target = module;
  if (level <= 0) {
    if (dis_allowed(c, module.get())) reject_fmt("Cannot import %S", module.get());
    check_module(c, module.get());
  } else {
    // Tested as the module that the interpreter will import.
    Ref base = relative_base(c, level);
    if (!base) {
      Ref written = written_relative(node, module.get(), level);
      reject_fmt("Cannot import %S: relative import outside a package", written.get());
    }
    bool named = module.get() != Py_None && !(PyUnicode_Check(module.get()) && PyUnicode_GET_LENGTH(module.get()) == 0);
    target = named ? vx::check(PyUnicode_FromFormat("%U.%S", base.get(), module.get())) : base;
    if (dis_allowed(c, target.get())) reject_fmt("Cannot import %S", target.get());
    // `from . import x` names a package of this file, which runs before the file itself.
    check_module(c, target.get(), !named);
    if (c.collect) c.chain.back().relative.emplace_back(Ref::borrow(node), target);
  }
  Ref prefix = vx::check(PyNumber_Add(target.get(), VX_STR(".")));
  if (c.fast)
    import_test(c, node, prefix.get());
  else
    vx::call_method(c.self, VX_STR("visit_Import"), node, prefix.get());
}

void name_test(Check& c, PyObject* node) {
  Ref id = vx::getattr(node, VX_STR("id"));
  if (dis_allowed_global(c, id.get())) reject_fmt("Cannot %S", id.get());
  if (is_protected(id.get()) && binds(node)) reject_fmt("Cannot assign %S", id.get());
}

// The denied name that the dump text of a leaf value shows between single quotes, if any.
Ref quoted_denied(Check& c, PyObject* v) {
  Lists& l = c.get_lists();
  if (PyUnicode_CheckExact(v) && l.import_names) {
    // Without a quote inside, the repr is the text itself between two quotes.
    Py_ssize_t q = PyUnicode_FindChar(v, '\'', 0, PyUnicode_GET_LENGTH(v), 1);
    if (q == -2) throw vx::Error{};
    if (q == -1) {
      if (vx::check_status(PySet_Contains(l.import_names.get(), v))) return Ref::borrow(v);
      return Ref();
    }
  } else if (v == Py_None || v == Py_Ellipsis || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
             PyComplex_CheckExact(v)) {
    return Ref();  // no quote in their repr
  }
  Ref text = vx::repr_of(v);
  Ref m = vx::call_method(l.expr_pattern.get(), VX_STR("search"), text.get());
  if (m.get() == Py_None) return Ref();
  Ref one = vx::integer(1);
  return vx::call_method(m.get(), VX_STR("group"), one.get());
}

// The attribute expression is judged by what its dump text (ast.dump) shows: a denied import
// name between quotes anywhere in it. Every plain name inside gets the name test as well, so
// a denied global cannot hide as the base of an attribute, and every binding inside (a
// walrus, a lambda's parameter) the binding test.
void attribute_test(Check& c, PyObject* node) {
  Walk w;
  w.push(Ref::borrow(node), -1, -1);
  Ref denied_name, assigned;
  TypeInfo scratch;
  while (PyObject* x = w.next()) {
    if (is_node(x)) {
      const TypeInfo& info = type_info(x, scratch);
      if (info.kind == Kind::Name && !(denied_name && assigned)) {
        Ref id = vx::getattr_opt(x, VX_STR("id"));
        if (id && !denied_name && dis_allowed_global(c, id.get())) denied_name = id;
        if (id && !assigned && is_protected(id.get()) && binds(x)) assigned = id;
      } else if (info.binds && !assigned) {
        assigned = protected_binding(x, info.binds);
      }
      Ref fields = vx::check(PySequence_Tuple(fields_of(x, info).get()));
      for (Py_ssize_t i = PyTuple_GET_SIZE(fields.get()) - 1; i >= 0; --i) {
        Ref v = vx::getattr_opt(x, PyTuple_GET_ITEM(fields.get(), i));
        if (v) w.push(std::move(v), i, -1);
      }
      w.expand();
    } else if (PyList_Check(x)) {
      for (Py_ssize_t k = PyList_GET_SIZE(x) - 1; k >= 0; --k) w.push(Ref::borrow(PyList_GET_ITEM(x, k)), -1, k);
      w.expand();
    } else {
      Ref hit = quoted_denied(c, x);
      if (hit) reject_fmt("Cannot get attr %S", hit.get());
    }
  }
  if (denied_name) reject_fmt("Cannot %S", denied_name.get());
  if (assigned) reject_fmt("Cannot assign %S", assigned.get());
}

// The walk: the node tests of the four kinds, and every other node's children in field order
// (what the visitor of the base class reaches), without recursion in C.
void walk(Check& c, PyObject* root) {
  Walk w;
  w.push(Ref::borrow(root), -1, -1);
  TypeInfo scratch;
  while (PyObject* node = w.next()) {
    const TypeInfo& info = type_info(node, scratch);
    switch (info.kind) {
      case Kind::Import:
        import_test(c, node, VX_STR(""));
        break;
      case Kind::ImportFrom:
        import_from_test(c, node);
        break;
      case Kind::Name:
        name_test(c, node);
        break;
      case Kind::Attribute:
        attribute_test(c, node);
        break;
      case Kind::Other: {
        if (info.binds) binding_test(node, info.binds);
        Ref fields = fields_of(node, info);
        Ref seq = vx::check(PySequence_Tuple(fields.get()));
        for (Py_ssize_t i = PyTuple_GET_SIZE(seq.get()) - 1; i >= 0; --i) {
          Ref v = vx::getattr_opt(node, PyTuple_GET_ITEM(seq.get(), i));
          if (!v) continue;
          if (PyList_Check(v.get())) {
            for (Py_ssize_t k = PyList_GET_SIZE(v.get()) - 1; k >= 0; --k) {
              PyObject* item = PyList_GET_ITEM(v.get(), k);
              if (is_node(item)) w.push(Ref::borrow(item), i, k);
            }
          } else if (is_node(v.get())) {
            w.push(std::move(v), i, -1);
          }
        }
        w.expand();
        break;
      }
    }
  }
}

// A visit of a subclass with visitors of its own: dispatch by class name, as the base does.
Ref visit_by_method(Check& c, PyObject* node) {
  vx::RecursionGuard guard(" while checking a syntax tree");
  TypeInfo scratch;
  const TypeInfo& info = type_info(node, scratch);
  if (info.binds) binding_test(node, info.binds);
  Ref type_name = type_name_of(node);
  // Interned: the type attribute cache keeps the names it is asked for.
  PyObject* name = vx::check(PyUnicode_FromFormat("visit_%S", type_name.get())).release();
  PyUnicode_InternInPlace(&name);
  Ref method_name = Ref::steal(name);
  Ref method = vx::getattr_opt(c.self, method_name.get());
  if (method) return vx::call(method.get(), node);
  return vx::call_method(c.self, VX_STR("generic_visit"), node);
}

// ---------------------------------------------------------------------------------------
// Local module files

Ref os_path_call(PyObject* fn, PyObject* path) {
  Ref os_path = vx::getattr(module_global(VX_STR("os")), VX_STR("path"));
  return vx::call_method(os_path.get(), fn, path);
}

bool is_file(PyObject* path) { return vx::truth(os_path_call(VX_STR("isfile"), path).get()); }
bool is_dir(PyObject* path) { return vx::truth(os_path_call(VX_STR("isdir"), path).get()); }

PyObject* extension_suffixes() {
  if (!g_extension_suffixes) {
    Ref machinery = vx::import("importlib.machinery");
    Ref suffixes = vx::getattr(machinery.get(), VX_STR("EXTENSION_SUFFIXES"));
    g_extension_suffixes = vx::check(PySequence_Tuple(suffixes.get())).release();
  }
  return g_extension_suffixes;
}

// The local file that importing `name` would load, relative to the working directory, looked
// for as the import system's finder does in one directory: a package directory's __init__
// before a module, and within each an extension module before source before a sourceless
// compiled file. Empty when there is none.
Ref find_local(PyObject* name, Found* found) {
  if (!PyUnicode_Check(name)) vx::raise(PyExc_TypeError, "module name must be a text, not %.200s", Py_TYPE(name)->tp_name);
  Ref base = vx::check(PyUnicode_Replace(name, VX_STR("."), VX_STR("/"), -1));
  auto look = [&](PyObject* stem) -> Ref {
    PyObject* suffixes = extension_suffixes();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(suffixes); ++i) {
      Ref p = vx::check(PyUnicode_Concat(stem, PyTuple_GET_ITEM(suffixes, i)));
      if (is_file(p.get())) {
        *found = Found::Compiled;
        return p;
      }
    }
    Ref source = vx::check(PyUnicode_Concat(stem, VX_STR(".py")));
    if (is_file(source.get())) {
      *found = Found::Source;
      return source;
    }
    Ref compiled = vx::check(PyUnicode_Concat(stem, VX_STR(".pyc")));
    if (is_file(compiled.get())) {
      *found = Found::Compiled;
      return compiled;
    }
    return Ref();
  };
  if (is_dir(base.get())) {
    Ref init = vx::check(PyUnicode_Concat(base.get(), VX_STR("/__init__")));
    Ref p = look(init.get());
    if (p) return p;
  }
  return look(base.get());
}

Ref read_bytes(PyObject* path) {
  Ref io = vx::import("io");
  Ref f = vx::call_method(io.get(), VX_STR("open_code"), path);
  PyObject* data = PyObject_CallMethodNoArgs(f.get(), VX_STR("read"));
  Ref failure;
  if (!data) failure = vx::take_raised();
  PyObject* closed = PyObject_CallMethodNoArgs(f.get(), VX_STR("close"));
  if (failure) {
    if (!closed) PyErr_Clear();  // the read error is the one to report
    Py_XDECREF(closed);
    vx::restore_raised(std::move(failure));
    throw vx::Error{};
  }
  Ref owned = Ref::steal(data);
  if (!closed) throw vx::Error{};
  Py_DECREF(closed);
  return owned;
}

Ref joined_cycle(Check& c, size_t from, PyObject* name) {
  Ref parts = vx::check(PyList_New(0));
  for (size_t i = from; i < c.chain.size(); ++i) vx::check_status(PyList_Append(parts.get(), c.chain[i].name.get()));
  vx::check_status(PyList_Append(parts.get(), name));
  return vx::check(PyUnicode_Join(VX_STR(" -> "), parts.get()));
}

std::string key_of(PyObject* path) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(path, &n);
  if (!s) throw vx::Error{};
  return std::string(s, (size_t)n);
}

// Marks a file as being checked; a failure forgets it again.
class Checking {
 public:
  Checking(Check& c, const std::string& key, PyObject* name, PyObject* path) : c_(c), key_(key) {
    c_.files[key_] = false;
    c_.chain.push_back(Frame{Ref::borrow(name), Ref::borrow(path), {}});
  }
  ~Checking() {
    c_.chain.pop_back();
    if (done_)
      c_.files[key_] = true;
    else
      c_.files.erase(key_);
  }
  void done() { done_ = true; }

 private:
  Check& c_;
  std::string key_;
  bool done_ = false;
};

// A file that passed, for the loaders: its relative imports spelled out as the check resolved
// them, and its tree kept under the module's name with the file's real path.
void collect_file(Check& c, PyObject* name, PyObject* path, PyObject* tree) {
  for (const auto& relative : c.chain.back().relative) {
    vx::setattr(relative.first.get(), VX_STR("module"), relative.second.get());
    Ref absolute = vx::integer(0);
    vx::setattr(relative.first.get(), VX_STR("level"), absolute.get());
  }
  Ref real = os_path_call(VX_STR("realpath"), path);
  Ref entry = vx::tuple_of({real.get(), tree});
  vx::check_status(PyDict_SetItem(c.collect->modules.get(), name, entry.get()));
}

// Runs the local file of `name`, if there is one, through the same check; `parent` marks a
// package that the import system runs before the module asked for.
void check_file(Check& c, PyObject* name, bool parent) {
  Found found = Found::Source;
  Ref path = find_local(name, &found);
  if (!path) return;
  if (found == Found::Compiled) reject_fmt("Cannot import %S: compiled module %S has no source to check", name, path.get());
  std::string key = key_of(path.get());
  auto it = c.files.find(key);
  if (it != c.files.end()) {
    if (it->second || parent) return;  // checked already; or the package whose file we are in
    size_t from = 0;
    for (size_t i = 0; i < c.chain.size(); ++i)
      if (key_of(c.chain[i].path.get()) == key) from = i;
    Ref cycle = joined_cycle(c, from, name);
    reject_fmt("Cannot import %S: import cycle %S", name, cycle.get());
  }
  vx::RecursionGuard guard(" while checking local modules");
  Checking checking(c, key, name, path.get());
  Ref source = read_bytes(path.get());
  Ref tree = parse(source.get(), path.get(), path.get());
  if (c.fast) {
    try {
      walk(c, tree.get());
    } catch (const vx::Error&) {
      wrap_raised();
      throw;
    }
  } else {
    vx::call_method(c.self, VX_STR("visit"), tree.get());
  }
  if (c.collect) collect_file(c, name, path.get(), tree.get());
  checking.done();
}

// Importing a.b.c runs a, then a.b, then a.b.c: each local file among them is checked.
// `package_itself`: a.b.c is a package that runs before the file being checked.
void check_module(Check& c, PyObject* name, bool package_itself) {
  if (PyUnicode_Check(name)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PyUnicode_READ_CHAR(name, i) != '.') continue;
      if (i == 0) continue;
      Ref prefix = vx::check(PyUnicode_Substring(name, 0, i));
      check_file(c, prefix.get(), true);
    }
  }
  check_file(c, name, package_itself);
}

// ---------------------------------------------------------------------------------------
// Lists and patterns

Ref build_pattern(const char* head, PyObject* group, const char* tail) {
  Ref re = module_global(VX_STR("re"));
  Ref text = vx::check(PyUnicode_FromFormat("%s%U%s", head, group, tail));
  return vx::call_method(re.get(), VX_STR("compile"), text.get());
}

void reset_lists(PyObject* self, PyObject* dis_import, PyObject* dis_global) {
  Ref joined = vx::check(PyUnicode_Join(VX_STR("|"), dis_import));
  // An empty list denies nothing: its group matches no text at all (not even '').
  Ref group = PyUnicode_GET_LENGTH(joined.get()) == 0 ? vx::text("((?!))")
                                                       : vx::check(PyUnicode_FromFormat("(%U)", joined.get()));
  Ref import_pattern = build_pattern("(^|.*\\.)", group.get(), "(\\.|$)");
  Ref expr_pattern = build_pattern("\\'", group.get(), "\\'");
  vx::setattr(self, VX_STR("DIS_ALLOWED_IMPORT"), dis_import);
  vx::setattr(self, VX_STR("DIS_ALLOWED_IMPORT_PATTERN"), import_pattern.get());
  vx::setattr(self, VX_STR("DIS_ALLOWED_EXPR_PATTERN"), expr_pattern.get());
  vx::setattr(self, VX_STR("DIS_ALLOWED_GLOBAL"), dis_global);
}

// Names of `defaults` that remain once `allowed` is taken away, in the order of `order`
// (then any name added to the set by hand), so the lists read the same from run to run.
Ref remaining(PyObject* defaults, PyObject* order, PyObject* allowed) {
  Ref left = vx::check(PyNumber_Subtract(defaults, allowed));
  Ref out = vx::check(PyList_New(0));
  Ref it = vx::check(PyObject_GetIter(order));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref name = Ref::steal(raw);
    int has = PySet_Contains(left.get(), name.get());
    if (has < 0) throw vx::Error{};
    if (has) {
      vx::check_status(PyList_Append(out.get(), name.get()));
      vx::check_status(PySet_Discard(left.get(), name.get()));
    }
  }
  if (PyErr_Occurred()) throw vx::Error{};
  if (PySet_GET_SIZE(left.get()) > 0) {
    Ref rest = vx::check(PySequence_List(left.get()));
    PyObject* sorted = PyObject_CallMethod(rest.get(), "sort", nullptr);
    if (!sorted) PyErr_Clear();  // names that do not order among themselves keep set order
    Py_XDECREF(sorted);
    Ref extended = vx::check(PySequence_InPlaceConcat(out.get(), rest.get()));
  }
  return vx::check(PyList_AsTuple(out.get()));
}

// ---------------------------------------------------------------------------------------
// Methods

PyObject* init_body(const vx::Args& a) {
  vx::call_method(a[0], VX_STR("_reset_dis"));
  return vx::none().release();
}

// _reset_dis(self, dis_import=DIS_ALLOWED_IMPORT, dis_global=DIS_ALLOWED_GLOBAL): its defaults
// are objects, so it binds its own arguments.
PyObject* reset_dis_private_body(const vx::Args& a) {
  static const char* const names[] = {"self", "dis_import", "dis_global"};
  PyObject* bound[3] = {nullptr, nullptr, nullptr};
  if (a.nargs > 3)
    vx::raise(PyExc_TypeError, "Transformer._reset_dis() takes from 1 to 3 positional arguments but %zd were given",
              a.nargs);
  for (Py_ssize_t i = 0; i < a.nargs; ++i) bound[i] = a.argv[i];
  Py_ssize_t nkw = a.kwnames ? PyTuple_GET_SIZE(a.kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(a.kwnames, k);
    int slot = -1;
    for (int i = 0; i < 3; ++i)
      if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) slot = i;
    if (slot < 0) vx::raise(PyExc_TypeError, "Transformer._reset_dis() got an unexpected keyword argument '%U'", key);
    if (bound[slot])
      vx::raise(PyExc_TypeError, "Transformer._reset_dis() got multiple values for argument '%s'", names[slot]);
    bound[slot] = a.argv[a.nargs + k];
  }
  if (!bound[0]) vx::raise(PyExc_TypeError, "Transformer._reset_dis() missing 1 required positional argument: 'self'");
  reset_lists(bound[0], bound[1] ? bound[1] : g_default_import, bound[2] ? bound[2] : g_default_global);
  return vx::none().release();
}

PyObject* reset_dis_body(const vx::Args& a) {
  PyObject* self = a[0];
  Ref imp = vx::getattr(self, VX_STR("DIS_ALLOWED_IMPORT"));
  Ref glob = vx::getattr(self, VX_STR("DIS_ALLOWED_GLOBAL"));
  if (imp.get() != vx::global(a, VX_STR("DIS_ALLOWED_IMPORT")).get() ||
      glob.get() != vx::global(a, VX_STR("DIS_ALLOWED_GLOBAL")).get())
    vx::call_method(self, VX_STR("_reset_dis"));
  return vx::none().release();
}

PyObject* reduce_dis_body(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* r_dis = a[1];
  if (!vx::truth(r_dis)) return vx::none().release();
  Ref allowed = vx::check(PySet_New(nullptr));
  vx::Iter names(r_dis);
  while (Ref name = names.next()) {
    check_signals();
    vx::check_status(PySet_Add(allowed.get(), name.get()));
  }
  Ref imp = remaining(vx::global(a, VX_STR("DIS_ALLOWED_IMPORT_SET")).get(),
                      vx::global(a, VX_STR("DIS_ALLOWED_IMPORT")).get(), allowed.get());
  Ref glob = remaining(vx::global(a, VX_STR("DIS_ALLOWED_GLOBAL_SET")).get(),
                       vx::global(a, VX_STR("DIS_ALLOWED_GLOBAL")).get(), allowed.get());
  vx::call_method(self, VX_STR("_reset_dis"), imp.get(), glob.get());
  return vx::none().release();
}

// visit: what escapes the walk comes out as one InputRejected carrying it.
PyObject* visit_body(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* node = a[1];
  try {
    Scope scope(self);
    Check& c = *scope;
    if (c.fast) {
      walk(c, node);
      return Py_NewRef(node);
    }
    // A subclass's walk comes through here for each node it visits (held by its caller).
    c.visiting.push(node, -1, -1);
    struct Leave {
      Path& path;
      ~Leave() { path.pop(); }
    } leave{c.visiting};
    return visit_by_method(c, node).release();
  } catch (const vx::Error&) {
    wrap_raised();
  }
  return nullptr;
}

PyObject* visit_import_body(const vx::Args& a) {
  Scope scope(a[0]);
  import_test(*scope, a[1], a[2]);
  return Py_NewRef(a[1]);
}

PyObject* visit_import_from_body(const vx::Args& a) {
  Scope scope(a[0]);
  import_from_test(*scope, a[1]);
  return Py_NewRef(a[1]);
}

PyObject* visit_name_body(const vx::Args& a) {
  Scope scope(a[0]);
  name_test(*scope, a[1]);
  return Py_NewRef(a[1]);
}

PyObject* visit_attribute_body(const vx::Args& a) {
  Scope scope(a[0]);
  attribute_test(*scope, a[1]);
  return Py_NewRef(a[1]);
}

PyObject* get_import_path_body(const vx::Args& a) {
  Found found = Found::Source;
  Ref path = find_local(a[1], &found);
  return path ? path.release() : vx::none().release();
}

PyObject* dis_allowed_body(const vx::Args& a) {
  Scope scope(a[0]);
  return vx::boolean(dis_allowed(*scope, a[1])).release();
}

PyObject* dis_allowed_path_body(const vx::Args& a) {
  Scope scope(a[0]);
  check_module(*scope, a[1]);
  return vx::boolean(false).release();
}

PyObject* dis_allowed_global_body(const vx::Args& a) {
  Scope scope(a[0]);
  return vx::boolean(dis_allowed_global(*scope, a[1])).release();
}

// ---------------------------------------------------------------------------------------

PyObject* ast_parse_body(const vx::Args& a) {
  PyObject* code = a[0];
  PyObject* safe_mode = a[1];
  Ref transformer = vx::global(a, VX_STR("transformer"));
  vx::call_method(transformer, VX_STR("reset_dis"));
  if (PyUnicode_Check(safe_mode)) {
    Ref pieces = vx::check(PyUnicode_Split(safe_mode, VX_STR(","), -1));
    vx::call_method(transformer, VX_STR("reduce_dis"), pieces.get());
  }
  Ref tree = parse(code, nullptr, VX_STR("the strategy"));
  // The local modules that this check passes go with the tree, for the loaders.
  Collector collector{transformer.get(), vx::check(PyDict_New())};
  struct Collecting {
    Collector* outer = t_collect;
    explicit Collecting(Collector* c) { t_collect = c; }
    ~Collecting() { t_collect = outer; }
  } collecting(&collector);
  Ref checked = vx::call_method(transformer, VX_STR("visit"), tree.get());
  if (PyDict_GET_SIZE(collector.modules.get()) > 0)
    vx::setattr(checked.get(), VX_STR("_voxtrel_modules"), collector.modules.get());
  return checked.release();
}

Ref text_tuple(const char* const* names, size_t n) {
  Ref t = vx::check(PyTuple_New((Py_ssize_t)n));
  for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.get(), (Py_ssize_t)i, vx::check(PyUnicode_InternFromString(names[i])).release());
  return t;
}

void set_reset_signature(PyObject* fn) {
  Ref inspect = vx::import("inspect");
  Ref parameter = vx::getattr(inspect.get(), "Parameter");
  Ref kind = vx::getattr(parameter.get(), "POSITIONAL_OR_KEYWORD");
  Ref self_name = vx::text("self");
  Ref p0 = vx::call(parameter.get(), self_name.get(), kind.get());
  Ref n1 = vx::text("dis_import"), n2 = vx::text("dis_global");
  Ref p1 = vx::call_kw(parameter.get(), {n1.get(), kind.get()}, {{"default", g_default_import}});
  Ref p2 = vx::call_kw(parameter.get(), {n2.get(), kind.get()}, {{"default", g_default_global}});
  Ref params = vx::list_of({p0.get(), p1.get(), p2.get()});
  Ref sig = vx::call(vx::getattr(inspect.get(), "Signature").get(), params.get());
  vx::setattr(fn, VX_STR("__signature__"), sig.get());
}

}  // namespace

VX_MODULE(transformer, "voxtrel.utils.transformer", "Safe-mode check of a strategy's syntax tree.") {
  g_dict = Py_NewRef(m.dict());
  Ref os = m.import("os");
  m.import("re");
  Ref ast = m.import("ast");
  m.import_from("IPython.core.error", "InputRejected");

  Ref ast_node = vx::getattr(ast, "AST");
  g_ast_node = reinterpret_cast<PyTypeObject*>(ast_node.release());  // kept for the life of the module
  g_store = reinterpret_cast<PyTypeObject*>(vx::getattr(ast, "Store").release());
  g_del = reinterpret_cast<PyTypeObject*>(vx::getattr(ast, "Del").release());
  Ref protected_names = text_tuple(kProtected, sizeof(kProtected) / sizeof(kProtected[0]));
  g_protected = vx::check(PyFrozenSet_New(protected_names.get())).release();
  register_binders();
  register_node_classes(ast.get());

  Ref deny_import = text_tuple(kDenyImport, sizeof(kDenyImport) / sizeof(kDenyImport[0]));
  Ref deny_global = text_tuple(kDenyGlobal, sizeof(kDenyGlobal) / sizeof(kDenyGlobal[0]));
  m.add("DIS_ALLOWED_IMPORT", deny_import);
  m.add("DIS_ALLOWED_GLOBAL", deny_global);
  m.add("DIS_ALLOWED_IMPORT_SET", vx::check(PySet_New(deny_import.get())));
  m.add("DIS_ALLOWED_GLOBAL_SET", vx::check(PySet_New(deny_global.get())));
  g_default_import = Py_NewRef(deny_import.get());
  g_default_global = Py_NewRef(deny_global.get());

  Ref node_transformer = vx::getattr(ast, "NodeTransformer");
  vx::ClassBuilder cb = m.cls("Transformer", {node_transformer.get()});
  cb.doc("ast for Transformer");
  cb.method("__init__", "self", init_body);
  cb.raw_method("_reset_dis", reset_dis_private_body);
  set_reset_signature(vx::dict_item(cb.ns(), VX_STR("_reset_dis")).get());
  cb.method("reset_dis", "self", reset_dis_body);
  cb.method("reduce_dis", "self, r_dis", reduce_dis_body);
  cb.method("visit", "self, node", visit_body);
  cb.method("visit_Import", "self, node, module=''", visit_import_body);
  cb.method("visit_ImportFrom", "self, node", visit_import_from_body);
  cb.method("visit_Name", "self, node", visit_name_body);
  cb.method("visit_Attribute", "self, node", visit_attribute_body);
  cb.method("_Transformer__get_import_path", "self, name", get_import_path_body);
  cb.method("_Transformer__dis_allowed", "self, name", dis_allowed_body);
  cb.method("_Transformer__dis_allowed_path", "self, name", dis_allowed_path_body);
  cb.method("_Transformer__dis_allowed_global", "self, name", dis_allowed_global_body);
  for (const char* name : {"visit", "visit_Import", "visit_ImportFrom", "visit_Name", "visit_Attribute"}) {
    Ref key = vx::check(PyUnicode_InternFromString(name));
    Ref fn = vx::dict_item(cb.ns(), key.get());
    g_own_visitors.emplace_back(key.release(), fn.release());
  }
  Ref cls = cb.build();
  g_class = cls.get();
  Py_INCREF(g_class);

  m.add("transformer", vx::call(g_class));
  m.def("ast_parse", "code, safe_mode=True", ast_parse_body,
        "The module syntax tree of `code` once it passed the safe-mode check.");

  m.add("ipytransformer", Py_None);
  Ref environ = vx::getattr(os, "environ");
  Ref inner_user = vx::call_method(environ.get(), VX_STR("get"), VX_STR("INNER_USER"), VX_STR("0"));
  if (vx::compare(inner_user.get(), VX_STR("0"), Py_EQ)) {
    Ref ipy = vx::call(g_class);
    m.add("ipytransformer", ipy);
    Ref allowed = vx::call_method(environ.get(), VX_STR("get"), VX_STR("ALLOWED_APIS"));
    m.add("allowed_apis", allowed);
    Ref pieces = vx::none();
    if (PyUnicode_Check(allowed.get()) && PyUnicode_GET_LENGTH(allowed.get()) > 0)
      pieces = vx::check(PyUnicode_Split(allowed.get(), VX_STR(","), -1));
    vx::call_method(ipy.get(), VX_STR("reduce_dis"), pieces.get());
  }
}
