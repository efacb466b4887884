// Each test run keeps to a world of its own, so it never meets, and never
// disturbs, a KalDtl pipe server the user left running: on Linux a private
// /tmp (the rendezvous directory lives there); under Wine the build's own
// prefix already is one.
#ifndef DTL_TEST_WORLD_H
#define DTL_TEST_WORLD_H

// Enters the process's own world, or says in one line why it cannot and
// ends the process. program names it in that line. The environment variable
// DTL_TEST_TMP=shared runs in the real /tmp instead, knowingly.
void DtlTestEnterOwnWorld(const char *program);

#endif
