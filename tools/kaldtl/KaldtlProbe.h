// Whether a KalDtl pipe server is running, found out without connecting to
// it, so that a server waiting for its one client keeps it. kaldtl's probe
// command, the demo and the benchmark ask this before they start.
#ifndef KALDTL_PROBE_H
#define KALDTL_PROBE_H

enum class KaldtlServerSeen { None, Free, Busy };

// False when the look itself failed; the OS error value says why.
bool KaldtlLookForServer(KaldtlServerSeen &seen);

#endif
