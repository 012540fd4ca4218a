// Communication ports: the filter's listening ports and its clients' connections.
#include <algorithm>
#include <new>

#include "platform/base/text.h"
#include "platform/fltmgr/runtime_internal.h"

namespace vlt {
namespace {

// Pool tag for descriptor blocks; FltBuildDefaultSecurityDescriptor and FltFreeSecurityDescriptor
// must use the same tag, or the pool records a mismatch.
constexpr ULONG kSecurityTag = PoolTag("FMsd");

// Who may connect: administrators only, unless the access list was removed.
struct PortSecurity {
  // Stored but not read by ConnectPort, which checks only the everyone flag and the client's uid.
  ACCESS_MASK access = 0;
  bool everyone = false;
};

// Ends a connection's place in its port's limit and in the runtime's list.
// REQUIRES: rt.fmMu held.
void Uncount(Runtime::Impl& rt, PortConnection::State* state) {
  // The counted flag makes this idempotent: FltCloseClientPort, a failed connect and Disconnect
  // may each call it for one connection, and the slot is returned once.
  if (state->counted) {
    state->counted = false;
    --state->serverPort->connections;
  }
  // Also drops entries whose state has already been destroyed.
  rt.connections.erase(std::remove_if(rt.connections.begin(), rt.connections.end(),
                                      [&](const std::weak_ptr<PortConnection::State>& w) {
                                        auto c = w.lock();
                                        return !c || c.get() == state;
                                      }),
                       rt.connections.end());
}

}  // namespace

// The descriptor is a PortSecurity built in pool memory. It needs no destructor, and
// FltFreeSecurityDescriptor returns it to the pool.
NTSTATUS FltBuildDefaultSecurityDescriptor(PSECURITY_DESCRIPTOR* sd, ACCESS_MASK desiredAccess) {
  if (!sd) return STATUS_INVALID_PARAMETER;
  void* p = ExAllocatePoolWithTag(PagedPool, sizeof(PortSecurity), kSecurityTag);
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  auto* security = new (p) PortSecurity;
  security->access = desiredAccess;
  *sd = security;
  return STATUS_SUCCESS;
}

NTSTATUS RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR sd, BOOLEAN daclPresent, void* dacl,
                                      BOOLEAN) {
  if (!sd) return STATUS_INVALID_PARAMETER;
  if (daclPresent && dacl) return STATUS_NOT_SUPPORTED;  // only the empty list is known here
  // A present DACL (which can only be null after the check above) admits everyone; an absent one
  // clears the flag.
  static_cast<PortSecurity*>(sd)->everyone = daclPresent != 0;
  return STATUS_SUCCESS;
}

void FltFreeSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
  if (sd) ExFreePoolWithTag(sd, kSecurityTag);
}

NTSTATUS FltCreateCommunicationPort(PFLT_FILTER filter, PFLT_PORT* serverPort,
                                    const OBJECT_ATTRIBUTES* attr, void* serverPortCookie,
                                    PFLT_CONNECT_NOTIFY connectNotify,
                                    PFLT_DISCONNECT_NOTIFY disconnectNotify,
                                    PFLT_MESSAGE_NOTIFY messageNotify, LONG maxConnections) {
  // messageNotify may be null; Send then fails each message with STATUS_INVALID_PARAMETER.
  if (!filter || !serverPort || !attr || !attr->ObjectName || !connectNotify || !disconnectNotify ||
      maxConnections <= 0)
    return STATUS_INVALID_PARAMETER;
  WStringView name = ViewOf(*attr->ObjectName);
  if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
  Runtime::Impl& rt = CurrentImpl();
  std::lock_guard lock(rt.fmMu);
  // Names are unique regardless of case, so "\TESTPORT" would collide with "\testPort".
  for (FLT_PORT* p : rt.serverPorts)
    if (EqualsNoCase(p->name, name)) return STATUS_OBJECT_NAME_COLLISION;
  auto* port = new FLT_PORT;
  port->server = true;
  port->name.assign(name);
  filter->Ref();
  port->filter = filter;
  port->cookie = serverPortCookie;
  port->connectNotify = connectNotify;
  port->disconnectNotify = disconnectNotify;
  port->messageNotify = messageNotify;
  port->maxConnections = maxConnections;
  auto* security = static_cast<const PortSecurity*>(attr->SecurityDescriptor);
  port->everyone = security && security->everyone;
  rt.serverPorts.push_back(port);  // the list's reference
  port->Ref();                     // the filter's handle
  *serverPort = port;
  return STATUS_SUCCESS;
}

// Drops the list's reference only if the port is still listed, then the handle's. Each connection
// took its own reference in ConnectPort, so the object lives until the last connection goes.
void FltCloseCommunicationPort(PFLT_PORT serverPort) {
  if (!serverPort) return;
  Runtime::Impl& rt = CurrentImpl();
  {
    std::lock_guard lock(rt.fmMu);
    auto it = std::find(rt.serverPorts.begin(), rt.serverPorts.end(), serverPort);
    if (it != rt.serverPorts.end()) {
      serverPort->closed = true;
      rt.serverPorts.erase(it);
      serverPort->Unref();
    }
  }
  serverPort->Unref();
}

void FltCloseClientPort(PFLT_FILTER, PFLT_PORT* clientPort) {
  if (!clientPort || !*clientPort) return;
  FLT_PORT* port = *clientPort;
  *clientPort = nullptr;
  Runtime::Impl& rt = CurrentImpl();
  std::shared_ptr<PortConnection::State> state;
  {
    std::lock_guard lock(rt.fmMu);
    // Membership in heldClientPorts marks a client port the filter still owns. Disconnect reads
    // the same set to decide whether to notify the filter.
    if (!rt.heldClientPorts.erase(port)) {
      rt.Fault("FLTMGR: FltCloseClientPort of a port that is not an open client port");
      return;
    }
    state = port->connection.lock();
    if (state) Uncount(rt, state.get());
  }
  // Taken after fmMu is released, so this path never holds both locks at once; Send then fails
  // with STATUS_PORT_DISCONNECTED.
  if (state) {
    std::lock_guard lock(state->mu);
    state->closedByServer = true;
  }
  port->Unref();  // the filter's reference
}

// Runs when the last shared owner goes; the runtime's list holds only weak references. It drops
// the connection's references to both ports.
PortConnection::State::~State() {
  serverPort->Unref();
  clientPort->Unref();
}

NTSTATUS Runtime::ConnectPort(WStringView name, const Requestor& client, const void* context,
                              USHORT contextSize, std::unique_ptr<PortConnection>* connection) {
  Impl& rt = *impl_;
  FLT_PORT* server = nullptr;
  {
    std::lock_guard lock(rt.fmMu);
    // The last match wins, but FltCreateCommunicationPort keeps the names unique anyway.
    for (FLT_PORT* p : rt.serverPorts)
      if (EqualsNoCase(p->name, name)) server = p;
    if (!server) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!server->everyone && client.uid != 0) return STATUS_ACCESS_DENIED;
    // The slot is reserved under the lock before the callback runs, so concurrent connects cannot
    // exceed the limit.
    if (server->connections >= server->maxConnections) return STATUS_CONNECTION_COUNT_LIMIT;
    ++server->connections;
    server->Ref();
  }
  auto state = std::make_shared<PortConnection::State>();
  state->serverPort = server;
  state->client = client;
  auto* clientPort = new FLT_PORT;
  clientPort->server = false;
  clientPort->connection = state;
  state->clientPort = clientPort;
  {
    std::lock_guard lock(rt.fmMu);
    clientPort->Ref();  // the filter's reference, until FltCloseClientPort
    rt.heldClientPorts.insert(clientPort);
    rt.connections.push_back(state);
  }
  NTSTATUS s;
  {
    // The connect callback runs as the client's process, so IoGetCurrentProcess inside it reports
    // the client.
    ScopedProcess process(client);
    s = server->connectNotify(clientPort, server->cookie, const_cast<void*>(context), contextSize,
                              &state->cookie);
  }
  // On refusal, the filter's reference is dropped if it is still held and the slot is returned;
  // connection is left untouched.
  if (!NT_SUCCESS(s)) {
    std::lock_guard lock(rt.fmMu);
    if (rt.heldClientPorts.erase(clientPort)) clientPort->Unref();
    Uncount(rt, state.get());
    return s;
  }
  *connection = std::make_unique<PortConnection>(state);
  return STATUS_SUCCESS;
}

NTSTATUS PortConnection::Send(const void* input, ULONG inputLength, void* output,
                              ULONG outputLength, ULONG* bytesReturned) {
  if (bytesReturned) *bytesReturned = 0;
  State& c = *state_;
  {
    std::lock_guard lock(c.mu);
    if (c.ended || c.closedByServer) return STATUS_PORT_DISCONNECTED;
    // The count of sends in flight lets Disconnect wait for them before notifying the filter.
    ++c.sending;
  }
  ULONG returned = 0;
  NTSTATUS s = STATUS_INVALID_PARAMETER;
  if (c.serverPort->messageNotify) {
    ScopedProcess process(c.client);
    s = c.serverPort->messageNotify(c.cookie, const_cast<void*>(input), input ? inputLength : 0,
                                    output, output ? outputLength : 0, &returned);
  }
  {
    std::lock_guard lock(c.mu);
    if (--c.sending == 0) c.idle.notify_all();
  }
  // Clamped to the caller's buffer even if the callback reports more: 10 returned into an 8-byte
  // output gives 8.
  if (bytesReturned) *bytesReturned = returned < outputLength ? returned : outputLength;
  return s;
}

// Marks the connection ended first, so new sends fail, then waits for sends in flight. The filter
// is notified only if it still holds the client port and has not unregistered.
void PortConnection::Disconnect() {
  if (!state_) return;
  State& c = *state_;
  {
    std::unique_lock lock(c.mu);
    if (c.ended) return;
    c.ended = true;
    c.idle.wait(lock, [&] { return c.sending == 0; });
  }
  Runtime::Impl& rt = CurrentImpl();
  bool notify;
  {
    std::lock_guard lock(rt.fmMu);
    notify =
        rt.heldClientPorts.count(c.clientPort) != 0 && !c.serverPort->filter->unregistered.load();
  }
  if (notify) {
    ScopedProcess process(c.client);
    c.serverPort->disconnectNotify(c.cookie);
  }
  std::lock_guard lock(rt.fmMu);
  // If the port is still held after the callback, the filter did not close it, so the runtime
  // records a fault and drops the filter's reference itself.
  if (notify && rt.heldClientPorts.erase(c.clientPort)) {
    rt.Fault("FLTMGR: the filter did not close the client port of a connection that ended");
    c.clientPort->Unref();
  }
  Uncount(rt, &c);
}

// Resetting the owning pointer therefore ends the connection and may run the disconnect callback.
PortConnection::~PortConnection() {
  Disconnect();
}

}  // namespace vlt
