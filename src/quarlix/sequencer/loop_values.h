// The last look at a compiled program's while loops, once every op has its
// addresses and every command its link: a loop of several variables takes
// all its next values at once, so no head Merge may read its next value from
// bytes that another head Merge of the same loop has overwritten earlier in
// the same pass.
#pragma once

#include "quarlix/sequencer/ops_connect.h"

namespace quarlix {

// For every while loop of `list` (whose gates are worked out and whose ops'
// commands are linked): its head Merges that run, in the order the linked
// commands run them each pass (from the loop's first head Merge, where the
// pass starts; one that the links do not reach from there counts as running
// after those they reach, in list order), and for each the bytes its back
// edge names (region, offset and the size of its shape, through alias
// targets). When those bytes overlap the buffer of a head Merge of the same
// loop that runs before it, fails with one "[ERROR] ..." line naming the
// Merge, its back edge and the Merge that overwrites the value. Back edges
// and Merges that never run, and data without a CPU address, take no part.
void check_loop_variable_reads(const OpsConnectManager& list);

}  // namespace quarlix
