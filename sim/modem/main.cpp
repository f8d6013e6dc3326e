// iot-modem-sim: the simulated modem for the bench (see docs/modem-sim.md).
#include "modem/modem_sim.h"

int main(int argc, char **argv) { return modemsim::run_main(argc, argv); }
