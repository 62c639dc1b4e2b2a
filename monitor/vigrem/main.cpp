// Vigrem: the monitor service program.
#include "monitor/vigrem/central_shm_server.h"
#include "monitor/vigrem/zyl_monitor.h"

namespace {

// The process-wide objects, made before main in this order and destroyed
// after it in reverse: the central shared-memory channel serves from here
// on, in every run of the program.
vigrem::CCentralShmServer g_central_shm_server;
vigrem::CZylMonitor g_monitor;

}  // namespace

int main(int argc, char** argv) { return g_monitor.main(argc, argv); }
