#include "quarlix/driver/session.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/driver/progress.h"
#include "quarlix/pack/pack.h"

namespace quarlix {

namespace session {
void load() { pipeline::load(); }
}  // namespace session

Session::Session() {
  SubInfo::set_and_start_info(SubInfo::CONTINUE, ".");
  // Opening the pipeline (the command library's session and its temporary
  // files) is the compile's first step: its failure ends the compile as any
  // other does.
  try {
    _manager = std::make_unique<OpsManager>();
  } catch (const std::exception& e) {
    fail(failure_text(e));
  }
  _graph_def = Config::GRAPH_DEF;
}

void Session::run() {
  try {
    if (!_graph_def) throw CompileError("[ERROR] no model is loaded: load the configuration first");
    // While it is compiled the model is the configuration's alone (when it
    // still is the model taken), so that it goes as soon as nothing reads it.
    std::shared_ptr<tensorflow::GraphDef> model = std::move(_graph_def);
    if (model == Config::GRAPH_DEF) model.reset();
    const auto& nodes = (model ? *model : *Config::GRAPH_DEF).node();
    _manager->process_ops(nodes, Config::INPUT_OPS, Config::OUTPUT_OPS, Config::INPUT_DATA);
    // process_ops let go of the configuration's model once the ops were
    // shaped; a model of this session's own goes now: writing the output
    // reads none of it.
    model.reset();
    Parcel parcel = _manager->pack_into_parcel();
    const std::string output_type = Config::OUTPUT_TYPE.is_str() ? Config::OUTPUT_TYPE.as_str() : "";
    std::unique_ptr<Pack> packager;
    if (Config::OUTPUT_TYPE.is_str()) packager = PackFactory::get_packager(output_type);
    if (!packager)
      throw CompileError("[ERROR] no packager for the output type " + py::repr(Config::OUTPUT_TYPE));
    packager->package(parcel);
    std::cout << std::string("Compile OK.\n");
  } catch (const std::exception& e) {
    fail(failure_text(e));
  } catch (...) {
    fail("");
  }
}

void Session::fail(const std::string& text) {
  std::cout << text + "\n";
  std::cout << std::string("Error! Now Exit...\n");
  if (_manager) _manager->close();
  std::cout.flush();
  std::exit(1);
}

void Session::close() {
  _manager->close();
  SubInfo::stop_print_info();
  SubInfo::exit();
}

}  // namespace quarlix
