// The link table and the decorations.
//
// A manager mirrors the links of every op of its list once, in one table of
// list positions (DecList views into it), and makes the decoration of every
// entry in storage of its own as it goes; the ops note their positions, so
// an op is found in the list without a search while no other manager was
// made. An OpsConnectManager also notes, by kind, the positions of the ops
// only some passes look at. Nothing here reads a gate or a label.
#include "quarlix/sequencer/ops_connect.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix {

using namespace sequencer_detail;

void sequencer_detail::no_link(OpDecorationBase& op, std::size_t k, const char* what, bool missing) {
  if (missing)
    throw CompileError("[BUG] sequencer: op " + op.name() + " (" + op.type() + ") has no " +
                       what + " " + std::to_string(k));
  throw CompileError("[BUG] sequencer: " + std::string(what) + " " + std::to_string(k) +
                     " of op " + op.name() + " is not in the op list");
}

DecList::Link& DecList::Link::operator=(OpDecorationBase* dec) {
  if (dec && &dec->list() != _list) throw CompileError("[BUG] sequencer: op " + dec->name() + " linked from another list");
  *_pos = dec ? static_cast<uint32_t>(dec->pos()) : kNone;
  return *this;
}

static_assert(DecList::kNone == AddressIndex::NONE);

OpDecorationBase::OpDecorationBase(const OpsDecManagerBase& list, std::size_t pos)
    : _list(&list), _pos(static_cast<uint32_t>(pos)) {}

OpConnectDecoration::OpConnectDecoration(const OpsConnectManager& list, std::size_t pos, Kind kind)
    : OpDecorationBase(list, pos), _kind(static_cast<uint8_t>(kind)) {}

namespace {
// Managers made so far on this thread: the one whose number is the latest
// wrote the positions the ops hold (OpsBase::_seq_pos).
thread_local uint64_t g_listings = 0;
}  // namespace

template <class Make>
void OpsDecManagerBase::reconnect_making(Make&& make) {
  const std::size_t n = _raw_ops_list.size();
  if (n >= AddressIndex::NONE) throw CompileError("[BUG] sequencer: too many ops");
  // Every op notes its first position in the list: the position an op
  // holds is its first one when the entry there is that op and nothing
  // wrote positions since (`_listing` is the latest).
  _listing = ++g_listings;
  // An op listed more than once has its links mirrored once per entry, all
  // on its first decoration. Such lists are rare: only the later entries
  // are noted, with the first entry of each.
  std::vector<uint32_t> later;
  std::vector<uint32_t> first_of_later;
  // (The links of all entries: counted only when they are mirrored after
  // the walk.)
  std::size_t total = 0;
  _made = n;
  const OpPtr* const entries = _raw_ops_list.data();
  auto pos_of = [entries, n](const OpPtr& x) { return noted_pos_in(entries, n, x.get()); };
  // One walk notes the positions and, kLag entries behind, mirrors the
  // links of a list without repeats, while the op is still at hand. The
  // ops an op links to up to kLag entries after it are noted by then: an
  // op that notes a position among the entries noted so far, and is the
  // entry there, is noted at its first position (an op listed before
  // notes its first position when the walk passes it). A link to an op
  // noted later, or never, is mirrored after the walk. A repeat stops the
  // mirroring: the links are mirrored again after the walk, entries and
  // all.
  constexpr std::size_t kLag = kAhead;
  std::size_t room = std::min<std::size_t>(4 * n + 64, UINT32_MAX);
  _links = std::make_unique_for_overwrite<uint32_t[]>(room);
  std::size_t at = 0;
  bool mirroring = true;
  std::vector<std::pair<uint32_t, const OpPtr*>> pending;
  // (Never past the links a table can number: a list with more is
  // mirrored after the walk, which fails as it does.)
  auto grow = [&](std::size_t need) {
    if (need > UINT32_MAX) return false;
    room = std::min<std::size_t>(std::max(2 * room, need), UINT32_MAX);
    auto grown = std::make_unique_for_overwrite<uint32_t[]>(room);
    std::copy(_links.get(), _links.get() + at, grown.get());
    _links = std::move(grown);
    return true;
  };
  auto mirror = [&](std::size_t j, std::size_t noted) __attribute__((always_inline)) {
    OpsBase& op = *entries[j];
    const OpList& ins = op.input_ops();
    const OpList& outs = op.output_ops();
    const std::size_t count = ins.size() + outs.size();
    if (at + count > room && !grow(at + count)) [[unlikely]] {
      mirroring = false;
      return;
    }
    dec_at(j).set_links(static_cast<uint32_t>(at), static_cast<uint32_t>(ins.size()), static_cast<uint32_t>(outs.size()));
    uint32_t* const table = _links.get();
    std::size_t slot = at;
    auto put = [&](const OpList& side) __attribute__((always_inline)) {
      for (const OpPtr *x = side.data(), *end = x + side.size(); x != end; ++x, ++slot) {
        const OpsBase* const linked = x->get();
        const uint32_t p = linked ? linked->_seq_pos : DecList::kNone;
        if (p < noted && entries[p].get() == linked) [[likely]]
          table[slot] = p;
        else
          pending.emplace_back(static_cast<uint32_t>(slot), x);
      }
    };
    put(ins);
    put(outs);
    at += count;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) fetch_head(entries[i + kAhead].get());
    OpsBase& op = *entries[i];
    make(i, std::as_const(op));
    // A position before this one that holds the op was noted in this pass.
    const uint32_t before = op._seq_pos;
    if (before < i && entries[before].get() == &op) {
      later.push_back(static_cast<uint32_t>(i));
      first_of_later.push_back(before);
      mirroring = false;
    } else {
      op._seq_pos = static_cast<uint32_t>(i);
    }
    fetch_links(&op);
    if (mirroring && i >= kLag) mirror(i - kLag, i + 1);
  }
  for (std::size_t j = n > kLag ? n - kLag : 0; mirroring && j < n; ++j) mirror(j, n);
  if (mirroring) {
    // Every op once: its links in the order it holds them.
    for (const auto& [slot, x] : pending) _links[slot] = pos_of(*x);
    _link_count = at;
    return;
  }
  std::sort(first_of_later.begin(), first_of_later.end());
  _repeats = !later.empty();
  for (std::size_t i = 0; i < n; ++i) total += entries[i]->input_ops().size() + entries[i]->output_ops().size();
  if (total > UINT32_MAX) throw CompileError("[BUG] sequencer: too many links");
  _links = std::make_unique_for_overwrite<uint32_t[]>(total);
  at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::binary_search(later.begin(), later.end(), i)) continue;
    const auto [lo, hi] = std::equal_range(first_of_later.begin(), first_of_later.end(), i);
    const std::size_t listed = 1 + static_cast<std::size_t>(hi - lo);
    OpsBase& op = *entries[i];
    const std::size_t ins = op.input_ops().size() * listed;
    const std::size_t outs = op.output_ops().size() * listed;
    if (ins > UINT32_MAX || outs > UINT32_MAX) throw CompileError("[BUG] sequencer: op " + op.name() + " has too many links");
    dec_at(i).set_links(static_cast<uint32_t>(at), static_cast<uint32_t>(ins), static_cast<uint32_t>(outs));
    uint32_t* in = _links.get() + at;
    uint32_t* out = in + ins;
    for (std::size_t e = 0; e < listed; ++e) {
      for (const auto& x : op.input_ops()) *in++ = pos_of(x);
      for (const auto& x : op.output_ops()) *out++ = pos_of(x);
    }
    at += ins + outs;
  }
  _link_count = at;
}

template <class Make>
bool OpsDecManagerBase::reorder_making(const OpsDecManagerBase& first, const std::vector<uint32_t>& order, Make&& make) {
  const std::size_t n = _raw_ops_list.size();
  if (first._repeats || first._made != n || order.size() != n) return false;
  // Where each op of first's list stands now; every one of them once.
  std::vector<uint32_t> now(n, DecList::kNone);
  for (std::size_t k = 0; k < n; ++k) {
    const uint32_t was = order[k];
    if (was >= n || now[was] != DecList::kNone) return false;
    now[was] = static_cast<uint32_t>(k);
  }
  _listing = ++g_listings;
  _made = n;
  _links = std::make_unique_for_overwrite<uint32_t[]>(first._link_count);
  uint32_t* const table = _links.get();
  const uint32_t* const had = first._links.get();
  const OpPtr* const entries = _raw_ops_list.data();
  std::size_t at = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) fetch_head(entries[k + kAhead].get());
    const uint32_t was = order[k];
    make(k, was);
    entries[k]->_seq_pos = static_cast<uint32_t>(k);
    const OpDecorationBase& before = first.dec_at(was);
    const uint32_t ins = before.input_count(), outs = before.output_count();
    dec_at(k).set_links(static_cast<uint32_t>(at), ins, outs);
    // A link to no op of the list leads to none in either order.
    for (const uint32_t *p = had + before.links_at(), *end = p + ins + outs; p != end; ++p, ++at)
      table[at] = *p == DecList::kNone ? DecList::kNone : now[*p];
  }
  _link_count = at;
  return true;
}

void OpsDecManagerBase::note_positions_again() {
  _listing = ++g_listings;
  for (std::size_t i = _raw_ops_list.size(); i-- > 0;) _raw_ops_list[i]->_seq_pos = static_cast<uint32_t>(i);
}

bool OpsDecManagerBase::positions_noted() const { return _listing == g_listings; }

uint32_t OpsDecManagerBase::first_pos(const OpsBase* raw_op) const {
  if (!raw_op) return DecList::kNone;
  const std::size_t n = _raw_ops_list.size();
  const uint32_t at = noted_pos(raw_op);
  // The positions are this manager's: they hold the answer.
  if (positions_noted()) return at;
  // An op listed once is where it is found.
  if (at != DecList::kNone && !_repeats) return at;
  // Another manager noted its own positions since: an index of the list.
  auto key_of = [this](uint32_t i) -> const void* { return _raw_ops_list[i].get(); };
  if (_first_pos.size() == 0)
    for (std::size_t i = 0; i < n; ++i) _first_pos.add(static_cast<uint32_t>(i), key_of);
  return _first_pos.find(raw_op, key_of);
}

OpDecorationBase* OpsDecManagerBase::_get_dec_op(const OpsBase* raw_op) const {
  const uint32_t i = first_pos(raw_op);
  return i == DecList::kNone ? nullptr : &dec_at(i);
}

OpPtr OpsDecManagerBase::_get_raw_op(const OpDecorationBase* dec_op) const {
  if (!dec_op) return nullptr;
  auto it = std::find(_raw_ops_list.begin(), _raw_ops_list.end(), dec_op->raw_op());
  return it == _raw_ops_list.end() ? nullptr : *it;
}

OpsConnectManager::Storage::Storage(std::size_t n)
    : items(std::allocator<OpConnectDecoration>().allocate(n)), capacity(n) {}

OpsConnectManager::Storage::~Storage() {
  for (std::size_t i = made; i-- > 0;) items[i].~OpConnectDecoration();
  std::allocator<OpConnectDecoration>().deallocate(items, capacity);
}

[[gnu::always_inline]] inline void OpsConnectManager::make_decoration(std::size_t i, Kind kind) {
  new (_storage.items + i) OpConnectDecoration(*this, i, kind);
  ++_storage.made;
  const auto at = static_cast<uint32_t>(i);
  switch (kind) {
    case Kind::Merge:
      _merges.push_back(at);
      break;
    case Kind::Switch:
      _switches.push_back(at);
      break;
    case Kind::SwitchPort:
      _switch_ports.push_back(at);
      break;
    case Kind::NextIteration:
    case Kind::MergePort:
    case Kind::Exit:
      _loop_edges.push_back(at);
      break;
    default:
      break;
  }
}

OpsConnectManager::OpsConnectManager(const OpList& raw_op_list)
    : OpsDecManagerBase(raw_op_list), _storage(raw_op_list.size()) {
  _gate_at.push_back(&_gate_maps.emplace_back());
  _gate_never.push_back(0);
  set_decorations(_storage.items, sizeof(OpConnectDecoration));
  // Each decoration is made as the walk that notes the positions reaches
  // its op.
  KindsByText kinds;
  reconnect_making([this, &kinds](std::size_t i, const OpsBase& op) { make_decoration(i, kinds(op.type())); });
}

OpsConnectManager::OpsConnectManager(const OpList& raw_op_list, const OpsConnectManager& first,
                                     const std::vector<uint32_t>& order)
    : OpsDecManagerBase(raw_op_list), _storage(raw_op_list.size()) {
  _gate_at.push_back(&_gate_maps.emplace_back());
  _gate_never.push_back(0);
  set_decorations(_storage.items, sizeof(OpConnectDecoration));
  // Each op keeps the kind it has in `first`.
  if (reorder_making(first, order, [this, &first](std::size_t i, uint32_t was) { make_decoration(i, first.item(was).kind()); })) {
#ifdef QUARLIX_CHECK_CACHES
    check_reordered();
#endif
    return;
  }
  KindsByText kinds;
  reconnect_making([this, &kinds](std::size_t i, const OpsBase& op) { make_decoration(i, kinds(op.type())); });
}

#ifdef QUARLIX_CHECK_CACHES
void OpsConnectManager::check_reordered() {
  const OpsConnectManager fresh(_raw_ops_list);
  for (std::size_t i = 0; i < size(); ++i) {
    const OpConnectDecoration& mine = item(i);
    const OpConnectDecoration& theirs = fresh.item(i);
    if (mine.kind() != theirs.kind() || mine.input_count() != theirs.input_count() ||
        mine.output_count() != theirs.output_count() ||
        !std::equal(link_positions() + mine.links_at(), link_positions() + mine.links_at() + mine.input_count() + mine.output_count(),
                    fresh.link_positions() + theirs.links_at()))
      throw CompileError("[BUG] sequencer: op " + mine.name() + " has other links or another kind when taken over from another order");
  }
  if (_merges != fresh._merges || _switches != fresh._switches || _switch_ports != fresh._switch_ports ||
      _loop_edges != fresh._loop_edges || _repeats != fresh._repeats)
    throw CompileError("[BUG] sequencer: the ops by kind differ when taken over from another order");
  // The positions are this manager's again.
  note_positions_again();
}
#endif

void OpsConnectManager::no_decoration(std::size_t i) {
  throw std::out_of_range("sequencer: no decoration " + std::to_string(i));
}

OpConnectDecoration* OpsConnectManager::dec_of(const OpsBase* raw_op) const {
  OpDecorationBase* d = _get_dec_op(raw_op);
  return d ? &as_conn(d) : nullptr;
}

}  // namespace quarlix
