// OpRef: the handle by which everything refers to an op.
//
// Who owns ops: the op store. make_op<T>(...) builds every op in room that is
// never given back and enters it in the list of every op made; no op is ever
// destroyed. A handle therefore owns nothing and counts nothing: it is one
// pointer, copied as such, and it stays valid from make_op until the process
// ends. Nothing is gained by keeping a handle "alive", and nothing is lost by
// dropping one.
//
// A handle converts implicitly from a handle of a derived class; op_cast<T>
// (checked, null when the op is not a T) and op_cast_static<T> (unchecked)
// go the other way. Handles compare, order and hash by the op's address, so
// two handles are equal exactly when they name the very same op.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <type_traits>

namespace quarlix {

template <class T>
class OpRef {
 public:
  using element_type = T;

  constexpr OpRef() noexcept = default;
  constexpr OpRef(std::nullptr_t) noexcept {}
  // Names the op at `op`, which make_op built.
  constexpr explicit OpRef(T* op) noexcept : op_(op) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  constexpr OpRef(OpRef<U> other) noexcept : op_(other.get()) {}

  constexpr T* get() const noexcept { return op_; }
  constexpr T& operator*() const noexcept { return *op_; }
  constexpr T* operator->() const noexcept { return op_; }
  constexpr explicit operator bool() const noexcept { return op_ != nullptr; }
  constexpr void reset() noexcept { op_ = nullptr; }

  friend constexpr bool operator==(OpRef a, OpRef b) noexcept { return a.op_ == b.op_; }
  friend constexpr std::strong_ordering operator<=>(OpRef a, OpRef b) noexcept {
    return std::compare_three_way()(a.op_, b.op_);
  }

 private:
  T* op_ = nullptr;
};

// The op behind `op` as a T, or null when it is not one.
template <class T, class U>
OpRef<T> op_cast(OpRef<U> op) noexcept {
  return OpRef<T>(dynamic_cast<T*>(op.get()));
}

// The op behind `op` as a T, which the caller knows it is.
template <class T, class U>
constexpr OpRef<T> op_cast_static(OpRef<U> op) noexcept {
  return OpRef<T>(static_cast<T*>(op.get()));
}

class OpsBase;
using OpPtr = OpRef<OpsBase>;
static_assert(sizeof(OpPtr) == sizeof(OpsBase*) && std::is_trivially_copyable_v<OpPtr>);

}  // namespace quarlix

template <class T>
struct std::hash<quarlix::OpRef<T>> {
  std::size_t operator()(quarlix::OpRef<T> op) const noexcept { return std::hash<T*>()(op.get()); }
};
