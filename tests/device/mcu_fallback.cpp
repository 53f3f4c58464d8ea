// Temporary stand-in until the MCU op library (tests/device_mcu) joins this
// branch: no MCU data op has a contract, so a run stops at the first one.
#include "device.h"

bool qdevice::run_mcu(Memory&, const McuOp&) { return false; }
