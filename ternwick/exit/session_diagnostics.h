// Assembles a session's local diagnostics: the gateway's record taken whole, with the
// members the session owns (its fair queue's and its writer's) put in.
#pragma once

#include "ternwick/exit/writer_diagnostics.h"
#include "ternwick/packetgateway/fair_queue.h"
#include "ternwick/packetgateway/gateway.h"

namespace velora::ternwick::exit {

// The zero value when not enabled; any of the three may be absent.
packetgateway::LocalDiagnostics sessionLocalDiagnostics(packetgateway::Gateway* gateway,
                                                        packetgateway::FairQueue* queue,
                                                        const writerDiagnosticsState* writer, bool enabled);

}  // namespace velora::ternwick::exit
