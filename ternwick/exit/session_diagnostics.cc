/*
 * Builds the record in layers: the gateway's copy comes first because it replaces the whole
 * record, and the enabled flag, queue and writer parts are set on top of it.
 */
#include "ternwick/exit/session_diagnostics.h"

namespace velora::ternwick::exit {

packetgateway::LocalDiagnostics sessionLocalDiagnostics(packetgateway::Gateway* gateway,
                                                        packetgateway::FairQueue* queue,
                                                        const writerDiagnosticsState* writer, bool enabled) {
  if (!enabled) return {};
  packetgateway::LocalDiagnostics d;
  if (auto* inspector = dynamic_cast<packetgateway::Inspector*>(gateway)) d = inspector->Snapshot().LocalDiagnostics;
  d.Enabled = true;
  if (queue) d.Queue = queue->Snapshot().Diagnostics;
  d.Writer = snapshotWriter(writer);
  return d;
}

}  // namespace velora::ternwick::exit
