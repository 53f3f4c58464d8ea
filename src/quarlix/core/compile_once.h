// One compile per process. A compile leaves process-wide state behind that
// nothing resets (the program order, the address book, the op counters, the
// command library's session) and its ops point into the loaded model, so a
// second compile in the same process would write a wrong program, and a
// configuration loaded again would free the model under the first compile's
// ops. Both are refused instead.
#pragma once

namespace quarlix::compile_once {

// Marks the start of the process's compile; throws quarlix::Error when a
// compile has already started in this process.
void claim();

// Whether a compile has started in this process.
bool claimed();

}  // namespace quarlix::compile_once
