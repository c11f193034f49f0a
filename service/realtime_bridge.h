#pragma once

#include <functional>
#include <memory>

#include "core/realtime_connection.h"

struct mg_context;

namespace asr_service {

// Makes the session of one websocket, given the function that writes to that websocket.
using RealtimeFactory =
    std::function<std::shared_ptr<qwen3_asr::RealtimeConnection>(qwen3_asr::SendFunction)>;

// Registers the "/v1/realtime" websocket: one session per socket from `factory`, whose address
// is kept (it must stay in place for the life of the server). Messages are joined from their
// fragments, pings answered, every message parsed as JSON and objects handed to the session.
// Writes leave through a bounded per-socket queue, so a slow peer never holds up the caller.
void AddRealtimeHandler(mg_context* context, const RealtimeFactory& factory);

}  // namespace asr_service
