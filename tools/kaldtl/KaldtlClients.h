// The commands that take a peer's blocks or bring it theirs: request, send,
// recv and ping.
#ifndef KALDTL_CLIENTS_H
#define KALDTL_CLIENTS_H

#include "KaldtlCommands.h"

int Request(const Options &options);
int Send(const Options &options);
int Receive(const Options &options);
int Ping(const Options &options);

#endif
