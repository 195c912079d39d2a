// Performance and risk statistics of a strategy's periodic returns against its benchmark.
//
// The class is a plain Python class whose state lives in the instance __dict__; the numeric
// work runs in kernels.inc over float64 views of the two series, each statistic in the fewest
// passes its definition allows. No floating-point edge case prints a warning.
#include "vx/raised_exception.hpp"
#include "vx/vx.hpp"

// Has to stand before the numpy header, which reads it while being included.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

using vx::Ref;

// Stands for a statistic that is undefined, whereas None in a cache means not computed yet. A
// cached NaN is therefore a result and is not computed again.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// memcpy carries the bit pattern over without reading one type through a pointer to another, which
// the aliasing rules forbid.
inline double bits_to_double(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// The kernels of one instruction set.
struct Kernels {
  // Every kernel takes its length as one count, so the two-series kernels rely on the caller to
  // have checked that both series are equally long. This one is paired with expm1 in total_return.
  double (*sum_log1p)(const double*, Py_ssize_t);
  double (*sum)(const double*, Py_ssize_t);
  // The last argument is the mean found by an earlier pass.
  double (*sum_sq_dev)(const double*, Py_ssize_t, double);
  double (*sum_excess)(const double*, Py_ssize_t, double);
  // The last two arguments are the risk-free rate per period and the mean excess return, in that
  // order.
  double (*sum_sq_excess_dev)(const double*, Py_ssize_t, double, double);
  // Writes the strategy's sum to element 0 and the benchmark's to element 1; beta_of turns them
  // into the two means.
  void (*sum2)(const double*, const double*, Py_ssize_t, double[2]);
  // Takes the strategy's mean, then the benchmark's. beta_of uses element 0 of the output as the
  // covariance sum and element 1 as the benchmark's variance sum.
  void (*cross_sums)(const double*, const double*, Py_ssize_t, double, double, double[2]);
  double (*sum_alpha_terms)(const double*, const double*, Py_ssize_t, double, double);
  double (*sum_active)(const double*, const double*, Py_ssize_t);
  double (*sum_sq_active_dev)(const double*, const double*, Py_ssize_t, double);
  double (*sum_shortfall_sq)(const double*, const double*, Py_ssize_t);
  // The result is signed: calmar expects a fall to be negative, and max_drawdown strips the sign.
  // The caller never passes an empty series.
  double (*drawdown)(const double*, Py_ssize_t);
};

namespace generic {
#include "kernels.inc"
}  // namespace generic

#if defined(__GNUC__) && defined(__x86_64__)
// Four lanes instead of two; the same operations, so the same bits.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#include "kernels.inc"
}  // namespace avx2
#pragma GCC pop_options
#endif

// Starts on the generic set, so the pointer is usable even before choose_kernels has run.
const Kernels* kern = &generic::kernels;

void choose_kernels() {
#if defined(__GNUC__) && defined(__x86_64__)
  __builtin_cpu_init();
  // AVX2 instructions stop the process on a processor without them, so the choice is made at run
  // time. The preprocessor condition must match the one around namespace avx2, which does not
  // exist on other targets.
  if (__builtin_cpu_supports("avx2")) kern = &avx2::kernels;
#endif
}

// ---------------------------------------------------------------------------------------
// The series

struct Series {
  Ref array;  // a C-contiguous float64 array
  // Points into the buffer owned by array, so it is valid only as long as that reference is held.
  const double* data = nullptr;
  Py_ssize_t n = 0;
};

// A float64 view of a one-dimensional numeric array, or of anything numpy turns into one.
Series as_series(PyObject* obj, const char* name) {
  // Tested before the conversion, because numpy would wrap None in an object array and the error
  // would then complain about its type.
  if (obj == Py_None)
    vx::raise(PyExc_TypeError,
              "%s is None: all() has released the series, so a statistic not computed before "
              "can no longer be computed",
              name);
  Ref arr = PyArray_Check(obj) ? Ref::borrow(obj) : vx::check(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
  auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
  PyArray_Descr* descr = PyArray_DESCR(a);
  // Accepts booleans, signed and unsigned integers and floats. The check has to precede the forced
  // cast below, which would otherwise drop the imaginary part of complex numbers or try to convert
  // text and objects.
  bool real = descr->kind == 'b' || descr->kind == 'i' || descr->kind == 'u' || descr->kind == 'f';
  if (!real || PyDataType_HASFIELDS(descr))
    vx::raise(PyExc_TypeError, "%s must be an array of real numbers, not of %R", name,
              reinterpret_cast<PyObject*>(descr));
  // A lone number becomes an array with no dimensions and is refused here, as is a table with
  // several columns.
  if (PyArray_NDIM(a) != 1)
    vx::raise(PyExc_ValueError, "%s must be one-dimensional, got %d dimensions", name, PyArray_NDIM(a));
  // An aligned, contiguous float64 array in native byte order is used in place. Others, such as
  // float32, integers or a strided slice like x[::2], are copied, since the kernels step through
  // plain adjacent doubles.
  if (!(PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISCARRAY_RO(a) && PyArray_ISNOTSWAPPED(a))) {
    // The forced cast also admits types wider than double, such as long double, at the price of
    // rounding.
    arr = vx::check(PyArray_FROMANY(arr.get(), NPY_DOUBLE, 1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST));
    a = reinterpret_cast<PyArrayObject*>(arr.get());
  }
  Series s;
  s.data = static_cast<const double*>(PyArray_DATA(a));
  s.n = PyArray_SIZE(a);
  // Moving the reference leaves the buffer where it is, so the data pointer taken above stays
  // valid.
  s.array = std::move(arr);
  return s;
}

[[noreturn]] void length_mismatch(Py_ssize_t n, Py_ssize_t m) {
  vx::raise(PyExc_ValueError,
            "daily_returns and benchmark_daily_returns must have the same length, got %zd and %zd", n, m);
}

// ---------------------------------------------------------------------------------------
// The statistics over the series

double total_return(const Series& p) { return std::expm1(kern->sum_log1p(p.data, p.n)); }

// Does not check for n = 0; its one caller, sd1, is reached only with two or more values.
double mean(const Series& p) { return kern->sum(p.data, p.n) / (double)p.n; }

// Sample standard deviation (divisor n - 1), the mean first.
double sd1(const Series& p) {
  double m = mean(p);
  // Needs n >= 2, which volatility_into ensures. For 0.01 and 0.03 the mean is 0.02, the squared
  // deviations add up to 0.0002, the divisor is 1 and the result is about 0.01414.
  return std::sqrt(kern->sum_sq_dev(p.data, p.n, m) / (double)(p.n - 1));
}

// Covariance over the benchmark's variance, both with divisor n - 1.
double beta_of(const Series& p, const Series& b) {
  // Needs n >= 2 and equal lengths. For returns 0.01, 0.03 against 0.00, 0.01 the means are 0.02
  // and 0.005, c is {0.0001, 0.00005} and beta is 2.
  double s[2], c[2];
  kern->sum2(p.data, b.data, p.n, s);
  kern->cross_sums(p.data, b.data, p.n, s[0] / (double)p.n, s[1] / (double)p.n, c);
  // The factor cancels on paper but takes part in the rounding, so leaving it out could change the
  // last bits. A benchmark variance of 0 yields NaN or infinity, not an exception.
  double f = 1.0 / (double)(p.n - 1);
  return (c[0] * f) / (c[1] * f);
}

// ---------------------------------------------------------------------------------------
// Instance state

double as_double(PyObject* o) {
  double d = PyFloat_AsDouble(o);
  // -1.0 is both the error marker and a legitimate value, for instance the return of a total loss,
  // so only a pending exception tells them apart.
  if (d == -1.0 && PyErr_Occurred()) throw vx::Error{};
  return d;
}

Ref field(PyObject* self, PyObject* name) { return vx::getattr(self, name); }

double field_double(PyObject* self, PyObject* name) {
  Ref v = field(self, name);
  return as_double(v.get());
}

// Returns the very object it cached, so the first read of a property and the later ones give the
// same float.
Ref store(PyObject* self, PyObject* name, double value) {
  Ref f = vx::check(PyFloat_FromDouble(value));
  vx::setattr(self, name, f.get());
  return f;
}

#define PORTFOLIO VX_STR("_portfolio")
#define BENCHMARK VX_STR("_benchmark")

// Fetches and converts the series on each call, so input that is not already plain float64 is
// copied anew for every statistic. Once all() has run, this raises the TypeError of as_series.
Series portfolio(PyObject* self) {
  Ref o = field(self, PORTFOLIO);
  return as_series(o.get(), "daily_returns");
}

// The benchmark, which must match the strategy series in length.
Series benchmark(PyObject* self, const Series& p) {
  Ref o = field(self, BENCHMARK);
  Series b = as_series(o.get(), "benchmark_daily_returns");
  // Checked again at each use because _benchmark is an ordinary attribute that can be replaced
  // after __init__, and the kernels would read p.n values from it regardless.
  if (b.n != p.n) length_mismatch(p.n, b.n);
  return b;
}

double annual_factor(PyObject* self) { return field_double(self, VX_STR("_annual_factor")); }
double daily_rf(PyObject* self) { return field_double(self, VX_STR("_daily_risk_free_rate")); }

double read(PyObject* self, PyObject* name) { return field_double(self, name); }

// Returns the cache (a new reference) or an empty Ref when it holds None.
Ref cached(PyObject* self, PyObject* name) {
  Ref v = field(self, name);
  // An empty Ref tests false, which lets callers write the cache hit as a single if statement.
  if (v.get() == Py_None) return Ref();
  return v;
}

// A property over a cache filled by a _calc_ method.
PyObject* via_calc(PyObject* self, PyObject* cache, PyObject* calc) {
  Ref v = field(self, cache);
  if (v.get() != Py_None) return v.release();
  vx::call_method(self, calc);
  // Reads the attribute again because the calc method leaves its results there and its return
  // value is ignored.
  return field(self, cache).release();
}

// ---------------------------------------------------------------------------------------
// Module functions

// A missing key becomes a ValueError whose context is the KeyError, as in Python's
// `except KeyError: raise ValueError(...)`; any other failure of the lookup passes unchanged.
PyObject* annual_factor_fn(const vx::Args& a) {
  PyObject* period = a[0];
  // The table is looked up by name on each call, so entries added to it later are honoured.
  Ref table = vx::global(a, VX_STR("ANNUALIZATION_FACTORS"));
  PyObject* factor = PyObject_GetItem(table.get(), period);
  // Null with an error other than KeyError, such as the TypeError for an unhashable period, goes
  // straight back to the caller.
  if (factor || !PyErr_ExceptionMatches(PyExc_KeyError)) return factor;
  // Takes the pending KeyError out of the way, since the calls that build the message must not
  // start with an exception set.
  Ref key_error = vx::take_raised();
  vx::while_handling(key_error.get(), [&] {
    // Listing a dictionary gives its keys in insertion order. With the table built at load,
    // "yearly" produces "period cannot be yearly, possible values: daily, weekly, monthly".
    Ref keys = vx::check(PySequence_List(table.get()));
    Ref joined = vx::check(PyUnicode_Join(VX_STR(", "), keys.get()));
    Ref shown = vx::str_of(period);
    vx::raise(PyExc_ValueError, "period cannot be %U, possible values: %U", shown.get(), joined.get());
  });
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Risk

PyObject* risk_init(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* returns = a[1];
  PyObject* bench = a[2];
  PyObject* rf = a[3];
  PyObject* days = a[4];
  PyObject* period = a[5];

  // Checked whatever the optimisation flag: unequal lengths would pair periods that do not
  // belong together and read past the end of the shorter series.
  Py_ssize_t n = PyObject_Length(returns);
  // PyObject_Length returns -1 with an exception set for an object without a length. Both lengths
  // are settled before the first attribute is written, so a refused call leaves no partial state.
  if (n < 0) throw vx::Error{};
  Py_ssize_t m = PyObject_Length(bench);
  if (m < 0) throw vx::Error{};
  if (n != m) length_mismatch(n, m);

  // The objects are stored as passed in, not converted. Later changes made in place to an array
  // show up in statistics computed afterwards, but not in the returns computed below.
  vx::setattr(self, PORTFOLIO, returns);
  vx::setattr(self, BENCHMARK, bench);
  vx::setattr(self, VX_STR("_risk_free_rate"), rf);
  // The module function and the attribute share this name: the function maps the period to a
  // number, which the attribute then holds. An unknown period raises here, before any statistic is
  // computed.
  Ref af = vx::call(vx::global(a, VX_STR("_annual_factor")), period);
  vx::setattr(self, VX_STR("_annual_factor"), af.get());
  // Simple division without compounding: a yearly rate of 0.0244 at 244 periods gives 0.0001 per
  // period.
  Ref drf = vx::check(PyNumber_TrueDivide(rf, af.get()));
  vx::setattr(self, VX_STR("_daily_risk_free_rate"), drf.get());
  vx::setattr(self, VX_STR("_alpha"), Py_None);
  vx::setattr(self, VX_STR("_beta"), Py_None);
  vx::setattr(self, VX_STR("_sharpe"), Py_None);

  Series p = as_series(returns, "daily_returns");
  // expm1 of the summed log1p values equals the product of (1 + r) minus 1. Returns of 0.10 and
  // -0.10 give 1.1 * 0.9 - 1 = -0.01.
  double ret = total_return(p);
  store(self, VX_STR("_return"), ret);
  // 365 / days in the host's arithmetic; a numpy zero would give inf with a warning, so any
  // zero is refused the way the host refuses a Python zero.
  if (!PyLong_CheckExact(days) && !PyFloat_CheckExact(days)) {
    Ref zero = vx::integer(0);
    if (vx::compare(days, zero.get(), Py_EQ)) vx::raise(PyExc_ZeroDivisionError, "division by zero");
  }
  Ref days_a_year = vx::integer(365);
  // days is thus measured against a 365-day year, whereas the period factor for daily returns is
  // 244. With days = 73 the exponent is 5, and a total return of 0.1 becomes 1.1^5 - 1 = 0.61051 a
  // year.
  Ref q = vx::check(PyNumber_TrueDivide(days_a_year.get(), days));
  double exponent = as_double(q.get());
  store(self, VX_STR("_annual_return"), std::pow(1.0 + ret, exponent) - 1.0);

  Series b = as_series(bench, "benchmark_daily_returns");
  // Compares the sizes of the converted arrays, which need not agree with what len() reported for
  // the original objects.
  if (b.n != p.n) length_mismatch(p.n, b.n);
  double bret = total_return(b);
  store(self, VX_STR("_benchmark_return"), bret);
  store(self, VX_STR("_benchmark_annual_return"), std::pow(1.0 + bret, exponent) - 1.0);

  // The caches must exist as None, because cached() and via_calc read them as attributes and a
  // missing one would raise AttributeError. Running __init__ again resets them.
  for (PyObject* name : {VX_STR("_max_drawdown"), VX_STR("_volatility"), VX_STR("_annual_volatility"),
                         VX_STR("_benchmark_volatility"), VX_STR("_benchmark_annual_volatility"),
                         VX_STR("_information_ratio"), VX_STR("_sortino"), VX_STR("_tracking_error"),
                         VX_STR("_annual_tracking_error"), VX_STR("_downside_risk"),
                         VX_STR("_annual_downside_risk"), VX_STR("_calmar"), VX_STR("_avg_excess_return")})
    vx::setattr(self, name, Py_None);
  Py_RETURN_NONE;
}

// This and the three properties below return what __init__ stored, so they keep working after
// all() has released the series.
PyObject* return_rate(const vx::Args& a) { return field(a[0], VX_STR("_return")).release(); }
PyObject* annual_return(const vx::Args& a) { return field(a[0], VX_STR("_annual_return")).release(); }
PyObject* benchmark_return(const vx::Args& a) { return field(a[0], VX_STR("_benchmark_return")).release(); }
PyObject* benchmark_annual_return(const vx::Args& a) {
  return field(a[0], VX_STR("_benchmark_annual_return")).release();
}

PyObject* alpha(const vx::Args& a) {
  PyObject* self = a[0];
  if (Ref v = cached(self, VX_STR("_alpha"))) return v.release();
  Series p = portfolio(self);
  // With fewer than two periods beta is undefined, and alpha with it, so both caches are filled at
  // once and the benchmark is never loaded.
  if (p.n < 2) {
    Ref nan = store(self, VX_STR("_alpha"), kNaN);
    store(self, VX_STR("_beta"), kNaN);
    return nan.release();
  }
  // Read as a property, so beta is computed and cached if needed, and an override in a subclass is
  // respected.
  double beta = as_double(vx::getattr(self, VX_STR("beta")).get());
  Series b = benchmark(self, p);
  double rf = daily_rf(self);
  double s = kern->sum_alpha_terms(p.data, b.data, p.n, rf, beta);
  // The mean per period is scaled linearly, not compounded: 0.0001 a day at 244 periods gives
  // 0.0244 a year.
  return store(self, VX_STR("_alpha"), s / (double)p.n * annual_factor(self)).release();
}

PyObject* beta(const vx::Args& a) {
  PyObject* self = a[0];
  if (Ref v = cached(self, VX_STR("_beta"))) return v.release();
  Series p = portfolio(self);
  // Covers the divisor n - 1 in beta_of, which would be 0 for a single period.
  if (p.n < 2) return store(self, VX_STR("_beta"), kNaN).release();
  Series b = benchmark(self, p);
  return store(self, VX_STR("_beta"), beta_of(p, b)).release();
}

PyObject* avg_excess_return(const vx::Args& a) {
  PyObject* self = a[0];
  if (Ref v = cached(self, VX_STR("_avg_excess_return"))) return v.release();
  Series p = portfolio(self);
  double rf = daily_rf(self);
  double s = kern->sum_excess(p.data, p.n, rf);
  // There is no minimum length here: the division is done in floating point, so an empty series
  // raises no exception.
  return store(self, VX_STR("_avg_excess_return"), s / (double)p.n).release();
}

void volatility_into(PyObject* self, const Series& s, PyObject* per_period, PyObject* annual) {
  // A short series counts as having no volatility and gets 0.0 instead of NaN; sharpe relies on
  // this by treating 0 as undefined.
  if (s.n < 2) {
    store(self, per_period, 0.0);
    store(self, annual, 0.0);
    return;
  }
  double vol = sd1(s);
  store(self, per_period, vol);
  // A standard deviation grows with the square root of the number of periods: 0.01 a day at 244
  // periods is about 0.156 a year.
  store(self, annual, vol * std::pow(annual_factor(self), 0.5));
}

PyObject* calc_volatility(const vx::Args& a) {
  PyObject* self = a[0];
  Series p = portfolio(self);
  volatility_into(self, p, VX_STR("_volatility"), VX_STR("_annual_volatility"));
  Py_RETURN_NONE;
}

PyObject* volatility(const vx::Args& a) {
  return via_calc(a[0], VX_STR("_volatility"), VX_STR("_calc_volatility"));
}
PyObject* annual_volatility(const vx::Args& a) {
  return via_calc(a[0], VX_STR("_annual_volatility"), VX_STR("_calc_volatility"));
}

// Loads the benchmark without the strategy series, so no length comparison takes place and only
// the benchmark has to be available.
PyObject* calc_benchmark_volatility(const vx::Args& a) {
  PyObject* self = a[0];
  Ref o = field(self, BENCHMARK);
  Series b = as_series(o.get(), "benchmark_daily_returns");
  volatility_into(self, b, VX_STR("_benchmark_volatility"), VX_STR("_benchmark_annual_volatility"));
  Py_RETURN_NONE;
}

PyObject* benchmark_volatility(const vx::Args& a) {
  return via_calc(a[0], VX_STR("_benchmark_volatility"), VX_STR("_calc_benchmark_volatility"));
}
PyObject* benchmark_annual_volatility(const vx::Args& a) {
  return via_calc(a[0], VX_STR("_benchmark_annual_volatility"), VX_STR("_calc_benchmark_volatility"));
}

// Fills _max_drawdown when empty; returns the signed drawdown.
double signed_drawdown(PyObject* self) {
  if (Ref v = cached(self, VX_STR("_max_drawdown"))) return as_double(v.get());
  Series p = portfolio(self);
  // The kernel is not called for an empty series; NaN is cached instead, and calmar turns that
  // into NaN as well.
  double dd = p.n == 0 ? kNaN : kern->drawdown(p.data, p.n);
  store(self, VX_STR("_max_drawdown"), dd);
  return dd;
}

PyObject* max_drawdown(const vx::Args& a) {
  // The cache keeps the sign and only the property drops it: a cached -0.25 is returned as 0.25. A
  // new float is made on each read.
  return vx::check(PyFloat_FromDouble(std::fabs(signed_drawdown(a[0])))).release();
}

PyObject* calc_tracking_error(const vx::Args& a) {
  PyObject* self = a[0];
  Series p = portfolio(self);
  // This path leaves _avg_tracking_return unset. information_ratio stops earlier for such series
  // and does not read it.
  if (p.n < 2) {
    store(self, VX_STR("_tracking_error"), 0.0);
    store(self, VX_STR("_annual_tracking_error"), 0.0);
    Py_RETURN_NONE;
  }
  Series b = benchmark(self, p);
  double avg = kern->sum_active(p.data, b.data, p.n) / (double)p.n;
  double ss = kern->sum_sq_active_dev(p.data, b.data, p.n, avg);
  double te = std::sqrt(ss / (double)(p.n - 1));
  // The mean active return is kept for information_ratio, which would otherwise need another pass
  // over both series.
  store(self, VX_STR("_avg_tracking_return"), avg);
  store(self, VX_STR("_tracking_error"), te);
  store(self, VX_STR("_annual_tracking_error"), te * std::pow(annual_factor(self), 0.5));
  Py_RETURN_NONE;
}

PyObject* tracking_error(const vx::Args& a) {
  return via_calc(a[0], VX_STR("_tracking_error"), VX_STR("_calc_tracking_error"));
}
PyObject* annual_tracking_error(const vx::Args& a) {
  return via_calc(a[0], VX_STR("_annual_tracking_error"), VX_STR("_calc_tracking_error"));
}

PyObject* information_ratio(const vx::Args& a) {
  PyObject* self = a[0];
  if (Ref v = cached(self, VX_STR("_information_ratio"))) return v.release();
  Series p = portfolio(self);
  if (p.n < 2) return store(self, VX_STR("_information_ratio"), kNaN).release();
  // Must come before _avg_tracking_return is read, because computing the tracking error is what
  // creates that attribute.
  double te = as_double(vx::getattr(self, VX_STR("tracking_error")).get());
  // Equal active returns in every period can leave no spread to divide by; the ratio is then
  // cached as NaN.
  if (te == 0) return store(self, VX_STR("_information_ratio"), kNaN).release();
  double avg = read(self, VX_STR("_avg_tracking_return"));
  double ir = std::sqrt(annual_factor(self)) * avg / te;
  return store(self, VX_STR("_information_ratio"), ir).release();
}

PyObject* sharpe(const vx::Args& a) {
  PyObject* self = a[0];
  if (Ref v = cached(self, VX_STR("_sharpe"))) return v.release();
  double vol = as_double(vx::getattr(self, VX_STR("volatility")).get());
  // Also handles series of fewer than two periods, whose volatility is stored as 0.0, so p.n - 1
  // below is at least 1.
  if (vol == 0) return store(self, VX_STR("_sharpe"), kNaN).release();
  double avg = as_double(vx::getattr(self, VX_STR("avg_excess_return")).get());
  Series p = portfolio(self);
  double rf = daily_rf(self);
  // The mean excess return has to be known first, as the kernel measures deviations from it.
  double ss = kern->sum_sq_excess_dev(p.data, p.n, rf, avg);
  double sd = std::sqrt((1.0 / (double)(p.n - 1)) * ss);
  // Mean and deviation are both per period, so the ratio is annualised by the square root of the
  // factor alone.
  return store(self, VX_STR("_sharpe"), std::sqrt(annual_factor(self)) * avg / sd).release();
}

PyObject* calc_downside_risk(const vx::Args& a) {
  PyObject* self = a[0];
  Series p = portfolio(self);
  if (p.n < 2) {
    store(self, VX_STR("_annual_downside_risk"), 0.0);
    store(self, VX_STR("_downside_risk"), 0.0);
    Py_RETURN_NONE;
  }
  Series b = benchmark(self, p);
  // Shortfalls against the benchmark: gains count as 0.
  double ss = kern->sum_shortfall_sq(p.data, b.data, p.n);
  // The divisor counts all periods, not only the losing ones. Returns 0.01, -0.02 against 0.00,
  // 0.01 give shortfalls 0 and 0.03, a sum of 0.0009, a divisor of 1 and a result of 0.03.
  double dr = std::pow(ss / (double)(p.n - 1), 0.5);
  store(self, VX_STR("_downside_risk"), dr);
  store(self, VX_STR("_annual_downside_risk"), dr * std::pow(annual_factor(self), 0.5));
  Py_RETURN_NONE;
}

PyObject* downside_risk(const vx::Args& a) {
  return via_calc(a[0], VX_STR("_downside_risk"), VX_STR("_calc_downside_risk"));
}
PyObject* annual_downside_risk(const vx::Args& a) {
  return via_calc(a[0], VX_STR("_annual_downside_risk"), VX_STR("_calc_downside_risk"));
}

PyObject* sortino(const vx::Args& a) {
  PyObject* self = a[0];
  if (Ref v = cached(self, VX_STR("_sortino"))) return v.release();
  double dr = as_double(vx::getattr(self, VX_STR("downside_risk")).get());
  // No shortfall at all, or fewer than two periods, gives a downside risk of 0, for which the
  // ratio is cached as NaN.
  if (dr == 0) return store(self, VX_STR("_sortino"), kNaN).release();
  double avg = as_double(vx::getattr(self, VX_STR("avg_excess_return")).get());
  double annual_dr = as_double(vx::getattr(self, VX_STR("annual_downside_risk")).get());
  // annual_dr already contains the square root of the factor, so multiplying by the full factor
  // leaves its square root times avg over the per-period risk.
  return store(self, VX_STR("_sortino"), annual_factor(self) * avg / annual_dr).release();
}

PyObject* calmar(const vx::Args& a) {
  PyObject* self = a[0];
  if (Ref v = cached(self, VX_STR("_calmar"))) return v.release();
  double dd = signed_drawdown(self);
  double value = kNaN;
  // False for 0 as well as for NaN, so a series without a fall and an empty one both keep NaN.
  if (dd < 0) {
    // An annual return of 0.2 with a drawdown of -0.25 gives 0.8. A fall so small that the
    // quotient overflows to infinity is reported as NaN.
    double tmp = read(self, VX_STR("_annual_return")) / -dd;
    if (!std::isinf(tmp)) value = tmp;
  }
  return store(self, VX_STR("_calmar"), value).release();
}

// The summary: its keys and the member each value is read from, in order.
constexpr const char* kSummary[][2] = {
    {"return", "return_rate"},
    {"annual_return", "annual_return"},
    {"benchmark_return", "benchmark_return"},
    {"benchmark_annual_return", "benchmark_annual_return"},
    {"alpha", "alpha"},
    {"beta", "beta"},
    {"sharpe", "sharpe"},
    {"max_drawdown", "max_drawdown"},
    {"volatility", "volatility"},
    {"annual_volatility", "annual_volatility"},
    {"information_ratio", "information_ratio"},
    {"downside_risk", "downside_risk"},
    {"sortino", "sortino"},
    {"tracking_error", "tracking_error"},
    {"calmar", "calmar"},
};
constexpr int kSummarySize = sizeof kSummary / sizeof kSummary[0];
PyObject* summary_names[kSummarySize][2];  // interned at load, kept for the process

// Skips names already filled in, so running the module body again neither leaks nor replaces them.
void intern_summary_names() {
  for (int i = 0; i < kSummarySize; ++i)
    for (int j = 0; j < 2; ++j)
      if (!summary_names[i][j]) summary_names[i][j] = vx::check(PyUnicode_InternFromString(kSummary[i][j])).release();
}

PyObject* all(const vx::Args& a) {
  PyObject* self = a[0];
  Ref out = vx::check(PyDict_New());
  // Each value is read through its property, so the caches fill along the way. That is why a
  // second call still works after the series are gone, with the same figures.
  for (auto& kv : summary_names) {
    Ref v = vx::getattr(self, kv[1]);
    vx::check_status(PyDict_SetItem(out.get(), kv[0], v.get()));
  }
  // Released only once every figure has been read, so a failure above leaves the series in place.
  // benchmark_volatility is not part of the summary and has to be read before this call if it is
  // wanted afterwards.
  vx::setattr(self, PORTFOLIO, Py_None);
  vx::setattr(self, BENCHMARK, Py_None);
  return out.release();
}

}  // namespace

VX_MODULE(risk, "voxtrel.utils.risk", "Performance and risk statistics of periodic return series.") {
  // Fills numpy's table of C functions; the PyArray_ calls in as_series depend on it, so it runs
  // before anything else.
  if (_import_array() < 0) throw vx::Error{};
  choose_kernels();
  intern_summary_names();
  m.import("numpy", "np");

  m.add("APPROX_BDAYS_PER_MONTH", vx::integer(21));
  m.add("APPROX_BDAYS_PER_YEAR", vx::integer(244));
  m.add("MONTHS_PER_YEAR", vx::integer(12));
  m.add("WEEKS_PER_YEAR", vx::integer(52));
  m.add("DAILY", vx::text("daily"));
  m.add("WEEKLY", vx::text("weekly"));
  m.add("MONTHLY", vx::text("monthly"));
  m.add("YEARLY", vx::text("yearly"));

  Ref factors = vx::check(PyDict_New());
  const std::pair<const char*, const char*> entries[] = {
      {"DAILY", "APPROX_BDAYS_PER_YEAR"}, {"WEEKLY", "WEEKS_PER_YEAR"}, {"MONTHLY", "MONTHS_PER_YEAR"}};
  // Both sides are fetched from the module dictionary, so the table is built from the constants
  // added above: "daily" maps to 244, "weekly" to 52 and "monthly" to 12. "yearly" gets no entry.
  for (const auto& e : entries) {
    Ref key = vx::dict_item(m.dict(), vx::text(e.first).get());
    Ref value = vx::dict_item(m.dict(), vx::text(e.second).get());
    vx::check_status(PyDict_SetItem(factors.get(), key.get(), value.get()));
  }
  m.add("ANNUALIZATION_FACTORS", factors);

  // risk_init finds this function by name, so the two spellings have to stay the same.
  m.def("_annual_factor", "period", annual_factor_fn, "Periods per year of a period name.");

  // The names registered here are also used as text elsewhere: the _calc_ methods in via_calc, the
  // properties in kSummary and in lookups such as "tracking_error". Renaming one means changing
  // those strings too.
  m.cls("Risk")
      .doc("Return, risk and ratio statistics of a return series against its benchmark.")
      .method("__init__", "self, daily_returns, benchmark_daily_returns, risk_free_rate, days, period='daily'",
              risk_init)
      .property("return_rate", return_rate, "Compounded total return.")
      .property("annual_return", annual_return, "Annualised total return.")
      .property("benchmark_return", benchmark_return, "Compounded total return of the benchmark.")
      .property("benchmark_annual_return", benchmark_annual_return, "Annualised total return of the benchmark.")
      .property("alpha", alpha, "Annualised alpha.")
      .property("beta", beta, "Beta against the benchmark.")
      .property("avg_excess_return", avg_excess_return, "Mean excess return per period over the risk-free rate.")
      .method("_calc_volatility", "self", calc_volatility)
      .property("volatility", volatility, "Volatility per period.")
      .property("annual_volatility", annual_volatility, "Annualised volatility.")
      .method("_calc_benchmark_volatility", "self", calc_benchmark_volatility)
      .property("benchmark_volatility", benchmark_volatility, "Volatility of the benchmark per period.")
      .property("benchmark_annual_volatility", benchmark_annual_volatility,
                "Annualised volatility of the benchmark.")
      .property("max_drawdown", max_drawdown, "Magnitude of the deepest fall from an earlier peak.")
      .method("_calc_tracking_error", "self", calc_tracking_error)
      .property("tracking_error", tracking_error, "Tracking error per period.")
      .property("annual_tracking_error", annual_tracking_error, "Annualised tracking error.")
      .property("information_ratio", information_ratio, "Annualised information ratio.")
      .property("sharpe", sharpe, "Annualised Sharpe ratio.")
      .method("_calc_downside_risk", "self", calc_downside_risk)
      .property("downside_risk", downside_risk, "Downside risk against the benchmark per period.")
      .property("annual_downside_risk", annual_downside_risk, "Annualised downside risk.")
      .property("sortino", sortino, "Sortino ratio.")
      .property("calmar", calmar, "Calmar ratio.")
      .method("all", "self", all, "The fifteen summary figures; releases the two series.")
      .build();
}
