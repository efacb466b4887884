// kaldtl serve: instances of the pipe, a client served on each, and as many
// instances kept free as the clients coming show a need for.
#ifndef KALDTL_SERVER_H
#define KALDTL_SERVER_H

#include "KaldtlCommands.h"

int Serve(const Options &options);

#endif
