/*
 * Implements row-major index arithmetic for tensors held as flat float vectors. count_of validates
 * a shape and caps its element count. broadcast_to, permute and strided each check their inputs
 * first. Each then describes its result as a walk over an output shape, given a per-axis begin,
 * step and input stride, and copies the visited input elements into a new vector in row-major
 * output order. The shared walk keeps one running flat index that it adjusts as axes advance and
 * wrap. Every failed check throws DeviceError whose message starts with the caller's `what`.
 */
#include "mcu_tensor.h"

#include <algorithm>

#include "device.h"

namespace qdevice::mcu {

namespace {

// The message reads "what: why", so each error names the operation the caller passed in.
[[noreturn]] void bad(const std::string& what, const std::string& why) { throw DeviceError(what + ": " + why); }

std::string dims_text(const Dims& d) {
  std::string s = "[";
  // Example: {2, 3} gives "[2, 3]", and an empty shape gives "[]".
  for (std::size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
  return s + "]";
}

// Row-major strides of `shape`.
Dims strides_of(const Dims& shape) {
  Dims s(shape.size(), 1);
  // Runs from the last axis down to axis 1, and the last stride stays 1. Example: shape {2, 3, 4}
  // gives strides {12, 4, 1}.
  for (std::size_t i = shape.size(); i-- > 1;) s[i - 1] = s[i] * shape[i];
  return s;
}

// Calls f(flat input index) for every element of `count`, in row-major
// order, the input index being sum((begin[i] + k[i] * step[i]) * stride[i]).
template <class F>
void walk(const Dims& begin, const Dims& step, const Dims& count, const Dims& stride, F f) {
  const std::size_t n = count.size();
  // An axis with zero elements means no elements at all, so f is never called.
  for (int64_t c : count)
    if (c == 0) return;
  Dims k(n, 0);
  int64_t at = 0;
  for (std::size_t i = 0; i < n; ++i) at += begin[i] * stride[i];
  while (true) {
    f(at);
    std::size_t i = n;
    while (i > 0) {
      --i;
      // Works like an odometer, innermost axis first. Advancing an axis adds one step of its
      // stride; wrapping it removes the count - 1 steps it had taken. Example: count {2, 3}, step
      // {1, 1}, stride {3, 1} visits 0, 1, 2, then the wrap subtracts 2 and axis 0 adds 3,
      // visiting 3, 4, 5.
      if (++k[i] < count[i]) {
        at += step[i] * stride[i];
        break;
      }
      at -= (count[i] - 1) * step[i] * stride[i];
      k[i] = 0;
      // Axis 0 wrapping means every element has been visited.
      if (i == 0) return;
    }
    // A rank-0 walk has one element: the inner loop does nothing, so this stops after a single
    // call.
    if (n == 0) return;
  }
}

}  // namespace

int64_t count_of(const Dims& shape, const std::string& what) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) bad(what, "negative dimension in shape " + dims_text(shape));
    // Tests n against the cap divided by d before multiplying, so n * d stays at most 2^40 and
    // cannot overflow. A zero dimension skips the test and makes the count 0.
    if (d != 0 && n > (int64_t{1} << 40) / d) bad(what, "shape " + dims_text(shape) + " is too large");
    n *= d;
  }
  return n;
}

std::vector<float> broadcast_to(const std::vector<float>& values, const Dims& from, const Dims& to,
                                const std::string& what) {
  if (static_cast<int64_t>(values.size()) != count_of(from, what)) bad(what, "value count does not fit its shape");
  if (from.size() > to.size()) bad(what, "shape " + dims_text(from) + " does not broadcast to " + dims_text(to));
  const std::size_t lead = to.size() - from.size();
  Dims aligned(to.size(), 1);
  // Aligns from the last axis. Example: from {3} to {2, 3} gives aligned {1, 3}.
  for (std::size_t i = 0; i < from.size(); ++i) aligned[lead + i] = from[i];
  const Dims in_stride = strides_of(aligned);
  Dims step(to.size(), 0), begin(to.size(), 0), stride(to.size(), 0);
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (aligned[i] != 1 && aligned[i] != to[i])
      bad(what, "shape " + dims_text(from) + " does not broadcast to " + dims_text(to));
    // A step of 0 on a size-1 axis repeats the same input element along it. Example: from {3} to
    // {2, 3} has step {0, 1} and stride {3, 1}, so it reads 0, 1, 2, 0, 1, 2.
    step[i] = aligned[i] == 1 ? 0 : 1;
    stride[i] = in_stride[i];
  }
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(count_of(to, what)));
  walk(begin, step, to, stride, [&](int64_t at) { out.push_back(values[static_cast<std::size_t>(at)]); });
  return out;
}

std::vector<float> permute(const std::vector<float>& values, const Dims& shape, const Dims& perm,
                           const std::string& what) {
  if (static_cast<int64_t>(values.size()) != count_of(shape, what)) bad(what, "value count does not fit its shape");
  if (perm.size() != shape.size())
    bad(what, "permutation " + dims_text(perm) + " does not fit the rank of " + dims_text(shape));
  Dims sorted = perm;
  // After sorting, a valid permutation reads 0..n-1. A duplicate or out-of-range axis breaks that.
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i] != static_cast<int64_t>(i)) bad(what, dims_text(perm) + " is not a permutation");
  const Dims in_stride = strides_of(shape);
  Dims count(shape.size()), stride(shape.size());
  for (std::size_t i = 0; i < perm.size(); ++i) {
    // Output axis i walks input axis perm[i]. Example: shape {2, 3} with perm {1, 0} gives count
    // {3, 2} and stride {1, 3}, so it reads 0, 3, 1, 4, 2, 5.
    count[i] = shape[static_cast<std::size_t>(perm[i])];
    stride[i] = in_stride[static_cast<std::size_t>(perm[i])];
  }
  std::vector<float> out;
  out.reserve(values.size());
  walk(Dims(shape.size(), 0), Dims(shape.size(), 1), count, stride,
       [&](int64_t at) { out.push_back(values[static_cast<std::size_t>(at)]); });
  return out;
}

std::vector<float> strided(const std::vector<float>& values, const Dims& shape, const Dims& begin, const Dims& step,
                           const Dims& count, const std::string& what) {
  if (static_cast<int64_t>(values.size()) != count_of(shape, what)) bad(what, "value count does not fit its shape");
  const std::size_t n = shape.size();
  if (begin.size() != n || step.size() != n || count.size() != n) bad(what, "slice lists differ in length");
  for (std::size_t i = 0; i < n; ++i) {
    if (count[i] < 0) bad(what, "negative element count on axis " + std::to_string(i));
    // An empty axis is not bounds-checked; the walk then yields no elements.
    if (count[i] == 0) continue;
    // Example: begin 1, step 2, count 2 gives last 3, which needs shape[i] > 3.
    const int64_t last = begin[i] + (count[i] - 1) * step[i];
    // A step of 0 is accepted only when one element is taken. Negative steps pass, because both
    // ends are checked.
    if (step[i] == 0 && count[i] > 1) bad(what, "step 0 on axis " + std::to_string(i));
    // The selected indices form an arithmetic progression, so checking its first and last index
    // bounds all of them.
    if (begin[i] < 0 || begin[i] >= shape[i] || last < 0 || last >= shape[i])
      bad(what, "axis " + std::to_string(i) + " selects elements " + std::to_string(begin[i]) + " to " +
                    std::to_string(last) + " of " + std::to_string(shape[i]));
  }
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(count_of(count, what)));
  walk(begin, step, count, strides_of(shape), [&](int64_t at) { out.push_back(values[static_cast<std::size_t>(at)]); });
  return out;
}

}  // namespace qdevice::mcu
