#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct mg_connection;

namespace asr_service {

// The socket under a CivetWeb connection, found among the process's descriptors by the
// connection's two addresses; -1 when none matches. CivetWeb has no accessor for it, and its
// mg_read ends where the upgrade request ends (a GET announces no body), so a websocket route
// reads its frames from the socket itself.
int ConnectionSocket(const mg_connection* connection);

// Ends both directions of `socket` at once: a read or write blocked on it returns, and CivetWeb's
// own websocket reader, entered after the ready handler, finds the stream over.
void ShutDownSocket(int socket);

// Called at each frame's head, before any of its payload is read, with the header byte (FIN bit
// 0x80, opcode in the low four bits) and the announced payload length; false refuses the frame.
using FrameAdmission = std::function<bool(int header, std::uint64_t length)>;
// Takes one admitted frame, its payload read whole and unmasked; false ends the stream.
using FrameReceiver = std::function<bool(int header, std::string& payload)>;

// Reads websocket frames from `socket` (a connected, non-blocking socket after the handshake)
// until the peer leaves, the socket is shut down, a frame is refused or the receiver returns
// false. A refused frame's payload is never read, so a stream holds at most what its route
// admits. Waits for the peer without limit, as CivetWeb's own reader does.
void ReadWebsocketFrames(int socket, const FrameAdmission& admit, const FrameReceiver& receive);

// The data handler left with CivetWeb for a route that reads its own frames: by the time CivetWeb
// reads, the stream has ended, so any frame it still finds closes the connection.
int CloseOnAnyFrame(mg_connection* connection, int header, char* payload, std::size_t length,
                    void* data);

}  // namespace asr_service
