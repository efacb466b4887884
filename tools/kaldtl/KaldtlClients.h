// The commands that take a peer's blocks or bring it theirs (request, send,
// recv and ping), and the one that only looks for a server (probe).
#ifndef KALDTL_CLIENTS_H
#define KALDTL_CLIENTS_H

#include "KaldtlCommands.h"

int Request(const Options &options);
int Send(const Options &options);
int Receive(const Options &options);
int Ping(const Options &options);
int Probe(const Options &options);

#endif
