// A js-libp2p peer for the circuit relay tests: TCP, Noise, yamux, identify
// and ping, plus either the relay service or the relay client.
//
//   node relay_peer.mjs relay <listen multiaddr>
//   node relay_peer.mjs client <listen multiaddr> [<relay p2p multiaddr>]
//   node relay_peer.mjs punch <listen multiaddr> <relay p2p multiaddr> <public multiaddr>
//
// punch is a client that also runs DCUtR and announces, next to what it
// listens on, the public address its router forwards to its listen port
// (what a UPnP port mapping gives a js-libp2p node).
//
// It prints one JSON line {"id","addrs"} once it listens (a client given a
// relay waits until its relayed address is there), then answers one JSON
// command per stdin line with one JSON line. It stops when stdin ends.
//
//   {"cmd":"ping","addr":"<p2p multiaddr>"}  -> {"ok":true,"rtt":ms,"remote":["<remote addrs of the connections>"]}
//   {"cmd":"ping","peer":"<peer id>"}        -> the same over a connection we have
//   {"cmd":"conns","peer":"<peer id>"}       -> {"ok":true,"remote":[...]}
//   {"cmd":"addrs"}                          -> {"ok":true,"addrs":[...]}
const { createNode, sleep, serveCommands } = await import('./peer_common.mjs')
const { tcp } = await import('@libp2p/tcp')
const { identify } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { circuitRelayServer, circuitRelayTransport } = await import('@libp2p/circuit-relay-v2')
const { dcutr } = await import('@libp2p/dcutr')
const { multiaddr } = await import('@multiformats/multiaddr')
const { peerIdFromString } = await import('@libp2p/peer-id')

const [mode, listen, relay, announce] = process.argv.slice(2)
const client = mode === 'client' || mode === 'punch'

const listenAddrs = [listen]
if (client && relay) listenAddrs.push(`${relay}/p2p-circuit`)

const services = { identify: identify(), ping: ping() }
if (mode === 'relay') {
  // A VPN relay: no data or time limit per circuit.
  services.relay = circuitRelayServer({ reservations: { applyDefaultLimit: false } })
}
if (mode === 'punch') services.dcutr = dcutr()

const node = await createNode(listenAddrs, {
  addresses: { listen: listenAddrs, appendAnnounce: announce ? [announce] : [] },
  transports: client ? [tcp(), circuitRelayTransport()] : [tcp()],
  // Nothing but what the test gives: no bootstrap, no discovery.
  connectionGater: { denyDialMultiaddr: () => false },
  services
})

const addrs = () => node.getMultiaddrs().map((a) => a.toString())
const remotes = (peer) => node.getConnections(peerIdFromString(peer)).map((c) => c.remoteAddr.toString())
if (client && relay) {
  for (let i = 0; i < 300 && !addrs().some((a) => a.includes('/p2p-circuit')); i++) await sleep(100)
}

async function run (cmd) {
  if (cmd.cmd === 'ping') {
    const target = cmd.peer ? peerIdFromString(cmd.peer) : multiaddr(cmd.addr)
    const rtt = await node.services.ping.ping(target, { signal: AbortSignal.timeout(30000) })
    const conns = node.getConnections().filter((c) => (cmd.peer ?? cmd.addr).endsWith(c.remotePeer.toString()))
    return { rtt, remote: conns.map((c) => c.remoteAddr.toString()) }
  }
  if (cmd.cmd === 'conns') return { remote: remotes(cmd.peer) }
  if (cmd.cmd === 'addrs') return { addrs: addrs() }
  throw new Error(`unknown command ${cmd.cmd}`)
}

await serveCommands(node, { id: node.peerId.toString(), addrs: addrs() }, run)
