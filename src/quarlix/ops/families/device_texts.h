// The device texts the op classes set in their constructors, each held
// once: assigning one to an op's _device copies a number, with no look-up
// of the text.
#pragma once

#include "quarlix/ops/core/ops_base.h"

namespace quarlix::devtext {

inline const OpText& npu() {
  static const OpText text(opvocab::NPU);
  return text;
}

inline const OpText& cpu() {
  static const OpText text(opvocab::CPU);
  return text;
}

inline const OpText& cpu_npu() {
  static const OpText text(opvocab::CPU_NPU);
  return text;
}

inline const OpText& ignore() {
  static const OpText text(opvocab::IGNORE);
  return text;
}

}  // namespace quarlix::devtext
