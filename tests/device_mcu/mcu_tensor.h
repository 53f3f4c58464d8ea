// Row-major index arithmetic the MCU model shares between its op types:
// element counts, broadcasting, axis permutation and strided selection.
// Every function checks its shapes and throws DeviceError with `what` in the
// message when they do not fit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qdevice::mcu {

using Dims = std::vector<int64_t>;

// Product of the dimensions (1 for none); a negative dimension fails.
int64_t count_of(const Dims& shape, const std::string& what);

// `values` of shape `from` broadcast to `to` (dimensions aligned from the
// last; each input dimension 1 or equal).
std::vector<float> broadcast_to(const std::vector<float>& values, const Dims& from, const Dims& to,
                                const std::string& what);

// `values` of shape `shape` with its axes permuted: output axis i is input
// axis perm[i].
std::vector<float> permute(const std::vector<float>& values, const Dims& shape, const Dims& perm,
                           const std::string& what);

// The elements begin[i] + k * step[i], k < count[i], of `values` of shape
// `shape`, in row-major order of `count`.
std::vector<float> strided(const std::vector<float>& values, const Dims& shape, const Dims& begin, const Dims& step,
                           const Dims& count, const std::string& what);

}  // namespace qdevice::mcu
