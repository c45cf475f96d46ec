// How many files and sockets the process may have open at once.
#pragma once

#include <sys/resource.h>

namespace tarvo {

// Desktop sessions start programs with a soft limit of 1,024 open descriptors and a far higher
// hard one. A recording holds its database connections, its tools' pipes and the player's
// connections at once; the soft limit is raised to the hard one so that a burst of any of them
// does not make the others fail. Called once at start-up; returns the limit as it was before.
rlimit raise_descriptor_limit();

// The limit the program was started with, which the tools it starts get back (some programs
// still use select(), which cannot watch descriptors above 1,023). Set by
// raise_descriptor_limit; the current limit until then.
rlimit inherited_descriptor_limit();

}  // namespace tarvo
