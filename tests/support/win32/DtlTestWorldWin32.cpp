// Under Wine each build runs in a prefix of its own, whose wineserver holds
// its pipes apart from any other: nothing more to enter.
#include "../DtlTestWorld.h"

void DtlTestEnterOwnWorld(const char *) {}
