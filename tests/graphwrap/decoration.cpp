/*
 * Links the wrapped ops one edge at a time. connect_ops records each producer as an input and
 * registers the consumer on that producer's port. expand_ops then builds one companion per port
 * and splices each in with _insert, and simplify_skip_op takes pass-through ops out with _remove.
 * Each step edits the lists of both ends of an edge in place. set_raw_op copies whatever links
 * stand at that moment, so it belongs after all rearranging.
 */
#include "decoration.h"

#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"

namespace quarlix {

YKOpsDecoration::YKOpsDecoration(OpPtr raw_op, std::vector<std::string_view> input_ops_name)
    : _raw_op(std::move(raw_op)), _input_ops_name(std::move(input_ops_name)) {
  if (!_raw_op) throw CompileError("[BUG] decoration without an op");
  // Ops on the SKIP device are only marked here; simplify_skip_op removes them later.
  _skip = _raw_op->device() == opvocab::SKIP;
  _raw_expand_factory = _raw_op->yk_expand_factory();
  // expand_ops calls the factory without a null check, so callers should use need_expand first.
  _need_expand = _raw_expand_factory != nullptr;
}

void YKOpsDecoration::connect_ops(const std::vector<std::pair<Deco*, std::string_view>>& input_ops_pair) {
  _input_ops.reserve(_input_ops.size() + input_ops_pair.size());
  // Each pair is one edge: a producer read twice appears twice in _input_ops and is registered
  // twice on its ports.
  for (const auto& [producer, input_name] : input_ops_pair) {
    const InputName parsed = parse_input_name(input_name);
    _input_ops.push_back(producer);
    producer->add_output_op(this, parsed.port);
  }
}

void YKOpsDecoration::add_output_op(Deco* op, int64_t port_index) {
  if (port_index < 0) throw CompileError("[BUG] " + name() + ": negative output port");
  while (static_cast<int64_t>(_output_ports.size()) <= port_index) _output_ports.emplace_back();
  _output_ports[static_cast<std::size_t>(port_index)].push_back(op);
  _output_ops.push_back(op);
}

void YKOpsDecoration::set_raw_op() {
  OpList inputs;
  inputs.reserve(_input_ops.size());
  for (Deco* d : _input_ops) inputs.push_back(d->_raw_op);
  _raw_op->set_input_ops(std::move(inputs));
  OpList outputs;
  outputs.reserve(_output_ops.size());
  for (Deco* d : _output_ops) outputs.push_back(d->_raw_op);
  _raw_op->set_output_ops(std::move(outputs));
}

std::vector<std::unique_ptr<YKOpsDecoration>> YKOpsDecoration::expand_ops() {
  std::vector<std::unique_ptr<Deco>> result;
  // A TensorArrayV3 gets no companion for port 0. A Switch whose port 1 nobody reads gets an empty
  // port 1, so both of its ports still get companions.
  const std::size_t first_port = _raw_op->type() == "TensorArrayV3" ? 1 : 0;
  if (_raw_op->type() == "Switch" && _output_ports.size() == 1) _output_ports.emplace_back();
  const std::size_t last = _output_ports.size();
  for (std::size_t p = first_port; p < last; ++p) {
    // Port 0 gives the op's own name; port 2 of "s" gives "s:2".
    const std::string name = p > 0 ? this->name() + ":" + std::to_string(p) : this->name();
    OpPtr companion = _raw_expand_factory(name, nullptr);
    auto deco = std::make_unique<Deco>(std::move(companion), std::vector<std::string_view>{this->name()});
    deco->_insert(DecoList{this}, static_cast<int64_t>(p));
    result.push_back(std::move(deco));
  }
  return result;
}

void YKOpsDecoration::_insert(DecoList input_ops, int64_t port_index) {
  if (input_ops.size() != 1) throw CompileError("[BUG] " + name() + " insert error, input_ops must be length 1");
  Deco* producer = input_ops[0];
  // The port must already exist on the producer; expand_ops only passes ports below
  // _output_ports.size().
  if (port_index < 0 || port_index >= static_cast<int64_t>(producer->_output_ports.size()))
    throw CompileError("[BUG] " + name() + " insert error, " + producer->name() + " has no port " +
                       py::int_repr(port_index));
  const auto p = static_cast<std::size_t>(port_index);
  _input_ops = std::move(input_ops);
  _output_ops.clear();

  // Each registration on the port is one edge. A data input that reads this
  // port (by node and port, however the port is written) moves to this
  // companion; a control input stays with the producer.
  const DecoList registered = producer->_output_ports[p];
  DecoList kept;
  // Each registration moves at most one matching input slot (break), so a consumer with two
  // registrations on the port has both of its slots moved.
  for (Deco* consumer : registered) {
    bool moved = false;
    for (std::size_t k = 0; k < consumer->_input_ops.size(); ++k) {
      if (consumer->_input_ops[k] != producer) continue;
      const InputName in = parse_input_name(consumer->_input_ops_name[k]);
      if (in.control || in.port != port_index) continue;
      consumer->_input_ops[k] = this;
      moved = true;
      break;
    }
    (moved ? _output_ops : kept).push_back(consumer);
  }

  // The producer's _output_ops is rebuilt port by port. On port p the companion comes first, then
  // the consumers kept for control.
  producer->set_output_ops(DecoList());
  DecoList port_list{this};
  port_list.insert(port_list.end(), kept.begin(), kept.end());
  producer->_output_ports[p] = std::move(port_list);
  for (const DecoList& port : producer->_output_ports)
    producer->_output_ops.insert(producer->_output_ops.end(), port.begin(), port.end());
}

void YKOpsDecoration::_remove() {
  if (_input_ops.size() != 1) throw CompileError("[BUG] " + name() + " remove error, input_ops must be length 1");
  Deco* input = _input_ops[0];
  // Every slot that points here is redirected, including duplicates. The input's _output_ports are
  // left as they were.
  for (Deco* consumer : _output_ops)
    for (Deco*& slot : consumer->_input_ops)
      if (slot == this) slot = input;
  DecoList updated;
  for (Deco* d : input->_output_ops) {
    // This decoration's consumers take its place in the input's list, in the same position.
    if (d == this)
      updated.insert(updated.end(), _output_ops.begin(), _output_ops.end());
    else
      updated.push_back(d);
  }
  input->_output_ops = std::move(updated);
}

bool YKOpsDecoration::simplify_skip_op() {
  // An op with no consumers is left in place.
  if (!_skip || _output_ops.empty()) return false;
  _remove();
  return true;
}

std::string YKOpsDecoration::str() const {
  std::string s = "name: " + name() + "\n";
  if (!_input_ops.empty()) {
    s += "input_op_name:\n";
    for (const Deco* d : _input_ops) s += "\t" + d->name() + " ";
  }
  s += "\n\n";
  if (!_output_ops.empty()) {
    s += "output_op_name:\n";
    for (const Deco* d : _output_ops) s += "\t" + d->name() + " ";
  }
  s += "\n\n";
  return s;
}

}  // namespace quarlix
