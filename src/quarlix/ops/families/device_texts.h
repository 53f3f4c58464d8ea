// The device texts the op classes set in their constructors, each the kept
// copy of its text: assigning one to an op's _device copies a number, with
// no look-up of the text.
#pragma once

#include "quarlix/ops/core/ops_base.h"

namespace quarlix::devtext {

inline const OpText& npu() { return kept_text<opvocab::kNpu>(); }
inline const OpText& cpu() { return kept_text<opvocab::kCpu>(); }
inline const OpText& cpu_npu() { return kept_text<opvocab::kCpuNpu>(); }
inline const OpText& ignore() { return kept_text<opvocab::kIgnore>(); }

}  // namespace quarlix::devtext
