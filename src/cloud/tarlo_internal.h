// Internals shared between the files of the cloud frames.
#pragma once

namespace cloud {
void tarlo_cmd_reset_for_tests();  // a fresh body buffer
}  // namespace cloud
