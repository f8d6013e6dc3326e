// Weak stand-ins so start-up links and runs before this subsystem exists.
// The subsystem's real definitions replace them; delete each one as it lands.
// (The cloud module now defines all of its functions itself.)
#include "core/startup_deps.h"
