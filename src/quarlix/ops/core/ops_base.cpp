#include "quarlix/ops/core/ops_base.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <new>

#include "quarlix/cmdlink/cmdlink.h"
#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/ops/core/op_commands.h"
#include "quarlix/ops/core/op_type_names.h"
#include "quarlix/support/firmware_op.h"
#include "quarlix/support/memmap.h"
#include "quarlix/support/typetable.h"
#include "quarlix/tfcompat/cast.h"

namespace quarlix {

using namespace quarlix::cmdlink;

namespace {

// The texts the op model sets and compares on every op, kept once: setting
// or comparing one costs an integer.
struct Texts {
  OpText in{opvocab::IO_IN};
  OpText fake_in{opvocab::IO_FAKE_IN};
  OpText out{opvocab::IO_OUT};
  OpText fake_out{opvocab::IO_FAKE_OUT};
  OpText exe{opvocab::EXE};
  OpText no_exe{opvocab::NO_EXE};
  OpText unknown{opvocab::EXE_UNKNOWN};
  OpText data_and_cmd{opvocab::WRITE_OP_DATA_AND_CMD};
  OpText data{opvocab::WRITE_OP_DATA};
  OpText cmd{opvocab::WRITE_OP_CMD};
  OpText info{opvocab::WRITE_OP_INFO};
  OpText matmul{"MatMul"};
  OpText conv2d{"Conv2D"};
  OpText conv2d_add{"Conv2DAdd"};
  std::vector<OpText> data_and_cmd_types = kept(OpsBase::WRITE_DATA_AND_CMD_OPS_LIST);
  std::vector<OpText> data_types = kept(OpsBase::WRITE_DATA_OPS_LIST);

  static std::vector<OpText> kept(const std::vector<std::string_view>& list) {
    std::vector<OpText> out;
    for (std::string_view s : list) out.emplace_back(s);
    return out;
  }
};

// Made on the first call, never destroyed; later calls cost one load and
// one test, inline, where an op is asked several of them at a time.
__attribute__((noinline)) const Texts* make_texts() {
  static const Texts* const t = new Texts();
  return t;
}

std::atomic<const Texts*> g_texts{nullptr};

inline const Texts& texts() {
  const Texts* t = g_texts.load(std::memory_order_acquire);
  if (__builtin_expect(t == nullptr, 0)) {
    t = make_texts();
    g_texts.store(t, std::memory_order_release);
  }
  return *t;
}

bool is_in(const OpText& s, const std::vector<OpText>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// (Asked several times of every op: inline.)
inline __attribute__((always_inline)) bool is_out_role(const OpText& io) {
  const Texts& t = texts();
  return io == t.out || io == t.fake_out;
}
inline __attribute__((always_inline)) bool is_in_role(const OpText& io) {
  const Texts& t = texts();
  return io == t.in || io == t.fake_in;
}

// Index of the first entry of `list` that is `op`, or npos.
std::size_t find_op(const OpList& list, const OpsBase* op) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].get() == op) return i;
  return static_cast<std::size_t>(-1);
}

bool contains_op(const OpList& list, const OpsBase* op) {
  return find_op(list, op) != static_cast<std::size_t>(-1);
}

// The command library's 32-bit fields: a signed address, offset, size or count.
int32_t i32(int64_t v, std::string_view what) { return AddrManager::to_addr32(v, what); }

// An unsigned 32-bit address field, where -1 (not assigned) travels as all ones.
uint32_t u32_addr(int64_t v, std::string_view what) {
  if (v == -1) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(AddrManager::to_addr32(v, what));
}

}  // namespace

// Never destroyed: ops stay reachable until the process ends, whatever runs
// at exit.
ProgramOrder& OpsBase::OPS_SEQUENCE = *new ProgramOrder(ProgramOrder::kNotesInOps);
OpsBase::FrameMap& OpsBase::FRAMES = *new FrameMap();

const std::vector<std::string_view> OpsBase::WRITE_DATA_AND_CMD_OPS_LIST = {
    optype::kTensorArrayV3.view(), optype::kMerge_1.view(), optype::kSwitch.view(), optype::kSwitch_1.view()};
const std::vector<std::string_view> OpsBase::WRITE_DATA_OPS_LIST = {"Placeholder"};

#if !defined(QUARLIX_OWN_ALLOCATOR)
namespace {

// Each thread carves from a block of its own: no lock.
constexpr std::size_t kOpBlock = std::size_t{1} << 20;
QUARLIX_FAST_TLS thread_local char* op_block_next = nullptr;
QUARLIX_FAST_TLS thread_local std::size_t op_block_left = 0;

// What the carving cannot give: room of its own for a large block, else a
// fresh block to carve from. (Out of line: the carving is all most calls do.)
__attribute__((noinline)) void* op_storage_elsewhere(std::size_t bytes, std::size_t align) {
  if (bytes > kOpBlock / 4) return ::operator new(bytes, std::align_val_t(align));
  op_block_next = static_cast<char*>(::operator new(kOpBlock, std::align_val_t(alignof(std::max_align_t))));
  op_block_left = kOpBlock;
  return op_storage(bytes, align);
}

}  // namespace
#endif

void* op_storage(std::size_t bytes, std::size_t align) {
#if defined(QUARLIX_OWN_ALLOCATOR)
  // Like the blocks below, never given back (also not when the op's
  // constructor fails): kept reachable.
  static auto& kept = *new std::vector<void*>();
  static std::mutex lock;
  void* out = ::operator new(bytes, std::align_val_t(align));
  const std::lock_guard<std::mutex> hold(lock);
  kept.push_back(out);
  return out;
#else
  // (An alignment is a power of two: the padding up to it is a mask, not a
  // division, which every op made would wait for.)
  const std::size_t pad = -reinterpret_cast<std::uintptr_t>(op_block_next) & (align - 1);
  if (op_block_next == nullptr || bytes > kOpBlock / 4 || pad + bytes > op_block_left) [[unlikely]]
    return op_storage_elsewhere(bytes, align);
  char* out = op_block_next + pad;
  op_block_next = out + bytes;
  op_block_left -= pad + bytes;
  return out;
#endif
}

namespace {

// Every op made so far, in blocks that are never moved: growing copies
// nothing and leaves at most one block partly unused.
struct KeptOps {
  static constexpr std::size_t kBlock = 4096;
  std::vector<std::unique_ptr<OpsBase*[]>> blocks;
  std::size_t used = kBlock;  // in the last block
};

KeptOps& kept_ops() {
  static auto& kept = *new KeptOps();
  return kept;
}

// Calls `fn` on every op made so far.
template <class Fn>
void for_each_kept_op(Fn fn) {
  const KeptOps& kept = kept_ops();
  for (std::size_t b = 0; b < kept.blocks.size(); ++b) {
    const std::size_t n = b + 1 == kept.blocks.size() ? kept.used : KeptOps::kBlock;
    for (std::size_t i = 0; i < n; ++i) fn(*kept.blocks[b][i]);
  }
}

}  // namespace

namespace {

// Room for the next ops kept. (Out of line: most calls of keep_alive only
// store.)
__attribute__((noinline)) void add_kept_block(KeptOps& kept) {
  kept.blocks.push_back(std::make_unique<OpsBase*[]>(KeptOps::kBlock));
  kept.used = 0;
}

}  // namespace

void OpsBase::keep_alive(OpsBase* op) {
  KeptOps& kept = kept_ops();
  if (kept.used == KeptOps::kBlock) [[unlikely]] add_kept_block(kept);
  kept.blocks.back()[kept.used++] = op;
}

const OpsBase::RareFields& OpsBase::no_rare_fields() {
  static const RareFields& none = *new RareFields();
  return none;
}

void OpsBase::forget_attr_maps() {
  for_each_kept_op([](OpsBase& op) { op._attrs = nullptr; });
}

OpsBase::OpsBase(std::string name, const AttrMap* attrs)
    : _name(std::move(name)), _exe_info(texts().unknown), _attrs(attrs) {}

OpsBase::~OpsBase() {
  // (The blocks' room belongs to the op store.)
  if (_alias) _alias->~AliasFields();
  if (_rare) _rare->~RareFields();
}

const OpsBase::AliasFields& OpsBase::no_alias_fields() {
  static const AliasFields& none = *new AliasFields();
  return none;
}

OpsBase::AliasFields& OpsBase::alias_made() {
  if (!_alias) _alias = new (op_storage(sizeof(AliasFields), alignof(AliasFields))) AliasFields();
  return *_alias;
}

void OpsBase::set_type(std::string_view type) { set_type(OpText(type)); }

namespace {

// The table of type ids never changes: each text is looked up once (per
// thread) and its answer kept by the text's number. The answers known are
// read through a plain pointer and count, which need no first-use check;
// the table behind them is grown and filled out of line.
constexpr int32_t kUnknownTypeId = std::numeric_limits<int32_t>::min();
QUARLIX_FAST_TLS thread_local const int32_t* known_type_ids = nullptr;
QUARLIX_FAST_TLS thread_local uint32_t known_type_id_count = 0;

__attribute__((noinline)) int32_t look_up_type_id(const OpText& type) {
  QUARLIX_FAST_TLS thread_local std::vector<int32_t> ids;
  const uint32_t k = type.number();
  if (k >= ids.size()) ids.resize(std::size_t{k} + 1, kUnknownTypeId);
  if (ids[k] == kUnknownTypeId) ids[k] = OpsDict::get_op_type_id(type).value_or(-1);
  known_type_ids = ids.data();
  known_type_id_count = static_cast<uint32_t>(ids.size());
  return ids[k];
}

}  // namespace

void OpsBase::set_type(const OpText& type) {
  _type = type;
  const uint32_t k = type.number();
  if (k < known_type_id_count && known_type_ids[k] != kUnknownTypeId) [[likely]]
    _type_id = known_type_ids[k];
  else
    _type_id = look_up_type_id(type);
}

void OpVacancy::assign(const cmdlink::VacancyInfo& info) {
  op_offset = info.op_offset;
  op_attr_offset = info.op_attr_offset;
  op_input_ops_base_offset = info.op_input_ops_base_offset;
  open_slots = 0;
  // Most records leave every slot closed: one look at all of them first.
  int32_t any = 0;
  for (const int32_t flag : info.op_input_ops_index) any |= flag;
  if (any == 0) return;
  for (int i = 0; i < kSlots; ++i)
    if (info.op_input_ops_index[i] == 1) open_slots |= uint32_t{1} << i;
}

std::optional<int64_t> companion_port(std::string_view name) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return 0;
  const std::string_view digits = name.substr(colon + 1);
  // One to nine digits, read as they are checked.
  bool digits_only = !digits.empty() && digits.size() <= 9;
  int64_t port = 0;
  for (std::size_t i = 0; digits_only && i < digits.size(); ++i) {
    const char c = digits[i];
    digits_only = c >= '0' && c <= '9';
    port = 10 * port + (c - '0');
  }
  if (!digits_only) return std::nullopt;
  return port;
}

// ---------------------------------------------------------------- properties

int64_t OpsBase::op_id() const {
  auto pos = OPS_SEQUENCE.position_of_first_node(_order_node);
  if (!pos) throw CompileError("[BUG] op " + _name + " has no place in the program order");
  return static_cast<int64_t>(*pos);
}

bool OpsBase::placed_after(const OpsBase& other) const {
  const std::optional<bool> before = OPS_SEQUENCE.first_before(&other, this);
  if (!before) return op_id() > other.op_id();
#ifdef QUARLIX_CHECK_CACHES
  if (*before != (op_id() > other.op_id()))
    throw CompileError("[BUG] op " + _name + ": its order against " + other._name + " differs from its op ids'");
#endif
  return *before;
}

const DeviceValue& OpsBase::hard_value() {
  if (rare()._hard_value.empty()) store_hard_value(to_device_value(_value));
  return rare()._hard_value;
}

const DeviceValue& OpsBase::device_value(DeviceValue& scratch) {
  if (!rare()._hard_value.empty()) return rare()._hard_value;
  return device_value_of(_value, scratch);
}

void OpsBase::set_hard_value(DeviceValue v) { store_hard_value(std::move(v)); }

void OpsBase::store_hard_value(DeviceValue v) {
  // Like the held container: nothing is made for an empty value.
  if (_rare || !v.empty()) rare_made()._hard_value = std::move(v);
}

const OpPtr& OpsBase::real_output_op() const { return rare()._real_output_op; }

int64_t OpsBase::cpu_addr_type() const { return alias_owner(AliasChain::Data)._cpu_addr_type; }

// ---------------------------------------------------------------- aliases

void OpsBase::replace_ref_target_op(const OpPtr& old_target_op) {
  const OpList& taken = old_target_op->ops_ref_self();
  if (_alias || !taken.empty()) alias_made()._ops_ref_self = taken;
  if (old_target_op->_alias) old_target_op->_alias->_ops_ref_self = OpList();
  OpPtr me = self();
  for (const OpPtr& alias : ops_ref_self()) alias->alias_made()._ref_op = me;
  forget_alias_owners();
}

void OpsBase::adopt_aliases_of(const OpPtr& old_target_op) {
  OpPtr me = self();
  if (AliasFields* old = old_target_op->_alias) {
    for (const OpPtr& alias : old->_ops_ref_self) {
      alias->alias_made()._ref_op = me;
      alias_made()._ops_ref_self.push_back(alias);
    }
    old->_ops_ref_self = OpList();
  }
  forget_alias_owners();
}

void OpsBase::set_ops_ref_self(OpList ops) {
  if (_alias || !ops.empty()) alias_made()._ops_ref_self = std::move(ops);
  forget_alias_owners();
}

void OpsBase::set_use_ref(bool use) {
  if (_use_ref == use) return;
  _use_ref = use;
  alias_links_changed();
}

void OpsBase::reference_register(const OpPtr& target_op) {
  OpList& aliases = target_op->alias_made()._ops_ref_self;
  // A target gains one alias or two (the branches of a Switch) mostly: room
  // for two from the first, so that the second does not move the list.
  if (aliases.capacity() == 0) aliases.reserve(2);
  aliases.push_back(self());
  alias_made()._ref_op = target_op;
  alias_links_changed();
}

void OpsBase::reference_deregister(const OpPtr& target_op) {
  const std::size_t i = find_op(target_op->ops_ref_self(), this);
  if (i == static_cast<std::size_t>(-1))
    throw CompileError("[BUG] " + _name + " is not an alias of " + target_op->_name);
  OpList& list = target_op->_alias->_ops_ref_self;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  if (_alias) _alias->_ref_op = nullptr;
  alias_links_changed();
}

namespace {

// Link epoch: remembered owners are valid while their epoch is this one
// (never 0, the epoch of an op that remembers nothing).
uint32_t& alias_epoch() {
  static uint32_t epoch = 1;
  return epoch;
}

}  // namespace

void OpsBase::forget_alias_owners() {
  if (++alias_epoch() != 0) return;
  // The count went round: an epoch an op remembers could come back, so
  // every op forgets.
  for_each_kept_op([](OpsBase& op) {
    if (op._alias) op._alias->_owner_epoch = 0;
  });
  alias_epoch() = 1;
}

void OpsBase::alias_links_changed() {
  // The ops below this one answer through it: their remembered owners may
  // have moved too.
  if (!ops_ref_self().empty()) {
    forget_alias_owners();
    return;
  }
  if (_alias) _alias->_owner_epoch = 0;
}

const OpsBase* OpsBase::alias_step(AliasChain /*chain*/) const { return nullptr; }

const OpsBase& OpsBase::alias_owner(AliasChain chain) const {
  // An op whose class never steps on answers for itself, aliases or not
  // (the target of an alias tree mostly). (An owner remembered in this epoch
  // answers here, without the walk's frame.)
  const OpsBase* remembered = nullptr;
  if (_steps_to_target && _alias != nullptr && _alias->_owner_epoch == alias_epoch())
    remembered = _alias->_owner[static_cast<std::size_t>(chain)];
  const OpsBase& owner = !_steps_to_target     ? *this
                         : remembered != nullptr ? *remembered
                                                 : remembered_alias_owner(chain);
#ifdef QUARLIX_CHECK_CACHES
  const OpsBase& walked = walk_alias_chain(chain);
  if (&walked != &owner)
    throw CompileError("[BUG] op " + _name + " remembers " + owner._name + " as the end of its alias chain " +
                       std::to_string(static_cast<int>(chain)) + ", which ends at " + walked._name);
#endif
  return owner;
}

namespace {

// A chain that comes back to an op it passed never ends; checked at every
// doubling of the path, so the check costs linear time in all.
void check_alias_loop(const std::vector<const OpsBase*>& path, const OpsBase* next, const std::string& start) {
  const std::size_t n = path.size();
  if (n >= 64 && (n & (n - 1)) == 0 && std::find(path.begin(), path.end(), next) != path.end())
    throw CompileError("[BUG] the alias chain of op " + start + " loops at " + next->name());
}

}  // namespace

const OpsBase& OpsBase::walk_alias_chain(AliasChain chain) const {
  std::vector<const OpsBase*> path;
  const OpsBase* x = this;
  for (;;) {
    path.push_back(x);
    const OpsBase* next = x->alias_step(chain);
    if (next == nullptr) return *x;
    check_alias_loop(path, next, _name);
    x = next;
  }
}

const OpsBase& OpsBase::remembered_alias_owner(AliasChain chain) const {
  const auto k = static_cast<std::size_t>(chain);
  const uint32_t epoch = alias_epoch();
  auto known = [epoch, k](const OpsBase* x) -> const OpsBase* {
    const AliasFields* a = x->_alias;
    return a != nullptr && a->_owner_epoch == epoch ? a->_owner[k] : nullptr;
  };
  auto remember = [epoch, k](const OpsBase* p, const OpsBase* owner) {
    const AliasFields* a = p->_alias;
    if (a == nullptr) return;
    if (a->_owner_epoch != epoch) {
      a->_owner_epoch = epoch;
      std::fill(std::begin(a->_owner), std::end(a->_owner), nullptr);
    }
    a->_owner[k] = owner;
  };
  if (const OpsBase* owner = known(this)) return *owner;
  // Most chains end here or one step on, at an op whose class never steps
  // (which answers for itself): only this op has anything to remember.
  const OpsBase* x = alias_step(chain);
  if (x == nullptr || !x->_steps_to_target) {
    const OpsBase* owner = x != nullptr ? x : this;
    remember(this, owner);
    return *owner;
  }
  // Down the chain to the first op that answers for itself or whose owner
  // is known; every op passed on the way that has alias links remembers the
  // owner (the others answer for themselves, which needs no memory). (The
  // first ops passed are noted on the stack: most chains are short.)
  constexpr std::size_t kNear = 8;
  const OpsBase* near[kNear];
  std::size_t passed = 0;
  std::vector<const OpsBase*> path;
  auto note = [&](const OpsBase* op) {
    if (passed < kNear) {
      near[passed++] = op;
      return;
    }
    if (path.empty()) path.assign(near, near + kNear);
    path.push_back(op);
    ++passed;
  };
  note(this);
  const OpsBase* owner = nullptr;
  for (;;) {
    if (const OpsBase* o = known(x)) {
      owner = o;
      break;
    }
    note(x);
    const OpsBase* next = x->alias_step(chain);
    if (next == nullptr) {
      owner = x;
      break;
    }
    // (The check looks only at paths of 64 ops and more.)
    if (passed > kNear) check_alias_loop(path, next, _name);
    x = next;
  }
  auto remember_owner = [&](const OpsBase* p) { remember(p, owner); };
  if (passed <= kNear)
    std::for_each(near, near + passed, remember_owner);
  else
    std::for_each(path.begin(), path.end(), remember_owner);
  return *owner;
}

// ---------------------------------------------------------------- merging

bool OpsBase::can_be_merged() { return false; }

std::pair<OpPtr, OpList> OpsBase::merge() {
  throw CompileError("[BUG] op " + _name + " of type " + _type + " cannot be merged");
}

// ---------------------------------------------------------------- surgery

void OpsBase::insert(const OpList& input_ops, const OpList& output_ops) {
  if (!(input_ops.size() == 1 || output_ops.size() <= 1)) throw CompileError("[BUG] insert op error!");
  OpPtr me = self();
  _input_ops = input_ops;
  _output_ops = output_ops;

  if (_output_ops.empty()) {
    for (const OpPtr& in : _input_ops) in->_output_ops.push_back(me);
    return;
  }

  if (input_ops.size() == 1) {
    const OpPtr in = input_ops[0];
    // Every slot of each consumer that read the input now reads this op, so
    // no consumer is left reading the input in one slot and this op in another.
    for (const OpPtr& out : _output_ops)
      for (OpPtr& slot : out->_input_ops)
        if (slot.get() == in.get()) slot = me;
    // The input's consumers: this op in place of the ones it took over, each
    // consumer once, in the order of first occurrence (changed in place).
    OpList& consumers = in->_output_ops;
    for (OpPtr& c : consumers)
      if (contains_op(_output_ops, c.get())) c = me;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < consumers.size(); ++i) {
      if (find_op(consumers, consumers[i].get()) < kept) continue;
      if (kept != i) consumers[kept] = consumers[i];
      ++kept;
    }
    consumers.erase(consumers.begin() + static_cast<std::ptrdiff_t>(kept), consumers.end());
    return;
  }

  // Several or no inputs, exactly one consumer.
  const OpPtr out = _output_ops[0];
  for (std::size_t k = 0; k < _input_ops.size(); ++k) {
    OpsBase* const in = _input_ops[k].get();
    // (Each input once.)
    if (find_op(_input_ops, in) < k) continue;
    // The consumer no longer reads this input: its entries become this op,
    // listed as often as this op reads the input, where the first stood
    // (changed in place).
    OpList& list = in->_output_ops;
    const std::size_t first = find_op(list, out.get());
    if (first == static_cast<std::size_t>(-1)) continue;
    const auto reads = std::count_if(_input_ops.begin(), _input_ops.end(),
                                     [&](const OpPtr& op) { return op.get() == in; });
    std::size_t kept = first;
    for (std::size_t i = first + 1; i < list.size(); ++i)
      if (list[i].get() != out.get()) list[kept++] = list[i];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(first), static_cast<std::size_t>(reads), me);
  }
  for (OpPtr& slot : out->_input_ops)
    if (contains_op(_input_ops, slot.get())) slot = me;
  if (!contains_op(out->_input_ops, this)) out->_input_ops.push_back(me);
}

// ---------------------------------------------------------------- extras

Value OpsBase::extra_attr(const std::string& name) const {
  const auto& attrs = rare()._extra_attr;
  auto it = attrs.find(name);
  return it == attrs.end() ? Value() : it->second;
}

Value OpsBase::do_extra_func(const std::string& func_name, const Value& arg) {
  if (!arg.is_seq()) throw CompileError("[BUG] do_extra_func type of second argument must be list");
  const auto& funcs = rare()._extra_func;
  auto it = funcs.find(func_name);
  if (it == funcs.end() || !it->second)
    throw CompileError("[BUG] do_extra_func: op " + _name + " has no function " + func_name);
  return it->second(arg);
}

// ---------------------------------------------------------------- program order

void OpsBase::init(const OpList& input_ops, const OpList& output_ops, const OpPtr& relative_op,
                   std::string_view position) {
  if (position == opvocab::AFTER) {
    if (input_ops.size() != 1) throw CompileError("[BUG] ref_op error");
    replace_ref_target_op(input_ops[0]);
  }
  gen_op_id(relative_op, position);
  insert(input_ops, output_ops);
  gen_shape();
  prepare_content();
}

void OpsBase::gen_op_id(const OpPtr& relative_op, std::string_view position) {
  if (!relative_op) {
    OPS_SEQUENCE.append(self());
    return;
  }
  if (position != opvocab::AFTER && position != opvocab::BEFORE)
    throw CompileError("gen_op_id error, position must be AFTER or BEFORE");
  if (!OPS_SEQUENCE.insert_next_to(relative_op.get(), position == opvocab::AFTER, self()))
    throw CompileError("[BUG] op " + relative_op->_name + " has no place in the program order");
}

// ---------------------------------------------------------------- hooks

bool OpsBase::gen_shape() { return true; }

bool OpsBase::_input_op_shape_prepared() const {
  for (const OpPtr& in : _input_ops)
    if (!in->shape()) return false;
  return true;
}

void OpsBase::prepare_content() {}

std::optional<int> declared_result_type(const OpsBase& op) {
  const AttrMap* attrs = op._attrs;
  if (attrs == nullptr) return std::nullopt;
  auto type_of = [attrs](const char* key) -> std::optional<int> {
    auto it = attrs->find(key);
    if (it == attrs->end() || it->second.value_case() != tensorflow::AttrValue::kType) return std::nullopt;
    return static_cast<int>(it->second.type());
  };
  // The type attribute of these two describes the input; the result is a
  // shape (out_type, int32 unless given) and a rank (always int32).
  if (op.type() == "Shape") return type_of("out_type").value_or(tensorflow::DT_INT32);
  if (op.type() == "Rank") return tensorflow::DT_INT32;
  for (const char* key : {"DstT", "T", "Tparams", "dtype", "Tidx"})
    if (std::optional<int> t = type_of(key)) return t;
  return std::nullopt;
}

NdArray in_type_kind(NdArray v, int type) {
  if (tfcompat::int_width(type))
    return v.dtype() == DType::Int64 ? v : tfcompat::wrap_to_type(v.astype(DType::Int64), type);
  // Half values are floats of half precision: a float of more precision or
  // range is rounded (as a half kernel rounds its float result).
  if (type == tensorflow::DT_HALF) return tfcompat::tf_cast(v, type);
  const bool real = type == tensorflow::DT_FLOAT || type == tensorflow::DT_HALF || type == tensorflow::DT_DOUBLE;
  if (real && v.dtype() != DType::Float64) return tfcompat::tf_cast(v, type);
  if (type == tensorflow::DT_BOOL && v.dtype() != DType::Bool) return v.astype(DType::Bool);
  return v;
}

void OpsBase::_update_prepared_info() {
  // A folded value holds what TensorFlow's kernel would give, in the type
  // the node declares: float results are rounded to 32-bit floats after
  // every op unless the node computes in doubles (to half precision when it
  // computes in halves, overflowing to infinity), and integer results wrap
  // to the width of their type. So a chain of folded ops never keeps more
  // precision, or more range, than the model computes with.
  // (Data held in 32 bits is float32 already; only a half type narrows it.)
  const std::optional<int> type = _value ? declared_result_type(*this) : std::nullopt;
  if (_value && (!_value->float32_data() || type == tensorflow::DT_HALF)) {
    // Numbers are held in the kind of their type, so that every fold that
    // reads them computes as the type does (1 / 2 of floats is 0.5, of
    // integers 0). A comparison's truth values stay truth values whatever
    // type its node names (that of its operands).
    if (type && _value->dtype() != DType::Bool) _value = in_type_kind(std::move(*_value), *type);
    if (_value->dtype() == DType::Float64 && type != tensorflow::DT_DOUBLE)
      _value = std::move(*_value).round_float32();
    else if (_value->dtype() == DType::Int64 && type)
      _value = tfcompat::wrap_to_type(*_value, *type);
  }
  _content_prepared = true;
}

std::optional<OpList> OpsBase::zv_expand_ops() { return std::nullopt; }

OpList OpsBase::_expand_after(const OpPtr& step) {
  const OpList consumers = _output_ops;
  step->init(OpList{self()}, consumers, self(), opvocab::AFTER);
  _need_expand = false;
  return OpList{step};
}

bool OpsBase::input_content_prepared(const OpList& input_ops) {
  for (const OpPtr& op : input_ops)
    if (!op->content_prepared()) return false;
  return true;
}

bool OpsBase::set_exe_info() {
  const Texts& t = texts();
  _exe_info = t.exe;
  for (const OpPtr& in : _input_ops) {
    if (in->_exe_info == t.no_exe || in->_exe_info == t.unknown) {
      _exe_info = in->_exe_info;
      break;
    }
  }
  return !(_exe_info == t.unknown);
}

void OpsBase::confirm_cpu_addr_type() {
  int8_t type = CPU_COMMON_ADDR;
  if (is_in_role(_io_type))
    type = CPU_IN_ADDR;
  else if (is_out_role(_io_type))
    type = CPU_OUT_ADDR;
  // Nearly every op keeps the type it has: a store would dirty its line for nothing.
  if (_cpu_addr_type != type) _cpu_addr_type = type;
}

namespace {

// The CmdLevelScope in force (0: none).
uint16_t& level_scope() {
  static uint16_t scope = 0;
  return scope;
}

// Whether every consumer of `top`, and of every alias down its alias tree,
// is prepared. Walked without recursion; inside a CmdLevelScope every op
// whose answer is complete remembers it, so each tree is walked once.
bool readers_prepared(OpsBase* top) {
  const uint16_t scope = level_scope();
  auto known = [scope](const OpsBase* x) { return scope != 0 && x->_readers_scope == scope; };
  if (known(top)) return top->_readers_prepared;
  auto consumers_prepared = [](const OpsBase* x) {
    for (const OpPtr& c : x->_output_ops)
      if (!c->content_prepared()) return false;
    return true;
  };
  // Most ops have no alias: their own consumers answer.
  if (top->ops_ref_self().empty()) {
    const bool ok = consumers_prepared(top);
    if (scope != 0) {
      top->_readers_scope = scope;
      top->_readers_prepared = ok;
    }
    return ok;
  }
  struct Frame {
    OpsBase* op;
    std::size_t next;  // the next alias to look at
    bool ok;
  };
  std::vector<Frame> stack;
  auto open = [&stack, &consumers_prepared](OpsBase* x) { stack.push_back(Frame{x, 0, consumers_prepared(x)}); };
  open(top);
  bool result = true;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const OpList& aliases = f.op->ops_ref_self();
    if (f.ok && f.next < aliases.size()) {
      OpsBase* a = aliases[f.next++].get();
      if (known(a))
        f.ok = a->_readers_prepared;
      else
        open(a);
      continue;
    }
    OpsBase* x = f.op;
    const bool ok = f.ok;
    if (scope != 0) {
      x->_readers_scope = scope;
      x->_readers_prepared = ok;
    }
    stack.pop_back();
    if (stack.empty())
      result = ok;
    else
      stack.back().ok = ok;
  }
  return result;
}

bool is_all_output_prepared(OpsBase* x) {
  if (is_out_role(x->_io_type)) return false;
  return readers_prepared(x);
}

}  // namespace

OpsBase::CmdLevelScope::CmdLevelScope() {
  static uint16_t scopes = 0;
  if (++scopes == 0) {
    // The count went round: a scope number an op remembers could come back,
    // so every op forgets.
    for_each_kept_op([](OpsBase& op) { op._readers_scope = 0; });
    scopes = 1;
  }
  level_scope() = scopes;
}

OpsBase::CmdLevelScope::~CmdLevelScope() { level_scope() = 0; }

void OpsBase::analyze_cmd_level() {
  const Texts& t = texts();
  const OpText* level = &t.cmd;
  if (is_in(_type, t.data_and_cmd_types)) {
    level = &t.data_and_cmd;
  } else if (content_prepared()) {
    // Asked anew, not the mark prepare_content left: an alias answers for its
    // target, which an expansion may have replaced since (an Identity of a
    // folded Softmax reads the expansion's last step, computed on the device).
    if (is_all_output_prepared(this) && !is_in(_type, t.data_types))
      level = &t.info;
    else
      level = &t.data;
  }
  // Asked again for every op: an unchanged level is not stored again.
  if (!(_cmd_level == *level)) _cmd_level = *level;
}

// ---------------------------------------------------------------- emission frame

void OpsBase::write_op_data() { _calc_prepared_addr(); }

void OpsBase::write_op_cmd(int need_append) {
  if (!Config::ZRK.truthy()) {
    _calc_common_addr(need_append);
    return;
  }
  const int64_t before = _get_addr().npu;
  OpsFirmware::write_priv_firmware(_type, _type_id, need_append);
  const bool firmware_written = _get_addr().npu != before;
  _calc_common_addr(need_append);
  if (!firmware_written || _npu_addr < 0) return;
  // The private firmware command is the op's first command: whatever leads
  // into the op (the group's start, the op before it, a branch) reaches it,
  // and it leads on to the op's own first command.
  int32_t firmware = i32(before, "NPU offset");
  int32_t own_first = i32(_npu_addr, "NPU address");
  const int32_t rc = zvnet_cmd_update_next_cmd_offset(&firmware, &own_first);
  if (rc != 0)
    throw CompileError("[BUG] op " + _name + ": the command library could not link its firmware command (result " +
                       std::to_string(rc) + ")");
  _npu_addr = before;
}

void OpsBase::_calc_common_addr(int /*need_append*/) {}

OpsBase::Addr OpsBase::_get_addr() const {
  const AddrManager::Offsets offs = AddrManager::offsets();
  int64_t data;
  if (is_in_role(_io_type))
    data = offs.cpu_in;
  else if (is_out_role(_io_type))
    data = offs.cpu_out;
  else
    data = offs.cpu_common;
  return Addr{data, offs.cpu_common, offs.npu};
}

void OpsBase::_set_addr(int64_t cpu_size, int64_t cpu_common_size, int64_t npu_size) {
  AddrManager::Offsets counts{cpu_common_size, 0, 0, npu_size};
  if (_io_type == texts().in) {
    counts.cpu_in = cpu_size;
  } else if (is_out_role(_io_type)) {
    counts.cpu_out = cpu_size;
  } else if (cpu_size != cpu_common_size) {
    throw CompileError("[BUG] set_addr cpu_size and cpu_common_size are not equal");
  }
  AddrManager::advance(counts);
}

OpsBase::Addr OpsBase::_start_addr() {
  const Addr addr = _get_addr();
  _cpu_start_addr = addr.common;
  _npu_start_addr = addr.npu;
  return addr;
}

void OpsBase::_end_addr(int64_t cpu_addr, int64_t cpu_size, int64_t cpu_common_size, int64_t npu_size) {
  _cpu_addr = cpu_addr;
  _npu_addr = _npu_start_addr;
  _set_addr(cpu_size, cpu_common_size, npu_size);
}

OpsBase::DataPlace OpsBase::_data_place(const Addr& addr, int64_t scratch, int64_t data_bytes) const {
  if (_cpu_addr_type == CPU_OUT_ADDR) return {addr.data, data_bytes, scratch};
  return {addr.common + scratch, scratch + data_bytes, scratch + data_bytes};
}

void OpsBase::_calc_mcu_addr(int need_append) {
  // An alias of a model input owns no data: its data would go to the input
  // region while its size is booked in the common one.
  if (_io_type == texts().fake_in)
    throw CompileError("[BUG] op " + _name + " aliases a model input but writes data of its own");
  const Addr addr = _start_addr();
  const int64_t content_size = opcmd::write_mcu(*this, _npu_start_addr, need_append);
  const int64_t cpu_common_size = _cpu_addr_type == CPU_OUT_ADDR ? 0 : _size;
  _end_addr(addr.data, _size, cpu_common_size, content_size);
}

namespace {

// Whether consumer `c` reads `x` only as embedded weights: the weight slot of
// a matrix product or convolution (input 1), or of a merged convolution
// (input 2), and no other slot.
bool reads_as_weights(OpsBase* c, const OpsBase* x) {
  std::size_t weight_slot;
  const Texts& t = texts();
  if (c->_type == t.matmul || c->_type == t.conv2d)
    weight_slot = 1;
  else if (c->_type == t.conv2d_add)
    weight_slot = 2;
  else
    return false;
  const OpList& in = c->input_ops();
  if (in.size() <= weight_slot || in[weight_slot].get() != x) return false;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (i != weight_slot && in[i].get() == x) return false;
  return true;
}

// Whether the compile-time value of `root` must be written as data: some op
// of its alias tree carries a graph output, or some device-side reader of any
// op of the tree (a consumer that is not itself an alias of that op) does not
// take it as embedded weights.
bool value_needs_writing(OpsBase* root) {
  // Most ops have no alias: their own role and consumers answer.
  if (root->ops_ref_self().empty()) {
    if (is_out_role(root->_io_type)) return true;
    for (const OpPtr& c : root->output_ops())
      if (!reads_as_weights(c.get(), root)) return true;
    return false;
  }
  // A long alias list (a constant every loop enters reads as one alias per
  // loop, and each of them is a consumer too) is searched through a sorted
  // copy: scanning it for every consumer would cost its length squared.
  constexpr std::size_t kScanned = 16;
  std::vector<const OpsBase*> sorted;
  std::vector<OpsBase*> stack{root};
  while (!stack.empty()) {
    OpsBase* x = stack.back();
    stack.pop_back();
    if (is_out_role(x->_io_type)) return true;
    const OpList& aliases = x->ops_ref_self();
    const bool many = aliases.size() > kScanned;
    if (many) {
      sorted.clear();
      for (const OpPtr& a : aliases) sorted.push_back(a.get());
      std::sort(sorted.begin(), sorted.end(), std::less<>());
    }
    for (const OpPtr& c : x->output_ops()) {
      const bool alias =
          many ? std::binary_search(sorted.begin(), sorted.end(), c.get(), std::less<>())
               : contains_op(aliases, c.get());
#ifdef QUARLIX_CHECK_CACHES
      if (alias != contains_op(aliases, c.get()))
        throw CompileError("[BUG] op " + x->_name + ": the sorted alias list disagrees with the list");
#endif
      if (alias) continue;
      if (!reads_as_weights(c.get(), x)) return true;
    }
    for (auto it = aliases.rbegin(); it != aliases.rend(); ++it) stack.push_back(it->get());
  }
  return false;
}

}  // namespace

void OpsBase::_calc_prepared_addr() {
  if (!value_needs_writing(this)) return;
  // A constant whose tensor could not be read has no value (its parse error
  // was reported and the compile went on): its data can't be written.
  if (!_value)
    throw CompileError("[ERROR] op " + _name + " has no compile-time value to write as its data");
  // The prepared data is an image of the common region only.
  if (_cpu_addr_type != CPU_COMMON_ADDR)
    throw CompileError("[ERROR] op " + _name + ": its compile-time value belongs to the model " +
                       (_cpu_addr_type == CPU_OUT_ADDR ? "output" : "input") +
                       " region, where no prepared data can be placed");
  const Addr addr = _get_addr();
  _cpu_start_addr = addr.common;
  auto check_count = [this](std::size_t elements) {
    if (Config::FLOAT_SIZE > 0 && static_cast<int64_t>(elements) * Config::FLOAT_SIZE != _size)
      throw CompileError("[ERROR] op " + _name + ": its compile-time value has " + std::to_string(elements) +
                         " elements, but its data takes " + std::to_string(_size) + " bytes");
  };
  if (const std::vector<float>* floats = device_floats_of(_value)) {
    // 32-bit data that is its own device data is written as it is held.
    if (_rare) _rare->_hard_value.clear();
    check_count(floats->size());
    write_const_floats(static_cast<uint32_t>(_cpu_addr_type), i32(addr.data, "CPU offset"), *floats);
  } else {
    // Written from the value itself, or from a device copy that goes with
    // this call; hard_value() makes the same device value again if an op
    // reads it later.
    DeviceValue scratch;
    const DeviceValue& data = device_value_of(_value, scratch);
    if (_rare) _rare->_hard_value.clear();
    check_count(data.size());
    write_const_data(static_cast<uint32_t>(_cpu_addr_type), i32(addr.data, "CPU offset"), data);
  }
  _cpu_addr = addr.data;
  const int64_t cpu_common_size = _cpu_addr_type == CPU_OUT_ADDR ? 0 : _size;
  _set_addr(_size, cpu_common_size, 0);
}

// ---------------------------------------------------------------- op records

void OpsBase::write_op_info() { _write_op_info(); }

namespace {

// The op id each record was written with, by the record's place: a record
// names its inputs by their ids, and an input whose record is written
// already is named by the id it was written with, without finding its
// position again. Valid while the program order keeps its size: the order
// only ever grows, so a position moves only when it grows.
struct RecordIds {
  std::size_t order_size = 0;
  // Places from `first` on, in order.
  int64_t first = 0;
  std::vector<int32_t> ids;

  // The id kept for the record at `place`, or -1.
  int32_t find(int64_t place) const {
    const int64_t k = place - first;
    return k >= 0 && k < static_cast<int64_t>(ids.size()) ? ids[static_cast<std::size_t>(k)] : -1;
  }
  void forget(int64_t next_place) {
    first = next_place;
    ids.clear();
  }
};

RecordIds& record_ids() {
  QUARLIX_FAST_TLS thread_local RecordIds kept;
  return kept;
}

}  // namespace

void OpsBase::_write_op_info() {
  if (!_shape) throw CompileError("[BUG] op " + _name + " has no shape when its op record is written");
  // The record's three arrays (input ids, dimensions, attribute words) side
  // by side in one buffer, kept from record to record: writing one
  // allocates nothing once it has grown. The library copies what it is
  // given before returning.
  static std::vector<uint32_t> words;
  const std::size_t n_inputs = _input_ops.size();
  const std::size_t n_dims = _shape->size();
  const std::size_t n_attr = _priv_attr.size();
  if (words.size() < n_inputs + n_dims + n_attr) words.resize(n_inputs + n_dims + n_attr);
  // (int32_t and uint32_t may name the same words.)
  auto* const input_ids = reinterpret_cast<int32_t*>(words.data());
  int32_t* const dims = input_ids + n_inputs;
  uint32_t* const attr = words.data() + n_inputs + n_dims;
  RecordIds& known = record_ids();
  if (known.order_size != OPS_SEQUENCE.size()) {
    known.order_size = OPS_SEQUENCE.size();
    known.forget(known.first + static_cast<int64_t>(known.ids.size()));
  }
  for (std::size_t i = 0; i < n_inputs; ++i) {
    const OpsBase& in = *_input_ops[i];
    int32_t id = in._op_info_seq >= 0 ? known.find(in._op_info_seq) : -1;
#ifdef QUARLIX_CHECK_CACHES
    if (id >= 0 && id != i32(in.op_id(), "op id"))
      throw CompileError("[BUG] op " + in._name + ": its record's op id is no longer its op id");
#endif
    if (id < 0) id = i32(in.op_id(), "op id");
    input_ids[i] = id;
  }
  const int64_t* const shape = _shape->data();
  for (std::size_t i = 0; i < n_dims; ++i) dims[i] = i32(shape[i], "shape dimension");
  const int64_t* const priv_attr = _priv_attr.begin();
  for (std::size_t i = 0; i < n_attr; ++i) attr[i] = static_cast<uint32_t>(priv_attr[i]);  // modulo 2^32

  CmdCommonOp rec{};
  rec.op_id = i32(op_id(), "op id");
  rec.op_type_id = _type_id;
  rec.input_ops_num = static_cast<int32_t>(n_inputs);
  rec.input_ops_id = input_ids;
  rec.output_addr = u32_addr(_cpu_addr, "CPU address");
  rec.dim_num = static_cast<int32_t>(n_dims);
  rec.shape = dims;
  rec.attr_size = static_cast<uint32_t>(4 * n_attr);
  rec.attr = n_attr == 0 ? nullptr : attr;
  rec.cmd_addr = u32_addr(_npu_addr, "NPU address");
  rec.addr_type = static_cast<uint32_t>(cpu_addr_type());
  zvnet_writeop(&rec);
  // The library fills the whole record (kept from query to query: it is not
  // cleared first); a query it refuses reads as a record with every slot
  // closed.
  QUARLIX_FAST_TLS thread_local VacancyInfo info;
  if (zvnet_cmd_get_vacancy_info(&info) == 0)
    _vacancy_info.assign(info);
  else
    _vacancy_info = OpVacancy{};
  _op_info_seq = next_op_info_seq();
  if (_op_info_seq != known.first + static_cast<int64_t>(known.ids.size())) known.forget(_op_info_seq);
  known.ids.push_back(rec.op_id);
}

// ---------------------------------------------------------------- links and patching

void OpsBase::set_next_exec_op(const OpPtr& op) {
  if (_tail_cmd_offset == -1) return;
  const int64_t next = op ? op->npu_addr() : -1;
  int32_t next_cell = i32(next, "NPU address");
  zvnet_cmd_update_next_cmd_offset(&_tail_cmd_offset, &next_cell);
  _next_cmd_offset = next;
}

int32_t OpsBase::next_op_info_seq() {
  static int32_t records_written = 0;
  if (records_written == std::numeric_limits<int32_t>::max()) {
    // The count is full: the ops that hold a place are numbered again from
    // 0 in the same order, which is all a place tells.
    std::vector<OpsBase*> placed;
    for_each_kept_op([&placed](OpsBase& op) {
      if (op._op_info_seq >= 0) placed.push_back(&op);
    });
    std::sort(placed.begin(), placed.end(),
              [](const OpsBase* a, const OpsBase* b) { return a->_op_info_seq < b->_op_info_seq; });
    records_written = 0;
    for (OpsBase* op : placed) op->_op_info_seq = records_written++;
    if (records_written == std::numeric_limits<int32_t>::max())
      throw CompileError("[BUG] more op records than places to number them");
  }
  return records_written++;
}

namespace {

// The block of the last patch request sent, kept for the next one: the ops
// that patch their records each make one request in turn.
std::unique_ptr<cmdlink::VacancyData>& spare_request() {
  QUARLIX_FAST_TLS thread_local std::unique_ptr<cmdlink::VacancyData> spare;
  return spare;
}

}  // namespace

cmdlink::VacancyData& OpsBase::vacancy_data() {
  std::unique_ptr<cmdlink::VacancyData>& data = rare_made()._vacancy_data;
  if (!data) {
    std::unique_ptr<cmdlink::VacancyData>& spare = spare_request();
    if (spare) {
      data = std::move(spare);
      *data = cmdlink::VacancyData{};
    } else {
      data = std::make_unique<cmdlink::VacancyData>();
    }
  }
  return *data;
}

void OpsBase::fill_vacancy_data(bool need_fill) {
  constexpr int kSlots = OpVacancy::kSlots;
  const int reach = std::min(std::max(_input_num, 0), kSlots);
  // The open slots, lowest first.
  for (uint32_t open = _vacancy_info.open_slots; open != 0; open &= open - 1) {
    const int i = std::countr_zero(open);
    if (i >= reach)
      throw CompileError("[ERROR] op " + _name + ": input slot " + std::to_string(i) +
                         " of its op record is open but cannot be patched (the op declares " +
                         std::to_string(_input_num) + " inputs)");
    if (static_cast<std::size_t>(i) >= _input_ops.size())
      throw CompileError("[BUG] op " + _name + ": input slot " + std::to_string(i) +
                         " of its op record is open but the op has no such input");
    const OpPtr& input = _input_ops[static_cast<std::size_t>(i)];
    if (input->_op_info_seq < 0)
      throw CompileError("[BUG] op " + _name + ": input " + input->_name + " of slot " + std::to_string(i) +
                         " has no op record to refer to");
    const int64_t slot_pos = static_cast<int64_t>(_vacancy_info.op_input_ops_base_offset) + 4 * i;
    cmdlink::VacancyData& data = vacancy_data();
    data.op_offset_addr[i] = i32(slot_pos, "op record offset");
    data.op_input_ops_offset[i] = input->vacancy_info().op_offset;
    need_fill = true;
  }
  // Inputs beyond the 32 patchable slots must already have their records:
  // a reference to a later record there could never be filled in.
  for (std::size_t i = kSlots; i < _input_ops.size(); ++i) {
    const int64_t in_seq = _input_ops[i]->_op_info_seq;
    if (_op_info_seq >= 0 && (in_seq < 0 || in_seq > _op_info_seq))
      throw CompileError("[ERROR] op " + _name + ": input slot " + std::to_string(i) +
                         " refers to an op record written later, which cannot be patched");
  }
  if (!need_fill) return;
  cmdlink::VacancyData& data = vacancy_data();
  data.op_input_ops_num = _input_num;
  zvnet_cmd_fill_vacancy_data(&data);
  // The library has patched the record: the request (some 400 bytes, for
  // every Switch, LoopWait and op with an open slot) is not kept.
  spare_request() = std::move(_rare->_vacancy_data);
}

}  // namespace quarlix
